// The cleanup-road commands as a user mistypes them: every refusal that comes before a
// document is read or a file is touched, with its exact "Error: " line, and the help texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/disk_cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::testing::disk_command_text;
using kelvanor::testing::run_disk;
using kelvanor::testing::TempDir;

// One mistyped command line, with the exact text expected after "Error: " in the debug form the
// CLI prints, such as Config("...") or Io(Os { ... }).
struct Refusal {
  std::vector<std::string> args;
  std::string error;  // the debug form after "Error: "
};

// Runs every case in the same working folder. Each refusal must exit with code 1, print nothing on
// stdout and print exactly one "Error: " line on stderr. Every expectation streams the command
// text, so a failing case can be found in a long list.
void expect_refusals(const TempDir& dir, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto r = run_disk(dir, c.args);
    EXPECT_EQ(r.exit_code, 1) << disk_command_text(c.args);
    EXPECT_EQ(r.out, "") << disk_command_text(c.args);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << disk_command_text(c.args);
  }
}

// Builds the Config debug form of a message: config("x") gives Config("x"). The message goes in
// unescaped, and none of the messages used here contain a quote.
std::string config(std::string_view message) { return fmt::format("Config(\"{}\")", message); }

// Each case stops at a check the CLI makes before it opens the report, so no report file is
// created in the folder at all.
TEST(DiskPlanOptions, RefusalsBeforeTheReportIsRead) {
  TempDir dir;
  // Shared because three different mistakes give this same message: no selection mode, two
  // different modes, or one mode flag given twice.
  const std::string choose = config("choose exactly one of --selection, --recommended, or --target-bytes/--target-gib");
  // Number parsing is strict: "-5" and "1e3" are invalid values, and 0 has its own message.
  // 17179869184 is refused as too large for --target-gib, while 17179869183 passes that check and
  // fails later on the missing --report. "./sub/../p.json" is expected to count as the same path
  // as "p.json". Only the last case gets past every option check; opening missing.json then fails
  // with the OS NotFound error, code 2, shown as Io rather than Config.
  expect_refusals(
      dir, {
               {{"plan"}, choose},
               {{"plan", "--recommended", "--target-bytes", "5", "--output", "p.json", "--report", "r.json"}, choose},
               {{"plan", "--selection", "s.json", "--recommended", "--recommended"}, choose},
               {{"plan", "--target-bytes", "5", "--target-gib", "1"}, config("choose only one target size option")},
               {{"plan", "--target-gib", "1", "--target-gib", "2"}, config("choose only one target size option")},
               {{"plan", "--target-bytes", "0"}, config("--target-bytes must be greater than zero")},
               {{"plan", "--target-bytes", "-5"}, config("invalid --target-bytes value: -5")},
               {{"plan", "--target-bytes", "1e3"}, config("invalid --target-bytes value: 1e3")},
               {{"plan", "--target-gib", "0"}, config("--target-gib is zero or too large")},
               {{"plan", "--target-gib", "17179869184"}, config("--target-gib is zero or too large")},
               {{"plan", "--target-gib", "x"}, config("invalid --target-gib value: x")},
               {{"plan", "--destination", "Trash"}, config("unknown cleanup destination: Trash; expected recovery or trash")},
               {{"plan", "--format", "yaml"}, config("invalid disk output format: yaml")},
               {{"plan", "--output"}, config("missing value for --output")},
               {{"plan", "--dry-run"}, config("unknown disk plan option: --dry-run")},
               {{"plan", "report.json"}, config("unknown disk plan option: report.json")},
               {{"plan", "--recommended"}, config("disk plan requires --output")},
               {{"plan", "--recommended", "--output", "p.json", "--html-output", "./sub/../p.json"},
                config("cleanup JSON and HTML output paths must be different")},
               {{"plan", "--target-gib", "17179869183", "--output", "p.json"}, config("disk plan requires --report")},
               {{"plan", "--recommended", "--output", "p.json", "--report", "missing.json"},
                "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
           });
  // Even the case with every option valid and --output p.json leaves no plan behind, because the
  // report failed to open first.
  EXPECT_FALSE(fs::exists(dir / "p.json"));
}

// A refusal names the first required option that is missing. An option that belongs to another
// subcommand counts as unknown here: --destination for apply, --acknowledge-permanent-delete for
// rollback, --retention-days for purge, --confirm for reconcile. Format values are case sensitive,
// so "Human" is refused.
TEST(DiskJournalOptions, RequiredOptionsAndUnknownWords) {
  TempDir dir;
  // An invalid value is reported before a missing --confirm, as the "seven" case shows. The files
  // named here are never created in the folder, so these refusals come before any document is
  // read.
  expect_refusals(
      dir, {
               {{"apply"}, config("disk apply requires --plan")},
               {{"apply", "--plan", "p.json"}, config("disk apply requires the plan's exact --confirm token; no files changed")},
               {{"apply", "--plan", "p.json", "--retention-days", "seven"}, config("invalid --retention-days value: seven")},
               {{"apply", "--destination", "trash"}, config("unknown disk apply option: --destination")},
               {{"apply", "--confirm"}, config("missing value for --confirm")},
               {{"rollback"}, config("disk rollback requires --journal")},
               {{"rollback", "--journal", "j.json"}, config("disk rollback requires --confirm")},
               {{"rollback", "--acknowledge-permanent-delete"}, config("unknown disk rollback option: --acknowledge-permanent-delete")},
               {{"purge"}, config("disk purge requires --journal")},
               {{"purge", "--journal", "j.json", "--acknowledge-permanent-delete"}, config("disk purge requires --confirm")},
               {{"purge", "--retention-days", "1"}, config("unknown disk purge option: --retention-days")},
               {{"purge", "--format", "Human"}, config("invalid disk output format: Human")},
               {{"reconcile"}, config("disk reconcile requires --journal")},
               {{"reconcile", "--confirm", "x"}, config("unknown disk reconcile option: --confirm")},
               {{"redact"}, config("disk redact requires --report")},
               {{"redact", "--report", "r.json"}, config("disk redact requires --output, --html-output, and/or --csv-output")},
               {{"redact", "--csv", "x"}, config("unknown disk redact option: --csv")},
               {{"capabilities", "--format"}, config("missing value for --format")},
               {{"capabilities", "--format", "xml"}, config("invalid disk output format: xml")},
               {{"capabilities", "human"}, config("unknown disk capabilities option: human")},
           });
}

// Every subcommand prints its own usage text to stderr, followed by the help error.
TEST(DiskCleanupHelp, EachCommandPrintsItsOwnUsage) {
  TempDir dir;
  // Each usage block ends with a newline, so the expected stderr below is just the usage joined
  // with the "Error: " line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plan",
       "Usage: kelvanor-core disk plan --report FILE (--selection FILE|--recommended|--target-bytes N|--target-gib N) "
       "--output FILE [--html-output FILE] [--destination recovery|trash]\n"
       "  Selection JSON: {\"candidate_ids\":[\"<candidate-id>\"]}\n"
       "  --recovery-root must be absolute; default is <scope>/.kelvanor-recovery\n"
       "  recovery is the default and supports Kelvanor rollback; trash delegates restore to the OS\n"},
      {"apply",
       "Usage: kelvanor-core disk apply --plan FILE --confirm TOKEN [--journal FILE] [--html-output FILE] "
       "[--retention-days N]\n"
       "This command uses the destination fixed in the plan; it never permanently deletes files.\n"},
      {"rollback",
       "Usage: kelvanor-core disk rollback --journal FILE --confirm TOKEN [--output FILE] [--html-output FILE]\n"
       "Rollback never overwrites an occupied original path.\n"},
      {"purge",
       "Usage: kelvanor-core disk purge --journal FILE --confirm PURGE-TOKEN --acknowledge-permanent-delete "
       "[--output FILE] [--html-output FILE]\n"
       "Retention must have expired. Purge permanently deletes only revalidated Recovery files.\n"},
      {"redact",
       "Usage: kelvanor-core disk redact --report FULL.json [--output SHARE.json] [--html-output SHARE.html] "
       "[--csv-output SHARE.csv] [--format human|json]\n"
       "The source report is read-only; output files must not already exist.\n"},
      {"reconcile",
       "Usage: kelvanor-core disk reconcile --journal FILE [--output FILE] [--html-output FILE] [--format human|json]\n"
       "This command is read-only: it never retries, moves, restores, or deletes a file.\n"},
      {"capabilities", "Usage: kelvanor-core disk capabilities [--format human|json]\n"},
  };
  // Every command gets the same words. The valid --format json is consumed first, and the unknown
  // option after --help is never reported. Exit code 1 and an empty stdout show that asking for
  // help counts as a refusal.
  for (const auto& [command, usage] : cases) {
    // A help word ends the parsing where it stands; "-h" as a value is the value.
    auto r = run_disk(dir, {command, "--format", "json", "--help", "--no-such-option"});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, usage + "Error: Config(\"help requested\")\n") << command;
  }
  // With "-h" taken as the --output path, parsing goes on and the first complaint is the missing
  // selection mode.
  auto value = run_disk(dir, {"plan", "--output", "-h"});
  EXPECT_EQ(value.err, "Error: " + config("choose exactly one of --selection, --recommended, or --target-bytes/--target-gib") + "\n");
}

