#pragma once
// Purge: the one cleanup operation that destroys data. After the journal's retention time,
// and only with its purge token and an explicit acknowledgement, each file an apply moved
// into the recovery area is verified against the journal's snapshot once more and deleted,
// with the intent journaled durably before the deletion and the outcome after it. Files
// sent to the system Trash are never touched. Only single files are deleted: the emptied
// candidate and plan folders stay.
//
// Eligible records, visited once each in journal order: "moved_to_recovery",
// "purge_pending" (an earlier purge stopped between its intent and its outcome),
// "recovery_pending" (an apply stopped right after journaling a move) and "restore_pending"
// (a rollback stopped right after journaling a move back):
//   - a pending move whose recovery path holds nothing never happened: the record is
//     settled as "failed" in the journal and left out of the report;
//   - a pending move back is settled as rollback settles it (rollback.hpp): the file still
//     in the recovery area makes the record "moved_to_recovery" and it goes on below; the
//     file confirmed at its source makes it "restored", left out of the report; anything
//     else (paths that cannot be examined included) is reported stale with rollback's text
//     and the record left as it is;
//   - a pending purge whose recovery file is gone ("no such file", and nothing else) and
//     not waiting under a private name (below) was deleted before the stop: "purged",
//     reported as reconciled. Any other failure to
//     read it leaves the record as it is and reports it stale, never purged;
//   - everything else is revalidated (revalidate_purge); a refusal reports the record
//     stale and leaves its journal record untouched.
//
// revalidate_purge, the first failing check gives the refusal text:
//   candidate ID form                              "Configuration error: invalid cleanup candidate ID: {id}"
//   nothing found at source_path (links followed)  "original path is occupied; permanent deletion requires review"
//   recovery path has a candidate folder           "recovery path has no candidate directory"
//   ... and a plan folder above it                 "recovery path has no plan directory"
//   they are named candidate_id and plan_id        "recovery path does not match plan/candidate containment"
//   plain absolute, not protected outside the
//     default recovery folder                      "recovery path is not a plain absolute path" /
//                                                  "recovery path is protected; permanent deletion refused"
//   recovery metadata (no link followed)           "recovery file unavailable: {os error}"
//   a regular file                                 "recovery item is not a regular file"
//   length = logical_bytes = allocated_bytes       "recovery metadata or physical identity changed"
//   identity = physical_identity                   "recovery metadata or physical identity changed"
//   no other open handle (require_no_open_descriptor) its text
//   SHA-256 computed                               "recovery hash failed: {error display}"
//   SHA-256 equal                                  "recovery content changed; permanent deletion skipped"
// A record that passes becomes "purge_pending", the intent. Records go in batches
// (journal_io.hpp): one journal write carries the intents of a batch, with the outcomes of
// the batch before, before any file of the batch is deleted; the last outcomes go into a
// final write (made also when nothing was eligible). The folders of a group of deletions are
// flushed once each.
//
// Each deletion is checked after the act as well as before it, so that a name exchanged for
// another file's (rename with RENAME_EXCHANGE) right before the deletion never costs that
// file: the file's folder is opened without links and held, the entry's identity checked in
// it, the file opened there and held open until its outcome is known, the file renamed to a
// private name in that folder (kWithdrawnPrefix and 32 random hexadecimal digits, never
// replacing anything), and only when what arrived there is the held file is that private
// name removed. Another file that arrived is put back under the recovery name without
// replacing anything; the item is reported "stale" with "another file took the recovery
// file's name at the deletion (its name was exchanged); it was put back, and nothing was
// deleted", and its record returns to "moved_to_recovery" with that text. When the recovery
// name has been taken again meanwhile, the other file stays under the private name and the
// text says so: "...; its name was taken again, so it was left at {private path}, and
// nothing was deleted". Either text ends with "; the recovery file is now at {path}" when the
// held file stands under another name of the folder.
//
// The removal itself goes by name, and the private name can be exchanged for another file's
// between the check and the removal by a process that saw it appear (inotify); the removal
// then takes that file. So the deletion is decided from the held file: "purged" is written
// only when its link count fell by one at the removal (it lost that name; other hard links
// it has elsewhere keep it). Otherwise the recovery file was not deleted: the item is
// reported "purge_failed", counted failed, and its record returns to "moved_to_recovery",
// both with "another file was removed in place of the recovery file: the private name
// {private path} was exchanged for that file's right before the removal; the recovery file
// was not deleted and is now at {path}" (or "... and is no longer in {folder}" when the
// folder holds it under no name). The record is not left "purge_pending": its recovery name
// holds nothing of it, and a later purge would take that for a finished deletion.
//
// What a racer of the same user can still do (the recovery folders are the user's own, so
// only a process of the same user can write them): make purge remove one of the racer's own
// files in place of a recovery file, by exchanging the private name in that instant. Linux
// has no removal that names the file and not just its name. It cannot make purge say that a
// recovery file was deleted while its bytes survive, nor hide that another file was removed.
//
// A stop between the rename and the removal leaves the file under its private name and the
// record "purge_pending": the next purge first puts every such file back under the recovery
// name while it is vacant, and then settles the record as above (revalidated and deleted,
// or stale). One it cannot put back (the name is taken) makes the record stale with "an
// interrupted purge left {private paths} under a private name and the recovery file's name
// is taken; nothing was deleted". A removal that fails puts the file back ("purge failed and
// can be retried: {os error}"); where even that fails the record stays "purge_pending" with
// "purge failed and can be retried: {os error}; the file waits at {private path}". A check
// that cannot be made at all is handled the same way, with its error as the text, and never
// as another file: the folder or file cannot be opened (nothing moved), or what has the
// private name cannot be read (the file goes back first). Should the file held fail to tell
// after the removal whether it lost the name, no deletion is claimed: "purge_failed" in the
// report, the record "moved_to_recovery" again, both with "the private name {private path}
// was removed, but whether the recovery file lost it could not be checked: {os error};
// review {folder}".
//
// A deletion holds its folder open until the folders of its group are flushed, and two more
// descriptors while it runs: a group takes as many deletions as the process can still open
// descriptors for (relocation.hpp, group_size); one that runs out all the same is flushed
// there, and the deletion retried in the next group.
//
// Errors end the purge: verification's error; Config "purge requires the exact token and
// explicit permanent-delete acknowledgement; no files changed"; Config "recovery retention
// is active until {purge_available_at}; no files changed" (the current time equal to it
// passes); and a failure to seal or write the journal (no report; the journal on disk, or
// its previous copy, holds the item's last state).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/cleanup/journal.hpp"
#include "platform/volumes.hpp"

