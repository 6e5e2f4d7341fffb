#pragma once
// Plans and reports shared by the cleanup tests.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/models.hpp"

namespace kelvanor::testing::cleanup {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
namespace dm = kelvanor::disk_analyzer::models;

inline constexpr std::string_view kPlanId = "0b5e1f7a-3c2d-4e8f-9a1b-2c3d4e5f6a7b";
inline constexpr std::string_view kIdA = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kIdB = "fedcba9876543210fedcba9876543210";

// Stores the digest and the token of the plan as it is now, as a user who edits a plan
// file and reseals it would.
inline void reseal(dc::CleanupPlan& plan) {
  auto digest = dc::calculate_plan_integrity(plan);
  ASSERT_TRUE(digest) << digest.error().display();
  plan.confirmation_token = dc::confirmation_token(*digest);
  plan.integrity_sha256 = *digest;
}

inline dc::CleanupPlanItem recovery_item(std::string_view id, const std::string& canonical, std::string_view plan_id,
                                         const std::string& base) {
  dc::CleanupPlanItem item;
  item.candidate_id = std::string(id);
  item.source_path = canonical;
  item.canonical_source_path = canonical;
  item.recovery_path = base + "/" + std::string(plan_id) + "/" + std::string(id) + "/" +
                       fs::path(canonical).filename().string();
  item.category = dm::DiskCategory::Log;
  item.action_class = dm::ActionClass::AutoSafe;
  item.logical_bytes = 100;
  item.allocated_bytes = 100;
  item.modified_at_unix = 1'700'000'000;
  item.physical_identity = "physical:00000000000000aa";
  item.parent_identity = "physical:00000000000000bb";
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
  plan.potential_bytes = 200;
  reseal(plan);
  return plan;
}

}  // namespace kelvanor::testing::cleanup
