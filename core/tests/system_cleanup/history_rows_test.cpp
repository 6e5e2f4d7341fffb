// The history rows of system cleanup plans and executions, recorded in a store of the test's
// own and read back.
#include <gtest/gtest.h>

#include "disk_analyzer/history.hpp"
#include "disk_analyzer/system_cleanup/journal.hpp"
#include "disk_analyzer/system_cleanup/plan.hpp"
#include "support/test_support.hpp"

namespace {

namespace sc = kelvanor::disk_analyzer::system_cleanup;
namespace history = kelvanor::disk_analyzer::history;
using kelvanor::testing::TempDir;

// Builds a minimal plan holding only the fields a history row reads. The estimate is a parameter
// so one test can compare a known upper bound with an absent one.
sc::SystemCleanupPlan plan(std::optional<uint64_t> estimate) {
  sc::SystemCleanupPlan p;
  p.plan_id = "6f1c2a9e-1b2c-4d3e-8f40-123456789abc";
  p.created_at = "2026-08-01T10:00:00+00:00";
  p.expires_at = "2026-08-02T10:00:00+00:00";
  p.adapter_id = "windows-component-store";
  p.provider = "dism";
  p.requires_elevation = true;
  p.estimated_managed_bytes_upper_bound = estimate;
  return p;
}

// The report carries the same plan id as plan(), so an execution row made from it should name that
// plan as its parent. The finish time, exit code and reclaimed bytes vary from case to case.
sc::SystemCleanupExecutionReport journal(sc::SystemCleanupExecutionStatus status, std::optional<std::string> finished,
                                         std::optional<int32_t> code, std::optional<uint64_t> reclaimed) {
  sc::SystemCleanupExecutionReport j;
  j.execution_id = "0d9e8f7a-6b5c-4d3e-9f21-fedcba987654";
  j.plan_id = "6f1c2a9e-1b2c-4d3e-8f40-123456789abc";
  j.adapter_id = "windows-component-store";
  j.provider = "dism";
  j.started_at = "2026-08-01T11:00:00+00:00";
  j.finished_at = std::move(finished);
  j.status = status;
  j.exit_code = code;
  j.actual_reclaimed_bytes = reclaimed;
  return j;
}

TEST(SystemCleanupHistory, PlanRows) {
  // A plan row takes the plan id as its own id and has no parent. It reports the creation time as
  // both its start and its finish.
  const history::DiskHistoryEntry known = history::system_cleanup_plan_entry(plan(4096), "plan.json");
  EXPECT_EQ(known.id, "6f1c2a9e-1b2c-4d3e-8f40-123456789abc");
  EXPECT_EQ(known.kind, history::DiskHistoryKind::SystemCleanupPlan);
  EXPECT_EQ(known.parent_id, std::nullopt);
  EXPECT_EQ(known.status, "planned");
  EXPECT_EQ(known.created_at, "2026-08-01T10:00:00+00:00");
  EXPECT_EQ(known.finished_at, "2026-08-01T10:00:00+00:00");
  // One item per plan row, and bytes mirror the estimated upper bound, 4096 here.
  EXPECT_EQ(known.item_count, 1u);
  EXPECT_EQ(known.bytes, 4096u);
  EXPECT_EQ(known.artifact_path, "plan.json");
  EXPECT_EQ(known.secondary_artifact_path, std::nullopt);
  // The summary is a fixed run of key=value pairs joined by "; ". This plan reports elevation=true
  // and rollback=false.
  EXPECT_EQ(known.summary,
            "adapter=windows-component-store; provider=dism; expires=2026-08-02T10:00:00+00:00; elevation=true; "
            "managed_upper_bound=4096; rollback=false");
  // With no estimate and no artifact path, bytes fall back to 0 and the summary writes the bound
  // as "unknown" instead of a number.
  const history::DiskHistoryEntry unknown = history::system_cleanup_plan_entry(plan(std::nullopt), std::nullopt);
  EXPECT_EQ(unknown.bytes, 0u);
  EXPECT_TRUE(unknown.summary.ends_with("managed_upper_bound=unknown; rollback=false"));
}

TEST(SystemCleanupHistory, ExecutionRows) {
  using Status = sc::SystemCleanupExecutionStatus;
  // Each case pairs a report with the row fields expected from it. The running report has no
  // finish time, so its row's finished_at is expected to equal the start time, and its bytes 0.
  // The timed-out report shows exit -1 and 77 reclaimed bytes in both bytes and the summary.
  const struct {
    sc::SystemCleanupExecutionReport journal;
    std::string status;
    std::string finished_at;
    uint64_t bytes;
    std::string summary;
  } cases[] = {
      {journal(Status::Running, std::nullopt, std::nullopt, std::nullopt), "running", "2026-08-01T11:00:00+00:00", 0,
       "adapter=windows-component-store; provider=dism; exit=none; managed_upper_bound=unknown; "
       "actual_reclaimed=unknown; rollback=false; automatic_retry=false"},
      {journal(Status::TimedOut, "2026-08-01T11:30:00+00:00", -1, 77), "timed_out", "2026-08-01T11:30:00+00:00", 77,
       "adapter=windows-component-store; provider=dism; exit=-1; managed_upper_bound=unknown; actual_reclaimed=77; "
       "rollback=false; automatic_retry=false"},
  };
  // Checks shared by every execution row: the row id is the execution id, and parent_id is the
  // plan id, which links the two rows.
  for (const auto& c : cases) {
    const history::DiskHistoryEntry row = history::system_cleanup_execution_entry(c.journal, "run.json");
    EXPECT_EQ(row.id, "0d9e8f7a-6b5c-4d3e-9f21-fedcba987654");
    EXPECT_EQ(row.kind, history::DiskHistoryKind::SystemCleanupExecution);
    EXPECT_EQ(row.parent_id, "6f1c2a9e-1b2c-4d3e-8f40-123456789abc");
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.created_at, "2026-08-01T11:00:00+00:00");
    EXPECT_EQ(row.finished_at, c.finished_at);
    EXPECT_EQ(row.item_count, 1u);
    EXPECT_EQ(row.bytes, c.bytes);
    EXPECT_EQ(row.artifact_path, "run.json");
    EXPECT_EQ(row.summary, c.summary);
  }
}

TEST(SystemCleanupHistory, RecordingAgainReplacesTheRow) {
  TempDir dir;
  // A fresh store file inside the test's own folder, so the row counts below see only what this
  // test records.
  auto store = history::DiskHistoryStore::open((dir / "history.sqlite3").string());
  ASSERT_TRUE(store) << store.error().display();
  using Status = sc::SystemCleanupExecutionStatus;
  ASSERT_TRUE(store->record_system_cleanup_plan(plan(1), "plan.json"));
  // The same execution id is recorded twice, first as running and then as complete. Only one row
  // must remain, carrying the later status.
  ASSERT_TRUE(store->record_system_cleanup_execution(journal(Status::Running, std::nullopt, std::nullopt, std::nullopt),
                                                     "run.json"));
  ASSERT_TRUE(store->record_system_cleanup_execution(
      journal(Status::Complete, "2026-08-01T11:10:00+00:00", 0, std::nullopt), "run.json"));
  // Lists up to 10 rows with no filter. The execution row, whose start time is later than the
  // plan's creation time, is expected before the plan row.
  const auto rows = store->list(10, std::nullopt).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, history::DiskHistoryKind::SystemCleanupExecution);
  EXPECT_EQ(rows[0].status, "complete");
  EXPECT_EQ(rows[1].kind, history::DiskHistoryKind::SystemCleanupPlan);
}

}  // namespace