// Checks the capabilities output in both forms, down to fixed label spacing and key order, without
// pinning platform-specific values.
TEST(DiskCapabilities, BothFormsDescribeThePlatform) {
  TempDir dir;
  // A repeated --format is not refused; the last value wins, so json followed by human gives the
  // human form.
  auto human = run_disk(dir, {"capabilities", "--format", "json", "--format", "human"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with("Kelvanor Disk — platform capabilities\n  Platform:       ")) << human.out;
  for (const char* label : {"\n  Recovery:       available (", "\n  System Trash:   ", "\n  Open-file guard:"}) {
    EXPECT_NE(human.out.find(label), std::string::npos) << label << "\n" << human.out;
  }
  // Counts newline characters: the human form must be exactly eight lines.
  size_t lines = 0;
  for (const char c : human.out) lines += c == '\n';
  EXPECT_EQ(lines, 8u) << human.out;

  auto json = run_disk(dir, {"capabilities", "--format", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\n  \"schema_version\": ")) << json.out;
  const std::vector<std::string> keys = {"\"document_type\"", "\"platform\"", "\"kelvanor_recovery\"",
                                         "\"system_trash\"", "\"open_file_guard\"", "\"notes\""};
  // Each search starts where the previous key was found, so the keys must appear in this order in
  // the output.
  size_t at = 0;
  for (const auto& key : keys) {
    const size_t found = json.out.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // The document ends with a closing brace and a newline, and nothing goes to stderr.
  EXPECT_TRUE(json.out.ends_with("}\n"));
  EXPECT_EQ(json.err, "");
}

}  // namespace
