#pragma once
// The largest top-level locations of an analysis's scope: every physical file counts once,
// in the folder directly below the scope root that holds it (or in the root itself for a file
// that lies directly in it), so the view says where the space is without double counting
// hard links. The rows are a diagnostic summary, never cleanup advice.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "disk_analyzer/file_records.hpp"
#include "disk_analyzer/models.hpp"

namespace kelvanor::disk_analyzer {

namespace fs = std::filesystem;

// Bucket path text (invalid sequences as U+FFFD) -> (allocated bytes, physical file count),
// ordered by the bytes of the text; sums saturate.
using TopDirectoryBuckets = std::map<std::string, std::pair<uint64_t, uint64_t>>;

// Adds one file: to the bucket of the root joined with the first component below it, or to
// the root's own bucket when the file lies directly in the root or outside it.
void record_top_directory(TopDirectoryBuckets& buckets, const fs::path& root, const fs::path& path,
                          uint64_t allocated_bytes);

struct TopDirectorySummary {
  std::vector<models::DirectoryUsageSummary> rows;  // the largest, at most `limit`
  uint64_t total_count = 0;                         // buckets before the cut
};

// Rows by allocated bytes, then file count (both descending), then path (ascending bytes),
// cut to `limit`.
TopDirectorySummary summarize_top_directories(TopDirectoryBuckets buckets, uint64_t limit);

// The buckets again from stored records: each identity once (its first record), under the
// first root that contains it; records under no root add nothing.
TopDirectoryBuckets rebuild_top_directory_buckets(std::span<const fs::path> roots, std::span<const FileRecord> records);

}  // namespace kelvanor::disk_analyzer
