#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::testing::TempDir;
namespace paths = kelvanor::platform::paths;

TEST(Paths, CanonicalFormResolvesLinksAndDots) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_symlink(dir / "real", dir / "alias");
  const fs::path real = fs::canonical(dir / "real");

  auto canonical = paths::canonicalize(dir / "alias/./sub/..");
  ASSERT_TRUE(canonical) << canonical.error().display();
  EXPECT_EQ(*canonical, real);

  auto missing = paths::canonicalize(dir / "alias/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kelvanor::platform::files::is_not_found(missing.error()));
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(paths::canonicalize(dir / "dangling"));
}

TEST(Paths, CurrentAndTemporaryFoldersAreAbsolute) {
  auto cwd = paths::current_directory();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, fs::current_path());
  EXPECT_TRUE(paths::temp_directory().is_absolute());
  EXPECT_FALSE(paths::environment_variable("KELVANOR_SURELY_UNSET_VARIABLE_17"));
}

}  // namespace
