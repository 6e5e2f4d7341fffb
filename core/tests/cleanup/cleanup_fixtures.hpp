/*
 * Builds the fixtures the cleanup tests share: a sealed plan with two items under /data, and a
 * sealed execution journal made from that plan. It also gives a helper to edit text and reseal
 * helpers to seal a plan or journal again after fields change. sealed_journal calls sealed_plan
 * and copies its id, digest and scope roots, so the journal always points at that exact plan.
 */
#pragma once
// Plans and reports shared by the cleanup tests.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "disk_analyzer/cleanup/journal.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/models.hpp"

namespace kelvanor::testing::cleanup {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
namespace dm = kelvanor::disk_analyzer::models;

// kIdA and kIdB are each 32 hex characters; recovery_item uses them both as candidate ids and as a
// folder in the recovery path.
inline constexpr std::string_view kPlanId = "0b5e1f7a-3c2d-4e8f-9a1b-2c3d4e5f6a7b";
inline constexpr std::string_view kIdA = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kIdB = "fedcba9876543210fedcba9876543210";

// `text` with the first `from` replaced by `to`; a `from` that is not there fails the test.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  // EXPECT rather than ASSERT, so a missing `from` marks the test failed but still returns the
  // text unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Stores the digest and the token of the plan as it is now, as a user who edits a plan
// file and reseals it would.
inline void reseal(dc::CleanupPlan& plan) {
  auto digest = dc::calculate_plan_integrity(plan);
  // ASSERT_TRUE returns from this void helper on failure, so the plan keeps its old token and
  // digest.
  ASSERT_TRUE(digest) << digest.error().display();
  // The token is derived from the new digest, so the two stored values always match each other.
  plan.confirmation_token = dc::confirmation_token(*digest);
  plan.integrity_sha256 = *digest;
}

// Builds a recovery-area item with fixed sizes, identities and time; only the id, path and
// recovery location vary.
inline dc::CleanupPlanItem recovery_item(std::string_view id, const std::string& canonical, std::string_view plan_id,
                                         const std::string& base) {
  dc::CleanupPlanItem item;
  item.candidate_id = std::string(id);
  item.source_path = canonical;
  item.canonical_source_path = canonical;
  // Recovery path is base/plan_id/id/filename, e.g. kIdA with /data/logs/app.log gives
  // /data/.kelvanor-recovery/<kPlanId>/<kIdA>/app.log.
  item.recovery_path = base + "/" + std::string(plan_id) + "/" + std::string(id) + "/" +
                       fs::path(canonical).filename().string();
  item.category = dm::DiskCategory::Log;
  item.action_class = dm::ActionClass::AutoSafe;
  item.logical_bytes = 100;
  item.allocated_bytes = 100;
  item.modified_at_unix = 1'700'000'000;
  item.physical_identity = "physical:00000000000000aa";
  item.parent_identity = "physical:00000000000000bb";
  // 64 characters, the hex length of a SHA-256 digest.
  item.content_sha256 = std::string(64, 'a');
  return item;
}

// A sealed, valid plan over the scope root /data with two recovery items.
inline dc::CleanupPlan sealed_plan() {
  dc::CleanupPlan plan;
  plan.plan_id = std::string(kPlanId);
  plan.report_session_id = "3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  plan.created_at = "2026-08-01T10:15:30+00:00";
  plan.scope_roots = {"/data"};
  plan.items = {recovery_item(kIdA, "/data/logs/app.log", kPlanId, "/data/.kelvanor-recovery"),
                recovery_item(kIdB, "/data/tmp/b.tmp", kPlanId, "/data/.kelvanor-recovery")};
  // Sum of the two items' logical_bytes, 100 each.
  plan.potential_bytes = 200;
  // Sealed last, after every field is set.
  reseal(plan);
  return plan;
}

inline constexpr std::string_view kExecutionId = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

inline void reseal(dc::CleanupExecutionReport& journal) {
  // Seals the journal in place; a failure stops the calling test.
  auto sealed = dc::seal_execution(journal);
  ASSERT_TRUE(sealed) << sealed.error().display();
}

// A sealed journal of the plan above: one file moved into the recovery area, one handed to
// the Trash, nothing else set.
inline dc::CleanupExecutionReport sealed_journal() {
  const dc::CleanupPlan plan = sealed_plan();
  dc::CleanupExecutionReport journal;
  journal.execution_id = std::string(kExecutionId);
  journal.plan_id = plan.plan_id;
  journal.plan_integrity_sha256 = plan.integrity_sha256;
  journal.started_at = "2026-08-01T10:20:00+00:00";
  journal.finished_at = "2026-08-01T10:20:01+00:00";
  journal.status = dc::CleanupRunStatus::Complete;
  journal.scope_roots = plan.scope_roots;
  // Counts and bytes agree with the records built below: two moved, one to recovery and one to
  // Trash, 100 bytes each.
  journal.planned_count = 2;
  journal.moved_count = 2;
  journal.moved_to_recovery_count = 1;
  journal.moved_to_trash_count = 1;
  journal.potential_bytes = 200;
  journal.moved_to_recovery_bytes = 100;
  journal.moved_to_trash_bytes = 100;
  // Each record first copies its plan item as a move into the recovery area; the second is changed
  // below.
  for (const dc::CleanupPlanItem& item : plan.items) {
    dc::CleanupActionRecord record;
    record.candidate_id = item.candidate_id;
    record.source_path = item.canonical_source_path;
    record.recovery_path = item.recovery_path;
    record.status = dc::CleanupItemStatus::MovedToRecovery;
    record.action = item.action;
    record.logical_bytes = item.logical_bytes;
    record.allocated_bytes = item.allocated_bytes;
    record.physical_identity = item.physical_identity;
    record.parent_identity = item.parent_identity;
    record.content_sha256 = item.content_sha256;
    record.open_file_check = {kelvanor::disk_analyzer::open_files::OpenFileState::NotDetected, "test_probe", "free"};
    record.message = "moved";
    journal.records.push_back(record);
  }
  // Turns the second record into a Trash move, clearing its recovery path since the file does not
  // go to the recovery area.
  auto& trashed = journal.records[1];
  trashed.action = dc::CleanupAction::MoveToSystemTrash;
  trashed.recovery_path.clear();
  trashed.status = dc::CleanupItemStatus::MovedToSystemTrash;
  trashed.trash_provider = "freedesktop_trash";
  // Tokens and the purge time are set before sealing, so they are already in place when the
  // journal is sealed.
  journal.rollback_token = "ROLLBACK-9F8E7D6C5B4A";
  journal.purge_token = "PURGE-9F8E7D6C5B4A";
  journal.purge_available_at = "2026-08-08T10:20:00.250+00:00";
  reseal(journal);
  return journal;
}

}  // namespace kelvanor::testing::cleanup
