#pragma once
// The one gate every cleanup plan passes before anything trusts it: plan creation runs it on
// the plan it has just sealed, and apply runs it on the plan read from disk before the
// token is compared or any file is touched.
//
// Verification is pure: it reads no file and changes nothing. It proves that the document
// is complete, consistent, unaltered since sealing, and asks for nothing a cleanup must
// never do. Whether the files are still as planned is apply's question.
//
// The seal is only a recomputable hash, so a user (or anything that can write the plan
// file) can edit a plan and seal it again. Verification therefore does not trust the
// recovery paths either: each must be exactly <base>/<plan_id>/<candidate_id>/<file name of
// its source>, and unless <base> is the default recovery folder of the item's scope root
// (".kelvanor-recovery" in the root, or beside a root that is a file), no part of it may be
// protected. A resealed plan cannot steer a file into the program's own data, into a
// system folder, or to a name of its choosing.
//
// Checks, in order; the first that fails is returned as Config with its text:
//   schema "1.0".."1.4" and type "cleanup_plan"  "unsupported cleanup plan schema or document type"
//   at least one item                            "cleanup plan has no items"
//   target_bytes mode: target present and > 0    "target_bytes selection requires a positive target"
//                      potential >= target       "cleanup plan does not satisfy its target bytes"
//   other modes: no target                       "target_bytes is only valid with target_bytes selection mode"
//   digest, then token of the recomputed digest  "cleanup plan integrity check failed"
//   every scope root absolute                    "cleanup plan contains a non-absolute scope root"
//   plan_id a UUID (any standard text form)      "cleanup plan ID is invalid"
//   potential_bytes = sum (wrapping at 2^64)     "cleanup plan potential byte total is inconsistent"
// then per item, in stored order:
//   candidate ID form                            "invalid cleanup candidate ID: {id}"
//   canonical path absolute, 64 hex digest       "cleanup plan contains an invalid path or content hash"
//   canonical and report path absolute, no "."
//     or ".." segment                            "cleanup plan contains a path that is not absolute or holds
//                                                 a . or .. component: {path}"
//   class/category/paths not protected           "cleanup plan contains a protected path: {path}"
//     (canonical path, its parent, the report path; the canonical path must have a parent)
//   inside a scope root                          "cleanup plan item is outside its scope: {canonical}"
//   canonical path unique (exact text)           "cleanup plan contains duplicate source paths"
//   Trash item: empty recovery path              "system Trash cleanup items must not contain a Kelvanor Recovery path"
//   recovery item: absolute, not the source,
//     unique (exact text)                        "cleanup plan contains an invalid or duplicate recovery path"
//   recovery item: no "." or ".." segment        the same text with {recovery}
//   recovery item: the recovery layout           "cleanup plan recovery path does not match its plan, candidate and file name: {recovery}"
//   recovery item: outside the default recovery
//     folder, not protected                      "cleanup plan contains a protected path: {recovery}"
// A failure to compute the digest is returned as it came. Paths in texts are shown with
// bytes that are not UTF-8 replaced by U+FFFD.

#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "disk_analyzer/cleanup/plan.hpp"

namespace kelvanor::disk_analyzer::cleanup {

Result<void> verify_cleanup_plan(const CleanupPlan& plan);

// The root that equals or contains the path, compared component by component (so "/data"
// does not contain "/database"); the one with the most components wins, ties go to the
// later root. Nothing when no root matches. Touches no file.
const std::filesystem::path* matching_scope_root(const std::filesystem::path& path,
                                                 std::span<const std::filesystem::path> roots);

// The recovery folder a plan uses when no recovery root was given, computed from the
// plan alone: the root's ".kelvanor-recovery", or the one beside it when the source is the
// root itself (a root that is a file).
std::filesystem::path default_recovery_base_for(const std::filesystem::path& scope_root,
                                                const std::filesystem::path& canonical_source);

// Absolute and without a "." or ".." segment, judged on the text (a "." in the middle would
// vanish from a component view).
bool is_plain_absolute_path(std::string_view text);

// Whether moving a file out of, or deleting it at, a recovery path would touch a protected
// place: the path is protected and its base (what precedes <plan>/<candidate>/<name>) is not
// the default recovery folder of the scope root that holds the source. Rollback and purge
// act on journals that, like plans, can be edited and resealed. Touches no file.
bool is_protected_recovery_path(const std::filesystem::path& recovery, const std::filesystem::path& source,
                                std::span<const std::filesystem::path> roots);

}  // namespace kelvanor::disk_analyzer::cleanup
