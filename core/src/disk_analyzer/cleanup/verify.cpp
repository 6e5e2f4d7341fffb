/*
 * Checks a cleanup plan before it is applied and provides the path rules that rollback also uses.
 * verify_cleanup_plan returns a Config error at the first failed check. It checks the whole plan
 * first: schema and document type, target bytes, the integrity digest and token, absolute scope
 * roots, the plan ID and the byte total. It then checks each item: the candidate ID, plain
 * absolute paths, protection, scope and duplicate sources. For moves into the recovery area it
 * also checks the recovery path's form and protection against the default recovery folder of the
 * item's scope root.
 */
#include "disk_analyzer/cleanup/verify.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "disk_analyzer/classifier.hpp"
#include "disk_analyzer/pruning.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::disk_analyzer::cleanup {

namespace fs = std::filesystem;

namespace {

using models::ActionClass;
using models::DiskCategory;
using Kind = PathComponent::Kind;

constexpr std::string_view kRecoveryFolderName = ".kelvanor-recovery";
constexpr std::string_view kSchemaVersions[] = {"1.0", "1.1", "1.2", "1.3", "1.4"};

KelvanorError refuse(std::string text) { return KelvanorError::Config(std::move(text)); }

std::string shown(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

bool is_hex_digest(std::string_view text) { return common::ascii::is_hex(text, 64); }

KelvanorError not_plain(std::string_view path) {
  return refuse(fmt::format("cleanup plan contains a path that is not absolute or holds a . or .. component: {}",
                            shown(fs::path(path))));
}

// A protected class or category, a protected path or folder, or no folder at all.
bool is_protected_source(const CleanupPlanItem& item, const fs::path& canonical) {
  if (item.action_class == ActionClass::Protected || item.category == DiskCategory::SystemManaged) return true;
  if (classifier::is_protected_path(canonical)) return true;
  const fs::path parent = canonical.parent_path();
  // An empty parent, or a parent equal to the path itself as for "/", leaves no folder to work in,
  // so such a source counts as protected.
  return parent.empty() || paths_equal(parent, canonical) || classifier::is_protected_path(parent);
}

// recovery = <base>/<plan_id>/<candidate_id>/<name of the source>, each a plain name; the
// base is returned when the path has that form.
std::optional<fs::path> recovery_base_of(const fs::path& recovery, const fs::path& canonical, std::string_view plan_id,
                                         std::string_view candidate_id) {
  const std::vector<PathComponent> parts = path_components(recovery);
  const std::vector<PathComponent> source = path_components(canonical);
  // The last three components must be plan ID, candidate ID and the source's final name, with at
  // least one component ahead of them. For example, .../P/C/a.txt matches plan P, candidate C and
  // a source ending in a.txt, and the components before P form the base.
  if (parts.size() < 4 || source.empty() || source.back().kind != Kind::Normal) return std::nullopt;
  const auto tail = std::span(parts).last(3);
  const PathComponent expected[] = {{Kind::Normal, plan_id}, {Kind::Normal, candidate_id}, source.back()};
  if (!std::ranges::equal(tail, expected)) return std::nullopt;
  fs::path base;
  for (const PathComponent& part : std::span(parts).first(parts.size() - 3)) base /= fs::path(part.name);
  return base;
}

}  // namespace

// A resealed plan or journal must not reach outside the analysed scope through
// "/data/../etc/x".
bool is_plain_absolute_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  size_t at = 0;
  // Splits on each '/'. Empty segments from doubled or trailing slashes pass, and "<=" makes the
  // last segment get checked. For example, "/a//b/" passes, while "/data/../etc/x" and "/.." fail
  // at "..".
  while (at <= text.size()) {
    const size_t end = std::min(text.find('/', at), text.size());
    const std::string_view segment = text.substr(at, end - at);
    if (segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return true;
}

// A recovery path that the classifier does not protect is allowed. A protected one is allowed only
// when its base, meaning all but the last three components, is the default recovery folder of the
// source's deepest scope root. A path with fewer than four components, or a source outside every
// root, stays protected.
bool is_protected_recovery_path(const fs::path& recovery, const fs::path& source, std::span<const fs::path> roots) {
  if (!classifier::is_protected_path(recovery)) return false;
  const std::vector<PathComponent> parts = path_components(recovery);
  if (parts.size() < 4) return true;
  fs::path base;
  for (const PathComponent& part : std::span(parts).first(parts.size() - 3)) base /= fs::path(part.name);
  const fs::path* root = matching_scope_root(source, roots);
  return root == nullptr || !paths_equal(base, default_recovery_base_for(*root, source));
}

// Picks the deepest root that contains the path; for /a/b/c with roots /a and /a/b it returns
// /a/b. Because of ">=", a later root of equal depth replaces an earlier one.
const fs::path* matching_scope_root(const fs::path& path, std::span<const fs::path> roots) {
  const fs::path* best = nullptr;
  size_t best_depth = 0;
  for (const fs::path& root : roots) {
    if (!path_starts_with(path, root)) continue;
    const size_t depth = component_count(root);
    if (best == nullptr || depth >= best_depth) {
      best = &root;
      best_depth = depth;
    }
  }
  return best;
}

fs::path default_recovery_base_for(const fs::path& scope_root, const fs::path& canonical_source) {
  // A source that is the root itself means the root is a file: its folder holds the base.
  const bool root_is_file = paths_equal(scope_root, canonical_source) && scope_root.has_parent_path();
  // For example, root /u/data with source /u/data/x gives /u/data/.kelvanor-recovery, while root
  // and source both /u/f.bin give /u/.kelvanor-recovery.
  return (root_is_file ? scope_root.parent_path() : scope_root) / kRecoveryFolderName;
}

Result<void> verify_cleanup_plan(const CleanupPlan& plan) {
  if (std::ranges::find(kSchemaVersions, plan.schema_version) == std::end(kSchemaVersions) ||
      plan.document_type != kPlanDocumentType) {
    return refuse("unsupported cleanup plan schema or document type");
  }
  if (plan.items.empty()) return refuse("cleanup plan has no items");

  // Only target-bytes mode may carry target_bytes, and it must be positive and no larger than
  // potential_bytes.
  if (plan.selection_mode == CleanupSelectionMode::TargetBytes) {
    if (!plan.target_bytes || *plan.target_bytes == 0) return refuse("target_bytes selection requires a positive target");
    if (plan.potential_bytes < *plan.target_bytes) return refuse("cleanup plan does not satisfy its target bytes");
  } else if (plan.target_bytes) {
    return refuse("target_bytes is only valid with target_bytes selection mode");
  }

  auto digest = calculate_plan_integrity(plan);
  if (!digest) return digest.error();
  // Both the stored digest and the confirmation token must equal what is derived from the plan's
  // current content, so a plan edited without resealing fails here.
  if (*digest != plan.integrity_sha256 || confirmation_token(*digest) != plan.confirmation_token) {
    return refuse("cleanup plan integrity check failed");
  }

  std::vector<fs::path> roots;
  roots.reserve(plan.scope_roots.size());
  for (const std::string& root : plan.scope_roots) {
    roots.emplace_back(root);
    if (!roots.back().is_absolute()) return refuse("cleanup plan contains a non-absolute scope root");
  }
  if (!platform::uuid::parse(plan.plan_id)) return refuse("cleanup plan ID is invalid");

  uint64_t total = 0;
  for (const CleanupPlanItem& item : plan.items) total += item.allocated_bytes;  // wraps, as stored plans do
  if (total != plan.potential_bytes) return refuse("cleanup plan potential byte total is inconsistent");

  // The views point into plan.items, which outlive both sets, so the duplicate checks copy no
  // strings.
  std::unordered_set<std::string_view> sources;
  std::unordered_set<std::string_view> recoveries;
  sources.reserve(plan.items.size());
  recoveries.reserve(plan.items.size());
  for (const CleanupPlanItem& item : plan.items) {
    if (auto valid = validate_candidate_id(item.candidate_id); !valid) return valid.error();
    const fs::path canonical(item.canonical_source_path);
    // The canonical path must be absolute with a 64-character hex digest; both source forms must
    // then also be plain, free of "." and "..".
    if (!canonical.is_absolute() || !is_hex_digest(item.content_sha256)) {
      return refuse("cleanup plan contains an invalid path or content hash");
    }
    if (!is_plain_absolute_path(item.canonical_source_path)) return not_plain(item.canonical_source_path);
    if (!is_plain_absolute_path(item.source_path)) return not_plain(item.source_path);
    if (is_protected_source(item, canonical)) {
      return refuse(fmt::format("cleanup plan contains a protected path: {}", shown(canonical)));
    }
    // Creation refuses a protected report path too; an edited plan must not slip one in.
    if (classifier::is_protected_path(fs::path(item.source_path))) {
      return refuse(fmt::format("cleanup plan contains a protected path: {}", shown(fs::path(item.source_path))));
    }
    // The deepest matching root is kept for the default recovery base check further down.
    const fs::path* root = matching_scope_root(canonical, roots);
    if (root == nullptr) return refuse(fmt::format("cleanup plan item is outside its scope: {}", shown(canonical)));
    if (!sources.insert(item.canonical_source_path).second) return refuse("cleanup plan contains duplicate source paths");

    // Trash items are still counted as sources for duplicates, but they carry no recovery path and
    // skip every recovery check.
    if (item.action == CleanupAction::MoveToSystemTrash) {
      if (!item.recovery_path.empty()) {
        return refuse("system Trash cleanup items must not contain a Kelvanor Recovery path");
      }
      continue;
    }
    const fs::path recovery(item.recovery_path);
    // A recovery path that is relative, equal to its own source or shared with another item is
    // refused.
    if (!recovery.is_absolute() || paths_equal(recovery, canonical) || !recoveries.insert(item.recovery_path).second) {
      return refuse("cleanup plan contains an invalid or duplicate recovery path");
    }
    if (!is_plain_absolute_path(item.recovery_path)) return not_plain(item.recovery_path);
    const auto base = recovery_base_of(recovery, canonical, plan.plan_id, item.candidate_id);
    // The base comes from the recovery path's components, so it is also checked to be absolute.
    if (!base || !base->is_absolute()) {
      return refuse(fmt::format("cleanup plan recovery path does not match its plan, candidate and file name: {}",
                                shown(recovery)));
    }
    // The default recovery folder is protected by name, which is what keeps analyses and
    // other cleanups out of it; anywhere else nothing on the way may be protected.
    if (!paths_equal(*base, default_recovery_base_for(*root, canonical)) && classifier::is_protected_path(recovery)) {
      return refuse(fmt::format("cleanup plan contains a protected path: {}", shown(recovery)));
    }
  }
  return ok();
}

}  // namespace kelvanor::disk_analyzer::cleanup
