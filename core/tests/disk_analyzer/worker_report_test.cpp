// The report of an unfinished worker, and the supervisor's budget and time arithmetic.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "disk_analyzer/models_fixtures.hpp"
#include "disk_analyzer/worker.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace {

namespace dm = kelvanor::disk_analyzer::models;
namespace time = kelvanor::platform::time;
using namespace kelvanor::disk_analyzer::worker;
using kelvanor::testing::disk::sample_event;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The three limitation lines every recovered report must carry, compared verbatim and in this
// order.
const std::vector<std::string> kLimitations = {
    "Диагностический отчёт восстановлен supervisor после незавершённого worker-процесса",
    "Список кандидатов намеренно отброшен; этот отчёт нельзя использовать для очистки",
    "Файлы не изменялись: анализ и восстановление отчёта выполняются только для чтения",
};

// Each recovery reason maps to its issue code and status; only the worker timeout also records a
// time-limit budget stop, and only the cancel timeout ends as Cancelled rather than Failed.
TEST(RecoveredReport, NamesTheReasonAndDropsEverythingButTheCounters) {
  struct Case {
    RecoveryReason reason;
    std::string code;
    dm::AnalysisStatus status;
    std::optional<dm::AnalysisBudgetStopReason> stop;
  };
  const std::vector<Case> cases = {
      {RecoveryReason::WorkerTimeout, "worker_timeout", dm::AnalysisStatus::Failed,
       dm::AnalysisBudgetStopReason::TimeLimit},
      {RecoveryReason::WorkerCancelTimeout, "worker_cancel_timeout", dm::AnalysisStatus::Cancelled, std::nullopt},
      {RecoveryReason::WorkerAnalysisError, "worker_analysis_error", dm::AnalysisStatus::Failed, std::nullopt},
      {RecoveryReason::WorkerProtocolError, "worker_protocol_error", dm::AnalysisStatus::Failed, std::nullopt},
      {RecoveryReason::WorkerCrash, "worker_crash", dm::AnalysisStatus::Failed, std::nullopt},
  };
  dm::AnalysisConfig config;
  config.paths = {"/data"};
  config.resource_budget = {1, 2, 3};
  const dm::ProgressEvent last = sample_event();  // every counter set, candidates included
  // The start time carries a fraction of .75 s, which the expected started_at text drops, writing
  // the Z as +00:00.
  const time::Instant started = *time::parse_rfc3339("2026-08-01T10:15:30.75Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const dm::AnalysisReport r = recovered_report(config, &last, c.reason, "detail\nline", started, 31'250);
    EXPECT_EQ(r.schema_version, "1.5");
    EXPECT_EQ(r.session_id, last.session_id);
    EXPECT_EQ(r.engine_version, "0.1.0");
    EXPECT_EQ(r.rule_set, dm::RuleSetDescriptor::current());
    EXPECT_EQ(r.platform, "windows");
    EXPECT_EQ(r.started_at, "2026-08-01T10:15:30+00:00");
    EXPECT_TRUE(time::parse_rfc3339(r.finished_at));
    EXPECT_EQ(r.duration_ms, 31'250u);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.budget_stop_reason, c.stop);
    EXPECT_EQ(r.config, config);
    // Only the progress counters survive: processed_bytes becomes allocated_bytes_scanned, and
    // inaccessible_entries is the progress issue count plus one, counting the worker failure
    // itself.
    dm::AnalysisStats stats;
    stats.files_scanned = last.files_scanned;
    stats.directories_scanned = last.directories_scanned;
    stats.allocated_bytes_scanned = last.processed_bytes;
    stats.inaccessible_entries = last.issues + 1;
    EXPECT_EQ(r.stats, stats);
    // Everything else the last progress event held, candidates included, is absent from the
    // recovered report.
    EXPECT_TRUE(r.volumes.empty() && r.top_directories.empty() && r.category_bytes.empty() &&
                r.duplicate_groups.empty() && r.candidates.empty());
    EXPECT_EQ(r.top_directories_total_count, 0u);
    // The detail stays as given here, line break included, as the single issue with no path.
    EXPECT_EQ(r.issues, (std::vector<dm::AnalysisIssue>{{std::nullopt, c.code, "detail\nline"}}));
    EXPECT_EQ(r.limitations, kLimitations);
  }
}

// With no progress event, each call draws a fresh version-4 session id, so two calls differ, and
// the stats are all zero apart from one inaccessible entry.
TEST(RecoveredReport, WithoutProgressHasAFreshSessionAndOneInaccessibleEntry) {
  const auto a = recovered_report({}, nullptr, RecoveryReason::WorkerCrash, "", time::now(), 0);
  const auto b = recovered_report({}, nullptr, RecoveryReason::WorkerCrash, "", time::now(), 0);
  const auto id = kelvanor::platform::uuid::parse(a.session_id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 4);
  EXPECT_EQ(id->to_string(), a.session_id);
  EXPECT_NE(a.session_id, b.session_id);
  dm::AnalysisStats stats;
  stats.inaccessible_entries = 1;
  EXPECT_EQ(a.stats, stats);

  // Adding the failure to the maximum issue count saturates at the maximum instead of wrapping to
  // zero.
  dm::ProgressEvent saturated;
  saturated.issues = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(
      recovered_report({}, &saturated, RecoveryReason::WorkerCrash, "", time::now(), 0).stats.inaccessible_entries,
      std::numeric_limits<uint64_t>::max());
}

// NULs are removed first, then the text is cut to 2,000 characters, not bytes: 2,001 two-byte
// Cyrillic letters keep 2,000 of them (4,000 bytes), while CR, LF and tab stay.
TEST(SanitizeDetail, DropsNulsThenKeepsTwoThousandCharacters) {
  std::string cyrillic;
  for (int i = 0; i < 2'000; ++i) cyrillic += "ж";
  const std::string nuls_then_text = std::string(10, '\0') + std::string(2'005, 'a');
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string(5'000, 'x'), std::string(2'000, 'x')},
      {std::string(2'000, 'x'), std::string(2'000, 'x')},
      {cyrillic + "ж", cyrillic},
      {std::string("a\0b\r\n\tc", 7), "ab\r\n\tc"},
      {std::string(3, '\0'), ""},
      // The NULs are removed before counting, so the kept text reaches further in.
      {nuls_then_text, std::string(2'000, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_detail(c.input), c.expected);
  }
}

// The deadline is the budget minus the time already carried, floored at zero, plus the grace: 60 s
// with 50,000 ms carried leaves 10 s, giving 25 s, and 70,000 ms carried floors to 0, giving just
// the 15 s grace. A zero or absent budget means no deadline, and the largest budget saturates at
// milliseconds::max.
TEST(SupervisorBudget, DeadlineIsWhatIsLeftOfTheBudgetPlusGrace) {
  const milliseconds grace = seconds(15);
  struct Case {
    std::optional<uint64_t> budget_seconds;
    uint64_t carried_ms;
    std::optional<milliseconds> deadline;
  };
  const std::vector<Case> cases = {
      {60, 0, seconds(75)},
      {60, 50'000, seconds(25)},
      {60, 60'000, seconds(15)},
      {60, 70'000, seconds(15)},
      {0, 0, std::nullopt},
      {std::nullopt, 0, std::nullopt},
      {std::numeric_limits<uint64_t>::max(), 0, milliseconds::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supervisor_deadline(c.budget_seconds, c.carried_ms, grace), c.deadline);
  }
}

// Only unpaused time counts: paused from 10 s to 610 s, the clock reads 15 s at 615 s, and the
// later five-second pause likewise leaves 25 s at 630 s.
TEST(SupervisorBudget, PausedTimeIsNotActive) {
  const ActiveClock::time_point t0{};
  ActiveClock clock(t0, false);
  EXPECT_EQ(clock.active(t0 + seconds(10)), seconds(10));
  clock.pause(t0 + seconds(10));
  EXPECT_EQ(clock.active(t0 + seconds(610)), seconds(10));
  clock.resume(t0 + seconds(610));
  EXPECT_EQ(clock.active(t0 + seconds(615)), seconds(15));
  // Each pause adds to the total.
  clock.pause(t0 + seconds(620));
  clock.resume(t0 + seconds(625));
  EXPECT_EQ(clock.active(t0 + seconds(630)), seconds(25));

  // A clock created paused counts nothing until resumed, then 2 s of active time 2 s after the
  // resume.
  ActiveClock paused_from_start(t0, true);
  EXPECT_TRUE(paused_from_start.paused());
  EXPECT_EQ(paused_from_start.active(t0 + seconds(5)), seconds(0));
  paused_from_start.resume(t0 + seconds(5));
  EXPECT_EQ(paused_from_start.active(t0 + seconds(7)), seconds(2));
}

}  // namespace
