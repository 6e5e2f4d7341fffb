// Crash tests of the cleanup operations. Each case runs the operation in a forked child that
// dies the nth time it reaches one test point (a step of a journal write, or of a move), then
// recovers in the test process (apply run again under a new journal) and checks that
//   - every planned file's bytes are in exactly one place: its source, its recovery path or
//     the Trash (never two, never none), and where the recovery puts them;
//   - the journal, or the previous copy a reader falls back to, reads and verifies;
//   - a file the plan does not name is never touched;
//   - recovery converges: a second and a third run change nothing more.
#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "cleanup/scene.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/relocation.hpp"
#include "disk_analyzer/trash.hpp"
#include "support/crash_harness.hpp"
#include "support/faults.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
namespace crash = kelvanor::testing::crash;
namespace faults = kelvanor::faults;
using kelvanor::testing::read_file;
using kelvanor::testing::cleanup::not_detected;
using kelvanor::testing::cleanup::Scene;
using kelvanor::testing::cleanup::write_file;

// Where the child dies: the nth hit of one point.
struct Kill {
  std::string name;
  std::function<void(faults::Action die)> arm;
};

template <class Point>
Kill kill_at(std::string name, Point point, int nth) {
  return {std::move(name), [point, nth](faults::Action die) {
            faults::set_fault(point, [count = std::make_shared<int>(0), nth, die] {
              return ++*count == nth ? die() : 0;
            });
          }};
}

const std::pair<const char*, dc::JournalFaultPoint> kReplaceSteps[] = {
    {"TempWritten", dc::JournalFaultPoint::TempWritten}, {"BackupCopied", dc::JournalFaultPoint::BackupCopied},
    {"Removed", dc::JournalFaultPoint::Removed},         {"Renamed", dc::JournalFaultPoint::Renamed},
    {"Durable", dc::JournalFaultPoint::Durable},
};
const std::pair<const char*, dc::MoveFaultPoint> kMoveSteps[] = {
    {"BeforeRename", dc::MoveFaultPoint::BeforeRename},
    {"Renamed", dc::MoveFaultPoint::Renamed},
    {"Flushed", dc::MoveFaultPoint::Flushed},
};

// Every step of every journal replace numbered 1..writes, and every step of each move.
std::vector<Kill> kills(int writes, int moves, bool first_write = true) {
  std::vector<Kill> out;
  if (first_write) out.push_back(kill_at("Created", dc::JournalFaultPoint::Created, 1));
  for (int n = 1; n <= writes; ++n) {
    for (const auto& [name, point] : kReplaceSteps) out.push_back(kill_at(fmt::format("Write{}{}", n, name), point, n));
  }
  for (int n = 1; n <= moves; ++n) {
    for (const auto& [name, point] : kMoveSteps) out.push_back(kill_at(fmt::format("Move{}{}", n, name), point, n));
  }
  return out;
}

