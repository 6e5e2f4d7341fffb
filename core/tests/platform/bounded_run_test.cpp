// A program run to its end within a deadline and a byte cap: its output and status, and a
// hanging or flooding program ended promptly with an error.
#include "platform/bounded_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

namespace run = kelvanor::platform::bounded_run;
namespace process = kelvanor::platform::process;
using kelvanor::common::error::IoErrorKind;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

process::Command shell(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

TEST(BoundedRun, CollectsBothStreamsAndTheStatus) {
  auto ran = run::run(shell("printf out; printf err >&2; exit 3"), run::Limits{milliseconds(10'000), 3, 3});
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->output, "out");  // exactly the cap is no overflow
  EXPECT_EQ(ran->errors, "err");
  EXPECT_EQ(ran->status.code, 3);

  // Standard input is empty: a program that reads it ends at once.
  auto reader = run::run(shell("cat; echo done"), run::Limits{});
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->output, "done\n");
  EXPECT_TRUE(reader->status.success());
}

TEST(BoundedRun, HangingFloodingAndMissingProgramsFail) {
  struct Case {
    const char* what;
    process::Command command;
    IoErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"hangs", shell("sleep 30"), IoErrorKind::TimedOut, "/bin/sh did not finish within 300 ms"},
      // A helper outside the child's process group keeps the output open after the child ended.
      {"leaves a helper", shell("setsid sleep 2 & sleep 0.1; exit 0"), IoErrorKind::TimedOut, "did not finish within 300 ms"},
      {"floods output", shell("yes"), IoErrorKind::InvalidData, "/bin/sh wrote more than 4096 bytes to standard output"},
      {"floods errors", shell("yes >&2"), IoErrorKind::InvalidData, "wrote more than 1024 bytes to standard error"},
  };
  for (const Case& c : cases) {
    const auto start = steady_clock::now();
    auto ran = run::run(c.command, run::Limits{milliseconds(300), 4096, 1024});
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(ran) << c.what;
    ASSERT_NE(ran.error().io_error(), nullptr) << c.what;
    EXPECT_EQ(ran.error().io_error()->kind(), c.kind) << c.what;
    EXPECT_NE(ran.error().display().find(c.text), std::string::npos) << c.what << ": " << ran.error().display();
    // Well within the deadline plus the time to kill and reap (a loaded machine is slow).
    EXPECT_LT(took, milliseconds(5'000)) << c.what;
  }

  auto missing = run::run(process::Command{"/nonexistent/lister", {}, {}, {}}, run::Limits{});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("No such file or directory"), std::string::npos);
}

}  // namespace
