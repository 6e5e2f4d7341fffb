/*
 * Builds the sample records that the disk model's JSON tests share, plus constants for days,
 * gibibytes and the supervisor's isolation line. Each function returns a new value, so a test can
 * change its copy freely. The strings hold Cyrillic text, quotes, a tab, a newline, a backslash
 * and a control character, so every write and read of these records also tests escaping.
 * sample_report embeds sample_candidate, and its duplicate group reuses the candidate's path and
 * group id.
 */
#pragma once
// Records with every field set, shared by the JSON tests of the disk analysis model, the line
// the supervisor adds to a report its worker made, and the units the tests count in.

#include <cstdint>
#include <string_view>

#include "disk_analyzer/models.hpp"

namespace kelvanor::testing::disk {

namespace dm = kelvanor::disk_analyzer::models;

inline constexpr int64_t kDay = 86'400;  // seconds
// 2^30 = 1073741824 bytes, the same number as the default large_file_bytes in the configuration
// text.
inline constexpr uint64_t kGiB = uint64_t{1} << 30;

// The line the supervisor adds to the limitations of every report its worker made.
inline constexpr std::string_view kIsolation = "Анализ выполнен в изолированном worker-процессе под контролем supervisor";

inline dm::DiskCandidate sample_candidate() {
  dm::DiskCandidate c;
  c.id = "0123456789abcdef0123456789abcdef";
  c.path = "C:\\Users\\Анна\\AppData\\Local\\Temp\\\"quoted\"\tname.tmp";
  c.category = dm::DiskCategory::Temporary;
  c.logical_bytes = 4096;
  c.allocated_bytes = 8192;
  c.modified_at_unix = 1'700'000'000;
  c.age_days = 400;
  c.risk_score = 10;
  c.confidence_score = 95;
  c.action_class = dm::ActionClass::AutoSafe;
  c.recommended = true;
  c.protected_ = false;
  // The same id as the duplicate group built in sample_report, so the candidate and the group
  // refer to each other.
  c.duplicate_group_id = "ffffffffffffffffffffffffffffffff";
  c.evidence = {{"temp_old", "Временный файл старше 2 дней"}, {"exact_duplicate_sha256", "Дубликат"}};
  return c;
}

inline dm::AnalysisReport sample_report() {
  dm::AnalysisReport r;
  r.session_id = "3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  r.rule_set = dm::RuleSetDescriptor::current();
  r.started_at = "2026-08-01T10:15:30+00:00";
  r.finished_at = "2026-08-01T10:16:01.250+00:00";
  r.duration_ms = 31'250;
  r.status = dm::AnalysisStatus::Partial;
  r.budget_stop_reason = dm::AnalysisBudgetStopReason::TimeLimit;
  r.config.paths = {"C:\\Users\\Анна", "D:\\"};
  r.config.excluded_paths = {"C:\\Users\\Анна\\Videos"};
  r.config.goal = dm::AnalysisGoal::Targeted;
  r.config.targeted_categories = {dm::DiskCategory::Cache, dm::DiskCategory::Temporary};
  // In order: max files, max duration in seconds and max duplicate hash bytes. The zero is a set
  // limit, which is written as 0, not as an absent one.
  r.config.resource_budget = {1'000'000, 1'800, 0};
  // The 14 stats values in declared order, matching the 14-element positional form that the read
  // tests use.
  r.stats = {10, 2, 1, 4096, 8192, 1, 8192, 1, 8192, 3, 1, 1, 8192, 16384};
  r.volumes = {{"C:\\", "NTFS", 1000, 400, 600, 1, 1, 1, 8192}, {"D:\\", "exFAT", 50, 50, 0, 1, 0, 0, 0}};
  r.top_directories = {{"C:\\Users\\Анна\\AppData", 8192, 1}};
  r.top_directories_total_count = 4;
  // "cache" is kept with zero bytes; when written, the map's keys come out sorted as cache, log,
  // temporary.
  r.category_bytes = {{"temporary", 8192}, {"cache", 0}, {"log", 1}};
  r.duplicate_groups = {{"ffffffffffffffffffffffffffffffff",
                         "ffffffffffffffffffffffffffffffff0000000000000000000000000000000000",
                         4096,
                         8192,
                         "C:\\keep.bin",
                         {"C:\\Users\\Анна\\AppData\\Local\\Temp\\\"quoted\"\tname.tmp"}}};
  r.candidates = {sample_candidate()};
  r.issues = {{std::nullopt, "walk_error", "Нет доступа"}, {"C:\\locked\n", "hash_failed", "os \\ error"}};
  r.limitations = {"Анализ только для чтения.", "Second \u0001 line"};
  return r;
}

inline dm::ProgressEvent sample_event() {
  dm::ProgressEvent e;
  e.session_id = "3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  e.sequence = 42;
  e.phase = dm::AnalysisPhase::Inventory;
  e.current_path = "C:\\Users\\Анна\\a.txt";
  e.files_scanned = 1;
  e.directories_scanned = 2;
  e.processed_bytes = 3;
  e.candidates_found = 4;
  e.duplicate_groups_found = 5;
  e.potential_reclaimable_bytes = 6;
  e.issues = 7;
  e.elapsed_ms = 8;
  return e;
}

}  // namespace kelvanor::testing::disk
