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

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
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

// "Safe", {"Suspicious": score}, {"Dangerous": text} or {"Blocked": text} (phishing_json.cpp).
template <>
struct Codec<heuristics::phishing::PhishingVerdict> {
  using V = heuristics::phishing::PhishingVerdict;
  static bool read(TextReader& r, V& out);
  static bool read(TreeReader& t, const nlohmann::json& n, V& out);
  static bool read(TreeReader& t, const nlohmann::ordered_json& n, V& out);
  static void write(Writer& w, const V& v);
  static bool to_tree(const V& v, nlohmann::json& out, std::string& error);
  static bool to_tree(const V& v, nlohmann::ordered_json& out, std::string& error);
};

extern template struct Codec<heuristics::phishing::PhishingSignal>;
extern template struct Codec<heuristics::phishing::PhishingCheck>;
extern template struct Codec<heuristics::phishing::PhishingStats>;

}  // namespace kelvanor::common::json
