// The operation history database: schema creation and upgrades, the upsert, the two reads,
// row mapping, kind words and the default location.
#include "disk_analyzer/history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/sqlite.hpp"
#include "disk_analyzer/cleanup/journal.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/cleanup/purge.hpp"
#include "disk_analyzer/cleanup/rollback.hpp"
#include "platform/uuid.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace history = kelvanor::disk_analyzer::history;
namespace models = kelvanor::disk_analyzer::models;
namespace sqlite = kelvanor::common::sqlite;
using history::DiskHistoryEntry;
using history::DiskHistoryKind;
using history::DiskHistoryStore;
using kelvanor::testing::TempDir;

// Builds a complete Analysis row with no parent and no artifact paths. created_at is copied into
// the row before it is moved into finished_at; the other way round, created_at would end up empty.
DiskHistoryEntry entry(std::string id, std::string created_at, DiskHistoryKind kind = DiskHistoryKind::Analysis) {
  DiskHistoryEntry e;
  e.id = std::move(id);
  e.kind = kind;
  e.status = "complete";
  e.created_at = created_at;
  e.finished_at = std::move(created_at);
  e.item_count = 3;
  e.bytes = 4096;
  e.summary = "depth=quick";
  return e;
}

// Opens a second connection that bypasses the store, so tests can inspect or alter the file
// directly.
sqlite::Connection raw(const fs::path& path) {
  auto db = sqlite::Connection::open(path.string());
  EXPECT_TRUE(db) << db.error().display();
  return std::move(*db);
}

// Runs several statements on a connection that closes on return, so the store sees only committed
// changes.
void exec(const fs::path& path, const std::string& sql) {
  auto db = raw(path);
  auto done = db.execute_batch(sql.c_str());
  ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
}

// user_version is the schema marker that the store checks and sets; the current schema is 4.
int64_t user_version(const fs::path& path) { return raw(path).user_version().value(); }

std::vector<std::string> ids(const std::vector<DiskHistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// The table of an older build. Versions 1 and 2 had no third artifact path; 3 had it.
std::string old_schema(int version) {
  // Only version 3 has the third artifact column, which is placed just before summary.
  const std::string third = version >= 3 ? "tertiary_artifact_path TEXT,\n" : "";
  return fmt::format(
      "CREATE TABLE disk_history (id TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, parent_id TEXT,\n"
      "status TEXT NOT NULL, created_at TEXT NOT NULL, finished_at TEXT NOT NULL, item_count INTEGER NOT NULL,\n"
      "bytes INTEGER NOT NULL, artifact_path TEXT, secondary_artifact_path TEXT,\n{}summary TEXT NOT NULL);\n"
      "CREATE INDEX idx_disk_history_created ON disk_history(created_at DESC);\n"
      "PRAGMA user_version = {};",
      third, version);
}

std::string old_row(int version, std::string_view id, std::string_view kind) {
  // Keeps the column list and the values in step with old_schema. Both rows share one created_at,
  // so their order in a listing falls back to insertion order.
  const std::string third_column = version >= 3 ? ", tertiary_artifact_path" : "";
  const std::string third_value = version >= 3 ? ", 'c.csv'" : "";
  return fmt::format(
      "INSERT INTO disk_history (id, kind, parent_id, status, created_at, finished_at, item_count, bytes,\n"
      "artifact_path, secondary_artifact_path{}, summary) VALUES ('{}', '{}', 'p', 'complete', '2026-01-01T00:00:00+00:00',\n"
      "'2026-01-01T00:00:01+00:00', 2, 10, 'a.json', 'a.html'{}, 's');",
      third_column, id, kind, third_value);
}

// Opening creates the missing "deep/er" folders and a version 4 schema. Every field, including
// quotes, apostrophes and non-ASCII text in the summary, must read back unchanged. An unknown id
// and an empty id both read as no row, not as an error.
TEST(DiskHistoryStore, NewDatabaseRecordsAndReadsEveryField) {
  TempDir dir;
  const fs::path db = dir / "deep" / "er" / "history.sqlite3";
  auto store = DiskHistoryStore::open(db.string());
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store->path(), db.string());
  EXPECT_EQ(user_version(db), 4);

  DiskHistoryEntry full = entry("a", "2026-08-01T10:00:00+00:00", DiskHistoryKind::CleanupExecution);
  full.parent_id = "plan-1";
  full.artifact_path = "/j.json";
  full.secondary_artifact_path = "/j.html";
  full.tertiary_artifact_path = "/j.csv";
  full.summary = "planned=1; moved=1; path=it's \"quoted\"; ü";
  const DiskHistoryEntry bare = entry("b", "2026-08-01T09:00:00+00:00");
  ASSERT_TRUE(store->record(full));
  ASSERT_TRUE(store->record(bare));

  EXPECT_EQ(store->get("a").value(), full);
  EXPECT_EQ(store->get("b").value(), bare);
  EXPECT_EQ(store->get("missing").value(), std::nullopt);
  EXPECT_EQ(store->get("").value(), std::nullopt);
}

