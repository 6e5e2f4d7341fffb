// "disk history list" and "show" as a user runs them, on a fresh default database, on
// databases written by older builds, and on one written by a newer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/disk_cli_support.hpp"
#include "common/sqlite.hpp"
#include "disk_analyzer/history.hpp"

namespace {

namespace fs = std::filesystem;
namespace history = kelvanor::disk_analyzer::history;
using history::DiskHistoryEntry;
using history::DiskHistoryKind;
using kelvanor::testing::default_history_db;
using kelvanor::testing::read_file;
using kelvanor::testing::run_disk;
using kelvanor::testing::TempDir;

// An analysis row with a primary and a tertiary artifact but no parent or secondary artifact. So
// the listing shows exactly two artifact lines, and the JSON form has null for the two missing
// fields.
DiskHistoryEntry analysis_row() {
  DiskHistoryEntry e;
  e.id = "a1";
  e.kind = DiskHistoryKind::Analysis;
  e.status = "complete";
  e.created_at = "2026-08-01T10:00:00+00:00";
  e.finished_at = "2026-08-01T10:00:05+00:00";
  e.item_count = 4;
  e.bytes = 8192;
  e.artifact_path = "/r/report.json";
  e.tertiary_artifact_path = "/r/report.csv";
  e.summary = "depth=quick; goal=safe; rules=kelvanor.disk-analysis@2026.08.1; files=9; issues=0; budget_stop=none";
  return e;
}

// A row whose kind name is wider than the kind column. It has a parent but no artifacts, and bytes
// is never set, so it lists as bytes=0.
DiskHistoryEntry system_row() {
  DiskHistoryEntry e;
  e.id = "s1";
  e.kind = DiskHistoryKind::SystemCleanupExecution;
  e.parent_id = "sp1";
  e.status = "timed_out";
  e.created_at = "2026-08-02T10:00:00+00:00";
  e.finished_at = "2026-08-02T10:30:00+00:00";
  e.item_count = 1;
  e.summary = "adapter=x";
  return e;
}

// The rows are written in-process through the store, bypassing the CLI. ASSERT inside a void
// helper returns only from the helper, so the calling test goes on after a failure here.
void record(const fs::path& db, const std::vector<DiskHistoryEntry>& entries) {
  auto store = history::DiskHistoryStore::open(db.string());
  ASSERT_TRUE(store) << store.error().display();
  for (const auto& e : entries) ASSERT_TRUE(store->record(e));
}

// Layout of one listing: created_at, then the kind padded to 18 characters plus one space, then
// the status padded to 9 plus one space, then items, bytes, two spaces and the id. The summary
// follows on a line indented by six, then parent and artifact lines only for fields that are
// present. For example, "analysis" has 8 characters, so 11 spaces follow it. "complete" has 8, so
// two follow.
const std::string kAnalysisLines =
    "  2026-08-01T10:00:00+00:00  analysis           complete  items=4 bytes=8192  a1\n"
    "      depth=quick; goal=safe; rules=kelvanor.disk-analysis@2026.08.1; files=9; issues=0; budget_stop=none\n"
    "      artifact: /r/report.json\n"
    "      tertiary artifact: /r/report.csv\n";
// A kind name longer than its column pushes the status to the right; it is never cut.
const std::string kSystemLines =
    "  2026-08-02T10:00:00+00:00  system_cleanup_execution timed_out items=1 bytes=0  s1\n"
    "      adapter=x\n"
    "      parent: sp1\n";

// "history" with no further word acts as "list". On a fresh default location it creates the
// database and prints a header with the count, which reads "0 entries" here and "1 entries"
// elsewhere because the word is never changed. Then comes the database path and no rows.
TEST(DiskHistoryCommand, AFreshDefaultDatabaseIsCreatedAndListedEmpty) {
  TempDir dir;
  auto r = run_disk(dir, {"history"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Kelvanor Disk History — 0 entries\n  Database: " + default_history_db(dir).string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(default_history_db(dir)));
  // It lists every analysed path: the user's alone, as is the folder made for it.
  EXPECT_EQ(fs::status(default_history_db(dir)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(default_history_db(dir).parent_path()).permissions(), fs::perms::owner_all);

  // JSON keys come out in alphabetical order, at the top level and, as the show case below shows,
  // inside an entry too.
  r = run_disk(dir, {"history", "list", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"entries\": [],\n  \"schema_version\": \"1.0\",\n  \"type\": \"disk_history_list\"\n}\n");
}

// s1 was created after a1 and is listed before it. Both listing and show are checked in human and
// JSON form.
TEST(DiskHistoryCommand, ListsAndShowsRowsInBothForms) {
  TempDir dir;
  record(default_history_db(dir), {analysis_row(), system_row()});

  auto r = run_disk(dir, {"history", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Kelvanor Disk History — 2 entries\n  Database: " + default_history_db(dir).string() + "\n" +
                       kSystemLines + kAnalysisLines);

  // The kind filter accepts "ANALYZE" for the analysis kind. The limit accepts a leading plus
  // sign, so "+7" reads as 7.
  r = run_disk(dir, {"history", "list", "--kind", "ANALYZE", "--limit", "+7"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Kelvanor Disk History — 1 entries\n  Database: " + default_history_db(dir).string() + "\n" +
                       kAnalysisLines);
  // A zero limit still lists one of the two rows. Only the header is checked.
  r = run_disk(dir, {"history", "list", "--limit", "0"});
  EXPECT_TRUE(r.out.starts_with("Kelvanor Disk History — 1 entries\n")) << r.out;

  // "show" prints the same lines as that row's part of the listing, without the header or database
  // line.
  r = run_disk(dir, {"history", "show", "s1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kSystemLines);

  // "show" takes "--limit" and "--kind" without complaint and ignores them, even a kind that does
  // not match the entry. Absent fields appear as null.
  r = run_disk(dir, {"history", "show", "a1", "--format", "json", "--limit", "3", "--kind", "plan"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"entry\": {\n"
            "    \"artifact_path\": \"/r/report.json\",\n"
            "    \"bytes\": 8192,\n"
            "    \"created_at\": \"2026-08-01T10:00:00+00:00\",\n"
            "    \"finished_at\": \"2026-08-01T10:00:05+00:00\",\n"
            "    \"id\": \"a1\",\n"
            "    \"item_count\": 4,\n"
            "    \"kind\": \"analysis\",\n"
            "    \"parent_id\": null,\n"
            "    \"secondary_artifact_path\": null,\n"
            "    \"status\": \"complete\",\n"
            "    \"summary\": \"depth=quick; goal=safe; rules=kelvanor.disk-analysis@2026.08.1; files=9; issues=0; "
            "budget_stop=none\",\n"
            "    \"tertiary_artifact_path\": \"/r/report.csv\"\n"
            "  },\n"
            "  \"schema_version\": \"1.0\",\n"
            "  \"type\": \"disk_history_entry\"\n"
            "}\n");

  // "system_apply" selects the system_cleanup_execution row and leaves out the analysis row. That
  // row has no artifact, so its first key, artifact_path, is null.
  r = run_disk(dir, {"history", "list", "--format", "json", "--kind", "system_apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"entries\": [\n    {\n      \"artifact_path\": null,\n")) << r.out;
  EXPECT_NE(r.out.find("\"kind\": \"system_cleanup_execution\""), std::string::npos);
  EXPECT_EQ(r.out.find("\"kind\": \"analysis\""), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("  ],\n  \"schema_version\": \"1.0\",\n  \"type\": \"disk_history_list\"\n}\n"));
}

// A database at user_version 2 has no tertiary_artifact_path column. Listing it through "--db"
// upgrades it in place to version 4 and still shows its row, with parent and secondary artifact
// lines.
TEST(DiskHistoryCommand, AnOlderDatabaseIsUpgradedWhenListed) {
  TempDir dir;
  const fs::path db = dir / "old.sqlite3";
  {
    // The connection lives inside a block so that it is closed before the CLI process opens the
    // same file.
    auto conn = kelvanor::common::sqlite::Connection::open(db.string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE disk_history (id TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, parent_id TEXT,\n"
        "status TEXT NOT NULL, created_at TEXT NOT NULL, finished_at TEXT NOT NULL, item_count INTEGER NOT NULL,\n"
        "bytes INTEGER NOT NULL, artifact_path TEXT, secondary_artifact_path TEXT, summary TEXT NOT NULL);\n"
        "INSERT INTO disk_history VALUES ('p1', 'cleanup_plan', 'a0', 'planned', '2025-01-01T00:00:00+00:00',\n"
        "'2025-01-01T00:00:00+00:00', 2, 100, '/plan.json', '/plan.html', 'immutable dry-run plan; no files changed');\n"
        "PRAGMA user_version = 2;"));
  }
  auto r = run_disk(dir, {"history", "list", "--db", db.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Kelvanor Disk History — 1 entries\n"
            "  Database: " + db.string() + "\n"
            "  2025-01-01T00:00:00+00:00  cleanup_plan       planned   items=2 bytes=100  p1\n"
            "      immutable dry-run plan; no files changed\n"
            "      parent: a0\n"
            "      artifact: /plan.json\n"
            "      secondary artifact: /plan.html\n");
  auto conn = kelvanor::common::sqlite::Connection::open(db.string());
  // After the listing the file reports version 4, the same number the newer-schema refusal calls
  // the supported one.
  EXPECT_EQ(conn->user_version().value(), 4);
  // The default database was not touched.
  EXPECT_FALSE(fs::exists(default_history_db(dir)));
}

// At user_version 7, above the supported 4, both list and show fail with a Database error. Show
// fails before the id "x" is looked up.
TEST(DiskHistoryCommand, ADatabaseOfANewerBuildIsRefusedUnchanged) {
  TempDir dir;
  const fs::path db = dir / "newer.sqlite3";
  {
    auto conn = kelvanor::common::sqlite::Connection::open(db.string());
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE disk_history (id TEXT); PRAGMA user_version = 7;"));
  }
  // The raw file bytes are compared before and after, to show that neither command wrote to the
  // file, not even an upgrade.
  const std::string before = read_file(db);
  for (const auto& args : {std::vector<std::string>{"history", "list", "--db", db.string()},
                           std::vector<std::string>{"history", "show", "x", "--db", db.string(), "--format", "json"}}) {
    auto r = run_disk(dir, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Database(\"disk history schema 7 is newer than supported 4\")\n");
  }
  EXPECT_EQ(read_file(db), before);
}

// The word after "history" must be exactly "list" or "show", so an option in that place is read as
// an unknown command. Show needs an id that is not an option word, so "--db x" leaves it without
// one. An unknown or empty id gives NotFound rather than Config. Limits must be plain digits:
// "-1", a lone "+", "1e3" and the empty string all fail. Stray words fail too.
TEST(DiskHistoryCommand, RefusalsHaveTheirExactErrorLines) {
  TempDir dir;
  // One real row exists, so the NotFound cases fail on the id alone and not on an empty database.
  record(default_history_db(dir), {analysis_row()});
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"history", "--limit", "5"}, "Config(\"unknown disk history command: --limit\")"},
      {{"history", "LIST"}, "Config(\"unknown disk history command: LIST\")"},
      {{"history", "show"}, "Config(\"disk history show requires an ID\")"},
      {{"history", "show", "--db", "x"}, "Config(\"disk history show requires an ID\")"},
      {{"history", "show", "nope"}, "NotFound(\"history entry not found: nope\")"},
      {{"history", "show", ""}, "NotFound(\"history entry not found: \")"},
      {{"history", "list", "--limit", "-1"}, "Config(\"invalid history limit: -1\")"},
      {{"history", "list", "--limit", "+"}, "Config(\"invalid history limit: +\")"},
      {{"history", "list", "--limit", "1e3"}, "Config(\"invalid history limit: 1e3\")"},
      {{"history", "list", "--limit", ""}, "Config(\"invalid history limit: \")"},
      {{"history", "list", "--kind", "export"}, "Config(\"invalid history kind: export\")"},
      {{"history", "list", "--format", "JSON"}, "Config(\"invalid disk output format: JSON\")"},
      {{"history", "list", "--db"}, "Config(\"missing value for --db\")"},
      {{"history", "list", "--kind"}, "Config(\"missing value for --kind\")"},
      {{"history", "list", "extra"}, "Config(\"unknown disk history option: extra\")"},
      {{"history", "show", "a1", "--verbose"}, "Config(\"unknown disk history option: --verbose\")"},
  };
  for (const auto& [args, error] : cases) {
    auto r = run_disk(dir, args);
    // The label leaves out the leading "disk", which run_disk adds.
    const std::string label = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.exit_code, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, "Error: " + error + "\n") << label;
  }

  // Without any folder to put the default database in, the location itself is the error.
  auto options = kelvanor::testing::disk_cli_options(dir);
  // HOME joins the variables disk_cli_options already unsets, so none of HOME, XDG_STATE_HOME,
  // XDG_DATA_HOME, LOCALAPPDATA, APPDATA, USERPROFILE or KELVANOR_HISTORY_DB reaches the process.
  options.unset_env.push_back("HOME");
  // run_cli is called directly because run_disk would rebuild the options and bring HOME back.
  auto r = kelvanor::testing::run_cli({"disk", "history"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Config(\"cannot resolve default Kelvanor history directory\")\n");
}

}  // namespace
