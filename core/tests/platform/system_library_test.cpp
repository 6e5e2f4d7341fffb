// Libraries of the system loaded by their bare file name, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system_library.hpp"

namespace {

using kelvanor::platform::system_library::SystemLibrary;

TEST(SystemLibrary, LoadsOnlyABareNameTheLoaderFinds) {
  struct Case {
    std::string name;
    std::string error;  // empty: it loads
  };
  // A name with a folder part, absolute or starting with ./, is refused before anything is loaded,
  // and so is an empty name. A bare name that the loader cannot find fails with "cannot load" and
  // the name.
  const std::vector<Case> cases = {
      {"libc.so.6", ""},
      {"/lib/x86_64-linux-gnu/libc.so.6", "IO error: not a bare library name: /lib/x86_64-linux-gnu/libc.so.6"},
      {"./libc.so.6", "IO error: not a bare library name: ./libc.so.6"},
      {"", "IO error: not a bare library name: "},
      {"libkelvanor-absent.so.1", "IO error: cannot load libkelvanor-absent.so.1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto library = SystemLibrary::open(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(library) << library.error().display();
      continue;
    }
    ASSERT_FALSE(library);
    // starts_with leaves room for the loader's own message after "cannot load ...: ", which the
    // test does not pin down.
    EXPECT_TRUE(library.error().display().starts_with(c.error)) << library.error().display();
  }
}

TEST(SystemLibrary, FindsWhatItExportsAndSaysWhatItDoesNot) {
  const auto libc = SystemLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().display();
  const auto strlen_at = libc->symbol("strlen");
  ASSERT_TRUE(strlen_at);
  // symbol() gives an untyped address. Cast to strlen's type, it is called, and "four" gives 4.
  EXPECT_EQ(reinterpret_cast<size_t (*)(const char*)>(*strlen_at)("four"), 4u);
  const auto absent = libc->symbol("kelvanor_no_such_function");
  ASSERT_FALSE(absent);
  // A missing symbol fails with both the library name and the symbol name.
  EXPECT_EQ(absent.error().display(), "IO error: libc.so.6 has no kelvanor_no_such_function");
}

}  // namespace
