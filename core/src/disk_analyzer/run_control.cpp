/*
 * Holds the run-control helpers. They fill absent budget limits from the analysis depth, word the
 * limitation sentence of a budget stop, and measure active time as steady-clock elapsed minus
 * paused plus time carried from earlier sessions. They also build progress events with a
 * saturating sequence number and convert between file times, RFC 3339 text and checkpoint
 * instants. sleep_while_paused is the only code here that grows a clock's paused total, which
 * active_elapsed then subtracts. Duration sums saturate at nanoseconds::max(), and
 * time_budget_reached treats that saturated value as reached.
 */
#include "disk_analyzer/run_control.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "disk_analyzer/file_records.hpp"

namespace kelvanor::disk_analyzer {

namespace dm = models;
using std::chrono::nanoseconds;

namespace {

// Bounds how late a cleared pause or a cancel is noticed while paused.
constexpr auto kPauseStep = std::chrono::milliseconds(25);
constexpr nanoseconds kLongest = nanoseconds::max();
// 9999-12-31T23:59:59Z, the last second RFC 3339 can write.
constexpr int64_t kLastCalendarSecond = 253'402'300'799;

// Only a positive b can overflow upward; for example a = max − 5 ns and b = 10 ns yields max,
// while b ≤ 0 returns the plain sum.
nanoseconds saturating_sum(nanoseconds a, nanoseconds b) {
  if (b.count() > 0 && a > kLongest - b) return kLongest;
  return a + b;
}

}  // namespace

// Defaults start at the standard values and the switch overrides them per depth; only limits that
// are absent get filled.
void apply_depth_budget_defaults(dm::AnalysisConfig& config) {
  uint64_t files = kStandardMaxFiles;
  uint64_t seconds = kStandardMaxSeconds;
  uint64_t hash_bytes = kStandardMaxHashBytes;
  switch (config.depth) {
    case dm::AnalysisDepth::Quick:
      files = kQuickMaxFiles;
      seconds = kQuickMaxSeconds;
      hash_bytes = 0;
      break;
    case dm::AnalysisDepth::Standard: break;
    case dm::AnalysisDepth::Full:
      files = kFullMaxFiles;
      seconds = kFullMaxSeconds;
      hash_bytes = kFullMaxHashBytes;
      break;
  }
  auto& budget = config.resource_budget;
  // The test is on optional presence, not on zero, so an explicit 0 from the caller survives.
  if (!budget.max_files) budget.max_files = files;
  if (!budget.max_duration_seconds) budget.max_duration_seconds = seconds;
  if (!budget.max_duplicate_hash_bytes) budget.max_duplicate_hash_bytes = hash_bytes;
}

std::string budget_stop_limitation(dm::AnalysisBudgetStopReason reason, const dm::AnalysisResourceBudget& budget) {
  switch (reason) {
    case dm::AnalysisBudgetStopReason::FileLimit:
      return fmt::format("Инвентаризация остановлена по лимиту файлов: {}", budget.max_files.value_or(0));
    case dm::AnalysisBudgetStopReason::TimeLimit:
      return fmt::format("Анализ остановлен по лимиту времени: {} секунд", budget.max_duration_seconds.value_or(0));
    // Breaks to the shared return below, which also supplies a sentence for any value outside the
    // listed enumerators.
    case dm::AnalysisBudgetStopReason::DuplicateHashLimit: break;
  }
  return fmt::format("Поиск дубликатов остановлен по лимиту чтения для хеширования: {} байт",
                     budget.max_duplicate_hash_bytes.value_or(0));
}

// ---- Session clock -------------------------------------------------------------------------

SessionClock SessionClock::starting_now(uint64_t carried_ms) {
  SessionClock clock;
  // kMaxMillis is the largest millisecond count that converts to nanoseconds without overflow; at
  // or above it carried clamps to kLongest. For example, 1500 ms becomes 1'500'000'000 ns.
  constexpr uint64_t kMaxMillis = static_cast<uint64_t>(kLongest.count() / 1'000'000);
  clock.carried = carried_ms >= kMaxMillis ? kLongest : nanoseconds(static_cast<int64_t>(carried_ms) * 1'000'000);
  return clock;
}

// A negative duration counts as zero, so paused time can only grow.
void SessionClock::add_paused(nanoseconds pause) { paused = saturating_sum(paused, std::max(pause, nanoseconds(0))); }

nanoseconds active_elapsed(const SessionClock& clock) {
  const nanoseconds elapsed = std::chrono::steady_clock::now() - clock.start;
  // If recorded pauses exceed the elapsed time, active time floors at zero instead of going
  // negative.
  const nanoseconds active = elapsed > clock.paused ? elapsed - clock.paused : nanoseconds(0);
  return saturating_sum(active, clock.carried);
}

uint64_t active_millis(const SessionClock& clock) {
  // Truncating division: 1'999'999 ns reports 1 ms.
  return static_cast<uint64_t>(active_elapsed(clock).count() / 1'000'000);
}

bool time_budget_reached(const SessionClock& clock, uint64_t limit_seconds) {
  // A zero limit disables the check entirely.
  if (limit_seconds == 0) return false;
  const nanoseconds active = active_elapsed(clock);
  // A saturated total counts as reached even if its seconds would fall below a very large limit.
  if (active == kLongest) return true;
  // Whole seconds only: with a limit of 1800, an active time of 1799.9 s gives 1799 and is not yet
  // reached.
  return static_cast<uint64_t>(active.count() / 1'000'000'000) >= limit_seconds;
}

bool sleep_while_paused(const SharedFlag& pause, const SharedFlag& cancel, SessionClock& clock) {
  // Timing spans the whole loop, so a call with the pause flag already clear adds a near-zero
  // pause.
  const auto began = std::chrono::steady_clock::now();
  while (pause->load() && !cancel->load()) std::this_thread::sleep_for(kPauseStep);
  clock.add_paused(std::chrono::steady_clock::now() - began);
  // Cancel is read again after the loop, so a cancel set during the pause is reported to the
  // caller.
  return cancel->load();
}

// ---- Progress ----------------------------------------------------------------------------------

dm::ProgressEvent emit_progress(const ProgressCallback& progress, ProgressState& state, dm::AnalysisPhase phase,
                                std::optional<std::string> current_path, const dm::AnalysisStats& stats,
                                uint64_t active_ms) {
  // The first event gets sequence 1; at UINT64_MAX the sequence stays there instead of wrapping to
  // zero.
  state.sequence = saturating_add(state.sequence, 1);
  dm::ProgressEvent event;
  event.session_id = state.session_id;
  event.sequence = state.sequence;
  event.phase = phase;
  event.current_path = std::move(current_path);
  event.files_scanned = stats.files_scanned;
  event.directories_scanned = stats.directories_scanned;
  event.processed_bytes = stats.allocated_bytes_scanned;
  event.candidates_found = stats.candidate_count;
  event.duplicate_groups_found = stats.duplicate_groups;
  event.potential_reclaimable_bytes = stats.potential_reclaimable_bytes;
  // The event's issue count is the number of inaccessible entries.
  event.issues = stats.inaccessible_entries;
  event.elapsed_ms = active_ms;
  // The callback is optional; the event is returned either way.
  if (progress) progress(event);
  return event;
}

// ---- Times ---------------------------------------------------------------------------------------

std::optional<uint64_t> metadata_modified_unix_nanos(const platform::files::FileInfo& info) {
  return unix_nanos_of(platform::time::Instant{info.modified_seconds, info.modified_nanos});
}

std::string format_system_time(platform::time::Instant instant) {
  // Seconds before 1970 or past 9999-12-31T23:59:59Z are replaced by the default instant, and
  // nanoseconds are passed as 0, so no fraction is ever written.
  if (instant.seconds < 0 || instant.seconds > kLastCalendarSecond) instant = {};
  return platform::time::format_rfc3339({instant.seconds, 0}, platform::time::Fraction::None);
}

Result<platform::time::Instant> parse_checkpoint_time(std::string_view text) {
  auto parsed = platform::time::parse_rfc3339(text);
  // The parser's own reason is kept inside the message.
  if (!parsed) return KelvanorError::Parse(fmt::format("invalid checkpoint start timestamp: {}", parsed.error()));
  if (parsed->seconds < 0) return KelvanorError::Parse("checkpoint start timestamp predates the Unix epoch");
  // The fraction is dropped so the stored start compares in whole seconds.
  return platform::time::Instant{parsed->seconds, 0};
}

}  // namespace kelvanor::disk_analyzer