TEST(DiskHistoryStore, ListsNewestFirstWithTheLaterRowFirstOnATieAndKeepsAReplacedRowsPlace) {
  TempDir dir;
  auto store = DiskHistoryStore::open((dir / "h.sqlite3").string());
  ASSERT_TRUE(store);
  const std::string t1 = "2026-08-01T10:00:00+00:00", t2 = "2026-08-02T10:00:00+00:00";
  // "old" and "plan" share t1, and the two tie rows share the later t2. Insertion order decides
  // each tie, so the newer insert comes first.
  for (const auto& e : {entry("old", t1), entry("tie-first", t2), entry("tie-second", t2),
                        entry("plan", t1, DiskHistoryKind::CleanupPlan)}) {
    ASSERT_TRUE(store->record(e));
  }
  EXPECT_EQ(ids(store->list(50, std::nullopt).value()),
            (std::vector<std::string>{"tie-second", "tie-first", "plan", "old"}));

  // The upsert replaces every column but keeps the row where it was.
  DiskHistoryEntry replaced = entry("tie-first", t2, DiskHistoryKind::CleanupRollback);
  replaced.status = "partial";
  replaced.parent_id = "exec";
  ASSERT_TRUE(store->record(replaced));
  const auto listed = store->list(50, std::nullopt).value();
  // The replaced row keeps its place in the listing, so the upsert behaves as an in-place update
  // rather than a delete followed by a new insert.
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"tie-second", "tie-first", "plan", "old"}));
  EXPECT_EQ(listed[1], replaced);

  EXPECT_EQ(ids(store->list(50, DiskHistoryKind::Analysis).value()), (std::vector<std::string>{"tie-second", "old"}));
  EXPECT_EQ(ids(store->list(50, DiskHistoryKind::CleanupPurge).value()), std::vector<std::string>{});
  // A limit of 0 still returns one row, so the limit acts as at least 1.
  EXPECT_EQ(ids(store->list(0, std::nullopt).value()), std::vector<std::string>{"tie-second"});
  // The kind filter is applied before the limit, so both Analysis rows fit within 2.
  EXPECT_EQ(ids(store->list(2, DiskHistoryKind::Analysis).value()), (std::vector<std::string>{"tie-second", "old"}));
}

