/*
 * Keeps the disk operation history in one SQLite table. The entry builders turn each operation's
 * report or journal into a DiskHistoryEntry, record upserts it by id, and get and list read rows
 * back through row_to_entry. Opening a store makes the private folder, opens the connection and
 * sets the busy time-out. upgrade_schema then applies the connection settings and brings the table
 * to kSchemaVersion before the store exists, so every later statement can rely on the current
 * columns. Each call prepares its own fixed statement and binds values by position, and counts
 * cross the signed column type through the two clamp helpers.
 */
#include "disk_analyzer/history.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "disk_analyzer/cleanup/journal.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/cleanup/purge.hpp"
#include "disk_analyzer/cleanup/rollback.hpp"
#include "disk_analyzer/system_cleanup/journal.hpp"
#include "disk_analyzer/system_cleanup/plan.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::disk_analyzer::history {

namespace {

namespace sqlite = common::sqlite;

// ---- Fixed statements ------------------------------------------------------------------------

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS disk_history (\n"
    "id TEXT PRIMARY KEY NOT NULL,\n"
    "kind TEXT NOT NULL CHECK(kind IN (\n"
    "'analysis', 'cleanup_plan', 'cleanup_execution',\n"
    "'cleanup_rollback', 'cleanup_purge',\n"
    "'system_cleanup_plan', 'system_cleanup_execution',\n"
    "'privacy_export'\n"
    ")),\n"
    "parent_id TEXT,\n"
    "status TEXT NOT NULL,\n"
    "created_at TEXT NOT NULL,\n"
    "finished_at TEXT NOT NULL,\n"
    "item_count INTEGER NOT NULL CHECK(item_count >= 0),\n"
    "bytes INTEGER NOT NULL CHECK(bytes >= 0),\n"
    "artifact_path TEXT,\n"
    "secondary_artifact_path TEXT,\n"
    "tertiary_artifact_path TEXT,\n"
    "summary TEXT NOT NULL\n"
    ");";

// created_at DESC matches the newest-first listings, and parent_id serves lookups of a row's
// children; IF NOT EXISTS makes both safe to run on every open.
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS idx_disk_history_created\n"
    "ON disk_history(created_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_disk_history_parent\n"
    "ON disk_history(parent_id);";

// A rollback journal deleted at commit, fully synchronous writes, and deleted rows
// overwritten: the history names the user's files, so removed text must not linger.
constexpr const char* kConnectionSettings =
    "PRAGMA journal_mode=DELETE;\n"
    "PRAGMA synchronous=FULL;\n"
    "PRAGMA secure_delete=ON;";

// This literal and kSchemaVersion must stay equal: upgrade_schema compares against the constant,
// but this statement is what stamps the file.
constexpr const char* kSetCurrentVersion = "PRAGMA user_version = 4;";

// The rebuild of an older table: its name while the rows are copied, and the copy, which
// fills the third artifact path from version 3 on and with NULL before.
struct Upgrade {
  // Batch that moves the old table aside as disk_history_vN and drops the old index names.
  const char* rename;
  // Batch that copies every row into the freshly created table, then drops the renamed one.
  const char* copy;
};

// `third` is the text of the last two selected columns: "NULL, summary" where the old table has no
// tertiary_artifact_path, and the column itself where it does; `version` is pasted into the table
// name as a literal.
#define KELVANOR_HISTORY_COPY(third, version)                          \
  "INSERT INTO disk_history (\n"                                       \
  "id, kind, parent_id, status, created_at, finished_at,\n"            \
  "item_count, bytes, artifact_path, secondary_artifact_path,\n"       \
  "tertiary_artifact_path, summary\n"                                  \
  ")\n"                                                                \
  "SELECT\n"                                                           \
  "id, kind, parent_id, status, created_at, finished_at,\n"            \
  "item_count, bytes, artifact_path, secondary_artifact_path,\n" third \
  "\n"                                                                 \
  "FROM disk_history_v" version ";\n"                                  \
  "DROP TABLE disk_history_v" version ";"

// SQLite keeps an index attached to its table across a rename, so these names must be dropped
// first; otherwise the later CREATE INDEX IF NOT EXISTS would skip recreating them on the new
// table.
#define KELVANOR_HISTORY_RENAME(version)                          \
  "ALTER TABLE disk_history RENAME TO disk_history_v" version ";\n" \
  "DROP INDEX IF EXISTS idx_disk_history_created;\n"              \
  "DROP INDEX IF EXISTS idx_disk_history_parent;"

// Indexed by the old version minus one: a version 1 table uses entry 0 and a version 3 table uses
// entry 2. Versions 1 and 2 copy the same way; only version 3 carries its third path across.
constexpr Upgrade kUpgrades[] = {
    {KELVANOR_HISTORY_RENAME("1"), KELVANOR_HISTORY_COPY("NULL, summary", "1")},
    {KELVANOR_HISTORY_RENAME("2"), KELVANOR_HISTORY_COPY("NULL, summary", "2")},
    {KELVANOR_HISTORY_RENAME("3"), KELVANOR_HISTORY_COPY("tertiary_artifact_path, summary", "3")},
};

#undef KELVANOR_HISTORY_COPY
#undef KELVANOR_HISTORY_RENAME

// The ON CONFLICT update changes the existing row in place rather than deleting and reinserting
// it, so its rowid, the tie-breaker in the listings, stays the same.
constexpr const char* kUpsert =
    "INSERT INTO disk_history (\n"
    "id, kind, parent_id, status, created_at, finished_at,\n"
    "item_count, bytes, artifact_path, secondary_artifact_path,\n"
    "tertiary_artifact_path, summary\n"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "kind = excluded.kind,\n"
    "parent_id = excluded.parent_id,\n"
    "status = excluded.status,\n"
    "created_at = excluded.created_at,\n"
    "finished_at = excluded.finished_at,\n"
    "item_count = excluded.item_count,\n"
    "bytes = excluded.bytes,\n"
    "artifact_path = excluded.artifact_path,\n"
    "secondary_artifact_path = excluded.secondary_artifact_path,\n"
    "tertiary_artifact_path = excluded.tertiary_artifact_path,\n"
    "summary = excluded.summary";

// The column order here is the one row_to_entry reads by index: 0 id, 1 kind, 2 parent_id, 6
// item_count, 7 bytes, 11 summary.
#define KELVANOR_HISTORY_COLUMNS                                   \
  "SELECT id, kind, parent_id, status, created_at, finished_at,\n" \
  "item_count, bytes, artifact_path, secondary_artifact_path,\n"   \
  "tertiary_artifact_path, summary\n"

constexpr const char* kSelectById = KELVANOR_HISTORY_COLUMNS "FROM disk_history WHERE id = ?1";
// created_at is compared as text; rowid DESC puts the later-inserted row first when two timestamps
// are equal.
constexpr const char* kSelectAll = KELVANOR_HISTORY_COLUMNS "FROM disk_history ORDER BY created_at DESC, rowid DESC LIMIT ?1";
constexpr const char* kSelectKind = KELVANOR_HISTORY_COLUMNS
    "FROM disk_history WHERE kind = ?1\n"
    "ORDER BY created_at DESC, rowid DESC LIMIT ?2";

#undef KELVANOR_HISTORY_COLUMNS

// How long a statement waits on another connection's lock before it fails with a database error.
constexpr auto kBusyTimeout = std::chrono::seconds(3);

// ---- Schema ------------------------------------------------------------------------------------

Result<void> create_current(sqlite::Connection& db) {
  // The table must exist before its indexes; the first failing batch is returned as it is.
  if (auto done = db.execute_batch(kCreateTable); !done) return done;
  return db.execute_batch(kCreateIndexes);
}

Result<void> rebuild(sqlite::Connection& db, const Upgrade& upgrade) {
  // Any failure below returns before commit, and the transaction's owner rolls it back.
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction) return transaction.error();
  // The version is stamped inside the same transaction as the copy, so a failure at any step keeps
  // the old table and the old number, and the next open runs the whole upgrade again.
  for (const char* batch : {upgrade.rename, kCreateTable, upgrade.copy, kCreateIndexes, kSetCurrentVersion}) {
    if (auto done = db.execute_batch(batch); !done) return done;
  }
  // Only a successful commit makes the rebuilt table and the new version visible, and it does so
  // for both at once.
  return transaction->commit();
}

Result<void> upgrade_schema(sqlite::Connection& db) {
  auto version = db.user_version();
  if (!version) return version.error();
  // Checked before any other statement, so a newer build's file is left exactly as it was.
  if (*version > kSchemaVersion) {
    return KelvanorError::Database(
        fmt::format("disk history schema {} is newer than supported {}", *version, kSchemaVersion));
  }
  // synchronous and secure_delete are per-connection settings in SQLite, so they are applied on
  // every open, including at the current version, not only when the file is created.
  if (auto done = db.execute_batch(kConnectionSettings); !done) return done;
  // user_version is a signed integer that another tool may have set below zero; such a file is
  // refused without touching its table.
  if (*version < 0) return KelvanorError::Database(fmt::format("unsupported disk history schema {}", *version));
  if (*version == 0) {
    // No transaction: every statement is "IF NOT EXISTS" and the version is set last, so an
    // interrupted creation is finished by the next open.
    if (auto done = create_current(db); !done) return done;
    return db.execute_batch(kSetCurrentVersion);
  }
  // Version 1, 2 or 3 picks its rebuild by version minus one; for example version 2 uses
  // kUpgrades[1] and renames the table to disk_history_v2.
  if (*version < kSchemaVersion) return rebuild(db, kUpgrades[*version - 1]);
  // At version 4 this only recreates a table or index that has gone missing; existing ones are
  // left alone.
  return create_current(db);
}

// Maps an unsigned count onto SQLite's signed 64-bit integer: anything from 2^63 up is stored as
// 9223372036854775807, so UINT64_MAX never wraps to -1 and still passes the column's >= 0 check.
int64_t clamp_to_signed(uint64_t value) {
  return static_cast<int64_t>(std::min<uint64_t>(value, std::numeric_limits<int64_t>::max()));
}

// The reverse, for reading: a negative stored value becomes 0, and any other value converts
// unchanged.
uint64_t clamp_to_unsigned(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

}  // namespace

// Lowercases the word once, then scans the alias table in order; each alias maps to one kind, so
// the order of the scan does not change the result.
std::optional<DiskHistoryKind> parse_disk_history_kind(std::string_view word) {
  struct Alias {
    std::string_view word;
    DiskHistoryKind kind;
  };
  static constexpr Alias kAliases[] = {
      {"analysis", DiskHistoryKind::Analysis},
      {"analyze", DiskHistoryKind::Analysis},
      {"cleanup_plan", DiskHistoryKind::CleanupPlan},
      {"plan", DiskHistoryKind::CleanupPlan},
      {"cleanup_execution", DiskHistoryKind::CleanupExecution},
      {"execution", DiskHistoryKind::CleanupExecution},
      {"apply", DiskHistoryKind::CleanupExecution},
      {"cleanup_rollback", DiskHistoryKind::CleanupRollback},
      {"rollback", DiskHistoryKind::CleanupRollback},
      {"cleanup_purge", DiskHistoryKind::CleanupPurge},
      {"purge", DiskHistoryKind::CleanupPurge},
      {"system_cleanup_plan", DiskHistoryKind::SystemCleanupPlan},
      {"system_plan", DiskHistoryKind::SystemCleanupPlan},
      {"system_cleanup_execution", DiskHistoryKind::SystemCleanupExecution},
      {"system_execution", DiskHistoryKind::SystemCleanupExecution},
      {"system_apply", DiskHistoryKind::SystemCleanupExecution},
      {"privacy_export", DiskHistoryKind::PrivacyExport},
      {"redact", DiskHistoryKind::PrivacyExport},
  };
  if (word.empty()) return std::nullopt;
  // Folding once lets "Apply" and "APPLY" match the lowercase table entries.
  const std::string folded = common::ascii::to_lower(word);
  for (const Alias& alias : kAliases) {
    if (alias.word == folded) return alias.kind;
  }
  return std::nullopt;
}

Result<std::string> default_history_path() {
  namespace paths = platform::paths;
  // An empty KELVANOR_HISTORY_DB is treated as unset and falls through to the default location.
  if (auto chosen = paths::environment_variable(kHistoryEnvironmentVariable.data()); chosen && !chosen->empty()) {
    return *chosen;
  }
  // A set but empty "LOCALAPPDATA" is used as it is: the path is then relative to the
  // working folder, as it always was.
  if (auto local = paths::local_app_data_directory()) return (*local / kDefaultRelativePath).string();
  return KelvanorError::Config("cannot resolve default Kelvanor history directory");
}

// The row id is the analysis session id, so recording the same report again replaces its row. The
// bytes are what the analysis found reclaimable, not bytes freed.
DiskHistoryEntry analysis_entry(const models::AnalysisReport& report, std::optional<std::string> json_path,
                                std::optional<std::string> html_path, std::optional<std::string> csv_path) {
  DiskHistoryEntry entry;
  entry.id = report.session_id;
  entry.kind = DiskHistoryKind::Analysis;
  entry.status = std::string(models::json_name(report.status));
  entry.created_at = report.started_at;
  entry.finished_at = report.finished_at;
  entry.item_count = report.stats.candidate_count;
  entry.bytes = report.stats.potential_reclaimable_bytes;
  entry.artifact_path = std::move(json_path);
  entry.secondary_artifact_path = std::move(html_path);
  entry.tertiary_artifact_path = std::move(csv_path);
  // A semicolon-separated key=value line; budget_stop reads "none" when the report has no budget
  // stop reason.
  entry.summary = fmt::format(
      "depth={}; goal={}; rules={}@{}; files={}; issues={}; budget_stop={}", models::json_name(report.config.depth),
      models::json_name(report.config.goal), report.rule_set.id, report.rule_set.version, report.stats.files_scanned,
      report.stats.inaccessible_entries,
      report.budget_stop_reason ? models::json_name(*report.budget_stop_reason) : std::string_view("none"));
  return entry;
}

DiskHistoryEntry privacy_export_entry(const models::AnalysisReport& report, std::optional<std::string> json_path,
                                      std::optional<std::string> html_path, std::optional<std::string> csv_path) {
  // One timestamp fills both time columns, because an export is recorded as a single moment.
  const std::string now = platform::time::format_rfc3339(platform::time::now(), platform::time::Fraction::Shortest);
  DiskHistoryEntry entry;
  // A fresh UUID on every call means the upsert never meets an existing id, so each export adds a
  // row and the analysis row is left untouched.
  entry.id = std::string(kPrivacyExportIdPrefix) + platform::uuid::new_v4().to_string();
  entry.kind = DiskHistoryKind::PrivacyExport;
  // Links the export to the analysis it was made from.
  entry.parent_id = report.session_id;
  entry.status = "redacted";
  entry.created_at = now;
  entry.finished_at = now;
  entry.item_count = report.stats.candidate_count;
  entry.bytes = report.stats.potential_reclaimable_bytes;
  entry.artifact_path = std::move(json_path);
  entry.secondary_artifact_path = std::move(html_path);
  entry.tertiary_artifact_path = std::move(csv_path);
  entry.summary = "shareable privacy export; cleanup input disabled";
  return entry;
}

// A dry-run plan has one moment, so created_at fills both time columns. The bytes are the plan's
// potential bytes, since nothing is moved yet.
DiskHistoryEntry plan_entry(const cleanup::CleanupPlan& plan, std::optional<std::string> plan_path,
                            std::optional<std::string> html_path) {
  DiskHistoryEntry entry;
  entry.id = plan.plan_id;
  entry.kind = DiskHistoryKind::CleanupPlan;
  entry.parent_id = plan.report_session_id;
  entry.status = "planned";
  entry.created_at = plan.created_at;
  entry.finished_at = plan.created_at;
  entry.item_count = plan.items.size();
  entry.bytes = plan.potential_bytes;
  entry.artifact_path = std::move(plan_path);
  entry.secondary_artifact_path = std::move(html_path);
  entry.summary = "immutable dry-run plan; no files changed";
  return entry;
}

DiskHistoryEntry execution_entry(const cleanup::CleanupExecutionReport& journal,
                                 std::optional<std::string> journal_path, std::optional<std::string> html_path) {
  DiskHistoryEntry entry;
  entry.id = journal.execution_id;
  entry.kind = DiskHistoryKind::CleanupExecution;
  entry.parent_id = journal.plan_id;
  entry.status = std::string(cleanup::json_name(journal.status));
  entry.created_at = journal.started_at;
  entry.finished_at = journal.finished_at;
  // Counts moved items only; the planned, stale and failed counts appear only in the summary.
  entry.item_count = journal.moved_count;
  // Saturating sum: when recovery bytes exceed UINT64_MAX minus trash bytes, the sum would wrap,
  // so the row takes UINT64_MAX. For example, recovery = UINT64_MAX - 5 and trash = 10 gives
  // UINT64_MAX, which record later stores as INT64_MAX.
  entry.bytes = journal.moved_to_recovery_bytes > std::numeric_limits<uint64_t>::max() - journal.moved_to_trash_bytes
                    ? std::numeric_limits<uint64_t>::max()
                    : journal.moved_to_recovery_bytes + journal.moved_to_trash_bytes;
  entry.artifact_path = std::move(journal_path);
  entry.secondary_artifact_path = std::move(html_path);
  entry.summary = fmt::format(
      "planned={}; moved={}; recovery={}; trash={}; trash_pending={}; stale={}; failed={}; open={}; open_unknown={}; "
      "purge_available_at={}",
      journal.planned_count, journal.moved_count, journal.moved_to_recovery_count, journal.moved_to_trash_count,
      journal.trash_pending_count, journal.stale_count, journal.failed_count, journal.open_file_count,
      journal.open_file_unknown_count, journal.purge_available_at);
  return entry;
}

DiskHistoryEntry rollback_entry(const cleanup::CleanupRollbackReport& report, std::optional<std::string> report_path,
                                std::optional<std::string> html_path) {
  DiskHistoryEntry entry;
  entry.id = report.rollback_id;
  entry.kind = DiskHistoryKind::CleanupRollback;
  entry.parent_id = report.execution_id;
  entry.status = std::string(cleanup::json_name(report.status));
  entry.created_at = report.started_at;
  entry.finished_at = report.finished_at;
  entry.item_count = report.restored_count;
  entry.bytes = 0;  // a rollback frees nothing
  entry.artifact_path = std::move(report_path);
  entry.secondary_artifact_path = std::move(html_path);
  entry.summary = fmt::format("restored={}; stale={}; failed={}", report.restored_count, report.stale_count,
                              report.failed_count);
  return entry;
}

DiskHistoryEntry purge_entry(const cleanup::CleanupPurgeReport& report, std::optional<std::string> report_path,
                             std::optional<std::string> html_path) {
  DiskHistoryEntry entry;
  entry.id = report.purge_id;
  entry.kind = DiskHistoryKind::CleanupPurge;
  entry.parent_id = report.execution_id;
  entry.status = std::string(cleanup::json_name(report.status));
  entry.created_at = report.started_at;
  entry.finished_at = report.finished_at;
  entry.item_count = report.deleted_count;
  // The column holds the bytes the purge deleted; the reclaimed figure it observed goes only into
  // the summary.
  entry.bytes = report.permanently_deleted_bytes;
  entry.artifact_path = std::move(report_path);
  entry.secondary_artifact_path = std::move(html_path);
  entry.summary = fmt::format("deleted={}; reconciled={}; stale={}; failed={}; observed_reclaimed={}",
                              report.deleted_count, report.reconciled_count, report.stale_count, report.failed_count,
                              report.observed_reclaimed_bytes);
  return entry;
}

DiskHistoryEntry system_cleanup_plan_entry(const system_cleanup::SystemCleanupPlan& plan,
                                           std::optional<std::string> plan_path) {
  // The estimate is optional: when it is unknown, the bytes column gets 0 and the summary says
  // "unknown", so only the summary tells an unknown estimate from a real zero.
  const auto& estimate = plan.estimated_managed_bytes_upper_bound;
  DiskHistoryEntry entry;
  entry.id = plan.plan_id;
  entry.kind = DiskHistoryKind::SystemCleanupPlan;
  entry.status = "planned";
  entry.created_at = plan.created_at;
  entry.finished_at = plan.created_at;
  // A system cleanup plan covers one adapter run, so it counts as a single item.
  entry.item_count = 1;
  entry.bytes = estimate.value_or(0);
  entry.artifact_path = std::move(plan_path);
  entry.summary = fmt::format(
      "adapter={}; provider={}; expires={}; elevation={}; managed_upper_bound={}; rollback=false", plan.adapter_id,
      plan.provider, plan.expires_at, plan.requires_elevation,
      estimate ? std::to_string(*estimate) : std::string("unknown"));
  return entry;
}

DiskHistoryEntry system_cleanup_execution_entry(const system_cleanup::SystemCleanupExecutionReport& journal,
                                                std::optional<std::string> journal_path) {
  // Formats a present optional number, or the given word when it is absent; used for the exit code
  // and both byte figures.
  auto number_or = [](const auto& value, std::string_view absent) {
    return value ? fmt::format("{}", *value) : std::string(absent);
  };
  DiskHistoryEntry entry;
  entry.id = journal.execution_id;
  entry.kind = DiskHistoryKind::SystemCleanupExecution;
  entry.parent_id = journal.plan_id;
  entry.status = std::string(system_cleanup::json_name(journal.status));
  entry.created_at = journal.started_at;
  // A journal still running has no finished_at, so its start time fills the NOT NULL column.
  entry.finished_at = journal.finished_at.value_or(journal.started_at);
  entry.item_count = 1;
  entry.bytes = journal.actual_reclaimed_bytes.value_or(0);
  entry.artifact_path = std::move(journal_path);
  entry.summary = fmt::format(
      "adapter={}; provider={}; exit={}; managed_upper_bound={}; actual_reclaimed={}; rollback=false; "
      "automatic_retry=false",
      journal.adapter_id, journal.provider, number_or(journal.exit_code, "none"),
      number_or(journal.estimated_managed_bytes_upper_bound, "unknown"),
      number_or(journal.actual_reclaimed_bytes, "unknown"));
  return entry;
}

// Reads by fixed column index, in the SELECT column order. The kind is read first, so an unknown
// kind fails before anything else; then come the two integers, the required texts and the nullable
// texts. Any column error returns at once and no partial entry escapes.
Result<DiskHistoryEntry> row_to_entry(const common::sqlite::Statement& row) {
  DiskHistoryEntry entry;
  auto kind_text = row.text(1);
  if (!kind_text) return kind_text.error();
  // The same parser the command line uses, so a stored alias such as "apply" would also read back
  // as its kind.
  const auto kind = parse_disk_history_kind(*kind_text);
  if (!kind) return KelvanorError::Database("Conversion error from type Text at index: 1, unknown disk history kind");
  entry.kind = *kind;
  auto item_count = row.int64(6);
  if (!item_count) return item_count.error();
  auto bytes = row.int64(7);
  if (!bytes) return bytes.error();
  // Clamped because a row written by another tool may hold a negative count.
  entry.item_count = clamp_to_unsigned(*item_count);
  entry.bytes = clamp_to_unsigned(*bytes);
  // Pairs each column index with its destination field, so the five required text columns share
  // one error path.
  const std::pair<int, std::string*> texts[] = {
      {0, &entry.id}, {3, &entry.status}, {4, &entry.created_at}, {5, &entry.finished_at}, {11, &entry.summary}};
  for (const auto& [column, field] : texts) {
    auto value = row.text(column);
    if (!value) return value.error();
    *field = std::move(*value);
  }
  // These four columns are the nullable ones in the table definition.
  const std::pair<int, std::optional<std::string>*> optional_texts[] = {{2, &entry.parent_id},
                                                                        {8, &entry.artifact_path},
                                                                        {9, &entry.secondary_artifact_path},
                                                                        {10, &entry.tertiary_artifact_path}};
  for (const auto& [column, field] : optional_texts) {
    auto value = row.optional_text(column);
    if (!value) return value.error();
    *field = std::move(*value);
  }
  return entry;
}

Result<DiskHistoryStore> DiskHistoryStore::open(std::string path) {
  // A "file:" URI carries its folder inside the URI; making a folder from its text would
  // create one named "file:" in the working folder.
  // The history names every analysed path: the folders made for it and the database file
  // the open creates are the user's alone, as the quarantine and the journals are.
  constexpr mode_t kPrivateFolder = 0700;
  // The parent path is taken from the raw text; a bare file name has none, so no folder is made.
  const std::filesystem::path fs_path(path);
  if (!path.starts_with("file:") && fs_path.has_parent_path()) {
    if (auto created = platform::files::create_directories(fs_path.parent_path(), kPrivateFolder); !created) {
      return created.error();
    }
  }
  sqlite::OpenOptions options;
  options.owner_only = true;
  auto connection = sqlite::Connection::open(path, options);
  if (!connection) return connection.error();
  // Set before the schema work, so the upgrade statements also wait on a lock held elsewhere
  // instead of failing at once.
  if (auto timeout = connection->set_busy_timeout(kBusyTimeout); !timeout) return timeout.error();
  // The upgrade finishes before the store is constructed, so no store ever exists over an old or
  // refused schema.
  if (auto upgraded = upgrade_schema(*connection); !upgraded) return upgraded.error();
  return DiskHistoryStore(std::move(path), std::move(*connection));
}

// Resolves the path first, so a resolution failure comes back as its Config error and nothing is
// opened.
Result<DiskHistoryStore> DiskHistoryStore::open_default() {
  auto path = default_history_path();
  if (!path) return path.error();
  return DiskHistoryStore::open(std::move(*path));
}

// Prepares the upsert on each call and binds all twelve parameters in column order. The counts
// pass through clamp_to_signed: bytes = UINT64_MAX binds as INT64_MAX and satisfies the CHECK.
Result<void> DiskHistoryStore::record(const DiskHistoryEntry& entry) {
  auto upsert = connection_.prepare(kUpsert);
  if (!upsert) return upsert.error();
  upsert->bind(1, std::string_view(entry.id));
  upsert->bind(2, kind_name(entry.kind));
  upsert->bind(3, entry.parent_id);
  upsert->bind(4, std::string_view(entry.status));
  upsert->bind(5, std::string_view(entry.created_at));
  upsert->bind(6, std::string_view(entry.finished_at));
  upsert->bind(7, clamp_to_signed(entry.item_count));
  upsert->bind(8, clamp_to_signed(entry.bytes));
  upsert->bind(9, entry.artifact_path);
  upsert->bind(10, entry.secondary_artifact_path);
  upsert->bind(11, entry.tertiary_artifact_path);
  upsert->bind(12, std::string_view(entry.summary));
  return upsert->run();
}

Result<void> DiskHistoryStore::record_analysis(const models::AnalysisReport& report,
                                               std::optional<std::string> json_path,
                                               std::optional<std::string> html_path,
                                               std::optional<std::string> csv_path) {
  return record(analysis_entry(report, std::move(json_path), std::move(html_path), std::move(csv_path)));
}

Result<void> DiskHistoryStore::record_privacy_export(const models::AnalysisReport& report,
                                                     std::optional<std::string> json_path,
                                                     std::optional<std::string> html_path,
                                                     std::optional<std::string> csv_path) {
  return record(privacy_export_entry(report, std::move(json_path), std::move(html_path), std::move(csv_path)));
}

Result<void> DiskHistoryStore::record_plan(const cleanup::CleanupPlan& plan, std::optional<std::string> plan_path,
                                           std::optional<std::string> html_path) {
  return record(plan_entry(plan, std::move(plan_path), std::move(html_path)));
}

Result<void> DiskHistoryStore::record_execution(const cleanup::CleanupExecutionReport& journal,
                                                std::optional<std::string> journal_path,
                                                std::optional<std::string> html_path) {
  return record(execution_entry(journal, std::move(journal_path), std::move(html_path)));
}

Result<void> DiskHistoryStore::record_rollback(const cleanup::CleanupRollbackReport& report,
                                               std::optional<std::string> report_path,
                                               std::optional<std::string> html_path) {
  return record(rollback_entry(report, std::move(report_path), std::move(html_path)));
}

Result<void> DiskHistoryStore::record_purge(const cleanup::CleanupPurgeReport& report,
                                            std::optional<std::string> report_path,
                                            std::optional<std::string> html_path) {
  return record(purge_entry(report, std::move(report_path), std::move(html_path)));
}

Result<void> DiskHistoryStore::record_system_cleanup_plan(const system_cleanup::SystemCleanupPlan& plan,
                                                         std::optional<std::string> plan_path) {
  return record(system_cleanup_plan_entry(plan, std::move(plan_path)));
}

Result<void> DiskHistoryStore::record_system_cleanup_execution(
    const system_cleanup::SystemCleanupExecutionReport& journal, std::optional<std::string> journal_path) {
  return record(system_cleanup_execution_entry(journal, std::move(journal_path)));
}

// id is the primary key, so one step is enough. A step that yields no row means the id is unknown,
// and that comes back as an empty optional rather than an error.
Result<std::optional<DiskHistoryEntry>> DiskHistoryStore::get(std::string_view id) {
  auto select = connection_.prepare(kSelectById);
  if (!select) return select.error();
  select->bind(1, id);
  auto row = select->step();
  if (!row) return row.error();
  if (!*row) return std::optional<DiskHistoryEntry>();
  auto entry = row_to_entry(*select);
  if (!entry) return entry.error();
  return std::optional<DiskHistoryEntry>(std::move(*entry));
}

Result<std::vector<DiskHistoryEntry>> DiskHistoryStore::list(size_t limit, std::optional<DiskHistoryKind> kind) {
  // 0 becomes 1 and anything above kListCap becomes 500: list(0) reads one row and list(1000) at
  // most 500. The cast is exact because the value never exceeds 500.
  const auto effective = static_cast<int64_t>(limit == 0 ? 1 : std::min(limit, kListCap));
  // The kind query puts the kind at ?1 and the limit at ?2, so the binds below differ by branch.
  auto select = connection_.prepare(kind ? kSelectKind : kSelectAll);
  if (!select) return select.error();
  if (kind) {
    // Binds the kind's canonical column name, never an alias, so the match is exact.
    select->bind(1, kind_name(*kind));
    select->bind(2, effective);
  } else {
    select->bind(1, effective);
  }
  std::vector<DiskHistoryEntry> entries;
  // Steps until the statement is done; a row that fails to convert aborts the whole listing, and
  // the rows already read are dropped.
  while (true) {
    auto row = select->step();
    if (!row) return row.error();
    if (!*row) return entries;
    auto entry = row_to_entry(*select);
    if (!entry) return entry.error();
    entries.push_back(std::move(*entry));
  }
}

}  // namespace kelvanor::disk_analyzer::history
