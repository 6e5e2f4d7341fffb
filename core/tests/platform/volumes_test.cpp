// The mount table as the kernel writes it, and the live list read from it.
#include "platform/volumes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
