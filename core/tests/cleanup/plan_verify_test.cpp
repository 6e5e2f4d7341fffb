// Plan verification: every refusal text from a valid plan changed in one place (resealed
// where the change must get past the seal), the boundaries around them, the scope-root
// match, and the refusal of recovery paths that a resealed plan could use to steer files.
#include "base/ascii.hpp"
#include "disk_analyzer/cleanup/verify.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cleanup/cleanup_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
namespace dm = kelvanor::disk_analyzer::models;
using kelvanor::testing::cleanup::kIdA;
using kelvanor::testing::cleanup::kIdB;
using kelvanor::testing::cleanup::kPlanId;
using kelvanor::testing::cleanup::recovery_item;
using kelvanor::testing::cleanup::reseal;
using kelvanor::testing::cleanup::sealed_plan;

using Edit = std::function<void(dc::CleanupPlan&)>;

// Describes one change applied to a fresh sealed plan, together with the exact refusal it must
// cause.
struct PlanEditCase {
  const char* name;
  Edit edit;
  // When set, the seal is recomputed after the edit, so the change gets past the integrity check
  // and reaches the later checks. When clear, the edit meets the integrity check unless an earlier
  // check refuses it first.
  bool resealed;
  std::string error;  // empty: the plan verifies
};

// Every case starts from a new sealed_plan(), so edits never carry over between cases. A refusal
// must be a Config error whose message matches exactly.
void run(const std::vector<PlanEditCase>& cases) {
  for (const PlanEditCase& c : cases) {
    SCOPED_TRACE(c.name);
    dc::CleanupPlan plan = sealed_plan();
    c.edit(plan);
    // Resealing happens after the edit, so the seal covers the edited values.
    if (c.resealed) reseal(plan);
    const auto verified = dc::verify_cleanup_plan(plan);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().display();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().kind(), kelvanor::KelvanorError::Kind::Config);
      EXPECT_EQ(verified.error().message(), c.error);
    }
  }
}

// Returns a reference, so the edit lands in the plan's first item.
dc::CleanupPlanItem& first(dc::CleanupPlan& plan) { return plan.items[0]; }

