// Acting through folders opened without links: folder creation that refuses links on the
// way, the opened folder kept when its path is re-pointed, and names that must be single
// components.
#include "platform/anchored.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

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

TEST(AnchoredFolders, ActOnTheOpenedFolderAndOnSingleNamesOnly) {
  TempDir dir;
  dir.write("to/g", "mine");
  auto to = anchored::Folder::open(dir / "to");
  ASSERT_TRUE(to);
  EXPECT_EQ(to->holds("g"), true);
  EXPECT_TRUE(to->sync());

  // The opened folder is acted on even after its path is re-pointed.
  fs::rename(dir / "to", dir / "moved");
  dir.write("to/g", "someone else's");
  ASSERT_TRUE(to->remove("g"));
  EXPECT_FALSE(fs::exists(dir / "moved" / "g"));
  EXPECT_EQ(read_file(dir / "to" / "g"), "someone else's");

  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    auto bad = to->entry(name);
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

// Reading a file in a held folder: only a regular file is opened, a link or a FIFO under the
// name is refused without being followed or waited on, and the metadata is the descriptor's.
TEST(AnchoredFolders, OpenRegularReadsOnlyARegularFileUnderTheName) {
  TempDir dir;
  const fs::path file = dir.write("f.txt", "bytes");
  fs::create_symlink(file, dir / "link");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto folder = anchored::Folder::open(dir.path());
  ASSERT_TRUE(folder);

  auto opened = folder->open_regular("f.txt");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->info.identity, files::stat_no_follow(file).value().identity);
  EXPECT_EQ(opened->info.size, 5u);

  struct Case {
    const char* name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"link", "IO error: Too many levels of symbolic links (os error 40)"},
      {"fifo", "IO error: " + (dir / "fifo").string() + " is a FIFO, not a regular file"},
      {"sub", "IO error: " + (dir / "sub").string() + " is a directory, not a regular file"},
      {"absent", "IO error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = folder->open_regular(c.name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.error);
  }
}

TEST(AnchoredFolders, NamesStartingWithAPrefixAreListedAlone) {
  TempDir dir;
  for (const char* name : {".keep-1", ".keep-2", "keep-3", "other", ".other"}) dir.write(name, "x");
  fs::create_directory(dir / ".keep-dir");
  auto folder = anchored::Folder::open(dir.path());
  ASSERT_TRUE(folder);
  auto names = folder->names_starting_with(".keep-");
  ASSERT_TRUE(names) << names.error().display();
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{".keep-1", ".keep-2", ".keep-dir"}));
  EXPECT_EQ(folder->names_starting_with("nothing").value(), std::vector<std::string>{});
  // The held descriptor keeps working after a listing.
  EXPECT_EQ(folder->holds("other"), true);
}

// A held file is found by its identity under whatever name it has now; a link to it, or a
// file of the same content, is not it.
TEST(AnchoredFolders, AFileIsFoundByItsIdentity) {
  TempDir dir;
  const fs::path file = dir.write("a.log", "held");
  dir.write("copy.log", "held");
  auto folder = anchored::Folder::open(dir.path());
  ASSERT_TRUE(folder);
  auto held = folder->open_regular("a.log");
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(folder->name_of(held->info.identity).value(), "a.log");
  fs::rename(file, dir / "renamed.log");
  fs::create_symlink("renamed.log", dir / "link.log");
  EXPECT_EQ(folder->name_of(held->info.identity).value(), "renamed.log");
  fs::rename(dir / "renamed.log", dir / "sub-gone.log");
  fs::create_directory(dir / "sub");
  fs::rename(dir / "sub-gone.log", dir / "sub" / "a.log");
  EXPECT_EQ(folder->name_of(held->info.identity).value(), std::nullopt);  // not in this folder
}

}  // namespace
