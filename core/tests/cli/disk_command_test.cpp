// "disk" as a user types it: the command words, the usage texts, help, and every refusal of
// the analyze options with its exact "Error: " line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/disk_cli_support.hpp"

namespace {

using kelvanor::testing::disk_command_text;
using kelvanor::testing::run_disk;
using kelvanor::testing::TempDir;

// The whole stderr text of the bare "disk" family. Tests compare it byte for byte, so any change
// to the program's usage text must be copied here exactly.
const std::string kDiskUsage =
    "Disk analyzer commands:\n"
    "  analyze --depth <quick|standard|full>\n"
    "          --goal <report|safe|balanced|maximum|targeted>\n"
    "          [--path <path>]... [--format <human|json>]\n"
    "          [--events ndjson] [--report <file>] [--csv-report <file>]\n"
    "          [--redacted-report <file>] [--redacted-html-report <file>]\n"
    "          [--redacted-csv-report <file>]\n"
    "  redact --report <analysis.json> [--output <share.json>]\n"
    "         [--html-output <share.html>] [--csv-output <share.csv>]\n"
    "         [--format human|json]\n"
    "  plan --report <analysis.json> (--selection <json>|--recommended|--target-bytes N)\n"
    "       --output <plan.json> [--html-output <plan.html>]\n"
    "       [--destination recovery|trash]\n"
    "       [--recovery-root <absolute-path>]\n"
    "  apply --plan <plan.json> --confirm <token> [--journal <json>]\n"
    "        [--html-output <execution.html>]\n"
    "  rollback --journal <json> --confirm <token> [--output <json>]\n"
    "           [--html-output <rollback.html>]\n"
    "  purge --journal <json> --confirm <token>\n"
    "        --acknowledge-permanent-delete [--output <json>]\n"
    "        [--html-output <purge.html>]\n"
    "  reconcile --journal <json> [--output <json>]\n"
    "            [--html-output <reconciliation.html>] [--format human|json]\n"
    "  capabilities [--format human|json]\n"
    "  system-cleanup <list|inspect|plan|apply|status> [options]\n"
    "  history <list|show> [--limit N] [--kind KIND] [--format human|json]\n";

// The usage that "analyze" prints before its help error line. It is compared whole, so option
// order, alignment and spacing all matter.
const std::string kAnalyzeUsage =
    "Usage: kelvanor-core disk analyze [options]\n"
    "  --depth quick|standard|full\n"
    "  --goal report|safe|balanced|maximum|targeted\n"
    "  --path PATH                 Repeatable; defaults to profile scope\n"
    "  --exclude-path PATH         Repeatable existing subtree inside scope\n"
    "  --cancel-file FILE          Cooperative cancellation marker for desktop clients\n"
    "  --pause-file FILE           Pause while the marker exists; remove it to resume\n"
    "  --checkpoint FILE           Create an integrity-sealed durable checkpoint\n"
    "  --resume-checkpoint FILE    Resume its safe phase boundary and stored config\n"
    "  --category CATEGORY        Repeatable for targeted goal\n"
    "  --format human|json|redacted-json\n"
    "  --events ndjson|redacted-ndjson  Stream progress to stdout\n"
    "  --report FILE               Save the full JSON report\n"
    "  --html-report FILE          Save a self-contained HTML report\n"
    "  --csv-report FILE           Save the full local candidate table for spreadsheets\n"
    "  --redacted-report FILE      Save a shareable, non-actionable JSON export\n"
    "  --redacted-html-report FILE Save a shareable, non-actionable HTML export\n"
    "  --redacted-csv-report FILE  Save a shareable, non-actionable CSV table\n"
    "  --large-file-mb N\n"
    "  --duplicate-min-mb N\n"
    "  --duplicate-min-bytes N      Advanced/testing override\n"
    "  --old-days N\n"
    "  --top-directories-limit N  1..1000; default 20\n"
    "  --max-files N               0 disables the file limit\n"
    "  --max-seconds N             0 disables the time limit\n"
    "  --max-hash-gb N             Duplicate hashing read budget; 0 = unlimited\n"
    "  --max-hash-bytes N          Advanced/testing override\n"
    "  --exclude-hidden\n"
    "  --cross-filesystems\n";

// The usage that "history list" and "history show" print before the help error line.
const std::string kHistoryUsage =
    "Usage: kelvanor-core disk history list [--limit N] [--kind KIND] [--db FILE] [--format human|json]\n"
    "       kelvanor-core disk history show ID [--db FILE] [--format human|json]\n";

// Command words are matched exactly and are case-sensitive. So "Plan", "ANALYZE", the spelling
// "analyse", the empty word and no word at all each fall back to the family usage. "--help" at
// this level does the same. Unlike help inside a subcommand, every one of these exits 0 and writes
// nothing to stdout.
TEST(DiskCommand, UnknownOrMissingWordsPrintTheUsageAndSucceed) {
  TempDir dir;
  // All six cases share one temp folder, so the check for a data folder after the loop covers
  // every run at once.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"Plan"}, {"ANALYZE"}, {"analyse"}, {""}, {"--help"}}) {
    auto r = run_disk(dir, args);
    EXPECT_EQ(r.exit_code, 0) << disk_command_text(args);
    EXPECT_EQ(r.out, "") << disk_command_text(args);
    EXPECT_EQ(r.err, kDiskUsage) << disk_command_text(args);
  }
  // The family loads nothing: no banner, no data folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// Inside a subcommand, "-h" or "--help" prints that subcommand's usage and then fails with a
// Config error and exit code 1. The cases put the help word after a valid option but before an
// unknown option, or before an option missing its value. These show that parsing stops at the help
// word and never reports what follows it.
TEST(DiskCommand, HelpPrintsTheCommandsUsageAndEndsAsAnError) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  // Each case pairs the words after "disk" with the usage text expected on stderr.
  const std::vector<Case> cases = {
      {{"analyze", "--help"}, kAnalyzeUsage},
      {{"analyze", "--depth", "quick", "-h", "--no-such-option"}, kAnalyzeUsage},
      {{"history", "list", "--help"}, kHistoryUsage},
      {{"history", "show", "x", "-h", "--limit"}, kHistoryUsage},
  };
  for (const auto& c : cases) {
    auto r = run_disk(dir, c.args);
    EXPECT_EQ(r.exit_code, 1) << disk_command_text(c.args);
    EXPECT_EQ(r.out, "") << disk_command_text(c.args);
    // The usage is followed directly by the error line, with no blank line between them.
    EXPECT_EQ(r.err, c.usage + "Error: Config(\"help requested\")\n") << disk_command_text(c.args);
  }
}

