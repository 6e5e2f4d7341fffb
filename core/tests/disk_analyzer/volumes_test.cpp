// Where the space is: the volumes that hold the scope and the largest top-level locations.
#include "disk_analyzer/volumes.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "disk_analyzer/top_directories.hpp"

namespace {

namespace fs = std::filesystem;
namespace dm = kelvanor::disk_analyzer::models;
using namespace kelvanor::disk_analyzer;
using volumes::DiskEntry;

TEST(Volumes, AMountPointContainsPathsByWholeComponents) {
  struct Case {
    const char* path;
    const char* mount;
    std::optional<uint64_t> depth;
  };
  for (const Case& c : std::vector<Case>{{"/home/u/a", "/", 1},
                                         {"/", "/", 1},
                                         {"/data/x", "/data", 2},
                                         {"/data/x", "/data/", 2},
                                         {"/data", "/data", 2},
                                         {"/data2/f", "/data", std::nullopt},
                                         {"/Data/x", "/data", std::nullopt},
                                         {"/data/x", "", std::nullopt},
                                         {"/mnt/a/b/c", "/mnt/a/b", 4}}) {
    EXPECT_EQ(volumes::mount_match_depth(c.path, c.mount), c.depth) << c.path << " in " << c.mount;
  }
}

dm::DiskCandidate candidate(const char* path, const char* id, uint64_t bytes, bool recommended) {
  dm::DiskCandidate c;
  c.path = path;
  c.id = id;
  c.allocated_bytes = bytes;
  c.recommended = recommended;
  return c;
}

FileRecord record(const char* path, const char* identity) {
  FileRecord r;
  r.path = path;
  r.identity = identity;
  return r;
}

// A disk of the list; its summary takes the free bytes, not those left to a user.
DiskEntry disk(const char* mount_point, const char* file_system, uint64_t total, uint64_t free) {
  return {.mount_point = mount_point, .file_system = file_system, .total_bytes = total, .available_bytes = free / 2,
          .free_bytes = free, .disk = true};
}
// A mount that is not a disk: memory, a network share, a kernel interface.
DiskEntry other_mount(const char* mount_point, const char* file_system) {
  return {.mount_point = mount_point, .file_system = file_system};
}

TEST(Volumes, SummarizesTheVolumesThatHoldTheScope) {
  const std::vector<DiskEntry> disks = {
      disk("/", "ext4", 1'000, 400),
      disk("/mnt/data", "xfs", 500, 600),  // more free than total: read as all free
      disk("/srv", "ext4", 70, 7),         // holds no root
      disk("/mnt", "btrfs", 900, 100),     // contains /mnt/data's roots, but less deeply
  };
  const std::vector<fs::path> roots = {"/kv-missing/home/u", "/mnt/data/photos", "/mnt/data/music", "/net-share/x"};
  const std::vector<dm::DiskCandidate> candidates = {
      candidate("/mnt/data/photos/a.jpg", "id-a", 100, true),
      candidate("/mnt/data/photos/a-link.jpg", "id-b", 100, true),  // another name of a.jpg
      candidate("/mnt/data/music/no-record.mp3", "id-c", 30, true),
      candidate("/mnt/data/music/kept.mp3", "id-d", 1'000, false),
      candidate("/kv-missing/home/u/.cache/x", "id-e", 5, true),
  };
  const std::vector<FileRecord> records = {record("/mnt/data/photos/a.jpg", "physical:1"),
                                           record("/mnt/data/photos/a-link.jpg", "physical:1")};
  const auto summaries = volumes::summarize_scope_volumes(roots, candidates, records, disks);
  ASSERT_EQ(summaries.size(), 2u);
  // Both roots outside /mnt count for "/", the deepest mount point that contains them.
  EXPECT_EQ(summaries[0], (dm::DiskVolumeSummary{"/", "ext4", 1'000, 400, 600, 2, 1, 1, 5}));
  EXPECT_EQ(summaries[1], (dm::DiskVolumeSummary{"/mnt/data", "xfs", 500, 500, 0, 2, 4, 3, 130}));

  EXPECT_TRUE(volumes::summarize_scope_volumes(roots, candidates, records, {}).empty());
  // Without "/", a root that no mount point contains gets no summary.
  const std::vector<DiskEntry> data_only = {disk("/mnt/data", "xfs", 500, 100)};
  const auto only = volumes::summarize_scope_volumes(roots, candidates, records, data_only);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].scope_root_count, 2u);
}

TEST(Volumes, SpaceOfANestedFileSystemIsNeverCreditedToTheDiskAroundIt) {
  const std::vector<DiskEntry> mounts = {
      disk("/", "ext4", 1'000, 400),
      other_mount("/dev/shm", "tmpfs"),
      disk("/home", "xfs", 800, 100),  // a disk that holds no scope root
  };
  const std::vector<fs::path> roots = {"/kv-missing/scope", "/dev/shm/kv-missing"};
  const std::vector<dm::DiskCandidate> candidates = {
      candidate("/kv-missing/scope/a", "id-a", 10, true),
      candidate("/dev/shm/kv-missing/b", "id-b", 20, true),
      candidate("/home/u/c", "id-c", 40, true),
  };
  const auto summaries = volumes::summarize_scope_volumes(roots, candidates, {}, mounts);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0], (dm::DiskVolumeSummary{"/", "ext4", 1'000, 400, 600, 1, 1, 1, 10}));
}

TEST(TopDirectories, EachFileCountsInTheFolderBelowItsRoot) {
  TopDirectoryBuckets buckets;
  record_top_directory(buckets, "/r", "/r/a.txt", 10);      // directly in the root
  record_top_directory(buckets, "/r", "/r/a/b/c.txt", 20);  // below the folder a
  record_top_directory(buckets, "/r", "/r/a/d.txt", 5);
  record_top_directory(buckets, "/r", "/elsewhere/x", 1);   // outside: the root's own bucket
  record_top_directory(buckets, "/r", "/r", 2);             // a root that is a file
  EXPECT_EQ(buckets, (TopDirectoryBuckets{{"/r", {13, 3}}, {"/r/a", {25, 2}}}));

  // Bytes, then files, both descending, then the path; the count before the cut stays.
  TopDirectoryBuckets seven;
  for (const auto& [path, totals] : std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>>{
           {"/r/g", {5, 1}}, {"/r/f", {5, 1}}, {"/r/e", {5, 2}}, {"/r/d", {9, 1}}, {"/r/c", {1, 1}},
           {"/r/b", {1, 1}}, {"/r/a", {0, 0}}}) {
    seven[path] = totals;
  }
  const TopDirectorySummary summary = summarize_top_directories(seven, 3);
  EXPECT_EQ(summary.total_count, 7u);
  EXPECT_EQ(summary.rows, (std::vector<dm::DirectoryUsageSummary>{{"/r/d", 9, 1}, {"/r/e", 5, 2}, {"/r/f", 5, 1}}));
}

TEST(TopDirectories, RebuiltFromRecordsOncePerPhysicalFile) {
  std::vector<FileRecord> records = {record("/r1/a/x", "physical:1"), record("/r1/a/y", "physical:1"),
                                     record("/r2/b/z", "physical:2"), record("/other/w", "physical:3")};
  for (auto& r : records) r.allocated_bytes = 7;
  const std::vector<fs::path> roots = {"/r1", "/r2"};
  EXPECT_EQ(rebuild_top_directory_buckets(roots, records),
            (TopDirectoryBuckets{{"/r1/a", {7, 1}}, {"/r2/b", {7, 1}}}));
  EXPECT_TRUE(rebuild_top_directory_buckets({}, records).empty());
}

}  // namespace
