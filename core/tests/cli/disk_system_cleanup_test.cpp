// "disk system-cleanup" as a user runs it on this system, which has no Windows folder: the
// usage, every option error, the capabilities and inspection outputs without adapters, and
// plan refused for want of the adapter. The road with an adapter (plan, apply, status and
// the history rows) runs the command body in this process on a host whose Windows folder
// holds the stand-in tool; "disk history" of the built executable then lists those rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "cli/disk_cli_support.hpp"
#include "disk_analyzer/system_cleanup/journal.hpp"
#include "main/commands.hpp"
#include "main/disk_system_cleanup.hpp"
#include "support/test_support.hpp"
#include "system_cleanup/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = kelvanor::disk_analyzer::system_cleanup;
using kelvanor::testing::read_file;
using kelvanor::testing::run_disk;
using kelvanor::testing::ScopedEnv;
using kelvanor::testing::TempDir;
using kelvanor::testing::system_cleanup::WindowsFolder;
using Json = nlohmann::ordered_json;

// The complete usage text, which is written to stderr and never to stdout.
const std::string kUsage =
    "Usage:\n"
    "  kelvanor-core disk system-cleanup list [--format human|json]\n"
    "  kelvanor-core disk system-cleanup inspect [--format human|json]\n"
    "  kelvanor-core disk system-cleanup plan --adapter ID --output PLAN [--format human|json]\n"
    "  kelvanor-core disk system-cleanup apply --plan PLAN --confirm TOKEN --journal JOURNAL [--format human|json]\n"
    "  kelvanor-core disk system-cleanup status --journal JOURNAL [--record-history] [--format human|json]\n"
    "list, inspect, plan and plain status are read-only; apply alone invokes the fixed native provider command.\n"
    "status --record-history only verifies and records an existing journal; it never runs or retries the provider.\n";

// Puts the subcommand word in front, so each case lists only the words after it.
std::vector<std::string> cleanup_args(std::vector<std::string> words) {
  words.insert(words.begin(), "system-cleanup");
  return words;
}

// Bare, help, -h and --help all print the usage and succeed. A --help after other options fails
// instead, with the usage followed by a Config error.
TEST(DiskSystemCleanupCommand, PrintsItsUsage) {
  TempDir dir;
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    const auto r = run_disk(dir, cleanup_args(words));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
  const auto help = run_disk(dir, cleanup_args({"plan", "--adapter", "x", "--help"}));
  EXPECT_EQ(help.exit_code, 1);
  EXPECT_EQ(help.err, kUsage + "Error: Config(\"help requested\")\n");
}

// Words are checked in order, and the first problem wins. "plan --output" still complains about
// --adapter first. An unknown option beats the unknown adapter "a". apply asks for --confirm
// before --journal. missing.json is never read because the option errors come first.
TEST(DiskSystemCleanupCommand, RefusesOptionsInWordOrder) {
  TempDir dir;
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"purge"}, "unknown disk system-cleanup command: purge"},
      {{"list", "--format"}, "missing value for --format"},
      {{"list", "--format", "yaml"}, "invalid disk output format: yaml"},
      {{"inspect", "--verbose"}, "unknown disk system-cleanup inspect option: --verbose"},
      {{"list", "json"}, "unknown disk system-cleanup list option: json"},
      {{"plan"}, "system-cleanup plan requires --adapter"},
      {{"plan", "--output", "p.json"}, "system-cleanup plan requires --adapter"},
      {{"plan", "--adapter", "windows-component-store"}, "system-cleanup plan requires --output"},
      {{"plan", "--adapter", "a", "--output", "p.json", "--force"}, "unknown disk system-cleanup plan option: --force"},
      {{"apply"}, "system-cleanup apply requires --plan"},
      {{"apply", "--plan", "missing.json", "--journal", "j.json"},
       "system-cleanup apply requires the exact sealed --confirm token"},
      {{"apply", "--plan", "missing.json", "--confirm", "T"},
       "system-cleanup apply requires a new --journal path; no command was started"},
      {{"apply", "--retry"}, "unknown disk system-cleanup apply option: --retry"},
      {{"status"}, "system-cleanup status requires --journal"},
      {{"status", "--record-history"}, "system-cleanup status requires --journal"},
      {{"status", "--journal", "j.json", "--format", "xml"}, "invalid disk output format: xml"},
      {{"status", "--resume"}, "unknown disk system-cleanup status option: --resume"},
  };
  // Every refusal exits with 1, prints nothing on stdout and one error line on stderr.
  for (const auto& c : cases) {
    const auto r = run_disk(dir, cleanup_args(c.words));
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Config(\"" + c.error + "\")\n");
  }
  // No refused command created the default history database.
  EXPECT_FALSE(fs::exists(kelvanor::testing::default_history_db(dir)));
}

