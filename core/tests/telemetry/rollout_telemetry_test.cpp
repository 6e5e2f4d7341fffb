// Rollout aggregates: windows and their bounds, counting outcomes, the capped window list,
// failure rates, halt evaluation on recent contiguous evidence, and merging sources.
#include "telemetry/rollout_telemetry.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kelvanor::updater::rollout_telemetry;
using kelvanor::KelvanorError;

// Gives an empty string when the call succeeded, so a case that expects success compares against
// "". Otherwise it also checks that the error is of the Config kind and gives back its bare
// message, which keeps the expectations free of the kind prefix.
template <class T>
std::string error_of(const kelvanor::Result<T>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Config) << r.error().display();
  return r.error().message();
}

// 1'700'000'100 is 900 × 1'888'889, so it lies exactly on a 15-minute boundary. Adding 900 or 1800
// to it stays aligned.
constexpr uint64_t kT = 1'700'000'100;  // a window start

// Builds a window in the field order start, eligible attempts, activation successes, activation
// failures. Both outcome counters default to zero.
RolloutAggregateWindow window(uint64_t start, uint64_t attempts, uint64_t successes = 0, uint64_t failures = 0) {
  return {start, attempts, successes, failures};
}

// Every document defaults to rollout "release-1" with targets version 3, which is the pair that
// the halt policy below expects.
RolloutAggregateDocument document(std::vector<RolloutAggregateWindow> windows, std::string id = "release-1",
                                  uint64_t version = 3) {
  return RolloutAggregateDocument::make(std::move(id), version, std::move(windows));
}

