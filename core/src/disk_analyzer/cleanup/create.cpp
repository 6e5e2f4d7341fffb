/*
 * Builds a sealed cleanup plan from an analysis report and a list of selected candidate IDs, and
 * separately picks recommended candidates until a byte target is reached.
 * create_cleanup_plan_with_intent checks the selection options and resolves the report's scope
 * roots. It then runs each ID through plan_item, which shares one Planning record so that a
 * repeated ID, resolved path or physical file is refused across the whole selection. Each item
 * records the file's size, time, identities and SHA-256 as read now, plus a recovery destination
 * for recovery moves. Items are sorted by ID, then the integrity digest and confirmation token are
 * computed, and the plan is verified before it is returned; the first failing check refuses the
 * whole plan.
 */
#include "disk_analyzer/cleanup/create.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "disk_analyzer/classifier.hpp"
#include "disk_analyzer/cleanup/support.hpp"
#include "disk_analyzer/cleanup/verify.hpp"
#include "disk_analyzer/file_records.hpp"
#include "disk_analyzer/profiles.hpp"
#include "disk_analyzer/pruning.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::disk_analyzer::cleanup {

namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

using models::ActionClass;
using models::DiskCandidate;
using models::DiskCategory;

// The folder name added to a scope root when no recovery root is given; see default_recovery_base.
constexpr std::string_view kRecoveryFolderName = ".kelvanor-recovery";

// Every refusal written here is a Config error; errors from file and path calls are passed on as
// they came.
KelvanorError refuse(std::string text) { return KelvanorError::Config(std::move(text)); }

