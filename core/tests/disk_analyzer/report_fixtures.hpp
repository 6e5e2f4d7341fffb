/*
 * Builds one hostile AnalysisReport for the report tests. It also provides the list of identifying
 * strings that report carries, and a helper that compares a rendering with a stored golden file.
 * hostile_report fills every report section, using candidate for the fields all four candidates
 * share. As a result, the local and redacted renderings meet markup, entities, quotes, formula
 * prefixes, Cyrillic text and a line feed at once. Each string in fixture_secrets comes from some
 * field of hostile_report, so the two must be changed together. expect_golden reads the
 * environment on every call, so one test run either checks all golden files or rewrites them all.
 */
#pragma once
// A small analysis report of a user "alice" on the host "WORKSTATION-7" whose file names
// carry markup, quotes and spreadsheet formula characters; the golden pages, CSV files and
// the redacted export are rendered from it. Its secrets (paths, user, host, session, hashes,
// error texts) are listed so tests can prove a redacted output holds none of them.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_analyzer/models.hpp"
#include "disk_analyzer/models_fixtures.hpp"
#include "support/test_support.hpp"

namespace kelvanor::testing::disk_reports {

namespace dm = kelvanor::disk_analyzer::models;
using kelvanor::testing::disk::kGiB;

// Whether a rendered page holds `text` anywhere.
inline bool has(const std::string& page, std::string_view text) { return page.find(text) != std::string::npos; }

// The file name holds an HTML tag with an event attribute and an already escaped entity. A page
// must show it as text, so its `&amp;` has to come out escaped a second time.
inline constexpr const char* kMarkupName = "C:\\Users\\alice\\Downloads\\<img src=x onerror=alert('x')>&amp;.exe";
// The name starts with `=`, so a spreadsheet opening a CSV would read it as a formula. It also
// carries quotes and a comma that CSV quoting must keep inside one field.
inline constexpr const char* kFormulaName = "=HYPERLINK(\"http://evil.example\",\"open\"), invoice.tmp";

// Allocated size is set equal to logical size, and the modification time, age and confidence are
// fixed. protected_ follows from the action class alone, so only a Protected candidate is ever
// marked protected here.
inline dm::DiskCandidate candidate(std::string id, std::string path, dm::DiskCategory category, uint64_t bytes,
                                   uint8_t risk, dm::ActionClass action_class, bool recommended) {
  dm::DiskCandidate c;
  c.id = std::move(id);
  c.path = std::move(path);
  c.category = category;
  c.logical_bytes = bytes;
  c.allocated_bytes = bytes;
  c.modified_at_unix = 1'700'000'000;
  c.age_days = 400;
  c.risk_score = risk;
  c.confidence_score = 90;
  c.action_class = action_class;
  c.recommended = recommended;
  c.protected_ = action_class == dm::ActionClass::Protected;
  return c;
}

// Partial status with a file-limit stop, a UNC share with no file system and zero sizes, an
// excluded path and a category key that contain markup, and issues with and without a path give
// the renderers many branches at once.
inline dm::AnalysisReport hostile_report() {
  dm::AnalysisReport r;
  r.session_id = "3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  r.started_at = "2026-08-01T10:15:30Z";
  r.finished_at = "2026-08-01T10:16:01Z";
  r.duration_ms = 31'250;
  r.status = dm::AnalysisStatus::Partial;
  r.budget_stop_reason = dm::AnalysisBudgetStopReason::FileLimit;
  r.config.depth = dm::AnalysisDepth::Full;
  r.config.goal = dm::AnalysisGoal::Targeted;
  r.config.paths = {"C:\\Users\\alice", "\\\\WORKSTATION-7\\share\\projects"};
  r.config.excluded_paths = {"C:\\Users\\alice\\Videos", "C:\\Users\\alice\\<private>"};
  r.config.targeted_categories = {dm::DiskCategory::Cache, dm::DiskCategory::Installer};
  // Fields are file count, seconds and hash-read bytes. The 0 seconds prints as no limit, and the
  // third value is 20 GiB.
  r.config.resource_budget = {500, 0, 21'474'836'480};
  r.stats = {1200, 80, 3, 9'000'000'000, 9'100'000'000, 4, 3'221'225'472, 2, 3'221'225'472, 2, 1, 2, 4096, 8192};
  r.volumes = {
      {"C:\\", "NTFS", 107'374'194'745, 6'442'451'943, 100'931'742'802, 1, 3, 2, 3'221'225'472},
      {"\\\\WORKSTATION-7\\share\\", "", 0, 0, 0, 1, 1, 0, 0},
  };
  r.top_directories = {{"C:\\Users\\alice\\AppData", 5'000'000'000, 900},
                       {"C:\\Users\\alice\\Downloads", 2'000'000'000, 40}};
  r.top_directories_total_count = 5;
  r.category_bytes = {{"cache", 1'073'741'824}, {"installer", 2'147'483'648}, {"<b>odd</b>", 1536}};
  // The 32-character group id is what the duplicate candidate refers to, and the longer hash
  // starts with that same id. fixture_secrets lists 16-character runs of both, so even a partial
  // copy of either is caught.
  r.duplicate_groups = {{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                         4096,
                         4096,
                         "C:\\Users\\alice\\Documents\\report.pdf",
                         {"C:\\Users\\alice\\Downloads\\report (1).pdf"}}};

  auto cache = candidate("11111111111111111111111111111111", "C:\\Users\\alice\\AppData\\Local\\Cache\\data_1",
                         dm::DiskCategory::Cache, 1'073'741'824, 10, dm::ActionClass::AutoSafe, true);
  cache.evidence = {{"recreatable_cache", "Кэш приложения в C:\\Users\\alice"}};
  auto installer = candidate("22222222222222222222222222222222", kMarkupName, dm::DiskCategory::Installer,
                             2'147'483'648, 40, dm::ActionClass::Review, true);
  installer.evidence = {{"installer_package", "Установщик <b>старый</b>"}, {"large_file_threshold", "Крупный"}};
  auto duplicate = candidate("33333333333333333333333333333333", "C:\\Users\\alice\\Downloads\\report (1).pdf",
                             dm::DiskCategory::Duplicate, 4096, 61, dm::ActionClass::AdvancedReview, false);
  duplicate.duplicate_group_id = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  // This reason holds the fixture's only line feed and starts with `-`, another start that a
  // spreadsheet treats as a formula.
  duplicate.evidence = {{"exact_duplicate_sha256", "-1+2 копия\nвторая строка"}};
  // A zero-byte, maximum-risk Protected candidate that is not recommended, so the Protected
  // summary counts one candidate and no bytes.
  auto formula = candidate("44444444444444444444444444444444", kFormulaName, dm::DiskCategory::Temporary, 0, 100,
                           dm::ActionClass::Protected, false);
  r.candidates = {cache, installer, duplicate, formula};

  // The second issue has no path, and the third uses a code with no Russian title, so the page
  // falls back to the generic title for it.
  r.issues = {{"C:\\Users\\alice\\locked", "walk_error", "Access denied for alice@WORKSTATION-7"},
              {std::nullopt, "walk_error", "Отказано в доступе"},
              {"C:\\Users\\alice\\x", "custom<code>", "<script>alert(1)</script>"}};
  r.limitations = {"Анализ только для чтения; пример &lt;entity&gt; остаётся текстом."};
  return r;
}

// Texts of the fixture that must never appear in a redacted output.
inline std::vector<std::string> fixture_secrets() {
  return {"alice", "WORKSTATION-7", "Users", "Downloads", "HYPERLINK", "onerror", "invoice",
          "3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f", "2026-08-01", "31250", "1700000000", "bbbbbbbbbbbbbbbb",
          "1111111111111111", "aaaaaaaaaaaaaaaa", "Access denied", "Отказано", "107374194745", "6442451943", "Кэш приложения", "<b>старый"};
}

// Compares a rendering with its golden file under core/tests/fixtures/disk_reports. With
// KELVANOR_UPDATE_GOLDEN=1 in the environment the file is rewritten instead (review the diff).
inline void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = std::filesystem::path(KELVANOR_SOURCE_DIR) / "core/tests/fixtures/disk_reports" / name;
  // Only the exact value "1" switches to rewrite mode; any other value, or none, compares.
  if (const char* update = std::getenv("KELVANOR_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode writes the bytes exactly as rendered, with no newline translation, so the next
    // comparison run matches them.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(actual.data(), 1, actual.size(), f), actual.size());
    std::fclose(f);
    // Rewrite mode returns without comparing, so a rewriting run passes whatever was rendered.
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path;
  const std::string expected = read_file(path);
  // A plain == inside EXPECT_TRUE reports only the message below on failure, instead of printing
  // both whole pages.
  EXPECT_TRUE(expected == actual) << "rendering differs from " << path
                                  << " (set KELVANOR_UPDATE_GOLDEN=1 to rewrite it, then review the diff)";
}

}  // namespace kelvanor::testing::disk_reports
