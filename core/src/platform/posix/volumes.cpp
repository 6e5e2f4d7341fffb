/*
 * Reads this process's kernel mount table, parses each line into a mount point and file-system
 * type, and builds MountedVolume records from them. list_volumes measures every mount with
 * statvfs, drops those it cannot measure, and marks as disk those whose type is not in
 * kNotLocalDisks and whose size is nonzero. list_visible_mounts first keeps only the last mount at
 * each point, then measures only local disk types and zeroes the figures of the rest.
 * parse_mountinfo and visible_mounts work on whatever text they are given.
 */
#include "platform/volumes.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/files.hpp"

namespace kelvanor::platform::volumes {

namespace {

constexpr std::string_view kMountTable = "/proc/self/mountinfo";
// A mount table beyond this is not a table of this machine.
constexpr uint64_t kMountTableLimit = 64ULL * 1024 * 1024;

// Kernel interfaces, memory, network shares, optical media and read-only images: none of
// them is a disk whose space a cleanup frees.
constexpr std::array<std::string_view, 40> kNotLocalDisks = {
    "proc",       "sysfs",      "devtmpfs",    "devpts",          "tmpfs",     "ramfs",    "cgroup",
    "cgroup2",    "securityfs", "pstore",      "bpf",             "debugfs",   "tracefs",  "mqueue",
    "hugetlbfs",  "configfs",   "fusectl",     "autofs",          "binfmt_misc", "efivarfs", "nsfs",
    "rpc_pipefs", "selinuxfs",  "nfs",         "nfs4",            "cifs",      "smb3",     "smbfs",
    "ceph",       "glusterfs",  "afs",         "9p",              "fuse.sshfs", "davfs",   "iso9660",
    "udf",        "squashfs",   "fuse.portal", "fuse.gvfsd-fuse", "none"};

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a space, tab, newline and backslash of a path as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, and the bound check keeps i + 3
    // inside the field. For example, "\040" gives (0<<6)|(4<<3)|0 = 32, a space. A lone or
    // trailing backslash is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Splits on single spaces only and skips empty pieces, so "a  b" gives {"a", "b"} and a trailing
// space adds nothing. Tabs are not separators.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = line.find(' ', at);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > at) fields.push_back(line.substr(at, stop - at));
    at = stop + 1;
  }
  return fields;
}

uint64_t saturating_product(uint64_t a, uint64_t b) {
  // Clamps to the maximum instead of wrapping: 2^33 blocks of 2^32 bytes returns UINT64_MAX. A
  // zero factor gives 0.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

std::vector<std::pair<std::filesystem::path, std::string>> parse_mountinfo(std::string_view text) {
  // id parent major:minor root mount-point options [optional fields...] - type source super-options
  std::vector<std::pair<std::filesystem::path, std::string>> mounts;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // A last line without a newline is still parsed, because find returns npos and substr(0, npos)
    // takes the rest of the text.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() < 7) continue;
    // Optional fields start at index 6 and end at "-", and the type follows it. For "36 35 98:0 /r
    // /mnt rw master:1 - ext3 /dev/x rw" the separator is at 7 and the type is "ext3". A line with
    // no field after "-" is skipped.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) continue;
    mounts.emplace_back(unescape(fields[4]), unescape(fields[separator + 1]));
  }
  return mounts;
}

namespace {

Result<std::string> read_mount_table() {
  auto table = files::read_regular_file(std::filesystem::path(kMountTable), kMountTableLimit);
  if (!table) return table.error().to_error(std::filesystem::path(kMountTable));
  return std::move(*table);
}

// The figures of the volume mounted at the point; false when statvfs refuses.
bool read_figures(MountedVolume& volume) {
  struct statvfs figures {};
  if (::statvfs(volume.mount_point.c_str(), &figures) != 0) return false;
  // Block counts are in units of f_frsize. available_bytes counts only what unprivileged users may
  // take (f_bavail), while free_bytes includes reserved blocks.
  volume.total_bytes = saturating_product(figures.f_blocks, figures.f_frsize);
  volume.available_bytes = saturating_product(figures.f_bavail, figures.f_frsize);
  volume.free_bytes = saturating_product(figures.f_bfree, figures.f_frsize);
  return true;
}

}  // namespace

Result<std::vector<MountedVolume>> list_volumes() {
  auto table = read_mount_table();
  if (!table) return table.error();
  std::vector<MountedVolume> volumes;
  for (auto& [mount_point, type] : parse_mountinfo(*table)) {
    MountedVolume volume{.mount_point = std::move(mount_point), .file_system = std::move(type)};
    // A mount that statvfs refuses is left out of the result entirely.
    if (!read_figures(volume)) continue;
    volume.disk = is_local_disk_type(volume.file_system) && volume.total_bytes > 0;
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

bool is_local_disk_type(std::string_view file_system) {
  return std::ranges::find(kNotLocalDisks, file_system) == kNotLocalDisks.end();
}

std::vector<std::pair<std::filesystem::path, std::string>> visible_mounts(std::string_view text) {
  // Whatever either holds: a memory file system mounted over a disk's folder takes the
  // disk's place there.
  std::vector<std::pair<std::filesystem::path, std::string>> visible;
  for (auto& mount : parse_mountinfo(text)) {
    // A later line at the same point replaces the earlier one, so ext4 then tmpfs at /tmp leaves
    // only tmpfs. Points are compared exactly as unescaped.
    std::erase_if(visible, [&](const auto& seen) { return seen.first == mount.first; });
    visible.push_back(std::move(mount));
  }
  return visible;
}

Result<std::vector<MountedVolume>> list_visible_mounts() {
  auto table = read_mount_table();
  if (!table) return table.error();
  std::vector<MountedVolume> mounts;
  for (auto& [mount_point, type] : visible_mounts(*table)) {
    MountedVolume mount{.mount_point = std::move(mount_point), .file_system = std::move(type)};
    // statvfs runs only for local disk types. Mounts it cannot measure stay in the list with zero
    // figures instead of being dropped.
    if (is_local_disk_type(mount.file_system) && read_figures(mount) && mount.total_bytes > 0) {
      mount.disk = true;
    } else {
      mount.total_bytes = mount.available_bytes = mount.free_bytes = 0;
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

}  // namespace kelvanor::platform::volumes
