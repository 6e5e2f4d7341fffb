// Crash tests: each case runs a quarantine, restore or reconciliation in a child process and
// kills it at one interruption point (the child ends with _exit or abort there, as a crash
// would). The parent then reconciles the store and checks that
//   - the file's bytes are where the case says: at the source, committed in the store (a
//     restore cut short before its destination was written goes back to committed), at the
//     destination, or (where the quarantine could not be decided from the disk) at the source
//     with a copy parked for a decision; never lost and never committed twice;
//   - every folder that holds a copy has a journal that reads and verifies;
//   - the store can still be listed, and a committed item can be restored byte for byte;
//   - reconciliation converges: a second run right after the first changes nothing but the
//     corrupt mark of a staging folder that the first run parked without its metadata or copy,
//     and a third run changes nothing; no folder that could hold the bytes is ever removed.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "quarantine/faults.hpp"
#include "quarantine_fixture.hpp"
#include "support/crash_harness.hpp"
#include "support/faults.hpp"

namespace kelvanor::quarantine::testing {
namespace {

using faults::Point;
using kelvanor::testing::read_file;
namespace crash = kelvanor::testing::crash;
using manager::QuarantineReconciliationReport;

enum class Operation { Quarantine, Restore, Reconcile };

// Where the bytes must be once reconciliation has run.
enum class Outcome {
  AtSource,             // only at the source; no published item holds them
  InStore,              // source gone; one committed item
  SourceAndParkedCopy,  // source kept; one published copy parked as reconcile_required
  AtDestination,        // restored; no committed item holds them any more
};

struct Crash {
  Operation operation;
  Point point;
  std::optional<State> state = std::nullopt;
};

struct CrashCase {
  std::string name;
  bool quarantined_first;  // the file is quarantined (completely) before the crashes
  std::vector<Crash> crashes;
  Outcome outcome;
  bool abort = false;  // crash with abort() instead of _exit()
  bool partial_restore_copy = false;  // a restore's temporary copy, cut short, stays beside the file
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

const std::vector<CrashCase>& crash_cases() {
  using O = Operation;
  // clang-format off
  static const std::vector<CrashCase> cases = {
      // Quarantine, in the order of its steps.
      {"QuarantineStagingCreated", false, {{O::Quarantine, Point::StagingCreated}}, Outcome::AtSource},
      {"QuarantineJournalFolderCreated", false, {{O::Quarantine, Point::JournalFolderCreated, State::Intent}},
       Outcome::AtSource},
      {"QuarantineIntentPartial", false, {{O::Quarantine, Point::EventPartial, State::Intent}}, Outcome::AtSource},
      {"QuarantineIntentFlushed", false, {{O::Quarantine, Point::EventFlushed, State::Intent}}, Outcome::AtSource},
      {"QuarantineIntentRenamed", false, {{O::Quarantine, Point::EventRenamed, State::Intent}}, Outcome::AtSource},
      {"QuarantineIntentDurable", false, {{O::Quarantine, Point::EventDurable, State::Intent}}, Outcome::AtSource,
       true},
      {"QuarantineCopyPartial", false, {{O::Quarantine, Point::CopyPartial}}, Outcome::AtSource},
      {"QuarantineCopyFlushed", false, {{O::Quarantine, Point::CopyFlushed}}, Outcome::AtSource},
      {"QuarantineStagedPartial", false, {{O::Quarantine, Point::EventPartial, State::Staged}}, Outcome::AtSource},
      {"QuarantineStagedDurable", false, {{O::Quarantine, Point::EventDurable, State::Staged}}, Outcome::AtSource},
      {"QuarantineMetadataWritten", false, {{O::Quarantine, Point::MetadataWritten}}, Outcome::AtSource},
      {"QuarantineVerifiedPartial", false, {{O::Quarantine, Point::EventPartial, State::Verified}}, Outcome::AtSource},
      {"QuarantineVerifiedDurable", false, {{O::Quarantine, Point::EventDurable, State::Verified}}, Outcome::AtSource},
      {"QuarantineBeforePublish", false, {{O::Quarantine, Point::BeforePublish}}, Outcome::AtSource, true},
      {"QuarantinePublished", false, {{O::Quarantine, Point::Published}}, Outcome::SourceAndParkedCopy},
      {"QuarantineBeforeSourceRemoval", false, {{O::Quarantine, Point::BeforeSourceRemoval}},
       Outcome::SourceAndParkedCopy},
      {"QuarantineSourceRemoved", false, {{O::Quarantine, Point::SourceRemoved}}, Outcome::InStore},
      {"QuarantineSourceRemovedPartial", false, {{O::Quarantine, Point::EventPartial, State::SourceRemoved}},
       Outcome::InStore},
      {"QuarantineSourceRemovedRenamed", false, {{O::Quarantine, Point::EventRenamed, State::SourceRemoved}},
       Outcome::InStore},
      {"QuarantineSourceRemovedDurable", false, {{O::Quarantine, Point::EventDurable, State::SourceRemoved}},
       Outcome::InStore, true},
      {"QuarantineCommittedPartial", false, {{O::Quarantine, Point::EventPartial, State::Committed}},
       Outcome::InStore},
      {"QuarantineCommittedRenamed", false, {{O::Quarantine, Point::EventRenamed, State::Committed}},
       Outcome::InStore},

      // Restore of a committed item, in the order of its steps.
      {"RestoreIntentPartial", true, {{O::Restore, Point::EventPartial, State::RestoreIntent}}, Outcome::InStore},
      {"RestoreIntentDurable", true, {{O::Restore, Point::EventDurable, State::RestoreIntent}}, Outcome::InStore},
      {"RestoreCopyPartial", true, {{O::Restore, Point::CopyPartial}}, Outcome::InStore, false, true},
      {"RestoreCopyFlushed", true, {{O::Restore, Point::CopyFlushed}}, Outcome::InStore, true},
      {"RestoreBeforeRename", true, {{O::Restore, Point::BeforeRestoreRename}}, Outcome::InStore},
      {"RestoreRenamed", true, {{O::Restore, Point::RestoreRenamed}}, Outcome::AtDestination},
      {"RestoredPartial", true, {{O::Restore, Point::EventPartial, State::Restored}}, Outcome::AtDestination},
      {"RestoredDurable", true, {{O::Restore, Point::EventDurable, State::Restored}}, Outcome::AtDestination},
      {"RestoreItemRemovalStarted", true, {{O::Restore, Point::ItemRemovalStarted}}, Outcome::AtDestination},
      {"RestoreItemRemovalPartial", true, {{O::Restore, Point::ItemRemovalPartial}}, Outcome::AtDestination, true},
      {"RestoreItemRemoved", true, {{O::Restore, Point::ItemRemoved}}, Outcome::AtDestination},

      // Reconciliation itself interrupted while it settles an interrupted transaction.
      {"ReconcileBetweenCommitEvents", false,
       {{O::Quarantine, Point::SourceRemoved}, {O::Reconcile, Point::EventDurable, State::SourceRemoved}},
       Outcome::InStore},
      {"ReconcileCommitPartial", false,
       {{O::Quarantine, Point::SourceRemoved}, {O::Reconcile, Point::EventPartial, State::Committed}},
       Outcome::InStore},
      {"ReconcileRestoredDurable", true,
       {{O::Restore, Point::RestoreRenamed}, {O::Reconcile, Point::EventDurable, State::Restored}},
       Outcome::AtDestination},
      {"ReconcileRestoreCopyExamined", true,
       {{O::Restore, Point::BeforeRestoreRename}, {O::Reconcile, Point::RestoreCopyExamined}}, Outcome::InStore},
      {"ReconcileItemRemovalPartial", true,
       {{O::Restore, Point::RestoreRenamed}, {O::Reconcile, Point::ItemRemovalPartial}}, Outcome::AtDestination},
  };
  // clang-format on
  return cases;
}

// The one change a second reconciliation may make: a new corrupt event in the journal of a
// staging folder (parked by the first run, it now fails the integrity test).
bool parked_staging_marked_corrupt(const crash::Change& change) {
  if (change.before || !change.after || !change.path.starts_with("store/.") ||
      change.path.find("-staging/journal/") == std::string::npos || !change.after->starts_with("file:")) {
    return false;
  }
  auto event = manager::parse_journal_event(std::string_view(*change.after).substr(5));
  return event && event->state == State::Corrupt;
}

class CrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void TearDown() override { kelvanor::faults::clear_faults(); }

