#pragma once
// Plan creation: a saved analysis report and a list of candidate IDs become a sealed,
// verified cleanup plan. Every candidate is checked again on disk and snapshotted
// (canonical path, size, modification time, identity of the file and its folder, SHA-256);
// any doubt about any candidate refuses the whole plan. Nothing is moved, written or
// deleted here: the plan is only returned, and the caller stores it.
//
// Threat model: the report is a user-editable document and the files may change while the
// plan is made. Only regular files are planned: a folder, link, FIFO, socket or device is
// refused as "not a regular file" from its metadata alone and never opened. The content is
// read through its folders without following a link, and the descriptor that was hashed
// must be the file whose size, time and identity the plan records, else the candidate
// counts as changed. Protected candidates and paths are refused; the sealed plan passes
// verification (verify.hpp) before it is handed out, which also refuses a recovery root
// that would put a file into a protected place.
//
// Refusals are Config errors with these texts (the placeholder is the report path unless
// noted):
//   "target_bytes selection requires a positive target"
//   "target_bytes is only valid with target_bytes selection mode"
//   "cleanup selection is empty; choose candidate IDs explicitly"
//   "--recovery-root cannot be combined with system Trash"
//   "--recovery-root must be an absolute path"
//   "source analysis report has no available scope roots"
//   "duplicate candidate ID in cleanup selection: {id}"
//   "invalid cleanup candidate ID: {id}"
//   "candidate ID is not present in the source report: {id}"
//   "protected candidate cannot be added to a cleanup plan: {}"
//   "cleanup candidate is not a regular file: {}"
//   "cleanup candidate is outside the analyzed scope: {}"
//   "cleanup candidate resolves into a protected area: {}"
//   "the same file was selected through more than one candidate: {}"
//   "candidate changed after analysis; run analysis again: {}"
//   "multiple selected paths refer to the same physical file: {}"
//   "cleanup candidate has no file name: {}"
//   "recovery destination is not available: {destination}"
// and for target selection:
//   "cleanup target must be greater than zero bytes"
//   "recommended candidate is no longer inspectable; run analysis again: {} ({os error})"
//   "recommended candidate is no longer a regular file; run analysis again: {}"
//   "recommended candidate changed after analysis; run analysis again: {}"
//   "cleanup target cannot be reached by current safe recommendations: requested {} bytes, available {} bytes"
// Operating-system failures (canonicalising a scope root, reading a candidate's or its
// folder's metadata, canonicalising or hashing it) are Io errors carrying the error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/models.hpp"

namespace kelvanor::disk_analyzer::cleanup {

// The full form: the report's candidates named by `candidate_ids` (in this order for the
// checks; the plan sorts its items by ID), moved to `recovery_root` (only with the recovery
// action; absolute) or to the default recovery folder of each file's scope root.
Result<CleanupPlan> create_cleanup_plan_with_intent(const models::AnalysisReport& report,
                                                    std::span<const std::string> candidate_ids,
                                                    const std::optional<std::filesystem::path>& recovery_root,
                                                    CleanupAction action, CleanupSelectionMode selection_mode,
                                                    std::optional<uint64_t> target_bytes);
// Recovery action, explicit selection, no target.
Result<CleanupPlan> create_cleanup_plan(const models::AnalysisReport& report, std::span<const std::string> candidate_ids,
                                        const std::optional<std::filesystem::path>& recovery_root);
// Explicit selection, no target.
Result<CleanupPlan> create_cleanup_plan_with_action(const models::AnalysisReport& report,
                                                    std::span<const std::string> candidate_ids,
                                                    const std::optional<std::filesystem::path>& recovery_root,
                                                    CleanupAction action);

struct TargetSelection {
  std::vector<std::string> candidate_ids;  // in selection order
  uint64_t total_bytes = 0;                // their current sizes, saturating
};

// Recommended, unprotected candidates in a fixed order (action class, lower risk, higher
// confidence, larger report size, path, ID), each re-checked from its metadata, until
// their current sizes reach `target_bytes`. Reads no file content.
Result<TargetSelection> select_recommended_candidates_for_target(const models::AnalysisReport& report,
                                                                 uint64_t target_bytes);

// The recovery folder of a scope root when no recovery root is given: ".kelvanor-recovery"
// in the root, or beside it when the root is a regular file (links followed; a root whose
// metadata cannot be read counts as a folder).
std::filesystem::path default_recovery_base(const std::filesystem::path& scope_root);

}  // namespace kelvanor::disk_analyzer::cleanup
