// The inventory walk: every file and folder of the scope once, read-only, on the platform's
// walker (no link followed below a root, pruned folders never listed), into counters,
// candidates, the file inventory, category bytes, the largest-folder buckets and issues.
//
// What the rules and the pruning tests ask of a path is worked out once per folder and kept
// for as long as the walk is inside it, so each entry costs its own name, never its path:
// pruned folders are never entered, so an entry below the root is pruned for its own name,
// or for being the one excluded path or checkpoint file it is. A path is made into text only
// where it leaves the walk: a candidate, an issue, a progress event.
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "disk_analyzer/analyzer.hpp"
#include "disk_analyzer/analyzer_session.hpp"
#include "disk_analyzer/classifier.hpp"
#include "disk_analyzer/pruning.hpp"
#include "platform/walk.hpp"

namespace kelvanor::disk_analyzer {

namespace dm = models;
namespace walk = platform::walk;
namespace files = platform::files;
using common::error::IoError;

namespace {

constexpr std::string_view kRootMissingMessage = "область анализа не существует";
constexpr size_t kNoBucket = SIZE_MAX;

// "IO error for operation on {path}: {system text} (os error {n})".
std::string walker_error_text(std::string_view path, int code) {
  return fmt::format("IO error for operation on {}: {}", platform::utf8::to_lossy(path),
                     IoError::from_errno(code).display());
}

bool program_folder_name(std::string_view name) {
  return common::ascii::equal_ignoring_case(name, ".kelvanor") ||
         common::ascii::equal_ignoring_case(name, ".kelvanor-recovery");
}

// What the walk knows of a folder it is in.
struct Frame {
  PathTable::FolderId id = PathTable::kNoFolder;
  classifier::ComponentLists lists = 0;
  PathTargets::State safe;      // against the known safe roots
  PathTargets::State excluded;  // against the exclusions
  bool checkpoint_folder = false;
  bool utf8 = true;           // its path is UTF-8
  size_t bucket = kNoBucket;  // where the files below it count among the largest locations
};

// The running analysis's checkpoint, as the walk recognises its files: the checkpoint itself,
// its backup "N.previous" and its temporary files ".N.*.tmp", in the checkpoint's folder
// (the same folder, reached by any path, or lexically the same path), and the checkpoint
// under any other name it may have (a hard link).
class CheckpointFiles {
 public:
  explicit CheckpointFiles(const std::optional<fs::path>& checkpoint) : checkpoint_(checkpoint) {
    if (!checkpoint) return;
    std::string base(kDefaultCheckpointFileName);
    const std::vector<PathComponent> components = path_components(*checkpoint);
    if (!components.empty() && components.back().kind == PathComponent::Kind::Normal &&
        platform::utf8::is_valid(components.back().name)) {
      base = components.back().name;
    }
    name_ = base;
    backup_ = base + ".previous";
    temp_prefix_ = "." + base + ".";
    const fs::path folder = lexically_normalized(*checkpoint).parent_path();
    if (auto identity = files::identity_follow(folder)) folder_identity_ = *identity;
    folder_.emplace(std::span<const fs::path>(&folder, 1));
  }

  bool active() const { return checkpoint_.has_value(); }
  // Whether a folder is the checkpoint's folder (its identity, or its lexical path).
  bool is_folder(const files::FileInfo* info, const fs::path& path) const {
    if (!checkpoint_) return false;
    // Two folders of one identity are one folder; without identities, the lexical paths decide.
    if (folder_identity_ && info != nullptr) return info->identity == *folder_identity_;
    return folder_->equals(folder_->of_path(lexically_normalized(path)), 0);
  }
  // Whether a name in the checkpoint's folder is one of its files.
  bool is_artifact_name(std::string_view name) const {
    return name == name_ || name == backup_ ||
           (name.starts_with(temp_prefix_) && name.ends_with(".tmp") && platform::utf8::is_valid(name));
  }
  // Whether an entry elsewhere is the checkpoint under another name: only an entry with more
  // than one name, or a link to it, can be.
  bool is_checkpoint(const fs::path& path) const { return checkpoint_ && paths_equal_lexically(path, *checkpoint_); }

