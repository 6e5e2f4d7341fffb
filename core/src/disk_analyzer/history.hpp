#pragma once
// The operation history: one SQLite table, `disk_history`, with a row for every disk
// operation the command line completed (an analysis, a cleanup plan, an execution, a
// rollback, a purge, a system cleanup plan or execution, a privacy export). It is a record
// for people and for "disk history"; no operation reads it to decide anything.
//
// Schema. The table is at version 4 (`user_version`). A new database is created at 4;
// versions 1 to 3 are rebuilt at 4 inside one transaction, so a failure part-way leaves the
// old table, its rows and its version; 4 stays 4 (a missing table or index is recreated).
// A version above 4 or below 0 is refused without being changed, so an older build never
// rewrites a newer build's history.
//
// Safety. Statements are fixed text; every value (ids, paths, summaries, the limit, the kind
// filter) is bound as a positional parameter. Counts above the largest signed 64-bit value
// are stored as that value, and a negative count written by another tool reads back as 0.
//
// Errors: Config when no default location can be resolved, Io when the database's folder
// cannot be created, Database for everything the database library refuses (open, lock held
// beyond the 3-second busy time-out, a statement, a row that does not map) and for the two
// schema refusals:
//   "disk history schema {} is newer than supported 4", "unsupported disk history schema {}".
//
// A store belongs to one command and one thread; each command opens its own and drops it.
//
//   auto store = DiskHistoryStore::open_default();
//   if (!store) return store.error();
//   if (auto done = store->record_analysis(report, json_path, html_path, csv_path); !done) ...
//   auto rows = store->list(50, DiskHistoryKind::Analysis);

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/sqlite.hpp"
#include "disk_analyzer/models.hpp"

namespace kelvanor::disk_analyzer::cleanup {
struct CleanupPlan;
struct CleanupExecutionReport;
struct CleanupRollbackReport;
struct CleanupPurgeReport;
}  // namespace kelvanor::disk_analyzer::cleanup
namespace kelvanor::disk_analyzer::system_cleanup {
struct SystemCleanupPlan;
struct SystemCleanupExecutionReport;
}  // namespace kelvanor::disk_analyzer::system_cleanup

namespace kelvanor::disk_analyzer::history {

enum class DiskHistoryKind : uint8_t {
  Analysis,
  CleanupPlan,
  CleanupExecution,
  CleanupRollback,
  CleanupPurge,
  SystemCleanupPlan,
  SystemCleanupExecution,
  PrivacyExport,
};
// The one name of each kind: in the `kind` column, in JSON and in the human output.
inline constexpr std::array<std::string_view, 8> kDiskHistoryKindNames = {
    "analysis",      "cleanup_plan",        "cleanup_execution",        "cleanup_rollback",
    "cleanup_purge", "system_cleanup_plan", "system_cleanup_execution", "privacy_export"};
inline constexpr std::string_view kind_name(DiskHistoryKind kind) {
  return kDiskHistoryKindNames[static_cast<size_t>(kind)];
}

// A kind from its name or a command word for it ("apply", "redact", "system_plan" ...), ASCII
// letters in any case; nothing for an empty or unknown word ("analyse", "export").
std::optional<DiskHistoryKind> parse_disk_history_kind(std::string_view word);

// One row; fields in column order.
struct DiskHistoryEntry {
  std::string id;
  DiskHistoryKind kind = DiskHistoryKind::Analysis;
  std::optional<std::string> parent_id;
  std::string status;
  std::string created_at;
  std::string finished_at;
  uint64_t item_count = 0;
  uint64_t bytes = 0;
  std::optional<std::string> artifact_path;
  std::optional<std::string> secondary_artifact_path;
  std::optional<std::string> tertiary_artifact_path;
  std::string summary;

