// The diagnostic report of a worker that did not finish.
#include <array>
#include <limits>

#include "disk_analyzer/worker.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::disk_analyzer::worker {

namespace {

// The number of code points sanitize_detail keeps. The reserve allows up to 4 bytes for each.
constexpr size_t kDetailCharacters = 2'000;

// Indexed by the RecoveryReason value in code_text, so the order must follow the enum's.
constexpr std::array<std::string_view, 5> kReasonCodes = {
    "worker_timeout", "worker_cancel_timeout", "worker_analysis_error", "worker_protocol_error", "worker_crash",
};

// Said in every diagnostic report, so that nobody mistakes it for an analysis.
constexpr std::array<std::string_view, 3> kRecoveredLimitations = {
    "Диагностический отчёт восстановлен supervisor после незавершённого worker-процесса",
    "Список кандидатов намеренно отброшен; этот отчёт нельзя использовать для очистки",
    "Файлы не изменялись: анализ и восстановление отчёта выполняются только для чтения",
};

// The maximum stays at the maximum instead of wrapping round to 0.
uint64_t saturating_increment(uint64_t value) {
  return value == std::numeric_limits<uint64_t>::max() ? value : value + 1;
}

}  // namespace

std::string_view code_text(RecoveryReason reason) { return kReasonCodes[static_cast<size_t>(reason)]; }

// Keeps at most the first 2000 code points and drops each NUL. For example, "a\0b" gives "ab" with
// two code points kept.
std::string sanitize_detail(std::string_view detail) {
  // Every text that reaches here is valid UTF-8 (captured text is decoded lossily before).
  std::string out;
  out.reserve(std::min(detail.size(), kDetailCharacters * 4));
  size_t kept = 0;
  size_t i = 0;
  while (i < detail.size() && kept < kDetailCharacters) {
    const size_t start = i;
    const auto code_point = platform::utf8::next_code_point(detail, i);
    // i has already moved past the NUL, and a skipped NUL does not count toward the limit.
    if (code_point == U'\0') continue;
    out.append(detail.substr(start, i - start));
    ++kept;
  }
  return out;
}

// The session id is taken from the last progress event, or is a new UUID when there is none. Only
// a cancel timeout gives Cancelled; every other reason gives Failed.
models::AnalysisReport recovered_report(models::AnalysisConfig config, const models::ProgressEvent* last_progress,
                                        RecoveryReason reason, std::string detail, platform::time::Instant started_at,
                                        uint64_t duration_ms) {
  using platform::time::Fraction;
  models::AnalysisReport report;
  report.session_id = last_progress != nullptr ? last_progress->session_id : platform::uuid::new_v4().to_string();
  report.rule_set = models::RuleSetDescriptor::current();
  report.started_at = platform::time::format_rfc3339(started_at, Fraction::None);
  report.finished_at = platform::time::format_rfc3339(platform::time::now(), Fraction::None);
  report.duration_ms = duration_ms;
  report.status = reason == RecoveryReason::WorkerCancelTimeout ? models::AnalysisStatus::Cancelled
                                                                : models::AnalysisStatus::Failed;
  if (reason == RecoveryReason::WorkerTimeout) report.budget_stop_reason = models::AnalysisBudgetStopReason::TimeLimit;
  report.config = std::move(config);
  // One inaccessible entry stands for the worker's failure. With progress, it is added to the
  // worker's count, so 4 issues become 5.
  report.stats.inaccessible_entries = 1;
  if (last_progress != nullptr) {
    report.stats.files_scanned = last_progress->files_scanned;
    report.stats.directories_scanned = last_progress->directories_scanned;
    report.stats.allocated_bytes_scanned = last_progress->processed_bytes;
    report.stats.inaccessible_entries = saturating_increment(last_progress->issues);
  }
  report.issues.push_back(models::AnalysisIssue{std::nullopt, std::string(code_text(reason)), std::move(detail)});
  // assign replaces the limitations, so only the recovered-report notes remain.
  report.limitations.assign(kRecoveredLimitations.begin(), kRecoveredLimitations.end());
  return report;
}

}  // namespace kelvanor::disk_analyzer::worker
