// Run control: budget defaults, the session clock and time budget, progress events, and the
// time and limitation texts.
#include "disk_analyzer/run_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "disk_analyzer/classifier.hpp"
#include "disk_analyzer/models_fixtures.hpp"

namespace {

namespace dm = kelvanor::disk_analyzer::models;
using namespace kelvanor::disk_analyzer;
using kelvanor::platform::time::Instant;
using std::chrono::milliseconds;

TEST(RunControl, AbsentBudgetLimitsTakeTheirDepthsDefaults) {
  struct Case {
    dm::AnalysisDepth depth;
    dm::AnalysisResourceBudget given;
    dm::AnalysisResourceBudget effective;
  };
  using D = dm::AnalysisDepth;
  // Defaults per depth: Quick is 250,000 files, 300 s and no hash-read limit. Standard is
  // 1,000,000 files, 1,800 s and 20 GiB. Full is 5,000,000 files, 7,200 s and 100 GiB. Only
  // nullopt fields are filled in.
  for (const Case& c : std::vector<Case>{
           {D::Quick, {}, {250'000, 300, 0}},
           {D::Standard, {}, {1'000'000, 1'800, 21'474'836'480}},
           {D::Full, {}, {5'000'000, 7'200, 107'374'182'400}},
           // A given limit stays, 0 (no limit) included.
           {D::Full, {0, std::nullopt, 5}, {0, 7'200, 5}},
           {D::Quick, {std::nullopt, 0, 1}, {250'000, 0, 1}},
       }) {
    dm::AnalysisConfig config;
    config.depth = c.depth;
    config.resource_budget = c.given;
    apply_depth_budget_defaults(config);
    EXPECT_EQ(config.resource_budget, c.effective) << dm::json_name(c.depth);
  }
}

TEST(RunControl, ActiveTimeExcludesPausesAndCarriesEarlierSessions) {
  // 5,000 ms are carried from earlier sessions. Moving start back 2,000 ms and pausing 500 ms
  // gives 5,000 + 2,000 − 500 = 6,500 ms, with one second of slack for the test's own running
  // time.
  SessionClock clock = SessionClock::starting_now(5'000);
  clock.start -= milliseconds(2'000);
  clock.add_paused(milliseconds(500));
  const uint64_t ms = active_millis(clock);
  EXPECT_GE(ms, 6'500u);
  EXPECT_LT(ms, 7'500u);

  // A pause longer than the session's time counts as no time, never as negative time.
  SessionClock paused_long = SessionClock::starting_now();
  paused_long.add_paused(std::chrono::hours(1));
  EXPECT_LT(active_millis(paused_long), 10u);

  // The carried time saturates instead of wrapping.
  const SessionClock huge = SessionClock::starting_now(UINT64_MAX);
  // UINT64_MAX milliseconds does not fit in nanoseconds, so elapsed time clamps to the maximum and
  // even a UINT64_MAX budget counts as reached.
  EXPECT_EQ(active_elapsed(huge), std::chrono::nanoseconds::max());
  EXPECT_TRUE(time_budget_reached(huge, UINT64_MAX));
}

TEST(RunControl, TimeBudgetBoundary) {
  EXPECT_FALSE(time_budget_reached(SessionClock::starting_now(UINT64_MAX / 2), 0)) << "0 is no limit";
  // The limit is in seconds and is reached at equality: 5,000 ms meets a 5 s limit, while 4,000 ms
  // does not.
  EXPECT_TRUE(time_budget_reached(SessionClock::starting_now(5'000), 1));
  EXPECT_TRUE(time_budget_reached(SessionClock::starting_now(5'000), 5));
  EXPECT_FALSE(time_budget_reached(SessionClock::starting_now(4'000), 5));
}

TEST(RunControl, ProgressEventsNumberOnAndCarryTheCounters) {
  std::vector<dm::ProgressEvent> seen;
  // Session id plus sequence 41. One emit must call the sink once, return the same event and
  // advance the sequence to 42.
  ProgressState state{"3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f", 41};
  dm::AnalysisStats stats;
  stats.files_scanned = 1;
  stats.directories_scanned = 2;
  stats.allocated_bytes_scanned = 3;
  // Set to 99 so that it cannot be mistaken for any of the counters 1..8 compared below.
  stats.logical_bytes_scanned = 99;
  stats.candidate_count = 4;
  stats.duplicate_groups = 5;
  stats.potential_reclaimable_bytes = 6;
  stats.inaccessible_entries = 7;
  const auto event = emit_progress([&](const dm::ProgressEvent& e) { seen.push_back(e); }, state,
                                   dm::AnalysisPhase::Inventory, "/data/a", stats, 8);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], event);
  EXPECT_EQ(state.sequence, 42u);
  // The counters 1..8 land where the sample event has them.
  dm::ProgressEvent expected = kelvanor::testing::disk::sample_event();
  expected.session_id = state.session_id;
  expected.current_path = "/data/a";
  EXPECT_EQ(event, expected);
}

TEST(RunControl, TimesOfFilesAndReports) {
  kelvanor::platform::files::FileInfo info;
  info.modified_seconds = 1'700'000'000;
  info.modified_nanos = 5;
  // Seconds times 10^9 plus the nanosecond part; a negative second count gives no value.
  EXPECT_EQ(metadata_modified_unix_nanos(info), 1'700'000'000'000'000'005u);
  info.modified_seconds = -1;
  EXPECT_FALSE(metadata_modified_unix_nanos(info));

  // Ages are whole days to the reference time; a file newer than it has none.
  const Instant reference{1'700'000'000, 0};
  info.modified_nanos = 0;
  for (const auto& [offset, days] : std::vector<std::pair<int64_t, std::optional<uint64_t>>>{
           {1, std::nullopt}, {0, 0}, {-86'399, 0}, {-86'400, 1}}) {
    info.modified_seconds = reference.seconds + offset;
    EXPECT_EQ(metadata_age_days(info, reference), days) << offset;
  }

  // The nanosecond part is truncated, not rounded. A negative time falls back to the epoch string,
  // and so does 400,000,000,000 s.
  EXPECT_EQ(format_system_time({1'785'576'600, 999'999'999}), "2026-08-01T09:30:00+00:00");
  EXPECT_EQ(format_system_time({-5, 0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_system_time({400'000'000'000, 0}), "1970-01-01T00:00:00+00:00");

  // The +02:00 offset is subtracted, giving the same instant as 09:30 UTC, and the .750 fraction
  // is dropped, leaving 0 nanoseconds.
  EXPECT_EQ(*parse_checkpoint_time("2026-08-01T11:30:00.750+02:00"), (Instant{1'785'576'600, 0}));
  EXPECT_EQ(parse_checkpoint_time("1969-12-31T23:59:59Z").error().display(),
            "Parse error: checkpoint start timestamp predates the Unix epoch");
  EXPECT_TRUE(parse_checkpoint_time("yesterday").error().display().starts_with(
      "Parse error: invalid checkpoint start timestamp: "));
}

TEST(RunControl, BudgetStopSentences) {
  // The budget reads 3 files, 60 s and no hash limit; an absent hash limit prints as 0 байт.
  const dm::AnalysisResourceBudget budget{3, 60, std::nullopt};
  EXPECT_EQ(budget_stop_limitation(dm::AnalysisBudgetStopReason::FileLimit, budget),
            "Инвентаризация остановлена по лимиту файлов: 3");
  EXPECT_EQ(budget_stop_limitation(dm::AnalysisBudgetStopReason::TimeLimit, budget),
            "Анализ остановлен по лимиту времени: 60 секунд");
  EXPECT_EQ(budget_stop_limitation(dm::AnalysisBudgetStopReason::DuplicateHashLimit, budget),
            "Поиск дубликатов остановлен по лимиту чтения для хеширования: 0 байт");
}

}  // namespace
