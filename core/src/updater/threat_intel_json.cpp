/*
 * JSON codecs for the indicator type, the feed and the two counter maps, each with a streaming
 * text reader and writer plus tree readers and writers for both nlohmann::json and
 * nlohmann::ordered_json. The variant words sit in tables whose positions match the enum values,
 * so a found index is cast straight to the enum and a kind indexes its word. The text and tree
 * feed readers both hand the variant word and an optional name to source_from, which checks that
 * the two agree. Counter maps are written through ordered(), so equal maps give the same sequence
 * of keys. The three record codecs are instantiated here for the header's extern declarations.
 */
#include "updater/threat_intel_json.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/json_codec.hpp"

namespace kelvanor::common::json {
namespace {

namespace ti = updater::threat_intel;
using threat_intel_detail::SourceCounts;
using threat_intel_detail::TypeCounts;

// Order must follow IOCType's declaration: readers cast the found index to the enum and ordered()
// walks indices, so "MD5" at index 4 reads as IOCType::MD5.
constexpr std::array<std::string_view, 8> kTypeWords = {"Domain", "IP",    "URL",   "SHA256",
                                                         "MD5",    "Email", "Mutex", "Registry"};
// Order must follow IntelSource::Kind, with Custom last, because kCustom is taken as the last
// index and other kinds are built by casting their index.
constexpr std::array<std::string_view, 7> kSourceWords = {"URLhaus", "AbuseIPDB", "OpenPhish", "PhishTank",
                                                          "AlienVaultOTX", "MISP", "Custom"};
constexpr std::string_view kExpectType = "enum IOCType";
constexpr std::string_view kExpectSource = "enum IntelSource";
constexpr size_t kCustom = kSourceWords.size() - 1;

// Gives the array size when the word is absent: "MISP" gives 5, "Foo" gives 7, which callers treat
// as unknown.
size_t source_index(std::string_view word) {
  return static_cast<size_t>(std::find(kSourceWords.begin(), kSourceWords.end(), word) - kSourceWords.begin());
}

// A feed from its variant word and, for Custom, its name; the failure message otherwise.
std::optional<std::string> source_from(std::string_view word, const std::string* name, ti::IntelSource& out) {
  const size_t index = source_index(word);
  if (index == kSourceWords.size()) return msg::unknown_variant(word, kSourceWords);
  // Custom is a newtype variant and must carry a name, so a bare "Custom" string fails; every
  // other kind must come without one, so {"MISP": "x"} fails.
  if (index == kCustom) {
    if (name == nullptr) return msg::invalid_type("unit variant", "newtype variant");
    out = ti::IntelSource::custom(*name);
    return std::nullopt;
  }
  if (name != nullptr) return msg::invalid_type("newtype variant", "unit variant");
  out = ti::IntelSource(static_cast<ti::IntelSource::Kind>(index));
  return std::nullopt;
}

template <Tree J>
bool read_type_tree(TreeReader& t, const J& n, ti::IOCType& out) {
  // Other node kinds are rejected here so the message names "enum IOCType".
  if (!n.is_string() && !n.is_object()) return t.fail(msg::invalid_type(describe_node(n), kExpectType));
  size_t index = 0;
  if (!read_variant(t, n, std::span<const std::string_view>(kTypeWords), index)) return false;
  out = static_cast<ti::IOCType>(index);
  return true;
}

template <Tree J>
bool read_source_tree(TreeReader& t, const J& n, ti::IntelSource& out) {
  std::optional<std::string> problem;
  if (n.is_string()) {
    problem = source_from(n.template get_ref<const std::string&>(), nullptr, out);
  } else if (n.is_object()) {
    // An empty object or one with several keys is rejected before anything is read.
    if (n.size() != 1) return t.fail(msg::invalid_value("map", "map with a single key"));
    const auto& value = n.begin().value();
    // A null value is taken as the unit form, so {"MISP": null} reads like "MISP".
    if (value.is_null()) {
      problem = source_from(n.begin().key(), nullptr, out);
    } else if (value.is_string()) {
      problem = source_from(n.begin().key(), &value.template get_ref<const std::string&>(), out);
    } else {
      return t.fail(msg::invalid_type(describe_node(value), "a string"));
    }
  } else {
    return t.fail(msg::invalid_type(describe_node(n), kExpectSource));
  }
  // With no problem this returns true; otherwise the message is recorded and the result of t.fail
  // is returned.
  return !problem || t.fail(std::move(*problem));
}

template <Tree J>
bool source_to_tree(const ti::IntelSource& v, J& out) {
  if (v.kind() == ti::IntelSource::Kind::Custom) {
    out = J::object();
    // The tree form passes the name through to_lossy, while Codec::write emits it unchanged.
    out["Custom"] = platform::utf8::to_lossy(v.name());
  } else {
    // Valid because kSourceWords follows the Kind order.
    out = std::string(kSourceWords[static_cast<size_t>(v.kind())]);
  }
  return true;
}

// The counter maps in a fixed order: types by declaration, feeds by their display text.
std::vector<std::pair<std::string, uint64_t>> ordered(const TypeCounts& counts) {
  std::vector<std::pair<std::string, uint64_t>> out;
  // Walks types in declaration order and skips any type absent from the map, so an uncounted type
  // gets no key.
  for (size_t i = 0; i < kTypeWords.size(); ++i) {
    if (const auto found = counts.find(static_cast<ti::IOCType>(i)); found != counts.end()) {
      out.emplace_back(kTypeWords[i], found->second);
    }
  }
  return out;
}

std::vector<std::pair<std::string, uint64_t>> ordered(const SourceCounts& counts) {
  std::vector<std::pair<std::string, uint64_t>> out;
  // Pairs sort by display text first; only equal texts would be ordered by count.
  for (const auto& [source, count] : counts) out.emplace_back(source.display(), count);
  std::sort(out.begin(), out.end());
  return out;
}

bool key_of(std::string_view key, ti::IOCType& out) {
  const auto type = ti::ioc_type_from_string(key);
  // On an unknown key out is left as it was and false is returned.
  if (type) out = *type;
  return type.has_value();
}

bool key_of(std::string_view key, ti::IntelSource& out) {
  auto source = ti::IntelSource::from_display(key);
  if (source) out = std::move(*source);
  return source.has_value();
}

template <class Map>
bool read_counts_text(TextReader& r, Map& out) {
  if (!r.begin_object()) return false;
  // The map is emptied first, so it ends with only the object's keys; a failure part-way leaves
  // the keys read so far.
  out.clear();
  std::string_view key;
  while (r.next_key(key)) {
    typename Map::key_type k;
    if (!key_of(key, k)) return r.fail_at_key(msg::invalid_value(msg::describe_string(key), "a counter key"));
    uint64_t count = 0;
    if (!r.read(count)) return false;
    // A repeated key keeps its later count: {"IP": 1, "IP": 3} gives IP = 3.
    out.insert_or_assign(std::move(k), count);
  }
  // next_key also stops on a reader error, so failed() tells a clean end from an error.
  return !r.failed();
}

template <class Map, Tree J>
bool read_counts_tree(TreeReader& t, const J& n, Map& out) {
  if (!n.is_object()) return t.fail(msg::invalid_type(describe_node(n), "a map"));
  out.clear();
  for (auto it = n.begin(); it != n.end(); ++it) {
    typename Map::key_type k;
    if (!key_of(it.key(), k)) return t.fail(msg::invalid_value(msg::describe_string(it.key()), "a counter key"));
    uint64_t count = 0;
    if (!t.read(it.value(), count)) return false;
    out.insert_or_assign(std::move(k), count);
  }
  return true;
}

template <class Map>
void write_counts(Writer& w, const Map& counts) {
  w.begin_object();
  for (const auto& [key, count] : ordered(counts)) {
    w.key(key);
    w.uint(count);
  }
  w.end_object();
}

template <class Map, Tree J>
bool counts_to_tree(const Map& counts, J& out) {
  out = J::object();
  // nlohmann::json keeps keys in sorted order, ordered_json in this insertion order.
  for (const auto& [key, count] : ordered(counts)) out[platform::utf8::to_lossy(key)] = count;
  return true;
}

}  // namespace

// ---- IOCType ------------------------------------------------------------------------------

bool Codec<ti::IOCType>::read(TextReader& r, ti::IOCType& out) {
  const Kind kind = r.peek();
  // Rejected before read_variant so the message names "enum IOCType".
  if (kind != Kind::String && kind != Kind::Object) return r.fail_invalid_type(kExpectType);
  size_t index = 0;
  if (!r.read_variant(std::span<const std::string_view>(kTypeWords), index)) return false;
  out = static_cast<ti::IOCType>(index);
  return true;
}
bool Codec<ti::IOCType>::read(TreeReader& t, const nlohmann::json& n, ti::IOCType& out) {
  return read_type_tree(t, n, out);
}
bool Codec<ti::IOCType>::read(TreeReader& t, const nlohmann::ordered_json& n, ti::IOCType& out) {
  return read_type_tree(t, n, out);
}
void Codec<ti::IOCType>::write(Writer& w, const ti::IOCType& v) { w.string(ti::to_string(v)); }
bool Codec<ti::IOCType>::to_tree(const ti::IOCType& v, nlohmann::json& out, std::string&) {
  out = std::string(ti::to_string(v));
  return true;
}
bool Codec<ti::IOCType>::to_tree(const ti::IOCType& v, nlohmann::ordered_json& out, std::string&) {
  out = std::string(ti::to_string(v));
  return true;
}

// ---- IntelSource --------------------------------------------------------------------------

bool Codec<ti::IntelSource>::read(TextReader& r, ti::IntelSource& out) {
  const Kind kind = r.peek();
  std::optional<std::string> problem;
  if (kind == Kind::String) {
    std::string word;
    if (!r.read_string(word)) return false;
    problem = source_from(word, nullptr, out);
  } else if (kind == Kind::Object) {
    if (!r.begin_object()) return false;
    std::string_view key_view;
    // No first key means an empty object, unless the reader already failed, in which case its
    // error stands.
    if (!r.next_key(key_view)) {
      return r.failed() ? false : r.fail(msg::invalid_value("map", "map with a single key"));
    }
    // The key is copied into an owned string before further reader calls, since source_from uses
    // it after the value is read.
    const std::string key(key_view);
    // Null takes the unit form; any other value must be a string, so a number fails inside
    // read_string.
    if (r.peek() == Kind::Null) {
      if (!r.read_null()) return false;
      problem = source_from(key, nullptr, out);
    } else {
      std::string name;
      if (!r.read_string(name)) return false;
      problem = source_from(key, &name, out);
    }
    // Only after a usable feed, a further key means the map had more than one entry and fails; an
    // error from next_key is caught by the failed() check below.
    if (!problem && r.next_key(key_view)) return r.fail(msg::invalid_value("map", "map with a single key"));
    if (r.failed()) return false;
  } else {
    return r.fail_invalid_type(kExpectSource);
  }
  // A source_from message is recorded only once the object has been fully read.
  return !problem || r.fail(std::move(*problem));
}
bool Codec<ti::IntelSource>::read(TreeReader& t, const nlohmann::json& n, ti::IntelSource& out) {
  return read_source_tree(t, n, out);
}
bool Codec<ti::IntelSource>::read(TreeReader& t, const nlohmann::ordered_json& n, ti::IntelSource& out) {
  return read_source_tree(t, n, out);
}
void Codec<ti::IntelSource>::write(Writer& w, const ti::IntelSource& v) {
  if (v.kind() == ti::IntelSource::Kind::Custom) {
    w.begin_object();
    w.key("Custom");
    w.string(v.name());
    w.end_object();
  } else {
    // Valid because kSourceWords follows the Kind order.
    w.string(kSourceWords[static_cast<size_t>(v.kind())]);
  }
}
bool Codec<ti::IntelSource>::to_tree(const ti::IntelSource& v, nlohmann::json& out, std::string&) {
  return source_to_tree(v, out);
}
bool Codec<ti::IntelSource>::to_tree(const ti::IntelSource& v, nlohmann::ordered_json& out, std::string&) {
  return source_to_tree(v, out);
}

// ---- Counter maps -------------------------------------------------------------------------

bool Codec<TypeCounts>::read(TextReader& r, TypeCounts& out) { return read_counts_text(r, out); }
bool Codec<TypeCounts>::read(TreeReader& t, const nlohmann::json& n, TypeCounts& out) {
  return read_counts_tree(t, n, out);
}
bool Codec<TypeCounts>::read(TreeReader& t, const nlohmann::ordered_json& n, TypeCounts& out) {
  return read_counts_tree(t, n, out);
}
void Codec<TypeCounts>::write(Writer& w, const TypeCounts& v) { write_counts(w, v); }
bool Codec<TypeCounts>::to_tree(const TypeCounts& v, nlohmann::json& out, std::string&) {
  return counts_to_tree(v, out);
}
bool Codec<TypeCounts>::to_tree(const TypeCounts& v, nlohmann::ordered_json& out, std::string&) {
  return counts_to_tree(v, out);
}

bool Codec<SourceCounts>::read(TextReader& r, SourceCounts& out) { return read_counts_text(r, out); }
bool Codec<SourceCounts>::read(TreeReader& t, const nlohmann::json& n, SourceCounts& out) {
  return read_counts_tree(t, n, out);
}
bool Codec<SourceCounts>::read(TreeReader& t, const nlohmann::ordered_json& n, SourceCounts& out) {
  return read_counts_tree(t, n, out);
}
void Codec<SourceCounts>::write(Writer& w, const SourceCounts& v) { write_counts(w, v); }
bool Codec<SourceCounts>::to_tree(const SourceCounts& v, nlohmann::json& out, std::string&) {
  return counts_to_tree(v, out);
}
bool Codec<SourceCounts>::to_tree(const SourceCounts& v, nlohmann::ordered_json& out, std::string&) {
  return counts_to_tree(v, out);
}

}  // namespace kelvanor::common::json

namespace kelvanor::common::json {

// Explicit instantiations matching the header's extern declarations, so the record codecs are
// compiled in this file only.
template struct Codec<updater::threat_intel::IOCEntry>;
template struct Codec<updater::threat_intel::IntelStats>;
template struct Codec<updater::threat_intel::ThreatIntel>;

}  // namespace kelvanor::common::json