TEST(DiskHistoryStore, ListingNeverReturnsMoreThanFiveHundredRows) {
  TempDir dir;
  const fs::path db = dir / "h.sqlite3";
  // The store is opened first only so that the table exists for the direct inserts.
  ASSERT_TRUE(DiskHistoryStore::open(db.string()));
  {
    auto conn = raw(db);
    // All 502 inserts share one transaction so that the file is written once.
    ASSERT_TRUE(conn.execute_batch("BEGIN;"));
    for (int i = 0; i < 502; ++i) {
      auto statement = conn.prepare(
          "INSERT INTO disk_history (id, kind, status, created_at, finished_at, item_count, bytes, summary) "
          "VALUES (?1, 'analysis', 'complete', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 0, 0, '')");
      statement->bind(1, std::string_view(fmt::format("row-{}", i)));
      ASSERT_TRUE(statement->run());
    }
    ASSERT_TRUE(conn.execute_batch("COMMIT;"));
  }
  auto store = DiskHistoryStore::open(db.string());
  ASSERT_TRUE(store);
  // Limits up to 500 are honoured, and anything larger, including the largest size_t, is capped at
  // 500.
  for (const auto& [limit, expected] : std::vector<std::pair<size_t, size_t>>{
           {499, 499}, {500, 500}, {501, 500}, {std::numeric_limits<size_t>::max(), 500}}) {
    EXPECT_EQ(store->list(limit, std::nullopt).value().size(), expected) << limit;
  }
}

