#pragma once
// The mounted file systems as the system lists them now, with their free space: what a
// cleanup reads before and after it frees space to show what it gained.
//
// The list comes from /proc/self/mountinfo (mount points with their octal escapes undone),
// in the kernel's order, which puts a mount after the one it covers. Each figure is read
// with statvfs at the moment of the call; a mount whose figures cannot be read (a stale
// network mount, a folder without search right) is left out rather than reported as empty.
//
// The local disks are the subset whose space a cleanup on this machine can change: memory,
// network, optical media, read-only images and kernel interfaces are left out, and a mount
// point mounted over again counts once, with the file system visible there now.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::platform::volumes {

struct MountedVolume {
  std::filesystem::path mount_point;
  std::string file_system;   // the type the kernel names ("ext4", "tmpfs", ...)
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;  // free to an unprivileged user
  uint64_t free_bytes = 0;       // every free byte, those reserved for the administrator included
  // A local disk whose figures were read and are not zero. In list_visible_mounts the other
  // entries carry no figures and stand only for the file system below their mount point.
  bool disk = false;

  bool operator==(const MountedVolume&) const = default;
};

// Every mount whose figures could be read. Io when the mount table itself cannot be read.
Result<std::vector<MountedVolume>> list_volumes();

// Every mount point visible now, once, in mount order: the local disks (above) with their
// figures and `disk` set; every other mount (and a disk whose figures cannot be read or
// read as zero) without figures, so that a path below it is never taken for a path of the
// disk around it. Only local disks are asked for figures: a stale network mount cannot stall
// the list. Io when the mount table itself cannot be read.
Result<std::vector<MountedVolume>> list_visible_mounts();

// Whether a file-system type holds files on a local disk (not memory, network, optical
// media, an image or a kernel interface).
bool is_local_disk_type(std::string_view file_system);

// The mount points and types of a mountinfo text, in its order, each point once: a later
// mount on the same point hides the earlier one.
std::vector<std::pair<std::filesystem::path, std::string>> visible_mounts(std::string_view text);

// The mount points of a mountinfo text, in its order, escapes undone; lines that do not
// have the mountinfo shape are skipped.
std::vector<std::pair<std::filesystem::path, std::string>> parse_mountinfo(std::string_view text);

}  // namespace kelvanor::platform::volumes
