#pragma once
// The JSON forms of the phishing engine's results: records as objects, enumerations as
// their variant names, and the verdict as "Safe" or an object whose one key is the variant
// name and whose value its payload ({"Suspicious": 42}, {"Blocked": "..."}). The phishing
// report embeds the generic (sorted-key) trees of the check and the verdict; the strict
// readers accept the same forms.

#include <array>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_codec.hpp"
#include "heuristics/phishing.hpp"

namespace kelvanor::common::json {

template <>
struct Enum<heuristics::phishing::Severity> {
  static constexpr std::string_view name = "Severity";
  static constexpr std::array<std::string_view, 5> words = {"Info", "Low", "Medium", "High", "Critical"};
};

template <>
struct Enum<heuristics::phishing::PhishingCheckType> {
  static constexpr std::string_view name = "PhishingCheckType";
  static constexpr std::array<std::string_view, 10> words = {
      "DomainReputation", "HomographAttack", "BrandImpersonation", "SslValidation", "UrlStructure",
      "LoginForm",        "WhoisAge",        "SuspiciousTld",      "LongUrl",       "SubdomainSpam"};
};

template <>
struct Record<heuristics::phishing::PhishingSignal> {
  using T = heuristics::phishing::PhishingSignal;
  static constexpr std::string_view name = "PhishingSignal";
  static constexpr auto fields = std::tuple{required("check_type", &T::check_type), required("severity", &T::severity),
                                            required("description", &T::description), required("score", &T::score)};
};

template <>
struct Record<heuristics::phishing::PhishingCheck> {
  using T = heuristics::phishing::PhishingCheck;
  static constexpr std::string_view name = "PhishingCheck";
  static constexpr auto fields = std::tuple{
      required("url", &T::url),           required("domain", &T::domain),
      required("is_https", &T::is_https), required("has_valid_cert", &T::has_valid_cert),
      optional("domain_age_days", &T::domain_age_days), required("checks", &T::checks)};
};

template <>
struct Record<heuristics::phishing::PhishingStats> {
  using T = heuristics::phishing::PhishingStats;
  static constexpr std::string_view name = "PhishingStats";
  static constexpr auto fields =
      std::tuple{required("total_checks", &T::total_checks), required("threats_detected", &T::threats_detected),
                 required("blocked_count", &T::blocked_count)};
};

template <>
struct Codec<heuristics::phishing::PhishingVerdict> {
  using V = heuristics::phishing::PhishingVerdict;
  static constexpr std::array<std::string_view, 4> kWords = {"Safe", "Suspicious", "Dangerous", "Blocked"};

  // Both reading paths go through a tree: a verdict is one small value.
  static bool read(TextReader& r, V& out) {
    nlohmann::json node;
    if (!r.read_tree(node)) return false;
    TreeReader t;
    if (!read(t, node, out)) return r.fail(t.take_error().message());
    return true;
  }

  template <Tree J>
  static bool read(TreeReader& t, const J& n, V& out) {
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
    size_t index = kWords.size();
    for (size_t i = 0; i < kWords.size(); ++i) {
      if (kWords[i] == *word) index = i;
    }
    if (index == kWords.size()) return t.fail(msg::unknown_variant(*word, kWords));
    if (index == 0) {
      if (payload != nullptr && !payload->is_null()) return t.fail(msg::invalid_type(describe_node(*payload), "unit"));
      out = V::Safe();
      return true;
    }
    if (payload == nullptr) return t.fail(msg::invalid_type("unit variant", "newtype variant"));
    if (index == 1) {
      uint32_t score = 0;
      if (!t.read(*payload, score)) return false;
      out = V::Suspicious(score);
      return true;
    }
    std::string text;
    if (!t.read(*payload, text)) return false;
    out = index == 2 ? V::Dangerous(std::move(text)) : V::Blocked(std::move(text));
    return true;
  }

  static void write(Writer& w, const V& v) {
    if (v.kind() == V::Kind::Safe) {
      w.string("Safe");
      return;
    }
    w.begin_object();
    w.key(kWords[static_cast<size_t>(v.kind())]);
    if (v.kind() == V::Kind::Suspicious) {
      w.uint(v.score());
    } else {
      w.string(v.text());
    }
    w.end_object();
  }

  template <Tree J>
  static bool to_tree(const V& v, J& out, std::string&) {
    if (v.kind() == V::Kind::Safe) {
      out = "Safe";
      return true;
    }
    out = J::object();
    const std::string key(kWords[static_cast<size_t>(v.kind())]);
    if (v.kind() == V::Kind::Suspicious) {
      out[key] = v.score();
    } else {
      out[key] = platform::utf8::to_lossy(v.text());
    }
    return true;
  }
};

}  // namespace kelvanor::common::json