// Among the plain-syntax rules below: the schema must equal an accepted version exactly ("1.0"
// passes; "1.5", "1.40" and "1.4 " fail). Content hashes need exactly 64 hex characters in either
// case. Names such as "..app.log." are ordinary names; only whole . or .. components are refused.
// A path naming the source through "//" and "." is refused as an invalid recovery path. A
// candidate ID may repeat across items.
TEST(PlanVerification, EveryRefusalInOrder) {
  // Each entry lists a case name, the edit, whether it is resealed, and the expected message,
  // where an empty message means the plan verifies.
  run({
      {"valid", [](auto&) {}, false, ""},
      {"schema 1.5", [](auto& p) { p.schema_version = "1.5"; }, true, "unsupported cleanup plan schema or document type"},
      {"schema 1.40", [](auto& p) { p.schema_version = "1.40"; }, true,
       "unsupported cleanup plan schema or document type"},
      {"schema with a space", [](auto& p) { p.schema_version = "1.4 "; }, true,
       "unsupported cleanup plan schema or document type"},
      {"schema 1.0", [](auto& p) { p.schema_version = "1.0"; }, true, ""},
      {"document type", [](auto& p) { p.document_type = "cleanup_execution"; }, true,
       "unsupported cleanup plan schema or document type"},
      {"no items, everything else wrong too",
       [](auto& p) {
         // Not resealed, and the plan ID, scope roots and seal are all invalid too. The refusal
         // reported is still the empty item list, so that check runs before the integrity, plan-ID
         // and scope-root checks.
         p.items.clear();
         p.plan_id = "x";
         p.scope_roots = {"relative"};
         p.integrity_sha256 = "bad";
       },
       false, "cleanup plan has no items"},
      {"target mode without target", [](auto& p) { p.selection_mode = dc::CleanupSelectionMode::TargetBytes; }, true,
       "target_bytes selection requires a positive target"},
      {"target mode with 0",
       [](auto& p) {
         // A target of 0 in TargetBytes mode is refused with the same message as no target at all.
         p.selection_mode = dc::CleanupSelectionMode::TargetBytes;
         p.target_bytes = 0;
       },
       true, "target_bytes selection requires a positive target"},
      {"target equal to potential",
       [](auto& p) {
         // sealed_plan's potential_bytes is 200. A target of 200 is satisfied and 201 is not, so
         // the plan must offer at least its target.
         p.selection_mode = dc::CleanupSelectionMode::TargetBytes;
         p.target_bytes = 200;
       },
       true, ""},
      {"target one above potential",
       [](auto& p) {
         p.selection_mode = dc::CleanupSelectionMode::TargetBytes;
         p.target_bytes = 201;
       },
       true, "cleanup plan does not satisfy its target bytes"},
      {"target 0 in explicit mode", [](auto& p) { p.target_bytes = 0; }, true,
       "target_bytes is only valid with target_bytes selection mode"},
      {"target in recommended_all mode",
       [](auto& p) {
         // In Explicit and RecommendedAll modes any target_bytes value is refused, even 0; only
         // its presence counts.
         p.selection_mode = dc::CleanupSelectionMode::RecommendedAll;
         p.target_bytes = 5;
       },
       true, "target_bytes is only valid with target_bytes selection mode"},
      {"unexamined field edited", [](auto& p) { p.created_at = "2026-08-01T10:15:31+00:00"; }, false,
       "cleanup plan integrity check failed"},
      {"item size edited", [](auto& p) { first(p).logical_bytes = 101; }, false, "cleanup plan integrity check failed"},
      {"token in lower case",
       [](auto& p) {
         // The token is lowered after resealing, so the digest still matches. The token must equal
         // the upper-case form exactly, so the integrity check refuses it.
         reseal(p);
         kelvanor::common::ascii::lower_in_place(p.confirmation_token);
       },
       false, "cleanup plan integrity check failed"},
      {"relative scope root", [](auto& p) { p.scope_roots.push_back("data"); }, true,
       "cleanup plan contains a non-absolute scope root"},
      {"plan ID not a UUID", [](auto& p) { p.plan_id = "0b5e1f7a-3c2d-4e8f-9a1b-2c3d4e5f6a7"; }, true,
       "cleanup plan ID is invalid"},
      {"byte total off by one", [](auto& p) { p.potential_bytes = 201; }, true,
       "cleanup plan potential byte total is inconsistent"},
      {"byte total wraps at 2^64",
       [](auto& p) {
         // The byte total is summed modulo 2^64. The sealed total is 200, so the other item holds
         // 100, and (2^64 − 1) + 100 wraps to 99, the stated total. The plan verifies.
         first(p).allocated_bytes = std::numeric_limits<uint64_t>::max();
         p.potential_bytes = 99;
       },
       true, ""},
      {"candidate ID in upper case", [](auto& p) { first(p).candidate_id = "0123456789ABCDEF0123456789abcdef"; }, true,
       "invalid cleanup candidate ID: 0123456789ABCDEF0123456789abcdef"},
      {"relative canonical path", [](auto& p) { first(p).canonical_source_path = "data/logs/app.log"; }, true,
       "cleanup plan contains an invalid path or content hash"},
      {"content hash of 63 characters", [](auto& p) { first(p).content_sha256.pop_back(); }, true,
       "cleanup plan contains an invalid path or content hash"},
      {"content hash with g", [](auto& p) { first(p).content_sha256[5] = 'g'; }, true,
       "cleanup plan contains an invalid path or content hash"},
      {"content hash in upper case", [](auto& p) { first(p).content_sha256 = std::string(64, 'F'); }, true, ""},
      {"canonical path climbing out of the scope",
       [](auto& p) { first(p).canonical_source_path = "/data/../etc/app.log"; }, true,
       "cleanup plan contains a path that is not absolute or holds a . or .. component: /data/../etc/app.log"},
      {"canonical path with a dot", [](auto& p) { first(p).canonical_source_path = "/data/./logs/app.log"; }, true,
       "cleanup plan contains a path that is not absolute or holds a . or .. component: /data/./logs/app.log"},
      {"report path ending in ..", [](auto& p) { first(p).source_path = "/data/logs/.."; }, true,
       "cleanup plan contains a path that is not absolute or holds a . or .. component: /data/logs/.."},
      {"relative report path", [](auto& p) { first(p).source_path = "logs/app.log"; }, true,
       "cleanup plan contains a path that is not absolute or holds a . or .. component: logs/app.log"},
      {"dots inside names are plain names", [](auto& p) { first(p).source_path = "/data/logs/..app.log."; }, true, ""},
      {"protected class", [](auto& p) { first(p).action_class = dm::ActionClass::Protected; }, true,
       "cleanup plan contains a protected path: /data/logs/app.log"},
      {"system-managed category", [](auto& p) { first(p).category = dm::DiskCategory::SystemManaged; }, true,
       "cleanup plan contains a protected path: /data/logs/app.log"},
      {"protected parent",
       [](auto& p) { p.items[0] = recovery_item(kIdA, "/data/Windows/app.log", kPlanId, "/data/.kelvanor-recovery"); },
       true, "cleanup plan contains a protected path: /data/Windows/app.log"},
      {"canonical path without parent",
       [](auto& p) {
         // With "/" as the only root and "/" itself as the canonical path, there is no parent to
         // check, and the path is refused as protected.
         p.scope_roots = {"/"};
         first(p).canonical_source_path = "/";
       },
       true, "cleanup plan contains a protected path: /"},
      {"protected report path", [](auto& p) { first(p).source_path = "/data/.kelvanor/app.log"; }, true,
       "cleanup plan contains a protected path: /data/.kelvanor/app.log"},
      {"no scope roots", [](auto& p) { p.scope_roots.clear(); }, true,
       "cleanup plan item is outside its scope: /data/logs/app.log"},
      {"root is a sibling by text only", [](auto& p) { p.scope_roots = {"/dat"}; }, true,
       "cleanup plan item is outside its scope: /data/logs/app.log"},
      {"duplicate canonical path",
       [](auto& p) { p.items[1] = recovery_item(kIdB, "/data/logs/app.log", kPlanId, "/data/.kelvanor-recovery"); },
       true, "cleanup plan contains duplicate source paths"},
      {"Trash item with a recovery path", [](auto& p) { first(p).action = dc::CleanupAction::MoveToSystemTrash; }, true,
       "system Trash cleanup items must not contain a Kelvanor Recovery path"},
      {"two Trash items",
       [](auto& p) {
         // Trash items must have an empty recovery path. Two Trash items with empty recovery paths
         // verify, so empty paths are not counted as duplicates of each other.
         for (auto& item : p.items) {
           item.action = dc::CleanupAction::MoveToSystemTrash;
           item.recovery_path.clear();
         }
       },
       true, ""},
      {"relative recovery path", [](auto& p) { first(p).recovery_path.erase(0, 1); }, true,
       "cleanup plan contains an invalid or duplicate recovery path"},
      {"recovery path is the source", [](auto& p) { first(p).recovery_path = "/data//logs/./app.log"; }, true,
       "cleanup plan contains an invalid or duplicate recovery path"},
      {"same recovery path twice", [](auto& p) { p.items[1].recovery_path = p.items[0].recovery_path; }, true,
       "cleanup plan contains an invalid or duplicate recovery path"},
      {"recovery path climbing out of its base",
       [](auto& p) { first(p).recovery_path.insert(0, "/data/.kelvanor-recovery/../../etc"); }, true,
       "cleanup plan contains a path that is not absolute or holds a . or .. component: "
       "/data/.kelvanor-recovery/../../etc/data/.kelvanor-recovery/" + std::string(kPlanId) + "/" + std::string(kIdA) +
           "/app.log"},
      {"same candidate ID for two files",
       [](auto& p) { p.items[1] = recovery_item(kIdA, "/data/tmp/b.tmp", kPlanId, "/data/.kelvanor-recovery"); },
       true, ""},
  });
}

