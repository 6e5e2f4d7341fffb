// The directory walker: the order of an unbounded walk with any budget of open folders,
// roots of every kind, links never entered, pruning, metadata and unreadable folders.
#include "platform/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace walk = kelvanor::platform::walk;
using kelvanor::testing::TempDir;
using walk::EntryKind;

struct Seen {
  EntryKind kind;
  fs::path path;
  size_t depth;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) { *os << static_cast<int>(s.kind) << " " << s.path << " @" << s.depth; }

// The obvious walk: every folder open until its end, entries in listing order, pre-order.
void reference_walk(const fs::path& dir, size_t depth, std::vector<Seen>& out) {
  DIR* stream = ::opendir(dir.c_str());
  ASSERT_NE(stream, nullptr);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = dir / name;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) out.push_back({EntryKind::Symlink, path, depth});
    if (S_ISREG(st.st_mode)) out.push_back({EntryKind::File, path, depth});
    if (S_ISDIR(st.st_mode)) {
      out.push_back({EntryKind::Directory, path, depth});
      reference_walk(path, depth + 1, out);
    }
  }
  ::closedir(stream);
}

std::vector<Seen> walk_all(walk::Walker& walker, size_t* most_open = nullptr) {
  std::vector<Seen> seen;
  while (auto entry = walker.next()) {
    if (most_open) *most_open = std::max(*most_open, walker.open_directories());
    seen.push_back({entry->kind, entry->path, entry->depth});
  }
  return seen;
}

size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A chain of `depth` folders, each with two files, a link to a file and one to a folder, the
// next folder among them.
fs::path deep_tree(const TempDir& dir, int depth) {
  fs::path at = dir / "deep";
  for (int level = 0; level < depth; ++level) {
    fs::create_directories(at / "next");
    std::ofstream(at / "a.txt") << "a";
    fs::create_symlink("a.txt", at / "link");
    fs::create_directory_symlink("next", at / "folder-link");
    std::ofstream(at / "z.txt") << "z";
    at /= "next";
  }
  return dir / "deep";
}

TEST(Walker, AnyBudgetOfOpenFoldersGivesTheUnboundedOrder) {
  TempDir dir;
  const fs::path root = deep_tree(dir, 25);
  std::vector<Seen> expected{{EntryKind::Directory, root, 0}};
  reference_walk(root, 1, expected);
  ASSERT_EQ(expected.size(), 1u + 25u * 5u);
  const size_t before = open_descriptors();
  for (const size_t budget : {size_t{1}, size_t{2}, size_t{3}, size_t{10}}) {
    SCOPED_TRACE(budget);
    walk::Walker walker(root, walk::Options{budget});
    size_t most_open = 0;
    EXPECT_EQ(walk_all(walker, &most_open), expected);
    EXPECT_LE(most_open, budget);
    EXPECT_EQ(walker.open_directories(), 0u);
  }
  {
    walk::Walker abandoned(root, walk::Options{4});
    for (int i = 0; i < 60; ++i) (void)abandoned.next();
    EXPECT_GT(abandoned.open_directories(), 0u);
    EXPECT_LE(abandoned.open_directories(), 4u);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Every level's path is a prefix of one path kept for the innermost level: names are joined
// with exactly one separator whatever form the root was given in, also when a closed level
// is reached again by its names.
TEST(Walker, PathsOfDeepLevelsKeepTheRootAsGiven) {
  TempDir dir;
  deep_tree(dir, 12);
  for (const std::string& root : {(dir / "deep").string(), (dir / "deep").string() + "/", (dir / "deep/.").string()}) {
    SCOPED_TRACE(root);
    std::vector<Seen> expected{{EntryKind::Directory, root, 0}};
    reference_walk(root, 1, expected);
    walk::Walker walker(root, walk::Options{2});
    EXPECT_EQ(walk_all(walker), expected);
  }
}

TEST(Walker, AFolderSwappedForALinkIsNotEnteredWhenItsClosedParentIsReachedAgain) {
  TempDir dir;
  dir.write("root/a/b/c/inside.txt", "x");
  dir.write("elsewhere/b/c/outside.txt", "y");
  const fs::path root = dir / "root";
  // One open folder: every descent reaches its parent again from the root by name.
  walk::Walker walker(root, walk::Options{1});
  std::vector<Seen> seen;
  while (auto entry = walker.next()) {
    seen.push_back({entry->kind, entry->path, entry->depth});
    if (entry->kind == EntryKind::Directory && entry->path == root / "a" / "b") {
      // "a" (closed by now) becomes a link to a look-alike tree before "b" is entered.
      fs::rename(root / "a", dir / "a-real");
      fs::create_directory_symlink(dir / "elsewhere", root / "a");
    }
  }
  EXPECT_EQ(seen, (std::vector<Seen>{{EntryKind::Directory, root, 0},
                                     {EntryKind::Directory, root / "a", 1},
                                     {EntryKind::Directory, root / "a" / "b", 2},
                                     {EntryKind::Symlink, root / "a" / "b", 2}}));
}

TEST(Walker, RootsOfEveryKind) {
  TempDir dir;
  const fs::path missing = dir / "missing";
  walk::Walker none(missing);
  const auto error = none.next();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, EntryKind::Error);
  EXPECT_EQ(error->path, missing);
  EXPECT_EQ(error->error, ENOENT);
  EXPECT_FALSE(none.next());

  const fs::path file = dir.write("single.txt", "xyz");
  walk::Walker single(file);
  const auto only = single.next();
  ASSERT_TRUE(only);
  EXPECT_EQ((Seen{only->kind, only->path, only->depth}), (Seen{EntryKind::File, file, 0}));
  ASSERT_TRUE(only->info);
  EXPECT_EQ(only->info->size, 3u);
  EXPECT_FALSE(single.next());

  // A root that is a link to a folder was named by the caller: it is walked.
  const fs::path inner = dir.write("folder/inner.txt", "y");
  fs::create_directory_symlink(dir / "folder", dir / "named-link");
  walk::Walker linked(dir / "named-link");
  const auto top = linked.next();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->kind, EntryKind::Directory);
  EXPECT_TRUE(top->followed_link);
  EXPECT_EQ(walk_all(linked), (std::vector<Seen>{{EntryKind::File, dir / "named-link" / "inner.txt", 1}}));

  // A link to a file, or a dangling one, is only a link.
  fs::create_symlink(file, dir / "file-link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"file-link", "dangling"}) {
    walk::Walker link(dir / name);
    EXPECT_EQ(walk_all(link), (std::vector<Seen>{{EntryKind::Symlink, dir / name, 0}})) << name;
  }

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  walk::Walker fifo(dir / "fifo");
  EXPECT_EQ(walk_all(fifo), (std::vector<Seen>{{EntryKind::Other, dir / "fifo", 0}}));
}

