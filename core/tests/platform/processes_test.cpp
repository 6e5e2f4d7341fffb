/*
 * Checks how the process table is read: which folder names count as process ids, which entries of
 * a table folder are listed and in what order, how a status line yields a name and a parent, and
 * how one process's name, parent and program are gathered. The functions ending in _in take the
 * table's folder, so cases are built in a temporary folder. list_process_ids and read_process read
 * the running system and are checked against this test process itself.
 */
#include "platform/processes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace processes = kelvanor::platform::processes;
namespace fs = std::filesystem;

// Only a canonical unsigned decimal is an id. A leading zero, a sign, a space, letters or an empty
// name are refused. 4294967295 (2^32 - 1) is the largest id accepted, so one more than that is
// refused.
TEST(ProcessFolderName, OnlyPlainDecimalIdsWithinThirtyTwoBits) {
  struct Case {
    const char* name;
    std::optional<uint32_t> id;
  };
  const Case cases[] = {
      {"1", 1u},          {"0", 0u},           {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"99999999999", std::nullopt}, {"01", std::nullopt}, {"+1", std::nullopt}, {"-1", std::nullopt},
      {"self", std::nullopt}, {"12a", std::nullopt}, {"", std::nullopt},  {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(processes::parse_process_folder_name(c.name), c.id) << c.name;
}

TEST(ProcessList, TakesNumericFoldersOnlyInAscendingOrder) {
  kelvanor::testing::TempDir dir;
  // "0012" and "self-like" are real folders, yet neither is a canonical number, so neither becomes
  // an id.
  for (const char* name : {"300", "7", "42", "self-like", "0012"}) fs::create_directory(dir / name);
  dir.write("55", "a file is not a process");
  fs::create_directory_symlink(dir / "7", dir / "66");  // a link to a folder is not one either
  // A named pipe called 77 is one more numeric name that is not a folder and must be left out.
  ASSERT_EQ(::mkfifo((dir / "77").c_str(), 0600), 0);

  auto ids = processes::list_process_ids_in(dir.path());
  ASSERT_TRUE(ids) << ids.error().display();
  // The ids come back sorted as 7, 42, 300, although the folders were made as 300, 7, 42. The file
  // 55, the link 66 and the pipe 77 are dropped.
  EXPECT_EQ(*ids, (std::vector<uint32_t>{7, 42, 300}));
}

TEST(ProcessList, MissingTableIsAnError) {
  kelvanor::testing::TempDir dir;
  // A table folder that does not exist fails instead of giving an empty list.
  EXPECT_FALSE(processes::list_process_ids_in(dir / "absent"));
}

TEST(ProcessList, RunningSystemListsThisProcess) {
  auto ids = processes::list_process_ids();
  ASSERT_TRUE(ids) << ids.error().display();
  // binary_search is only valid because the list comes back in ascending order.
  EXPECT_TRUE(std::binary_search(ids->begin(), ids->end(), static_cast<uint32_t>(::getpid())));
}

TEST(ProcessStatus, NameIsEverythingBetweenTheFirstOpenAndTheLastCloseParenthesis) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, uint32_t>> name_and_parent;
  };
  // In "4242 (a b) c) R 17 4242" the name runs to the last ')', so it is "a b) c" and the parent
  // is 17. A line that ends before the parent, a parent of -3, a non-numeric id or a line without
  // parentheses all yield nothing.
  const Case cases[] = {
      {"1 (systemd) S 0 1 1 0 -1", std::pair<std::string, uint32_t>{"systemd", 0}},
      {"4242 (a b) c) R 17 4242", std::pair<std::string, uint32_t>{"a b) c", 17}},
      {"5 () S 2\n", std::pair<std::string, uint32_t>{"", 2}},
      {"5 (x) S", std::nullopt},
      {"5 (x) S -3", std::nullopt},
      {"x (y) S 1", std::nullopt},
      {"5 x S 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = processes::parse_process_status(c.line);
    // Presence must match before any field is compared; a case that yields nothing skips the field
    // checks.
    ASSERT_EQ(parsed.has_value(), c.name_and_parent.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, c.name_and_parent->first) << c.line;
    EXPECT_EQ(parsed->ppid, c.name_and_parent->second) << c.line;
  }
}

TEST(ProcessLookup, ReadsNameParentAndProgramOfOneProcess) {
  kelvanor::testing::TempDir dir;
  dir.write("1/stat", "1 (init) S 0 1 1");
  fs::create_symlink("/sbin/init", dir / "1" / "exe");
  dir.write("42/stat", "42 (we\xffird) R 1 42");  // no program link: another user's process
  dir.write("43/stat", "44 (liar) R 1 43");         // a status of another process
  fs::create_directory(dir / "50");                 // ended while it was looked at

  // The entry holds pid, parent, name and program, in that order; the program is the target of the
  // exe link, here /sbin/init.
  EXPECT_EQ(processes::read_process_in(dir.path(), 1), (processes::ProcessEntry{1, 0, "init", "/sbin/init"}));
  // Without an exe link the program is empty, but the entry is still given. The name keeps its
  // bytes as they are, even a byte that is not valid UTF-8.
  EXPECT_EQ(processes::read_process_in(dir.path(), 42), (processes::ProcessEntry{42, 1, "we\xffird", ""}));
  // 43 is refused because its status names process 44, 50 because its folder has no stat file, and
  // 51 because it has no folder at all.
  for (const uint32_t absent : {43u, 50u, 51u}) EXPECT_FALSE(processes::read_process_in(dir.path(), absent)) << absent;

  // The running system knows this process, its parent and its program.
  const auto self = processes::read_process(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, static_cast<uint32_t>(::getppid()));
  // The program must equal the target of /proc/self/exe.
  EXPECT_EQ(self->executable, fs::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(self->name.empty());
}

}  // namespace
