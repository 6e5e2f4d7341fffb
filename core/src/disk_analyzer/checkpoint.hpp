#pragma once
// Analysis checkpoints: one sealed JSON file that records how far a long disk analysis has
// come, so that an interrupted analysis resumes after its inventory walk and a finished one
// returns its report at once.
//
// Threat model. The file lies at a path the user names, usually in a folder other programs
// can write to, and is read back by a later process. It may have been edited, truncated,
// replaced by a link or a folder, or written by another build. Every document read is
// therefore checked before anything uses it: bounded reading (a regular file reached
// without a final link, at most 512 MiB, nesting at most 64), strict shape, then seven
// checks in a fixed order (validate_document). The seal is a SHA-256 over a canonical
// compact rendering; it detects accidental damage and edits made without recomputing it,
// and proves nothing about who wrote the file: the analysis still revalidates every stored
// file record against the disk before trusting it.
//
// Durability. Every change rewrites the whole document through a new temporary file in the
// checkpoint's folder, flushed to stable storage, then moves the old version to the backup
// name "{name}.previous" and the new one into place, never replacing a name that another
// writer took in between, and flushes the folder. At every moment the folder holds a sealed
// version under the checkpoint's name or, for the moment of a replace, under the backup
// name; open() puts a lone backup back. The temporary file of an interrupted replace is
// left where it is, never deleted by the store.
//
// Memory. A checkpoint may hold the inventory of a whole disk. The seal is computed by
// streaming the canonical text into the hash and the file by streaming the text into the
// open file; the document is never rendered into one buffer. Reading holds the file's bytes
// once while the document is built from them.
//
// Errors (KelvanorError):
//   Config  a refused path, an existing path at create, a destination that is not a regular
//           file, a written file over the byte limit, and each failed validation check
//           (texts below, exact);
//   Parse   every failure of the bounded reader, a value that has no JSON text (a path that
//           is not UTF-8) while sealing or writing, and an I/O failure while the JSON text is
//           written (the writer's message);
//   Io      look-ups, folder creation, opens, flushes, renames and deletions.
//
//   auto store = AnalysisCheckpointStore::create(path, config);   // phase "prepared", on disk
//   if (!store) return store.error();
//   store->record_progress(event, elapsed_ms);                    // while walking
//   store->record_inventory(std::move(inventory), elapsed_ms);    // once, after the walk
//   store->record_complete(report);                               // at the end
//   auto again = AnalysisCheckpointStore::open(path);             // validated, backup restored

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/file_records.hpp"
#include "disk_analyzer/models.hpp"
#include "platform/files.hpp"

namespace kelvanor::disk_analyzer::checkpoint {

namespace fs = std::filesystem;

inline constexpr std::string_view kCheckpointSchemaVersion = "1.0";
inline constexpr std::string_view kCheckpointDocumentType = "kelvanor.disk-analysis.checkpoint";
// The largest checkpoint file that is written or read.
inline constexpr uint64_t kCheckpointMaxBytes = 536'870'912;
inline constexpr std::string_view kBackupSuffix = ".previous";

// How far an analysis has come; each phase fixes which payload the document carries.
enum class CheckpointPhase : uint8_t {
  Prepared,           // created; the walk has not finished (no payload)
  InventoryComplete,  // the walk's result is stored (`inventory`)
  Complete,           // the final report is stored (`final_report`)
};
inline constexpr std::array<std::string_view, 3> kCheckpointPhaseNames = {"prepared", "inventory_complete",
                                                                         "complete"};

// What a request asks of the checkpoint: "--checkpoint FILE" creates, "--resume-checkpoint
// FILE" resumes.
enum class CheckpointMode : uint8_t { Create, Resume };
inline constexpr std::array<std::string_view, 2> kCheckpointModeNames = {"create", "resume"};

inline constexpr std::string_view json_name(CheckpointPhase v) { return kCheckpointPhaseNames[static_cast<size_t>(v)]; }
inline constexpr std::string_view json_name(CheckpointMode v) { return kCheckpointModeNames[static_cast<size_t>(v)]; }

// The checkpoint request that travels in the worker request (null when none is wanted).
struct CheckpointControl {
  CheckpointMode mode = CheckpointMode::Create;
  std::string path;

