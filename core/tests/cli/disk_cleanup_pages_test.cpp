// The audit pages of "disk apply", "rollback", "purge" and "reconcile" as a user asks for
// them: each page is written next to the command's JSON document, a file named with markup
// and formula characters shows on it as plain text, and a page path that is already taken
// is refused before any file or journal changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleanup/scene.hpp"
#include "cli/disk_cli_support.hpp"
#include "common/json_codec.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/models_json.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
using kelvanor::testing::ProcessResult;
using kelvanor::testing::read_file;
using kelvanor::testing::cleanup::Scene;

// A name that would be markup on a page and a formula in a spreadsheet.
constexpr std::string_view kHostile = "=SUM(A1)<b onclick=x>&\"q\"'s'.tmp";
constexpr std::string_view kEscaped = "=SUM(A1)&lt;b onclick=x&gt;&amp;&quot;q&quot;&#39;s&#39;.tmp";

class DiskCleanupPages : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_.file("cache/a.tmp", "aaaa");
    hostile_id_ = scene_.file(fs::path("cache") / kHostile, "bbbbbbbb");
    scene_.dir.write("report.json", kelvanor::common::json::to_pretty(scene_.report).value());
    auto r = disk({"plan", "--report", "report.json", "--recommended", "--output", "plan.json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    token_ = document("plan.json")["confirmation_token"];
  }

  ProcessResult disk(std::vector<std::string> args) { return kelvanor::testing::run_disk(scene_.dir, std::move(args)); }
  nlohmann::json document(std::string_view name) { return nlohmann::json::parse(read_file(scene_.dir / name)); }
  bool exists(std::string_view name) {
    std::error_code ec;
    return fs::symlink_status(scene_.dir / name, ec).type() != fs::file_type::not_found;
  }
  bool in_place() { return fs::exists(scene_.root / "cache/a.tmp") && fs::exists(scene_.root / "cache" / kHostile); }

  // The page is a whole document with its title, and the hostile name is text on it.
  void expect_page(std::string_view name, std::string_view title) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(exists(name));
    const std::string page = read_file(scene_.dir / name);
    EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"ru\">"));
    EXPECT_NE(page.find("<title>" + std::string(title) + "</title>"), std::string::npos);
    EXPECT_TRUE(page.ends_with("</main></body></html>"));
    EXPECT_NE(page.find(kEscaped), std::string::npos);
    EXPECT_EQ(page.find(kHostile), std::string::npos);
    EXPECT_EQ(page.find("<b onclick"), std::string::npos);
  }

  // The page path the history keeps for an operation (null when none was written).
  nlohmann::json history_page(const std::string& id) {
    auto r = disk({"history", "show", id, "--format", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out)["entry"]["secondary_artifact_path"];
  }

  Scene scene_;
  std::string hostile_id_;
  std::string token_;
};

