// "persistence" as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::testing::cli_options;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;

const std::string kHelp =
    "Persistence audit commands:\n"
    "  audit [--path <directory>]... [--json]\n"
    "  Reads conventional autostart folders by default; it never changes them.\n";

TEST(PersistenceCommandTest, HelpAndRefusedOptionsComeBeforeAnyAudit) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"persistence"}, 0, kHelp, ""},
      {{"persistence", "Audit"}, 0, kHelp, ""},
      {{"persistence", "--json", "audit"}, 0, kHelp, ""},
      {{"persistence", "audit", "--verbose"}, 1, "", "Error: Config(\"Unknown persistence audit option: --verbose\")\n"},
      {{"persistence", "audit", "stray"}, 1, "", "Error: Config(\"Unknown persistence audit option: stray\")\n"},
      {{"persistence", "audit", "--path", "/nonexistent", "--Json"},
       1, "", "Error: Config(\"Unknown persistence audit option: --Json\")\n"},
      {{"persistence", "audit", "--path"}, 1, "", "Error: Config(\"missing value for --path\")\n"},
      // Only the explicit-folder audit is built; the full audit says so instead of
      // reporting a clean machine.
      {{"persistence", "audit"}, 1, "",
       "Error: Unsupported(\"the default persistence audit is not available in this build\")\n"},
      {{"persistence", "audit", "--json"}, 1, "",
       "Error: Unsupported(\"the default persistence audit is not available in this build\")\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args, cli_options(dir));
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(PersistenceCommandTest, TextReportListsFindingsThenSkippedItemsAndNeverDrivesTheTerminal) {
  TempDir dir;
  const fs::path s = dir / "startup";
  dir.write("startup/run.cmd", "powershell -enc AAA\n");
  dir.write("startup/bad\x1b[2Jname.lnk", "");
  fs::create_symlink(dir / "startup" / "run.cmd", s / "link.lnk");
  auto r = run_cli({"persistence", "audit", "--path", s.string()}, cli_options(dir));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string p = s.string();
  EXPECT_EQ(r.out,
            "🔎 Persistence audit — read only\n"
            "   Inspected entries: 2\n"
            "   Findings for review: 3\n"
            "   [LOW] " + p + "/bad\\u{1b}[2Jname.lnk — Ярлык находится в папке автозапуска Windows. Его цель не "
            "запускалась; проверьте издателя и назначение вручную.\n"
            "   [MEDIUM] " + p + "/run.cmd — Автозапуск использует кодированную команду; содержимое не "
            "декодировалось и не запускалось.\n"
            "   [LOW] " + p + "/run.cmd — Автозапуск вызывает интерпретатор команд. Проверьте назначение и автора "
            "задачи.\n"
            "   Partial audit: 1 item(s) were skipped.\n"
            "   ⚠️  Skipped " + p + "/link.lnk: symbolic links are not inspected\n"
            "   No files, settings, or startup entries were changed.\n");
}

TEST(PersistenceCommandTest, ACleanAuditSaysNoRuleMatchedAndIsNotPartial) {
  TempDir dir;
  dir.write("startup/tool.bat", "C:\\Program Files\\Vendor\\tool.exe\n");
  auto r = run_cli({"persistence", "audit", "--path", (dir / "startup").string(), "--path", (dir / "none").string()},
                   cli_options(dir));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "🔎 Persistence audit — read only\n"
            "   Inspected entries: 1\n"
            "   Findings for review: 0\n"
            "   No configured review rules matched.\n"
            "   No files, settings, or startup entries were changed.\n");
}

TEST(PersistenceCommandTest, JsonIsOneCompactLineWithTheFoldersInTheGivenOrder) {
  TempDir dir;
  dir.write("b/x.lnk", "");
  dir.write("a/y.lnk", "");
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  auto r = run_cli({"persistence", "audit", "--json", "--path", b, "--path", a, "--json"}, cli_options(dir));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  EXPECT_EQ(r.out.find(": "), std::string::npos) << "compact";
  const auto doc = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "report_type", "scanned_locations", "inspected_items",
                                            "findings", "errors", "is_complete"}));
  EXPECT_EQ(doc["report_type"], "persistence_audit_report");
  EXPECT_EQ(doc["scanned_locations"], (nlohmann::json{b, a}));
  EXPECT_EQ(doc["inspected_items"], 2);
  ASSERT_EQ(doc["findings"].size(), 2u);
  EXPECT_EQ(doc["findings"][0]["path"], a + "/y.lnk");  // sorted by path
  EXPECT_EQ(doc["findings"][1]["path"], b + "/x.lnk");
  EXPECT_EQ(doc["is_complete"], true);
}

}  // namespace