TEST(RolloutDocument, Validation) {
  // Each case mutates a fresh valid document and names the one error it must cause; the first case
  // mutates nothing and must pass. The base window has 2 attempts with 1 success and 1 failure, so
  // its outcomes add up to its attempts.
  const std::vector<std::pair<std::function<void(RolloutAggregateDocument&)>, std::string>> cases = {
      {[](auto&) {}, ""},
      {[](auto& d) { d.role = "rollout_aggregate "; }, "Malformed rollout aggregate document"},
      {[](auto& d) { d.format_version = 2; }, "Malformed rollout aggregate document"},
      {[](auto& d) { d.targets_version = 0; }, "Malformed rollout aggregate document"},
      {[](auto& d) { d.windows.clear(); }, "Malformed rollout aggregate document"},
      {[](auto& d) {
         // Replaces the single window with 2977 aligned, strictly increasing windows. That is one
         // more than the 2976 the list may hold, so only the count is at fault.
         d.windows.clear();
         for (uint64_t i = 0; i < 2977; ++i) d.windows.push_back(window(i * 900, 1));
       },
       "Malformed rollout aggregate document"},
      {[](auto& d) { d.rollout_id = "release 1"; }, "Rollout ID is unsafe"},
      {[](auto& d) { d.rollout_id = std::string(129, 'r'); }, "Rollout ID is unsafe"},
      {[](auto& d) { d.windows[0].start_unix_seconds += 1; }, "Rollout telemetry window is not aligned to 15 minutes"},
      {[](auto& d) { d.windows[0] = window(kT, 1'000'000'001); }, "Rollout telemetry counters are inconsistent or exceed bounds"},
      {[](auto& d) { d.windows[0] = window(kT, 1, 1, 1); }, "Rollout telemetry counters are inconsistent or exceed bounds"},
      {[](auto& d) { d.windows.push_back(d.windows[0]); }, "Rollout telemetry windows must be strictly ordered and unique"},
      {[](auto& d) { d.windows.insert(d.windows.begin(), window(kT + 900, 1)); },
       "Rollout telemetry windows must be strictly ordered and unique"},
  };
  // The document is rebuilt for each case so that no mutation leaks into the next one.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto d = document({window(kT, 2, 1, 1)});
    cases[i].first(d);
    EXPECT_EQ(error_of(d.validate()), cases[i].second);
  }
}

TEST(RolloutRecording, WindowsAndCounters) {
  std::vector<RolloutAggregateWindow> w;
  // 1'700'000'123 rounds down to the window at 1'700'000'100. The success stamped exactly at that
  // start lands in the same window, so one window holds 1 attempt and 1 success.
  ASSERT_TRUE(record_observation(w, "r", 1, 1'700'000'123, RolloutOutcome::EligibleAttempt));
  ASSERT_TRUE(record_observation(w, "r", 1, 1'700'000'100, RolloutOutcome::ActivationSuccess));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], window(1'700'000'100, 1, 1, 0));

  // An attempt at the end of one window and its outcome in the next.
  EXPECT_EQ(error_of(record_observation(w, "r", 1, 1'700'001'000, RolloutOutcome::ActivationFailure)),
            "Rollout telemetry counters are inconsistent or exceed bounds");

  // A window already at 1'000'000'000 attempts is refused one more attempt with the bounds error;
  // that count is the largest one allowed.
  std::vector<RolloutAggregateWindow> full{window(kT, 1'000'000'000)};
  EXPECT_EQ(error_of(record_observation(full, "r", 1, kT, RolloutOutcome::EligibleAttempt)),
            "Rollout telemetry counters are inconsistent or exceed bounds");
  // With every counter at UINT64_MAX, the addition itself fails first, and each counter reports
  // its own overflow message rather than the general bounds error.
  const std::vector<std::pair<RolloutOutcome, std::string>> overflows = {
      {RolloutOutcome::EligibleAttempt, "Eligible-attempt counter overflow"},
      {RolloutOutcome::ActivationSuccess, "Activation-success counter overflow"},
      {RolloutOutcome::ActivationFailure, "Activation-failure counter overflow"},
  };
  for (const auto& [outcome, error] : overflows) {
    std::vector<RolloutAggregateWindow> top{window(kT, UINT64_MAX, UINT64_MAX, UINT64_MAX)};
    EXPECT_EQ(error_of(record_observation(top, "r", 1, kT, outcome)), error);
  }
  // A space makes the ID unsafe, and targets version 0 is refused. Both checks apply to the
  // recording call as well as to whole documents.
  EXPECT_EQ(error_of(record_observation(w, "r r", 1, kT, RolloutOutcome::EligibleAttempt)), "Rollout ID is unsafe");
  EXPECT_EQ(error_of(record_observation(w, "r", 0, kT, RolloutOutcome::EligibleAttempt)),
            "Telemetry targets version must be positive");
}

TEST(RolloutRecording, TheListKeepsAtMost2976Windows) {
  std::vector<RolloutAggregateWindow> base;
  // Windows start at 0, 1800, …, 2975 × 1800, which fills the list to its cap while leaving every
  // other 900-second slot empty for insertion.
  for (uint64_t i = 0; i < 2976; ++i) base.push_back(window(i * 1800, 1));  // every other window

  auto newer = base;
  // A window newer than all others pushes the list past the cap, so the oldest (start 0) is
  // dropped. The count stays 2976 and the new front is 1800.
  ASSERT_TRUE(record_observation(newer, "r", 1, 2976 * 1800, RolloutOutcome::EligibleAttempt));
  EXPECT_EQ(newer.size(), 2976u);
  EXPECT_EQ(newer.front().start_unix_seconds, 1800u);
  EXPECT_EQ(newer.back(), window(2976 * 1800, 1));

  auto between = base;
  // 4500 falls in the empty slot between 3600 and 5400 and is inserted in order. The oldest window
  // still goes, so index 0 becomes 1800, index 1 becomes 3600, and the new window sits at index 2.
  ASSERT_TRUE(record_observation(between, "r", 1, 900 * 5, RolloutOutcome::EligibleAttempt));
  EXPECT_EQ(between.size(), 2976u);
  EXPECT_EQ(between[0].start_unix_seconds, 1800u);
  EXPECT_EQ(between[1], window(3600, 1));
  EXPECT_EQ(between[2], window(4500, 1));
  EXPECT_TRUE(std::is_sorted(between.begin(), between.end(),
                             [](const auto& a, const auto& b) { return a.start_unix_seconds < b.start_unix_seconds; }));

  auto existing = base;
  // 12610 rounds down to 12600, the existing eighth window, whose attempts go from 1 to 2. Nothing
  // is added, so nothing is dropped and the front stays at 0.
  ASSERT_TRUE(record_observation(existing, "r", 1, 1800 * 7 + 10, RolloutOutcome::EligibleAttempt));
  EXPECT_EQ(existing.front().start_unix_seconds, 0u);
  EXPECT_EQ(existing[7], window(1800 * 7, 2));
}

TEST(RolloutRates, FailureBasisPoints) {
  // The arguments are successes then failures, and the result is failures × 10000 ÷ (successes +
  // failures), rounded down. For example, (1, 2) gives 20000 ÷ 3 = 6666. No outcomes at all gives
  // 0 rather than a division by zero.
  EXPECT_EQ(failure_basis_points(0, 0).value(), 0);
  EXPECT_EQ(failure_basis_points(1, 2).value(), 6666);
  EXPECT_EQ(failure_basis_points(0, 5).value(), 10000);
  EXPECT_EQ(failure_basis_points(UINT64_MAX / 2, UINT64_MAX / 2).value(), 5000);  // product beyond 64 bits
  // UINT64_MAX successes plus 1 failure overflows the sum, which is an error rather than a rate.
  EXPECT_EQ(error_of(failure_basis_points(UINT64_MAX, 1)), "Activation outcomes overflow");
  // attempts_with_outcome is successes + failures (1 + 2 = 3), and it is checked for overflow on
  // its own.
  EXPECT_EQ(window(kT, 3, 1, 2).attempts_with_outcome().value(), 3u);
  EXPECT_EQ(error_of(window(kT, 0, UINT64_MAX, 1).attempts_with_outcome()), "Activation outcome counters overflow");
}

// Positional fields: release "release-1", targets version 3, a minimum of 100 attempts per window,
// a threshold in basis points (2000 is 20 %), and the number of newest windows to examine.
HaltPolicy policy(uint8_t windows = 2, uint16_t threshold = 2000) { return {"release-1", 3, 100, threshold, windows}; }

TEST(RolloutHalt, ProposesOnlyOnRecentContiguousFailingWindows) {
  // Two newest windows, 100 attempts each, 30 % failing: above 20 %.
  const auto failing = document({window(kT, 100, 70, 30), window(kT + 900, 100, 70, 30)});
  // Over 200 attempts there are 60 failures and 140 successes, so 60 × 10000 ÷ 200 = 3000 basis
  // points, which is above 2000, and a halt is proposed.
  const auto halt = evaluate_halt(failing, policy()).value();
  EXPECT_EQ(halt.halt_decision, HaltDecision::ProposeHalt);
  EXPECT_EQ(halt.windows_considered, 2);
  EXPECT_EQ(halt.eligible_attempts, 200u);
  EXPECT_EQ(halt.activation_failures, 60u);
  EXPECT_EQ(halt.failure_rate_basis_points, 3000);
  EXPECT_EQ(halt.role, "rollout_halt_evaluation");
  EXPECT_EQ(halt.halt_reason,
            "2 consecutive 15-minute windows meet k-anonymity and exceed the activation-failure threshold");

  // Every refusal yields this exact value with all counts zeroed, so no case reports partial
  // evidence.
  const HaltEvaluation none{1, "rollout_halt_evaluation", "release-1", 3, HaltDecision::NoHalt, 0, 0, 0, 0, 0,
                            "Insufficient contiguous aggregate evidence for a halt proposal"};
  // Refusal cases. "A gap" skips the slot at kT + 900. "At the threshold" is 2000, which is not
  // above 2000. In "below the floor" the first window has only 99 attempts. In "no outcomes" the
  // first window has no successes or failures. The last case has failing windows, but its newest
  // window has no failures.
  const std::vector<std::pair<std::string, RolloutAggregateDocument>> no_halt = {
      {"too few windows", document({window(kT, 100, 0, 100)})},
      {"a gap", document({window(kT, 100, 0, 100), window(kT + 1800, 100, 0, 100)})},
      {"rate exactly at the threshold", document({window(kT, 100, 80, 20), window(kT + 900, 100, 80, 20)})},
      {"below the k-anonymity floor", document({window(kT, 99, 0, 99), window(kT + 900, 100, 0, 100)})},
      {"no outcomes", document({window(kT, 100), window(kT + 900, 100, 0, 100)})},
      {"failing but not the newest",
       document({window(kT, 100, 0, 100), window(kT + 900, 100, 0, 100), window(kT + 1800, 100, 100, 0)})},
  };
  for (const auto& [label, d] : no_halt) {
    SCOPED_TRACE(label);
    EXPECT_EQ(evaluate_halt(d, policy()).value(), none);
  }
}

// The ID is checked before the policy bounds, and the release match is checked only after a valid
// policy. Version 4 fails against the document's 3. A window count of 1, a minimum of 99, and
// thresholds of 0 or 10001 are all malformed.
TEST(RolloutHalt, PolicyAndReleaseChecks) {
  const auto d = document({window(kT, 100)});
  const std::vector<std::pair<HaltPolicy, std::string>> cases = {
      {{"release 1", 3, 100, 2000, 2}, "Rollout ID is unsafe"},
      {{"release-1", 3, 100, 2000, 1}, "Malformed halt policy or privacy threshold"},
      {{"release-1", 3, 99, 2000, 2}, "Malformed halt policy or privacy threshold"},
      {{"release-1", 3, 100, 0, 2}, "Malformed halt policy or privacy threshold"},
      {{"release-1", 3, 100, 10001, 2}, "Malformed halt policy or privacy threshold"},
      {{"release-1", 0, 100, 2000, 2}, "Malformed halt policy or privacy threshold"},
      {{"release-1", 4, 100, 2000, 2}, "Aggregate document does not match the halt policy release"},
  };
  for (const auto& [p, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(error_of(evaluate_halt(d, p)), error);
  }
  // The document itself is validated first: one with no windows is malformed before any policy
  // question arises.
  EXPECT_EQ(error_of(evaluate_halt(document({}), policy())), "Malformed rollout aggregate document");
}

TEST(RolloutMerge, SumsSourcesOfOneRelease) {
  // The windows at kT add up to 8 attempts, 3 successes and 2 failures. Windows found in only one
  // source are carried over, and the result stays ordered by start.
  const auto a = document({window(kT, 5, 2, 1), window(kT + 900, 1)});
  const auto b = document({window(kT, 3, 1, 1), window(kT + 1800, 2)});
  const auto merged = merge_aggregates(std::vector{a, b}).value();
  EXPECT_EQ(merged, document({window(kT, 8, 3, 2), window(kT + 900, 1), window(kT + 1800, 2)}));
  EXPECT_EQ(merge_aggregates(std::vector{a}).value(), a);

  // The same document given twice is refused rather than counted twice.
  EXPECT_EQ(error_of(merge_aggregates(std::vector{a, a})), "Refusing duplicate aggregate input");
  EXPECT_EQ(error_of(merge_aggregates(std::vector<RolloutAggregateDocument>{})),
            "Rollout aggregate input count is empty or exceeds bounds");
  // 257 inputs are refused before any is read, even broken ones.
  EXPECT_EQ(error_of(merge_aggregates(std::vector<RolloutAggregateDocument>(257))),
            "Rollout aggregate input count is empty or exceeds bounds");
  // A different targets version means a different release, even under the same rollout ID.
  EXPECT_EQ(error_of(merge_aggregates(std::vector{a, document({window(kT, 1)}, "release-1", 4)})),
            "Cannot merge telemetry from different rollout releases");
  // 600 million attempts twice makes 1.2 billion, which is over the 1'000'000'000 bound. The extra
  // success in the copy only makes the two inputs differ, so that the duplicate refusal does not
  // fire first.
  const auto big = document({window(kT, 600'000'000)});
  auto big2 = big;
  big2.windows[0].activation_successes = 1;
  EXPECT_EQ(error_of(merge_aggregates(std::vector{big, big2})),
            "Rollout telemetry counters are inconsistent or exceed bounds");
}

}  // namespace
