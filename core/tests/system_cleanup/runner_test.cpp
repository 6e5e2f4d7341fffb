// The bounded native command runner, with the stand-in tool handed to it as a definition's
// executable: exit codes, floods, a hang under a short limit, grandchildren holding the
// pipes, the exact environment, and a child that is killed and reaped whenever supervising
// it fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "disk_analyzer/system_cleanup/runner.hpp"
#include "platform/process.hpp"
#include "support/faults.hpp"
#include "system_cleanup/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = kelvanor::disk_analyzer::system_cleanup;
namespace faults = kelvanor::faults;
using kelvanor::testing::TempDir;
using kelvanor::testing::system_cleanup::short_limits;
using kelvanor::testing::system_cleanup::WindowsFolder;
using Clock = std::chrono::steady_clock;

// Whether a process has ended: gone, or a zombie that its new parent has not reaped yet
// (a grandchild orphaned by the child is adopted by another process).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t after_name = line.rfind(')');
  return after_name != std::string::npos && after_name + 2 < line.size() &&
         (line[after_name + 2] == 'Z' || line[after_name + 2] == 'X');
}

// A kill sent to a process group returns before its members have died: on a loaded machine a
// killed process can still be listed as running for a moment, so wait for its end a while.
bool ends_soon(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!ended(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() : windows(dir) {}
  void TearDown() override { faults::clear_faults(); }

  sc::AdapterDefinition tool(std::vector<std::string> arguments) const {
    sc::AdapterDefinition d;
    d.id = "test-tool";
    d.executable = windows.executable;
    d.arguments = std::move(arguments);
    return d;
  }
  kelvanor::Result<sc::NativeCommandOutput> run(std::vector<std::string> arguments) {
    const bool hangs = arguments.at(0) == "hang";
    return sc::run_adapter_command(tool(std::move(arguments)),
                                   hangs ? short_limits(kelvanor::testing::system_cleanup::kHangLimit) : short_limits());
  }
  // The process id the hanging stand-in wrote into its working folder.
  pid_t hanging_pid() const {
    pid_t pid = 0;
    std::ifstream(windows.windows / "native-tool.pid") >> pid;
    return pid;
  }

  TempDir dir;
  WindowsFolder windows;
};

TEST_F(RunnerTest, ExitCodesAreOutcomes) {
  for (const int code : {0, 1, 3, 255}) {
    auto output = run({"exit", std::to_string(code), "said"});
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->exit_code, code);
    EXPECT_FALSE(output->timed_out);
    EXPECT_EQ(output->stdout, "said\n");
    EXPECT_EQ(output->stderr, "");
  }
}

TEST_F(RunnerTest, TheChildSeesOnlyTheDefinedEnvironment) {
  ::setenv("KELVANOR_RUNNER_TEST_SECRET", "leak", 1);
  auto output = run({"env"});
  ::unsetenv("KELVANOR_RUNNER_TEST_SECRET");
  ASSERT_TRUE(output) << output.error().display();
  const std::string w = windows.windows.string();
  EXPECT_EQ(output->stdout, "SystemRoot=" + w + "\nWINDIR=" + w + "\nPATH=" + w + "/System32\ncwd=" + w +
                                "\nstdin=/dev/null\n");
}

TEST_F(RunnerTest, AFloodOnEitherStreamIsCutAndDrained) {
  for (const char* stream : {"out", "err"}) {
    SCOPED_TRACE(stream);
    auto output = run({"flood", stream, "8000000"});
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->exit_code, 0);
    EXPECT_FALSE(output->timed_out);
    const std::string& flooded = std::string_view(stream) == "out" ? output->stdout : output->stderr;
    EXPECT_EQ(flooded, std::string(65536, 'x') + "\n[output truncated]");
  }
}

TEST_F(RunnerTest, AHangIsKilledAtTheLimit) {
  const auto started = Clock::now();
  auto output = run({"hang"});
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_TRUE(output->timed_out);
  EXPECT_EQ(output->exit_code, 1);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(kelvanor::platform::process::process_exists(static_cast<uint32_t>(hanging_pid())));
}

