#pragma once
// Cleanup apply: carries out a sealed plan after the user repeated its confirmation token.
// Nothing is ever deleted: each file is renamed into the recovery path the plan fixed for
// it, or handed to the system Trash. The execution journal (journal.hpp) is created before
// any file is touched, and no file moves before the journal on disk says it is about to.
//
// Items go in plan order, in batches (journal_io.hpp): the first holds one item, each next
// one as many as are done already, at least a sixteenth of the plan. For each item of a
// batch, in memory:
//   1. revalidate the source against the plan's snapshot (revalidate_source below), else
//      "stale";
//   2. "revalidated"; then probe for another process holding the file open: "open" or an
//      undetermined answer makes the item "stale" and the file stays;
//   3. Trash items: "trash_pending";
//   4. recovery items: the recovery folders are made (else "failed"; the folder holding the
//      candidate folders is flushed once for the batch), the destination must be vacant
//      (else "stale"; "failed" with the error's display when that cannot be checked), then
//      "recovery_pending".
// One journal write then carries these states, together with the outcomes of the batch
// before, and only then does anything of the batch move:
//   - Trash items: the source's folder is opened without links and held, and it and the
//     file are compared with their snapshot identities in it (a mismatch makes the item
//     "stale" with revalidation's text and nothing moves); the adapter gets the held folder
//     and the verified identity and moves the name only while it still leads to that file,
//     so a folder exchanged for another after revalidation never sends another file to the
//     Trash. Then "moved_to_system_trash", or "failed" when the adapter refused and the
//     source is intact, or still "trash_pending" (counted failed) when it refused and the
//     source no longer matches, for reconciliation to examine. When the adapter tells that
//     nothing of the planned file moved (the name led to another file before the move, or
//     another file took it at the move and was put back or left where its text says), the
//     item is "stale";
//   - recovery items, a group at a time: each source is checked the same way in its held
//     folder and renamed without replacing anything (a file system without a no-replace
//     rename makes the item "failed"); the folders of the group are flushed once each; each
//     moved file is verified in the held recovery folder and recorded "moved_to_recovery",
//     or put back ("stale") when it does not match its snapshot. A move holds three
//     descriptors until its group is flushed (both folders and the file), so a group takes
//     as many items as the process can still open descriptors for (relocation.hpp,
//     group_size); one that runs out all the same ends there, and the item opens the next
//     group. Under any limit on open files every item is thus tried; an item that finds no
//     descriptor even alone is "stale" with "source unavailable: Too many open files (os
//     error 24)".
// Their outcomes go into the next write; the last batch's into the final one, with the run
// status. A stop anywhere leaves intents ("recovery_pending", "trash_pending") that rollback,
// purge and reconciliation settle from what is on disk. When a write that carries outcomes
// fails, the moves of that batch are undone (where nothing took a source's name meanwhile and
// the planned file still has its recovery name; an undo is checked after the act like every
// move) and those items recorded "failed", the next batch's intents are taken back, and one
// more write is tried before apply ends with the error.
//
// The guarantee against a name exchanged for another file's (rename with RENAME_EXCHANGE)
// around the move: every move is checked after the act as well as before it, and the check
// after it is made on the file itself, never on a name. The planned file is opened in its
// held folder at its last check and held open across the rename; afterwards its identity is
// looked for under the recovery name, else among the names of the held recovery folder and
// of the held source folder.
//   - It is in the recovery folder: apply moved it. Its content is compared with the
//     snapshot through the held descriptor, and it is "moved_to_recovery". When someone
//     renamed it there after it arrived (a process that saw the recovery name appear and
//     exchanged it at once with a file of its own), it stays where they put it, and so does
//     their file under the recovery name: the message names where the planned file is. A
//     planned file that arrived but no longer matches its snapshot is put back to its
//     source, and that move is decided from the held file the same way.
//   - It is still in the source folder, or in neither folder: the source name was exchanged
//     for another file's just before the rename, which took that file. It is put back where
//     it came from without replacing anything, and the item is "stale"; when that name has
//     been taken again meanwhile, the other file is neither replaced nor removed but left
//     where it arrived, and the item's message says where.
// So a file that apply did not take from the source folder never goes there, and
// "moved_to_recovery" and "moved_to_system_trash" are written only for the verified file;
// a stop between a move and its check leaves only the intent on disk. A look that cannot be
// made at all (no descriptor left to list a folder, an I/O error) proves nothing about the
// file: what arrived under the recovery name is put back like a file that failed its check,
// and the record names that error ("файл изменился в момент переноса и возвращён: Too many
// open files (os error 24)"), never a changed file or identity.
//
// What a racer of the same user can still do (the folders are the user's own, so only a
// process of the same user can write them): exchange a name with a file outside both held
// folders right after the rename. That looks exactly like a name exchanged just before it
// (the planned file is then in neither folder), so the racer's file that took the recovery
// name is moved to the source name, as a file exchanged before the move would be put back.
// The record is then "stale" with that reason: no record claims a move, or a place, that
// the file held does not show.
//
// Refusals before anything is created (Config unless noted):
//   the plan fails verification                     verify_cleanup_plan's error
//   retention above 3650 days                       "cleanup recovery retention cannot exceed 3650 days"
//   token differs from the plan's (byte for byte)   "cleanup confirmation token is missing or incorrect; no files changed"
//   anything at the journal path (even a link)      "cleanup journal already exists: {path}"
// Later errors end apply with the journal as last written: the first write's error, a
// recovery path without a folder ("recovery path has no parent directory"), and failures
// to seal or write a later version. Item outcomes are never errors.
//
// Item messages (Russian texts are shown to users as they are; {} is filled as noted):
//   "запланирован безопасный перенос", "снимок файла повторно подтверждён",
//   "снимок подтверждён; открытый дескриптор не обнаружен ({provider})",
//   "файл открыт другим процессом; перенос пропущен: {detail} ({provider})",
//   "состояние открытого файла нельзя надёжно определить; перенос пропущен: {detail} ({provider})",
//   "намерение переноса в системную Корзину записано до вызова адаптера",
//   "системная Корзина не приняла файл; исходник сохранён: {adapter text}",
//   "адаптер вернул ошибку, а исходный снимок больше не подтверждается; состояние оставлено
//     trash_pending для ручной сверки пути и Корзины: {adapter text}",
//   "recovery destination appeared after plan creation",
//   "намерение переноса в Kelvanor Recovery записано до переименования",
//   "атомарный перенос не выполнен: {error}", "файл атомарно перемещён в Kelvanor Recovery",
//   "файл атомарно перемещён в Kelvanor Recovery; затем другой процесс переименовал его:
//     {where it is now}",
//   "файл изменился в момент переноса и возвращён: {reason, os error or adapter text}" (the
//     planned file renamed in its source folder right after it was put back: "...: {reason};
//     another process then renamed it to {where it is now}"; where it went after the put-back
//     cannot be looked for: "...: {reason}; the file put back could not be looked for: {os
//     error}"),
//   "файл изменился в момент переноса; автоматический возврат не удался: {reason}; the file
//     that arrived was left at {recovery path, or where it was found}" (the planned file
//     lost from both folders while it was put back: "...: {reason}; the file that arrived
//     is no longer in {recovery folder} or {source folder}"; a Trash item: "...: {adapter
//     text}"),
//   the adapter's own text when the name led to another file before the Trash move,
//   "файл перемещён в Kelvanor Recovery, но перенос не удалось сделать надёжным; запись
//     оставлена recovery_pending для отката: {error}",
//   "journal update failed; file was returned to its original path" (renamed in its source
//     folder right after: "...; another process then renamed it to {where it is now}"),
// and the reasons of revalidate_source.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "disk_analyzer/cleanup/journal.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/open_files.hpp"
#include "disk_analyzer/trash.hpp"