  // The published or staging folders of the store.
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.is_directory() && !entry.is_symlink()) out.push_back(entry.path());
    }
    return out;
  }

  // The id of the store's one published item (for a restore after a crashed quarantine).
  std::string published_id() const {
    for (const fs::path& folder : folders()) {
      const std::string name = folder.filename().string();
      if (name.front() != '.') return name;
    }
    return "item-none";
  }

  // The crash as the harness runs it: the action that ends the child at the point, and the
  // operation the child runs.
  crash::Crash harness_crash(const Crash& c, bool use_abort) {
    return {[c](kelvanor::faults::Action die) { kelvanor::faults::set_fault(c.point, std::move(die), c.state); },
            [this, c] {
              switch (c.operation) {
                case Operation::Quarantine: (void)store.quarantine_file(infected(source, content)); break;
                case Operation::Restore: (void)store.restore_file(item_id.empty() ? published_id() : item_id); break;
                case Operation::Reconcile: (void)store.reconcile(); break;
              }
            },
            use_abort ? crash::Death::Abort : crash::Death::Exit};
  }

  void check_placement(Outcome outcome, bool partial_copy_left) {
    const bool at_source = fs::is_regular_file(fs::symlink_status(source)) && read_file(source) == content;
    std::vector<std::optional<State>> holders;  // last states of published folders holding a copy
    for (const fs::path& folder : folders()) {
      const bool has_copy = fs::is_regular_file(fs::symlink_status(folder / "original.bin")) &&
                            read_file(folder / "original.bin") == content;
      auto last = manager::latest_journal_event(folder);
      if (has_copy) {
        ASSERT_TRUE(last) << "a folder holding the bytes has a journal that verifies: " << last.error().display();
      }
      if (has_copy && folder.filename().string().front() != '.') {
        holders.push_back(*last ? std::optional<State>((*last)->state) : std::nullopt);
      }
    }
    const auto count = [&](State s) { return std::count(holders.begin(), holders.end(), std::optional<State>(s)); };
    EXPECT_LE(count(State::Committed), 1);
    if (at_source) {
      EXPECT_EQ(count(State::Committed), 0) << "the store never claims a file that is still in place";
    }

    switch (outcome) {
      case Outcome::AtSource:
        EXPECT_TRUE(at_source);
        EXPECT_TRUE(holders.empty());
        break;
      case Outcome::InStore:
        EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0], State::Committed);
        break;
      case Outcome::SourceAndParkedCopy:
        EXPECT_TRUE(at_source);
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0], State::ReconcileRequired);
        break;
      case Outcome::AtDestination:
        EXPECT_TRUE(at_source);
        for (const auto& state : holders) EXPECT_EQ(state, State::Restored);
        break;
    }
    // Nothing but the file itself is left beside it: reconciliation removes the temporary
    // copy of an interrupted restore, except a copy cut short, which does not hold the
    // detected bytes and cannot be told from a file of the user's, so it stays.
    std::vector<std::string> leftovers;
    for (const auto& name : entry_names(home)) {
      if (name != "victim.bin") leftovers.push_back(name);
    }
    if (!partial_copy_left) {
      EXPECT_TRUE(leftovers.empty()) << leftovers.front();
      return;
    }
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_TRUE(leftovers[0].starts_with(".kelvanor-restore-")) << leftovers[0];
    const std::string left = read_file(home / leftovers[0]);
    EXPECT_LT(left.size(), content.size());
    EXPECT_TRUE(content.starts_with(left));
  }

  kelvanor::testing::TempDir dir;
  fs::path root = dir / "store";
  fs::path home = dir / "home";
  fs::path source;
  std::string content;
  std::string item_id;
  manager::Quarantine store{root};
};