TEST_F(RunnerTest, GrandchildrenHoldingThePipesDoNotHoldTheRun) {
  // One in the child's group is swept with it; one that left the group is outwaited for
  // the grace only, then the readers stop with what they have.
  for (const char* mode : {"grandchild", "escaped"}) {
    SCOPED_TRACE(mode);
    const auto started = Clock::now();
    auto output = run({mode});
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->exit_code, 0);
    EXPECT_FALSE(output->timed_out);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    const pid_t grandchild = std::stoi(output->stdout);
    if (std::string_view(mode) == "grandchild") {
      EXPECT_TRUE(ends_soon(grandchild));
    } else {
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST_F(RunnerTest, AProgramThatCannotStartIsAnError) {
  fs::permissions(windows.executable, fs::perms::owner_read | fs::perms::owner_write);
  auto denied = run({"exit", "0"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), "IO error: Permission denied (os error 13)");
  sc::AdapterDefinition missing = tool({});
  missing.executable = dir / "nothing" / "tool";
  auto absent = sc::run_adapter_command(missing, short_limits());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), kelvanor::KelvanorError::Kind::Io);
}

// Mend: a failed poll, a failed wait after the kill, or readers that cannot start never
// leave the child running behind the error.
TEST_F(RunnerTest, SupervisionFailuresKillAndReapTheChild) {
  KELVANOR_REQUIRE_FAULTS();
  const sc::RunnerFaultPoint points[] = {sc::RunnerFaultPoint::Poll, sc::RunnerFaultPoint::WaitAfterKill,
                                         sc::RunnerFaultPoint::StartReaders};
  for (const sc::RunnerFaultPoint point : points) {
    SCOPED_TRACE(static_cast<int>(point));
    fs::remove(windows.windows / "native-tool.pid");
    // The failure comes once the child has written its process id.
    const fs::path pid_file = windows.windows / "native-tool.pid";
    if (point == sc::RunnerFaultPoint::StartReaders) {
      faults::set_fault(point, [pid_file] {
        for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) ::usleep(10'000);
        return EAGAIN;
      });
    } else {
      faults::set_fault(point, [pid_file] { return fs::exists(pid_file) ? EIO : 0; });
    }
    auto output = run({"hang"});
    faults::clear_faults();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind(), kelvanor::KelvanorError::Kind::Io);
    const pid_t pid = hanging_pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(kelvanor::platform::process::process_exists(static_cast<uint32_t>(pid)));
  }
}

TEST(CaptureBounded, ExcerptsAreBoundedDecodedAndCleaned) {
  const std::string cut_euro = std::string(65535, 'a') + "\xE2\x82\xAC";  // the sign straddles the boundary
  const struct {
    const char* name;
    std::string bytes;
    std::string excerpt;
  } cases[] = {
      {"empty", "", ""},
      {"exactly the cap", std::string(65536, 'a'), std::string(65536, 'a')},
      {"one more", std::string(65537, 'a'), std::string(65536, 'a') + "\n[output truncated]"},
      {"utf-16 text", std::string("A\0B\0", 4), "AB"},
      {"nul between", std::string("A\0B", 3), "AB"},
      {"invalid byte", "ok\xFFok", "ok\xEF\xBF\xBDok"},
      {"character cut at the cap", cut_euro, std::string(65535, 'a') + "\xEF\xBF\xBD\n[output truncated]"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      size_t done = 0;
      while (done < c.bytes.size()) {
        const ssize_t n = ::write(fds[1], c.bytes.data() + done, c.bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    const std::atomic<bool> stop{false};
    const std::string excerpt = sc::capture_bounded(kelvanor::platform::files::UniqueFd(fds[0]), stop);
    writer.join();
    EXPECT_EQ(excerpt, c.excerpt) << c.name;
  }
}

}  // namespace