std::string text_of(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

// A sum that would exceed the uint64 maximum stays at the maximum instead of wrapping: with a =
// max - 1 and b = 2, b is greater than 1, so the result is max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The device and inode as one text, the form stored as physical_identity and parent_identity and
// compared for duplicates.
std::string identity_of(const files::FileInfo& info) {
  return physical_identity(info.identity.device, info.identity.inode);
}

// The size and the whole-second modification time the report recorded (both times absent
// also matches: a file from before 1970).
bool matches_report(const files::FileInfo& info, const DiskCandidate& candidate) {
  return info.size == candidate.logical_bytes && metadata_modified_unix(info) == candidate.modified_at_unix;
}

// Protected in the report, or by the text of its path.
bool is_protected_candidate(const DiskCandidate& candidate) {
  return candidate.protected_ || candidate.action_class == ActionClass::Protected ||
         candidate.category == DiskCategory::SystemManaged || classifier::is_protected_path(fs::path(candidate.path));
}

// The scope roots that exist now, canonical, in component order, each once.
Result<std::vector<fs::path>> available_scope_roots(const models::AnalysisConfig& config) {
  std::vector<fs::path> roots;
  for (const fs::path& root : profiles::resolve_scope(config)) {
    if (!files::stat_follow(root)) continue;  // gone since the analysis: nothing of it can be planned
    auto canonical = platform::paths::canonicalize(root);
    // A root that exists but cannot be canonicalized refuses the whole plan rather than being
    // skipped.
    if (!canonical) return canonical.error();
    roots.push_back(std::move(*canonical));
  }
  // unique drops only adjacent equal paths, so the sort must come first; together they remove
  // configured roots that resolve to the same folder.
  std::ranges::sort(roots, [](const fs::path& a, const fs::path& b) { return compare_paths(a, b) < 0; });
  const auto [first, last] = std::ranges::unique(roots, [](const fs::path& a, const fs::path& b) {
    return paths_equal(a, b);
  });
  roots.erase(first, last);
  return roots;
}

// What one plan creation remembers across its candidates.
struct Planning {
  std::vector<fs::path> roots;
  // Absent means each item's recovery base is derived from its own scope root.
  std::optional<fs::path> recovery_root;
  CleanupAction action = CleanupAction::MoveToRecovery;
  std::string plan_id;
  // The keys view the ID strings inside report.candidates, so the report must outlive this
  // Planning.
  std::unordered_map<std::string_view, const DiskCandidate*> candidates;
  // These three sets refuse a second selection of one ID, of one resolved path, or of one device
  // and inode, such as two hard links to one file.
  std::unordered_set<std::string> ids_seen;
  std::unordered_set<std::string> canonical_seen;
  std::unordered_set<std::string> identities_seen;
};

// The checks of one selected ID, cheapest first; the content is read last.
Result<CleanupPlanItem> plan_item(Planning& planning, const std::string& id) {
  // A repeated ID is refused as a duplicate before anything else about it is checked.
  if (!planning.ids_seen.insert(id).second) {
    return refuse(fmt::format("duplicate candidate ID in cleanup selection: {}", id));
  }
  if (auto valid = validate_candidate_id(id); !valid) return valid.error();
  const auto found = planning.candidates.find(id);
  if (found == planning.candidates.end()) {
    return refuse(fmt::format("candidate ID is not present in the source report: {}", id));
  }
  const DiskCandidate& candidate = *found->second;
  const std::string& shown = candidate.path;
  if (is_protected_candidate(candidate)) {
    return refuse(fmt::format("protected candidate cannot be added to a cleanup plan: {}", shown));
  }

  const fs::path source(candidate.path);
  auto info = files::stat_no_follow(source);
  if (!info) return info.error();
  // Only a regular file: a link is not followed, and a FIFO or device is never opened.
  if (!info->is_regular()) return refuse(fmt::format("cleanup candidate is not a regular file: {}", shown));
  // The scope and protection checks below run on the resolved path, not on the report's path text.
  auto canonical_path = platform::paths::canonicalize(source);
  if (!canonical_path) return canonical_path.error();
  const fs::path& canonical = *canonical_path;
  const fs::path* root = matching_scope_root(canonical, planning.roots);
  if (root == nullptr) return refuse(fmt::format("cleanup candidate is outside the analyzed scope: {}", shown));
  const fs::path parent = canonical.parent_path();
  // A path with no usable folder above it is refused, and both the file and its folder must lie
  // outside protected paths.
  if (parent.empty() || paths_equal(parent, canonical) || classifier::is_protected_path(canonical) ||
      classifier::is_protected_path(parent)) {
    return refuse(fmt::format("cleanup candidate resolves into a protected area: {}", shown));
  }
  std::string canonical_text = text_of(canonical);
  // The same text is stored as canonical_source_path, which apply compares against the source's
  // resolved path later.
  if (!planning.canonical_seen.insert(canonical_text).second) {
    return refuse(fmt::format("the same file was selected through more than one candidate: {}", shown));
  }
  if (!matches_report(*info, candidate)) {
    return refuse(fmt::format("candidate changed after analysis; run analysis again: {}", shown));
  }
  // Links are followed for the parent; its identity becomes parent_identity, which apply compares
  // before moving.
  auto parent_info = files::stat_follow(parent);
  if (!parent_info) return parent_info.error();
  std::string identity = identity_of(*info);
  if (!planning.identities_seen.insert(identity).second) {
    return refuse(fmt::format("multiple selected paths refer to the same physical file: {}", shown));
  }

  std::string recovery_text;
  if (planning.action == CleanupAction::MoveToRecovery) {
    // Example: root /home/u/Downloads, plan ID P, candidate ID C and file a.zip give
    // /home/u/Downloads/.kelvanor-recovery/P/C/a.zip; the fresh plan ID keeps plans apart, and the
    // candidate ID keeps files of the same name apart.
    const fs::path base = planning.recovery_root ? *planning.recovery_root : default_recovery_base(*root);
    const fs::path name = canonical.filename();
    if (name.empty()) return refuse(fmt::format("cleanup candidate has no file name: {}", shown));
    const fs::path destination = base / planning.plan_id / id / name;
    // Any answer but "nothing there" (an entry, or a lookup that failed otherwise than
    // by absence) leaves the destination unusable.
    if (paths_equal(destination, canonical) || files::stat_follow(destination)) {
      return refuse(fmt::format("recovery destination is not available: {}", text_of(destination)));
    }
    recovery_text = text_of(destination);
  }

  // Hashing comes last because it reads the whole file; digest->info is the metadata taken during
  // that read.
  auto digest = hash_regular_file(canonical);
  if (!digest) return digest.error();
  // The bytes hashed must be the file whose size, time and identity the plan records.
  const files::FileInfo& read = digest->info;
  // Nanoseconds are compared here, whereas matches_report compares only whole seconds.
  if (read.identity != info->identity || read.size != info->size || read.modified_seconds != info->modified_seconds ||
      read.modified_nanos != info->modified_nanos) {
    return refuse(fmt::format("candidate changed after analysis; run analysis again: {}", shown));
  }

  CleanupPlanItem item;
  item.candidate_id = id;
  item.source_path = candidate.path;
  item.canonical_source_path = std::move(canonical_text);
  item.recovery_path = std::move(recovery_text);
  item.category = candidate.category;
  item.action_class = candidate.action_class;
  item.action = planning.action;
  item.logical_bytes = info->size;
  // Both byte counts are set to the file's current size, so potential_bytes sums file sizes rather
  // than any allocation the report recorded.
  item.allocated_bytes = info->size;
  item.modified_at_unix = metadata_modified_unix(*info);
  item.physical_identity = std::move(identity);
  item.parent_identity = identity_of(*parent_info);
  item.content_sha256 = std::move(digest->sha256);
  item.duplicate_group_id = candidate.duplicate_group_id;
  return item;
}

}  // namespace

