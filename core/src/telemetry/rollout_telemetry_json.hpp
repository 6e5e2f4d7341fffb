#pragma once
// The JSON forms of a rollout window and aggregate document: compact objects with their keys
// in declaration order. Reading requires every key, refuses repeated and undeclared keys,
// and also takes the array form of each record (its values in field order). Reading does
// not validate; callers run RolloutAggregateDocument::validate.

#include "common/json.hpp"
#include "telemetry/rollout_telemetry.hpp"

namespace kelvanor::common::json {

template <>
struct Record<updater::rollout_telemetry::RolloutAggregateWindow> {
  using T = updater::rollout_telemetry::RolloutAggregateWindow;
  static constexpr std::string_view name = "RolloutAggregateWindow";
  static constexpr auto fields = std::tuple{
      required("start_unix_seconds", &T::start_unix_seconds), required("eligible_attempts", &T::eligible_attempts),
      required("activation_successes", &T::activation_successes),
      required("activation_failures", &T::activation_failures)};
};

template <>
struct Record<updater::rollout_telemetry::RolloutAggregateDocument> {
  using T = updater::rollout_telemetry::RolloutAggregateDocument;
  static constexpr std::string_view name = "RolloutAggregateDocument";
  static constexpr auto fields = std::tuple{
      required("format_version", &T::format_version), required("role", &T::role),
      required("rollout_id", &T::rollout_id),         required("targets_version", &T::targets_version),
      required("windows", &T::windows)};
};

// The entry points of these records are compiled once, in rollout_telemetry_json.cpp.
extern template struct Codec<updater::rollout_telemetry::RolloutAggregateWindow>;
extern template struct Codec<updater::rollout_telemetry::RolloutAggregateDocument>;

}  // namespace kelvanor::common::json
