// The mount table as the kernel writes it, and the live list read from it.
#include "platform/volumes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace volumes = kelvanor::platform::volumes;

TEST(Volumes, MountinfoLinesGiveMountPointsAndTypes) {
  // Octal escapes (\040 space, \011 tab, \134 backslash) must be decoded in mount points, and the
  // type is the field after the lone "-".
  const std::string text =
      "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "35 22 0:31 / /dev/shm rw,nosuid,nodev - tmpfs tmpfs rw\n"
      "40 22 0:40 / /mnt/My\\040Disk\\011x rw master:3 shared:4 - fuse.sshfs host: rw\n"
      "41 22 0:41 / /mnt/back\\134slash rw - nfs4 server:/ rw\n"
      "short line\n"
      "42 22 0:42 / /no/separator rw shared:5\n"
      "43 22 0:43 / /last rw - xfs /dev/x rw";  // no final line feed
  // Lines too short or without the "-" separator are dropped, and a last line without a line feed
  // still counts.
  const auto mounts = volumes::parse_mountinfo(text);
  const std::vector<std::pair<std::filesystem::path, std::string>> expected = {
      {"/", "ext4"},
      {"/dev/shm", "tmpfs"},
      {"/mnt/My Disk\tx", "fuse.sshfs"},
      {"/mnt/back\\slash", "nfs4"},
      {"/last", "xfs"},
  };
  EXPECT_EQ(mounts, expected);
}

TEST(Volumes, TheRootFileSystemIsListedWithItsFigures) {
  auto listed = volumes::list_volumes();
  ASSERT_TRUE(listed) << listed.error().display();
  // Finds the root by projecting each volume onto its mount_point.
  const auto root = std::ranges::find(*listed, std::filesystem::path("/"), &volumes::MountedVolume::mount_point);
  ASSERT_NE(root, listed->end());
  EXPECT_GT(root->total_bytes, 0u);
  // Space left to a user can never exceed the volume's size.
  EXPECT_LE(root->available_bytes, root->total_bytes);
}

TEST(Volumes, EachPointOnceWithOnlyLocalDisksSized) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:5 / /proc rw - proc proc rw\n"
      "41 22 8:17 / /home rw - xfs /dev/sdb1 rw\n"
      "42 41 0:45 / /home rw - tmpfs tmpfs rw\n"           // memory mounted over the disk
      "43 22 0:46 / /var/cache rw - tmpfs tmpfs rw\n"
      "44 43 8:33 / /var/cache rw - btrfs /dev/sdc1 rw\n";  // a disk mounted over memory
  // Where a point is mounted twice, the later line's type wins but the point keeps the place of
  // its first appearance: /home turns tmpfs and /var/cache turns btrfs.
  const std::vector<std::pair<std::filesystem::path, std::string>> expected = {
      {"/", "ext4"}, {"/proc", "proc"}, {"/home", "tmpfs"}, {"/var/cache", "btrfs"}};
  EXPECT_EQ(volumes::visible_mounts(text), expected);

  for (const char* local : {"ext4", "xfs", "btrfs", "overlay", "vfat", "fuseblk"}) {
    EXPECT_TRUE(volumes::is_local_disk_type(local)) << local;
  }
  // Pseudo, memory, network, optical and image file systems are not counted as local disks.
  for (const char* other : {"proc", "tmpfs", "nfs4", "cifs", "iso9660", "cgroup2", "squashfs"}) {
    EXPECT_FALSE(volumes::is_local_disk_type(other)) << other;
  }

  // The machine's own list: each point once; disks sized, with free bytes at least those
  // left to a user; everything else without figures.
  auto listed = volumes::list_visible_mounts();
  ASSERT_TRUE(listed) << listed.error().display();
  std::set<std::filesystem::path> seen;
  for (const auto& m : *listed) {
    // insert returns false in second when the point was already seen, catching a point listed
    // twice.
    EXPECT_TRUE(seen.insert(m.mount_point).second) << m.mount_point;
    if (m.disk) {
      EXPECT_TRUE(volumes::is_local_disk_type(m.file_system)) << m.file_system;
      EXPECT_GT(m.total_bytes, 0u) << m.mount_point;
      EXPECT_GE(m.free_bytes, m.available_bytes) << m.mount_point;
    } else {
      EXPECT_EQ(m.total_bytes, 0u) << m.mount_point;
    }
  }
  // /proc is listed even though it is not a disk, so non-disk mounts are kept, only unsized.
  EXPECT_TRUE(seen.contains("/proc"));
}
}  // namespace
