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
  const std::string text =
      "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "35 22 0:31 / /dev/shm rw,nosuid,nodev - tmpfs tmpfs rw\n"
      "40 22 0:40 / /mnt/My\\040Disk\\011x rw master:3 shared:4 - fuse.sshfs host: rw\n"
      "41 22 0:41 / /mnt/back\\134slash rw - nfs4 server:/ rw\n"
      "short line\n"
      "42 22 0:42 / /no/separator rw shared:5\n"
      "43 22 0:43 / /last rw - xfs /dev/x rw";  // no final line feed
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
  const auto root = std::ranges::find(*listed, std::filesystem::path("/"), &volumes::MountedVolume::mount_point);
  ASSERT_NE(root, listed->end());
  EXPECT_GT(root->total_bytes, 0u);
  EXPECT_LE(root->available_bytes, root->total_bytes);
}

TEST(Volumes, LocalDisksLeaveOutWhatACleanupCannotFreeAndCountEachPointOnce) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "36 22 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 - ext3 /dev/root rw\n"
      "40 22 0:5 / /proc rw - proc proc rw\n"
      "41 22 8:17 / /home rw - xfs /dev/sdb1 rw\n"
      "42 41 0:45 / /home rw - tmpfs tmpfs rw\n"        // memory mounted over the disk
      "43 22 0:46 / /var/cache rw - tmpfs tmpfs rw\n"
      "44 43 8:33 / /var/cache rw - btrfs /dev/sdc1 rw\n"  // a disk mounted over memory
      "45 22 0:47 / /mnt/share rw - nfs4 srv:/x rw\n";
  const std::vector<std::pair<std::filesystem::path, std::string>> expected = {
      {"/", "ext4"}, {"/mnt/parent dir", "ext3"}, {"/var/cache", "btrfs"}};
  EXPECT_EQ(volumes::local_disk_mounts(text), expected);

  for (const char* local : {"ext4", "xfs", "btrfs", "overlay", "vfat", "fuseblk"}) {
    EXPECT_TRUE(volumes::is_local_disk_type(local)) << local;
  }
  for (const char* other : {"proc", "tmpfs", "nfs4", "cifs", "iso9660", "cgroup2", "squashfs"}) {
    EXPECT_FALSE(volumes::is_local_disk_type(other)) << other;
  }

  // The machine's own list: sized local disks, each mount point once, free bytes at least
  // those left to a user.
  auto listed = volumes::list_local_disks();
  ASSERT_TRUE(listed) << listed.error().display();
  std::set<std::filesystem::path> seen;
  for (const auto& d : *listed) {
    EXPECT_TRUE(volumes::is_local_disk_type(d.file_system)) << d.file_system;
    EXPECT_GT(d.total_bytes, 0u) << d.mount_point;
    EXPECT_GE(d.free_bytes, d.available_bytes) << d.mount_point;
    EXPECT_TRUE(seen.insert(d.mount_point).second) << d.mount_point;
  }
}

}  // namespace
