// The journaled execution: refusals before anything starts, each outcome's journal, the
// replacement of the intent journal, and the mended monitoring failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/ascii.hpp"
#include "base/fault_points.hpp"
#include "disk_analyzer/system_cleanup/execute.hpp"
#include "disk_analyzer/system_cleanup/runner.hpp"
#include "disk_analyzer/system_cleanup/seal.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"
#include "support/faults.hpp"
#include "system_cleanup/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = kelvanor::disk_analyzer::system_cleanup;
namespace ptime = kelvanor::platform::time;
namespace faults = kelvanor::faults;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;
using kelvanor::testing::system_cleanup::WindowsFolder;
using Status = sc::SystemCleanupExecutionStatus;

// Each test gets a fresh folder, a WindowsFolder inside it, and a plan sealed for the
// component-store adapter. The constructor relies on the members being declared in the order dir,
// windows, plan.
class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() : windows(dir), plan(sc::create_system_cleanup_plan("windows-component-store", windows.host()).value()) {}
  void TearDown() override { faults::clear_faults(); }

  kelvanor::Result<sc::SystemCleanupExecutionReport> execute(std::string_view token, const fs::path& journal,
                                                             const sc::Host& host) {
    return sc::execute_system_cleanup_plan(plan, token, journal, host);
  }
  // Uses the plan's own token and a host whose time limit defaults to 20 seconds.
  kelvanor::Result<sc::SystemCleanupExecutionReport> execute(
      const fs::path& journal, std::chrono::milliseconds time_limit = std::chrono::seconds(20)) {
    return execute(plan.confirmation_token, journal, windows.host(time_limit));
  }
  // The journal on disk; it must verify.
  sc::SystemCleanupExecutionReport on_disk(const fs::path& journal) {
    auto read = sc::read_system_cleanup_execution_file(journal);
    EXPECT_TRUE(read) << read.error().display();
    if (!read) return {};
    EXPECT_TRUE(sc::verify_system_cleanup_execution(*read));
    return *read;
  }
  // Names are sorted so that comparisons do not depend on directory order.
  std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  TempDir dir;
  WindowsFolder windows;
  sc::SystemCleanupPlan plan;
};

// Each behaviour is passed to windows.behave before its run, and each run writes a separately
// numbered journal.
TEST_F(ExecuteTest, EachOutcomeBecomesItsJournal) {
  const struct {
    std::vector<std::string> behaviour;
    Status status;
    std::optional<int32_t> code;
    std::string message;
  } cases[] = {
      {{"exit", "0", "done"}, Status::Complete, 0, "Native system cleanup command completed successfully"},
      {{"exit", "1", "oops"}, Status::Failed, 1, "Native system cleanup command failed; inspect the bounded diagnostic output"},
      {{"hang"}, Status::TimedOut, 1,
       "Native command exceeded the 30 minute timeout and was terminated; inspect OS state before creating another plan"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    windows.behave(c.behaviour);
    const fs::path journal = dir / "journals" / ("run-" + std::to_string(++n) + ".json");
    // Only the hang case runs with kHangLimit, so its timeout happens within the test; the other
    // cases get 20 seconds to finish.
    auto report = execute(journal, c.status == Status::TimedOut ? kelvanor::testing::system_cleanup::kHangLimit
                                                                : std::chrono::seconds(20));
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->status, c.status);
    EXPECT_EQ(report->exit_code, c.code);
    EXPECT_EQ(report->message, c.message);
    EXPECT_EQ(report->plan_id, plan.plan_id);
    EXPECT_EQ(report->plan_integrity_sha256, plan.integrity_sha256);
    EXPECT_TRUE(report->finished_at);
    EXPECT_EQ(report->actual_reclaimed_bytes, std::nullopt);
    EXPECT_EQ(on_disk(journal), *report);
    // The file is the pretty form and one line feed; nothing of the replacement is left.
    EXPECT_EQ(read_file(journal), sc::execution_to_pretty(*report).value() + "\n");
    // Each run adds one journal, so after the n-th run the folder holds exactly n names, for
    // example 2 after the second.
    EXPECT_EQ(folder_names(journal.parent_path()).size(), static_cast<size_t>(n));
  }
  // The first run printed "done", and that output is kept as the stdout excerpt, line feed
  // included.
  EXPECT_EQ(on_disk(dir / "journals" / "run-1.json").stdout_excerpt, "done\n");
}

// Execute bits are removed before the plan is recreated, so the plan is sealed over the file as it
// now is and only starting it fails. The journal then has no exit code and an empty excerpt.
TEST_F(ExecuteTest, AProgramThatCannotStartGivesAFailedJournal) {
  // A plan sealed over a file that the system refuses to execute.
  fs::permissions(windows.executable, fs::perms::owner_read | fs::perms::owner_write);
  plan = sc::create_system_cleanup_plan("windows-component-store", windows.host()).value();
  auto report = execute(dir / "run.json");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->status, Status::Failed);
  EXPECT_EQ(report->exit_code, std::nullopt);
  EXPECT_EQ(report->stdout_excerpt, "");
  EXPECT_EQ(report->message, "Native command could not be started or monitored: IO error: Permission denied (os error 13)");
  EXPECT_EQ(on_disk(dir / "run.json"), *report);
}

