// "ransomware" and "memory" as a user runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using kelvanor::testing::after_text_banner;
using kelvanor::testing::cli_options;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;

// Every case here must exit with 0 and print nothing to standard error, so only the text after the
// banner varies.
struct RansomwareMemoryCase {
  std::vector<std::string> args;
  std::string out;  // after the banner
};

// Printed when the subcommand is missing or does not match exactly. "Watch" counts as
// unrecognized.
const std::string kRansomwareHelp =
    "🔴 Ransomware Protection:\n"
    "   watch <path>    — Monitor directory for ransomware\n"
    "   check <path>    — Check directory for ransomware signs\n";
// Printed for a missing or unmatched subcommand; "SCAN" falls through here as well.
const std::string kMemoryHelp =
    "🧠 Memory Scanner:\n"
    "   scan             — Scan all processes\n"
    "   process <pid>    — Scan specific process\n";
// The failure text that "memory process" prints for each pid it accepts in this build.
const std::string kUnavailable =
    "Platform unsupported: Windows process-memory inspection is not available in this build";

// Lists every path below folder, recursively, in sorted order. Directory iteration order is
// unspecified, so sorting makes the before and after snapshots comparable.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RansomwareMemoryCommandTest, PrintsEachFormAndAlwaysSucceeds) {
  TempDir dir;
  std::filesystem::create_directory(dir / "docs");
  const std::vector<RansomwareMemoryCase> cases = {
      {{"ransomware"}, kRansomwareHelp},
      {{"ransomware", "Watch"}, kRansomwareHelp},
      // One simulated rename on a fresh detector raises nothing.
      {{"ransomware", "watch"},
       "👁️  Monitoring for ransomware activity in: .\n   (simulation mode — log only)\n"},
      {{"ransomware", "watch", "docs", "extra"},
       "👁️  Monitoring for ransomware activity in: docs\n   (simulation mode — log only)\n"},
      {{"ransomware", "watch", "bad\x1b[2Jname"},
       "👁️  Monitoring for ransomware activity in: bad\\u{1b}[2Jname\n   (simulation mode — log only)\n"},
      {{"ransomware", "check"},
       "🔄 Scanning . for signs of ransomware...\n   (check file extensions, ransom notes, encryption patterns)\n"},
      {{"ransomware", "check", "docs"},
       "🔄 Scanning docs for signs of ransomware...\n   (check file extensions, ransom notes, encryption patterns)\n"},
      {{"memory"}, kMemoryHelp},
      {{"memory", "SCAN"}, kMemoryHelp},
      {{"memory", "scan"},
       "🧠 Memory Scan:\n   Detecting: RWX regions, shellcode, NOP-sleds, code injections\n"
       "   Processes scanned: 0\n   Threats detected:  0\n"},
      {{"memory", "process", "1"}, "🧠 Scanning PID 1 for injection...\n   Error scanning PID 1: " + kUnavailable + "\n"},
      {{"memory", "process", "+42"}, "🧠 Scanning PID 42 for injection...\n   Error scanning PID 42: " + kUnavailable + "\n"},
      {{"memory", "process", "4294967295"},
       "🧠 Scanning PID 4294967295 for injection...\n   Error scanning PID 4294967295: " + kUnavailable + "\n"},
      // Anything that is not a 32-bit decimal number prints nothing at all.
      {{"memory", "process"}, ""},
      {{"memory", "process", "12abc"}, ""},
      {{"memory", "process", "-1"}, ""},
      {{"memory", "process", "4294967296"}, ""},
      {{"memory", "process", " 7"}, ""},
  };
  // Snapshot taken before any command runs, so the final check can prove that no case created or
  // removed anything.
  const auto before = entries_of(dir.path());
  for (const auto& c : cases) {
    const auto r = run_cli(c.args, cli_options(dir));
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exit_code, 0) << joined << "\n" << r.err;
    // On standard output the banner begins with an empty line. Standard error stays empty even for
    // the unavailable-platform message.
    EXPECT_TRUE(r.out.starts_with("\n🔒 Kelvanor v0.1.0")) << joined << "\n" << r.out;
    EXPECT_EQ(after_text_banner(r.out), c.out) << joined;
    EXPECT_EQ(r.err, "") << joined;
  }
  // Only the set of names is compared, not file contents.
  EXPECT_EQ(entries_of(dir.path()), before) << "neither command writes anything";
}

}  // namespace
