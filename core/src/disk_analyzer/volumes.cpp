/*
 * Assigns scope roots and cleanup candidates to mounted disks and totals them per disk. Both
 * summarize functions first build one summary per disk holding at least one root and collect every
 * other mount point. They then credit candidates through populate_candidate_totals_by_key; the
 * record-based path first turns each candidate into an identity key. A path belongs to the deepest
 * mount point containing it. The other mount points join that choice only so that a path on a
 * nested mount is not credited to the disk around it.
 */
#include "disk_analyzer/volumes.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "disk_analyzer/pruning.hpp"
#include "disk_analyzer/run_control.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer::volumes {

namespace dm = models;

namespace {

// Map keys are ordered by compare_paths, so two mount points share a count exactly when
// compare_paths returns 0.
struct ComponentOrder {
  bool operator()(const fs::path& a, const fs::path& b) const { return compare_paths(a, b) < 0; }
};

// The deepest mount point that contains the path; between equal depths the later one.
template <class Entry, class MountOf>
const Entry* choose(const fs::path& path, std::span<const Entry> entries, MountOf mount_of) {
  // Entries whose mount point does not contain the path are skipped; nullptr means none did. With
  // mounts / and /home, the path /home/u goes to /home, which has more components.
  const Entry* best = nullptr;
  uint64_t best_depth = 0;
  for (const Entry& entry : entries) {
    const auto depth = mount_match_depth(path, mount_of(entry));
    if (depth && (best == nullptr || *depth >= best_depth)) {
      best = &entry;
      best_depth = *depth;
    }
  }
  return best;
}

}  // namespace

std::vector<DiskEntry> system_disks() {
  // A failed listing gives an empty list, and both summarize functions then return no summaries.
  return platform::volumes::list_visible_mounts().value_or(std::vector<DiskEntry>{});
}

std::optional<uint64_t> mount_match_depth(const fs::path& path, const fs::path& mount_point) {
  // The depth is the mount point's own component count, so a deeper mount containing the path
  // outranks a shallower one; an empty mount point never matches.
  if (mount_point.empty() || !path_starts_with(path, mount_point)) return std::nullopt;
  return component_count(mount_point);
}

namespace {

// The summaries of the disks that hold a root, sorted, and the other mount points.
std::vector<dm::DiskVolumeSummary> scope_summaries(std::span<const fs::path> roots, std::span<const DiskEntry> disks,
                                                   std::vector<fs::path>& other_mounts) {
  std::map<fs::path, uint64_t, ComponentOrder> roots_per_mount;
  for (const fs::path& root : roots) {
    // The canonical form is used when canonicalize succeeds, otherwise the root as given.
    const fs::path resolved = platform::paths::canonicalize(root).value_or(root);
    const DiskEntry* disk = choose(resolved, disks, [](const DiskEntry& d) -> const fs::path& { return d.mount_point; });
    // A root whose deepest mount is not a disk counts for nothing, not even for a disk around that
    // mount.
    if (disk != nullptr && disk->disk) {
      uint64_t& count = roots_per_mount[disk->mount_point];
      count = saturating_add(count, 1);
    }
  }
  std::vector<dm::DiskVolumeSummary> summaries;
  for (const DiskEntry& disk : disks) {
    const auto counted = roots_per_mount.find(disk.mount_point);
    // Disks without roots and all non-disk entries go to other_mounts.
    if (counted == roots_per_mount.end()) {
      other_mounts.push_back(disk.mount_point);
      continue;
    }
    // A non-disk entry sharing a counted mount point gets no summary, and it is not added to
    // other_mounts either.
    if (!disk.disk) continue;
    dm::DiskVolumeSummary summary;
    summary.mount_point = platform::utf8::path_to_utf8_lossy(disk.mount_point);
    summary.file_system = platform::utf8::to_lossy(disk.file_system);
    summary.total_bytes = disk.total_bytes;
    // Free space is clamped to the total so the subtraction cannot underflow: total 100 with free
    // 120 gives available 100 and used 0.
    summary.available_bytes = std::min(disk.free_bytes, disk.total_bytes);
    summary.used_bytes = summary.total_bytes - summary.available_bytes;
    summary.scope_root_count = counted->second;
    summaries.push_back(std::move(summary));
  }
  // Summaries are sorted by mount point text; the stable sort keeps list order for equal texts.
  std::ranges::stable_sort(summaries, {}, &dm::DiskVolumeSummary::mount_point);
  return summaries;
}

}  // namespace

std::vector<dm::DiskVolumeSummary> summarize_scope_volumes(std::span<const fs::path> roots,
                                                           std::span<const dm::DiskCandidate> candidates,
                                                           std::span<const FileRecord> records,
                                                           std::span<const DiskEntry> disks) {
  // With no disks, nothing is computed and no summaries are returned.
  if (disks.empty()) return {};
  std::vector<fs::path> other_mounts;
  std::vector<dm::DiskVolumeSummary> summaries = scope_summaries(roots, disks, other_mounts);
  populate_candidate_totals(summaries, candidates, records, other_mounts);
  return summaries;
}

