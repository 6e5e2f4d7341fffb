/*
 * Checks probe::probe, which tells whether any other descriptor or mapping holds a regular file.
 * It uses one of two methods and reports which one: a write lease by default, or a scan of a
 * process tree chosen through the options ({false} for the real tree, {false, root} for a fake
 * one). Only the scan names the holder's pid. FileHolder holds the file in another process, by
 * descriptor or by mapping. FakeProcTest builds a fake tree of fd links and maps lines, and a maps
 * line matches when both device and inode match. Failures carry the method that was tried along
 * with the error.
 */
#include "platform/open_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "support/file_holder.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace probe = kelvanor::platform::open_files;
using kelvanor::testing::FileHolder;
using kelvanor::testing::TempDir;
using probe::Method;

// Each test starts from a fresh temporary folder holding data.bin.
class OpenFilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir.write("data.bin", "some bytes");
};

// The lease sees a descriptor and a bare mapping held by another process, and nothing once
// it is gone; the process scan names the holder.
TEST_F(OpenFilesTest, DescriptorsAndMappingsOfAnotherProcessAreSeen) {
  // With nothing holding the file, the default method is the lease and the answer is not held.
  auto idle = probe::probe(file);
  ASSERT_TRUE(idle) << idle.error().error.display();
  EXPECT_EQ(idle->method, Method::WriteLease);
  EXPECT_FALSE(idle->held);

  // Both ways of holding must be seen by both methods.
  for (const auto how : {FileHolder::How::Descriptor, FileHolder::How::Mapping}) {
    {
      FileHolder holder(file, how);
      auto by_lease = probe::probe(file);
      ASSERT_TRUE(by_lease) << by_lease.error().error.display();
      EXPECT_EQ(by_lease->method, Method::WriteLease);
      EXPECT_TRUE(by_lease->held);

      // {false} turns the lease off, so the real process tree is scanned and the holder's pid is
      // reported.
      auto by_scan = probe::probe(file, {false});
      ASSERT_TRUE(by_scan) << by_scan.error().error.display();
      EXPECT_EQ(by_scan->method, Method::ProcScan);
      EXPECT_TRUE(by_scan->held);
      EXPECT_EQ(by_scan->holder_pid, holder.pid());
    }
    // Checked after the holder's scope ends. The lease probe's own descriptor must be gone too, or
    // this would still read as held.
    auto released = probe::probe(file);
    ASSERT_TRUE(released);
    EXPECT_FALSE(released->held) << "the probe itself must not be left holding the file";
  }
}

TEST_F(OpenFilesTest, OurOwnOtherDescriptorCountsAsAHolder) {
  // A second descriptor opened by this same process must count as a holder.
  kelvanor::platform::files::UniqueFd mine(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(mine);
  for (const bool lease : {true, false}) {
    auto answer = probe::probe(file, {lease});
    ASSERT_TRUE(answer) << answer.error().error.display();
    EXPECT_TRUE(answer->held);
    // The lease gives no pid, so the pid is checked for the scan only.
    if (!lease) {
      EXPECT_EQ(answer->holder_pid, ::getpid());
    }
  }
}

TEST_F(OpenFilesTest, WhatIsNotARegularFileIsRefusedWithoutOpeningIt) {
  fs::create_directory(dir / "folder");
  fs::create_symlink(file, dir / "link");
  // A FIFO is among the cases because the refusal must come from the file's type alone, before any
  // open.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string display;
  };
  // A missing file gives the plain OS error. The other cases name the path and its type, and the
  // symbolic link is refused rather than followed.
  const std::vector<Case> cases = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "folder", (dir / "folder").string() + " is a directory, not a regular file"},
      {dir / "link", (dir / "link").string() + " is a symbolic link, not a regular file"},
      {dir / "fifo", (dir / "fifo").string() + " is a FIFO, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    for (const bool lease : {true, false}) {
      auto answer = probe::probe(c.path, {lease});
      ASSERT_FALSE(answer);
      // The error records the method that was asked for, even though the refusal comes before that
      // method starts.
      EXPECT_EQ(answer.error().method, lease ? Method::WriteLease : Method::ProcScan);
      EXPECT_EQ(answer.error().error.display(), c.display);
    }
  }
}

