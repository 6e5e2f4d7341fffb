/*
 * Keeps an in-memory registry tree whose keys hold subkeys and values in the order they were
 * added, with maps from lower-cased names to vector positions for lookup. `key` builds the tree,
 * and `open_key` walks a backslash path from a root or an open handle and records a new handle in
 * `open_`. `enum_key`, `enum_value` and `query_value` check any failure planted on the node before
 * the stored data. The free functions encode texts and numbers as little-endian bytes for `set`.
 */
#include "platform/memory_registry.hpp"

#include <algorithm>

namespace kelvanor::platform::registry {
namespace {

// Only ASCII A to Z are folded, so other letters must match exactly.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string folded(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = fold(c);
  return out;
}

// Registry names compare without regard to letter case.
bool same_name(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return fold(x) == fold(y);
         });
}

// Low byte first: unit 0x0041 gives the bytes 41 00.
void append_unit(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

// Splits on backslashes and skips empty parts, so "a\\\\b\\" visits only "a" and "b", and an empty
// path visits nothing.
template <class F>
void for_each_part(std::u16string_view path, F&& f) {
  while (!path.empty()) {
    const size_t end = path.find(u'\\');
    const std::u16string_view part = path.substr(0, end);
    if (!part.empty()) f(part);
    if (end == std::u16string_view::npos) break;
    path.remove_prefix(end + 1);
  }
}

}  // namespace

std::string string_bytes(std::u16string_view text, bool terminated) {
  std::string out;
  for (char16_t unit : text) append_unit(out, unit);
  if (terminated) append_unit(out, 0);
  return out;
}

std::string multi_string_bytes(std::span<const std::u16string> texts) {
  std::string out;
  for (const auto& text : texts) out += string_bytes(text);
  // Each text already ends in a zero unit; this adds the list's own end, so {"a"} gives 61 00 00
  // 00 00 00.
  append_unit(out, 0);
  return out;
}

