#include "heuristics/hips_json.hpp"

#include <span>
#include <string>
#include <utility>

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

using heuristics::hips::HipsRuleTarget;
using heuristics::hips::HipsTargetKind;
using heuristics::hips::HipsVerdict;
using heuristics::hips::HipsVerdictKind;

namespace {

// The data of the ProcessPath target, read as a record so that its keys are checked.
struct ProcessPathData {
  std::string glob;
};

}  // namespace

// Lets the ProcessPath data go through the generic record calls used below: r.read, t.read,
// w.value and Codec<ProcessPathData>::to_tree.
template <>
struct Record<ProcessPathData> {
  static constexpr std::string_view name = "variant HipsRuleTarget::ProcessPath";
  static constexpr auto fields = std::tuple{required("glob", &ProcessPathData::glob)};
};

namespace {

// Positions follow the declaration order of HipsVerdictKind and HipsTargetKind: reading casts the
// found index to the enum and writing indexes by the enum value, so "Block" at 1 is
// HipsVerdictKind::Block.
constexpr std::array<std::string_view, 3> kVerdictWords = {"Allow", "Block", "Undecided"};
constexpr std::array<std::string_view, 4> kTargetWords = {"ProcessPath", "Registry", "File", "Injection"};
// Detail of the error for an object with zero or several keys where a variant is expected.
constexpr std::string_view kSingleKey = "map with a single key";

// Exact, case-sensitive comparison: "allow" is no word.
std::optional<size_t> index_of(std::span<const std::string_view> words, std::string_view word) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return std::nullopt;
}

// Reads a variant's word, either as a string (`tagged` false) or as the single key of an
// object (`tagged` true; the reader then stands before the variant's data).
bool read_word(TextReader& r, std::span<const std::string_view> words, std::string_view expecting, size_t& index,
               bool& tagged) {
  std::string_view word;
  const Kind kind = r.peek();
  if (kind == Kind::String) {
    tagged = false;
    if (!r.read_string_view(word)) return false;
  } else if (kind == Kind::Object) {
    tagged = true;
    if (!r.begin_object(expecting)) return false;
    // An empty object yields no key: a read error already recorded is kept, otherwise the
    // single-key error is raised.
    if (!r.next_key(word)) return r.failed() ? false : r.fail(msg::invalid_value("map", kSingleKey));
  } else {
    return r.fail_invalid_type(expecting);
  }
  const auto found = index_of(words, word);
  // When tagged, the unknown word is reported with fail_at_key, as in {"Deny": null}.
  if (!found) return tagged ? r.fail_at_key(msg::unknown_variant(word, words)) : r.fail(msg::unknown_variant(word, words));
  index = *found;
  return true;
}

// After the data of a tagged variant: the object must close.
bool end_tagged(TextReader& r) {
  std::string_view extra;
  // A second key, as in {"Allow": null, "Block": "x"}, is refused; next_key returning false means
  // either that the object closed or that a read failed, which failed() tells apart.
  if (r.next_key(extra)) return r.fail(msg::invalid_value("map", kSingleKey));
  return !r.failed();
}

template <Tree J>
bool tree_word(TreeReader& t, const J& n, std::span<const std::string_view> words, std::string_view expecting,
               size_t& index, const J*& data) {
  // A tree node's key count is known up front, so an object with zero or two keys fails before its
  // word is looked up; data points into n and stays null for the string form.
  const std::string* word = nullptr;
  data = nullptr;
  if (n.is_string()) {
    word = &n.template get_ref<const std::string&>();
  } else if (n.is_object()) {
    if (n.size() != 1) return t.fail(msg::invalid_value("map", kSingleKey));
    word = &n.begin().key();
    data = &n.begin().value();
  } else {
    return t.fail(msg::invalid_type(describe_node(n), expecting));
  }
  const auto found = index_of(words, *word);
  if (!found) return t.fail(msg::unknown_variant(*word, words));
  index = *found;
  return true;
}

template <Tree J>
bool unit_data(TreeReader& t, const J* data) {
  // Data-free variants accept both "Allow" (no data) and {"Allow": null}; any other data, such as
  // {"Allow": 1}, is a type error.
  if (data == nullptr || data->is_null()) return true;
  return t.fail(msg::invalid_type(describe_node(*data), "unit variant"));
}