TEST(DiskHistoryStore, CountsAreClampedToTheSignedRangeAndNegativeCountsReadAsZero) {
  TempDir dir;
  const fs::path db = dir / "h.sqlite3";
  auto store = DiskHistoryStore::open(db.string());
  ASSERT_TRUE(store);
  DiskHistoryEntry big = entry("big", "2026-08-01T10:00:00+00:00");
  // Counts above the signed 64-bit range are stored as INT64_MAX. For example, both 2^64 − 1 and
  // 2^63 read back as 9,223,372,036,854,775,807.
  big.item_count = std::numeric_limits<uint64_t>::max();
  big.bytes = uint64_t{1} << 63;
  ASSERT_TRUE(store->record(big));
  const auto back = store->get("big").value().value();
  EXPECT_EQ(back.item_count, uint64_t(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(back.bytes, uint64_t(std::numeric_limits<int64_t>::max()));

  // Another tool may have stored what our CHECK refuses today: rebuild the table without it.
  exec(db, "DROP TABLE disk_history;\n"
           "CREATE TABLE disk_history (id TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, parent_id TEXT,\n"
           "status TEXT NOT NULL, created_at TEXT NOT NULL, finished_at TEXT NOT NULL, item_count INTEGER NOT NULL,\n"
           "bytes INTEGER NOT NULL, artifact_path TEXT, secondary_artifact_path TEXT, tertiary_artifact_path TEXT,\n"
           "summary TEXT NOT NULL);\n"
           "INSERT INTO disk_history VALUES ('neg', 'analysis', NULL, 'x', 't', 't', -5, -1, NULL, NULL, NULL, 's');");
  auto reopened = DiskHistoryStore::open(db.string());
  ASSERT_TRUE(reopened);
  const auto negative = reopened->get("neg").value().value();
  // Negative stored counts read back as 0 instead of wrapping around to huge unsigned values.
  EXPECT_EQ(negative.item_count, 0u);
  EXPECT_EQ(negative.bytes, 0u);

  // One unknown kind makes the whole listing fail. The error names column index 1, the kind
  // column.
  exec(db, "INSERT INTO disk_history VALUES ('odd', 'export', NULL, 'x', 'u', 'u', 1, 1, NULL, NULL, NULL, 's');");
  auto listed = reopened->list(50, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().debug(),
            "Database(\"Conversion error from type Text at index: 1, unknown disk history kind\")");
  // A blob in the text column status (index 3) fails the read with a type error.
  exec(db, "UPDATE disk_history SET kind = 'analysis', status = x'00' WHERE id = 'odd';");
  listed = reopened->list(50, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "Invalid column type Blob at index: 3, name: status");
}

TEST(DiskHistoryStore, OlderSchemasAreRebuiltWithTheirRows) {
  // Each older schema, holding two rows, is rebuilt as version 4 when opened.
  for (const int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const fs::path db = dir / "h.sqlite3";
    exec(db, old_schema(version) + old_row(version, "r1", "analysis") + old_row(version, "r2", "cleanup_plan"));
    auto store = DiskHistoryStore::open(db.string());
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(user_version(db), 4);
    const auto rows = store->list(50, std::nullopt).value();
    // r2 comes first because both rows share one created_at and r2 was inserted later, so rows[1]
    // is r1.
    ASSERT_EQ(ids(rows), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_EQ(rows[1].parent_id, "p");
    EXPECT_EQ(rows[1].artifact_path, "a.json");
    EXPECT_EQ(rows[1].secondary_artifact_path, "a.html");
    EXPECT_EQ(rows[1].tertiary_artifact_path, version == 3 ? std::optional<std::string>("c.csv") : std::nullopt);
    // The rebuilt table is the current one: its checks hold and the old copy is gone.
    {
      auto conn = raw(db);
      // The rebuild must leave no helper table whose name starts with disk_history_v.
      auto count = conn.prepare("SELECT count(*) FROM sqlite_master WHERE name LIKE 'disk_history_v%'");
      ASSERT_TRUE(count->step().value());
      EXPECT_EQ(count->int64(0).value(), 0);
    }
    EXPECT_TRUE(store->record(entry("r3", "2026-01-02T00:00:00+00:00")));
    // The rebuilt table carries the current CHECK on kind, so a direct update to an unknown kind
    // is refused.
    auto refused = raw(db).execute_batch("UPDATE disk_history SET kind = 'export' WHERE id = 'r3';");
    EXPECT_FALSE(refused);
  }
}

// The "export" row breaks the current CHECK during the copy. The whole upgrade is rolled back:
// version 2, the old table and both rows in their rowid order remain.
TEST(DiskHistoryStore, AFailedUpgradeLeavesTheOldTableItsRowsAndItsVersion) {
  TempDir dir;
  const fs::path db = dir / "h.sqlite3";
  // A kind the current table refuses: the copy fails inside the transaction.
  exec(db, old_schema(2) + old_row(2, "good", "analysis") + old_row(2, "bad", "export"));
  auto store = DiskHistoryStore::open(db.string());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), kelvanor::KelvanorError::Kind::Database);
  EXPECT_NE(store.error().message().find("CHECK constraint failed"), std::string::npos) << store.error().message();
  EXPECT_EQ(user_version(db), 2);
  auto conn = raw(db);
  auto rows = conn.prepare("SELECT id FROM disk_history ORDER BY rowid");
  std::vector<std::string> kept;
  while (rows->step().value()) kept.push_back(rows->text(0).value());
  EXPECT_EQ(kept, (std::vector<std::string>{"good", "bad"}));
}

// A version above 4 is refused, and the file's bytes are left exactly as they were. A negative
// version is refused with a separate message.
TEST(DiskHistoryStore, VersionsOutsideTheKnownRangeAreRefused) {
  TempDir dir;
  const fs::path newer = dir / "newer.sqlite3";
  exec(newer, "CREATE TABLE future (x); PRAGMA user_version = 5;");
  const std::string before = kelvanor::testing::read_file(newer);
  auto store = DiskHistoryStore::open(newer.string());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().debug(), "Database(\"disk history schema 5 is newer than supported 4\")");
  EXPECT_EQ(kelvanor::testing::read_file(newer), before);

  const fs::path negative = dir / "negative.sqlite3";
  exec(negative, "PRAGMA user_version = -1;");
  store = DiskHistoryStore::open(negative.string());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().debug(), "Database(\"unsupported disk history schema -1\")");
}

// A file already at version 4 but without the table gets an empty table again on open.
TEST(DiskHistoryStore, ACurrentDatabaseGetsAMissingTableBack) {
  TempDir dir;
  const fs::path db = dir / "h.sqlite3";
  ASSERT_TRUE(DiskHistoryStore::open(db.string()));
  exec(db, "DROP TABLE disk_history;");
  auto store = DiskHistoryStore::open(db.string());
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_TRUE(store->list(10, std::nullopt).value().empty());
  EXPECT_EQ(user_version(db), 4);
}

