// The inventory walk: every file and folder of the scope once, read-only, on the platform's
// walker (no link followed below a root, pruned folders never listed), into counters,
// candidates, file records, category bytes, the largest-folder buckets and issues.
#include <unordered_set>

#include <fmt/format.h>

#include "disk_analyzer/analyzer.hpp"
#include "disk_analyzer/analyzer_session.hpp"
#include "disk_analyzer/classifier.hpp"
#include "disk_analyzer/pruning.hpp"
#include "base/utf8.hpp"
#include "platform/walk.hpp"

namespace kelvanor::disk_analyzer {

namespace dm = models;
namespace walk = platform::walk;
using common::error::IoError;

namespace {

constexpr std::string_view kRootMissingMessage = "область анализа не существует";

// "IO error for operation on {path}: {system text} (os error {n})".
std::string walker_error_text(const fs::path& path, int code) {
  return fmt::format("IO error for operation on {}: {}", platform::utf8::path_to_utf8_lossy(path),
                     IoError::from_errno(code).display());
}

}  // namespace

Result<void> DiskAnalyzer::walk(Session& s) {
  const auto safe_roots = classifier::safe_roots_for_matching(profiles::Environment::current());
  const bool quick = config_.depth == dm::AnalysisDepth::Quick;
  const uint64_t max_files = config_.resource_budget.max_files.value_or(0);
  std::unordered_set<std::string> seen_identities;
  dm::AnalysisStats& stats = s.stats;

  // A control point: true when the walk must end (cancelled, or out of time).
  auto must_stop = [&] {
    if (wait_if_paused(s.state, s.progress, stats, s.clock)) return true;
    if (time_budget_reached(s.clock, s.time_limit)) {
      s.stop_reason = dm::AnalysisBudgetStopReason::TimeLimit;
      return true;
    }
    return false;
  };

  for (const fs::path& root : s.roots) {
    if (must_stop()) return ok();
    if (!platform::files::stat_follow(root)) {
      s.add_issue({platform::utf8::path_to_utf8_lossy(root), "path_not_found", std::string(kRootMissingMessage)});
      continue;
    }
    walk::Walker walker(root, walk::Options{.metadata = true, .stay_on_filesystem = config_.stay_on_filesystem});
    const PruneScope scope{root, s.checkpoint_path, exclusions_, config_.include_hidden};

    while (auto entry = walker.next()) {
      if (entry->kind != walk::EntryKind::Error && prune_reason(entry->path, scope)) {
        if (entry->kind == walk::EntryKind::Directory) walker.skip_children();
        continue;
      }
      if (must_stop()) return ok();

      switch (entry->kind) {
        case walk::EntryKind::Error:
          s.add_issue({platform::utf8::path_to_utf8_lossy(entry->path), "walk_error",
                       walker_error_text(entry->path, entry->error)});
          continue;
        case walk::EntryKind::Symlink:
          stats.symlinks_skipped = saturating_add(stats.symlinks_skipped, 1);
          continue;
        case walk::EntryKind::Directory:
          stats.directories_scanned = saturating_add(stats.directories_scanned, 1);
          break;
        case walk::EntryKind::Other:
          // A FIFO, socket or device holds no data a cleanup could free, and offering one for
          // removal would be wrong; an entry whose type could not be read is an issue.
          if (entry->error != 0) {
            s.add_issue({platform::utf8::path_to_utf8_lossy(entry->path), "metadata_error",
                         walker_error_text(entry->path, entry->error)});
          }
          continue;
        case walk::EntryKind::File: {
          if (max_files > 0 && stats.files_scanned >= max_files) {
            s.stop_reason = dm::AnalysisBudgetStopReason::FileLimit;
            return ok();
          }
          if (entry->error != 0 || !entry->info) {
            s.add_issue({platform::utf8::path_to_utf8_lossy(entry->path), "metadata_error",
                         walker_error_text(entry->path, entry->error)});
            continue;
          }
          if (auto issue = checkpoint::unstorable_path_issue(entry->path)) {
            s.add_issue(std::move(*issue));
            continue;
          }
          const platform::files::FileInfo& info = *entry->info;
          stats.files_scanned = saturating_add(stats.files_scanned, 1);
          stats.logical_bytes_scanned = saturating_add(stats.logical_bytes_scanned, info.size);
          // The walker's metadata of a regular file, not followed, is the file itself: its
          // identity needs no second look-up.
          std::string identity = physical_identity(info.identity.device, info.identity.inode);
          auto candidate = classifier::classify_file(entry->path, info, info.size, config_, s.started, safe_roots);
          if (!quick || candidate) {
            s.records.push_back(make_file_record(entry->path, identity, info.size,
                                                 {info.modified_seconds, info.modified_nanos}, s.started));
          }
          const bool first_name = seen_identities.insert(std::move(identity)).second;
          if (first_name) {
            stats.allocated_bytes_scanned = saturating_add(stats.allocated_bytes_scanned, info.size);
            record_top_directory(s.buckets, root, entry->path, info.size);
          }
          if (candidate) {
            stats.candidate_count = saturating_add(stats.candidate_count, 1);
            if (candidate->recommended) stats.recommended_count = saturating_add(stats.recommended_count, 1);
            if (first_name) {
              stats.candidate_bytes = saturating_add(stats.candidate_bytes, candidate->allocated_bytes);
              uint64_t& bytes = s.category_bytes[std::string(dm::json_name(candidate->category))];
              bytes = saturating_add(bytes, candidate->allocated_bytes);
              if (candidate->recommended) {
                stats.potential_reclaimable_bytes =
                    saturating_add(stats.potential_reclaimable_bytes, candidate->allocated_bytes);
              }
            }
            s.candidates.push_back(std::move(*candidate));
          }
          break;
        }
      }

      const uint64_t entries = saturating_add(stats.files_scanned, stats.directories_scanned);
      if (entries % s.progress_interval != 0) continue;
      const dm::ProgressEvent event = s.emit(dm::AnalysisPhase::Inventory, platform::utf8::path_to_utf8_lossy(entry->path));
      if (s.store != nullptr) {
        if (auto recorded = s.store->record_progress(event, event.elapsed_ms); !recorded) return recorded;
      }
    }
  }
  return ok();
}

}  // namespace kelvanor::disk_analyzer
