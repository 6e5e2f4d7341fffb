// Crash tests of the execution: a run killed while the intent journal is written leaves its
// name free and nothing started; from the moment the intent has its name a run killed at any
// step leaves a journal that verifies and says "running" until the outcome journal has taken
// its name; from then on it holds the outcome. Looking at the journal afterwards (the status
// command's work) changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "disk_analyzer/system_cleanup/execute.hpp"
#include "disk_analyzer/system_cleanup/seal.hpp"
#include "platform/files.hpp"
#include "support/crash_harness.hpp"
#include "support/faults.hpp"
#include "system_cleanup/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = kelvanor::disk_analyzer::system_cleanup;
namespace crash = kelvanor::testing::crash;
namespace faults = kelvanor::faults;
namespace files = kelvanor::platform::files;
using kelvanor::testing::TempDir;
using kelvanor::testing::system_cleanup::WindowsFolder;
using Status = sc::SystemCleanupExecutionStatus;

struct Case {
  std::string name;
  std::function<void(faults::Action)> arm;
  std::optional<Status> left;  // none: no journal under the name
  crash::Death death = crash::Death::Exit;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

template <class Point>
Case at(std::string name, Point point, std::optional<Status> left, crash::Death death = crash::Death::Exit) {
  return {std::move(name), [point](faults::Action die) { faults::set_fault(point, die); }, left, death};
}

std::vector<Case> cases() {
  return {
      at("IntentWhileWritten", files::FaultPoint::PublishWrite, std::nullopt),
      at("IntentWholeNotNamed", files::FaultPoint::PublishName, std::nullopt, crash::Death::Abort),
      at("IntentNamed", files::FaultPoint::PublishSyncDirectory, Status::Running),
      at("IntentCreated", sc::ExecutionFaultPoint::IntentCreated, Status::Running),
      at("IntentDurable", sc::ExecutionFaultPoint::IntentDurable, Status::Running, crash::Death::Abort),
      at("CommandEnded", sc::ExecutionFaultPoint::CommandEnded, Status::Running),
      at("ReplaceWrite", files::FaultPoint::ReplaceWrite, Status::Running),
      at("ReplaceSync", files::FaultPoint::ReplaceSync, Status::Running, crash::Death::Abort),
      at("ReplaceRename", files::FaultPoint::ReplaceRename, Status::Running),
      at("ReplaceSyncDirectory", files::FaultPoint::ReplaceSyncDirectory, Status::Complete),
  };
}

class ExecutionCrash : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { faults::clear_faults(); }
};

TEST_P(ExecutionCrash, TheJournalVerifiesAndNeverClaimsMoreThanHappened) {
  KELVANOR_REQUIRE_FAULTS();
  const Case& c = GetParam();
  TempDir dir;
  const WindowsFolder windows(dir);
  const sc::SystemCleanupPlan plan = sc::create_system_cleanup_plan("windows-component-store", windows.host()).value();
  const fs::path journal = dir / "journals" / "run.json";
  crash::run_crash_case({
      .tree = dir / "journals",
      .crashes = {{c.arm, [&] { (void)sc::execute_system_cleanup_plan(plan, plan.confirmation_token, journal,
                                                                      windows.host()); },
                   c.death}},
      .recover =
          [&] {
            if (!c.left) return;
            auto read = sc::read_system_cleanup_execution_file(journal);
            ASSERT_TRUE(read) << read.error().display();
            ASSERT_TRUE(sc::verify_system_cleanup_execution(*read));
          },
      .check =
          [&] {
            if (!c.left) {
              // Nothing under the name; what is left is the unnamed temporary file alone.
              EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
              EXPECT_LE(kelvanor::testing::names_in_folder(journal.parent_path()).size(), 1u);
              return;
            }
            auto read = sc::read_system_cleanup_execution_file(journal).value();
            EXPECT_EQ(read.status, *c.left);
            EXPECT_EQ(read.finished_at.has_value(), *c.left != Status::Running);
          },
      .second_run_may_change = nullptr,  // reading the journal changes nothing
  });
  auto again = sc::execute_system_cleanup_plan(plan, plan.confirmation_token, journal, windows.host());
  if (c.left) {
    // A second execution never shares the journal: its name is taken.
    ASSERT_FALSE(again);
    EXPECT_TRUE(files::is_already_exists(again.error()));
  } else {
    // The name was never taken: the next execution journals under it and runs.
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(sc::read_system_cleanup_execution_file(journal).value(), *again);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, ExecutionCrash, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
