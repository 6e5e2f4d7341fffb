/*
 * Tests moving a file to the freedesktop.org Trash and reporting whether that Trash can be used.
 * Each test runs against an Environment whose data home lies in a per-test temporary folder and
 * whose uid is the process's effective uid. Each test gets a fresh TempDir, so files and Trash
 * folders made by one test never reach another.
 */
#include "disk_analyzer/trash.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace trash = kelvanor::disk_analyzer::trash;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;

class SystemTrashTest : public ::testing::Test {
 protected:
  SystemTrashTest() {
    // The data home, and the home Trash derived from it, lie inside the temporary folder rather
    // than the user's own data folder.
    env.data_home = dir / "data";
    env.uid = ::geteuid();
  }
  TempDir dir;
  kelvanor::platform::trash::Environment env;
};

TEST_F(SystemTrashTest, AFileWithShellCharactersReachesTheTrashUnchanged) {
  // A name with a quote, `$`, `;` and `~` must be stored literally, both under files/ and as the
  // .trashinfo name under info/.
  const auto source = dir.write("it's $HOME; rm -rf ~.txt", "bytes");
  auto moved = trash::move_to_system_trash(source, env);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->provider, "freedesktop_trash");
  EXPECT_EQ(moved->detail, "file was delegated to the operating system Trash");
  EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
  EXPECT_EQ(read_file(env.home_trash() / "files" / "it's $HOME; rm -rf ~.txt"), "bytes");
  EXPECT_TRUE(fs::exists(env.home_trash() / "info" / "it's $HOME; rm -rf ~.txt.trashinfo"));
}

TEST_F(SystemTrashTest, RefusalsSayWhy) {
  const auto target = dir.write("target.txt", "x");
  fs::create_symlink(target, dir / "link.txt");
  fs::create_directory(dir / "folder");
  const auto on_mount = dir.write("mnt/f.txt", "x");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "mnt" / (".Trash-" + std::to_string(::geteuid())));
  // Reports dir/mnt as a volume of its own, so a file there uses that volume's .Trash-uid folder,
  // which is a symlink here. Every other path goes through the real lookup.
  env.locate = [&](const fs::path& p) -> kelvanor::Result<kelvanor::platform::trash::Volume> {
    if (p == dir / "mnt") return kelvanor::platform::trash::Volume{7, 7, dir / "mnt"};
    return kelvanor::platform::trash::volume_of(p);
  };

  struct Case {
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"target.txt", "system Trash requires an absolute path"},
      {dir / "link.txt", "system Trash accepts only a regular non-symlink file"},
      {dir / "folder", "system Trash accepts only a regular non-symlink file"},
      {dir / "missing.txt", "Trash source is unavailable: No such file or directory (os error 2)"},
      {on_mount, "freedesktop_trash cannot use the Trash folder " + (dir / "mnt").string() + ": .Trash-" +
                     std::to_string(::geteuid()) + " is a symbolic link, not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto moved = trash::move_to_system_trash(c.path, env);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.message);
  }
  // Each refusal leaves its source in place, including the file the symlink points to.
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(on_mount));
}

TEST_F(SystemTrashTest, CapabilityNamesTheReasonWhenUnavailable) {
  const auto available = trash::trash_capability(env);
  EXPECT_TRUE(available.available);
  EXPECT_EQ(available.provider, "freedesktop_trash");
  EXPECT_EQ(available.detail, "freedesktop.org Trash folder is available");

  // A regular file at data/Trash, where the Trash folder belongs, makes the Trash unavailable, and
  // the detail names that path.
  dir.write("data/Trash", "not a folder");
  const auto blocked = trash::trash_capability(env);
  EXPECT_FALSE(blocked.available);
  EXPECT_EQ(blocked.provider, "freedesktop_trash");
  EXPECT_EQ(blocked.detail, "freedesktop.org Trash folder is unavailable: " + (dir / "data/Trash").string() +
                                " is not a folder");
}

}  // namespace
