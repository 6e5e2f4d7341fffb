/*
 * Validates analysis configurations, builds DiskAnalyzer instances and runs one analysis session,
 * continuing a checkpoint when a store is given. The factories fill absent budget limits,
 * validate, and pass the resolved exclusions to the private constructor. analyze_with_checkpoint
 * seeds a Session either from the stored checkpoint (start time, session id, active time, event
 * sequence and perhaps a finished inventory) or from a new time and id. It emits a first event,
 * then either revalidates and takes the stored records or walks the scope, and assembles the
 * report. The cancel and pause flags are read at control points through wait_if_paused.
 */
#include "disk_analyzer/analyzer.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "disk_analyzer/analyzer_session.hpp"
#include "disk_analyzer/duplicates.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::disk_analyzer {

namespace dm = models;
using Phase = dm::AnalysisPhase;

namespace {

// Turns one condition into ok() or a Config error carrying the text; the text is built even when
// the check holds.
Result<void> config_check(bool holds, std::string text) {
  if (holds) return ok();
  return KelvanorError::Config(std::move(text));
}

}  // namespace

Result<std::vector<fs::path>> validate_config(const dm::AnalysisConfig& config) {
  return validate_config(config, profiles::Environment::current());
}

Result<std::vector<fs::path>> validate_config(const dm::AnalysisConfig& config,
                                              const profiles::Environment& environment) {
  // Every check is evaluated when the initializer list is built, but only the first failure in
  // list order is returned, which keeps the documented order of error texts.
  for (auto check : {
           config_check(config.schema_version == dm::kSchemaVersion,
                        fmt::format("unsupported disk analysis schema version: {}", config.schema_version)),
           config_check(config.large_file_bytes > 0, "large_file_bytes must be greater than zero"),
           config_check(config.duplicate_min_bytes > 0, "duplicate_min_bytes must be greater than zero"),
           config_check(config.top_directories_limit >= 1 && config.top_directories_limit <= kMaxTopDirectoriesLimit,
                        fmt::format("top_directories_limit must be between 1 and {}", kMaxTopDirectoriesLimit)),
           config_check(config.goal != dm::AnalysisGoal::Targeted || !config.targeted_categories.empty(),
                        "targeted disk analysis requires at least one category"),
       }) {
    if (!check) return check.error();
  }
  // An empty root list is reported before any exclusion is resolved, so exclusion errors only
  // appear for a non-empty scope.
  const std::vector<fs::path> roots = profiles::resolve_scope(config, environment);
  if (roots.empty()) return KelvanorError::Config("disk analysis scope is empty; pass --path or configure HOME");
  return profiles::resolve_exclusions(config, roots, environment);
}

// ---- Construction and control ---------------------------------------------------------------

DiskAnalyzer::DiskAnalyzer(dm::AnalysisConfig config, std::vector<fs::path> exclusions, SharedFlag cancel,
                           SharedFlag pause)
    : config_(std::move(config)),
      exclusions_(std::move(exclusions)),
      cancel_(std::move(cancel)),
      pause_(std::move(pause)),
      disk_list_(volumes::system_disks) {}

Result<DiskAnalyzer> DiskAnalyzer::create(dm::AnalysisConfig config) {
  return with_control(std::move(config), new_flag(), new_flag());
}

Result<DiskAnalyzer> DiskAnalyzer::with_cancellation(dm::AnalysisConfig config, SharedFlag cancel) {
  return with_control(std::move(config), std::move(cancel), new_flag());
}

// Defaults are filled before validation, so config_ holds the completed budget, and a checkpoint's
// configuration must equal that completed form to be resumed.
Result<DiskAnalyzer> DiskAnalyzer::with_control(dm::AnalysisConfig config, SharedFlag cancel, SharedFlag pause) {
  apply_depth_budget_defaults(config);
  auto exclusions = validate_config(config);
  if (!exclusions) return exclusions.error();
  return DiskAnalyzer(std::move(config), std::move(*exclusions), std::move(cancel), std::move(pause));
}

