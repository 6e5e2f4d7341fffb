// The executable's start-up: usage, banners, unknown words, the error line and exit codes.
#include <gtest/gtest.h>

#include "main/app.hpp"
#include "support/test_support.hpp"

namespace {

using kelvanor::testing::ProcessOptions;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;

const std::string kTextBanner =
    "\n🔒 Kelvanor v0.1.0 — Local scanning and policy engine (alpha)\n   Signatures loaded: 0\n   Database version: 0\n\n";
const std::string kJsonBanner = "Kelvanor v0.1.0 — signatures: 0, database: 0\n";

std::string usage_head() { return "🔒 Kelvanor — Cross-platform Antivirus + Firewall\n\nUSAGE:\n"; }

class CliStartupTest : public ::testing::Test {
 protected:
  ProcessOptions options() {
    ProcessOptions o;
    o.working_dir = dir.path();
    o.extra_env = {{"KELVANOR_DATA_DIR", (dir / "data").string()},
                   {"KELVANOR_SIGNATURES_DIR", (dir / "no-signatures").string()}};
    o.unset_env = {"KELVANOR_LOG"};
    return o;
  }
  TempDir dir;
};

TEST_F(CliStartupTest, NoArgumentsPrintsTheUsageAlone) {
  auto r = run_cli({}, options());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind(usage_head(), 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  // 39 lines, the last one the disk example.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 39);
  EXPECT_NE(r.out.find("  kelvanor-core dns check " + std::string(kelvanor_core::kUsageDnsExampleDomain) + "\n"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("  kelvanor-core disk analyze --depth quick --goal safe --format json\n"));
  // Nothing is created: no data directory lookup happens.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST_F(CliStartupTest, UnrecognisedWordsPrintTheBannerThenTheUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"bogus"}, {"SCAN"}, {"Disk"}, {"scan "},
                                              {"scanner"}, {"bogus", "--json"}, {""}}) {
    auto r = run_cli(args, options());
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out.rfind(kTextBanner + usage_head(), 0), 0u) << args[0] << "\n" << r.out;
    EXPECT_EQ(r.err, "") << args[0];
  }
}

struct BannerCase {
  std::vector<std::string> args;
  bool json;
};

TEST_F(CliStartupTest, BannerFormDependsOnTheWordAndJsonFlag) {
  // Each of these commands is not yet available, so the run ends in an error line; the banner
  // before it shows which form was chosen.
  const std::vector<BannerCase> cases = {
      {{"scan", "--json"}, true},
      {{"scan", "/tmp", "--json"}, true},
      {{"quarantine", "restore", "x", "--json"}, true},
      {{"status", "--json"}, true},
      {{"scan", "--JSON"}, false},
      {{"scan", "--json2"}, false},
      {{"update", "--json"}, false},
      {{"dns", "--json"}, false},
      {{"scan"}, false},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args, options());
    if (c.json) {
      EXPECT_EQ(r.out, "") << c.args[0];
      EXPECT_EQ(r.err.rfind(kJsonBanner, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.out.rfind(kTextBanner, 0), 0u) << r.out;
      EXPECT_EQ(r.err.find("Kelvanor v0.1.0"), std::string::npos) << r.err;
    }
  }
}

TEST_F(CliStartupTest, AFailingCommandEndsWithOneErrorLineAndStatusOne) {
  auto r = run_cli({"--watchdog", "1"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");  // early words print no banner
  ASSERT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_TRUE(r.err.ends_with("\n"));
}

TEST_F(CliStartupTest, EarlyWordsSkipTheBanner) {
  for (const std::string word : {"disk", "persistence", "windows-defender", "--disk-analysis-worker", "--watchdog"}) {
    auto r = run_cli({word}, options());
    EXPECT_EQ(r.out.find("Kelvanor v0.1.0"), std::string::npos) << word;
    EXPECT_EQ(r.err.find("Kelvanor v0.1.0"), std::string::npos) << word;
  }
}

TEST_F(CliStartupTest, WarningsAppearOnlyWhenTheLogFilterAdmitsThem) {
  auto quiet = run_cli({"bogus"}, options());
  EXPECT_EQ(quiet.err, "");
  auto o = options();
  o.unset_env.clear();
  o.extra_env["KELVANOR_LOG"] = "warn";
  auto loud = run_cli({"bogus"}, o);
  EXPECT_NE(loud.err.find("No trusted packaged signature manifest found; no definitions are active"),
            std::string::npos)
      << loud.err;
}

}  // namespace
