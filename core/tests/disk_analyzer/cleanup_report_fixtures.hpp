/*
 * Builds one filled-in example of each cleanup document: the plan, the execution journal, and the
 * rollback, purge and trash reconciliation reports. Ids, tokens and timestamps are fixed strings,
 * so rendered pages can be compared byte for byte with the golden files. plan_item and
 * action_record fill the fields repeated on every row. The report builders use the markup and
 * formula names from the shared report fixtures as paths. Messages, hashes, recovery paths and
 * limitations add angle brackets, ampersands and quotes, so any text a renderer fails to escape
 * shows up in the page tests.
 */
#pragma once
// Cleanup documents whose paths and messages carry markup and formula characters, for the
// golden cleanup pages and the browser check.

#include <string>

#include "disk_analyzer/cleanup/journal.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/cleanup/purge.hpp"
#include "disk_analyzer/cleanup/reconcile.hpp"
#include "disk_analyzer/cleanup/rollback.hpp"
#include "disk_analyzer/report_fixtures.hpp"

namespace kelvanor::testing::disk_reports {

namespace cleanup = kelvanor::disk_analyzer::cleanup;

// Fills one plan row. Every row gets the same fixed candidate id. Only a MoveToRecovery row gets a
// recovery path, built from that id under the plan's recovery folder, so a system-trash row keeps
// an empty path.
inline cleanup::CleanupPlanItem plan_item(std::string source, dm::DiskCategory category, dm::ActionClass action_class,
                              cleanup::CleanupAction action, uint64_t bytes) {
  cleanup::CleanupPlanItem i;
  i.candidate_id = "0123456789abcdef0123456789abcdef";
  i.source_path = std::move(source);
  i.category = category;
  i.action_class = action_class;
  i.action = action;
  i.allocated_bytes = bytes;
  if (action == cleanup::CleanupAction::MoveToRecovery) {
    i.recovery_path = "C:\\Users\\alice\\.kelvanor-recovery\\plan\\" + i.candidate_id + "\\x";
  }
  return i;
}

// A TargetBytes plan whose items add up to well under its 10 GiB target. It mixes recovery and
// system-trash destinations and three action classes, so the plan page shows a mixed destination,
// a trash notice and a zero surplus over the target.
inline cleanup::CleanupPlan hostile_plan() {
  using A = cleanup::CleanupAction;
  cleanup::CleanupPlan plan;
  plan.plan_id = "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
  plan.report_session_id = "3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  plan.created_at = "2026-08-01T11:00:00+00:00";
  plan.selection_mode = cleanup::CleanupSelectionMode::TargetBytes;
  plan.target_bytes = 10 * kGiB;
  plan.items = {
      plan_item("C:\\Users\\alice\\AppData\\Local\\Temp\\a.tmp", dm::DiskCategory::Temporary, dm::ActionClass::AutoSafe,
           A::MoveToRecovery, 1536),
      plan_item(kMarkupName, dm::DiskCategory::Log, dm::ActionClass::Review, A::MoveToRecovery, 3 * kGiB),
      plan_item(kFormulaName, dm::DiskCategory::Cache, dm::ActionClass::AdvancedReview, A::MoveToSystemTrash, kGiB),
      plan_item("C:\\Users\\alice\\AppData\\Local\\Temp\\b.tmp", dm::DiskCategory::Temporary, dm::ActionClass::AutoSafe,
           A::MoveToRecovery, 1024),
  };
  // This temporary item still moves to recovery but loses its path, so the page must fall back to
  // naming the recovery area in that row.
  plan.items[3].recovery_path.clear();
  // Set by hand to match the items: 1536 + 3 GiB + 1 GiB + 1024 = 4 GiB + 2560 bytes.
  plan.potential_bytes = 4 * kGiB + 2560;
  // Puts markup and both quote characters in a hash field; the plan test expects them as &lt;,
  // &gt;, &amp;, &quot; and &#39;.
  plan.integrity_sha256 = "<sha>&\"'";
  plan.confirmation_token = "CONFIRM-CLEANUP-ABCDEF012345";
  return plan;
}

// Builds one journal row. Its recovery path carries a tag-like segment, and its open-file check is
// the given state and provider with a fixed detail text.
inline cleanup::CleanupActionRecord action_record(std::string source, cleanup::CleanupItemStatus status,
                                                 cleanup::CleanupAction action, uint64_t bytes,
                                                 kelvanor::disk_analyzer::open_files::OpenFileState open_state,
                                                 std::string provider, std::string message) {
  cleanup::CleanupActionRecord r;
  r.candidate_id = "0123456789abcdef0123456789abcdef";
  r.source_path = std::move(source);
  if (action == cleanup::CleanupAction::MoveToRecovery) r.recovery_path = "C:\\R\\<plan>\\x";
  r.status = status;
  r.action = action;
  r.allocated_bytes = bytes;
  r.open_file_check = {open_state, std::move(provider), "detail"};
  r.message = std::move(message);
  return r;
}

// A partially completed run with one record per outcome: moved to recovery, moved to system trash,
// stale, and still pending in the trash. Its counters are set directly rather than computed from
// the records, and the execution page takes its banner figures from those counters.
inline cleanup::CleanupExecutionReport hostile_journal() {
  using S = cleanup::CleanupItemStatus;
  using A = cleanup::CleanupAction;
  using O = kelvanor::disk_analyzer::open_files::OpenFileState;
  cleanup::CleanupExecutionReport j;
  j.execution_id = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  j.plan_id = "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
  j.plan_integrity_sha256 = std::string(64, 'a');
  j.started_at = "2026-08-01T12:00:00+00:00";
  j.finished_at = "2026-08-01T12:00:05+00:00";
  j.status = cleanup::CleanupRunStatus::Partial;
  j.planned_count = 4;
  j.moved_count = 2;
  j.stale_count = 1;
  j.failed_count = 1;
  j.open_file_count = 0;
  j.open_file_unknown_count = 2;
  j.moved_to_recovery_count = 1;
  j.moved_to_trash_count = 1;
  j.trash_pending_count = 1;
  j.potential_bytes = 4 * kGiB;
  j.moved_to_recovery_bytes = 3 * kGiB;
  j.moved_to_trash_bytes = kGiB;
  j.actual_reclaimed_bytes = 2 * kGiB + 12345;
  // The stale row has no provider and an Unknown open state, so the page shows the state, the
  // separator and nothing after it. Its message carries tags, an ampersand and quotes.
  j.records = {
      action_record(kMarkupName, S::MovedToRecovery, A::MoveToRecovery, 3 * kGiB, O::NotDetected, "linux_write_lease",
                    "moved"),
      action_record(kFormulaName, S::MovedToSystemTrash, A::MoveToSystemTrash, kGiB, O::NotDetected,
                    "linux_write_lease", ""),
      action_record("C:\\Users\\alice\\a.log", S::Stale, A::MoveToRecovery, 1536, O::Unknown, "",
                    "file changed: <size> & \"time\""),
      action_record("C:\\Users\\alice\\b.log", S::TrashPending, A::MoveToSystemTrash, 1024, O::Open,
                    "linux_proc_scan", "pending"),
  };
  // Both tokens are filled so the execution test can check that neither appears on the page.
  j.rollback_token = "ROLLBACK-9B8A7C6D5E4F";
  // The page shows this as the time after which purge becomes available.
  j.purge_available_at = "2026-08-08T12:00:05+00:00";
  j.purge_token = "PURGE-9B8A7C6D5E4F";
  // Listed among the texts that may appear only in escaped form.
  j.integrity_sha256 = "<journal-hash>";
  return j;
}

// A finished rollback with one restored record whose path and message carry tags. stale_count
// stays unset, so the skipped-paths block appears only once a test sets it.
inline cleanup::CleanupRollbackReport hostile_rollback() {
  cleanup::CleanupRollbackReport r;
  r.rollback_id = "rb-1";
  r.execution_id = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  r.started_at = "2026-08-02T09:00:00+00:00";
  r.finished_at = "2026-08-02T09:00:01+00:00";
  r.status = cleanup::CleanupRunStatus::Complete;
  r.restored_count = 1;
  r.records = {{"0123456789abcdef0123456789abcdef", kMarkupName, "C:\\R\\<plan>\\x",
                cleanup::CleanupItemStatus::Restored, "restored <ok>"}};
  return r;
}

// A partial purge with one deleted and one stale record. Free space rises by exactly the 3 GiB
// deleted, which matches observed_reclaimed_bytes. The optional free-space cards and the
// limitations list stay present until a test removes them.
inline cleanup::CleanupPurgeReport hostile_purge() {
  cleanup::CleanupPurgeReport p;
  p.purge_id = "pg-1";
  p.execution_id = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  p.started_at = "2026-08-09T09:00:00+00:00";
  p.finished_at = "2026-08-09T09:00:02+00:00";
  p.status = cleanup::CleanupRunStatus::Partial;
  p.deleted_count = 1;
  p.stale_count = 1;
  p.permanently_deleted_bytes = 3 * kGiB;
  p.free_space_before_bytes = 10 * kGiB;
  p.free_space_after_bytes = 13 * kGiB;
  p.observed_reclaimed_bytes = 3 * kGiB;
  p.records = {{"0123456789abcdef0123456789abcdef", "C:\\R\\<plan>\\x", cleanup::CleanupItemStatus::Purged, 3 * kGiB,
                "deleted"},
               {"fedcba9876543210fedcba9876543210", kFormulaName, cleanup::CleanupItemStatus::Stale, 1536,
                "changed & kept"}};
  // Cyrillic text with a tag-like word, which must come through escaping as plain text.
  p.limitations = {"Свободное место измерено <до> и после"};
  return p;
}

// One record in each reconciliation state, each count at one, and pending_count at their total of
// three. It also carries a limitation that the page still lists when the records are cleared.
inline cleanup::TrashReconciliationReport hostile_reconciliation() {
  cleanup::TrashReconciliationReport r;
  r.reconciliation_id = "rc-1";
  r.execution_id = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  r.checked_at = "2026-08-03T10:00:00+00:00";
  r.pending_count = 3;
  r.original_present_count = 1;
  r.source_missing_count = 1;
  r.source_mismatch_count = 1;
  using T = cleanup::TrashReconciliationState;
  r.records = {{"a", kMarkupName, T::OriginalPresent, 2048, 4096, "present"},
               {"b", kFormulaName, T::SourceMissing, 1, 4096, "gone"},
               {"c", "C:\\Users\\alice\\c.tmp", T::SourceMismatch, 10, 4096, "other <file>"}};
  r.limitations = {"Корзина ОС не читалась"};
  return r;
}

}  // namespace kelvanor::testing::disk_reports
