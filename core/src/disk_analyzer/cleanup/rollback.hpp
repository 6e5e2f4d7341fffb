#pragma once
// Rollback: brings the files an apply moved into the recovery area back to where they came
// from, after the user repeated the journal's rollback token, and never overwrites anything
// found there. Files sent to the system Trash are restored through the Trash, not here.
//
// Records handled, in journal order: "moved_to_recovery", "recovery_pending" (the rename
// into the recovery area was journaled but its outcome was not) and "restore_pending" (an
// earlier rollback journaled a move back and stopped before its outcome). Pending records
// are first settled by what stands on disk:
//   - a "recovery_pending" record whose recovery path holds nothing never moved: it becomes
//     "failed" in the journal and stays out of the report;
//   - a "restore_pending" record whose file (its identity) is still in the recovery area was
//     never moved back: it is handled as "moved_to_recovery" (message "the interrupted
//     rollback never moved the file back; it is still in the recovery area" until its
//     outcome replaces it);
//   - one whose file stands at its source path with its recorded identity and content was
//     moved back: "restored" ("подтверждено завершение отката после прерванной записи
//     журнала"), reported restored with "reconciled: the file is already back at its
//     original path";
//   - any other is left "restore_pending" and reported stale with "the interrupted rollback
//     left the file neither in the recovery area nor at its original path with its recorded
//     identity and content; review both paths";
//   - one whose paths cannot be examined (an error other than absence, such as no descriptor
//     left) is left "restore_pending" and reported stale with "the interrupted rollback could
//     not be checked: {os error}".
// Every other record goes through the tests below; the first that fails gives the reason,
// the record keeps its status with the reason as message and counts as stale:
//   nothing at all at source_path (no link followed)    "original path is occupied; rollback will not overwrite it"
//   source_path not protected                           "original path is now protected"
//   both paths plain absolute, recovery path not
//     protected outside the default recovery folder     "recovery path is not a plain absolute path" /
//                                                       "recovery path is protected; rollback skipped"
//   source_path has a parent folder                     "original path has no parent"
//   the parent resolves                                 "original parent is unavailable: {os error}"
//   ... inside a scope root of the journal              "original parent escaped the analyzed scope"
//   its metadata readable                               "original parent metadata unavailable: {os error}"
//   its identity is the recorded parent's               "original parent directory changed; rollback skipped"
//   recovery metadata readable (no link followed)       "recovery file unavailable: {os error}"
//   a regular file                                      "recovery item is not a regular file"
//   its identity is the recorded file's                 "recovery file identity changed; rollback skipped"
//   SHA-256 computed                                    "recovery hash failed: {error display}"
//   SHA-256 equal                                       "recovery content changed; rollback skipped"
// A record that passes becomes "restore_pending" ("намерение вернуть файл в исходный путь
// записано до переименования"): the intent. Records go in batches (journal_io.hpp); one
// journal write carries the intents of a batch, with the outcomes of the batch before,
// before any file of the batch moves. Then, a group at a time, both folders of each record
// are opened without links and held, the source folder is compared with its recorded
// identity, the file is opened in the recovery folder, compared with its recorded identity
// and held open, it is renamed back without replacing, and the folders of the group are
// flushed once each. These checks fail as the tests above do ("original parent is
// unavailable: {os error}", "original parent metadata unavailable: {os error}", "original
// parent directory changed; rollback skipped", "recovery file unavailable: {os error}",
// "recovery file identity changed; rollback skipped"). A move holds three descriptors until
// its group is flushed, so a group takes as many records as the process can still open
// descriptors for (relocation.hpp, group_size), and one that runs out all the same ends
// there, the record opening the next group. Where the file went is then told from the file
// held, never from the source name: a process that sees that name appear can exchange it at
// once with a file of its own.
//   - The file is under the source name: "restored" ("файл восстановлен в исходный путь";
//     report "восстановлен без перезаписи").
//   - It is in the source folder under another name (someone renamed it after it arrived):
//     the move back is done, and "restored" with "файл восстановлен в исходный путь; затем
//     другой процесс переименовал его: {where it is now}" (report "восстановлен без
//     перезаписи; затем другой процесс переименовал его: {where it is now}"). The file that
//     took the source name is not touched: rollback never moves a file into the recovery area
//     that it did not take from there.
//   - It is still in the recovery folder, or in neither folder: the recovery name was
//     exchanged for another file's just before the rename, which took that file. It is put
//     back into the recovery area without replacing anything and the record counts as stale
//     ("recovery file identity changed; rollback skipped"); when that name has been taken
//     again, the other file is left at the source, the record stays "restore_pending" and
//     counts as stale, with "another file reached the original path in place of the recovery
//     file (its name was exchanged at the move back); its name in the recovery area was taken
//     again, so it was left at {source_path}; nothing of this record was restored; review both
//     paths".
//   - Where it went cannot be looked for at all (no descriptor left to list a folder, an I/O
//     error): what reached the source name goes back to the recovery name as after a failed
//     check, the record is "moved_to_recovery" and counts as stale with "the move back could
//     not be checked, so the file was returned to the recovery area: {os error}"; when that
//     name has been taken again, it stays, the record stays "restore_pending" and counts as
//     stale with "the move back could not be checked: {os error}; its name in the recovery
//     area was taken again, so the file that reached the original path was left at
//     {source_path}; review both paths".
// A failed rename counts as failed: "restore failed: {os error}", the record
// "moved_to_recovery" again; a flush that failed after the rename leaves the record
// "restore_pending" (the next run settles it).
//
// What a racer of the same user can still do (the folders are the user's own): exchange the
// source name, right after the move back, with a file outside both held folders. That looks
// exactly like a recovery name exchanged just before the move (the file held is then in
// neither folder), so the racer's file is moved into the recovery name as the file the
// rename took from there; the record keeps "moved_to_recovery" with "recovery file identity
// changed; rollback skipped", which is what then stands at the recovery name, and cannot say
// where the planned file went. It never says "restored" for a file that the file held does
// not show in the source folder.
//
// The outcomes go into the next write, the last batch's into a final write (made also when
// nothing was eligible). The journal's run status, counters and byte totals keep apply's
// values.
//
// Errors end the rollback: verification's error, Config "rollback confirmation token is
// missing or incorrect; no files changed" (byte-for-byte comparison; empty fails), and a
// failure to seal or write the journal (the file then holds the last version written).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/cleanup/journal.hpp"

