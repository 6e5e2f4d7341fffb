#pragma once
// Read access to the Windows registry, as the persistence audit reads it: open a key below a
// root or an open key, enumerate its subkeys and values by index, query one value, close.
//
// The calls keep the registry's own contract, because the audit's decisions rest on it:
//   - every answer is a Windows error code: 0 success, 2 the key or value does not exist,
//     13 the data is malformed, 234 a buffer was too small, 259 no item at that index;
//   - the caller offers its buffers with their sizes (a name buffer counts its terminating
//     zero unit), and what comes back are the sizes the registry holds, so a reader tells a
//     value that did not fit from one that did, and a value's bytes from its type;
//   - values are raw bytes with a type; nothing is terminated, expanded or converted here.
// Key and value names are UTF-16 and matched without regard to (ASCII) letter case.
//
// Linux has no registry: system_registry() answers every open with code 50 (the request is
// not supported), never 2. A key that could not be read must never pass for a key that does
// not exist, or an audit would call clean a machine it never looked at.
// platform/memory_registry.hpp holds keys, raw bytes and types in memory under the same
// contract, for tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace kelvanor::platform::registry {

// A Windows error code (decimal in every message that names one).
using ErrorCode = uint32_t;
inline constexpr ErrorCode kSuccess = 0;
inline constexpr ErrorCode kFileNotFound = 2;
inline constexpr ErrorCode kAccessDenied = 5;
inline constexpr ErrorCode kInvalidHandle = 6;
inline constexpr ErrorCode kInvalidData = 13;
inline constexpr ErrorCode kNotSupported = 50;
inline constexpr ErrorCode kMoreData = 234;
inline constexpr ErrorCode kNoMoreItems = 259;

// The types a value is stored with.
inline constexpr uint32_t kTypeNone = 0;
inline constexpr uint32_t kTypeString = 1;        // REG_SZ
inline constexpr uint32_t kTypeExpandString = 2;  // REG_EXPAND_SZ, never expanded here
inline constexpr uint32_t kTypeBinary = 3;
inline constexpr uint32_t kTypeDword = 4;         // 32 bits, little-endian
inline constexpr uint32_t kTypeMultiString = 7;   // REG_MULTI_SZ
inline constexpr uint32_t kTypeQword = 11;

// An open key or one of the two roots; a plain number the registry hands out.
struct KeyHandle {
  uint64_t value = 0;
  bool operator==(const KeyHandle&) const = default;
};
inline constexpr KeyHandle kCurrentUser{1};   // HKEY_CURRENT_USER
inline constexpr KeyHandle kLocalMachine{2};  // HKEY_LOCAL_MACHINE

// What enumerating one value gives besides its name and bytes.
struct EnumeratedValue {
  uint32_t name_length = 0;  // units written to the name buffer, without a terminating zero
  uint32_t type = kTypeNone;
  uint32_t data_size = 0;    // bytes of the value (also when they did not fit: then 234)
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens `path` (key names separated by backslashes) below `parent` for reading only, in
  // the registry's native view. Success sets `opened`, which must be closed.
  virtual ErrorCode open_key(KeyHandle parent, std::u16string_view path, KeyHandle& opened) = 0;
  virtual void close_key(KeyHandle key) = 0;

  // The name of subkey `index`. `name.size()` units are offered, the terminating zero
  // included: a name that does not fit with it gives 234. Past the last subkey 259.
  virtual ErrorCode enum_key(KeyHandle key, uint32_t index, std::span<char16_t> name, uint32_t& name_length) = 0;

  // Value `index`: its name (offered as for enum_key), type and bytes (`data.size()`
  // offered). A name or bytes that do not fit give 234. Past the last value 259.
  virtual ErrorCode enum_value(KeyHandle key, uint32_t index, std::span<char16_t> name, std::span<uint8_t> data,
                               EnumeratedValue& out) = 0;

  // One value by name ("" is the unnamed default value). Without `data` only its type and
  // size are answered; with it, `data->size()` bytes are offered and 234 (with the size
  // needed) says they were too few. `size` is always the value's size in bytes.
  virtual ErrorCode query_value(KeyHandle key, std::u16string_view name, std::optional<std::span<uint8_t>> data,
                                uint32_t& type, uint32_t& size) = 0;
};

// An open key that closes itself, on every path.
class Key {
 public:
  Key() = default;
  Key(Registry& registry, KeyHandle handle) : registry_(&registry), handle_(handle) {}
  Key(Key&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), handle_(std::exchange(other.handle_, KeyHandle{})) {}
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      reset();
      registry_ = std::exchange(other.registry_, nullptr);
      handle_ = std::exchange(other.handle_, KeyHandle{});
    }
    return *this;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { reset(); }

  KeyHandle handle() const { return handle_; }
  Registry& registry() const { return *registry_; }

  void reset() {
    if (registry_ != nullptr) registry_->close_key(handle_);
    registry_ = nullptr;
  }

 private:
  Registry* registry_ = nullptr;
  KeyHandle handle_{};
};

// Opens `path` below `parent`: the key, or the registry's code.
inline std::expected<Key, ErrorCode> open(Registry& registry, KeyHandle parent, std::u16string_view path) {
  KeyHandle opened;
  const ErrorCode code = registry.open_key(parent, path, opened);
  if (code != kSuccess) return std::unexpected(code);
  return Key(registry, opened);
}

// The registry of the machine the engine runs on (on Linux: none, see above).
Registry& system_registry();

}  // namespace kelvanor::platform::registry