TEST_P(CrashTest, BytesStayInExactlyOnePlaceAndReconciliationConverges) {
  KELVANOR_REQUIRE_FAULTS();
  const CrashCase& c = GetParam();
  content = "bytes of " + c.name + std::string("\0\x01\xfe\xff", 4) + std::string(300, 'z');
  source = dir.write("home/victim.bin", content);
  if (c.quarantined_first) {
    auto id = store.quarantine_file(infected(source, content));
    ASSERT_TRUE(id) << id.error().display();
    item_id = *id;
  }
  std::vector<crash::Crash> crashes;
  for (const Crash& step : c.crashes) crashes.push_back(harness_crash(step, c.abort));

  std::vector<QuarantineReconciliationReport> reports;
  const auto outcome = crash::run_crash_case({
      .tree = dir.path(),
      .crashes = crashes,
      .recover =
          [&] {
            auto report = store.reconcile();
            ASSERT_TRUE(report) << report.error().display();
            reports.push_back(std::move(*report));
          },
      .check =
          [&] {
            ASSERT_NO_FATAL_FAILURE(check_placement(c.outcome, c.partial_restore_copy));
            auto listed = store.list();
            EXPECT_TRUE(listed) << listed.error().display();
          },
      .second_run_may_change = parked_staging_marked_corrupt,
  });
  if (HasFatalFailure()) return;
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].repaired_entries, outcome.second_run_changes.size());
  EXPECT_EQ(reports[1].committed_entries, reports[0].committed_entries);
  EXPECT_EQ(reports[2].repaired_entries, 0u);
  EXPECT_EQ(reports[2].issues, reports[1].issues);

  if (c.outcome == Outcome::InStore) {
    auto restored = store.restore_file(published_id());
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(read_file(source), content);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, CrashTest, ::testing::ValuesIn(crash_cases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

// Every interruption point is exercised by at least one case.
TEST(CrashCases, CoverEveryPoint) {
  std::set<Point> covered;
  for (const auto& c : crash_cases()) {
    for (const auto& crash : c.crashes) covered.insert(crash.point);
  }
  for (int p = 0; p <= static_cast<int>(Point::ItemRemoved); ++p) {
    EXPECT_TRUE(covered.contains(static_cast<Point>(p))) << faults::point_name(static_cast<Point>(p));
  }
}

}  // namespace
}  // namespace kelvanor::quarantine::testing
