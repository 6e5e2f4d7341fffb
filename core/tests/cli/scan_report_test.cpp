// The scan command's pieces that need no process: the report write and the default target.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/scan_command.hpp"
#include "platform/files.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace files = kelvanor::platform::files;
using kelvanor::testing::read_file;
using kelvanor::testing::ScopedEnv;
using kelvanor::testing::TempDir;

// Counts only the direct entries of folder, which is enough to show that no temporary file was
// left beside the report.
size_t entries_in(const std::filesystem::path& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(ScanReportWriteTest, AFailedWriteKeepsTheOldReportAndLeavesNoTemporaryFile) {
  KELVANOR_REQUIRE_FAULTS();
  TempDir dir;
  const auto report = dir.write("report.json", "previous report\n");
  const nlohmann::json document = {{"type", "threat_scan_report"}};
  // Each of the three fault points makes its step fail with EIO, one point per round.
  for (const auto point : {files::FaultPoint::ReplaceWrite, files::FaultPoint::ReplaceSync,
                           files::FaultPoint::ReplaceRename}) {
    kelvanor::faults::set_fault(point, [] { return EIO; });
    auto written = kelvanor_core::write_scan_report_atomic(report, document);
    // Faults are cleared before any assertion, so a failing ASSERT cannot leave a fault armed for
    // the final write.
    kelvanor::faults::clear_faults();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), kelvanor::KelvanorError::Kind::Io);
    EXPECT_EQ(read_file(report), "previous report\n");
    // Only the report remains in the folder after each failed attempt.
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
  ASSERT_TRUE(kelvanor_core::write_scan_report_atomic(report, document).has_value());
  // Once the faults are cleared the same call succeeds and writes two-space indented JSON ending
  // in a newline.
  EXPECT_EQ(read_file(report), "{\n  \"type\": \"threat_scan_report\"\n}\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// Standard output gets the report written result by result; it must be the very line the
// whole document gives, whatever the results and error texts hold.
TEST(ScanReportLineTest, WrittenResultByResultItIsTheWholeDocumentsLine) {
  using kelvanor::common::types::ScanResult;
  using kelvanor::common::types::Threat;
  // Runs a printer into a temporary file, reads back as many bytes as ftell reports, then empties
  // the generated_at value, leaving "generated_at":"".
  const auto line_of = [](auto&& print) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(print(file).has_value());
    std::string text(static_cast<size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
    // The two lines are made at different moments: their times are left out.
    const std::string key = "\"generated_at\":\"";
    const size_t at = text.find(key) + key.size();
    text.erase(at, text.find('"', at) - at);
    return text;
  };
  ScanResult clean;
  // The quotes in the path, the threat name and the error texts make any unescaped write show up
  // as a difference from the whole document.
  clean.file_path = "/data/a \"quoted\" name";
  clean.file_size = 12;
  clean.hash = std::string(64, 'a');
  ScanResult infected = clean;
  infected.file_path = "/data/archive.zip";
  Threat threat;
  threat.id = "KELV.TEST.1";
  threat.name = "Test\"results\":[]";
  threat.file_path = "/data/archive.zip!inner";
  threat.detected_at = kelvanor::common::types::SystemTime::now();
  infected.threats = {threat};
  infected.is_infected = true;
  infected.archive_inspection = kelvanor::common::types::ArchiveInspection{};
  // The seven counters get distinct values, so swapping any two fields would change the output.
  const kelvanor_core::ScanCoverage coverage{1, 2, 3, 4, 5, 6, 7};
  // Zero, one and three results, each run below with complete set to true and to false.
  const std::vector<std::vector<ScanResult>> cases = {{}, {clean}, {clean, infected, clean}};
  const std::vector<std::string> errors = {"/data/x: \"results\":[] Scan error", "second"};
  for (const auto& results : cases) {
    SCOPED_TRACE(results.size());
    for (const bool complete : {true, false}) {
      const auto whole = line_of([&](std::FILE* f) {
        auto document = kelvanor_core::build_scan_results_json(results, complete, errors, coverage, true);
        EXPECT_TRUE(document.has_value());
        return kelvanor_core::print_json_value(f, *document);
      });
      const auto streamed = line_of([&](std::FILE* f) {
        return kelvanor_core::print_scan_results_json(f, results, complete, errors, coverage, true);
      });
      // The streamed output must match the whole document's line byte for byte.
      EXPECT_EQ(streamed, whole);
    }
  }
}

// The expected order without quick is HOME, then USERPROFILE, then ".". With quick it is
// HOME/Downloads if that folder exists, otherwise the system temporary folder.
TEST(DefaultScanTargetTest, HomeDownloadsTemporaryFolderOrCurrentFolder) {
  TempDir home;
  std::filesystem::create_directories(home / "Downloads");
  TempDir bare;
  const std::string tmp = std::filesystem::temp_directory_path().string();
  struct Case {
    std::optional<std::string> home, profile;
    bool quick;
    std::string expected;
  };
  // The bare home has no Downloads folder, so quick falls back to the temporary folder. A HOME
  // containing the byte 0xff is passed over for USERPROFILE.
  const std::vector<Case> cases = {
      {home.path().string(), std::nullopt, false, home.path().string()},
      {std::nullopt, "/profile", false, "/profile"},
      {std::nullopt, std::nullopt, false, "."},
      {std::string("bad\xff"), "/profile", false, "/profile"},
      {home.path().string(), std::nullopt, true, (home / "Downloads").string()},
      {bare.path().string(), std::nullopt, true, tmp},
      {std::nullopt, std::nullopt, true, tmp},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared in every case, so no value from an earlier case affects
    // the result.
    ScopedEnv h("HOME", c.home);
    ScopedEnv p("USERPROFILE", c.profile);
    EXPECT_EQ(kelvanor_core::default_threat_scan_path(c.quick), c.expected);
  }
}

}  // namespace
