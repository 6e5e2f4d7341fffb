#pragma once
// Trusting and storing execution journals.
//
// verify_execution is the gate rollback, purge and Trash reconciliation pass a journal
// through before they use it (apply creates journals and does not verify them). It reads no
// file and changes nothing; the checks, in order, and their Config texts:
//   schema "1.0".."1.4", type "cleanup_execution"   "unsupported cleanup execution schema or document type"
//   recomputed digest equals integrity_sha256       "cleanup journal integrity check failed"
//   execution_id and plan_id are UUIDs,
//     planned_count = number of records             "cleanup journal identifiers or item count are invalid"
//   (schema 1.3 and 1.4) trash_pending_count =
//     Trash records in state "trash_pending"        "cleanup journal Trash pending count is inconsistent"
//   tokens derived from execution_id,
//     purge_available_at an RFC 3339 time           "cleanup journal confirmation tokens or retention time are invalid"
// A digest that cannot be computed is returned as it came (Parse).
//
// Writing. Journals are only ever written whole, as the pretty form and one line feed, so
// that a stop at any moment leaves a complete sealed version on disk. A write that seals
// encodes the journal once: the compact text the digest is taken over is laid out as the
// pretty form the file holds.
//   - the first write fills a temporary file beside the journal (named as below) and
//     flushes it, then gives it the journal's name without replacing anything (nothing may
//     exist under the name) and flushes the folder, so the name holds nothing or the whole
//     journal at every moment; a failure removes the temporary file, and a stop leaves at
//     most that file, under a name of its own that no later write takes;
//   - every later write puts the new version into a temporary file beside the journal
//     ("." + name + "." + 32 hexadecimal digits + ".tmp") and flushes it, copies the current
//     journal to name + ".previous" (replacing the copy durably), removes the journal and
//     flushes the folder, then renames the temporary file to the journal's name without
//     replacing anything and flushes the folder again.
// A stop between the removal and the rename leaves no journal but the previous version
// complete under ".previous" and the new one under the temporary name; readers that recover
// (rollback and purge) fall back to the copy. Temporary files of failed writes are left
// behind (each write uses a fresh name); the copy is never removed. {name} is the journal's
// file name when it is UTF-8, else "cleanup-journal.json".
//
// Errors: operating-system failures are Io; a failure while the JSON text itself is written
// is Parse with the writer's message. What was done before a failure stays done.
//
// Nothing is locked: two processes writing one journal at the same time are not
// coordinated.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "disk_analyzer/cleanup/journal.hpp"
#include "platform/time.hpp"

namespace kelvanor::disk_analyzer::cleanup {

Result<void> verify_execution(const CleanupExecutionReport& journal);

// Stores a fresh digest in `integrity_sha256`; on a digest error the journal is unchanged.
Result<void> seal_execution(CleanupExecutionReport& journal);

// A new file (created exclusively, mode 0600) holding the pretty form and one line feed,
// flushed. A file created before a failure stays, possibly incomplete: the temporary file of
// a replace.
Result<void> write_private_json_file(const std::filesystem::path& path, const CleanupExecutionReport& journal);
// The first write of a journal (mode 0600), as described above: missing parent folders are
// created first; an occupied name fails with EEXIST and is left as it is.
Result<void> write_json_synced_new(const std::filesystem::path& path, const CleanupExecutionReport& journal);
// Every later write (the replace described above).
Result<void> write_json_synced(const std::filesystem::path& path, const CleanupExecutionReport& journal);
// Seals the journal (a fresh `integrity_sha256`) and replaces the file with it, encoding the
// journal once; the file holds the same bytes as seal_execution then write_json_synced give.
Result<void> seal_and_write_json_synced(const std::filesystem::path& path, CleanupExecutionReport& journal);

// Batches. Apply, rollback and purge journal the intents of a batch of items in one write,
// act on the batch, and carry its outcomes in the next write together with the intents of
// the next batch (the last outcomes in the final write). Intent before action holds for
// every item; a stop anywhere leaves intents that the next run settles from what is on disk.
// A batch holds as many items as are already done (it doubles as the run goes), at least one
// and at least 1/kBatchesAtLeast of the run, so a run of any size makes a handful of writes
// of the whole journal and the bytes written grow in step with the number of items.
inline constexpr size_t kBatchesAtLeast = 16;
// The size of the batch that starts after `done` of `total` items (0 when none is left).
size_t next_batch_size(size_t done, size_t total);

// The journal path with its file name replaced by {name} + ".previous". Touches no file.
std::filesystem::path journal_backup_path(const std::filesystem::path& journal_path);
// The temporary file a replace writes: "." + {name} + "." + `unique` + ".tmp" beside it.
std::filesystem::path journal_temp_path(const std::filesystem::path& journal_path, std::string_view unique);

// A file time as whole seconds since 1970-01-01T00:00:00Z, the fraction dropped; nothing
// before that instant.
std::optional<uint64_t> modified_at_unix(platform::time::Instant file_time);

// Test points of the journal writes (base/fault_points.hpp), in the order a write meets
// them; an errno returned there fails the write with it.
enum class JournalFaultPoint {
  Created,       // first write: the journal is whole under its name, and the name is durable
  TempWritten,   // replace: the new version is complete and flushed under its temporary name
  BackupCopied,  // replace: the previous copy is durable
  Removed,       // replace: the journal is removed and its folder flushed
  Renamed,       // replace: the new version has the journal's name; the folder is not flushed
  Durable,       // replace: the folder is flushed; the write is complete
};

// The journal as rollback and purge read it: when the journal cannot be read, and its path
// is neither a folder nor a link (a missing path qualifies), and the ".previous" copy
// exists, `warn` receives "Primary cleanup journal is unreadable; using previous snapshot:
// {copy}" and the copy is read instead, its result returned. Otherwise the first read's
// error. Reconciliation reads the journal itself, without this fallback.
Result<CleanupExecutionReport> read_execution_with_fallback(const std::filesystem::path& path,
                                                            const std::function<void(std::string_view)>& warn);

}  // namespace kelvanor::disk_analyzer::cleanup