// A "file:" URI is opened as the file it names. A name with an embedded NUL fails as a Database
// error. A regular file standing where a folder must be made fails as an Io error.
TEST(DiskHistoryStore, UriNamesAreAcceptedAndUnusablePathsRefused) {
  TempDir dir;
  const fs::path target = dir / "uri.sqlite3";
  auto store = DiskHistoryStore::open("file:" + target.string());
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_TRUE(fs::exists(target));

  auto nul = DiskHistoryStore::open(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), kelvanor::KelvanorError::Kind::Database);

  // The folder of the database cannot be made: a file stands where it should be.
  const fs::path blocker = dir.write("blocker", "x");
  auto blocked = DiskHistoryStore::open((blocker / "h.sqlite3").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), kelvanor::KelvanorError::Kind::Io);
}

// Keeps the permission bits together with the setuid, setgid and sticky bits, and drops the file
// type bits.
mode_t history_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The history names the user's files: the database a store creates, its side files and the
// folders made for it are the user's alone, whatever the umask; an existing database keeps
// its mode and keeps working.
TEST(DiskHistoryStore, WhatANewDatabaseMakesIsTheOwnersAlone) {
  // The umasks cover the usual 022, the fully open 0, and 0277, which would strip even the owner's
  // write bit. In every case the database, its journal and its folders must come out owner-only,
  // and the database must stay writable.
  for (const mode_t umask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", umask));
    TempDir dir;
    const fs::path db = dir / "made" / "deeper" / "h.sqlite3";
    const fs::path uri_db = dir / "uri.sqlite3";
    // The umask is process-wide, so it is set only around the opens and the journal check, and
    // restored before the later assertions.
    const mode_t previous = ::umask(umask);
    auto store = DiskHistoryStore::open(db.string());
    auto uri_store = DiskHistoryStore::open("file:" + uri_db.string());
    // A write under way has its rollback journal beside the database, with its mode.
    mode_t journal_mode = 0;
    // BEGIN IMMEDIATE with a DELETE takes a write lock and makes SQLite create the rollback
    // journal beside the database. Its mode is read while it exists, and the ROLLBACK then undoes
    // the delete.
    if (store) {
      auto writer = raw(db);
      ASSERT_TRUE(writer.execute_batch("BEGIN IMMEDIATE; DELETE FROM disk_history;"));
      journal_mode = history_mode_of(dir / "made" / "deeper" / "h.sqlite3-journal");
      ASSERT_TRUE(writer.execute_batch("ROLLBACK;"));
    }
    ::umask(previous);
    ASSERT_TRUE(store) << store.error().display();
    ASSERT_TRUE(uri_store) << uri_store.error().display();
    EXPECT_EQ(history_mode_of(db), 0600u);
    EXPECT_EQ(history_mode_of(uri_db), 0600u);
    EXPECT_EQ(journal_mode, 0600u);
    EXPECT_EQ(history_mode_of(dir / "made"), 0700u);
    EXPECT_EQ(history_mode_of(dir / "made" / "deeper"), 0700u);
    EXPECT_TRUE(store->record(entry("a", "2026-01-01T00:00:00+00:00")));
  }

  // A database that already exists keeps its 0644 mode after reopening and writing; the store
  // narrows only what it creates.
  TempDir dir;
  const fs::path db = dir / "h.sqlite3";
  ASSERT_TRUE(DiskHistoryStore::open(db.string()));
  fs::permissions(db, fs::perms(0644));
  auto store = DiskHistoryStore::open(db.string());
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE(store->record(entry("a", "2026-01-01T00:00:00+00:00")));
  EXPECT_EQ(store->list(10, std::nullopt).value().size(), 1u);
  EXPECT_EQ(history_mode_of(db), 0644u);
}

