#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdio>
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

TEST(Paths, LoadedObjectOfAnAddress) {
  // This test program itself: the executable's own path.
  const auto self = paths::loaded_object_path(reinterpret_cast<const void*>(&paths::loaded_object_path));
  ASSERT_TRUE(self) << self.error().display();
  EXPECT_EQ(*self, *paths::executable_path());
  // A function of a shared library (the C library's, or a sanitizer's that stands in for
  // it): the shared object it was loaded from, links resolved.
  const auto shared = paths::loaded_object_path(reinterpret_cast<const void*>(&::fopen));
  ASSERT_TRUE(shared) << shared.error().display();
  EXPECT_NE(*shared, *self);
  EXPECT_TRUE(shared->is_absolute()) << *shared;
  EXPECT_NE(shared->filename().string().find(".so"), std::string::npos) << *shared;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*shared))) << *shared;
  // An address on the stack lies in no loaded file.
  int local = 0;
  const auto none = paths::loaded_object_path(&local);
  ASSERT_FALSE(none);
  ASSERT_NE(none.error().io_error(), nullptr);
  EXPECT_EQ(none.error().io_error()->kind(), kelvanor::common::error::IoErrorKind::NotFound);
}

}  // namespace
