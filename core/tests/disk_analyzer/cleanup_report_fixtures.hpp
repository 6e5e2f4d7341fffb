#pragma once
// Cleanup documents whose paths carry markup and formula characters, for the golden cleanup
// pages and the browser check.

#include <string>

#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/report_fixtures.hpp"

namespace kelvanor::testing::disk_reports {

namespace cleanup = kelvanor::disk_analyzer::cleanup;

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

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
  plan.items[3].recovery_path.clear();
  plan.potential_bytes = 4 * kGiB + 2560;
  plan.integrity_sha256 = "<sha>&\"'";
  plan.confirmation_token = "CONFIRM-CLEANUP-ABCDEF012345";
  return plan;
}

}  // namespace kelvanor::testing::disk_reports