TEST(DiskHistoryKindWords, NamesAndCommandWordsInAnyAsciiCase) {
  const std::vector<std::pair<std::string, std::optional<DiskHistoryKind>>> cases = {
      {"analysis", DiskHistoryKind::Analysis},
      {"Analyze", DiskHistoryKind::Analysis},
      {"plan", DiskHistoryKind::CleanupPlan},
      {"Apply", DiskHistoryKind::CleanupExecution},
      {"execution", DiskHistoryKind::CleanupExecution},
      {"ROLLBACK", DiskHistoryKind::CleanupRollback},
      {"cleanup_purge", DiskHistoryKind::CleanupPurge},
      {"system_plan", DiskHistoryKind::SystemCleanupPlan},
      {"system_apply", DiskHistoryKind::SystemCleanupExecution},
      {"system_execution", DiskHistoryKind::SystemCleanupExecution},
      {"REDACT", DiskHistoryKind::PrivacyExport},
      {"privacy_export", DiskHistoryKind::PrivacyExport},
      {"", std::nullopt},
      {"analyse", std::nullopt},
      {"export", std::nullopt},
      {" plan", std::nullopt},
      {"cleanup-plan", std::nullopt},
  };
  // Stored names and command words map to kinds in any ASCII case. The empty string, other
  // spellings, a leading space and a hyphen in place of the underscore are all refused.
  for (const auto& [word, kind] : cases) EXPECT_EQ(history::parse_disk_history_kind(word), kind) << word;
}

// Sets and restores environment variables for one test.
class ScopedEnvironment {
 public:
  // The original value is saved only on the first set of a name, so later sets in the same scope
  // cannot overwrite what the destructor restores.
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back each saved value, and unsets any variable that was unset before the first set.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional marks a variable that was unset when first seen.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DiskHistoryDefaultPath, OverrideThenTheMachineLocalStateFolder) {
  struct Case {
    std::optional<std::string> override_path, local, xdg_state, home;
    std::string expected;  // empty: refused
  };
  // An override that is empty falls through to LOCALAPPDATA. An empty LOCALAPPDATA is still used
  // and gives a relative path. XDG_STATE_HOME counts only when it is absolute, otherwise
  // HOME/.local/state is used. With all of them unset, resolution fails as a Config error.
  const std::vector<Case> cases = {
      {"/x/h.db", "/l", "/s", "/home/u", "/x/h.db"},
      {"", "/l", "/s", "/home/u", "/l/Kelvanor/disk-history.sqlite3"},
      {std::nullopt, "", "/s", "/home/u", "Kelvanor/disk-history.sqlite3"},
      {std::nullopt, std::nullopt, "/s", "/home/u", "/s/Kelvanor/disk-history.sqlite3"},
      {std::nullopt, std::nullopt, "relative", "/home/u", "/home/u/.local/state/Kelvanor/disk-history.sqlite3"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state/Kelvanor/disk-history.sqlite3"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case's variables are restored before the next case starts.
    ScopedEnvironment env;
    env.set("KELVANOR_HISTORY_DB", c.override_path);
    env.set("LOCALAPPDATA", c.local);
    env.set("XDG_STATE_HOME", c.xdg_state);
    env.set("HOME", c.home);
    // USERPROFILE is cleared in every case so that the last case has nothing left to resolve from.
    env.set("USERPROFILE", std::nullopt);
    auto path = history::default_history_path();
    if (c.expected.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().debug(), "Config(\"cannot resolve default Kelvanor history directory\")");
    } else {
      ASSERT_TRUE(path) << c.expected;
      EXPECT_EQ(*path, c.expected);
    }
  }
}

