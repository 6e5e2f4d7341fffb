// "quarantine" as a user runs it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/test_support.hpp"

namespace {

using kelvanor::testing::after_text_banner;
using kelvanor::testing::cli_options;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;

// The help block for a missing or unrecognized subcommand. The cases show that "List" falls
// through to it, so subcommand names are matched case-sensitively, and that "--json" alone selects
// no subcommand.
const std::string kSubcommands =
    "📦 Quarantine Subcommands:\n"
    "   list [--json]      — List quarantined items\n"
    "   status [--json]    — Read-only transaction inspection\n"
    "   reconcile [--json] — Repair safe interrupted states\n"
    "   restore <item-id>  — Restore an item safely\n"
    "   delete <item-id>   — Permanently delete an item\n"
    "   purge              — Empty quarantine\n";

// One invocation with its expected exit status and expected output on each stream.
struct QuarantineCase {
  std::vector<std::string> args;
  int exit_code;
  std::string out;  // after the text banner; with --json the banner is on standard error
  std::string err;  // the whole of standard error for text runs, the part after the banner line for --json runs
};

TEST(QuarantineCommandTest, SubcommandsOnAnEmptyStore) {
  TempDir dir;
  // The expected "status --json" output on an empty store. It is one compact line with read_only
  // true and every counter at zero.
  const std::string empty_report =
      "{\"schema_version\":\"1.0\",\"report_type\":\"kelvanor.quarantine_reconciliation\",\"read_only\":true,"
      "\"inspected_entries\":0,\"committed_entries\":0,\"legacy_unjournaled_entries\":0,"
      "\"reconcile_required_entries\":0,\"corrupt_entries\":0,\"repaired_entries\":0,\"issues\":[]}\n";
  // "reconcile --json" prints the same report with read_only false. "true" occurs only once in
  // empty_report, so find() hits that value and the four-character replace swaps it for "false".
  std::string repair_report = empty_report;
  repair_report.replace(repair_report.find("true"), 4, "false");
  // Purge, and deleting a well-formed id that was never stored, both succeed on an empty store.
  // Restore and delete without an id exit with 1 and print only a usage error on standard error.
  const std::vector<QuarantineCase> cases = {
      {{"quarantine"}, 0, kSubcommands, ""},
      {{"quarantine", "List"}, 0, kSubcommands, ""},
      {{"quarantine", "--json"}, 0, kSubcommands, ""},
      {{"quarantine", "list"}, 0, "📦 Quarantine is empty ✅\n", ""},
      {{"quarantine", "list", "--json"}, 0, "[]\n", ""},
      {{"quarantine", "status"}, 0, "📋 Quarantine transaction status: 0 committed, 0 pending, 0 corrupt, 0 legacy\n", ""},
      {{"quarantine", "status", "--json"}, 0, empty_report, ""},
      {{"quarantine", "reconcile"}, 0, "🛠️ Quarantine reconciliation: 0 repaired, 0 still pending, 0 corrupt\n", ""},
      {{"quarantine", "reconcile", "--json"}, 0, repair_report, ""},
      {{"quarantine", "purge"}, 0, "🗑️ Quarantine purged\n", ""},
      {{"quarantine", "delete", "item-00000000-0000-4000-8000-000000000000"}, 0, "🗑️ Quarantine item deleted\n", ""},
      {{"quarantine", "restore"}, 1, "",
       "Error: Config(\"Usage: kelvanor-core quarantine restore <item-id>\")\n"},
      {{"quarantine", "delete"}, 1, "", "Error: Config(\"Usage: kelvanor-core quarantine delete <item-id>\")\n"},
  };
  // All cases share one directory, and none of them adds an item, so each case sees an empty
  // store.
  for (const auto& c : cases) {
    auto r = run_cli(c.args, cli_options(dir));
    // The arguments joined with spaces, used only to name the failing case.
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.exit_code, c.exit_code) << label << "\n" << r.err;
    // JSON mode is chosen by "--json" anywhere in the arguments. For "quarantine --json" the help
    // text therefore lands whole on standard output, with the banner moved to standard error.
    const bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    if (json) {
      EXPECT_EQ(r.out, c.out) << label;
      // In JSON mode the banner is the first line of standard error.
      EXPECT_TRUE(r.err.starts_with("Kelvanor v0.1.0 — signatures: ")) << label << "\n" << r.err;
      // Everything after the first newline must match. If there is no newline, find() gives npos,
      // npos + 1 wraps to 0, and the whole stream is compared.
      EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), c.err) << label;
    } else {
      // In text mode the banner leads standard output and is stripped before comparing, while
      // standard error is compared whole.
      EXPECT_EQ(after_text_banner(r.out), c.out) << label;
      EXPECT_EQ(r.err, c.err) << label;
    }
  }
}

// restore consumes the next argument as the item id without checking it for flags. "--json" still
// switches the banner to standard error.
TEST(QuarantineCommandTest, RestoreTakesTheNextArgumentAsTheItemIdEvenWhenItLooksLikeAFlag) {
  TempDir dir;
  auto r = run_cli({"quarantine", "restore", "--json"}, cli_options(dir));
  EXPECT_EQ(r.exit_code, 1);
  // Nothing at all reaches standard output, not even the help text.
  EXPECT_EQ(r.out, "");
  // The store refuses the malformed id; the banner went to standard error because of --json.
  EXPECT_NE(r.err.find("\nError: "), std::string::npos) << r.err;
}

}  // namespace