// When the scope root is a regular file with a parent, the recovery folder goes beside it, for
// example root /data/big.iso gives /data/.kelvanor-recovery; a folder root, or one that cannot be
// stat'ed, gets the folder inside it.
fs::path default_recovery_base(const fs::path& scope_root) {
  const auto info = files::stat_follow(scope_root);
  const bool is_file = info && info->is_regular() && scope_root.has_parent_path();
  return (is_file ? scope_root.parent_path() : scope_root) / kRecoveryFolderName;
}

Result<CleanupPlan> create_cleanup_plan_with_intent(const models::AnalysisReport& report,
                                                    std::span<const std::string> candidate_ids,
                                                    const std::optional<fs::path>& recovery_root, CleanupAction action,
                                                    CleanupSelectionMode selection_mode,
                                                    std::optional<uint64_t> target_bytes) {
  // target_bytes must be present and positive exactly when the selection mode is TargetBytes; here
  // it is only recorded in the plan.
  if (selection_mode == CleanupSelectionMode::TargetBytes) {
    if (!target_bytes || *target_bytes == 0) return refuse("target_bytes selection requires a positive target");
  } else if (target_bytes) {
    return refuse("target_bytes is only valid with target_bytes selection mode");
  }
  if (candidate_ids.empty()) return refuse("cleanup selection is empty; choose candidate IDs explicitly");
  // A recovery root applies only to recovery moves, and it must be absolute.
  if (recovery_root && action == CleanupAction::MoveToSystemTrash) {
    return refuse("--recovery-root cannot be combined with system Trash");
  }
  if (recovery_root && !recovery_root->is_absolute()) return refuse("--recovery-root must be an absolute path");

  Planning planning;
  auto roots = available_scope_roots(report.config);
  if (!roots) return roots.error();
  if (roots->empty()) return refuse("source analysis report has no available scope roots");
  planning.roots = std::move(*roots);
  planning.recovery_root = recovery_root;
  planning.action = action;
  // Should a report repeat an ID, its later candidate is the one found.
  planning.candidates.reserve(report.candidates.size());
  for (const DiskCandidate& candidate : report.candidates) planning.candidates.insert_or_assign(candidate.id, &candidate);
  // A new v4 UUID per plan; it also becomes a folder level in every recovery path.
  planning.plan_id = platform::uuid::new_v4().to_string();

  CleanupPlan plan;
  plan.plan_id = planning.plan_id;
  plan.report_session_id = report.session_id;
  plan.selection_mode = selection_mode;
  plan.target_bytes = target_bytes;
  plan.items.reserve(candidate_ids.size());
  // Items are checked in the order the IDs were given, and the first refusal ends creation with no
  // plan.
  for (const std::string& id : candidate_ids) {
    auto item = plan_item(planning, id);
    if (!item) return item.error();
    plan.potential_bytes = saturating_add(plan.potential_bytes, item->allocated_bytes);
    plan.items.push_back(std::move(*item));
  }
  // Sorting by candidate ID makes the item order, which apply follows, independent of the order of
  // the selection; IDs are unique by now, so the sort is deterministic.
  std::ranges::sort(plan.items, {}, &CleanupPlanItem::candidate_id);
  for (const fs::path& root : planning.roots) plan.scope_roots.push_back(text_of(root));
  plan.created_at = now_rfc3339();

  // The digest covers the plan as filled so far, before the token and the digest itself are set,
  // and the token is derived from that digest.
  auto digest = calculate_plan_integrity(plan);
  if (!digest) return digest.error();
  plan.confirmation_token = confirmation_token(*digest);
  plan.integrity_sha256 = std::move(*digest);
  // The finished plan passes the same verification that apply runs first, so a plan apply would
  // refuse for that reason is never returned.
  if (auto verified = verify_cleanup_plan(plan); !verified) return verified.error();
  return plan;
}

