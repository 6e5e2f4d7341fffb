#pragma once
// Run control of one disk analysis: the shared cancel and pause flags, the session clock that
// counts active time (pauses excluded, earlier sessions of a resumed analysis included), the
// resource budgets, progress events, and the small time and text helpers the walk, the
// duplicate search and the report share.
//
// An analysis runs on one thread and starts none. Another thread (the worker's marker
// watcher, a console handler) only sets the two flags; the analysis reads them at its control
// points and sleeps in 25 ms steps while paused, so a pause or a cancel while paused is seen
// within 25 ms and one while working at the next control point. Nothing here fails: sums
// saturate instead of overflowing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "disk_analyzer/models.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"

namespace kelvanor::disk_analyzer {

// A flag another thread sets; shared by reference counting so either side may outlive the
// other.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Receives every progress event, in sequence order, on the analysis thread. It cannot stop
// the analysis.
using ProgressCallback = std::function<void(const models::ProgressEvent&)>;

// ---- Budgets ---------------------------------------------------------------------------------

inline constexpr uint64_t kQuickMaxFiles = 250'000;
inline constexpr uint64_t kQuickMaxSeconds = 300;
inline constexpr uint64_t kStandardMaxFiles = 1'000'000;
inline constexpr uint64_t kStandardMaxSeconds = 1'800;
inline constexpr uint64_t kStandardMaxHashBytes = 21'474'836'480;  // 20 GiB
inline constexpr uint64_t kFullMaxFiles = 5'000'000;
inline constexpr uint64_t kFullMaxSeconds = 7'200;
inline constexpr uint64_t kFullMaxHashBytes = 107'374'182'400;  // 100 GiB

// Replaces each absent limit by its depth's default (quick: 250000 files, 300 s, 0 hash bytes;
// standard: 1000000, 1800 s, 20 GiB; full: 5000000, 7200 s, 100 GiB). A given limit, 0
// included, stays; 0 means no limit.
void apply_depth_budget_defaults(models::AnalysisConfig& config);

// The limitation sentence of a budget stop, with the configured limit (0 when absent).
std::string budget_stop_limitation(models::AnalysisBudgetStopReason reason,
                                   const models::AnalysisResourceBudget& budget);

// ---- Session clock ---------------------------------------------------------------------------

// How one session measures its active time: from its start, minus the time spent paused,
// plus the active time of earlier sessions of the same analysis (from its checkpoint).
struct SessionClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds paused{0};
  std::chrono::nanoseconds carried{0};

  static SessionClock starting_now(uint64_t carried_ms = 0);
  // Adds a pause, saturating.
  void add_paused(std::chrono::nanoseconds pause);
};

// (now - start - paused, floored at zero) + carried, saturating at the largest duration.
std::chrono::nanoseconds active_elapsed(const SessionClock& clock);
// Whole milliseconds of active_elapsed.
uint64_t active_millis(const SessionClock& clock);
// False for a limit of 0; else whether the whole seconds of the active time reach the limit
// (or the sum saturated).
bool time_budget_reached(const SessionClock& clock, uint64_t limit_seconds);

// While the pause flag is set and the cancel flag is not, sleeps in 25 ms steps, then adds
// the time waited to the paused time. Answers whether the cancel flag is set at the end.
bool sleep_while_paused(const SharedFlag& pause, const SharedFlag& cancel, SessionClock& clock);

// ---- Progress ---------------------------------------------------------------------------------

struct ProgressState {
  std::string session_id;
  uint64_t sequence = 0;  // the last sequence number emitted
};

// Raises the sequence by one, builds the event from the statistics, hands a copy to the
// callback and returns it.
models::ProgressEvent emit_progress(const ProgressCallback& progress, ProgressState& state,
                                    models::AnalysisPhase phase, std::optional<std::string> current_path,
                                    const models::AnalysisStats& stats, uint64_t active_ms);

// ---- Times ------------------------------------------------------------------------------------

// The last-write time as nanoseconds since 1970; absent before 1970 or beyond 64 bits.
std::optional<uint64_t> metadata_modified_unix_nanos(const platform::files::FileInfo& info);

// RFC 3339 in UTC with whole seconds and "+00:00"; a time before 1970 is written as the epoch.
std::string format_system_time(platform::time::Instant instant);

// The start time stored in a checkpoint: any RFC 3339 text, the fraction dropped. Parse
// "invalid checkpoint start timestamp: {reason}", or "checkpoint start timestamp predates the
// Unix epoch".
Result<platform::time::Instant> parse_checkpoint_time(std::string_view text);

// Saturating sum of two byte or file counts.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace kelvanor::disk_analyzer
