#pragma once
// The read-only disk analysis engine.
//
// An analysis walks the scope without following links, classifies every regular file into a
// cleanup candidate or nothing, finds exact duplicates, summarises volumes and the largest
// folders, and assembles a report that is "complete", "partial" (a budget stopped it or an
// issue arose) or "cancelled". With a checkpoint store it records its progress, its finished
// inventory and its report, and it continues a stored analysis: a finished one returns its
// report at once, one whose inventory is stored trusts only the stored records that still
// match the disk, one interrupted earlier walks again from the first root with the same
// session. Nothing on disk is changed except the checkpoint.
//
//   auto analyzer = DiskAnalyzer::with_control(config, cancel, pause);   // validates
//   if (!analyzer) return analyzer.error();                               // Config texts
//   auto report = analyzer->analyze_with_checkpoint(store_or_null, on_progress);
//
// Errors: construction fails with the first failed configuration check (Config). An
// analysis fails only for a checkpoint whose configuration differs, an unreadable stored
// start time, an empty scope, or an error of the checkpoint store; everything else (missing
// roots, unreadable folders and files, changed files, budget stops, cancellation) ends up
// in the report as issues, a stop reason, limitations and the status.
//
// Threads: the analysis runs on the calling thread and starts none. cancel(), pause() and
// resume() may be called from any thread; the flags are the only shared state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/checkpoint.hpp"
#include "disk_analyzer/file_records.hpp"
#include "disk_analyzer/inventory.hpp"
#include "disk_analyzer/models.hpp"
#include "disk_analyzer/profiles.hpp"
#include "disk_analyzer/run_control.hpp"
#include "disk_analyzer/volumes.hpp"

namespace kelvanor::disk_analyzer {

namespace fs = std::filesystem;

inline constexpr uint64_t kMaxTopDirectoriesLimit = 1000;

// The checks a configuration must pass before an analysis, in order; the first failure is a
// Config error:
//   "unsupported disk analysis schema version: {}", "large_file_bytes must be greater than
//   zero", "duplicate_min_bytes must be greater than zero", "top_directories_limit must be
//   between 1 and 1000", "targeted disk analysis requires at least one category",
//   "disk analysis scope is empty; pass --path or configure HOME", then the exclusion texts.
// Returns the resolved exclusions.
Result<std::vector<fs::path>> validate_config(const models::AnalysisConfig& config);
Result<std::vector<fs::path>> validate_config(const models::AnalysisConfig& config,
                                              const profiles::Environment& environment);

// ---- Steps of report assembly ------------------------------------------------------------------

// Whether the file still is what the stored record says: a plain file (no folder, no link)
// of the recorded size, last-write time (seconds and nanoseconds) and identity.
bool checkpoint_record_is_current(const FileRecord& record);

// Merges the duplicate search's candidates into the list: a path already listed gains the
// evidence and group (and, unless protected or auto_safe, becomes a duplicate with the
// safer scores and class); others are appended.
void merge_duplicate_candidates(std::vector<models::DiskCandidate>& candidates,
                                std::vector<models::DiskCandidate> duplicates);

// Recounts the candidate counters and the bytes per category: every candidate counts, every
// physical file's bytes once (keyed by the record identity of its path, else its id).
void recompute_candidate_totals(models::AnalysisStats& stats, std::map<std::string, uint64_t>& category_bytes,
                                std::span<const models::DiskCandidate> candidates, std::span<const FileRecord> records);
// The same with each candidate's key given beside it (keys[i] counts candidates[i]): one pass,
// no map of the records.
void recompute_candidate_totals_by_key(models::AnalysisStats& stats, std::map<std::string, uint64_t>& category_bytes,
                                       std::span<const models::DiskCandidate> candidates,
                                       std::span<const IdentityKey> keys);

// Largest first; equal sizes by path text ascending; stable. The second form moves each key
// with its candidate.
void sort_candidates(std::vector<models::DiskCandidate>& candidates);
void sort_candidates(std::vector<models::DiskCandidate>& candidates, std::vector<IdentityKey>& keys);

// The issue code and message of a stored record that no longer matches the disk, and of a
// revalidation that was stopped before every record was examined.
inline constexpr std::string_view kSnapshotStaleCode = "checkpoint_snapshot_stale";
inline constexpr std::string_view kRevalidationIncompleteCode = "checkpoint_revalidation_incomplete";

class DiskAnalyzer {
 public:
  // The factory `new`: the configuration's absent budget limits are filled from its depth,
  // then it is validated; new cancel and pause flags.
  static Result<DiskAnalyzer> create(models::AnalysisConfig config);
  static Result<DiskAnalyzer> with_cancellation(models::AnalysisConfig config, SharedFlag cancel);
  static Result<DiskAnalyzer> with_control(models::AnalysisConfig config, SharedFlag cancel, SharedFlag pause);

  void pause() { pause_->store(true); }
  void cancel() { cancel_->store(true); }
  void resume() { pause_->store(false); }

  // The effective configuration (completed budget) and the resolved exclusions.
  const models::AnalysisConfig& config() const { return config_; }
  const std::vector<fs::path>& exclusions() const { return exclusions_; }

  // Runs one analysis on this thread. `store` (may be null) is the checkpoint to continue and
  // record into; `progress` receives every event in sequence order.
  Result<models::AnalysisReport> analyze_with_checkpoint(checkpoint::AnalysisCheckpointStore* store,
                                                         const ProgressCallback& progress);

  // A control point: while the pause flag is set, one "paused" event, the wait (not counted
  // as active time), then one "resuming" event unless the wait ended in cancellation.
  // Answers whether the cancel flag was set.
  bool wait_if_paused(ProgressState& state, const ProgressCallback& progress, const models::AnalysisStats& stats,
                      SessionClock& clock) const;

  // Where the volume table's disk list comes from (the machine's local disks by default).
  void set_disk_list(std::function<std::vector<volumes::DiskEntry>()> disk_list) { disk_list_ = std::move(disk_list); }

 private:
  DiskAnalyzer(models::AnalysisConfig config, std::vector<fs::path> exclusions, SharedFlag cancel, SharedFlag pause);

  struct Session;
  Result<void> walk(Session& session);
  void revalidate(Session& session);
  void take_stored_records(Session& session);
  Result<models::AnalysisReport> assemble(Session& session);

  models::AnalysisConfig config_;
  std::vector<fs::path> exclusions_;
  SharedFlag cancel_;
  SharedFlag pause_;
  std::function<std::vector<volumes::DiskEntry>()> disk_list_;
};

}  // namespace kelvanor::disk_analyzer
