// Acting through folders opened without links: folder creation that refuses links on the
// way, moves that never replace, and names that must be single components.
#include "platform/anchored.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace anchored = kelvanor::platform::anchored;
namespace files = kelvanor::platform::files;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;

TEST(AnchoredFolders, CreateOpensEveryFolderWithoutLinks) {
  TempDir dir;
  auto made = anchored::Folder::create_folders(dir / "a" / "b" / "c");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_EQ(made->info().value().identity, files::stat_follow(dir / "a" / "b" / "c").value().identity);
  EXPECT_TRUE(anchored::Folder::create_folders(dir / "a" / "b" / "c"));  // existing: opened

  // A link on the way is refused, whether the rest exists or not, and nothing is made
  // where it points.
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "a" / "link");
  for (const fs::path& path : {dir / "a" / "link", dir / "a" / "link" / "new" / "deeper"}) {
    auto refused = anchored::Folder::create_folders(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "IO error: a folder on the path " + path.string() + " is a symbolic link");
  }
  EXPECT_TRUE(fs::is_empty(dir / "target"));
  // A file on the way is no folder.
  const fs::path file = dir.write("a/file", "x");
  EXPECT_FALSE(anchored::Folder::create_folders(file / "below"));
}

TEST(AnchoredFolders, RenameNeverReplaces) {
  TempDir dir;
  dir.write("from/f", "mine");
  dir.write("to/f", "theirs");
  auto from = anchored::Folder::open(dir / "from");
  auto to = anchored::Folder::open(dir / "to");
  ASSERT_TRUE(from && to);
  auto refused = anchored::rename_no_replace(*from, "f", *to, "f");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(files::is_already_exists(refused.error()));
  EXPECT_EQ(read_file(dir / "from" / "f"), "mine");
  EXPECT_EQ(read_file(dir / "to" / "f"), "theirs");

  ASSERT_TRUE(anchored::rename_no_replace(*from, "f", *to, "g"));
  EXPECT_EQ(read_file(dir / "to" / "g"), "mine");
  EXPECT_EQ(to->holds("g"), true);
  EXPECT_EQ(from->holds("f"), false);
  EXPECT_TRUE(to->sync());

  // The opened folder is acted on even after its path is re-pointed.
  fs::rename(dir / "to", dir / "moved");
  fs::create_directory(dir / "to");
  ASSERT_TRUE(to->remove("g"));
  EXPECT_FALSE(fs::exists(dir / "moved" / "g"));

  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    auto bad = from->entry(name);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().io_error()->kind(), kelvanor::common::error::IoErrorKind::InvalidInput);
  }
}

TEST(AnchoredFolders, EntriesAreDescribedNotFollowed) {
  TempDir dir;
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  auto folder = anchored::Folder::open(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->entry("dangling").value().kind, files::FileKind::Symlink);
  EXPECT_EQ(folder->holds("dangling"), true);
  EXPECT_EQ(folder->holds("absent"), false);
  EXPECT_TRUE(files::is_not_found(folder->entry("absent").error()));
}

}  // namespace