struct Case {
  std::string name;
  dc::CleanupAction action;
  Kill kill;
  crash::Death death = crash::Death::Exit;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Apply of two files into the recovery area makes 9 replaces (four per item and the final
// one) and 2 moves; apply of one file to the Trash makes 5 replaces and no move of ours.
std::vector<Case> apply_cases() {
  std::vector<Case> out;
  for (Kill& kill : kills(9, 2)) {
    out.push_back({"Recovery" + kill.name, dc::CleanupAction::MoveToRecovery, std::move(kill)});
  }
  for (Kill& kill : kills(5, 0)) {
    out.push_back({"Trash" + kill.name, dc::CleanupAction::MoveToSystemTrash, std::move(kill)});
  }
  // A few deaths by abort, as a crash of the process would end it.
  for (Case& c : out) {
    if (c.name.ends_with("Write4Removed") || c.name.ends_with("Move1Renamed")) c.death = crash::Death::Abort;
  }
  return out;
}

class ApplyCrash : public ::testing::TestWithParam<Case> {
 protected:
  ApplyCrash() : scene("world/scope") {}
  void TearDown() override { faults::clear_faults(); }

  fs::path world() const { return scene.dir / "world"; }

  // Where a file's bytes are now: its source, its recovery path, the Trash.
  std::vector<std::string> places(const dc::CleanupPlanItem& item, const std::string& bytes) const {
    std::vector<std::string> found;
    auto holds = [&](const fs::path& path) {
      return fs::is_regular_file(fs::symlink_status(path)) && read_file(path) == bytes;
    };
    if (holds(item.canonical_source_path)) found.push_back("source");
    if (!item.recovery_path.empty() && holds(item.recovery_path)) found.push_back("recovery");
    const fs::path trashed = world() / "data" / "Trash" / "files";
    if (fs::exists(trashed)) {
      for (const auto& entry : fs::directory_iterator(trashed)) {
        if (holds(entry.path())) found.push_back("trash");
      }
    }
    return found;
  }

  Scene scene;
};

TEST_P(ApplyCrash, ARunAgainFinishesTheCleanup) {
  KELVANOR_REQUIRE_FAULTS();
  const Case& c = GetParam();
  const std::map<std::string, std::string> contents = {{"d/a.log", "alpha bytes"}, {"d/b.log", "bravo bytes"}};
  std::vector<std::string> ids;
  for (const auto& [name, bytes] : contents) {
    if (c.action == dc::CleanupAction::MoveToSystemTrash && name != "d/a.log") continue;
    ids.push_back(scene.file(name, bytes));
  }
  write_file(scene.root / "d" / "keep.txt", "not in the plan");
  const dc::CleanupPlan plan = scene.plan(ids, c.action);
  ASSERT_FALSE(plan.items.empty());
  kelvanor::platform::trash::Environment env;
  env.data_home = world() / "data";
  env.uid = ::geteuid();

  const auto trash = [&](const fs::path& path) {
    return kelvanor::disk_analyzer::trash::move_to_system_trash(path, env);
  };
  bool journal_readable = true;
  int rerun = 0;
  crash::run_crash_case({
      .tree = world(),
      .crashes = {{c.kill.arm,
                   [&] {
                     (void)scene.apply(plan, 7, nullptr, trash);
                   },
                   c.death}},
      .recover =
          [&] {
            // The interrupted journal, or the copy a reader falls back to, verifies.
            if (auto journal = dc::read_execution_with_fallback(scene.journal, {})) {
              EXPECT_TRUE(dc::verify_execution(*journal));
            } else {
              journal_readable = false;  // only before the first write completed
            }
            const fs::path again = scene.dir / "journals" / fmt::format("rerun-{}.json", ++rerun);
            auto report = dc::execute_cleanup_plan_with_retention_probe_and_trash(
                plan, plan.confirmation_token, again, 7, [](const fs::path&) { return not_detected(); }, trash);
            ASSERT_TRUE(report) << report.error().display();
            ASSERT_TRUE(dc::verify_execution(*report));
          },
      .check =
          [&] {
            for (const dc::CleanupPlanItem& item : plan.items) {
              const std::string name = fs::relative(item.canonical_source_path, scene.root).string();
              const auto found = places(item, contents.at(name));
              ASSERT_EQ(found.size(), 1u) << name << " is in " << found.size() << " places";
              EXPECT_EQ(found[0], c.action == dc::CleanupAction::MoveToRecovery ? "recovery" : "trash") << name;
            }
            EXPECT_EQ(read_file(scene.root / "d" / "keep.txt"), "not in the plan");
            if (!journal_readable) {
              EXPECT_EQ(c.kill.name, "Created");
            }
          },
      .second_run_may_change = nullptr,  // a second run finds every item done
  });
}

INSTANTIATE_TEST_SUITE_P(Cleanup, ApplyCrash, ::testing::ValuesIn(apply_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
