/*
 * Turns a loaded disk analysis report into a plain-text summary for a terminal or file stream. The
 * one-argument print_disk_summary counts the caution classes from the report's own candidates and
 * hands them to the overload, which does all the printing. The overload prints the header counts,
 * the budget, the method sentences and the caution classes, then per-volume space through
 * print_volumes, the largest locations, any stop or cancellation, the coverage verdict with issue
 * counts, and guidance. The small helpers map enum values to words, format percentages and sizes,
 * and add without wrapping. Nothing here writes files or changes the report.
 */
#include "main/disk_summary.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "disk_analyzer/capacity.hpp"
#include "disk_analyzer/report.hpp"

namespace kelvanor_core {

namespace {

namespace models = kelvanor::disk_analyzer::models;
namespace capacity = kelvanor::disk_analyzer::capacity;
namespace report_text = kelvanor::disk_analyzer::report;
using kelvanor::common::text::escape_controls;

// Indexes by the enum's underlying value, so the array must list the names in the enum's order.
std::string_view pressure_name(capacity::DiskPressureLevel level) {
  static constexpr std::array<std::string_view, 4> kNames = {"unknown", "healthy", "low space", "critical"};
  return kNames[static_cast<size_t>(level)];
}

// Indexed by the stop reason's underlying value; the three names must follow the enum's order.
std::string_view stop_reason_name(models::AnalysisBudgetStopReason reason) {
  static constexpr std::array<std::string_view, 3> kNames = {"file limit", "time limit", "duplicate hash read limit"};
  return kNames[static_cast<size_t>(reason)];
}

// One decimal place, so 12.34 becomes "12.3% free"; when free_percent gives no value the text is
// "unknown share".
std::string percent_text(uint64_t total, uint64_t available) {
  const std::optional<double> percent = capacity::free_percent(total, available);
  return percent ? fmt::format("{:.1f}% free", *percent) : std::string("unknown share");
}

// Picked by the report's own platform, not the rule set's: the advice is about where the
// analysis ran.
std::string_view access_guidance(std::string_view platform) {
  // The match is exact and case-sensitive; any platform string other than these three gets the
  // generic advice at the end.
  if (platform == "windows") {
    return "В Windows проверьте «Свойства → Безопасность» у выбранной папки, доступность подключённых дисков и "
           "загрузку cloud-placeholder файлов. Не запускайте очистку от имени администратора без необходимости.";
  }
  if (platform == "linux") {
    return "В Linux проверьте права чтения, ACL и состояние точки монтирования выбранной области. Не запускайте "
           "Kelvanor через sudo только ради увеличения покрытия.";
  }
  if (platform == "macos") {
    return "В macOS откройте «Системные настройки → Конфиденциальность и безопасность → Полный доступ к диску», "
           "разрешите Kelvanor доступ только если доверяете выбранной области, затем перезапустите приложение.";
  }
  return "Проверьте права чтения и доступность выбранной области, затем запустите новый анализ с тем же scope.";
}

// Caps at the largest uint64_t instead of wrapping: a = max - 1 and b = 5 gives max, not 3.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Prints nothing when the report has no volume snapshots. Each volume adds its reclaimable bytes
// to a running total, which is compared with the report-wide total at the end.
void print_volumes(const models::AnalysisReport& report, std::FILE* out) {
  if (report.volumes.empty()) return;
  fmt::print(out, "  Volumes:\n");
  uint64_t attributed = 0;
  for (const auto& volume : report.volumes) {
    const uint64_t total = volume.total_bytes;
    fmt::print(out, "    {} [{}]: {} free of {} ({}, {}); {} candidates / {} recommended / {} potential\n",
               escape_controls(volume.mount_point),
               volume.file_system.empty() ? std::string("unknown fs") : escape_controls(volume.file_system),
               format_byte_size(volume.available_bytes), format_byte_size(total),
               percent_text(total, volume.available_bytes),
               pressure_name(capacity::classify_disk_pressure(total, volume.available_bytes)), volume.candidate_count,
               volume.recommended_count, format_byte_size(volume.potential_reclaimable_bytes));
    // A projection line is printed only for a volume that has reclaimable bytes; the free space
    // and pressure are recomputed as if those bytes were freed.
    if (volume.potential_reclaimable_bytes > 0) {
      const uint64_t projected =
          capacity::projected_available_bytes(total, volume.available_bytes, volume.potential_reclaimable_bytes);
      fmt::print(out, "      Projection: up to {} free ({}, {}) after recommended candidates\n",
                 format_byte_size(projected), percent_text(total, projected),
                 pressure_name(capacity::classify_disk_pressure(total, projected)));
    }
    // Saturating addition keeps a huge sum from wrapping to a small number and falsely passing the
    // comparison below.
    attributed = saturating_add(attributed, volume.potential_reclaimable_bytes);
  }
  const uint64_t potential = report.stats.potential_reclaimable_bytes;
  // For example, a report total of 10 GiB with 7 GiB across its volumes prints "3.0 GiB is not
  // attributed". When the volumes cover it all and some bytes were attributed, only the
  // upper-bound note is printed. When both are zero, nothing is printed.
  if (potential > attributed) {
    fmt::print(out, "  Projection:    {} is not attributed to an available volume snapshot\n",
               format_byte_size(potential - attributed));
  } else if (attributed > 0) {
    fmt::print(out, "  Projection:    upper bound; actual gain may be lower\n");
  }
}

}  // namespace

// Divides by 1024 until the value is under 1024 or the unit is TiB: 1,572,864 becomes 1536 KiB and
// then "1.5 MiB".
std::string format_byte_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // The unit + 1 check stops at TiB, so larger sizes show as four or more digits of TiB.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// The caution classes are counted from the candidates kept in the report itself.
void print_disk_summary(const models::AnalysisReport& report, std::FILE* out) {
  print_disk_summary(report, report_text::candidate_action_summaries(report), out);
}

// The four caution rows come from the caller, so a report whose candidates were not kept can still
// show how many there were.
void print_disk_summary(const models::AnalysisReport& report,
                        const std::array<report_text::CandidateActionSummary, 4>& caution, std::FILE* out) {
  const auto& stats = report.stats;
  const auto& budget = report.config.resource_budget;
  fmt::print(out, "Kelvanor Disk Analyzer — read-only report\n");
  fmt::print(out, "  Session:       {}\n", escape_controls(report.session_id));
  fmt::print(out, "  Status:        {}\n", models::display_name(report.status));
  fmt::print(out, "  Rules:         {}@{} ({})\n", escape_controls(report.rule_set.id),
             escape_controls(report.rule_set.version), escape_controls(report.rule_set.platform));
  fmt::print(out, "  Files:         {}\n", stats.files_scanned);
  fmt::print(out, "  Directories:   {}\n", stats.directories_scanned);
  fmt::print(out, "  Candidates:    {}\n", stats.candidate_count);
  fmt::print(out, "  Recommended:   {}\n", stats.recommended_count);
  fmt::print(out, "  Duplicates:    {} groups\n", stats.duplicate_groups);
  fmt::print(out, "  Potential:     {} bytes\n", stats.potential_reclaimable_bytes);
  fmt::print(out, "  Duplicate gain: {} bytes\n", stats.duplicate_reclaimable_bytes);
  fmt::print(out, "  Issues:        {}\n", stats.inaccessible_entries);
  fmt::print(out, "  Exclusions:    {}\n", report.config.excluded_paths.size());
  fmt::print(out, "  Duration:      {} ms\n", report.duration_ms);
  // A budget limit that is not set prints as 0.
  fmt::print(out, "  Budget:        {} files / {} seconds / {} hash bytes\n", budget.max_files.value_or(0),
             budget.max_duration_seconds.value_or(0), budget.max_duplicate_hash_bytes.value_or(0));
  fmt::print(out, "  Methods:\n");
  for (const std::string_view sentence : report_text::analysis_method_descriptions(report)) {
    fmt::print(out, "    - {}\n", sentence);
  }
  fmt::print(out, "  Candidate caution:\n");
  // Allocated bytes per class are labelled as not a reclaim estimate, since the recommended
  // figures are reported apart.
  for (const auto& summary : caution) {
    fmt::print(out, "    {}: {} found / {} recommended / {} allocated (not a reclaim estimate)\n",
               report_text::action_class_label(summary.action_class), summary.count, summary.recommended_count,
               format_byte_size(summary.allocated_bytes));
  }
  print_volumes(report, out);
  if (!report.top_directories.empty()) {
    const uint64_t shown = report.top_directories.size();
    fmt::print(out, "  Largest locations (physical, read-only; showing {} of {}):\n", shown,
               std::max(shown, report.top_directories_total_count));
    for (const auto& location : report.top_directories) {
      fmt::print(out, "    {}: {} across {} unique files\n", escape_controls(location.path),
                 format_byte_size(location.allocated_bytes),
                 location.physical_file_count);
    }
  }
  if (report.budget_stop_reason) {
    fmt::print(out, "  Budget stop:   {} (report is partial)\n", stop_reason_name(*report.budget_stop_reason));
  }
  if (report.status == models::AnalysisStatus::Cancelled) {
    fmt::print(out, "  Analysis was cancelled; this is a valid partial report.\n");
  }
  // Complete needs all four at once: status Complete, no budget stop, no inaccessible entries and
  // no issues; any one failing makes the coverage partial.
  const bool complete = report.status == models::AnalysisStatus::Complete && !report.budget_stop_reason &&
                        stats.inaccessible_entries == 0 && report.issues.empty();
  fmt::print(out, "  Coverage:      {}\n",
             complete ? "complete in the selected scope" : "partial; only fully inspected objects are included");
  if (!report.issues.empty()) {
    // Counts issues per code; the map's ordering gives a stable, byte-ordered listing, and the
    // keys view strings owned by report.issues, which outlives the map.
    std::map<std::string_view, uint64_t> per_code;  // byte order of the codes
    for (const auto& issue : report.issues) ++per_code[issue.code];
    for (const auto& [code, count] : per_code) {
      fmt::print(out, "    {}: {} ({})\n", escape_controls(code), count, report_text::issue_code_title_ru(code));
    }
  }
  // The guidance depends only on the inaccessible-entry count, not on the issue list.
  if (stats.inaccessible_entries > 0) fmt::print(out, "  Guidance:      {}\n", access_guidance(report.platform));
  if (!complete) fmt::print(out, "  Coverage %:    unavailable; hidden directory contents are unknown\n");
  // Printed in every case, since this code only reads the report.
  fmt::print(out, "  No files were changed.\n");
}

}  // namespace kelvanor_core