// Each case is appended to "analyze" and must fail with exit code 1, empty stdout and exactly one
// stderr line of the form Error: Config("message"). The collision cases show that output paths are
// compared after normalising. "a" and "./a" count as one file, and so do the relative "out.json"
// and the absolute path of the same file reached through a missing "sub/..". The checkpoint's
// "<ckpt>.previous" sibling counts as checkpoint storage too.
TEST(DiskAnalyzeOptions, EveryRefusalHasItsExactErrorLine) {
  TempDir dir;
  // An absolute checkpoint path is needed here, since a relative one is refused before any
  // conflict or collision check could be reached.
  const std::string ckpt = (dir / "run.ckpt").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "unknown disk analysis option: -x"},
      {{"--Depth", "quick"}, "unknown disk analysis option: --Depth"},
      {{"--depth", "quick", "--goal=safe"}, "unknown disk analysis option: --goal=safe"},
      {{"--report"}, "missing value for --report"},
      {{"--depth"}, "missing value for --depth"},
      // The first offending word decides, in the order the words come.
      {{"--depth", "thorough", "--bogus"}, "invalid disk analysis depth: thorough"},
      {{"--bogus", "--depth", "thorough"}, "unknown disk analysis option: --bogus"},
      {{"--goal", "everything"}, "invalid disk analysis goal: everything"},
      {{"--category", "caches"}, "invalid disk category: caches"},
      {{"--format", "JSON"}, "invalid disk output format: JSON"},
      {{"--format", "xml"}, "invalid disk output format: xml"},
      {{"--events", "json"}, "unsupported event stream format: json"},
      {{"--large-file-mb", "18446744073709551616"}, "invalid --large-file-mb value: 18446744073709551616"},
      {{"--duplicate-min-mb", "1.5"}, "invalid --duplicate-min-mb value: 1.5"},
      {{"--duplicate-min-bytes", ""}, "invalid --duplicate-min-bytes value: "},
      {{"--old-days", "+"}, "invalid --old-days value: +"},
      {{"--top-directories-limit", "-5"}, "invalid --top-directories-limit value: -5"},
      {{"--max-files", "-1"}, "invalid --max-files value: -1"},
      {{"--max-seconds", " 5"}, "invalid --max-seconds value:  5"},
      {{"--max-hash-gb", "0x10"}, "invalid --max-hash-gb value: 0x10"},
      {{"--max-hash-bytes", "-"}, "invalid --max-hash-bytes value: -"},
      {{"--progress-every", "ten"}, "invalid --progress-every value: ten"},
      {{"--cancel-file", "marker"}, "--cancel-file must be an absolute path"},
      {{"--pause-file"}, "missing value for --pause-file"},
      {{"--pause-file", "./pause"}, "--pause-file must be an absolute path"},
      {{"--checkpoint", "run.ckpt"}, "--checkpoint must be an absolute path"},
      {{"--resume-checkpoint", "run.ckpt"}, "--resume-checkpoint must be an absolute path"},
      {{"--checkpoint", ckpt, "--resume-checkpoint"}, "choose exactly one of --checkpoint or --resume-checkpoint"},
      {{"--checkpoint", ckpt, "--checkpoint", ckpt}, "choose exactly one of --checkpoint or --resume-checkpoint"},
      {{"--resume-checkpoint", ckpt, "--depth", "quick"},
       "analysis scope/profile options cannot be combined with --resume-checkpoint; the sealed checkpoint config is "
       "authoritative"},
      {{"somewhere", "--resume-checkpoint", ckpt},
       "analysis scope/profile options cannot be combined with --resume-checkpoint; the sealed checkpoint config is "
       "authoritative"},
      {{"--resume-checkpoint", ckpt, "--exclude-hidden"},
       "analysis scope/profile options cannot be combined with --resume-checkpoint; the sealed checkpoint config is "
       "authoritative"},
      {{"--report", "out.json", "--csv-report", (dir / "sub" / ".." / "out.json").string()},
       "CSV report and JSON report output paths must be different"},
      {{"--redacted-csv-report", "a", "--html-report", "./a"}, "redacted CSV report and HTML report output paths must be different"},
      {{"--checkpoint", ckpt, "--html-report", ckpt + ".previous"},
       "checkpoint storage and HTML report paths must be different"},
      {{"--checkpoint", ckpt, "--pause-file", ckpt}, "checkpoint storage and pause marker paths must be different"},
      {{"--resume-checkpoint", ckpt, "--cancel-file", ckpt + ".previous"},
       "checkpoint storage and cancellation marker paths must be different"},
  };
  // Every case runs in the same temp folder, so the checks after the loop hold for all of them
  // together.
  for (const auto& [args, message] : cases) {
    std::vector<std::string> full = {"analyze"};
    full.insert(full.end(), args.begin(), args.end());
    // run_disk adds the leading "disk", so the process sees "disk analyze ...".
    auto r = run_disk(dir, full);
    EXPECT_EQ(r.exit_code, 1) << disk_command_text(full);
    EXPECT_EQ(r.out, "") << disk_command_text(full);
    // The expected message goes inside Config("...") verbatim.
    EXPECT_EQ(r.err, fmt::format("Error: Config(\"{}\")\n", message)) << disk_command_text(full);
  }
  // Nothing was written by any refused run.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.json"));
  // disk_cli_options points HOME at dir/home. This folder would therefore exist if any refused run
  // had gone on to create the default history database.
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