  bool operator==(const DiskHistoryEntry&) const = default;
};

inline constexpr int64_t kSchemaVersion = 4;
inline constexpr size_t kListCap = 500;
inline constexpr std::string_view kHistoryEnvironmentVariable = "KELVANOR_HISTORY_DB";
// Below the machine-local application data folder.
inline constexpr std::string_view kDefaultRelativePath = "Kelvanor/disk-history.sqlite3";
inline constexpr std::string_view kPrivacyExportIdPrefix = "privacy-export-";

// "KELVANOR_HISTORY_DB" when set and not empty, unchanged; else the default relative path
// under the machine-local application data folder ("LOCALAPPDATA", else $XDG_STATE_HOME,
// else ~/.local/state); Config "cannot resolve default Kelvanor history directory" when none
// of them is known.
Result<std::string> default_history_path();

// The rows the record operations write, built from each operation's own document. Pure.
DiskHistoryEntry analysis_entry(const models::AnalysisReport& report, std::optional<std::string> json_path,
                                std::optional<std::string> html_path, std::optional<std::string> csv_path);
// A new id ("privacy-export-" and a fresh UUID) and the current time, so every export of one
// analysis gets a row of its own.
DiskHistoryEntry privacy_export_entry(const models::AnalysisReport& report, std::optional<std::string> json_path,
                                      std::optional<std::string> html_path, std::optional<std::string> csv_path);

DiskHistoryEntry plan_entry(const cleanup::CleanupPlan& plan, std::optional<std::string> plan_path,
                            std::optional<std::string> html_path);
// The bytes are those moved to the recovery folder and to the Trash together (saturating).
DiskHistoryEntry execution_entry(const cleanup::CleanupExecutionReport& journal,
                                 std::optional<std::string> journal_path, std::optional<std::string> html_path);
DiskHistoryEntry rollback_entry(const cleanup::CleanupRollbackReport& report, std::optional<std::string> report_path,
                                std::optional<std::string> html_path);
DiskHistoryEntry purge_entry(const cleanup::CleanupPurgeReport& report, std::optional<std::string> report_path,
                             std::optional<std::string> html_path);

// One row per system cleanup plan or execution: item count 1, the plan's estimate (0 when
// unknown) or the journal's reclaimed bytes (0 when unknown); a journal without finished_at
// (still running) is dated finished at its start.
DiskHistoryEntry system_cleanup_plan_entry(const system_cleanup::SystemCleanupPlan& plan,
                                           std::optional<std::string> plan_path);
DiskHistoryEntry system_cleanup_execution_entry(const system_cleanup::SystemCleanupExecutionReport& journal,
                                                std::optional<std::string> journal_path);

// One result row of the two read queries (columns in entry order) as an entry. A kind that
// names no kind fails with "Conversion error from type Text at index: 1, unknown disk
// history kind"; a NULL or mistyped required column fails with the wrapper's type error.
Result<DiskHistoryEntry> row_to_entry(const common::sqlite::Statement& row);

class DiskHistoryStore {
 public:
  // Creates the database's folder when missing (mode 0700; not for a "file:" URI, whose
  // folder is part of the URI), opens or creates the file (a new one mode 0600, whatever the
  // umask, and its side files with it; an existing one keeps its mode), sets the busy
  // time-out and brings the schema to version 4.
  static Result<DiskHistoryStore> open(std::string path);
  static Result<DiskHistoryStore> open_default();

  // The path text the store was opened with (the resolved default for open_default).
  const std::string& path() const { return path_; }

  // Inserts the entry, or replaces every column of the row with its id (the row keeps its
  // place, so its position among rows of the same time).
  Result<void> record(const DiskHistoryEntry& entry);
  Result<void> record_analysis(const models::AnalysisReport& report, std::optional<std::string> json_path,
                               std::optional<std::string> html_path, std::optional<std::string> csv_path);
  Result<void> record_privacy_export(const models::AnalysisReport& report, std::optional<std::string> json_path,
                                     std::optional<std::string> html_path, std::optional<std::string> csv_path);
  Result<void> record_plan(const cleanup::CleanupPlan& plan, std::optional<std::string> plan_path,
                           std::optional<std::string> html_path);
  Result<void> record_execution(const cleanup::CleanupExecutionReport& journal,
                                std::optional<std::string> journal_path, std::optional<std::string> html_path);
  Result<void> record_rollback(const cleanup::CleanupRollbackReport& report, std::optional<std::string> report_path,
                               std::optional<std::string> html_path);
  Result<void> record_purge(const cleanup::CleanupPurgeReport& report, std::optional<std::string> report_path,
                            std::optional<std::string> html_path);
  Result<void> record_system_cleanup_plan(const system_cleanup::SystemCleanupPlan& plan,
                                          std::optional<std::string> plan_path);
  Result<void> record_system_cleanup_execution(const system_cleanup::SystemCleanupExecutionReport& journal,
                                               std::optional<std::string> journal_path);

  Result<std::optional<DiskHistoryEntry>> get(std::string_view id);
  // Newest first (created_at as text, descending; the later-inserted row first on a tie), at
  // most `limit` rows (0 counts as 1, and never more than 500), only of `kind` when given.
  Result<std::vector<DiskHistoryEntry>> list(size_t limit, std::optional<DiskHistoryKind> kind);

 private:
  DiskHistoryStore(std::string path, common::sqlite::Connection connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}

  std::string path_;
  common::sqlite::Connection connection_;
};

}  // namespace kelvanor::disk_analyzer::history
