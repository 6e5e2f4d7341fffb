#pragma once
// The execution journal: the durable record of one cleanup apply, and the document that
// rollback, purge and Trash reconciliation later act on. Apply creates it before any file is
// touched and rewrites it after every change of an item's state, so the file on disk always
// says what is about to be done and what was done.
//
// Sealing: `integrity_sha256` is the SHA-256 of the compact text of the journal written with
// that one field empty. It is computed from the values, so re-indenting or reordering a
// journal file keeps it valid while any changed value breaks it. Like the plan's seal, it
// can be recomputed by anyone who edits the file: rollback and purge check each path again
// before they act on it and never trust a record because the seal holds.
//
// Tokens: the first 12 characters of `execution_id` without hyphens, upper-cased, follow
// "ROLLBACK-" and "PURGE-"; a user repeats them to undo or to purge the run.
//
// Text forms. The compact form has no white space, members in the order of the records
// below and numbers in plain decimal; texts escape only the quote, the backslash and
// characters below U+0020. The pretty form (the file, followed by one line feed) indents by
// two spaces. Members with a default are written only when they differ from it, so a
// journal that lacks them keeps its digest: the open-file and Trash counters and
// `moved_to_trash_bytes` when 0, a record's `open_file_check` in state "legacy_unchecked",
// and an absent `trash_provider` (null in a file reads as absent).
//
// Reading is strict: an unknown or repeated key is refused at both levels, a member without
// a default must be present, and nothing but white space may follow the document.
//
// Item states. Besides the states a run settles in, some record an intent before the step
// that cannot be taken back within the run: "trash_pending" before the Trash adapter is
// called, "recovery_pending" before a file is renamed into the recovery area,
// "restore_pending" before rollback renames it back, and "purge_pending" before purge
// deletes it. A crash right after such a step therefore leaves a record that says the file
// may have moved, never one that claims it did not; the next rollback or purge settles it by
// what it finds on disk.
//
// The JSON field tables live in journal.cpp only; use the functions below.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/open_files.hpp"

