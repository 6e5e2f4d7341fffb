#pragma once
// The state of one analysis call, shared by the analyzer's source files (not a public
// interface).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "disk_analyzer/analyzer.hpp"
#include "disk_analyzer/inventory.hpp"
#include "disk_analyzer/top_directories.hpp"

namespace kelvanor::disk_analyzer {

struct DiskAnalyzer::Session {
  Session(checkpoint::AnalysisCheckpointStore* store, const ProgressCallback& progress)
      : store(store), progress(progress) {}

  checkpoint::AnalysisCheckpointStore* store;
  const ProgressCallback& progress;
  ProgressState state;
  SessionClock clock;
  platform::time::Instant started;  // wall clock; rates file ages and starts the report
  bool resumed = false;

  // The inventory: walked in this session, or taken from the checkpoint when resumed.
  models::AnalysisStats stats;
  std::vector<models::DiskCandidate> candidates;
  // What counts each candidate's file once (the identity of its file), in the same order.
  std::vector<IdentityKey> candidate_keys;
  IdentityKeys identity_texts;  // the keys of identities that are not numbers, for the session
  std::vector<models::AnalysisIssue> issues;
  std::map<std::string, uint64_t> category_bytes;
  FileInventory inventory;
  // Records read back from a checkpoint, until they are revalidated and taken in.
  std::vector<FileRecord> stored_records;
  TopDirectoryBuckets buckets;
  std::optional<models::AnalysisBudgetStopReason> stop_reason;

  // The scope, prepared in every session that does not return a stored report.
  std::vector<std::filesystem::path> roots;
  uint64_t requested_roots = 0;
  std::optional<std::filesystem::path> checkpoint_path;
  uint64_t progress_interval = 1;
  uint64_t time_limit = 0;

  void add_issue(models::AnalysisIssue issue, bool counted = true) {
    issues.push_back(std::move(issue));
    if (counted) stats.inaccessible_entries = saturating_add(stats.inaccessible_entries, 1);
  }
  models::ProgressEvent emit(models::AnalysisPhase phase, std::optional<std::string> current_path = std::nullopt) {
    return emit_progress(progress, state, phase, std::move(current_path), stats, active_millis(clock));
  }
};

}  // namespace kelvanor::disk_analyzer