namespace kelvanor::disk_analyzer::cleanup {

inline constexpr uint64_t kDefaultRetentionDays = 7;
inline constexpr uint64_t kMaxRetentionDays = 3650;

// The open-file probe and the Trash mover apply calls; tests substitute both. The mover gets
// the verified file in its held folder (platform/trash.hpp) and must act on nothing else.
using OpenFileProbe = std::function<open_files::OpenFileCheck(const std::filesystem::path&)>;
using TrashMover =
    std::function<std::expected<trash::TrashMoveResult, trash::TrashRefusal>(const platform::trash::HeldFile&)>;

// The entry point: the real probe and the real Trash.
Result<CleanupExecutionReport> execute_cleanup_plan_with_retention(const CleanupPlan& plan, std::string_view token,
                                                                   const std::filesystem::path& journal_path,
                                                                   uint64_t retention_days);
// The same with a retention of 7 days.
Result<CleanupExecutionReport> execute_cleanup_plan(const CleanupPlan& plan, std::string_view token,
                                                    const std::filesystem::path& journal_path);
// The apply body.
Result<CleanupExecutionReport> execute_cleanup_plan_with_retention_probe_and_trash(
    const CleanupPlan& plan, std::string_view token, const std::filesystem::path& journal_path,
    uint64_t retention_days, const OpenFileProbe& probe, const TrashMover& move_to_trash);

// The source of an item against its snapshot; the reason of the first failing test:
//   protected class, category or canonical path  "protected policy rejected the item during execution"
//   metadata of source_path (no link followed)    "source unavailable: {os error}"
//   a folder or link                              "source is no longer a regular file"
//   canonical path                                "source cannot be resolved: {os error}"
//   canonical text = canonical_source_path        "source path now resolves to a different file"
//   inside a scope root                           "source escaped the analyzed scope"
//   a parent folder                               "source has no parent directory"
//   parent metadata (links followed)              "parent unavailable: {os error}"
//   parent identity                               "source parent directory changed after plan creation"
//   size, whole-second time, file identity        "source metadata changed after plan creation"
//   SHA-256 computed                              "source hash failed: {error display}"
//   SHA-256 equal                                 "source content changed after plan creation"
// The file hashed must be the one whose metadata was compared, else the metadata reason.
// Reads metadata and content only.
TextResult<void> revalidate_source(const CleanupPlanItem& item, std::span<const std::string> scope_roots);

// The file now at the item's recovery path against the snapshot:
//   metadata (no link followed)                   the os error text alone
//   a regular file of the planned size and identity "recovery file identity does not match the plan snapshot"
//   SHA-256 computed                              the error display alone
//   SHA-256 equal                                 "recovery file content does not match the plan snapshot"
TextResult<void> validate_moved_file(const CleanupPlanItem& item);

// The record becomes "stale" (or "failed") with the reason as its message, and the matching
// counter rises by one.
void mark_stale(CleanupExecutionReport& journal, size_t index, std::string reason);
void mark_failed(CleanupExecutionReport& journal, size_t index, std::string reason);

}  // namespace kelvanor::disk_analyzer::cleanup