std::vector<dm::DiskVolumeSummary> summarize_scope_volumes_by_key(std::span<const fs::path> roots,
                                                                  std::span<const dm::DiskCandidate> candidates,
                                                                  std::span<const IdentityKey> keys,
                                                           std::span<const DiskEntry> disks) {
  if (disks.empty()) return {};
  std::vector<fs::path> other_mounts;
  std::vector<dm::DiskVolumeSummary> summaries = scope_summaries(roots, disks, other_mounts);
  populate_candidate_totals_by_key(summaries, candidates, keys, other_mounts);
  return summaries;
}

void populate_candidate_totals(std::vector<dm::DiskVolumeSummary>& summaries,
                               std::span<const dm::DiskCandidate> candidates, std::span<const FileRecord> records,
                               std::span<const fs::path> other_mounts) {
  // Maps path text to identity. A later record with the same text replaces an earlier one. The
  // views point into records, which outlive this map.
  std::unordered_map<std::string, std::string_view> identity_of;
  for (const FileRecord& record : records) {
    identity_of.insert_or_assign(platform::utf8::path_to_utf8_lossy(record.path), record.identity);
  }
  IdentityKeys texts;
  std::vector<IdentityKey> keys;
  keys.reserve(candidates.size());
  for (const dm::DiskCandidate& c : candidates) {
    const auto known = identity_of.find(c.path);
    // A candidate with no record of its path is keyed by its own id. Equal texts give equal keys,
    // so duplicates are found later.
    keys.push_back(texts.key_of(known != identity_of.end() ? known->second : std::string_view(c.id)));
  }
  populate_candidate_totals_by_key(summaries, candidates, keys, other_mounts);
}

void populate_candidate_totals_by_key(std::vector<dm::DiskVolumeSummary>& summaries,
                                      std::span<const dm::DiskCandidate> candidates,
                                      std::span<const IdentityKey> keys,
                               std::span<const fs::path> other_mounts) {
  // The summaries' mount points first, then the others, which only stop a path from being
  // credited to a summary around them.
  std::vector<fs::path> mounts;
  mounts.reserve(summaries.size() + other_mounts.size());
  for (const auto& summary : summaries) mounts.emplace_back(summary.mount_point);
  mounts.insert(mounts.end(), other_mounts.begin(), other_mounts.end());
  // Per summary, the keys whose bytes were already added.
  std::vector<IdentityKeySet> counted(summaries.size());
  // Candidates of one folder lie on one mount point unless one is mounted on the folder
  // itself or below it: the answer is kept per folder text and asked again only for a
  // candidate whose own path is a mount point.
  std::unordered_map<std::string_view, size_t> mount_of_folder;
  // Returns an index into mounts, or mounts.size() when none contains the path; later entries win
  // ties. Indexes of other mounts are at least summaries.size().
  auto mount_index = [&](std::string_view path) {
    const fs::path* mount = nullptr;
    size_t best_depth = 0;
    for (const fs::path& m : mounts) {
      if (m.empty() || !text_starts_with_path(path, m.native())) continue;
      const size_t depth = text_component_count(m.native());
      if (mount == nullptr || depth >= best_depth) {
        mount = &m;
        best_depth = depth;
      }
    }
    return mount == nullptr ? mounts.size() : static_cast<size_t>(mount - mounts.data());
  };
  // A mount point deeper than a candidate's folder that contains the candidate is the
  // candidate's own path (a file mounted over a file).
  std::vector<std::string> normalized;
  // Normalized texts allow an exact match with a candidate path. The set's views point into
  // normalized, which lives until the function returns.
  for (const fs::path& m : mounts) normalized.push_back(lexically_normalized(m).native());
  const std::unordered_set<std::string_view> mount_texts(normalized.begin(), normalized.end());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const dm::DiskCandidate& candidate = candidates[i];
    const std::string_view path = candidate.path;
    const size_t slash = path.rfind('/');
    size_t at = 0;
    // These are asked directly: no slash, a slash at 0 (a file directly under "/", whose folder
    // text would be empty), or a path that is itself a mount point.
    if (slash == std::string_view::npos || slash == 0 || mount_texts.contains(path)) {
      at = mount_index(path);
    } else {
      const std::string_view folder = path.substr(0, slash);
      // The cache is keyed by views into candidate paths, which the span keeps alive. Each folder
      // is resolved once.
      auto [it, added] = mount_of_folder.try_emplace(folder, 0);
      if (added) it->second = mount_index(folder);
      at = it->second;
    }
    // No mount, or a mount without a summary: the candidate counts nowhere.
    if (at >= summaries.size()) continue;
    dm::DiskVolumeSummary& summary = summaries[at];
    summary.candidate_count = saturating_add(summary.candidate_count, 1);
    // A candidate that is not recommended counts only in candidate_count.
    if (!candidate.recommended) continue;
    summary.recommended_count = saturating_add(summary.recommended_count, 1);
    // Bytes are added once per key per summary. Two recommended hard links of 4096 bytes give
    // recommended_count 2 but 4096 reclaimable bytes.
    if (counted[at].insert(keys[i])) {
      summary.potential_reclaimable_bytes = saturating_add(summary.potential_reclaimable_bytes, candidate.allocated_bytes);
    }
  }
}

}  // namespace kelvanor::disk_analyzer::volumes