 private:
  const std::optional<fs::path>& checkpoint_;
  std::string name_;
  std::string backup_;
  std::string temp_prefix_;
  std::optional<files::FileIdentity> folder_identity_;
  std::optional<PathTargets> folder_;
};

}  // namespace

Result<void> DiskAnalyzer::walk(Session& s) {
  const std::vector<profiles::KnownSafeRoot> safe_roots =
      classifier::safe_roots_for_matching(profiles::Environment::current());
  std::vector<fs::path> safe_paths;
  for (const auto& root : safe_roots) safe_paths.push_back(root.path);
  const PathTargets safe_targets(safe_paths);
  const PathTargets exclusion_targets(exclusions_);
  const CheckpointFiles checkpoint(s.checkpoint_path);

  const bool quick = config_.depth == dm::AnalysisDepth::Quick;
  const uint64_t max_files = config_.resource_budget.max_files.value_or(0);
  NumberSet seen_identities;
  dm::AnalysisStats& stats = s.stats;
  FileInventory& inventory = s.inventory;
  PathTable& paths = inventory.paths();

  // A control point: true when the walk must end (cancelled, or out of time).
  auto must_stop = [&] {
    if (wait_if_paused(s.state, s.progress, stats, s.clock)) return true;
    if (time_budget_reached(s.clock, s.time_limit)) {
      s.stop_reason = dm::AnalysisBudgetStopReason::TimeLimit;
      return true;
    }
    return false;
  };
  // The first safe root that contains a folder's child, in list order.
  auto safe_root_of_child = [&](const Frame& folder, std::string_view name) -> const profiles::KnownSafeRoot* {
    for (size_t t = 0; t < safe_roots.size(); ++t) {
      if (safe_targets.child_within(folder.safe, t, name)) return &safe_roots[t];
    }
    return nullptr;
  };
  for (const fs::path& root : s.roots) {
    if (must_stop()) return ok();
    if (!files::stat_follow(root)) {
      s.add_issue({platform::utf8::path_to_utf8_lossy(root), "path_not_found", std::string(kRootMissingMessage)});
      continue;
    }
    walk::Walker walker(root, walk::Options{.metadata = true,
                                            .stay_on_filesystem = config_.stay_on_filesystem,
                                            .file_paths = false});
    const PruneScope scope{root, s.checkpoint_path, exclusions_, config_.include_hidden};
    const std::string root_text = root.native();

    // The largest-location buckets of this root: its own (files directly in it), then one per
    // folder below it, each named by its text when its first file is counted.
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> buckets;
    struct Flush {
      std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>>& from;
      TopDirectoryBuckets& into;
      ~Flush() {
        for (auto& [text, totals] : from) {
          if (totals.second == 0) continue;
          auto& [bytes, count] = into[text];
          bytes = saturating_add(bytes, totals.first);
          count = saturating_add(count, totals.second);
        }
      }
    } flush{buckets, s.buckets};
    buckets.push_back({platform::utf8::path_to_utf8_lossy(root), {0, 0}});

    std::vector<Frame> frames;  // by depth: frames[d] is the folder of the entries at depth d + 1
    std::string text;           // scratch for an entry's path

    while (auto entry = walker.next()) {
      const size_t depth = entry->depth;
      // The folders the walk has left are done.
      if (entry->kind != walk::EntryKind::Error && frames.size() > depth) frames.resize(depth);
      const Frame* folder = depth > 0 && depth <= frames.size() ? &frames[depth - 1] : nullptr;
      const std::string_view parent = walker.parent_path();
      auto path_text = [&]() -> const std::string& {
        if (depth == 0 || !entry->path.empty()) {
          text = entry->path.native();
        } else {
          text.assign(parent);
          append_joined(text, entry->name);
        }
        return text;
      };

      if (entry->kind != walk::EntryKind::Error) {
        bool pruned = false;
        if (depth == 0) {
          pruned = prune_reason(entry->path, scope).has_value();
        } else if (folder != nullptr) {
          const std::string_view name = entry->name;
          pruned = program_folder_name(name) ||
                   (folder->checkpoint_folder && checkpoint.is_artifact_name(name)) ||
                   (checkpoint.active() &&
                    ((entry->kind == walk::EntryKind::File && entry->info && entry->info->link_count > 1) ||
                     entry->kind == walk::EntryKind::Symlink) &&
                    checkpoint.is_checkpoint(fs::path(path_text())));
          for (size_t t = 0; !pruned && t < exclusion_targets.size(); ++t) {
            pruned = exclusion_targets.child_within(folder->excluded, t, name);
          }
          if (!pruned && !config_.include_hidden) pruned = name.starts_with('.');
        }
        if (pruned) {
          if (entry->kind == walk::EntryKind::Directory) walker.skip_children();
          continue;
        }
      }
      if (must_stop()) return ok();

      switch (entry->kind) {
        case walk::EntryKind::Error:
          s.add_issue({platform::utf8::path_to_utf8_lossy(entry->path), "walk_error",
                       walker_error_text(entry->path.native(), entry->error)});
          continue;
        case walk::EntryKind::Symlink:
          stats.symlinks_skipped = saturating_add(stats.symlinks_skipped, 1);
          continue;
        case walk::EntryKind::Directory: {
          stats.directories_scanned = saturating_add(stats.directories_scanned, 1);
          Frame frame;
          const files::FileInfo* info = entry->info ? &*entry->info : nullptr;
          if (depth == 0) {
            frame.id = paths.add_folder(PathTable::kNoFolder, root_text);
            frame.lists = classifier::lists_of_path(root);
            frame.safe = safe_targets.of_path(root);
            frame.excluded = exclusion_targets.of_path(root);
            frame.utf8 = platform::utf8::is_valid(root_text);
            frame.bucket = 0;
            // The root is reached by its path: its own metadata describes a link it follows.
            auto identity = files::identity_follow(root);
            files::FileInfo followed;
            if (identity) followed.identity = *identity;
            frame.checkpoint_folder = checkpoint.is_folder(identity ? &followed : nullptr, root);
          } else if (folder != nullptr) {
            frame.id = paths.add_folder(folder->id, entry->name);
            frame.lists = folder->lists | classifier::lists_of_name(entry->name);
            frame.safe = safe_targets.of_child(folder->safe, entry->name);
            frame.excluded = exclusion_targets.of_child(folder->excluded, entry->name);
            frame.utf8 = folder->utf8 && platform::utf8::is_valid(entry->name);
            frame.checkpoint_folder = checkpoint.is_folder(info, entry->path);
            if (depth == 1) {
              buckets.push_back({platform::utf8::path_to_utf8_lossy(root / entry->name), {0, 0}});
              frame.bucket = buckets.size() - 1;
            } else {
              frame.bucket = folder->bucket;
            }
          }
          frames.resize(depth);
          frames.push_back(std::move(frame));
          break;
        }
        case walk::EntryKind::Other:
          // A FIFO, socket or device holds no data a cleanup could free, and offering one for
          // removal would be wrong; an entry whose type could not be read is an issue.
          if (entry->error != 0) {
            s.add_issue({platform::utf8::to_lossy(path_text()), "metadata_error",
                         walker_error_text(path_text(), entry->error)});
          }
          continue;
        case walk::EntryKind::File: {
          if (max_files > 0 && stats.files_scanned >= max_files) {
            s.stop_reason = dm::AnalysisBudgetStopReason::FileLimit;
            return ok();
          }
          if (entry->error != 0 || !entry->info) {
            s.add_issue({platform::utf8::to_lossy(path_text()), "metadata_error",
                         walker_error_text(path_text(), entry->error)});
            continue;
          }
          const bool utf8 = depth == 0 ? platform::utf8::is_valid(root_text)
                                       : folder != nullptr && folder->utf8 && platform::utf8::is_valid(entry->name);
          if (!utf8) {
            if (auto issue = checkpoint::unstorable_path_issue(fs::path(path_text()))) s.add_issue(std::move(*issue));
            continue;
          }
          const files::FileInfo& info = *entry->info;
          stats.files_scanned = saturating_add(stats.files_scanned, 1);
          stats.logical_bytes_scanned = saturating_add(stats.logical_bytes_scanned, info.size);
          // The walker's metadata of a regular file, not followed, is the file itself: its
          // identity needs no second look-up.
          const uint64_t identity = physical_identity_number(info.identity.device, info.identity.inode);

          std::optional<dm::DiskCandidate> candidate;
          PathTable::FolderId folder_id = PathTable::kNoFolder;
          std::string_view name = entry->name;
          if (depth == 0) {
            candidate = classifier::classify_file(root, info, info.allocated_bytes, config_, s.started, safe_roots);
            // The root itself is the file: its folder holds its whole path.
            const std::string parent_text = root.parent_path().native();
            folder_id = paths.add_folder(PathTable::kNoFolder, parent_text.empty() ? "." : parent_text);
            name = std::string_view(root_text).substr(root_text.rfind('/') == std::string::npos
                                                          ? 0
                                                          : root_text.rfind('/') + 1);
          } else if (folder != nullptr) {
            candidate = classifier::classify_named(folder->lists, safe_root_of_child(*folder, name), parent, name,
                                                   info, info.allocated_bytes, config_, s.started);
            folder_id = folder->id;
          }
          if (!quick || candidate) {
            inventory.add(folder_id, name, info.size, info.allocated_bytes, identity,
                          {info.modified_seconds, info.modified_nanos});
          }
          const bool first_name = seen_identities.insert(identity);
          if (first_name) {
            stats.allocated_bytes_scanned = saturating_add(stats.allocated_bytes_scanned, info.allocated_bytes);
            const size_t bucket = depth <= 1 || folder == nullptr ? 0 : folder->bucket;
            auto& totals = buckets[bucket].second;
            totals.first = saturating_add(totals.first, info.allocated_bytes);
            totals.second = saturating_add(totals.second, 1);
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
            s.candidate_keys.push_back({identity, true});
          }
          break;
        }
      }

      const uint64_t entries = saturating_add(stats.files_scanned, stats.directories_scanned);
      if (entries % s.progress_interval != 0) continue;
      const dm::ProgressEvent event = s.emit(dm::AnalysisPhase::Inventory, platform::utf8::to_lossy(path_text()));
      if (s.store != nullptr) {
        if (auto recorded = s.store->record_progress(event, event.elapsed_ms); !recorded) return recorded;
      }
    }
  }
  return ok();
}

}  // namespace kelvanor::disk_analyzer