bool DiskAnalyzer::wait_if_paused(ProgressState& state, const ProgressCallback& progress, const dm::AnalysisStats& stats,
                                  SessionClock& clock) const {
  // When not paused this only reports the cancel flag; no progress event is emitted.
  if (!pause_->load()) return cancel_->load();
  emit_progress(progress, state, Phase::Paused, std::nullopt, stats, active_millis(clock));
  // A true result from the wait ends the call at once with true, so no Resuming event follows it.
  if (sleep_while_paused(pause_, cancel_, clock)) return true;
  emit_progress(progress, state, Phase::Resuming, std::nullopt, stats, active_millis(clock));
  return false;
}

// ---- The analysis ---------------------------------------------------------------------------

Result<dm::AnalysisReport> DiskAnalyzer::analyze_with_checkpoint(checkpoint::AnalysisCheckpointStore* store,
                                                                 const ProgressCallback& progress) {
  Session session(store, progress);
  uint64_t carried_ms = 0;
  if (store != nullptr) {
    checkpoint::AnalysisCheckpoint& stored = store->checkpoint;
    // A checkpoint made for another configuration is refused before anything else is read from it.
    if (stored.config != config_) {
      return KelvanorError::Config("checkpoint configuration does not match the requested analysis");
    }
    // A finished checkpoint with a report returns that report without emitting any progress event.
    if (stored.phase == checkpoint::CheckpointPhase::Complete && stored.final_report) return *stored.final_report;
    auto started = parse_checkpoint_time(stored.started_at);
    if (!started) return started.error();
    session.started = *started;
    session.state.session_id = stored.session_id;
    carried_ms = stored.active_elapsed_ms;
    // Event numbering continues from the last recorded event's sequence rather than starting over.
    if (stored.last_progress) session.state.sequence = stored.last_progress->sequence;
    // Only an inventory-complete checkpoint supplies records; any other phase keeps the session id
    // and start time but walks the scope again.
    if (stored.phase == checkpoint::CheckpointPhase::InventoryComplete && stored.inventory) {
      // The stored inventory becomes this session's; the file keeps its copy.
      checkpoint::InventoryCheckpoint inventory = std::move(*stored.inventory);
      stored.inventory.reset();
      session.resumed = true;
      session.stats = inventory.stats;
      session.candidates = std::move(inventory.candidates);
      session.issues = std::move(inventory.issues);
      session.category_bytes = std::move(inventory.category_bytes);
      session.stored_records = std::move(inventory.file_records);
    }
  } else {
    session.started = platform::time::now();
    session.state.session_id = platform::uuid::new_v4().to_string();
  }
  // Time spent while no session ran (between a crash and a resume) is never counted.
  session.clock = SessionClock::starting_now(carried_ms);
  // 0 when the budget gives no maximum duration.
  session.time_limit = config_.resource_budget.max_duration_seconds.value_or(0);

  const dm::ProgressEvent first = session.emit(session.resumed ? Phase::Resuming : Phase::Preparing);
  if (store != nullptr) {
    // The first event is recorded before any work, and a store failure here aborts the analysis.
    if (auto recorded = store->record_progress(first, first.elapsed_ms); !recorded) return recorded.error();
  }
  // Revalidation of the stored records happens before the scope is resolved again.
  if (session.resumed) revalidate(session);

  session.roots = profiles::resolve_scope(config_);
  if (session.roots.empty()) return KelvanorError::Config("disk analysis scope is empty; pass --path or configure HOME");
  uint64_t requested = 0;
  // Blank entries are not counted: three paths with one blank give requested 2; with no paths the
  // count is the number of resolved roots.
  for (const std::string& path : config_.paths) requested += common::text::is_blank(path) ? 0 : 1;
  session.requested_roots = config_.paths.empty() ? session.roots.size() : requested;
  if (store != nullptr) session.checkpoint_path = store->path;
  // An interval of 0 is treated as 1, so progress is reported after every entry.
  session.progress_interval = config_.progress_interval_entries == 0 ? 1 : config_.progress_interval_entries;

  if (session.resumed) {
    // On resume the top-directory buckets are rebuilt from the stored records, since no walk runs.
    session.buckets = rebuild_top_directory_buckets(session.roots, session.stored_records);
    take_stored_records(session);
  } else if (auto walked = walk(session); !walked) {
    return walked.error();
  }
  return assemble(session);
}

}  // namespace kelvanor::disk_analyzer