// Explicit selection, files moved into recovery.
Result<CleanupPlan> create_cleanup_plan(const models::AnalysisReport& report, std::span<const std::string> candidate_ids,
                                        const std::optional<fs::path>& recovery_root) {
  return create_cleanup_plan_with_intent(report, candidate_ids, recovery_root, CleanupAction::MoveToRecovery,
                                         CleanupSelectionMode::Explicit, std::nullopt);
}

// Explicit selection with the action chosen by the caller.
Result<CleanupPlan> create_cleanup_plan_with_action(const models::AnalysisReport& report,
                                                    std::span<const std::string> candidate_ids,
                                                    const std::optional<fs::path>& recovery_root,
                                                    CleanupAction action) {
  return create_cleanup_plan_with_intent(report, candidate_ids, recovery_root, action, CleanupSelectionMode::Explicit,
                                         std::nullopt);
}

Result<TargetSelection> select_recommended_candidates_for_target(const models::AnalysisReport& report,
                                                                 uint64_t target_bytes) {
  if (target_bytes == 0) return refuse("cleanup target must be greater than zero bytes");

  std::vector<const DiskCandidate*> eligible;
  for (const DiskCandidate& candidate : report.candidates) {
    // Only recommended candidates that are not protected by the report or by their path can be
    // chosen.
    if (candidate.recommended && !is_protected_candidate(candidate)) eligible.push_back(&candidate);
  }
  // Safest first: class, lower risk, higher confidence, larger, then a fixed tie-break.
  std::ranges::stable_sort(eligible, [](const DiskCandidate* a, const DiskCandidate* b) {
    // Action classes compare by enum order, so the lower value comes first.
    if (a->action_class != b->action_class) return a->action_class < b->action_class;
    if (a->risk_score != b->risk_score) return a->risk_score < b->risk_score;
    if (a->confidence_score != b->confidence_score) return a->confidence_score > b->confidence_score;
    if (a->allocated_bytes != b->allocated_bytes) return a->allocated_bytes > b->allocated_bytes;
    if (a->path != b->path) return a->path < b->path;
    return a->id < b->id;
  });

  TargetSelection selection;
  std::unordered_set<std::string_view> paths_seen;
  std::unordered_set<std::string> identities_seen;
  for (const DiskCandidate* candidate : eligible) {
    // A path repeated in the report is considered once, the first in sort order.
    if (!paths_seen.insert(candidate->path).second) continue;
    auto info = files::stat_no_follow(fs::path(candidate->path));
    // Unlike a duplicate, a candidate that cannot be inspected fails the whole selection; the I/O
    // error's text is preferred when there is one.
    if (!info) {
      const auto* io = info.error().io_error();
      return refuse(fmt::format("recommended candidate is no longer inspectable; run analysis again: {} ({})",
                                candidate->path, io != nullptr ? io->display() : info.error().display()));
    }
    if (!info->is_regular()) {
      return refuse(
          fmt::format("recommended candidate is no longer a regular file; run analysis again: {}", candidate->path));
    }
    if (!matches_report(*info, *candidate)) {
      return refuse(
          fmt::format("recommended candidate changed after analysis; run analysis again: {}", candidate->path));
    }
    // A further hard link to a file already counted is skipped rather than refused, so its bytes
    // are not counted twice.
    if (!identities_seen.insert(identity_of(*info)).second) continue;
    selection.candidate_ids.push_back(candidate->id);
    selection.total_bytes = saturating_add(selection.total_bytes, info->size);
    // Selection is greedy and may overshoot: with a target of 100 and candidates of 60 and 70 in
    // that order, both are taken and the total is 130.
    if (selection.total_bytes >= target_bytes) return selection;
  }
  // The bytes reported are the total of every eligible candidate counted, which still fell short
  // of the target.
  return refuse(fmt::format(
      "cleanup target cannot be reached by current safe recommendations: requested {} bytes, available {} bytes",
      target_bytes, selection.total_bytes));
}

}  // namespace kelvanor::disk_analyzer::cleanup