namespace kelvanor::common::json {
class Sink;
class TextReader;
}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::cleanup {

inline constexpr std::string_view kExecutionSchemaVersion = "1.4";
inline constexpr std::string_view kExecutionDocumentType = "cleanup_execution";
inline constexpr std::string_view kRollbackTokenPrefix = "ROLLBACK-";
inline constexpr std::string_view kPurgeTokenPrefix = "PURGE-";
// Characters of the execution ID a token carries.
inline constexpr size_t kExecutionTokenDigits = 12;

enum class CleanupItemStatus : uint8_t {
  Planned,             // the journal was created; nothing was done to the item yet
  Revalidated,         // the source passed revalidation; the probe and the move follow
  TrashPending,        // the Trash move is journaled; its outcome is not confirmed
  MovedToRecovery,     // the file is in the recovery area
  MovedToSystemTrash,  // the file went to the Trash and is gone from its place
  Skipped,             // kept in the vocabulary; nothing sets it
  Stale,               // the file no longer matched its snapshot, or was open
  Failed,              // the move failed
  Restored,            // rollback moved the file back
  RestoreFailed,       // rollback could not move it back (reports only)
  PurgePending,        // the permanent deletion is journaled; the file may still exist
  Purged,              // the recovery copy was deleted
  PurgeFailed,         // the deletion failed (reports only)
  RecoveryPending,     // the rename into the recovery area is journaled; it may have happened
  RestorePending,      // the rename back to the source is journaled; it may have happened
};
inline constexpr std::array<std::string_view, 15> kCleanupItemStatusNames = {
    "planned",       "revalidated", "trash_pending", "moved_to_recovery", "moved_to_system_trash",
    "skipped",       "stale",       "failed",        "restored",          "restore_failed",
    "purge_pending", "purged",      "purge_failed",  "recovery_pending",  "restore_pending"};

enum class CleanupRunStatus : uint8_t { Complete, Partial, Failed };
inline constexpr std::array<std::string_view, 3> kCleanupRunStatusNames = {"complete", "partial", "failed"};

inline constexpr std::string_view json_name(CleanupItemStatus v) {
  return kCleanupItemStatusNames[static_cast<size_t>(v)];
}
inline constexpr std::string_view json_name(CleanupRunStatus v) {
  return kCleanupRunStatusNames[static_cast<size_t>(v)];
}
// "Complete", "Partial", "Failed": the human summary of a run.
std::string_view display_name(CleanupRunStatus v);

// One planned file and what happened to it.
struct CleanupActionRecord {
  std::string candidate_id;
  std::string source_path;    // the plan item's canonical source path
  std::string recovery_path;  // empty for a Trash item
  CleanupItemStatus status = CleanupItemStatus::Planned;
  CleanupAction action = CleanupAction::MoveToRecovery;
  uint64_t logical_bytes = 0;
  uint64_t allocated_bytes = 0;
  std::string physical_identity;
  std::string parent_identity;
  std::string content_sha256;
  open_files::OpenFileCheck open_file_check = legacy_unchecked();
  std::optional<std::string> trash_provider;
  std::string message;

  // The check of a record that carries none (state "legacy_unchecked", empty texts).
  static open_files::OpenFileCheck legacy_unchecked() {
    return {open_files::OpenFileState::LegacyUnchecked, "", ""};
  }
  bool operator==(const CleanupActionRecord&) const = default;
};

// The journal document ("cleanup_execution").
struct CleanupExecutionReport {
  std::string schema_version = std::string(kExecutionSchemaVersion);
  std::string document_type = std::string(kExecutionDocumentType);
  std::string execution_id;
  std::string plan_id;
  std::string plan_integrity_sha256;
  std::string started_at;
  std::string finished_at;
  CleanupRunStatus status = CleanupRunStatus::Partial;
  std::vector<std::string> scope_roots;
  uint64_t planned_count = 0;
  uint64_t moved_count = 0;
  uint64_t stale_count = 0;
  uint64_t failed_count = 0;
  uint64_t open_file_count = 0;
  uint64_t open_file_unknown_count = 0;
  uint64_t moved_to_recovery_count = 0;
  uint64_t moved_to_trash_count = 0;
  uint64_t trash_pending_count = 0;
  uint64_t potential_bytes = 0;
  uint64_t moved_to_recovery_bytes = 0;
  uint64_t moved_to_trash_bytes = 0;
  uint64_t actual_reclaimed_bytes = 0;
  std::vector<CleanupActionRecord> records;
  std::string rollback_token;
  std::string purge_available_at;
  std::string purge_token;
  std::string integrity_sha256;

  // The pretty form, without a final line feed, into a memory buffer or an open file. A
  // failure of the writer or of the sink is Parse with the writer's message.
  Result<void> serialize(common::json::Sink& sink) const;
  bool operator==(const CleanupExecutionReport&) const = default;
};

// The digest of the journal's compact form with `integrity_sha256` written empty, as 64
// lowercase hexadecimal characters; Parse with the writer's message when it cannot be
// produced.
Result<std::string> calculate_execution_integrity(const CleanupExecutionReport& journal);

// The 12 token characters of an execution ID (hyphens removed, first 12, ASCII upper case);
// nothing when fewer remain.
std::optional<std::string> execution_token_suffix(std::string_view execution_id);

// The pretty and compact forms as text (no final line feed).
Result<std::string> execution_to_pretty(const CleanupExecutionReport& journal);
Result<std::string> execution_to_compact(const CleanupExecutionReport& journal);
// The digest's input: the compact form with `integrity_sha256` written empty.
Result<std::string> execution_to_compact_for_seal(const CleanupExecutionReport& journal);

// The strict document reader, for the bounded JSON input.
bool read_cleanup_execution(common::json::TextReader& reader, CleanupExecutionReport& out);
// A journal read under the "disk cleanup artifact" policy (512 MiB, depth 64); a refused
// document is Parse "invalid disk cleanup artifact JSON: {reader message}".
Result<CleanupExecutionReport> read_cleanup_execution_file(const std::filesystem::path& path);
Result<CleanupExecutionReport> parse_cleanup_execution(std::string_view bytes);

}  // namespace kelvanor::disk_analyzer::cleanup
