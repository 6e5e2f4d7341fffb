#pragma once
// The cleanup plan: the sealed, immutable dry run of one cleanup. It names every file a
// later apply may move, what that file was when the plan was made (resolved path, sizes,
// modification time, identity of the file and of its folder, SHA-256 of its content),
// where it goes, and how many bytes the plan frees.
//
// Sealing: `integrity_sha256` is the SHA-256 of the plan's compact JSON text written with
// both seal fields empty, and `confirmation_token` is "CONFIRM-CLEANUP-" followed by the
// first 12 digest characters in upper case; a user repeats the token to apply the plan.
// The seal only proves that the document is self-consistent: anyone can recompute it after
// an edit. What a plan may ask for is therefore decided by verification (verify.hpp),
// never by the seal alone.
//
// Text forms. The digest is taken over bytes, so the compact form is exact: no white
// space, members in the order of the records below, numbers in plain decimal, and texts
// escaping only the quote, the backslash and characters below U+0020 (\b \f \n \r \t,
// else \u00xx); everything else, "/" and non-ASCII included, is raw UTF-8. The pretty form
// (plan files, standard output) indents by two spaces. `selection_mode` is written only
// when it is not explicit and `target_bytes` only when present, so documents without them
// keep their digest; every item writes all fourteen members, an absent value as null.
//
// Reading is strict: an unknown or repeated key is refused, at plan and at item level, a
// missing member is refused except `selection_mode` (explicit), `target_bytes`,
// `modified_at_unix` and `duplicate_group_id` (absent; null reads as absent too), and
// nothing but white space may follow the document. Reading checks the shape only; whether
// the plan may be acted on is verification's question.
//
// The JSON field tables live in plan.cpp only; use the functions below.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "disk_analyzer/models.hpp"

namespace kelvanor::common::json {
class Sink;
class TextReader;
}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::cleanup {

inline constexpr std::string_view kPlanSchemaVersion = "1.4";
inline constexpr std::string_view kPlanDocumentType = "cleanup_plan";
inline constexpr std::string_view kConfirmationTokenPrefix = "CONFIRM-CLEANUP-";
// Hexadecimal digest characters a token carries.
inline constexpr size_t kConfirmationTokenDigits = 12;

// How a plan's items were chosen. The first value is the default.
enum class CleanupSelectionMode : uint8_t { Explicit, RecommendedAll, TargetBytes };
// What apply does with a planned file; plan creation gives every item the same action.
enum class CleanupAction : uint8_t { MoveToRecovery, MoveToSystemTrash };

inline constexpr std::array<std::string_view, 3> kCleanupSelectionModeNames = {"explicit", "recommended_all",
                                                                              "target_bytes"};
inline constexpr std::array<std::string_view, 2> kCleanupActionNames = {"move_to_recovery", "move_to_system_trash"};

inline constexpr std::string_view json_name(CleanupSelectionMode v) {
  return kCleanupSelectionModeNames[static_cast<size_t>(v)];
}
inline constexpr std::string_view json_name(CleanupAction v) { return kCleanupActionNames[static_cast<size_t>(v)]; }
// "Explicit", "RecommendedAll", "TargetBytes": the human summary of a new plan.
std::string_view display_name(CleanupSelectionMode v);

// One planned file, its snapshot at planning time and its destination.
struct CleanupPlanItem {
  std::string candidate_id;            // 32 lowercase hexadecimal characters
  std::string source_path;             // the candidate's path as the report names it
  std::string canonical_source_path;   // fully resolved absolute path at planning time
  std::string recovery_path;           // base/plan_id/candidate_id/name; empty for the Trash
  models::DiskCategory category = models::DiskCategory::Cache;
  models::ActionClass action_class = models::ActionClass::Review;
  CleanupAction action = CleanupAction::MoveToRecovery;
  uint64_t logical_bytes = 0;
  uint64_t allocated_bytes = 0;        // summed into the plan's potential_bytes
  std::optional<uint64_t> modified_at_unix;
  std::string physical_identity;       // disk_analyzer::file_identity of the file
  std::string parent_identity;         // ... and of the folder that holds it
  std::string content_sha256;          // 64 lowercase hexadecimal characters
  std::optional<std::string> duplicate_group_id;

  bool operator==(const CleanupPlanItem&) const = default;
};

// The plan document ("cleanup_plan").
struct CleanupPlan {
  std::string schema_version = std::string(kPlanSchemaVersion);
  std::string document_type = std::string(kPlanDocumentType);
  std::string plan_id;            // random version-4 UUID; names the plan's recovery folder
  std::string report_session_id;  // session_id of the analysis report
  std::string created_at;         // RFC 3339, UTC, whole seconds, "+00:00"
  CleanupSelectionMode selection_mode = CleanupSelectionMode::Explicit;
  std::optional<uint64_t> target_bytes;
  std::vector<std::string> scope_roots;  // absolute; every item lies under one of them
  std::vector<CleanupPlanItem> items;    // ascending byte order of candidate_id
  uint64_t potential_bytes = 0;
  std::string integrity_sha256;
  std::string confirmation_token;

  // The pretty form, without a final line feed, into a memory buffer or an open file.
  // A failure of the writer or of the sink is Parse with the writer's message.
  Result<void> serialize(common::json::Sink& sink) const;
  bool operator==(const CleanupPlan&) const = default;
};

// The selection file of an explicit plan, in its object shape.
struct CleanupSelection {
  std::vector<std::string> candidate_ids;

  bool operator==(const CleanupSelection&) const = default;
};

// The plan digest: SHA-256 of the compact text of a copy whose two seal fields are empty,
// as 64 lowercase hexadecimal characters. Depends only on the field values, never on how a
// document that was read had laid them out.
Result<std::string> calculate_plan_integrity(const CleanupPlan& plan);

// "CONFIRM-CLEANUP-" and the first 12 characters of a digest in ASCII upper case. Meant for a
// digest calculate_plan_integrity has just returned; a shorter text contributes what it has.
std::string confirmation_token(std::string_view digest);

// Exactly 32 bytes, each 0-9 or a-f; else Config "invalid cleanup candidate ID: {id}".
Result<void> validate_candidate_id(std::string_view candidate_id);

// The pretty form as text (no final line feed).
Result<std::string> plan_to_pretty(const CleanupPlan& plan);

// The plan's strict document reader, for the bounded JSON input:
//   json_input::read_json_file<CleanupPlan>(path, json_input::kDiskCleanupArtifact, read_cleanup_plan)
bool read_cleanup_plan(common::json::TextReader& reader, CleanupPlan& out);
// A plan file read under the "disk cleanup artifact" policy (512 MiB, depth 64); a refused
// document is Parse "invalid disk cleanup artifact JSON: {reader message}".
Result<CleanupPlan> read_cleanup_plan_file(const std::filesystem::path& path);
Result<CleanupPlan> parse_cleanup_plan(std::string_view bytes);

// The candidate IDs of a selection file already read as a generic JSON value: a bare list
// of texts, or an object whose only key is `candidate_ids`. Anything else is Parse with the
// JSON reader's message. The IDs themselves are checked by plan creation.
Result<std::vector<std::string>> read_cleanup_selection(const nlohmann::json& value);
// The selection file read under the "disk cleanup selection" policy (32 MiB, depth 32); a
// key repeated in the file counts with its later occurrence.
Result<std::vector<std::string>> read_cleanup_selection_file(const std::filesystem::path& path);

}  // namespace kelvanor::disk_analyzer::cleanup