template <Tree J>
bool tree_verdict(TreeReader& t, const J& n, HipsVerdict& out) {
  size_t index = 0;
  const J* data = nullptr;
  if (!tree_word(t, n, kVerdictWords, "enum HipsVerdict", index, data)) return false;
  const auto kind = static_cast<HipsVerdictKind>(index);
  if (kind != HipsVerdictKind::Block) {
    if (!unit_data(t, data)) return false;
    out = HipsVerdict{kind, {}};
    return true;
  }
  // A bare "Block" string carries no reason and is refused.
  if (data == nullptr) return t.fail(msg::invalid_type("unit variant", "newtype variant"));
  std::string reason;
  if (!t.read(*data, reason)) return false;
  out = HipsVerdict::Block(std::move(reason));
  return true;
}

template <Tree J>
bool tree_target(TreeReader& t, const J& n, HipsRuleTarget& out) {
  size_t index = 0;
  const J* data = nullptr;
  if (!tree_word(t, n, kTargetWords, "enum HipsRuleTarget", index, data)) return false;
  const auto kind = static_cast<HipsTargetKind>(index);
  if (kind != HipsTargetKind::ProcessPath) {
    if (!unit_data(t, data)) return false;
    out = HipsRuleTarget{kind, {}};
    return true;
  }
  // A bare "ProcessPath" string carries no glob and is refused; the glob object is read as a
  // record.
  if (data == nullptr) return t.fail(msg::invalid_type("unit variant", "struct variant"));
  ProcessPathData path;
  if (!t.read(*data, path)) return false;
  out = HipsRuleTarget::ProcessPath(std::move(path.glob));
  return true;
}

template <Tree J>
J tagged_tree(std::string_view word, J data) {
  J out = J::object();
  out[std::string(word)] = std::move(data);
  return out;
}

}  // namespace

// Streaming twin of tree_verdict: when tagged, read_word leaves the reader inside the object, so
// every tagged branch must read the value and close the object through end_tagged.
bool Codec<HipsVerdict>::read(TextReader& r, HipsVerdict& out) {
  size_t index = 0;
  bool tagged = false;
  if (!read_word(r, kVerdictWords, "enum HipsVerdict", index, tagged)) return false;
  const auto kind = static_cast<HipsVerdictKind>(index);
  if (kind != HipsVerdictKind::Block) {
    // A tagged data-free variant must carry null here.
    if (tagged && !r.read_null()) return false;
    out = HipsVerdict{kind, {}};
    return !tagged || end_tagged(r);
  }
  if (!tagged) return r.fail(msg::invalid_type("unit variant", "newtype variant"));
  std::string reason;
  // Example: {"Block": "x"} yields a Block with reason "x"; a second key after the reason fails in
  // end_tagged.
  if (!r.read_string(reason) || !end_tagged(r)) return false;
  out = HipsVerdict::Block(std::move(reason));
  return true;
}

bool Codec<HipsVerdict>::read(TreeReader& t, const nlohmann::json& n, HipsVerdict& out) {
  return tree_verdict(t, n, out);
}

bool Codec<HipsVerdict>::read(TreeReader& t, const nlohmann::ordered_json& n, HipsVerdict& out) {
  return tree_verdict(t, n, out);
}

// Only Block writes its reason, matching the rule that the reason is empty for the other kinds.
void Codec<HipsVerdict>::write(Writer& w, const HipsVerdict& v) {
  const std::string_view word = kVerdictWords[static_cast<size_t>(v.kind)];
  if (v.kind != HipsVerdictKind::Block) {
    w.string(word);
    return;
  }
  w.begin_object();
  w.key(word);
  w.string(v.reason);
  w.end_object();
}