TEST(DiskSystemCleanupCommand, ListsAndInspectsNoAdaptersHere) {
  TempDir dir;
  const auto list = run_disk(dir, cleanup_args({"list"}));
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "Kelvanor Disk System Cleanup — built-in adapters\n"
            "  Platform:       windows\n"
            "  No allowlisted adapters are defined for this platform.\n"
            "  Discovery is read-only; no native provider was executed.\n");
  const auto inspect = run_disk(dir, cleanup_args({"inspect", "--format", "human"}));
  EXPECT_EQ(inspect.exit_code, 0) << inspect.err;
  EXPECT_EQ(inspect.out,
            "Kelvanor Disk System Cleanup — read-only inspection\n"
            "  No allowlisted adapters are defined for this platform.\n"
            "  No system-managed data was changed.\n");

  const auto list_json = run_disk(dir, cleanup_args({"list", "--format", "json"}));
  EXPECT_EQ(list_json.exit_code, 0) << list_json.err;
  EXPECT_EQ(list_json.out,
            "{\n"
            "  \"schema_version\": \"1.0\",\n"
            "  \"document_type\": \"kelvanor.disk-system-cleanup.capabilities\",\n"
            "  \"platform\": \"windows\",\n"
            "  \"adapter_version\": \"2026.08.1\",\n"
            "  \"adapters\": [],\n"
            "  \"limitations\": [\n"
            "    \"Managed bytes are an upper bound, not a promise of reclaimable space\",\n"
            "    \"Only built-in absolute executables and fixed arguments are permitted\",\n"
            "    \"Every mutating run requires a separate unexpired plan and exact confirmation token\",\n"
            "    \"Native system cleanup has no Kelvanor rollback and is never retried automatically\"\n"
            "  ]\n"
            "}\n");
  const auto inspect_json = run_disk(dir, cleanup_args({"inspect", "--format", "json"}));
  EXPECT_EQ(inspect_json.exit_code, 0) << inspect_json.err;
  const Json inspection = Json::parse(inspect_json.out);
  EXPECT_EQ(inspection["document_type"], "kelvanor.disk-system-cleanup.inspection");
  EXPECT_EQ(inspection["items"], Json::array());
  EXPECT_EQ(inspection["limitations"].size(), 4u);

  // A well-formed ID with no adapter behind it is Unsupported. An ID with a capital letter fails
  // the ID check as Config. Neither writes the plan file.
  const auto plan = run_disk(dir, cleanup_args({"plan", "--adapter", "windows-component-store", "--output", "p.json"}));
  EXPECT_EQ(plan.exit_code, 1);
  EXPECT_EQ(plan.err,
            "Error: Unsupported(\"unknown system cleanup adapter for windows: windows-component-store\")\n");
  const auto bad_id = run_disk(dir, cleanup_args({"plan", "--adapter", "Windows", "--output", "p.json"}));
  EXPECT_EQ(bad_id.err, "Error: Config(\"system cleanup adapter ID is invalid\")\n");
  EXPECT_FALSE(fs::exists(dir / "p.json"));
}

// The command body in this process, its two streams captured.
struct InProcess {
  struct Outcome {
    kelvanor::Result<void> result;
    std::string out;
    std::string err;
  };
  // Both streams are temporary files handed to the command through the context. In a braced
  // initializer the elements are evaluated left to right, so the command finishes before drain
  // reads either file.
  static Outcome run(const std::vector<std::string>& words, const sc::Host& host) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    kelvanor_core::CommandContext context;
    context.out = out;
    context.err = err;
    Outcome o{kelvanor_core::run_disk_system_cleanup(context, words, host), drain(out), drain(err)};
    return o;
  }
  // Flushes and rewinds before reading everything back, then closes the file, so each stream can
  // be drained only once.
  static std::string drain(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    return text;
  }
};

