#include "platform/mounts.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>

#include "platform/files.hpp"

namespace kelvanor::platform::mounts {

namespace {

// The table is a few kilobytes; a limit keeps a runaway one from costing memory.
constexpr uint64_t kMountInfoLimit = 16 * 1024 * 1024;

// Kernel interfaces, memory, network shares and optical or read-only images: none of them
// is a disk whose space a cleanup frees.
constexpr std::array<std::string_view, 40> kNotLocalDisks = {
    "proc",       "sysfs",      "devtmpfs",   "devpts",     "tmpfs",      "ramfs",     "cgroup",
    "cgroup2",    "securityfs", "pstore",     "bpf",        "debugfs",    "tracefs",   "mqueue",
    "hugetlbfs",  "configfs",   "fusectl",    "autofs",     "binfmt_misc", "efivarfs", "nsfs",
    "rpc_pipefs", "selinuxfs",  "nfs",        "nfs4",       "cifs",       "smb3",      "smbfs",
    "ceph",       "glusterfs",  "afs",        "9p",         "fuse.sshfs", "davfs",     "iso9660",
    "udf",        "squashfs",   "fuse.portal", "fuse.gvfsd-fuse", "none"};

// Undoes the kernel's \ooo escapes (space, tab, newline, backslash).
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  const auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto fields = split_spaces(line);
    const auto separator = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 5 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 2) {
      continue;
    }
    Mount mount;
    mount.mount_point = unescape(fields[4]);
    mount.file_system = unescape(*(separator + 1));
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

bool is_local_disk_type(std::string_view file_system) {
  return std::ranges::find(kNotLocalDisks, file_system) == kNotLocalDisks.end();
}

std::vector<Mount> local_disks() {
  auto text = files::read_regular_file("/proc/self/mountinfo", kMountInfoLimit);
  if (!text) return {};
  std::vector<Mount> disks;
  for (Mount& mount : parse_mountinfo(*text)) {
    if (!is_local_disk_type(mount.file_system)) continue;
    struct statvfs st {};
    if (::statvfs(mount.mount_point.c_str(), &st) != 0 || st.f_blocks == 0) continue;
    const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    mount.total_bytes = static_cast<uint64_t>(st.f_blocks) * unit;
    mount.available_bytes = static_cast<uint64_t>(st.f_bfree) * unit;
    // A later mount over the same point hides the earlier one.
    std::erase_if(disks, [&](const Mount& seen) { return seen.mount_point == mount.mount_point; });
    disks.push_back(std::move(mount));
  }
  return disks;
}

}  // namespace kelvanor::platform::mounts