std::string dword_bytes(uint32_t value) {
  std::string out;
  // Little-endian: 0x01020304 gives 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

std::string qword_bytes(uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

MemoryRegistry::Node* MemoryRegistry::Node::find_subkey(std::u16string_view name) {
  const auto it = subkey_index_.find(folded(name));
  // Nodes are held by unique_ptr, so growing `subkeys_` leaves existing Node addresses, and the
  // pointers kept in `open_`, unchanged.
  return it == subkey_index_.end() ? nullptr : subkeys_[it->second].get();
}

const MemoryRegistry::Node::Value* MemoryRegistry::Node::find_value(std::u16string_view name) const {
  const auto it = value_index_.find(folded(name));
  return it == value_index_.end() ? nullptr : &values_[it->second];
}

MemoryRegistry::Node& MemoryRegistry::Node::subkey(std::u16string_view name) {
  if (Node* found = find_subkey(name)) return *found;
  // The position is recorded before the append, so it equals the new subkey's index.
  subkey_index_.emplace(folded(name), subkeys_.size());
  subkeys_.push_back(std::make_unique<Node>());
  // The name is kept as first spelled, and enumeration reports that spelling.
  subkeys_.back()->name_ = std::u16string(name);
  return *subkeys_.back();
}

MemoryRegistry::Node& MemoryRegistry::Node::set(std::u16string_view name, uint32_t type, std::string bytes) {
  // A duplicate folded name fails to emplace, and the existing entry is overwritten in place,
  // keeping its position and first spelling.
  const auto [it, added] = value_index_.emplace(folded(name), values_.size());
  if (!added) {
    values_[it->second].type = type;
    values_[it->second].bytes = std::move(bytes);
    return *this;
  }
  values_.push_back(Value{std::u16string(name), type, std::move(bytes)});
  return *this;
}

MemoryRegistry::Node& MemoryRegistry::Node::fail_open(ErrorCode code) {
  open_failure_ = code;
  return *this;
}

MemoryRegistry::Node& MemoryRegistry::Node::fail_query(std::u16string_view name, ErrorCode code) {
  // Entries are appended; for one name, `query_value` answers with the earliest matching entry.
  query_failures_.emplace_back(std::u16string(name), code);
  return *this;
}

MemoryRegistry::Node& MemoryRegistry::Node::fail_subkey_at(uint32_t index, ErrorCode code) {
  // One code per index; a later call for the same index replaces it.
  subkey_failures_[index] = code;
  return *this;
}

MemoryRegistry::Node& MemoryRegistry::Node::fail_value_at(uint32_t index, ErrorCode code) {
  value_failures_[index] = code;
  return *this;
}

MemoryRegistry::MemoryRegistry() = default;

MemoryRegistry::Node& MemoryRegistry::key(KeyHandle root, std::u16string_view path) {
  // Any handle other than kCurrentUser selects local_machine_.
  Node* node = root == kCurrentUser ? &current_user_ : &local_machine_;
  for_each_part(path, [&](std::u16string_view part) { node = &node->subkey(part); });
  return *node;
}

// Roots are answered without an entry in `open_`; closed or unknown handles give null.
MemoryRegistry::Node* MemoryRegistry::node_of(KeyHandle handle) {
  if (handle == kCurrentUser) return &current_user_;
  if (handle == kLocalMachine) return &local_machine_;
  const auto it = open_.find(handle.value);
  return it == open_.end() ? nullptr : it->second;
}

ErrorCode MemoryRegistry::open_key(KeyHandle parent, std::u16string_view path, KeyHandle& opened) {
  Node* node = node_of(parent);
  if (node == nullptr) return kInvalidHandle;
  bool missing = false;
  for_each_part(path, [&](std::u16string_view part) {
    // After a missing part, the remaining parts are skipped.
    if (missing) return;
    node = node->find_subkey(part);
    missing = node == nullptr;
  });
  if (missing) return kFileNotFound;
  // Only the final key's planted failure is checked, not those of keys passed on the way.
  if (node->open_failure_ != kSuccess) return node->open_failure_;
  // Handles count up from 16 and are never reused after closing.
  opened = KeyHandle{next_handle_++};
  open_[opened.value] = node;
  return kSuccess;
}

void MemoryRegistry::close_key(KeyHandle key) { open_.erase(key.value); }

ErrorCode MemoryRegistry::enum_key(KeyHandle key, uint32_t index, std::span<char16_t> name, uint32_t& name_length) {
  Node* node = node_of(key);
  if (node == nullptr) return kInvalidHandle;
  // A planted failure is answered before the bounds check, so it can stand even past the last
  // subkey.
  if (auto it = node->subkey_failures_.find(index); it != node->subkey_failures_.end()) return it->second;
  if (index >= node->subkeys_.size()) return kNoMoreItems;
  const std::u16string& found = node->subkeys_[index]->name_;
  // The name needs one more unit for its zero: 5 units need a span of 6. On kMoreData,
  // `name_length` is left unset.
  if (found.size() + 1 > name.size()) return kMoreData;
  std::copy(found.begin(), found.end(), name.begin());
  name[found.size()] = 0;
  name_length = static_cast<uint32_t>(found.size());
  return kSuccess;
}

ErrorCode MemoryRegistry::enum_value(KeyHandle key, uint32_t index, std::span<char16_t> name, std::span<uint8_t> data,
                                     EnumeratedValue& out) {
  Node* node = node_of(key);
  if (node == nullptr) return kInvalidHandle;
  if (auto it = node->value_failures_.find(index); it != node->value_failures_.end()) return it->second;
  if (index >= node->values_.size()) return kNoMoreItems;
  const Node::Value& value = node->values_[index];
  out.type = value.type;
  // Type and size are set before the capacity check, so a caller learns the needed size even on
  // kMoreData.
  out.data_size = static_cast<uint32_t>(value.bytes.size());
  if (value.name.size() + 1 > name.size() || value.bytes.size() > data.size()) return kMoreData;
  std::copy(value.name.begin(), value.name.end(), name.begin());
  name[value.name.size()] = 0;
  out.name_length = static_cast<uint32_t>(value.name.size());
  std::copy(value.bytes.begin(), value.bytes.end(), reinterpret_cast<char*>(data.data()));
  return kSuccess;
}

ErrorCode MemoryRegistry::query_value(KeyHandle key, std::u16string_view name, std::optional<std::span<uint8_t>> data,
                                      uint32_t& type, uint32_t& size) {
  Node* node = node_of(key);
  if (node == nullptr) return kInvalidHandle;
  // A linear scan, ignoring letter case.
  for (const auto& [failing, code] : node->query_failures_) {
    if (same_name(failing, name)) return code;
  }
  const Node::Value* value = node->find_value(name);
  if (value == nullptr) return kFileNotFound;
  type = value->type;
  size = static_cast<uint32_t>(value->bytes.size());
  // Without a buffer the call only reports type and size.
  if (!data) return kSuccess;
  if (value->bytes.size() > data->size()) return kMoreData;
  std::copy(value->bytes.begin(), value->bytes.end(), reinterpret_cast<char*>(data->data()));
  return kSuccess;
}

}  // namespace kelvanor::platform::registry