// Same shapes as write, built as a tree; if the reason string cannot be converted, false is
// returned and out is left untouched.
bool Codec<HipsVerdict>::to_tree(const HipsVerdict& v, nlohmann::json& out, std::string& error) {
  const std::string_view word = kVerdictWords[static_cast<size_t>(v.kind)];
  if (v.kind != HipsVerdictKind::Block) return Codec<std::string>::to_tree(std::string(word), out, error);
  nlohmann::json reason;
  if (!Codec<std::string>::to_tree(v.reason, reason, error)) return false;
  out = tagged_tree(word, std::move(reason));
  return true;
}

// Same as the nlohmann::json version, for ordered_json.
bool Codec<HipsVerdict>::to_tree(const HipsVerdict& v, nlohmann::ordered_json& out, std::string& error) {
  const std::string_view word = kVerdictWords[static_cast<size_t>(v.kind)];
  if (v.kind != HipsVerdictKind::Block) return Codec<std::string>::to_tree(std::string(word), out, error);
  nlohmann::ordered_json reason;
  if (!Codec<std::string>::to_tree(v.reason, reason, error)) return false;
  out = tagged_tree(word, std::move(reason));
  return true;
}

bool Codec<HipsRuleTarget>::read(TextReader& r, HipsRuleTarget& out) {
  size_t index = 0;
  bool tagged = false;
  if (!read_word(r, kTargetWords, "enum HipsRuleTarget", index, tagged)) return false;
  const auto kind = static_cast<HipsTargetKind>(index);
  if (kind != HipsTargetKind::ProcessPath) {
    if (tagged && !r.read_null()) return false;
    out = HipsRuleTarget{kind, {}};
    return !tagged || end_tagged(r);
  }
  if (!tagged) return r.fail(msg::invalid_type("unit variant", "struct variant"));
  ProcessPathData path;
  if (!r.read(path) || !end_tagged(r)) return false;
  out = HipsRuleTarget::ProcessPath(std::move(path.glob));
  return true;
}

bool Codec<HipsRuleTarget>::read(TreeReader& t, const nlohmann::json& n, HipsRuleTarget& out) {
  return tree_target(t, n, out);
}

bool Codec<HipsRuleTarget>::read(TreeReader& t, const nlohmann::ordered_json& n, HipsRuleTarget& out) {
  return tree_target(t, n, out);
}

// Only ProcessPath writes its glob, matching the rule that the glob is empty for the other kinds.
void Codec<HipsRuleTarget>::write(Writer& w, const HipsRuleTarget& v) {
  const std::string_view word = kTargetWords[static_cast<size_t>(v.kind)];
  if (v.kind != HipsTargetKind::ProcessPath) {
    w.string(word);
    return;
  }
  w.begin_object();
  w.key(word);
  w.value(ProcessPathData{v.glob});
  w.end_object();
}

// Same shapes as write; if the glob record cannot be converted, false is returned and out is left
// untouched.
bool Codec<HipsRuleTarget>::to_tree(const HipsRuleTarget& v, nlohmann::json& out, std::string& error) {
  const std::string_view word = kTargetWords[static_cast<size_t>(v.kind)];
  if (v.kind != HipsTargetKind::ProcessPath) return Codec<std::string>::to_tree(std::string(word), out, error);
  nlohmann::json data;
  if (!Codec<ProcessPathData>::to_tree(ProcessPathData{v.glob}, data, error)) return false;
  out = tagged_tree(word, std::move(data));
  return true;
}

bool Codec<HipsRuleTarget>::to_tree(const HipsRuleTarget& v, nlohmann::ordered_json& out, std::string& error) {
  const std::string_view word = kTargetWords[static_cast<size_t>(v.kind)];
  if (v.kind != HipsTargetKind::ProcessPath) return Codec<std::string>::to_tree(std::string(word), out, error);
  nlohmann::ordered_json data;
  if (!Codec<ProcessPathData>::to_tree(ProcessPathData{v.glob}, data, error)) return false;
  out = tagged_tree(word, std::move(data));
  return true;
}

}  // namespace kelvanor::common::json

namespace kelvanor::common::json {

// Explicit instantiations of the codecs for HipsRule and HipsStats, made in the file that defines
// the codecs for HipsRule's verdict and target fields.
template struct Codec<heuristics::hips::HipsRule>;
template struct Codec<heuristics::hips::HipsStats>;

}  // namespace kelvanor::common::json
