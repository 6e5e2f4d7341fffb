// The cleanup road as a user walks it on a generated tree: disk analyze -> plan -> apply with
// the token -> rollback with its token -> apply again -> purge with its token and the
// acknowledgement, then redact and reconcile, and a history row for every operation.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/disk_cli_support.hpp"
#include "disk_analyzer/analyzer_fixtures.hpp"
#include "platform/time.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::testing::disk::NeutralDir;
using kelvanor::testing::disk::set_modified;
using kelvanor::testing::ProcessResult;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;

// Each test starts from report.json in the working folder, analyzed from a freshly built tree,
// with the candidate id of a.tmp already found.
class DiskCleanupRoad : public ::testing::Test {
 protected:
  // Two files in a cache folder, last changed forty days ago, which the analysis recommends;
  // the tree lies outside the temporary folder, where every file would count as temporary.
  void SetUp() override {
    // Skipped rather than failed when the platform offers no such folder.
    if (!tree_.usable()) GTEST_SKIP() << "no folder outside the temporary folder to build the tree in";
    // 40 × 86,400 = 3,456,000 seconds before now, well past any age threshold under forty days.
    const int64_t forty_days_ago = kelvanor::platform::time::now().seconds - 40 * 86'400;
    set_modified(tree_.write("scope/.cache/a.tmp", "aaaa"), forty_days_ago);
    set_modified(tree_.write("scope/.cache/b.tmp", "bbbbbbbb"), forty_days_ago);
    root_ = tree_ / "scope";
    // With --format json and --report, the report goes to the file and stderr carries only the
    // saved-file notice.
    auto r = disk({"analyze", "--path", root_.string(), "--report", "report.json", "--format", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.err, "Disk analysis report saved: report.json\n");
    const auto report = document("report.json");
    // Candidate paths are compared as strings with the absolute path under root_, so they must
    // match the analyzer's spelling of the path exactly.
    for (const auto& c : report["candidates"]) {
      if (c["path"] == (root_ / ".cache/a.tmp").string()) a_ = c["id"];
    }
    ASSERT_FALSE(a_.empty()) << read_file(dir_ / "report.json");
  }

  ProcessResult disk(std::vector<std::string> args) { return kelvanor::testing::run_disk(dir_, std::move(args)); }
  nlohmann::json document(std::string_view name) { return nlohmann::json::parse(read_file(dir_ / name)); }
  // True only while both files sit at their original paths; a move of either one makes it false.
  bool in_place() { return fs::exists(root_ / ".cache/a.tmp") && fs::exists(root_ / ".cache/b.tmp"); }

  // Relative paths passed to run_disk, such as "plan.json", resolve inside this folder.
  TempDir dir_;  // the working folder: documents, journals and the default history
  NeutralDir tree_;
  fs::path root_;
  std::string a_;  // the candidate of a.tmp
};

// One continuous road. Each step reads documents written by the steps before it, so the steps
// cannot be reordered.
TEST_F(DiskCleanupRoad, PlanApplyRollbackApplyPurgeRedactReconcile) {
  // ---- plan
  auto r = disk({"plan", "--report", "report.json", "--recommended", "--output", "plan.json", "--html-output",
                 "plan.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto plan = document("plan.json");
  const std::string token = plan["confirmation_token"];
  // Two items: 4 bytes of a.tmp plus 8 bytes of b.tmp give the 12 bytes of potential.
  EXPECT_EQ(r.out, "Kelvanor Disk Cleanup — immutable dry-run plan\n"
                   "  Plan:          " + plan["plan_id"].get<std::string>() + "\n"
                   "  Items:         2\n"
                   "  Potential:     12 bytes\n"
                   "  Selection:     RecommendedAll\n"
                   "  Destination:   Kelvanor Recovery (rollback by Kelvanor)\n"
                   "  Plan file:     plan.json\n"
                   "  HTML review:   plan.html\n"
                   "  Confirmation:  " + token + "\n"
                   "  No files were changed. Review the plan before applying it.\n");
  EXPECT_TRUE(read_file(dir_ / "plan.html").starts_with("<!doctype html>"));
  EXPECT_TRUE(read_file(dir_ / "plan.json").ends_with("}\n"));

  // A leading plus is accepted, unlike "-5" or "1e3". With --format json, stdout is byte for byte
  // the saved plan.
  r = disk({"plan", "--report", "report.json", "--target-bytes", "+5", "--output", "target.json", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, read_file(dir_ / "target.json"));
  EXPECT_EQ(document("target.json")["selection_mode"], "target_bytes");
  EXPECT_EQ(document("target.json")["target_bytes"], 5);
  // A plan never replaces a file.
  r = disk({"plan", "--report", "report.json", "--recommended", "--output", "target.json"});
  EXPECT_EQ(r.exit_code, 1);
  // The refusal is the OS AlreadyExists error, code 17, not a Config message. So the existing file
  // is met when the plan file is created, not by an option check.
  EXPECT_EQ(r.err, "Error: Io(Os { code: 17, kind: AlreadyExists, message: \"File exists\" })\n");

  // ---- apply: a wrong token changes nothing
  r = disk({"apply", "--plan", "plan.json", "--confirm", "CONFIRM-CLEANUP-000000000000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ") && r.err.ends_with("; no files changed\")\n")) << r.err;
  EXPECT_TRUE(in_place());
  EXPECT_FALSE(fs::exists(dir_ / "plan.json.execution.json"));
  // An HTML page on the plan or on the default journal is refused before anything moves.
  for (const char* html : {"plan.json", "./plan.json.execution.json"}) {
    r = disk({"apply", "--plan", "plan.json", "--confirm", token, "--html-output", html});
    EXPECT_EQ(r.exit_code, 1) << html;
    EXPECT_TRUE(in_place());
  }

  // Retention of zero days makes the purge available at once. The later purge in this test depends
  // on that.
  r = disk({"apply", "--plan", "plan.json", "--confirm", token, "--retention-days", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(in_place());
  const auto journal = document("plan.json.execution.json");
  const std::string rollback_token = journal["rollback_token"];
  // The 12 bytes sit in Recovery and are not reported as reclaimed. Trash bytes stay 0 because the
  // plan's destination is Recovery.
  EXPECT_EQ(r.out, "Kelvanor Disk Cleanup — execution report\n"
                   "  Status:        Complete\n"
                   "  Planned:       2\n"
                   "  Moved:         2\n"
                   "  To Recovery:   2\n"
                   "  To Trash:      0\n"
                   "  Stale:         0\n"
                   "  Failed:        0\n"
                   "  Open files:    0\n"
                   "  Open unknown:  0\n"
                   "  Recovery bytes: 12 (space is not reported as reclaimed)\n"
                   "  Trash bytes:    0 (space is reclaimed only after the OS Trash is emptied)\n"
                   "  Journal:       plan.json.execution.json\n"
                   "  Rollback:      " + rollback_token + "\n"
                   "  Purge after:   " + journal["purge_available_at"].get<std::string>() + "\n"
                   "  Purge token:   " + journal["purge_token"].get<std::string>() + "\n"
                   "  No file was permanently deleted by Kelvanor.\n");
  // The same plan again meets its own journal and is refused before any file is touched.
  r = disk({"apply", "--plan", "plan.json", "--confirm", token});
  // The refusal comes from the existing default journal, and in_place still being false afterwards
  // is not rechecked here.
  EXPECT_EQ(r.exit_code, 1);

  // ---- rollback
  r = disk({"rollback", "--journal", "plan.json.execution.json", "--confirm", rollback_token});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(in_place());
  // Both files are restored and nothing was skipped, because their original paths were free.
  EXPECT_EQ(r.out, "Kelvanor Disk Cleanup — rollback report\n"
                   "  Status:        Complete\n"
                   "  Restored:      2\n"
                   "  Skipped:       0\n"
                   "  Failed:        0\n"
                   "  Report:        plan.json.execution.json.rollback.json\n"
                   "  Existing files were never overwritten.\n");
  EXPECT_EQ(document("plan.json.execution.json.rollback.json")["restored_count"], 2);
  // A second rollback with the same token stops at the default report path already taken, before
  // any file is touched.
  r = disk({"rollback", "--journal", "plan.json.execution.json", "--confirm", rollback_token});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Config(\"rollback JSON output already exists: plan.json.execution.json.rollback.json\")\n");
  // Naming the execution journal itself as the rollback report is refused with its own message.
  r = disk({"rollback", "--journal", "plan.json.execution.json", "--confirm", rollback_token, "--output",
            "plan.json.execution.json"});
  EXPECT_EQ(r.err, "Error: Config(\"rollback JSON output must differ from the execution journal\")\n");

  // ---- apply again, under a journal of its own, then purge
  r = disk({"apply", "--plan", "plan.json", "--confirm", token, "--journal", "second.json", "--retention-days", "0",
            "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(in_place());
  EXPECT_EQ(nlohmann::json::parse(r.out), document("second.json"));
  const std::string purge_token = document("second.json")["purge_token"];

  // Without --acknowledge-permanent-delete, even the exact token is refused, and no default purge
  // report appears.
  r = disk({"purge", "--journal", "second.json", "--confirm", purge_token});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: Config(\"purge requires the exact token and explicit permanent-delete acknowledgement; no files "
            "changed\")\n");
  EXPECT_FALSE(fs::exists(dir_ / "second.json.purge.json"));

  // --output purge.json replaces the default report name second.json.purge.json.
  r = disk({"purge", "--journal", "second.json", "--confirm", purge_token, "--acknowledge-permanent-delete",
            "--output", "purge.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto purged = document("purge.json");
  EXPECT_EQ(purged["deleted_count"], 2);
  EXPECT_TRUE(r.out.starts_with("Kelvanor Disk Cleanup — permanent purge report\n  Status:        Complete\n"
                                "  Deleted:       2\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("  Report:        purge.json\n  Successfully purged Recovery files cannot be restored.\n"));
  // Purge deletes the Recovery copies, so the originals stay gone.
  EXPECT_FALSE(in_place());

  // ---- redact and reconcile
  r = disk({"redact", "--report", "report.json", "--output", "share.json", "--csv-output", "share.csv"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string share = read_file(dir_ / "share.json");
  EXPECT_EQ(share.find(root_.string()), std::string::npos);
  EXPECT_EQ(r.out, "Kelvanor Disk Analyzer — privacy-safe export\n"
                   "  Redacted session: " + nlohmann::json::parse(share)["report"]["session_id"].get<std::string>() + "\n"
                   "  JSON:           share.json\n"
                   "  CSV:            share.csv\n"
                   "  Cleanup input:  no\n");
  // Only an HTML page was asked for, so the JSON and CSV paths are null, and the export is marked
  // as not usable for cleanup.
  r = disk({"redact", "--report", "report.json", "--html-output", "share.html", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"cleanup_compatible\": false,\n  \"csv_path\": null,\n  \"document_type\": "
            "\"kelvanor.disk-analysis.redacted-export-result\",\n  \"html_path\": \"share.html\",\n  \"json_path\": "
            "null,\n  \"redacted_session_id\": \"00000000-0000-0000-0000-000000000000\",\n  \"schema_version\": "
            "\"1.0\"\n}\n");

  r = disk({"reconcile", "--journal", "second.json", "--output", "reconcile.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The journal sent everything to Recovery, so no Trash action is pending and every count is 0.
  EXPECT_EQ(r.out, "Kelvanor Disk Cleanup — read-only Trash reconciliation\n"
                   "  Execution:       " + document("second.json")["execution_id"].get<std::string>() + "\n"
                   "  Pending:         0\n"
                   "  Original present:0\n"
                   "  Source missing:  0\n"
                   "  Source mismatch: 0\n"
                   "  Report:          reconcile.json\n"
                   "  No file or cleanup journal was changed.\n");
  EXPECT_EQ(document("reconcile.json")["pending_count"], 0);

  // ---- one history row per operation that produced something
  r = disk({"history", "list", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, int> kinds;
  const auto listed = nlohmann::json::parse(r.out);
  for (const auto& entry : listed["entries"]) ++kinds[entry["kind"].get<std::string>()];
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"analysis", 1},
                                               {"cleanup_plan", 2},
                                               {"cleanup_execution", 2},
                                               {"cleanup_rollback", 1},
                                               {"cleanup_purge", 1},
                                               {"privacy_export", 2}}));
  // The execution row links back to its plan, records the 12 moved bytes, and keeps the journal
  // path as it was given.
  r = disk({"history", "show", journal["execution_id"], "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto row = nlohmann::json::parse(r.out)["entry"];
  EXPECT_EQ(row["parent_id"], plan["plan_id"]);
  EXPECT_EQ(row["bytes"], 12);
  EXPECT_EQ(row["artifact_path"], "plan.json.execution.json");
}

// Each refusal here needs the report or a selection file to be parsed first.
TEST_F(DiskCleanupRoad, RefusalsAfterTheDocumentsAreRead) {
  // A failed diagnostic report cannot be planned from.
  auto failed = nlohmann::ordered_json::parse(read_file(dir_ / "report.json"));
  failed["status"] = "failed";
  dir_.write("failed.json", failed.dump(2));
  auto r = disk({"plan", "--report", "failed.json", "--recommended", "--output", "p.json"});
  EXPECT_EQ(r.err, "Error: Config(\"failed diagnostic analysis reports cannot be used for cleanup planning\")\n");
  EXPECT_FALSE(fs::exists(dir_ / "p.json"));

  // A selection file as a bare list, and one of the wrong shape.
  dir_.write("list.json", "[\"" + a_ + "\"]");
  r = disk({"plan", "--report", "report.json", "--selection", "list.json", "--output", "one.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  Items:         1\n  Potential:     4 bytes\n  Selection:     Explicit\n"), std::string::npos);
  // A number is not a selection, and the refusal is a Parse error rather than Config.
  dir_.write("number.json", "42");
  r = disk({"plan", "--report", "report.json", "--selection", "number.json", "--output", "two.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Parse(")) << r.err;

  // redact keeps its outputs off the source report and apart from each other.
  r = disk({"redact", "--report", "report.json", "--output", "./report.json"});
  EXPECT_EQ(r.err, "Error: Config(\"redacted JSON output must not overwrite the source report\")\n");
  // "sub/../s.json" names the same file as s.json and is refused.
  r = disk({"redact", "--report", "report.json", "--output", "s.json", "--csv-output", "sub/../s.json"});
  EXPECT_EQ(r.err, "Error: Config(\"CSV and JSON redacted outputs must use different paths\")\n");
  dir_.write("taken.csv", "x");
  // The taken CSV path is refused while fresh.json is still unwritten, so every output path is
  // checked before anything is written.
  r = disk({"redact", "--report", "report.json", "--output", "fresh.json", "--csv-output", "taken.csv"});
  EXPECT_EQ(r.err, "Error: Config(\"redacted CSV output already exists: taken.csv\")\n");
  EXPECT_FALSE(fs::exists(dir_ / "fresh.json"));
}

TEST_F(DiskCleanupRoad, AnUnreadableJournalIsReadFromItsPreviousSnapshot) {
  auto r = disk({"plan", "--report", "report.json", "--recommended", "--output", "plan.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Apply with an explicit --journal leaves a j.json.previous snapshot beside the journal; the
  // test relies on it being there.
  r = disk({"apply", "--plan", "plan.json", "--confirm", document("plan.json")["confirmation_token"], "--journal",
            "j.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string rollback_token = document("j.json")["rollback_token"];
  ASSERT_TRUE(fs::exists(dir_ / "j.json.previous"));
  fs::remove(dir_ / "j.json");
  // The primary journal is replaced with text that is not valid JSON.
  dir_.write("j.json", "{ torn");
  // Reconcile never falls back: the journal it was given is what it reports on.
  r = disk({"reconcile", "--journal", "j.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Parse(\"invalid disk cleanup artifact JSON: ")) << r.err;
  // Rollback reads the snapshot instead and says so on stderr.
  r = disk({"rollback", "--journal", "j.json", "--confirm", rollback_token, "--output", "rollback.json"});
  EXPECT_TRUE(r.err.starts_with("Primary cleanup journal is unreadable; using previous snapshot: j.json.previous\n"))
      << r.err;
  // A journal that is a folder is never replaced by its snapshot.
  fs::remove(dir_ / "j.json");
  fs::create_directory(dir_ / "j.json");
  // With a folder at the journal path, rollback fails and never mentions the snapshot.
  r = disk({"rollback", "--journal", "j.json", "--confirm", rollback_token, "--output", "rollback2.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("previous snapshot"), std::string::npos) << r.err;
}

}  // namespace
