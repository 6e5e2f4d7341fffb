/*
 * Drives crash cases for journaled operations. Each Crash forks a child that arms the fault point
 * and runs the operation, and the parent requires the child to die at that point. The crashes run
 * in order, then recover and check run in the test process. Snapshots map relative paths to typed
 * string values. They are diffed around a second recovery, whose changes the case must allow, and
 * a third recovery must change nothing.
 */
#include "support/crash_harness.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kelvanor::testing::crash {

namespace fs = std::filesystem;

namespace {

// Distinct exit codes tell dying at the armed point (77) from the operation running to its end
// (78).
constexpr int kCrashed = 77;
constexpr int kFinished = 78;

}  // namespace

void crash_in_child(const Crash& crash) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Abort deaths would otherwise leave core files.
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const Death death = crash.death;
    // When the armed point fires, the child ends right there, by SIGABRT or _exit(77); _exit skips
    // atexit handlers and stdio flushing, much as a crash would.
    crash.arm([death] {
      if (death == Death::Abort) std::abort();
      ::_exit(kCrashed);
      return 0;
    });
    // If the point is never reached, the child exits with 78 and the parent's assertion fails.
    crash.operation();
    ::_exit(kFinished);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (crash.death == Death::Abort) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "the operation never reached the point";
  } else {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCrashed) << "the operation never reached the point";
  }
}

Snapshot snapshot(const fs::path& folder) {
  Snapshot out;
  // A missing folder yields an empty snapshot.
  if (!fs::exists(fs::symlink_status(folder))) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    // Symlinks are tested first and recorded by target, never followed.
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else if (!it->is_regular_file()) {
      out[rel] = "special";  // never opened: a FIFO would block
    } else {
      out[rel] = "file:" + read_file(it->path());
    }
  }
  return out;
}

std::vector<Change> changes_between(const Snapshot& before, const Snapshot& after) {
  std::vector<Change> changes;
  // Removed and changed entries come first in before's key order, then added entries.
  for (const auto& [path, value] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      changes.push_back({path, value, std::nullopt});
    } else if (now->second != value) {
      changes.push_back({path, value, now->second});
    }
  }
  for (const auto& [path, value] : after) {
    if (!before.contains(path)) changes.push_back({path, std::nullopt, value});
  }
  return changes;
}

CrashOutcome run_crash_case(const CrashCase& c) {
  CrashOutcome outcome;
  for (const Crash& crash : c.crashes) {
    crash_in_child(crash);
    // An ASSERT inside crash_in_child only returns from that function, so the fatal failure is
    // checked here before recovery runs.
    if (::testing::Test::HasFatalFailure()) return outcome;
  }
  c.recover();
  if (::testing::Test::HasFatalFailure()) return outcome;
  c.check();
  if (::testing::Test::HasFatalFailure()) return outcome;

  // State after the first recovery; each change the second recovery makes must be allowed by the
  // case, and with no predicate none is.
  const Snapshot settled = snapshot(c.tree);
  c.recover();
  const Snapshot after_second = snapshot(c.tree);
  outcome.second_run_changes = changes_between(settled, after_second);
  for (const Change& change : outcome.second_run_changes) {
    EXPECT_TRUE(c.second_run_may_change && c.second_run_may_change(change))
        << "the second recovery changed " << change.path;
  }
  // A third recovery must leave the tree exactly as the second did.
  c.recover();
  EXPECT_EQ(snapshot(c.tree), after_second) << "recovery did not converge";
  return outcome;
}

}  // namespace kelvanor::testing::crash