TEST(DiskHistoryRows, AnalysisAndPrivacyExportRowsComeFromTheReport) {
  models::AnalysisReport report;
  report.session_id = "5f0c6a1e-0000-4000-8000-000000000001";
  report.started_at = "2026-08-01T10:00:00+00:00";
  report.finished_at = "2026-08-01T10:00:02.5+00:00";
  report.status = models::AnalysisStatus::Partial;
  report.config.depth = models::AnalysisDepth::Quick;
  report.config.goal = models::AnalysisGoal::ReportOnly;
  report.stats.candidate_count = 7;
  report.stats.potential_reclaimable_bytes = 1234;
  report.stats.files_scanned = 99;
  report.stats.inaccessible_entries = 2;

  // The id is the session id. The count and the bytes come from candidate_count and
  // potential_reclaimable_bytes. The artifact paths pass through as given, and the summary records
  // depth, goal, rules, files scanned, inaccessible entries and the budget stop.
  const DiskHistoryEntry analysis = history::analysis_entry(report, "/r.json", std::nullopt, "/r.csv");
  EXPECT_EQ(analysis.id, report.session_id);
  EXPECT_EQ(analysis.kind, DiskHistoryKind::Analysis);
  EXPECT_EQ(analysis.parent_id, std::nullopt);
  EXPECT_EQ(analysis.status, "partial");
  EXPECT_EQ(analysis.created_at, report.started_at);
  EXPECT_EQ(analysis.finished_at, report.finished_at);
  EXPECT_EQ(analysis.item_count, 7u);
  EXPECT_EQ(analysis.bytes, 1234u);
  EXPECT_EQ(analysis.artifact_path, "/r.json");
  EXPECT_EQ(analysis.secondary_artifact_path, std::nullopt);
  EXPECT_EQ(analysis.tertiary_artifact_path, "/r.csv");
  EXPECT_EQ(analysis.summary,
            "depth=quick; goal=report_only; rules=kelvanor.disk-analysis@2026.08.1; files=99; issues=2; budget_stop=none");
  report.budget_stop_reason = models::AnalysisBudgetStopReason::DuplicateHashLimit;
  EXPECT_TRUE(history::analysis_entry(report, {}, {}, {}).summary.ends_with("budget_stop=duplicate_hash_limit"));

  // A privacy export row gets a fresh id on every call. Its parent is the analysis session, and
  // its created and finished times are the same UTC moment.
  const DiskHistoryEntry first = history::privacy_export_entry(report, "/s.json", "/s.html", std::nullopt);
  const DiskHistoryEntry second = history::privacy_export_entry(report, std::nullopt, std::nullopt, "/s.csv");
  EXPECT_NE(first.id, second.id);
  ASSERT_TRUE(first.id.starts_with("privacy-export-"));
  // 15 is the length of "privacy-export-". Parsing the rest and printing it again checks that it
  // is a UUID in canonical form.
  const auto uuid = kelvanor::platform::uuid::parse(first.id.substr(15));
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->to_string(), first.id.substr(15));
  EXPECT_EQ(first.kind, DiskHistoryKind::PrivacyExport);
  EXPECT_EQ(first.parent_id, report.session_id);
  EXPECT_EQ(first.status, "redacted");
  EXPECT_EQ(first.created_at, first.finished_at);
  EXPECT_TRUE(first.created_at.ends_with("+00:00")) << first.created_at;
  EXPECT_EQ(first.item_count, 7u);
  EXPECT_EQ(first.bytes, 1234u);
  EXPECT_EQ(first.summary, "shareable privacy export; cleanup input disabled");
}

}  // namespace

