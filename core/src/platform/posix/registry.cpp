#include "platform/registry.hpp"

namespace kelvanor::platform::registry {
namespace {

// Every request is refused as not supported: there is no registry to read, and saying "not
// found" instead would make every autostart key look empty.
class UnsupportedRegistry final : public Registry {
 public:
  ErrorCode open_key(KeyHandle, std::u16string_view, KeyHandle&) override { return kNotSupported; }
  void close_key(KeyHandle) override {}
  ErrorCode enum_key(KeyHandle, uint32_t, std::span<char16_t>, uint32_t&) override { return kNotSupported; }
  ErrorCode enum_value(KeyHandle, uint32_t, std::span<char16_t>, std::span<uint8_t>, EnumeratedValue&) override {
    return kNotSupported;
  }
  ErrorCode query_value(KeyHandle, std::u16string_view, std::optional<std::span<uint8_t>>, uint32_t&,
                        uint32_t&) override {
    return kNotSupported;
  }
};

}  // namespace

Registry& system_registry() {
  static UnsupportedRegistry registry;
  return registry;
}

}  // namespace kelvanor::platform::registry
