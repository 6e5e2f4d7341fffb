/*
 * Totals allocated bytes per top-level folder of a scope and ranks them. record_top_directory adds
 * one file to a map keyed by the bucket's path text. summarize_top_directories turns the map into
 * sorted rows cut to a limit. rebuild_top_directory_buckets replays stored records through
 * record_top_directory, skipping repeated identities.
 */
#include "disk_analyzer/top_directories.hpp"

#include <algorithm>
#include <unordered_set>

#include "disk_analyzer/pruning.hpp"
#include "disk_analyzer/run_control.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer {

void record_top_directory(TopDirectoryBuckets& buckets, const fs::path& root, const fs::path& path,
                          uint64_t allocated_bytes) {
  fs::path bucket = root;
  if (path_starts_with(path, root)) {
    const auto components = path_components(path);
    // below counts the path's components past the root. For root /data: /data/a/b.txt gives 2, so
    // the bucket is /data/a; /data/x.txt gives 1 and stays in /data.
    const size_t below = components.size() - component_count(root);
    // Only a file inside a folder below the root gets that folder's bucket.
    if (below >= 2) bucket /= fs::path(std::string(components[component_count(root)].name));
  }
  // A new bucket starts as a zero pair through map insertion.
  auto& [bytes, files] = buckets[platform::utf8::path_to_utf8_lossy(bucket)];
  bytes = saturating_add(bytes, allocated_bytes);
  files = saturating_add(files, 1);
}

TopDirectorySummary summarize_top_directories(TopDirectoryBuckets buckets, uint64_t limit) {
  TopDirectorySummary out;
  out.total_count = buckets.size();
  out.rows.reserve(buckets.size());
  for (auto& [path, totals] : buckets) out.rows.push_back({path, totals.first, totals.second});
  // Paths are unique map keys, so the third rule settles every tie and the order is fully
  // determined.
  std::ranges::stable_sort(out.rows, [](const models::DirectoryUsageSummary& a, const models::DirectoryUsageSummary& b) {
    if (a.allocated_bytes != b.allocated_bytes) return a.allocated_bytes > b.allocated_bytes;
    if (a.physical_file_count != b.physical_file_count) return a.physical_file_count > b.physical_file_count;
    return a.path < b.path;
  });
  // A limit of 0 leaves no rows, while total_count still reports every bucket.
  if (out.rows.size() > limit) out.rows.resize(static_cast<size_t>(limit));
  return out;
}

TopDirectoryBuckets rebuild_top_directory_buckets(std::span<const fs::path> roots, std::span<const FileRecord> records) {
  TopDirectoryBuckets buckets;
  std::unordered_set<std::string> seen;
  for (const FileRecord& record : records) {
    // Only the first record of an identity counts, so hard links to one file add its bytes once.
    if (!seen.insert(record.identity).second) continue;
    const auto root = std::ranges::find_if(roots, [&](const fs::path& r) { return path_starts_with(record.path, r); });
    if (root != roots.end()) record_top_directory(buckets, *root, record.path, record.allocated_bytes);
  }
  return buckets;
}

}  // namespace kelvanor::disk_analyzer