// An output that must be new is refused before the analysis when its path already names a regular
// file, a directory such as ".", or a dangling symlink. The dangling symlink counts even though
// its target is missing. Each message repeats the path exactly as it was given. The temp folder is
// passed as scope so that only the existing output can cause the refusal.
TEST(DiskAnalyzeOptions, OutputsThatMustBeNewAreRefusedBeforeTheRun) {
  TempDir dir;
  // This content is read back at the end to show that a refused run neither truncated nor replaced
  // the file.
  dir.write("taken.csv", "keep me");
  // The link points to "nowhere", which is never created, so the link itself is the only thing at
  // "dangling".
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--csv-report", "taken.csv"}, "CSV report already exists: taken.csv"},
      {{"--redacted-report", "dangling"}, "redacted JSON report already exists: dangling"},
      {{"--redacted-html-report", "."}, "redacted HTML report already exists: ."},
      {{"--redacted-csv-report", (dir / "taken.csv").string()},
       "redacted CSV report already exists: " + (dir / "taken.csv").string()},
  };
  // Unlike the table of parse errors, stdout is not checked here, only the exit code and the error
  // line.
  for (const auto& [args, message] : cases) {
    std::vector<std::string> full = {"analyze", "--path", dir.path().string()};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run_disk(dir, full);
    EXPECT_EQ(r.exit_code, 1) << disk_command_text(full);
    EXPECT_EQ(r.err, fmt::format("Error: Config(\"{}\")\n", message)) << disk_command_text(full);
  }
  // The refused runs, including the one naming the file by its absolute path, all left the
  // existing CSV as it was.
  EXPECT_EQ(kelvanor::testing::read_file(dir / "taken.csv"), "keep me");
}

}  // namespace