namespace kelvanor::common::json {
class Sink;
}

namespace kelvanor::disk_analyzer::cleanup {

inline constexpr std::string_view kRollbackDocumentType = "cleanup_rollback";

struct CleanupRollbackRecord {
  std::string candidate_id;
  std::string source_path;
  std::string recovery_path;
  CleanupItemStatus status = CleanupItemStatus::RestoreFailed;  // "restored" or "restore_failed"
  std::string message;

  bool operator==(const CleanupRollbackRecord&) const = default;
};

// The rollback report ("cleanup_rollback"); not sealed, never read back.
struct CleanupRollbackReport {
  std::string schema_version = std::string(kExecutionSchemaVersion);
  std::string document_type = std::string(kRollbackDocumentType);
  std::string rollback_id;
  std::string execution_id;
  std::string started_at;
  std::string finished_at;
  CleanupRunStatus status = CleanupRunStatus::Complete;
  uint64_t restored_count = 0;
  uint64_t stale_count = 0;
  uint64_t failed_count = 0;
  std::vector<CleanupRollbackRecord> records;

  // The pretty form, without a final line feed; Parse with the writer's message on failure.
  Result<void> serialize(common::json::Sink& sink) const;
  bool operator==(const CleanupRollbackReport&) const = default;
};

Result<std::string> rollback_report_to_pretty(const CleanupRollbackReport& report);

// Changes the journal in place and rewrites it at `journal_path` as it goes.
Result<CleanupRollbackReport> rollback_cleanup_execution(CleanupExecutionReport& journal, std::string_view token,
                                                         const std::filesystem::path& journal_path);

}  // namespace kelvanor::disk_analyzer::cleanup