// A recovery path must be base / plan ID / candidate ID / source file name, with the parts in that
// order. Any other shape is refused, naming the path. The base itself can vary ("/" or "/mnt/safe"
// pass), but a base under the program's data, a system folder, or another root's recovery folder
// is refused as protected.
TEST(PlanVerification, RecoveryPathsCannotBeSteered) {
  // The shared prefix of the shape refusal; each case adds the offending path.
  const std::string foreign = "cleanup plan recovery path does not match its plan, candidate and file name: ";
  const std::string id(kIdA);
  const std::string plan_id(kPlanId);
  run({
      {"anywhere else", [](auto& p) { first(p).recovery_path = "/home/user/.bashrc"; }, true,
       foreign + "/home/user/.bashrc"},
      {"another file name",
       [&](auto& p) { first(p).recovery_path = "/data/.kelvanor-recovery/" + plan_id + "/" + id + "/run.sh"; }, true,
       foreign + "/data/.kelvanor-recovery/" + plan_id + "/" + id + "/run.sh"},
      {"another plan's folder",
       [&](auto& p) {
         // The plan folder is a well-formed UUID but not this plan's ID, and that alone gets the
         // path refused.
         first(p).recovery_path = "/data/.kelvanor-recovery/11111111-2222-4333-8444-555555555555/" + id + "/app.log";
       },
       true, foreign + "/data/.kelvanor-recovery/11111111-2222-4333-8444-555555555555/" + id + "/app.log"},
      {"candidate folder swapped with the plan folder",
       [&](auto& p) { first(p).recovery_path = "/data/.kelvanor-recovery/" + id + "/" + plan_id + "/app.log"; }, true,
       foreign + "/data/.kelvanor-recovery/" + id + "/" + plan_id + "/app.log"},
      {"nothing above the plan folder", [&](auto& p) { first(p).recovery_path = "/" + plan_id + "/" + id + "/app.log"; },
       true, ""},
      {"into the program's data",
       [&](auto& p) {
         // recovery_item builds the path from the given base, as the message shows. The shape is
         // right, but the base lies in the program's data, so the whole path is refused as
         // protected.
         p.items[0] = recovery_item(kIdA, "/data/logs/app.log", kPlanId, "/home/user/.kelvanor/signatures/rules");
       },
       true,
       "cleanup plan contains a protected path: /home/user/.kelvanor/signatures/rules/" + plan_id + "/" + id +
           "/app.log"},
      {"into a system folder",
       [&](auto& p) { p.items[0] = recovery_item(kIdA, "/data/logs/app.log", kPlanId, "/mnt/c/Program Files"); }, true,
       "cleanup plan contains a protected path: /mnt/c/Program Files/" + plan_id + "/" + id + "/app.log"},
      {"into the recovery folder of another root",
       [&](auto& p) {
         // The item belongs to /data, yet its base is the recovery folder of the other root,
         // /other, so it is refused as protected.
         p.scope_roots = {"/data", "/other"};
         p.items[0] = recovery_item(kIdA, "/data/logs/app.log", kPlanId, "/other/.kelvanor-recovery");
       },
       true, "cleanup plan contains a protected path: /other/.kelvanor-recovery/" + plan_id + "/" + id + "/app.log"},
      {"a chosen recovery root",
       [](auto& p) { p.items[0] = recovery_item(kIdA, "/data/logs/app.log", kPlanId, "/mnt/safe"); }, true, ""},
      {"the recovery folder beside a root that is a file",
       [](auto& p) {
         // When a scope root is a file, the recovery folder in that file's parent folder is
         // accepted for that root's item.
         p.scope_roots = {"/data/logs/app.log", "/data/tmp"};
         p.items[0] = recovery_item(kIdA, "/data/logs/app.log", kPlanId, "/data/logs/.kelvanor-recovery");
         p.items[1] = recovery_item(kIdB, "/data/tmp/b.tmp", kPlanId, "/data/tmp/.kelvanor-recovery");
       },
       true, ""},
  });
}

// matching_scope_root returns the deepest root containing the path by whole components. "/data"
// and "/data/" count as the same root, and the later one in the list wins. A path equal to a root
// matches that root. "/database" and "/" match nothing, so the result is nullptr.
TEST(MatchingScopeRoot, DeepestWholeComponentRootWins) {
  const std::vector<fs::path> roots = {"/data", "/data/projects", "/srv", "/data/"};
  struct Case {
    fs::path path;
    const fs::path* expected;
  };
  const Case cases[] = {
      {"/data/projects/a/b.txt", &roots[1]},
      {"/data/other/x", &roots[3]},  // equal roots: the later one
      {"/data", &roots[3]},
      {"/data/projects", &roots[1]},
      {"/database/x", nullptr},
      {"/", nullptr},
      {"/srv/x", &roots[2]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Compares pointers, so the result must point at an element of roots itself.
    EXPECT_EQ(dc::matching_scope_root(c.path, roots), c.expected);
  }
}

}  // namespace