  bool operator==(const CheckpointControl&) const = default;
};

// The state of an analysis at the end of its inventory walk.
struct InventoryCheckpoint {
  models::AnalysisStats stats;
  std::vector<models::DiskCandidate> candidates;
  std::vector<models::AnalysisIssue> issues;
  std::map<std::string, uint64_t> category_bytes;  // keys in ascending byte order
  std::vector<FileRecord> file_records;
  std::vector<models::DirectoryUsageSummary> top_directories;
  uint64_t top_directories_total_count = 0;

  bool operator==(const InventoryCheckpoint&) const = default;
};

// The document. Members are in file order, which is also the order of the seal's stream.
struct AnalysisCheckpoint {
  std::string schema_version = std::string(kCheckpointSchemaVersion);
  std::string document_type = std::string(kCheckpointDocumentType);
  std::string checkpoint_id;  // version-4 UUID, fixed at creation
  CheckpointPhase phase = CheckpointPhase::Prepared;
  std::string session_id;  // version-4 UUID; the analysis's session identifier
  std::string created_at;
  std::string updated_at;
  std::string started_at;  // equal to created_at, never changed
  uint64_t active_elapsed_ms = 0;
  std::string engine_version = std::string(models::kEngineVersion);
  models::RuleSetDescriptor rule_set = models::RuleSetDescriptor::current();
  std::string platform = std::string(models::kReportPlatform);
  models::AnalysisConfig config;
  std::optional<models::ProgressEvent> last_progress;
  std::optional<InventoryCheckpoint> inventory;        // exactly in "inventory_complete"
  std::optional<models::AnalysisReport> final_report;  // exactly in "complete"
  std::string integrity_sha256;                        // 64 lowercase hexadecimal digits

  bool operator==(const AnalysisCheckpoint&) const = default;
};

// The seal of the document as it is in memory: SHA-256 of the compact object of every member
// but the seal itself (absent payloads written as null), as 64 lowercase hexadecimal digits.
// Parse with the writer's message when a text has no JSON form (not UTF-8).
Result<std::string> calculate_integrity(const AnalysisCheckpoint& document);

// Writes the file form of a sealed document into a new, empty file: the compact object (the
// payloads only when present, the seal last) and a line feed; flushes it to stable storage;
// refuses a result larger than `max_bytes` with Config "disk analysis checkpoint exceeds the
// {max} byte limit"; closes the file on every path. The file stays as written on failure.
Result<void> write_checkpoint_file(platform::files::UniqueFd file, const AnalysisCheckpoint& document,
                                   uint64_t max_bytes = kCheckpointMaxBytes);

// The seven checks of a document that was just read, in order; the first failure (Config,
// or the sealing error unchanged):
//   1 "unsupported disk analysis checkpoint schema or document type"
//   2 "checkpoint engine, rule-set, or platform is incompatible with this build"
//   3 "checkpoint identifiers or timestamps are invalid"
//   4 "prepared checkpoint contains an invalid phase payload",
//     "inventory checkpoint payload is missing or inconsistent",
//     "completed checkpoint payload is missing or inconsistent"
//   5 "checkpoint progress metadata is inconsistent"
//   6 "completed checkpoint report is inconsistent with its envelope"
//   7 "disk analysis checkpoint integrity check failed" (the seal, compared byte for byte)
Result<void> validate_document(const AnalysisCheckpoint& document);

// Reads a checkpoint file through the bounded reader (label "disk analysis checkpoint"),
// without validating it.
Result<AnalysisCheckpoint> read_checkpoint_file(const fs::path& path);

// The path must be absolute; else Config "disk analysis checkpoint path must be absolute".
Result<void> validate_checkpoint_path(const fs::path& path);
// The name the backup and temporary files derive from: the path's file name, or
// "analysis.checkpoint.json" when it has none or it is not UTF-8.
std::string checkpoint_artifact_name(const fs::path& path);
// "{name}.previous" in the checkpoint's folder.
fs::path checkpoint_backup_path(const fs::path& path);
// ".{name}.{unique}.tmp" in the checkpoint's folder.
fs::path checkpoint_temp_path(const fs::path& path, std::string_view unique);

// When nothing exists at the path but a backup does: reads and validates the backup and
// moves it to the checkpoint's name. A missing backup is the look-up's Io error; a backup
// that is a folder or a link is Config "checkpoint destination is not a regular file: {}";
// a backup that fails to read or validate stays where it is.
Result<void> restore_windows_checkpoint_backup(const fs::path& path);

// One checkpoint file and the document loaded from it. Used by one thread at a time; no
// lock is taken on the file, so two analyses given the same path are not kept apart.
struct AnalysisCheckpointStore {
  fs::path path;
  // Callers read its members; the analysis may take `inventory` out when it resumes. Only
  // the operations below change it otherwise.
  AnalysisCheckpoint checkpoint;

