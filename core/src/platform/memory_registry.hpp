#pragma once
// A registry held in memory: keys with subkeys and values of raw bytes and a type, answered
// under the contract of platform/registry.hpp (offered and returned sizes; codes 2, 234 and
// 259 where the registry gives them), with failures a test can plant on a key. It lets the
// code that reads the registry run here, on exactly the bytes a machine could hold:
// unterminated strings, odd byte counts, a number stored with the wrong width, a value too
// large for any buffer, names that are not valid UTF-16.
//
// Subkeys and values are enumerated in the order they were added. Handles are counted, so a
// test can see that every key opened was closed. Not for concurrent use.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"

namespace kelvanor::platform::registry {

// The stored bytes of a text: its UTF-16 units, little-endian, with a terminating zero unit
// unless `terminated` is false.
std::string string_bytes(std::u16string_view text, bool terminated = true);
// Each text terminated, and one more zero unit after the last (an empty list: one zero unit).
std::string multi_string_bytes(std::span<const std::u16string> texts);
std::string dword_bytes(uint32_t value);
std::string qword_bytes(uint64_t value);

class MemoryRegistry final : public Registry {
 public:
  class Node {
   public:
    // The subkey of that name (letter case ignored), created when missing.
    Node& subkey(std::u16string_view name);
    // Sets a value; an existing one of that name keeps its place and takes the new type and bytes.
    Node& set(std::u16string_view name, uint32_t type, std::string bytes);
    // Opening this key answers `code` (e.g. 5 for access denied).
    Node& fail_open(ErrorCode code);
    // Querying value `name` answers `code`.
    Node& fail_query(std::u16string_view name, ErrorCode code);
    // Enumerating subkey or value `index` answers `code`; the next index is unaffected.
    Node& fail_subkey_at(uint32_t index, ErrorCode code);
    Node& fail_value_at(uint32_t index, ErrorCode code);

   private:
    friend class MemoryRegistry;
    struct Value {
      std::u16string name;
      uint32_t type = kTypeNone;
      std::string bytes;
    };
    Node* find_subkey(std::u16string_view name);
    const Value* find_value(std::u16string_view name) const;

    std::u16string name_;
    std::vector<std::unique_ptr<Node>> subkeys_;
    std::map<std::u16string, size_t> subkey_index_;  // by folded name
    std::vector<Value> values_;
    std::map<std::u16string, size_t> value_index_;  // by folded name
    ErrorCode open_failure_ = kSuccess;
    std::vector<std::pair<std::u16string, ErrorCode>> query_failures_;
    std::map<uint32_t, ErrorCode> subkey_failures_;
    std::map<uint32_t, ErrorCode> value_failures_;
  };

  MemoryRegistry();

  // The key at `path` (names separated by backslashes) below a root, created with every key
  // above it when missing.
  Node& key(KeyHandle root, std::u16string_view path);

  // Keys opened and not yet closed.
  size_t open_key_count() const { return open_.size(); }

  ErrorCode open_key(KeyHandle parent, std::u16string_view path, KeyHandle& opened) override;
  void close_key(KeyHandle key) override;
  ErrorCode enum_key(KeyHandle key, uint32_t index, std::span<char16_t> name, uint32_t& name_length) override;
  ErrorCode enum_value(KeyHandle key, uint32_t index, std::span<char16_t> name, std::span<uint8_t> data,
                       EnumeratedValue& out) override;
  ErrorCode query_value(KeyHandle key, std::u16string_view name, std::optional<std::span<uint8_t>> data,
                        uint32_t& type, uint32_t& size) override;

 private:
  Node* node_of(KeyHandle handle);

  Node current_user_;
  Node local_machine_;
  std::map<uint64_t, Node*> open_;
  uint64_t next_handle_ = 16;
};

}  // namespace kelvanor::platform::registry
