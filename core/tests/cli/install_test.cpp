// The executable as `cmake --install` lays it out: it finds its baseline set through its own
// folder, and a copy that finds none says so before it scans.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::testing::cli_options;
using kelvanor::testing::run_process;
using kelvanor::testing::TempDir;

TEST(InstalledExecutableTest, FindsItsSignatureSetAndWarnsWhenItHasNone) {
  TempDir dir;
  const fs::path prefix = dir / "prefix";
  const auto installed = run_process(KELVANOR_CMAKE_COMMAND, {"--install", KELVANOR_BINARY_DIR, "--prefix",
                                                              prefix.string(), "--component", "runtime"});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const std::string exe = (prefix / "bin" / "kelvanor-core").string();

  // Run from a folder with no signature set of its own nearby.
  dir.write("work/eicar.com", kelvanor::testing::eicar_test_string());
  auto options = cli_options(dir);
  options.working_dir = dir / "work";

  const auto found = run_process(exe, {"scan", "eicar.com"}, options);
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.err, "");
  EXPECT_NE(found.out.find("   Infected:    1\n"), std::string::npos) << found.out;

  fs::remove_all(prefix / "share");
  const auto blind = run_process(exe, {"scan", "eicar.com"}, options);
  EXPECT_EQ(blind.exit_code, 0) << blind.err;
  EXPECT_EQ(blind.err, "no signature set was found; only heuristics and rules ran\n");
  EXPECT_NE(blind.out.find("   Signatures loaded: 0\n"), std::string::npos) << blind.out;
  const auto status = run_process(exe, {"status"}, options);
  EXPECT_NE(status.out.find("  Overall:             degraded\n"), std::string::npos) << status.out;
}

}  // namespace
