// A file name is outside input: one holding ESC sequences, a line break, a carriage return
// or a C1 control must reach a terminal as visible escapes, never as bytes that move the
// cursor, clear the screen or forge a line. Walks the disk commands in their human form on
// such a tree and such output names; the JSON form keeps every name exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/disk_cli_support.hpp"
#include "base/text.hpp"
#include "disk_analyzer/analyzer_fixtures.hpp"
#include "disk_analyzer/history.hpp"
#include "main/disk_history.hpp"
#include "main/disk_summary.hpp"
#include "main/health_report.hpp"
#include "platform/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = kelvanor::disk_analyzer::models;
namespace history = kelvanor::disk_analyzer::history;
using kelvanor::common::text::escape_controls;
using kelvanor::testing::disk::NeutralDir;
using kelvanor::testing::disk::set_modified;
using kelvanor::testing::ProcessResult;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;

// ESC with a colour sequence, a line feed, a carriage return and U+009B (0xC2 0x9B), a
// control sequence introducer of its own to some terminals.
const std::string kFolder = "evil\x1b[31mred\nx\r\xC2\x9B";
const std::string kFolderShown = "evil\\u{1b}[31mred\\nx\\r\\u{9b}";
const std::string kFile = "bad\x1b[2J\r\n\xC2\x9B.tmp";
// Output names given on the command line, which the commands print back.
const std::string kReport = "report\x1b[2J\n.json";
const std::string kReportShown = "report\\u{1b}[2J\\n.json";
const std::string kPlan = "plan\r\xC2\x9B.json";
const std::string kPlanShown = "plan\\r\\u{9b}.json";
const std::string kReconcile = "reconcile\x1b]0;title\x07.json";
const std::string kReconcileShown = "reconcile\\u{1b}]0;title\\u{7}.json";

// Every line without a raw control: no C0 byte (the line feed that ends it aside), no DEL,
// no C1 character in its UTF-8 form.
::testing::AssertionResult no_raw_controls(std::string_view text) {
  size_t line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      continue;
    }
    const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) {
      // Shown escaped itself: a failing run must not drive the terminal of whoever reads it.
      return ::testing::AssertionFailure() << "raw control byte 0x" << std::hex << int(byte) << " on line "
                                           << std::dec << line << " of:\n"
                                           << escape_controls(text);
    }
  }
  return ::testing::AssertionSuccess();
}

class TerminalEscape : public ::testing::Test {
 protected:
  // One recommended cache file whose folder and own name both hold controls; the tree lies
  // outside the temporary folder, where every file would count as temporary.
  void SetUp() override {
    if (!tree_.usable()) GTEST_SKIP() << "no folder outside the temporary folder to build the tree in";
    const int64_t forty_days_ago = kelvanor::platform::time::now().seconds - 40 * 86'400;
    file_ = tree_.write("scope/" + kFolder + "/.cache/" + kFile, "aaaa");
    set_modified(file_, forty_days_ago);
    root_ = tree_ / "scope";
  }

  ProcessResult disk(std::vector<std::string> args) { return kelvanor::testing::run_disk(dir_, std::move(args)); }
  std::string member(const std::string& file, const char* key) {
    return nlohmann::json::parse(read_file(dir_ / file))[key].get<std::string>();
  }

  TempDir dir_;  // the working folder: documents, journals and the default history
  NeutralDir tree_;
  fs::path root_;
  fs::path file_;
};