TEST(Walker, PrunedFoldersAreNeverOpenedAndUnlistableOnesAreReportedInPlace) {
  KELVANOR_REQUIRE_FAULTS();
  TempDir dir;
  dir.write("root/a/file.txt", "a");
  dir.write("root/locked/secret.txt", "s");
  dir.write("root/pruned/inside.txt", "p");
  dir.write("root/z/last.txt", "z");

  // Opens are counted, and the open of "locked" fails as a folder without permission would.
  int opens = 0;
  bool refuse_next = false;
  kelvanor::faults::set_fault(walk::FaultPoint::OpenFolder, [&] {
    ++opens;
    return std::exchange(refuse_next, false) ? EACCES : 0;
  });
  walk::Walker walker(dir / "root");
  std::vector<Seen> seen;
  while (auto entry = walker.next()) {
    if (entry->kind == EntryKind::Directory && entry->path.filename() == "pruned") walker.skip_children();
    if (entry->kind == EntryKind::Directory && entry->path.filename() == "locked") refuse_next = true;
    if (entry->kind == EntryKind::Error) {
      EXPECT_EQ(entry->error, EACCES);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().path, dir / "root/locked") << "the error follows the folder's own entry";
    }
    seen.push_back({entry->kind, entry->path, entry->depth});
  }
  kelvanor::faults::clear_faults();
  EXPECT_EQ(opens, 4) << "root, a, locked and z; never the pruned folder";
  std::vector<Seen> files_and_errors;
  std::copy_if(seen.begin(), seen.end(), std::back_inserter(files_and_errors),
               [](const Seen& s) { return s.kind != EntryKind::Directory; });
  std::sort(files_and_errors.begin(), files_and_errors.end(),
            [](const Seen& a, const Seen& b) { return a.path < b.path; });
  EXPECT_EQ(files_and_errors, (std::vector<Seen>{{EntryKind::File, dir / "root/a/file.txt", 2},
                                                 {EntryKind::Error, dir / "root/locked", 1},
                                                 {EntryKind::File, dir / "root/z/last.txt", 2}}));
}

TEST(Walker, MetadataGivesEveryEntryItsIdentity) {
  TempDir dir;
  const fs::path first = dir.write("root/one.bin", "12345");
  fs::create_hard_link(first, dir / "root/two.bin");
  fs::create_symlink("one.bin", dir / "root/link");

  walk::Walker walker(dir / "root", walk::Options{.metadata = true});
  std::map<std::string, kelvanor::platform::files::FileInfo> infos;
  while (auto entry = walker.next()) {
    ASSERT_TRUE(entry->info) << entry->path;
    EXPECT_FALSE(entry->other_filesystem);
    infos[entry->path.filename().string()] = *entry->info;
  }
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos["one.bin"].identity, infos["two.bin"].identity);
  EXPECT_EQ(infos["one.bin"].size, 5u);
  EXPECT_EQ(infos["link"].kind, kelvanor::platform::files::FileKind::Symlink);
  EXPECT_EQ(infos["root"].identity.device, infos["one.bin"].identity.device);
}

TEST(Walker, FoldersOnAnotherFileSystemAreShownAndNotEnteredWhenAsked) {
  // /dev usually holds mounts of its own (/dev/pts, /dev/shm); without one the test has
  // nothing to show.
  walk::Walker walker("/dev", walk::Options{.metadata = true, .stay_on_filesystem = true});
  std::vector<fs::path> crossings;
  while (auto entry = walker.next()) {
    for (const auto& crossing : crossings) {
      EXPECT_FALSE(entry->path.native().starts_with(crossing.native() + "/")) << entry->path;
    }
    if (entry->kind == EntryKind::Directory && entry->other_filesystem) crossings.push_back(entry->path);
  }
  if (crossings.empty()) GTEST_SKIP() << "no mount below /dev";
}

}  // namespace