TEST_F(DiskCleanupPages, EachCommandWritesItsPageNextToItsJson) {
  auto r = disk({"apply", "--plan", "plan.json", "--confirm", token_, "--retention-days", "0", "--html-output",
                 "apply.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  Journal:       plan.json.execution.json\n  HTML audit:    apply.html\n"), std::string::npos)
      << r.out;
  expect_page("apply.html", "Kelvanor — итог очистки");
  const auto journal = document("plan.json.execution.json");
  const std::string apply_page = read_file(scene_.dir / "apply.html");
  // The tokens that act on the journal stay off the page.
  EXPECT_EQ(apply_page.find(journal["rollback_token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(apply_page.find(journal["purge_token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(history_page(journal["execution_id"]), "apply.html");

  r = disk({"rollback", "--journal", "plan.json.execution.json", "--confirm", journal["rollback_token"],
            "--html-output", "rollback.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(in_place());
  EXPECT_TRUE(r.out.ends_with("  Report:        plan.json.execution.json.rollback.json\n"
                              "  HTML audit:    rollback.html\n"
                              "  Existing files were never overwritten.\n"))
      << r.out;
  expect_page("rollback.html", "Kelvanor — аудит восстановления");
  EXPECT_EQ(history_page(document("plan.json.execution.json.rollback.json")["rollback_id"]), "rollback.html");

  r = disk({"apply", "--plan", "plan.json", "--confirm", token_, "--journal", "second.json", "--retention-days", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = disk({"purge", "--journal", "second.json", "--confirm", document("second.json")["purge_token"],
            "--acknowledge-permanent-delete", "--html-output", "purge.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("  Report:        second.json.purge.json\n"
                              "  HTML audit:    purge.html\n"
                              "  Successfully purged Recovery files cannot be restored.\n"))
      << r.out;
  // The recovery copy keeps the file's name, so the name is on the purge page too.
  expect_page("purge.html", "Kelvanor — аудит безвозвратной очистки Recovery");
  EXPECT_EQ(history_page(document("second.json.purge.json")["purge_id"]), "purge.html");

  // Nothing went to the Trash: the reconciliation page says so instead of listing rows.
  r = disk({"reconcile", "--journal", "second.json", "--output", "reconcile.json", "--html-output", "reconcile.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("  Report:          reconcile.json\n"
                              "  HTML audit:      reconcile.html\n"
                              "  No file or cleanup journal was changed.\n"))
      << r.out;
  EXPECT_TRUE(exists("reconcile.json"));
  const std::string page = read_file(scene_.dir / "reconcile.html");
  EXPECT_NE(page.find("<title>Kelvanor — read-only сверка Корзины</title>"), std::string::npos);
  EXPECT_NE(page.find("Незавершённых действий системной Корзины в этом журнале нет."), std::string::npos);
}

TEST_F(DiskCleanupPages, ReconcilePageListsAPendingTrashMoveAsText) {
  // A Trash move that was journaled but never confirmed, as after a crash: the file is
  // still in place.
  auto applied = scene_.apply(scene_.plan({hostile_id_}, dc::CleanupAction::MoveToSystemTrash));
  ASSERT_TRUE(applied) << applied.error().display();
  auto journal = *applied;
  journal.records[0].status = dc::CleanupItemStatus::TrashPending;
  journal.trash_pending_count = 1;
  auto sealed = dc::seal_execution(journal);
  ASSERT_TRUE(sealed) << sealed.error().display();
  ASSERT_TRUE(dc::write_json_synced(scene_.journal, journal));
  const std::string before = read_file(scene_.journal);

  auto r = disk({"reconcile", "--journal", "journals/exec.json", "--html-output", "reconcile.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_page("reconcile.html", "Kelvanor — read-only сверка Корзины");
  const std::string page = read_file(scene_.dir / "reconcile.html");
  EXPECT_NE(page.find("</code></td><td class=\"ok\">Исходник на месте</td>"), std::string::npos);
  EXPECT_EQ(read_file(scene_.journal), before);
  EXPECT_TRUE(in_place());
}

TEST_F(DiskCleanupPages, ATakenPagePathIsRefusedBeforeAnythingChanges) {
  // A file, and a dangling link that a careless write would follow and create.
  scene_.dir.write("taken.html", "keep");
  fs::create_symlink("nowhere.html", scene_.dir / "link.html");
  for (const std::string taken : {"taken.html", "link.html"}) {
    auto r = disk({"apply", "--plan", "plan.json", "--confirm", token_, "--html-output", taken});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Config(\"cleanup execution HTML output already exists: " + taken + "\")\n");
    EXPECT_TRUE(in_place());
    EXPECT_FALSE(exists("plan.json.execution.json"));
  }

  auto r = disk({"apply", "--plan", "plan.json", "--confirm", token_, "--journal", "j.json", "--retention-days", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto journal = document("j.json");
  const std::string journal_bytes = read_file(scene_.dir / "j.json");
  struct Case {
    std::vector<std::string> args;
    std::string label;
    std::string json_output;  // the default report that must not appear
  };
  const std::vector<Case> cases = {
      {{"rollback", "--journal", "j.json", "--confirm", journal["rollback_token"]}, "rollback HTML output",
       "j.json.rollback.json"},
      {{"purge", "--journal", "j.json", "--confirm", journal["purge_token"], "--acknowledge-permanent-delete"},
       "purge HTML output", "j.json.purge.json"},
      {{"reconcile", "--journal", "j.json", "--output", "reconcile.json"}, "reconciliation HTML output",
       "reconcile.json"},
  };
  for (const auto& c : cases) {
    for (const std::string taken : {"taken.html", "link.html"}) {
      SCOPED_TRACE(c.args[0] + " " + taken);
      auto args = c.args;
      args.insert(args.end(), {"--html-output", taken});
      r = disk(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "Error: Config(\"" + c.label + " already exists: " + taken + "\")\n");
      EXPECT_FALSE(exists(c.json_output));
      EXPECT_EQ(read_file(scene_.dir / "j.json"), journal_bytes);
    }
  }
  // The recovery copies are where apply put them, neither restored nor purged.
  for (const auto& record : journal["records"]) EXPECT_TRUE(fs::exists(record["recovery_path"].get<std::string>()));
  EXPECT_EQ(read_file(scene_.dir / "taken.html"), "keep");
  EXPECT_FALSE(exists("nowhere.html"));
}

TEST_F(DiskCleanupPages, APageThatCannotBeWrittenAfterTheWork) {
  // After a cleanup the journal is the record: the page only warns, and the history keeps
  // no page for the execution.
  auto r = disk({"apply", "--plan", "plan.json", "--confirm", token_, "--html-output", "missing/apply.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: cleanup completed and the JSON journal is authoritative, but HTML output "
                                "could not be written: IO error: "))
      << r.err;
  EXPECT_NE(r.out.find("  HTML audit:    missing/apply.html\n"), std::string::npos) << r.out;
  EXPECT_FALSE(in_place());
  EXPECT_TRUE(history_page(document("plan.json.execution.json")["execution_id"]).is_null());

  // A reconciliation changed nothing, so its page failing fails the command; the JSON
  // report written before it stays.
  r = disk({"reconcile", "--journal", "plan.json.execution.json", "--output", "reconcile.json", "--html-output",
            "missing/reconcile.html"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Io(")) << r.err;
  EXPECT_TRUE(exists("reconcile.json"));
}

}  // namespace