TEST_F(ExecuteTest, RefusalsStartNothingAndWriteNothing) {
  windows.behave({"hang"});  // were it started, the pid file would show it
  const fs::path existing = dir.write("taken.json", "keep");
  const std::string token = plan.confirmation_token;
  // A token that differs only in case: the last character is lowered, and if that changes nothing
  // (a digit or a lowercase letter) it is swapped between '0' and '1'. Example: a token ending in
  // 'A' gives 'a', one ending in '7' gives '0'.
  std::string lower = token;
  lower.back() = kelvanor::common::ascii::to_lower(lower.back());
  if (lower == token) lower.back() = lower.back() == '0' ? '1' : '0';
  const ptime::Instant expiry = ptime::parse_rfc3339(plan.expires_at).value();
  sc::Host at_expiry = windows.host();
  // A clock fixed at exactly expires_at, which must already count as expired.
  at_expiry.clock = [expiry] { return expiry; };

  const struct {
    const char* name;
    std::string token;
    fs::path journal;
    sc::Host host;
    std::string error;
  } cases[] = {
      {"case differs", lower, dir / "a.json", windows.host(),
       "Permission denied: system cleanup confirmation token mismatch; no command was started"},
      {"trailing space", token + " ", dir / "b.json", windows.host(),
       "Permission denied: system cleanup confirmation token mismatch; no command was started"},
      {"at the instant of expiry", token, dir / "c.json", at_expiry,
       "Configuration error: system cleanup plan expired; create and review a new dry-run plan"},
      {"journal exists", token, existing, windows.host(), "IO error: File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    auto report = execute(c.token, c.journal, c.host);
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error().display(), c.error) << c.name;
  }
  // The refusals leave only the fixture's folder and the pre-existing file, whose content is
  // untouched.
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"Windows", "taken.json"}));
  EXPECT_EQ(read_file(existing), "keep");
  // No pid file shows that the hanging program was never started.
  EXPECT_FALSE(fs::exists(windows.windows / "native-tool.pid"));
}

TEST_F(ExecuteTest, OneNanosecondBeforeExpiryTheRunGoesAhead) {
  ptime::Instant before = ptime::parse_rfc3339(plan.expires_at).value();
  // Steps back one nanosecond, borrowing from seconds when nanos is zero: {100, 0} becomes {99,
  // 999999999}.
  before = before.nanos > 0 ? ptime::Instant{before.seconds, before.nanos - 1}
                            : ptime::Instant{before.seconds - 1, 999'999'999};
  sc::Host host = windows.host();
  host.clock = [before] { return before; };
  auto report = execute(plan.confirmation_token, dir / "run.json", host);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->status, Status::Complete);
  // started_at comes from the host clock, so it equals the fixed instant.
  EXPECT_EQ(report->started_at, ptime::format_rfc3339(before));
}

TEST_F(ExecuteTest, AnEditedPlanIsRefusedBeforeTheToken) {
  sc::SystemCleanupPlan edited = plan;
  // Adding an argument changes the plan, which must be refused as a policy mismatch even though
  // the token is correct, and no journal is created.
  edited.command.arguments.push_back("/ResetBase");
  auto report = sc::execute_system_cleanup_plan(edited, plan.confirmation_token, dir / "run.json", windows.host());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(),
            "Configuration error: system cleanup plan no longer matches the built-in adapter policy");
  EXPECT_FALSE(fs::exists(dir / "run.json"));
}

// Mend: when watching the child fails, the journal says "failed" only after the child is
// gone.
TEST_F(ExecuteTest, AMonitoringFailureKillsTheChildBeforeTheJournalSaysFailed) {
  KELVANOR_REQUIRE_FAULTS();
  windows.behave({"hang"});
  const fs::path pid_file = windows.windows / "native-tool.pid";
  // The fault yields ECHILD only once the pid file exists, so the failure strikes while the
  // hanging child is alive; before that it returns 0.
  faults::set_fault(sc::RunnerFaultPoint::Poll, [pid_file] { return fs::exists(pid_file) ? ECHILD : 0; });
  auto report = execute(dir / "run.json");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->status, Status::Failed);
  EXPECT_EQ(report->message, "Native command could not be started or monitored: IO error: No child processes (os error 10)");
  pid_t pid = 0;
  // The pid the child wrote is read back to check that this process is gone.
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(kelvanor::platform::process::process_exists(static_cast<uint32_t>(pid)));
  EXPECT_EQ(on_disk(dir / "run.json"), *report);
}

TEST_F(ExecuteTest, TheOutcomeReplacesOnlyARegularJournal) {
  auto report = execute(dir / "run.json");
  ASSERT_TRUE(report);
  fs::create_directory(dir / "folder.json");
  fs::create_symlink(dir / "run.json", dir / "link.json");
  // A folder and a symbolic link under a journal name are both refused, even though the link
  // points to a valid journal.
  for (const char* name : {"folder.json", "link.json"}) {
    auto replaced = sc::write_private_json_atomic(dir / name, *report);
    ASSERT_FALSE(replaced) << name;
    EXPECT_EQ(replaced.error().display(), "Configuration error: system cleanup journal is not a regular file");
  }
  // A name with no existing file fails with an IO error, so this write only replaces an existing
  // journal.
  auto missing = sc::write_private_json_atomic(dir / "missing.json", *report);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), kelvanor::KelvanorError::Kind::Io);
}

}  // namespace
