// "dns" and "firewall" as a user runs them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "firewall/dns.hpp"
#include "support/test_support.hpp"

namespace {

using kelvanor::testing::after_text_banner;
using kelvanor::testing::cli_options;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;

// The help the "dns" command prints when its subcommand is missing or unknown; matching is
// case-sensitive, so "CHECK" also gets this help.
const std::string kDnsSubcommands =
    "📡 DNS Filter Subcommands:\n"
    "   check <domain>  — Check domain reputation\n"
    "   stats           — Show filter statistics\n"
    "   list            — List blocked domains\n";

const std::string kFirewallSubcommands =
    "🔥 Firewall Subcommands:\n"
    "   rules    — List all rules\n"
    "   stats    — Show statistics\n"
    "   block    — Block an application\n"
    "   test     — Test connection evaluation\n";

// Returns the text before the first '|' in a built-in row. A row without '|' makes find return
// npos, and the whole row is taken.
std::string builtin_name(size_t row) {
  const std::string_view text = kelvanor::firewall::dns::builtin_rows()[row];
  return std::string(text.substr(0, text.find('|')));
}

struct FirewallCase {
  std::vector<std::string> args;
  std::string out;  // after the text banner
};

TEST(FirewallCommandsTest, SubcommandsPrintTheirAnswers) {
  TempDir dir;
  // Rows 0 and 29 supply the names expected to get Block and Sinkhole verdicts below.
  const std::string emotet = builtin_name(0);
  const std::string miner = builtin_name(29);
  const std::vector<FirewallCase> cases = {
      {{"dns"}, kDnsSubcommands},
      {{"dns", "example.org"}, kDnsSubcommands},  // a domain is not a subcommand
      {{"dns", "CHECK", "example.org"}, kDnsSubcommands},
      {{"dns", "check"}, ""},
      {{"dns", "check", emotet}, "🔍 DNS check: " + emotet + "\n   Verdict: Block(\"Emotet C2\")\n"},
      {{"dns", "check", " " + miner + " "}, "🔍 DNS check:  " + miner + " \n   Verdict: Sinkhole(\"0.0.0.0\")\n"},
      {{"dns", "check", "example.org", "extra"}, "🔍 DNS check: example.org\n   Verdict: Allow\n"},
      {{"dns", "check", "deadbeef.example"}, "🔍 DNS check: deadbeef.example\n   Verdict: Block(\"DNS tunneling detected\")\n"},
      // A name cannot move the terminal's cursor.
      {{"dns", "check", "x\x1b[2J.example"}, "🔍 DNS check: x\\u{1b}[2J.example\n   Verdict: Allow\n"},
      {{"dns", "stats"},
       "📊 DNS Filter Stats:\n   Total queries: 0\n   Blocked:       0\n   Allowed:       0\n   Sinkholed:     0\n"},
      {{"firewall"}, kFirewallSubcommands},
      {{"firewall", "list"}, kFirewallSubcommands},
      {{"firewall", "rules"},
       "📋 Local network policy rules (2 total; not enforced by macOS):\n"
       "  [   ON] Block all inbound — Inbound 0:Both → 0.0.0.0/0:0 (Block)\n"
       "  [   ON] Allow all outbound — Outbound 0:Both → 0.0.0.0/0:0 (Allow)\n"},
      {{"firewall", "stats"},
       "📊 Local policy evaluation statistics (not macOS traffic):\n"
       "   Allow evaluations: 0\n   Block evaluations: 0\n   Modeled connections: 0\n"},
      {{"firewall", "block"}, "Usage: kelvanor-core firewall block <app-path>\n"},
      {{"firewall", "block", "/usr/bin/sketchy app"},
       "⚠️  Recorded a local block policy for /usr/bin/sketchy app. No macOS traffic is blocked by this alpha build.\n"},
      {{"firewall", "block", "/tmp/\x1b]0;owned\x07"},
       "⚠️  Recorded a local block policy for /tmp/\\u{1b}]0;owned\\u{7}. No macOS traffic is blocked by this alpha "
       "build.\n"},
      {{"firewall", "test"},
       "🔌 Connection test: Outbound → 203.0.113.5:443 (app: /Applications/Test.app)\n   Action: Allow\n"},
  };
  // Every case runs against the same temporary folder, so one case could affect the next only
  // through what the commands write there.
  for (const auto& c : cases) {
    auto r = run_cli(c.args, cli_options(dir));
    // The label is the first one or two arguments, enough to tell the failing case in the
    // messages.
    const std::string label = c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0];
    EXPECT_EQ(r.exit_code, 0) << label << "\n" << r.err;
    EXPECT_EQ(after_text_banner(r.out), c.out) << label;
    EXPECT_EQ(r.err, "") << label;
  }
}

// The list shows exactly ten distinct built-in names. The test does not fix which ten or in what
// order.
TEST(FirewallCommandsTest, DnsListShowsTenBuiltInNames) {
  TempDir dir;
  auto r = run_cli({"dns", "list"}, cli_options(dir));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string out = after_text_banner(r.out);
  const std::string header = "📋 Blocked domains (first 10):\n";
  ASSERT_TRUE(out.starts_with(header)) << out;
  std::set<std::string> listed;
  // Every built-in name, to check that each shown line names one of them.
  for (size_t i = 0; i < kelvanor::firewall::dns::builtin_rows().size(); ++i) listed.insert(builtin_name(i));
  std::set<std::string> shown;
  size_t lines = 0;
  std::string_view rest = std::string_view(out).substr(header.size());
  const std::string_view prefix = "   🔴 ";
  // Each line must end in a line feed and start with the prefix, and the rest of the line must be
  // a built-in name; a line without a line feed stops the test.
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view line = rest.substr(0, end);
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::string name(line.substr(prefix.size()));
    EXPECT_TRUE(listed.contains(name)) << name;
    shown.insert(name);
    ++lines;
    rest.remove_prefix(end + 1);
  }
  // Ten lines and ten distinct names together rule out a name shown twice.
  EXPECT_EQ(lines, 10u);
  EXPECT_EQ(shown.size(), 10u);
}

}  // namespace
