#pragma once
// The JSON forms of the host-intrusion engine's records. Nothing in the engine reads or writes
// them; they let a host keep or exchange rules and counters. Variants are externally tagged:
// a unit variant is its word ("Allow", "Registry"), a variant with data is an object with the
// word as its single key: {"Block": "reason"}, {"ProcessPath": {"glob": "/tmp/*"}}. Times
// are {"secs_since_epoch", "nanos_since_epoch"}.

#include <array>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "common/types_json.hpp"
#include "heuristics/hips.hpp"

namespace kelvanor::common::json {

template <>
struct Enum<heuristics::hips::HipsMode> {
  static constexpr std::string_view name = "HipsMode";
  static constexpr std::array<std::string_view, 4> words = {"Disabled", "Learning", "Normal", "Paranoid"};
};

template <>
struct Codec<heuristics::hips::HipsVerdict> {
  static bool read(TextReader& r, heuristics::hips::HipsVerdict& out);
  static bool read(TreeReader& t, const nlohmann::json& n, heuristics::hips::HipsVerdict& out);
  static bool read(TreeReader& t, const nlohmann::ordered_json& n, heuristics::hips::HipsVerdict& out);
  static void write(Writer& w, const heuristics::hips::HipsVerdict& v);
  static bool to_tree(const heuristics::hips::HipsVerdict& v, nlohmann::json& out, std::string& error);
  static bool to_tree(const heuristics::hips::HipsVerdict& v, nlohmann::ordered_json& out, std::string& error);
};

template <>
struct Codec<heuristics::hips::HipsRuleTarget> {
  static bool read(TextReader& r, heuristics::hips::HipsRuleTarget& out);
  static bool read(TreeReader& t, const nlohmann::json& n, heuristics::hips::HipsRuleTarget& out);
  static bool read(TreeReader& t, const nlohmann::ordered_json& n, heuristics::hips::HipsRuleTarget& out);
  static void write(Writer& w, const heuristics::hips::HipsRuleTarget& v);
  static bool to_tree(const heuristics::hips::HipsRuleTarget& v, nlohmann::json& out, std::string& error);
  static bool to_tree(const heuristics::hips::HipsRuleTarget& v, nlohmann::ordered_json& out, std::string& error);
};

template <>
struct Record<heuristics::hips::HipsRule> {
  using T = heuristics::hips::HipsRule;
  static constexpr std::string_view name = "HipsRule";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),           required("name", &T::name),         optional("description", &T::description),
      required("target", &T::target),   required("pattern", &T::pattern),   required("verdict", &T::verdict),
      required("priority", &T::priority), required("enabled", &T::enabled), required("created_at", &T::created_at)};
};

template <>
struct Record<heuristics::hips::HipsStats> {
  using T = heuristics::hips::HipsStats;
  static constexpr std::string_view name = "HipsStats";
  static constexpr auto fields =
      std::tuple{required("total_checks", &T::total_checks), required("blocked", &T::blocked),
                 required("allowed", &T::allowed), required("undecided", &T::undecided),
                 required("rule_count", &T::rule_count)};
};

// The entry points of these records are compiled once, in hips_json.cpp.
extern template struct Codec<heuristics::hips::HipsRule>;
extern template struct Codec<heuristics::hips::HipsStats>;

}  // namespace kelvanor::common::json
