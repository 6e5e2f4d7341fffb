#pragma once
// The local disk volumes of the machine: where each is mounted, its file system, and its
// size and free space. Stands for the list of fixed and removable drives: memory-backed,
// network, optical and pseudo file systems are left out, so a report's volume table names
// only disks whose space a cleanup can change.
//
// Read from /proc/self/mountinfo (the mounts this process sees, in mount order) and statvfs
// of each mount point. A mount point mounted over again counts once, with the file system
// that is visible now. Nothing fails: an unreadable table gives no volumes, and a mount
// point whose sizes cannot be read is left out.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanor::platform::mounts {

struct Mount {
  std::filesystem::path mount_point;
  std::string file_system;  // the file-system type ("ext4", "xfs", "overlay", ...)
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;  // every free byte, also those reserved for the administrator

  bool operator==(const Mount&) const = default;
};

// The mount points and file-system types of a mountinfo text, in its order, with the octal
// escapes of the kernel (\040 for a space, ...) decoded; malformed lines are skipped.
std::vector<Mount> parse_mountinfo(std::string_view text);

// Whether a file-system type holds files on a local disk (not memory, network, optical
// media or a kernel interface).
bool is_local_disk_type(std::string_view file_system);

// The local disk volumes with their sizes, in mount order.
std::vector<Mount> local_disks();

}  // namespace kelvanor::platform::mounts
