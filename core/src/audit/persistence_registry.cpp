// The bounded registry readers of the persistence audit.
#include "audit/persistence_registry.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kelvanor::audit::persistence {
namespace {

using registry::ErrorCode;
namespace utf8 = platform::utf8;

// Little-endian UTF-16 units; an odd final byte is left out.
std::u16string units_of(std::span<const uint8_t> bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return units;
}

std::string trimmed(std::u16string_view units) {
  const std::string text = utf8::from_utf16_lossy(units);
  return std::string(common::text::trim_unicode_white_space(text));
}

// A string's stored units without its terminating zero units, decoded and trimmed.
std::string decode_string(std::span<const uint8_t> bytes) {
  std::u16string units = units_of(bytes);
  while (!units.empty() && units.back() == 0) units.pop_back();
  return trimmed(units);
}

bool is_string_type(uint32_t type) { return type == registry::kTypeString || type == registry::kTypeExpandString; }

// The bytes of a value of an accepted type, queried in two steps: its size first, then into
// a buffer of that size. Code 2 at either step means the value is not there (it may have
// been removed in between).
RegistryRead<std::vector<uint8_t>> query_text_bytes(const WindowsRegistryKey& key, std::string_view name,
                                                    bool (*accepted)(uint32_t type)) {
  const std::u16string wide = utf8::to_utf16(name);
  uint32_t type = registry::kTypeNone;
  uint32_t size = 0;
  ErrorCode code = key.registry().query_value(key.handle(), wide, std::nullopt, type, size);
  if (code == registry::kFileNotFound) return std::nullopt;
  if (code != registry::kSuccess) return std::unexpected(code);
  if (!accepted(type)) return std::nullopt;
  if (size > kRegistryValueDataBytes) return std::unexpected(registry::kMoreData);

  std::vector<uint8_t> data(std::max<uint32_t>(size, 2), 0);
  uint32_t returned = 0;
  code = key.registry().query_value(key.handle(), wide, std::span<uint8_t>(data), type, returned);
  if (code == registry::kFileNotFound) return std::nullopt;
  if (code != registry::kSuccess) return std::unexpected(code);
  if (returned % 2 != 0) return std::unexpected(registry::kInvalidData);
  data.resize(std::min<size_t>(returned, data.size()));
  return data;
}

}  // namespace

std::expected<WindowsRegistryStringInventory, ErrorCode> read_windows_registry_strings(
    registry::Registry& source, registry::KeyHandle parent, std::string_view subkey) {
  auto key = registry::open(source, parent, utf8::to_utf16(subkey));
  if (!key) return std::unexpected(key.error());

  WindowsRegistryStringInventory inventory;
  // One pair of buffers for every index: only the sizes the registry returns are read.
  std::vector<char16_t> name(kRegistryValueNameUnits);
  std::vector<uint8_t> data(kRegistryValueDataBytes);
  for (uint32_t index = 0; index < kRegistryValuesPerKey; ++index) {
    registry::EnumeratedValue found;
    const ErrorCode code = source.enum_value(key->handle(), index, name, data, found);
    if (code == registry::kNoMoreItems) return inventory;
    if (code != registry::kSuccess) {
      if (!inventory.failure) inventory.failure = code;
      // A value too large for the buffers costs only itself; anything else ends the
      // enumeration, keeping what it read.
      if (code == registry::kMoreData) continue;
      return inventory;
    }
    if (!is_string_type(found.type)) continue;
    std::string text = decode_string(std::span<const uint8_t>(data).first(std::min<size_t>(found.data_size, data.size())));
    if (text.empty()) continue;
    const std::u16string_view value_name(name.data(), std::min<size_t>(found.name_length, name.size()));
    inventory.values.emplace_back(utf8::from_utf16_lossy(value_name), std::move(text));
  }
  inventory.truncated = true;
  return inventory;
}

RegistryRead<std::string> query_windows_registry_string(const WindowsRegistryKey& key, std::string_view name) {
  auto bytes = query_text_bytes(key, name, is_string_type);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  return decode_string(**bytes);
}

RegistryRead<uint32_t> query_windows_registry_dword(const WindowsRegistryKey& key, std::string_view name) {
  std::array<uint8_t, 4> data{};
  uint32_t type = registry::kTypeNone;
  uint32_t size = 0;
  const ErrorCode code =
      key.registry().query_value(key.handle(), utf8::to_utf16(name), std::span<uint8_t>(data), type, size);
  if (code == registry::kFileNotFound) return std::nullopt;
  if (code != registry::kSuccess) return std::unexpected(code);
  if (type != registry::kTypeDword || size != 4) return std::nullopt;
  return static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24));
}

RegistryRead<std::vector<std::string>> query_windows_registry_multi_string(const WindowsRegistryKey& key,
                                                                            std::string_view name) {
  auto bytes = query_text_bytes(key, name, [](uint32_t type) { return type == registry::kTypeMultiString; });
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  std::vector<std::string> texts;
  const std::u16string units = units_of(**bytes);
  std::u16string_view rest = units;
  while (!rest.empty()) {
    const size_t end = rest.find(u'\0');
    std::string text = trimmed(rest.substr(0, end));
    if (!text.empty()) texts.push_back(std::move(text));
    if (end == std::u16string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return texts;
}

}  // namespace kelvanor::audit::persistence