// A fabricated process table: each numbered folder is a process with its descriptor links
// and its mapping list.
class FakeProcTest : public OpenFilesTest {
 protected:
  // "self" has no process number and must be skipped. device is written as two-hex-digit
  // major:minor, like maps lines, and together with the inode it identifies data.bin in fake
  // mapping rows.
  void SetUp() override {
    fs::create_directories(proc / "self");  // not a process number: skipped
    other = dir.write("other.bin", "x");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    device = fmt::format("{:02x}:{:02x}", ::major(st.st_dev), ::minor(st.st_dev));
    inode = st.st_ino;
  }
  // Adds an fd link for a fake process, creating its fd folder when needed.
  void descriptor(const std::string& pid, const std::string& fd, const fs::path& target) {
    fs::create_directories(proc / pid / "fd");
    fs::create_symlink(target, proc / pid / "fd" / fd);
  }
  // Writes a fake process's maps text under proc in the temporary folder.
  void maps(const std::string& pid, const std::string& text) { dir.write("proc/" + pid + "/maps", text); }
  // Scans the fake tree with the lease turned off.
  probe::ProbeResult scan() { return probe::probe(file, {false, proc}); }

  fs::path proc = dir / "proc";
  fs::path other;
  std::string device;
  uint64_t inode = 0;
};

TEST_F(FakeProcTest, FindsTheProcessWhoseDescriptorLeadsToTheFile) {
  // Links to other.bin must not count, and process 100's empty maps file is valid.
  descriptor("100", "3", other);
  descriptor("200", "4", other);
  maps("100", "");
  auto clear = scan();
  ASSERT_TRUE(clear) << clear.error().error.display();
  EXPECT_FALSE(clear->held);

  // One link in process 200 now points at data.bin, so the scan must find 200.
  descriptor("200", "7", file);
  auto answer = scan();
  ASSERT_TRUE(answer) << answer.error().error.display();
  EXPECT_TRUE(answer->held);
  EXPECT_EQ(answer->holder_pid, 200);
}

TEST_F(FakeProcTest, ReadsMappingsByDeviceAndInode) {
  const std::string long_path(300, 'p');
  struct Case {
    std::string name;
    std::string table;
    bool held;
  };
  // A match needs both device and inode, so the same inode on device ff:7e does not count.
  // Anonymous, garbled and blank lines are skipped, not refused. A last line without a line break
  // is still read, and a 300-character path does not stop the match.
  const std::vector<Case> cases = {
      {"matching line with a long path",
       fmt::format("00400000-00452000 r-xp 00000000 00:00 0\n7f00-7f01 r--s 00000000 {} {}    /{}\n", device, inode,
                   long_path),
       true},
      {"last line without a line break", fmt::format("7f00-7f01 r--s 00000000 {} {}", device, inode), true},
      {"same inode on another device", fmt::format("7f00-7f01 r--s 00000000 ff:7e {}\n", inode), false},
      {"anonymous mapping", "7f00-7f01 rw-p 00000000 00:00 0 [heap]\n", false},
      {"garbled line", "not a mapping line at all\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's folder so only this table is in the tree.
    fs::remove_all(proc / "300");
    maps("300", c.table);
    auto answer = scan();
    ASSERT_TRUE(answer) << answer.error().error.display();
    EXPECT_EQ(answer->held, c.held);
    if (c.held) {
      EXPECT_EQ(answer->holder_pid, 300);
    }
  }
}

TEST_F(FakeProcTest, ATableThatCannotBeReadLeavesTheAnswerOpen) {
  descriptor("100", "3", other);
  // A process that vanished (no fd folder, no mappings) holds nothing.
  fs::create_directories(proc / "150");
  // One whose descriptor table is not a folder cannot be inspected.
  dir.write("proc/400/fd", "");
  // Process 400's fd is a file, not a folder, so reading it fails with ENOTDIR and the scan
  // returns an error counting one process. Process 150, with nothing at all, is passed over and
  // not counted.
  auto answer = scan();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().method, Method::ProcScan);
  EXPECT_EQ(answer.error().error.display(),
            "the open files of 1 process could not be inspected: Not a directory (os error 20)");

  // A holder found elsewhere still settles it.
  descriptor("500", "9", file);
  // Once process 500 is seen holding the file, the answer is held even though 400 still cannot be
  // read.
  auto found = scan();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->holder_pid, 500);
}

}  // namespace