class SystemCleanupRoad : public ::testing::Test {
 protected:
  // dir is declared before windows and history_env, so it exists before both are built from it.
  // The history variable sends every in-process recording to dir/history.sqlite3.
  SystemCleanupRoad() : windows(dir), history_env("KELVANOR_HISTORY_DB", (dir / "history.sqlite3").string()) {}

  // A plan made through the command; returns its token.
  std::string make_plan(const fs::path& path) {
    // JSON format is asked for so the token can be read from the output.
    const auto plan = InProcess::run({"plan", "--adapter", "windows-component-store", "--output", path.string(),
                                      "--format", "json"},
                                     windows.host());
    EXPECT_TRUE(plan.result) << plan.result.error().display();
    EXPECT_EQ(plan.err, "");
    return Json::parse(plan.out)["confirmation_token"].get<std::string>();
  }

  TempDir dir;
  WindowsFolder windows;
  ScopedEnv history_env;
};

TEST_F(SystemCleanupRoad, PlanApplyStatusAndHistory) {
  const fs::path plan_path = dir / "plan.json";
  const auto human = InProcess::run({"plan", "--adapter", "windows-component-store", "--output", plan_path.string()},
                                    windows.host());
  ASSERT_TRUE(human.result) << human.result.error().display();
  // The plan file supplies the ID, expiry, token and warning that the human output must repeat.
  const Json plan = Json::parse(read_file(plan_path));
  const std::string token = plan["confirmation_token"].get<std::string>();
  EXPECT_EQ(human.out,
            "Kelvanor Disk System Cleanup — immutable dry-run plan\n"
            "  Plan:          " + plan["plan_id"].get<std::string>() + "\n"
            "  Adapter:       windows-component-store (dism)\n"
            "  Expires:       " + plan["expires_at"].get<std::string>() + "\n"
            "  Command:       " + windows.executable.string() + " /Online /Cleanup-Image /StartComponentCleanup /NoRestart\n"
            "  Output:        " + plan_path.string() + "\n"
            "  Confirmation:  " + token + "\n"
            "  Warning:       " + plan["warning"].get<std::string>() + "\n"
            "  No system-managed data was changed.\n");
  // A second plan never overwrites the first, and leaves no row.
  const auto again = InProcess::run({"plan", "--adapter", "windows-component-store", "--output", plan_path.string()},
                                    windows.host());
  // The second plan is refused by the OS with code 17 (file exists), and the first plan's file is
  // kept.
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().display(), "IO error: File exists (os error 17)");

  // A token that differs in case is refused before anything starts.
  std::string lowered = token;
  kelvanor::common::ascii::lower_in_place(lowered);
  const auto refused = InProcess::run({"apply", "--plan", plan_path.string(), "--confirm", lowered, "--journal",
                                       (dir / "refused.json").string()},
                                      windows.host());
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().debug(),
            "Permission(\"system cleanup confirmation token mismatch; no command was started\")");
  EXPECT_FALSE(fs::exists(dir / "refused.json"));

  // The output the tool prints here is expected back in the journal's stdout_excerpt.
  windows.behave({"exit", "0", "component store cleaned"});
  // The journals folder does not exist yet. The apply below still succeeds and writes the journal
  // there.
  const fs::path journal_path = dir / "journals" / "run.json";
  const auto applied = InProcess::run({"apply", "--plan", plan_path.string(), "--confirm", token, "--journal",
                                       journal_path.string()},
                                      windows.host());
  ASSERT_TRUE(applied.result) << applied.result.error().display();
  EXPECT_EQ(applied.err, "");
  EXPECT_EQ(applied.out,
            "Kelvanor Disk System Cleanup — execution report\n"
            "  Status:        complete\n"
            "  Adapter:       windows-component-store (dism)\n"
            "  Journal:       " + journal_path.string() + "\n"
            "  Message:       Native system cleanup command completed successfully\n"
            "  Exit code:     0\n"
            "  Rollback:      unavailable; the native provider owns its state\n");
  const Json journal = Json::parse(read_file(journal_path));
  EXPECT_EQ(journal["stdout_excerpt"], "component store cleaned\n");

  // The same journal path again: refused before the native command starts.
  const auto twice = InProcess::run({"apply", "--plan", plan_path.string(), "--confirm", token, "--journal",
                                     journal_path.string(), "--format", "json"},
                                    windows.host());
  // The journal path is already taken by the first run, so the second apply fails.
  ASSERT_FALSE(twice.result);

  // status is read-only on the built executable too, and prints the journal as stored.
  const auto status = run_disk(dir, cleanup_args({"status", "--journal", journal_path.string(), "--format", "json"}));
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, read_file(journal_path));

  // Both rows are in the history the commands recorded into.
  const auto listed = run_disk(dir, {"history", "list", "--db", (dir / "history.sqlite3").string(), "--format", "json"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  const Json rows = Json::parse(listed.out);
  std::vector<std::string> kinds;
  for (const auto& row : rows["entries"]) kinds.push_back(row["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"system_cleanup_execution", "system_cleanup_plan"})) << listed.out;
}

TEST_F(SystemCleanupRoad, StatusRecordsOnRequestAndReportsARunningJournal) {
  const std::string token = make_plan(dir / "plan.json");
  // The tool is set to exit with code 3. apply still returns success, and the journal records the
  // run as failed.
  windows.behave({"exit", "3"});
  const fs::path journal_path = dir / "run.json";
  ASSERT_TRUE(InProcess::run({"apply", "--plan", (dir / "plan.json").string(), "--confirm", token, "--journal",
                              journal_path.string()},
                             windows.host())
                  .result);
  const auto recorded = run_disk(dir, cleanup_args({"status", "--journal", journal_path.string(), "--record-history"}));
  // The default database of the executable's run is in its home folder.
  EXPECT_EQ(recorded.exit_code, 0) << recorded.err;
  EXPECT_NE(recorded.out.find("  Status:        failed\n"), std::string::npos) << recorded.out;
  EXPECT_NE(recorded.out.find("  Exit code:     3\n"), std::string::npos);
  // Without --db, listing reads the same default database that status recorded into.
  const auto listed = run_disk(dir, {"history", "list", "--kind", "system_cleanup_execution"});
  EXPECT_NE(listed.out.find("system_cleanup_execution"), std::string::npos) << listed.out;

  // An unusable history location fails status --record-history, and nothing is printed.
  auto options = kelvanor::testing::disk_cli_options(dir);
  dir.write("blocker", "a file where a folder is needed");
  // The database path lies under a regular file, so it cannot be opened. The variable is also
  // removed from the unset list so this value reaches the process.
  options.extra_env["KELVANOR_HISTORY_DB"] = (dir / "blocker" / "history.sqlite3").string();
  std::erase(options.unset_env, "KELVANOR_HISTORY_DB");
  const auto failed = kelvanor::testing::run_cli(
      {"disk", "system-cleanup", "status", "--journal", journal_path.string(), "--record-history"}, options);
  // Recording failed, so the command fails, and the status it would have shown is not printed.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;

  // A journal left running by an interrupted run is only reported.
  sc::SystemCleanupExecutionReport running = sc::read_system_cleanup_execution_file(journal_path).value();
  // The journal is turned into one that never finished: Running, with no finish time, exit code or
  // output excerpts.
  running.status = sc::SystemCleanupExecutionStatus::Running;
  running.finished_at.reset();
  running.exit_code.reset();
  running.stdout_excerpt.clear();
  running.stderr_excerpt.clear();
  // Sealing again after the edit lets status accept the changed journal.
  ASSERT_TRUE(sc::seal_execution(running));
  dir.write("running.json", sc::execution_to_pretty(running).value() + "\n");
  const auto shown = run_disk(dir, cleanup_args({"status", "--journal", (dir / "running.json").string()}));
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // A running journal is shown as needing manual inspection and has no exit-code line.
  EXPECT_NE(shown.out.find("  Status:        running / requires manual inspection\n"), std::string::npos);
  EXPECT_EQ(shown.out.find("Exit code"), std::string::npos);
}

}  // namespace
