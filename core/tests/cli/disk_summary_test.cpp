// The human summary of an analysis: its fixed lines, and the lines that appear only when
// the report has volumes, locations, a budget stop, a cancellation or issues.
#include "main/disk_summary.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "disk_analyzer/report.hpp"

namespace {

namespace models = kelvanor::disk_analyzer::models;
using kelvanor_core::format_byte_size;

// Captures what print_disk_summary writes by giving it a memory stream. open_memstream sets buffer
// and size only once the stream is closed, so the string is built after fclose, and the buffer is
// then freed by the caller.
std::string summary(const models::AnalysisReport& report) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  kelvanor_core::print_disk_summary(report, out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Requires a newline on both sides, so it matches a whole line only. It cannot find the very first
// line of the text.
bool has_line(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

// The baseline report has one recommended Review candidate of 1536 bytes, which is the 1.5 KiB
// shown in the second caution row. Only max_files is set in the budget, so the other two limits
// print as 0. Every optional section is empty.
models::AnalysisReport complete_report() {
  models::AnalysisReport r;
  r.session_id = "11111111-2222-4333-8444-555555555555";
  r.duration_ms = 1500;
  r.stats.files_scanned = 120;
  r.stats.directories_scanned = 14;
  r.stats.candidate_count = 3;
  r.stats.recommended_count = 2;
  r.stats.duplicate_groups = 1;
  r.stats.potential_reclaimable_bytes = 5000;
  r.stats.duplicate_reclaimable_bytes = 2048;
  r.config.excluded_paths = {"/a", "/b"};
  r.config.resource_budget.max_files = 1000;
  models::DiskCandidate c;
  c.action_class = models::ActionClass::Review;
  c.recommended = true;
  c.allocated_bytes = 1536;
  r.candidates = {c};
  return r;
}

TEST(DiskSummary, ACompleteReportPrintsTheFixedLinesOnly) {
  const models::AnalysisReport report = complete_report();
  // With no volumes, locations, issues, budget stop or cancellation, the text is exactly these
  // fixed lines, with the method lines and caution rows inserted after "Methods:".
  std::string expected =
      "Kelvanor Disk Analyzer — read-only report\n"
      "  Session:       11111111-2222-4333-8444-555555555555\n"
      "  Status:        Complete\n"
      "  Rules:         kelvanor.disk-analysis@2026.08.1 (windows)\n"
      "  Files:         120\n"
      "  Directories:   14\n"
      "  Candidates:    3\n"
      "  Recommended:   2\n"
      "  Duplicates:    1 groups\n"
      "  Potential:     5000 bytes\n"
      "  Duplicate gain: 2048 bytes\n"
      "  Issues:        0\n"
      "  Exclusions:    2\n"
      "  Duration:      1500 ms\n"
      "  Budget:        1000 files / 0 seconds / 0 hash bytes\n"
      "  Methods:\n";
  // The method lines come from the same function the summary uses, so this test follows that list
  // rather than repeating it.
  for (const auto sentence : kelvanor::disk_analyzer::report::analysis_method_descriptions(report)) {
    expected += "    - " + std::string(sentence) + "\n";
  }
  expected +=
      "  Candidate caution:\n"
      "    Автоматически безопасно: 0 found / 0 recommended / 0 B allocated (not a reclaim estimate)\n"
      "    Проверить вручную: 1 found / 1 recommended / 1.5 KiB allocated (not a reclaim estimate)\n"
      "    Расширенная проверка: 0 found / 0 recommended / 0 B allocated (not a reclaim estimate)\n"
      "    Защищено: 0 found / 0 recommended / 0 B allocated (not a reclaim estimate)\n"
      "  Coverage:      complete in the selected scope\n"
      "  No files were changed.\n";
  EXPECT_EQ(summary(report), expected);
}

// Tight volume: 4 of 100 GiB free is 4.0%, labelled critical. Adding its 2 GiB potential gives 6
// GiB, or 6.0%, labelled low space. A volume with no total shows "unknown share".
TEST(DiskSummary, VolumesProjectTheirFreeSpace) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  models::AnalysisReport report = complete_report();
  report.stats.potential_reclaimable_bytes = 3 * GiB;
  models::DiskVolumeSummary tight{.mount_point = "/",
                                  .file_system = "ext4",
                                  .total_bytes = 100 * GiB,
                                  .available_bytes = 4 * GiB,
                                  .candidate_count = 2,
                                  .recommended_count = 1,
                                  .potential_reclaimable_bytes = 2 * GiB};
  // An empty file system name prints as "unknown fs". Zero sizes still print a full line.
  models::DiskVolumeSummary unknown{.mount_point = "/mnt/x", .file_system = ""};
  report.volumes = {tight, unknown};
  const std::string text = summary(report);
  EXPECT_TRUE(has_line(text, "  Volumes:")) << text;
  EXPECT_TRUE(has_line(text, "    / [ext4]: 4.0 GiB free of 100.0 GiB (4.0% free, critical); 2 candidates / 1 "
                             "recommended / 2.0 GiB potential"))
      << text;
  EXPECT_TRUE(has_line(text, "      Projection: up to 6.0 GiB free (6.0% free, low space) after recommended candidates"))
      << text;
  EXPECT_TRUE(has_line(text, "    /mnt/x [unknown fs]: 0 B free of 0 B (unknown share, unknown); 0 candidates / 0 "
                             "recommended / 0 B potential"))
      << text;
  // Only one projection line per volume with something to gain.
  EXPECT_EQ(text.find("      Projection:"), text.rfind("      Projection:"));
  // The report's total potential is 3 GiB, but the volumes account for only 2 GiB. The 1 GiB left
  // over gets its own line.
  EXPECT_TRUE(has_line(text, "  Projection:    1.0 GiB is not attributed to an available volume snapshot")) << text;

  // Once the total equals the attributed 2 GiB, the general projection line becomes the
  // upper-bound note.
  report.stats.potential_reclaimable_bytes = 2 * GiB;
  EXPECT_TRUE(has_line(summary(report), "  Projection:    upper bound; actual gain may be lower"));
  report.volumes = {unknown};
  // With no potential anywhere, no projection line of either kind is printed.
  report.stats.potential_reclaimable_bytes = 0;
  EXPECT_EQ(summary(report).find("  Projection:"), std::string::npos);
}

TEST(DiskSummary, IncompleteReportsSayWhatIsMissing) {
  models::AnalysisReport report = complete_report();
  report.top_directories = {{"/home/u/big", 3 * 1024 * 1024, 12}, {"/home/u/small", 10, 1}};
  report.top_directories_total_count = 57;
  report.status = models::AnalysisStatus::Cancelled;
  report.budget_stop_reason = models::AnalysisBudgetStopReason::DuplicateHashLimit;
  report.stats.inaccessible_entries = 4;
  report.platform = "linux";
  // The three records group by code into budget_stop 1 and walk_error 2. budget_stop is listed
  // first even though a walk_error record comes first in the input.
  report.issues = {{std::nullopt, "walk_error", "x"}, {"/p", "budget_stop", "y"}, {"/q", "walk_error", "z"}};
  const std::string text = summary(report);
  const std::vector<std::string> lines_in_order = {
      "  Status:        Cancelled",
      "  Issues:        4",
      "  Largest locations (physical, read-only; showing 2 of 57):",
      "    /home/u/big: 3.0 MiB across 12 unique files",
      "    /home/u/small: 10 B across 1 unique files",
      "  Budget stop:   duplicate hash read limit (report is partial)",
      "  Analysis was cancelled; this is a valid partial report.",
      "  Coverage:      partial; only fully inspected objects are included",
      "    budget_stop: 1 (" + std::string(kelvanor::disk_analyzer::report::issue_code_title_ru("budget_stop")) + ")",
      "    walk_error: 2 (" + std::string(kelvanor::disk_analyzer::report::issue_code_title_ru("walk_error")) + ")",
      "  Guidance:      В Linux проверьте права чтения, ACL и состояние точки монтирования выбранной области. Не "
      "запускайте Kelvanor через sudo только ради увеличения покрытия.",
      "  Coverage %:    unavailable; hidden directory contents are unknown",
      "  No files were changed.",
  };
  // Checks order as well as presence, since each search starts after the previous match.
  size_t at = 0;
  for (const auto& line : lines_in_order) {
    const size_t found = text.find("\n" + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n---\n" << text;
    // found is the newline before the matched line, and found + 1 is the line's first character.
    // The line's own trailing newline lies after that point, so it can still begin the next match,
    // and consecutive lines are found.
    at = found + 1;
  }

  // One issue record alone makes the coverage partial; no guidance without inaccessible
  // entries; a budget stop alone too, even when the status is complete.
  models::AnalysisReport issue_only = complete_report();
  // One issue record is enough to make the coverage percentage unavailable. Guidance needs
  // inaccessible entries, and here there are none.
  issue_only.issues = {{std::nullopt, "walk_error", "x"}};
  const std::string issue_text = summary(issue_only);
  EXPECT_TRUE(has_line(issue_text, "  Coverage %:    unavailable; hidden directory contents are unknown"));
  EXPECT_EQ(issue_text.find("Guidance"), std::string::npos);
  models::AnalysisReport stopped = complete_report();
  // A budget stop marks the coverage partial even though the status stays complete.
  stopped.budget_stop_reason = models::AnalysisBudgetStopReason::TimeLimit;
  EXPECT_TRUE(has_line(summary(stopped), "  Budget stop:   time limit (report is partial)"));
  EXPECT_TRUE(has_line(summary(stopped), "  Coverage:      partial; only fully inspected objects are included"));

  // The guidance follows the report's platform, exactly; anything else gets the general text.
  models::AnalysisReport other = complete_report();
  other.stats.inaccessible_entries = 1;
  // "Windows" with a capital letter is not an exact platform match, so the general guidance is
  // printed.
  other.platform = "Windows";
  EXPECT_TRUE(has_line(summary(other),
                       "  Guidance:      Проверьте права чтения и доступность выбранной области, затем запустите новый "
                       "анализ с тем же scope."));
  // Fewer listed locations than the stated total: the larger number is shown.
  other.top_directories = {{"/a", 1, 1}, {"/b", 1, 1}};
  // The stated total of 1 is smaller than the two listed locations, and the line shows 2 of 2.
  other.top_directories_total_count = 1;
  EXPECT_TRUE(has_line(summary(other), "  Largest locations (physical, read-only; showing 2 of 2):"));
}

// Worked cases: 1280 / 1024 = 1.25, which prints 1.2 because the half goes to the even digit.
// 1048575 bytes stays in KiB and prints as 1024.0 KiB. 2^60 / 2^40 = 1048576, so larger sizes stay
// in TiB.
TEST(DiskSummary, ByteSizesUseOneDecimalAndStopAtTiB) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // exactly 1.25: the half goes to the even digit
      {1536, "1.5 KiB"},
      {1792, "1.8 KiB"},  // exactly 1.75
      {1'048'575, "1024.0 KiB"},
      {1'048'576, "1.0 MiB"},
      {5'368'709'120, "5.0 GiB"},
      {uint64_t{1} << 40, "1.0 TiB"},
      {uint64_t{1} << 60, "1048576.0 TiB"},
      {std::numeric_limits<uint64_t>::max(), "16777216.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

}  // namespace