namespace {

namespace cleanup = kelvanor::disk_analyzer::cleanup;

TEST(DiskHistoryRows, CleanupRowsComeFromTheirDocuments) {
  cleanup::CleanupPlan plan;
  plan.plan_id = "plan-1";
  plan.report_session_id = "analysis-1";
  plan.created_at = "2026-08-01T10:00:00+00:00";
  plan.items.resize(3);
  plan.potential_bytes = 300;
  // Status is "planned", item_count is items.size() (3 here), bytes are potential_bytes, and the
  // parent is the analysis session.
  const auto planned = history::plan_entry(plan, "p.json", std::nullopt);
  EXPECT_EQ(planned, (DiskHistoryEntry{"plan-1", DiskHistoryKind::CleanupPlan, "analysis-1", "planned",
                                       plan.created_at, plan.created_at, 3, 300, "p.json", std::nullopt, std::nullopt,
                                       "immutable dry-run plan; no files changed"}));

  cleanup::CleanupExecutionReport journal;
  journal.execution_id = "exec-1";
  journal.plan_id = "plan-1";
  journal.status = cleanup::CleanupRunStatus::Partial;
  journal.started_at = "s";
  journal.finished_at = "f";
  journal.planned_count = 9;
  journal.moved_count = 8;
  journal.moved_to_recovery_count = 5;
  journal.moved_to_trash_count = 3;
  journal.trash_pending_count = 1;
  journal.stale_count = 1;
  journal.open_file_count = 2;
  journal.open_file_unknown_count = 4;
  journal.purge_available_at = "2026-08-08T10:00:00+00:00";
  journal.moved_to_recovery_bytes = std::numeric_limits<uint64_t>::max() - 1;
  journal.moved_to_trash_bytes = 5;
  // item_count is moved_count. bytes is the recovery bytes plus the trash bytes, capped at the
  // 64-bit maximum: here (2^64 − 2) + 5 yields 2^64 − 1. The unset failed count appears as 0.
  const auto executed = history::execution_entry(journal, "j.json", "j.html");
  EXPECT_EQ(executed.status, "partial");
  EXPECT_EQ(executed.parent_id, "plan-1");
  EXPECT_EQ(executed.item_count, 8u);
  EXPECT_EQ(executed.bytes, std::numeric_limits<uint64_t>::max());  // the sum saturates
  EXPECT_EQ(executed.summary,
            "planned=9; moved=8; recovery=5; trash=3; trash_pending=1; stale=1; failed=0; open=2; open_unknown=4; "
            "purge_available_at=2026-08-08T10:00:00+00:00");

  cleanup::CleanupRollbackReport rollback;
  rollback.rollback_id = "rb-1";
  rollback.execution_id = "exec-1";
  rollback.restored_count = 4;
  rollback.stale_count = 1;
  rollback.failed_count = 2;
  // A rollback row carries no byte total; its count is the number of restored files.
  const auto rolled = history::rollback_entry(rollback, "r.json", std::nullopt);
  EXPECT_EQ(rolled.kind, DiskHistoryKind::CleanupRollback);
  EXPECT_EQ(rolled.bytes, 0u);
  EXPECT_EQ(rolled.item_count, 4u);
  EXPECT_EQ(rolled.summary, "restored=4; stale=1; failed=2");

  cleanup::CleanupPurgeReport purge;
  purge.purge_id = "pg-1";
  purge.execution_id = "exec-1";
  purge.status = cleanup::CleanupRunStatus::Failed;
  purge.deleted_count = 2;
  purge.reconciled_count = 1;
  purge.permanently_deleted_bytes = 77;
  purge.observed_reclaimed_bytes = 70;
  // The purge row counts permanently deleted bytes (77), while the observed reclaimed bytes (70)
  // appear only in the summary.
  const auto purged = history::purge_entry(purge, "g.json", "g.html");
  EXPECT_EQ(purged.status, "failed");
  EXPECT_EQ(purged.bytes, 77u);
  EXPECT_EQ(purged.secondary_artifact_path, "g.html");
  EXPECT_EQ(purged.summary, "deleted=2; reconciled=1; stale=0; failed=0; observed_reclaimed=70");

  // Recording one document twice leaves one row with the later values.
  TempDir dir;
  auto store = DiskHistoryStore::open((dir / "h.sqlite3").string());
  ASSERT_TRUE(store);
  // Both recordings use the same plan_id, so the second replaces the first row with its bytes and
  // artifact paths.
  ASSERT_TRUE(store->record_plan(plan, "p.json", std::nullopt));
  plan.potential_bytes = 1;
  ASSERT_TRUE(store->record_plan(plan, "p2.json", "p2.html"));
  const auto listed = store->list(10, std::nullopt).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].bytes, 1u);
  EXPECT_EQ(listed[0].artifact_path, "p2.json");
}

}  // namespace
