#pragma once
// Local, aggregate-only telemetry of staged rollouts. For one release (a rollout ID with a
// targets version) it counts, per 15-minute window, how often this installation attempted
// the release and how often the activation succeeded or failed. No single event, no finer
// time and no identity is kept.
//
// On top of the counters: merging the aggregates of one release from several sources, and
// evaluating a halt policy that proposes a halt only on contiguous, recent windows that
// each hold enough attempts (a k-anonymity floor) and a failure rate above the threshold.
//
// Threat model: aggregate documents may come from other sources or from a state file that
// was tampered with; every document is validated before it is used, every counter is
// bounded (1,000,000,000) and every sum guarded against overflow, and a merge refuses the
// same input twice so one source cannot be counted double.
//
// Errors: every failure is KelvanorError::Config with a fixed sentence. The module holds
// no state and takes no lock; callers serialise changes to a shared document.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::updater::rollout_telemetry {

inline constexpr uint64_t kWindowSeconds = 900;
inline constexpr size_t kMaxWindows = 2976;  // 31 days of windows
inline constexpr uint64_t kMaxCounter = 1'000'000'000;
inline constexpr size_t kMaxMergeInputs = 256;
inline constexpr uint16_t kBasisPoints = 10'000;

enum class RolloutOutcome : uint8_t { EligibleAttempt = 0, ActivationSuccess = 1, ActivationFailure = 2 };

struct RolloutAggregateWindow {
  uint64_t start_unix_seconds = 0;  // a multiple of 900
  uint64_t eligible_attempts = 0;
  uint64_t activation_successes = 0;
  uint64_t activation_failures = 0;

  // Aligned start, counters within bounds, attempts not fewer than outcomes.
  Result<void> validate() const;
  // activation_successes + activation_failures.
  Result<uint64_t> attempts_with_outcome() const;

  bool operator==(const RolloutAggregateWindow&) const = default;
};

struct RolloutAggregateDocument {
  uint32_t format_version = 1;
  std::string role = "rollout_aggregate";
  std::string rollout_id;
  uint64_t targets_version = 0;
  std::vector<RolloutAggregateWindow> windows;  // strictly ascending starts

  // A document of format 1 and role "rollout_aggregate"; not validated.
  static RolloutAggregateDocument make(std::string rollout_id, uint64_t targets_version,
                                       std::vector<RolloutAggregateWindow> windows);
  Result<void> validate() const;

  bool operator==(const RolloutAggregateDocument&) const = default;
};

struct HaltPolicy {
  std::string rollout_id;
  uint64_t targets_version = 0;
  uint64_t min_eligible_attempts = 0;         // 100 to 1,000,000,000
  uint16_t failure_threshold_basis_points = 0;  // 1 to 10000
  uint8_t consecutive_windows = 0;            // at least 2

  Result<void> validate() const;
};

enum class HaltDecision : uint8_t { NoHalt = 0, ProposeHalt = 1 };

struct HaltEvaluation {
  uint32_t format_version = 1;
  std::string role = "rollout_halt_evaluation";
  std::string rollout_id;
  uint64_t targets_version = 0;
  HaltDecision halt_decision = HaltDecision::NoHalt;
  uint8_t windows_considered = 0;
  uint64_t eligible_attempts = 0;
  uint64_t activation_successes = 0;
  uint64_t activation_failures = 0;
  uint16_t failure_rate_basis_points = 0;
  std::string halt_reason;

  bool operator==(const HaltEvaluation&) const = default;
};

// 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-'.
Result<void> validate_rollout_id(std::string_view rollout_id);

// Counts one outcome into the 15-minute window of `observed_at_unix_seconds`, creating the
// window in its place (and dropping the oldest when 2976 are held). The list is changed in
// place even when the count is then refused; the caller discards it on failure.
Result<void> record_observation(std::vector<RolloutAggregateWindow>& windows, std::string_view rollout_id,
                                uint64_t targets_version, uint64_t observed_at_unix_seconds, RolloutOutcome outcome);

// failures x 10000 / (successes + failures), 0 when there are no outcomes.
Result<uint16_t> failure_basis_points(uint64_t successes, uint64_t failures);

Result<HaltEvaluation> evaluate_halt(const RolloutAggregateDocument& document, const HaltPolicy& policy);

// Sums the windows of 1 to 256 documents of one release; byte-identical inputs are refused.
Result<RolloutAggregateDocument> merge_aggregates(std::span<const RolloutAggregateDocument> documents);

// The compact JSON form, keys in declaration order (declared in rollout_telemetry_json.hpp).
Result<std::string> to_compact_json(const RolloutAggregateDocument& document);

}  // namespace kelvanor::updater::rollout_telemetry