namespace kelvanor::common::json {
class Sink;
}

namespace kelvanor::disk_analyzer::cleanup {

inline constexpr std::string_view kPurgeDocumentType = "cleanup_purge";

struct CleanupPurgeRecord {
  std::string candidate_id;
  std::string recovery_path;
  CleanupItemStatus status = CleanupItemStatus::Stale;  // "purged", "stale" or "purge_failed"
  uint64_t allocated_bytes = 0;
  std::string message;

  bool operator==(const CleanupPurgeRecord&) const = default;
};

// The purge report ("cleanup_purge"); not sealed, never read back.
struct CleanupPurgeReport {
  std::string schema_version = std::string(kExecutionSchemaVersion);
  std::string document_type = std::string(kPurgeDocumentType);
  std::string purge_id;
  std::string execution_id;
  std::string started_at;
  std::string finished_at;
  CleanupRunStatus status = CleanupRunStatus::Complete;
  uint64_t deleted_count = 0;
  uint64_t reconciled_count = 0;
  uint64_t stale_count = 0;
  uint64_t failed_count = 0;
  uint64_t permanently_deleted_bytes = 0;
  std::optional<uint64_t> free_space_before_bytes;  // null when it cannot be measured
  std::optional<uint64_t> free_space_after_bytes;
  uint64_t observed_reclaimed_bytes = 0;
  std::vector<CleanupPurgeRecord> records;
  std::vector<std::string> limitations;

  // The pretty form, without a final line feed; Parse with the writer's message on failure.
  Result<void> serialize(common::json::Sink& sink) const;
  bool operator==(const CleanupPurgeReport&) const = default;
};

Result<std::string> purge_report_to_pretty(const CleanupPurgeReport& report);

// Changes the journal in place, deletes verified recovery files and rewrites the journal at
// `journal_path` as it goes.
Result<CleanupPurgeReport> purge_cleanup_execution(CleanupExecutionReport& journal, std::string_view token,
                                                   bool acknowledge_permanent_delete,
                                                   const std::filesystem::path& journal_path);

// A file about to be deleted first takes a private name in its own folder: this prefix and
// 32 random hexadecimal digits.
inline constexpr std::string_view kWithdrawnPrefix = ".kelvanor-purge-";

// Test points of a deletion (base/fault_points.hpp).
enum class PurgeFaultPoint {
  BeforeRemove,  // the file is verified, the intent journaled; an errno here fails the removal
  Withdrawn,     // a file has the private name, not yet examined there; an errno here fails the look
  Examined,      // the file under the private name is the verified one; its removal is next (a
                 // point to stop at only)
  Removed,       // the private name is removed, not yet confirmed from the file; its folder is not
                 // flushed (a point to stop at only)
};

// Nothing when the record's recovery file may be deleted, else the refusal text. The scope
// roots decide which protected recovery folder is the default one.
std::optional<std::string> revalidate_purge(const CleanupActionRecord& record, std::string_view plan_id,
                                            std::span<const std::string> scope_roots);

// Nothing when the probe finds no other handle, else "permanent purge skipped because the
// file is open: {detail} ({provider})" or "... because open-file state is unknown: ...".
std::optional<std::string> require_no_open_descriptor(const std::filesystem::path& path);

// The available bytes of the disks that hold the paths, each disk counted once (the deepest
// mount point that contains a path, the later of equally deep ones); nothing when no disk
// holds any of them or the disks cannot be listed.
std::optional<uint64_t> total_available_space(std::span<const std::filesystem::path> paths);
// The same over a list of disks already read.
std::optional<uint64_t> total_available_space(std::span<const std::filesystem::path> paths,
                                              std::span<const platform::volumes::MountedVolume> volumes);

}  // namespace kelvanor::disk_analyzer::cleanup
