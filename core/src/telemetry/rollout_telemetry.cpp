/*
 * Maintains and analyses per-release rollout counters. record_observation keeps a window list
 * sorted by start and adds one count per call. merge_aggregates folds validated documents of one
 * release into a map keyed by start and rebuilds a document from it. evaluate_halt checks that a
 * document and a policy name the same release, then judges only the newest windows. Rates use
 * 128-bit arithmetic and sums go through checked_add, so values near the 64-bit limit give a
 * refusal instead of a wrapped number.
 */
#include "telemetry/rollout_telemetry.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "base/text.hpp"
#include "telemetry/rollout_telemetry_json.hpp"

namespace kelvanor::updater::rollout_telemetry {
namespace {

// Holds failures x 10000 without overflow: a uint64_t count near its maximum times 10000 exceeds
// 64 bits.
__extension__ using Uint128 = unsigned __int128;

Result<void> refuse(std::string message) { return KelvanorError::Config(std::move(message)); }

// a + b, or nothing on overflow.
std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// Precondition: outcomes is non-zero and failures does not exceed it, so the quotient is at most
// 10000 and fits uint16_t. Both callers guarantee this, since outcomes is the guarded sum that
// includes failures. Example: 3 failures of 40 outcomes give 3 x 10000 / 40 = 750; the division
// truncates, so 1 of 3 gives 3333.
uint16_t rate_of(uint64_t failures, uint64_t outcomes) {
  return static_cast<uint16_t>(static_cast<Uint128>(failures) * kBasisPoints / outcomes);
}

// A window fails only if it reaches the k-anonymity floor of eligible attempts and its rate is
// strictly above the threshold; a rate equal to the threshold does not fail. A window with no
// outcomes, or whose outcome sum overflows, never fails.
bool is_failing(const RolloutAggregateWindow& w, const HaltPolicy& policy) {
  if (w.eligible_attempts < policy.min_eligible_attempts) return false;
  const auto outcomes = checked_add(w.activation_successes, w.activation_failures);
  if (!outcomes || *outcomes == 0) return false;
  return rate_of(w.activation_failures, *outcomes) > policy.failure_threshold_basis_points;
}

}  // namespace

Result<void> validate_rollout_id(std::string_view rollout_id) {
  if (!common::text::is_safe_identifier(rollout_id)) return refuse("Rollout ID is unsafe");
  return ok();
}

Result<void> RolloutAggregateWindow::validate() const {
  // Example: a start of 1800 passes; 1000 leaves a remainder of 100 and is refused.
  if (start_unix_seconds % kWindowSeconds != 0) return refuse("Rollout telemetry window is not aligned to 15 minutes");
  // The || chain checks each counter against kMaxCounter before the sum is evaluated, so two
  // values of at most 1,000,000,000 are added and cannot overflow.
  if (eligible_attempts > kMaxCounter || activation_successes > kMaxCounter || activation_failures > kMaxCounter ||
      eligible_attempts < activation_successes + activation_failures) {
    return refuse("Rollout telemetry counters are inconsistent or exceed bounds");
  }
  return ok();
}

// Unlike validate, this does not rely on the bounds, so it stays guarded for windows that were
// never validated.
Result<uint64_t> RolloutAggregateWindow::attempts_with_outcome() const {
  const auto sum = checked_add(activation_successes, activation_failures);
  if (!sum) return KelvanorError::Config("Activation outcome counters overflow");
  return *sum;
}

RolloutAggregateDocument RolloutAggregateDocument::make(std::string rollout_id, uint64_t targets_version,
                                                        std::vector<RolloutAggregateWindow> windows) {
  return RolloutAggregateDocument{1, "rollout_aggregate", std::move(rollout_id), targets_version, std::move(windows)};
}

Result<void> RolloutAggregateDocument::validate() const {
  // The fixed header fields are checked first; a targets version of 0, or an empty or oversized
  // window list, is refused before any window is examined.
  if (format_version != 1 || role != "rollout_aggregate" || targets_version == 0 || windows.empty() ||
      windows.size() > kMaxWindows) {
    return refuse("Malformed rollout aggregate document");
  }
  if (auto id = validate_rollout_id(rollout_id); !id) return id;
  // Each window is validated, then compared with its predecessor. A start equal to or below the
  // previous one is refused, which keeps the list strictly ascending and free of duplicates, as
  // the lower_bound of record_observation expects.
  for (size_t i = 0; i < windows.size(); ++i) {
    if (auto window = windows[i].validate(); !window) return window;
    if (i > 0 && windows[i].start_unix_seconds <= windows[i - 1].start_unix_seconds) {
      return refuse("Rollout telemetry windows must be strictly ordered and unique");
    }
  }
  return ok();
}

Result<void> HaltPolicy::validate() const {
  if (auto id = validate_rollout_id(rollout_id); !id) return id;
  // min_eligible_attempts is the per-window k-anonymity floor: at least 100 attempts per window,
  // and at least two consecutive windows, are needed before any halt can be proposed.
  if (targets_version == 0 || min_eligible_attempts < 100 || min_eligible_attempts > kMaxCounter ||
      failure_threshold_basis_points < 1 || failure_threshold_basis_points > kBasisPoints || consecutive_windows < 2) {
    return refuse("Malformed halt policy or privacy threshold");
  }
  return ok();
}

Result<void> record_observation(std::vector<RolloutAggregateWindow>& windows, std::string_view rollout_id,
                                uint64_t targets_version, uint64_t observed_at_unix_seconds, RolloutOutcome outcome) {
  // The ID and targets version are only checked; the window list holds neither, so the caller
  // keeps them beside the list.
  if (auto id = validate_rollout_id(rollout_id); !id) return id;
  if (targets_version == 0) return refuse("Telemetry targets version must be positive");
  // Rounds down to the window start: an observation at 1000 falls in the window that starts at
  // 900.
  const uint64_t start = observed_at_unix_seconds - observed_at_unix_seconds % kWindowSeconds;
  const auto by_start = [](const RolloutAggregateWindow& w, uint64_t s) { return w.start_unix_seconds < s; };

  // lower_bound assumes the list is already sorted by start; it yields the matching window or the
  // place where a new one belongs.
  auto it = std::lower_bound(windows.begin(), windows.end(), start, by_start);
  if (it == windows.end() || it->start_unix_seconds != start) {
    // At capacity the oldest window is dropped first. The position is searched again because
    // erasing the front invalidates it. The new window is inserted even when it is older than
    // every held one.
    if (windows.size() >= kMaxWindows) {
      windows.erase(windows.begin());
      it = std::lower_bound(windows.begin(), windows.end(), start, by_start);
    }
    // The new window starts with zero counters at its sorted place, so the list stays ascending.
    it = windows.insert(it, RolloutAggregateWindow{start, 0, 0, 0});
  }

  // Refuses only at UINT64_MAX; the kMaxCounter bound is left to the validate call after the
  // count.
  const auto bump = [](uint64_t& counter, std::string_view overflow) -> Result<void> {
    if (counter == UINT64_MAX) return KelvanorError::Config(std::string(overflow));
    ++counter;
    return ok();
  };
  Result<void> counted = ok();
  switch (outcome) {
    case RolloutOutcome::EligibleAttempt: counted = bump(it->eligible_attempts, "Eligible-attempt counter overflow"); break;
    case RolloutOutcome::ActivationSuccess:
      counted = bump(it->activation_successes, "Activation-success counter overflow");
      break;
    case RolloutOutcome::ActivationFailure:
      counted = bump(it->activation_failures, "Activation-failure counter overflow");
      break;
  }
  if (!counted) return counted;
  return it->validate();
}

// With no outcomes the rate is 0 rather than a division by zero; an overflowing sum is refused.
Result<uint16_t> failure_basis_points(uint64_t successes, uint64_t failures) {
  const auto outcomes = checked_add(successes, failures);
  if (!outcomes) return KelvanorError::Config("Activation outcomes overflow");
  if (*outcomes == 0) return static_cast<uint16_t>(0);
  return rate_of(failures, *outcomes);
}

Result<HaltEvaluation> evaluate_halt(const RolloutAggregateDocument& document, const HaltPolicy& policy) {
  if (auto valid = document.validate(); !valid) return valid.error();
  if (auto valid = policy.validate(); !valid) return valid.error();
  // The policy must name the same release as the document, so one release's thresholds are never
  // applied to another's counters.
  if (document.rollout_id != policy.rollout_id || document.targets_version != policy.targets_version) {
    return KelvanorError::Config("Aggregate document does not match the halt policy release");
  }

  // n is at least 2 after policy.validate. Only the last n windows are read, and each must start
  // exactly 900 seconds after the one before. Example: with n = 3, windows at 0, 900 and 2700 are
  // not contiguous, so no halt is proposed even if all three fail.
  const size_t n = policy.consecutive_windows;
  std::span<const RolloutAggregateWindow> newest;
  bool propose = false;
  if (document.windows.size() >= n) {
    newest = std::span(document.windows).last(n);
    bool contiguous = true;
    for (size_t i = 1; i < newest.size(); ++i) {
      if (newest[i - 1].start_unix_seconds + kWindowSeconds != newest[i].start_unix_seconds) contiguous = false;
    }
    propose = contiguous && std::all_of(newest.begin(), newest.end(),
                                        [&](const RolloutAggregateWindow& w) { return is_failing(w, policy); });
  }

  // Totals are summed only for a proposal; for NoHalt the counters and windows_considered stay 0,
  // and the rate below comes out 0.
  HaltEvaluation out;
  out.rollout_id = document.rollout_id;
  out.targets_version = document.targets_version;
  out.halt_decision = propose ? HaltDecision::ProposeHalt : HaltDecision::NoHalt;
  out.windows_considered = propose ? policy.consecutive_windows : 0;
  if (propose) {
    for (const auto& w : newest) {
      // After validation each counter is at most 1,000,000,000 and n is at most 255, so these sums
      // stay far below 64 bits; the checks still refuse a wrap.
      const auto attempts = checked_add(out.eligible_attempts, w.eligible_attempts);
      if (!attempts) return KelvanorError::Config("Aggregate attempts overflow");
      const auto successes = checked_add(out.activation_successes, w.activation_successes);
      if (!successes) return KelvanorError::Config("Aggregate successes overflow");
      const auto failures = checked_add(out.activation_failures, w.activation_failures);
      if (!failures) return KelvanorError::Config("Aggregate failures overflow");
      out.eligible_attempts = *attempts;
      out.activation_successes = *successes;
      out.activation_failures = *failures;
    }
  }
  // The reported rate is taken over the summed windows, so it can differ from the per-window rates
  // that crossed the threshold.
  auto rate = failure_basis_points(out.activation_successes, out.activation_failures);
  if (!rate) return rate.error();
  out.failure_rate_basis_points = *rate;
  out.halt_reason =
      propose ? fmt::format(
                    "{} consecutive 15-minute windows meet k-anonymity and exceed the activation-failure threshold", n)
              : "Insufficient contiguous aggregate evidence for a halt proposal";
  return out;
}

Result<RolloutAggregateDocument> merge_aggregates(std::span<const RolloutAggregateDocument> documents) {
  if (documents.empty() || documents.size() > kMaxMergeInputs) {
    return KelvanorError::Config("Rollout aggregate input count is empty or exceeds bounds");
  }
  const auto& first = documents.front();
  // The first document is validated up front because its ID and targets version define the release
  // that every input must match.
  if (auto valid = first.validate(); !valid) return valid.error();

  // A std::map keyed by start yields the merged windows in ascending order, which the final
  // document requires.
  std::map<uint64_t, RolloutAggregateWindow> merged;
  // Duplicates are detected by each document's full compact JSON text. Two inputs with the same
  // release and identical windows are refused, while a difference in any counter lets a document
  // through.
  std::unordered_set<std::string> seen;
  seen.reserve(documents.size());
  for (const auto& document : documents) {
    if (auto valid = document.validate(); !valid) return valid.error();
    if (document.rollout_id != first.rollout_id || document.targets_version != first.targets_version) {
      return KelvanorError::Config("Cannot merge telemetry from different rollout releases");
    }
    auto canonical = to_compact_json(document);
    if (!canonical) {
      return KelvanorError::Config(fmt::format("Cannot canonicalize aggregate input: {}", canonical.error().message()));
    }
    if (!seen.insert(std::move(*canonical)).second) return KelvanorError::Config("Refusing duplicate aggregate input");
    for (const auto& w : document.windows) {
      // try_emplace creates a zeroed window only for a start that has not been seen yet.
      auto& into = merged.try_emplace(w.start_unix_seconds, RolloutAggregateWindow{w.start_unix_seconds, 0, 0, 0})
                       .first->second;
      const auto attempts = checked_add(into.eligible_attempts, w.eligible_attempts);
      if (!attempts) return KelvanorError::Config("Merged eligible-attempt counter overflow");
      into.eligible_attempts = *attempts;
      const auto successes = checked_add(into.activation_successes, w.activation_successes);
      if (!successes) return KelvanorError::Config("Merged activation-success counter overflow");
      into.activation_successes = *successes;
      const auto failures = checked_add(into.activation_failures, w.activation_failures);
      if (!failures) return KelvanorError::Config("Merged activation-failure counter overflow");
      into.activation_failures = *failures;
      // Validating after each addition refuses a merged window whose counters exceed kMaxCounter,
      // even when every input was within bounds.
      if (auto valid = into.validate(); !valid) return valid.error();
    }
  }

  std::vector<RolloutAggregateWindow> windows;
  windows.reserve(merged.size());
  for (auto& [start, w] : merged) windows.push_back(w);
  auto out = RolloutAggregateDocument::make(first.rollout_id, first.targets_version, std::move(windows));
  // Inputs that cover different windows can together hold more than kMaxWindows; this final
  // validate refuses such a merge.
  if (auto valid = out.validate(); !valid) return valid.error();
  return out;
}

// Wraps the generic compact writer and turns its error into a Config error that carries the same
// message.
Result<std::string> to_compact_json(const RolloutAggregateDocument& document) {
  auto text = common::json::to_compact(document);
  if (!text) return KelvanorError::Config(text.error().message());
  return std::move(*text);
}

}  // namespace kelvanor::updater::rollout_telemetry
