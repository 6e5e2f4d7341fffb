/*
 * Encodes and decodes the phishing verdict as JSON, and compiles the record codecs for signals,
 * checks and stats once here for the extern declarations in the header. Reading takes a string or
 * a single-key object, maps the word to a variant index and then checks the payload against that
 * variant. Writing emits the same forms, either straight through a Writer or as an nlohmann tree.
 */
#include "heuristics/phishing_json.hpp"

#include <utility>

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<heuristics::phishing::PhishingSignal>;
template struct Codec<heuristics::phishing::PhishingCheck>;
template struct Codec<heuristics::phishing::PhishingStats>;

namespace {

using Verdict = heuristics::phishing::PhishingVerdict;
// The order must match PhishingVerdict::Kind, because writing indexes this array by the kind's
// value and reading turns the index back into a kind (2 Dangerous, 3 Blocked).
constexpr std::array<std::string_view, 4> kWords = {"Safe", "Suspicious", "Dangerous", "Blocked"};

template <Tree J>
bool read_verdict(TreeReader& t, const J& n, Verdict& out) {
  const std::string* word = nullptr;
  const J* payload = nullptr;
  if (n.is_string()) {
    word = &n.template get_ref<const std::string&>();
  } else if (n.is_object()) {
    if (n.size() != 1) return t.fail(msg::invalid_value("map", "map with a single key"));
    word = &n.begin().key();
    payload = &n.begin().value();
  } else {
    return t.fail(msg::invalid_type(describe_node(n), "enum PhishingVerdict"));
  }
  // Starting one past the end marks "no match": an unknown word such as "Warned" leaves index at 4
  // and fails below.
  size_t index = kWords.size();
  for (size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == *word) index = i;
  }
  if (index == kWords.size()) return t.fail(msg::unknown_variant(*word, kWords));
  if (index == 0) {
    // Safe is accepted as "Safe" or {"Safe": null}; any other payload is rejected.
    if (payload != nullptr && !payload->is_null()) return t.fail(msg::invalid_type(describe_node(*payload), "unit"));
    out = Verdict::Safe();
    return true;
  }
  // Every variant past Safe needs a payload, so a bare string "Blocked" fails here.
  if (payload == nullptr) return t.fail(msg::invalid_type("unit variant", "newtype variant"));
  if (index == 1) {
    uint32_t score = 0;
    if (!t.read(*payload, score)) return false;
    out = Verdict::Suspicious(score);
    return true;
  }
  std::string text;
  if (!t.read(*payload, text)) return false;
  out = index == 2 ? Verdict::Dangerous(std::move(text)) : Verdict::Blocked(std::move(text));
  return true;
}

template <Tree J>
bool verdict_to_tree(const Verdict& v, J& out) {
  if (v.kind() == Verdict::Kind::Safe) {
    out = "Safe";
    return true;
  }
  out = J::object();
  const std::string key(kWords[static_cast<size_t>(v.kind())]);
  if (v.kind() == Verdict::Kind::Suspicious) {
    out[key] = v.score();
  } else {
    // The text goes through to_lossy first, since nlohmann's dump throws on invalid UTF-8 by
    // default.
    out[key] = platform::utf8::to_lossy(v.text());
  }
  return true;
}

}  // namespace

// Both reading paths go through a tree: a verdict is one small value.
bool Codec<Verdict>::read(TextReader& r, Verdict& out) {
  nlohmann::json node;
  if (!r.read_tree(node)) return false;
  TreeReader t;
  // The tree reader's error message is handed to the text reader, so the caller sees a single
  // failure.
  if (!read(t, node, out)) return r.fail(t.take_error().message());
  return true;
}
bool Codec<Verdict>::read(TreeReader& t, const nlohmann::json& n, Verdict& out) { return read_verdict(t, n, out); }
bool Codec<Verdict>::read(TreeReader& t, const nlohmann::ordered_json& n, Verdict& out) {
  return read_verdict(t, n, out);
}

void Codec<Verdict>::write(Writer& w, const Verdict& v) {
  if (v.kind() == Verdict::Kind::Safe) {
    w.string("Safe");
    return;
  }
  w.begin_object();
  w.key(kWords[static_cast<size_t>(v.kind())]);
  if (v.kind() == Verdict::Kind::Suspicious) {
    w.uint(v.score());
  } else {
    w.string(v.text());
  }
  w.end_object();
}

bool Codec<Verdict>::to_tree(const Verdict& v, nlohmann::json& out, std::string&) { return verdict_to_tree(v, out); }
bool Codec<Verdict>::to_tree(const Verdict& v, nlohmann::ordered_json& out, std::string&) {
  return verdict_to_tree(v, out);
}

}  // namespace kelvanor::common::json
