#pragma once
// The volumes that hold an analysis's scope: one summary per local disk volume that contains
// at least one scope root, with the candidates of the analysis counted per volume.
//
// A path belongs to the deepest mount point that contains it, compared component by
// component ("/" contains every absolute path, "/data" does not contain "/data2", no case
// folding); between two equally deep mount points the later one in the list wins. Scope
// roots are matched in their canonical form, candidates as the report names them. Nothing
// fails: a root or candidate on no listed volume is left out of the counts.
//
// File systems nest here: a memory file system, a network share or another disk can be
// mounted inside a disk's tree. The list therefore holds every visible mount point, and
// only the entries marked `disk` get a summary; a path whose deepest mount point is anything
// else (another disk that holds no scope root included) counts for no summary, so space on
// one file system is never credited to the disk around it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "disk_analyzer/file_records.hpp"
#include "disk_analyzer/inventory.hpp"
#include "disk_analyzer/models.hpp"
#include "platform/volumes.hpp"

namespace kelvanor::disk_analyzer::volumes {

namespace fs = std::filesystem;

// One entry of the disk list: mount point, file system, sizes and whether it is a disk. A
// summary's available bytes are the entry's `free_bytes`: every free byte of the volume, not
// only those the calling user may fill.
using DiskEntry = platform::volumes::MountedVolume;

// The mount points of the machine with its local disks sized, read fresh; none when the
// mount table cannot be read.
std::vector<DiskEntry> system_disks();

// The number of components of the mount point when it contains the path; nothing otherwise
// (an empty mount point contains nothing).
std::optional<uint64_t> mount_match_depth(const fs::path& path, const fs::path& mount_point);

// The summaries of the volumes that hold the scope roots, sorted by mount point, with the
// candidate counts filled. `disks` is the disk list in its order.
std::vector<models::DiskVolumeSummary> summarize_scope_volumes(std::span<const fs::path> roots,
                                                               std::span<const models::DiskCandidate> candidates,
                                                               std::span<const FileRecord> records,
                                                               std::span<const DiskEntry> disks);

// The same with each candidate's key beside it (keys[i] counts candidates[i] once).
std::vector<models::DiskVolumeSummary> summarize_scope_volumes_by_key(std::span<const fs::path> roots,
                                                                      std::span<const models::DiskCandidate> candidates,
                                                                      std::span<const IdentityKey> keys,
                                                               std::span<const DiskEntry> disks);

// Counts every candidate in the volume that contains it; the recommended ones' bytes once per
// physical file (the record's identity for the candidate's path, else the candidate's id).
// `other_mounts` are the mount points without a summary: a candidate whose deepest mount
// point is one of them is not counted.
void populate_candidate_totals(std::vector<models::DiskVolumeSummary>& summaries,
                               std::span<const models::DiskCandidate> candidates, std::span<const FileRecord> records,
                               std::span<const fs::path> other_mounts = {});
// The same with each candidate's key beside it: one pass over the candidates, their mount
// point found once per folder.
void populate_candidate_totals_by_key(std::vector<models::DiskVolumeSummary>& summaries,
                                      std::span<const models::DiskCandidate> candidates,
                                      std::span<const IdentityKey> keys,
                               std::span<const fs::path> other_mounts = {});

}  // namespace kelvanor::disk_analyzer::volumes
