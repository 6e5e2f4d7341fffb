// The hidden watchdog mode as the self-defense monitor starts it: "--watchdog <parent_pid>
// -- <command...>" as the first arguments of the executable.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

using kelvanor::testing::cli_options;
using kelvanor::testing::ProcessOptions;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;

TEST(WatchdogModeTest, MalformedArgumentsEndWithTheUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--watchdog"},
      {"--watchdog", "parent"},
      {"--watchdog", "-1", "--", "scan"},
      {"--watchdog", "4294967296"},
      {"--watchdog", ""},
      {"--watchdog", "x", "--watchdog", "5"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    auto r = run_cli(args, cli_options(dir));
    EXPECT_EQ(r.exit_code, 1) << args[1 % args.size()];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Config(\"Usage: <exe> --watchdog <parent_pid> -- <command...>\")\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));  // nothing is loaded or created
  }
}

// Valid arguments never end the mode: it is killed at the runner's deadline, after it has
// said whom it watches and, five seconds in, that this parent is gone.
TEST(WatchdogModeTest, ItWatchesTheParentAndOutlivesIt) {
  namespace process = kelvanor::platform::process;
  // An id that surely belonged to a process which has ended: one started and reaped here.
  process::Command true_command;
  true_command.program = "/bin/true";
  auto gone = process::spawn(true_command);
  ASSERT_TRUE(gone);
  const std::string parent = std::to_string(gone->id());
  ASSERT_TRUE(gone->wait());

  TempDir dir;
  ProcessOptions options = cli_options(dir, {{"KELVANOR_LOG", "info"}});
  options.timeout_seconds = 12;  // room for a slow start under the sanitizers
  auto r = run_cli({"--watchdog", "+" + parent, "--", "scan", dir.path().string()}, options);
  EXPECT_EQ(r.exit_code, -1) << r.err;  // still running when killed
  EXPECT_EQ(r.out, "");
  const auto started = r.err.find("kelvanor::common::self_defense: Watchdog started, monitoring parent PID " + parent + "\n");
  const std::string notice = "kelvanor::common::self_defense: Parent PID " + parent + " is no longer running\n";
  const auto noticed = r.err.find(notice);
  ASSERT_NE(started, std::string::npos) << r.err;
  ASSERT_NE(noticed, std::string::npos) << r.err;
  EXPECT_LT(started, noticed);
  EXPECT_EQ(r.err.find("Parent PID", noticed + notice.size()), std::string::npos) << "said once";
  EXPECT_EQ(r.err.find("Kelvanor v0.1.0"), std::string::npos);
}

}  // namespace