  // A new checkpoint in phase "prepared", written at `path` (created new; missing folders
  // are created). Fails with Config "disk analysis checkpoint already exists; use
  // --resume-checkpoint: {path}" when anything, a dangling link included, is at the path.
  static Result<AnalysisCheckpointStore> create(fs::path path, const models::AnalysisConfig& config);
  // The validated checkpoint at `path`, its backup first restored when only the backup
  // exists. A checkpoint that exists but fails to read or validate is never replaced by its
  // backup. Compares nothing with any request.
  static Result<AnalysisCheckpointStore> open(fs::path path);

  // In phase "prepared": keeps the event as `last_progress` with the active time and writes
  // the file. In any other phase: nothing happens.
  Result<void> record_progress(models::ProgressEvent event, uint64_t active_elapsed_ms);
  // Moves to "inventory_complete" with the inventory and writes the file; after a successful
  // write the inventory is released from memory (the file keeps it).
  Result<void> record_inventory(InventoryCheckpoint inventory, uint64_t active_elapsed_ms);
  // Moves to "complete" with a copy of the report (its duration as the active time), drops
  // the progress and the inventory, and writes the file. Again in "complete": replaces the
  // stored report.
  Result<void> record_complete(const models::AnalysisReport& report);
  // A copy of the stored report in phase "complete".
  std::optional<models::AnalysisReport> completed_report() const;

  // Test points of a replace (common fault points); each marks the moment before its step,
  // so an errno makes that step fail and a crash there leaves the picture of the step
  // before.
  enum class FaultPoint {
    BeforeWrite,           // the temporary file exists and is empty
    BeforeBackupRemoval,   // the temporary file is complete and flushed
    BeforeMoveToBackup,    // a stale backup is gone; the checkpoint is still in place
    BeforeMoveIntoPlace,   // the old version is the backup; the new one is still temporary
    BeforeMoveBack,        // moving the new version into place failed; the backup goes back
    BeforeFolderFlush,     // the new version is in place beside the backup
    BeforeBackupDeletion,  // the folder is flushed; the backup is about to be deleted
    BeforeRestore,         // open: the backup verified and is about to be moved into place
  };

 private:
  enum class PersistMode { CreateNew, Replace };
  Result<void> persist(PersistMode mode);
  Result<void> replace_file();
};

// ---- Paths the inventory cannot keep -----------------------------------------------------

// The issue code of a file left out of the inventory because its path is not UTF-8.
inline constexpr std::string_view kPathNotUtf8IssueCode = "path_not_utf8";

// A checkpoint stores paths as JSON text, and a path that is not UTF-8 has no exact text: a
// replaced byte would name another file, or none, when the analysis resumes, and refusing
// the whole document would lose the analysis after its walk. The walk therefore keeps such
// a file out of the inventory (no record, no candidate) and reports it with this issue: its
// path as lossy text, the code "path_not_utf8". Nothing when the path can be stored.
std::optional<models::AnalysisIssue> unstorable_path_issue(const fs::path& path);

}  // namespace kelvanor::disk_analyzer::checkpoint
