#include "platform/processes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/test_support.hpp"

namespace {

namespace processes = kelvanor::platform::processes;
namespace fs = std::filesystem;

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
  for (const char* name : {"300", "7", "42", "self-like", "0012"}) fs::create_directory(dir / name);
  dir.write("55", "a file is not a process");
  fs::create_directory_symlink(dir / "7", dir / "66");  // a link to a folder is not one either
  ASSERT_EQ(::mkfifo((dir / "77").c_str(), 0600), 0);

  auto ids = processes::list_process_ids_in(dir.path());
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(*ids, (std::vector<uint32_t>{7, 42, 300}));
}

TEST(ProcessList, MissingTableIsAnError) {
  kelvanor::testing::TempDir dir;
  EXPECT_FALSE(processes::list_process_ids_in(dir / "absent"));
}

TEST(ProcessList, RunningSystemListsThisProcess) {
  auto ids = processes::list_process_ids();
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_TRUE(std::binary_search(ids->begin(), ids->end(), static_cast<uint32_t>(::getpid())));
}

}  // namespace