TEST_F(TerminalEscape, HumanOutputOfTheCleanupRoadShowsNamesEscaped) {
  const std::string journal = kPlan + ".execution.json";
  struct Step {
    std::string_view name;
    std::function<std::vector<std::string>()> args;  // called when the step runs: tokens come from earlier steps
    std::string shown_out;                           // the escaped name standard output must hold
    std::string shown_err;                           // and standard error, when not empty
  };
  const Step steps[] = {
      {"analyze", [&] { return std::vector<std::string>{"analyze", "--path", root_.string(), "--report", kReport}; },
       "    " + (root_ / kFolderShown).string() + ": ", "Disk analysis report saved: " + kReportShown + "\n"},
      {"plan",
       [&] { return std::vector<std::string>{"plan", "--report", kReport, "--recommended", "--output", kPlan}; },
       "  Plan file:     " + kPlanShown + "\n", ""},
      {"apply",
       [&] {
         return std::vector<std::string>{"apply", "--plan", kPlan, "--confirm", member(kPlan, "confirmation_token")};
       },
       "  Journal:       " + kPlanShown + ".execution.json\n", ""},
      {"rollback",
       [&] {
         return std::vector<std::string>{"rollback", "--journal", journal, "--confirm",
                                         member(journal, "rollback_token")};
       },
       "  Report:        " + kPlanShown + ".execution.json.rollback.json\n", ""},
      {"reconcile",
       [&] { return std::vector<std::string>{"reconcile", "--journal", journal, "--output", kReconcile}; },
       "  Report:          " + kReconcileShown + "\n", ""},
      {"history list", [] { return std::vector<std::string>{"history", "list"}; },
       "      artifact: " + kReportShown + "\n", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const ProcessResult r = disk(step.args());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(no_raw_controls(r.out));
    EXPECT_TRUE(no_raw_controls(r.err));
    EXPECT_NE(r.out.find(step.shown_out), std::string::npos) << escape_controls(r.out);
    if (!step.shown_err.empty()) {
      EXPECT_NE(r.err.find(step.shown_err), std::string::npos) << escape_controls(r.err);
    }
  }
  // The road itself handled the names: the file went to Recovery and came back.
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(TerminalEscape, JsonOutputKeepsTheNamesExactly) {
  const ProcessResult r = disk({"analyze", "--path", root_.string(), "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto report = nlohmann::json::parse(r.out);
  std::vector<std::string> locations;
  for (const auto& location : report["top_directories"]) locations.push_back(location["path"]);
  EXPECT_EQ(locations, std::vector<std::string>{(root_ / kFolder).string()});
  ASSERT_EQ(report["candidates"].size(), 1u);
  EXPECT_EQ(report["candidates"][0]["path"], file_.string());
  // The controls below U+0080 are JSON escapes in the text, never raw bytes.
  EXPECT_NE(r.out.find("evil\\u001b[31mred\\nx\\r"), std::string::npos) << r.out;
}

// What a printer writes into a memory stream.
std::string printed(const std::function<void(std::FILE*)>& print) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  print(out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Texts the road above cannot reach from a command line: what a report carries from the
// mounted volumes, what a history database (any file "--db" names) holds, and the issues of
// the health report, which quote error texts and environment values.
TEST(TerminalEscapePrinters, TextsFromDocumentsAreShownEscaped) {
  models::AnalysisReport report;
  report.volumes.push_back({.mount_point = "/mnt/" + kFolder, .file_system = "ext4" + kFolder, .total_bytes = 1});
  report.rule_set.id = kFolder;
  report.issues.push_back({.path = std::nullopt, .code = kFolder, .message = "m"});

  history::DiskHistoryEntry entry;
  entry.id = kFolder;
  entry.status = kFolder;
  entry.created_at = kFolder;
  entry.summary = kFolder;
  entry.parent_id = kFolder;
  entry.artifact_path = kFolder;
  entry.secondary_artifact_path = kFolder;
  entry.tertiary_artifact_path = kFolder;

  kelvanor_core::HealthReport health;
  health.issues = {"Quarantine inventory failed: " + kFolder};

  const struct {
    std::string_view name;
    std::string text;
    size_t shown;  // how many times the escaped name must appear
  } cases[] = {
      {"disk summary", printed([&](std::FILE* out) { kelvanor_core::print_disk_summary(report, out); }), 4},
      {"history entry", printed([&](std::FILE* out) { kelvanor_core::print_disk_history_entry(entry, out); }), 8},
      {"health report", kelvanor_core::health_report_text(health), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(no_raw_controls(c.text));
    size_t found = 0;
    for (size_t at = c.text.find(kFolderShown); at != std::string::npos; at = c.text.find(kFolderShown, at + 1)) {
      ++found;
    }
    EXPECT_EQ(found, c.shown) << escape_controls(c.text);
  }
}

}  // namespace
