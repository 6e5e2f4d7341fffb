// Crash tests of the checkpoint replace: the process dies at each step of writing a new
// version (and of putting a lone backup back); the next open must find the old or the new
// sealed version, converge, and let the analysis go on writing from there.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "disk_analyzer/checkpoint_fixtures.hpp"
#include "support/crash_harness.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace crash = kelvanor::testing::crash;
using namespace kelvanor::disk_analyzer::checkpoint;
using kelvanor::testing::TempDir;
using kelvanor::testing::disk::sample_event;
using kelvanor::testing::disk::sample_inventory;
using kelvanor::testing::disk::Version;
using Point = AnalysisCheckpointStore::FaultPoint;

// One step of the replace at which the child process dies, and which checkpoint version the
// recovery open must then find.
struct CrashCase {
  std::string name;
  Point point;
  // Old means the checkpoint must equal its state after the progress record; New means the
  // inventory write took effect.
  Version opens;
  crash::Death death = crash::Death::Exit;
  bool stale_backup = false;       // a backup of an earlier interrupted replace lies beside it
  bool move_into_place_fails = false;  // the move fails, and the process dies moving back
};

// Lets gtest print each parameter by its case name in failure output.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CheckpointCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CheckpointCrash, TheNextOpenFindsASealedVersion) {
  KELVANOR_REQUIRE_FAULTS();
  const CrashCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir / "analysis.checkpoint.json";
  auto created = AnalysisCheckpointStore::create(path, {});
  ASSERT_TRUE(created);
  auto event = sample_event();
  event.session_id = created->checkpoint.session_id;
  ASSERT_TRUE(created->record_progress(event, 10));
  // Snapshot of the sealed version that every Old case must reopen to, field for field.
  const AnalysisCheckpoint old_version = created->checkpoint;
  // Puts an unparseable backup beside the checkpoint, as an earlier interrupted replace might
  // leave; the stale cases die before or after it is cleared.
  if (c.stale_backup) dir.write("analysis.checkpoint.json.previous", "{\"left\":");

  std::optional<AnalysisCheckpointStore> opened;
  crash::run_crash_case({
      .tree = dir.path(),
      .crashes = {{[&](kelvanor::faults::Action die) {
                     // The move into place fails with EIO, which sends the store onto its
                     // move-back path, where the second fault kills it.
                     if (c.move_into_place_fails) {
                       kelvanor::faults::set_fault(Point::BeforeMoveIntoPlace, [] { return EIO; });
                     }
                     // The chosen point gets the death action, so the child dies as the replace
                     // reaches that step.
                     kelvanor::faults::set_fault(c.point, die);
                   },
                   [&] {
                     // Crashing run: open the store and write the inventory, a second version of
                     // the file, dying inside that write.
                     auto store = AnalysisCheckpointStore::open(path);
                     if (store) (void)store->record_inventory(sample_inventory(), 20);
                   },
                   c.death}},
      .recover =
          [&] {
            // Recovery must open successfully whatever the crash left behind; on failure, the
            // error's display text is printed.
            auto store = AnalysisCheckpointStore::open(path);
            ASSERT_TRUE(store) << store.error().display();
            opened = std::move(*store);
          },
      .check =
          [&] {
            // New cases must show the inventory phase and data but keep the earlier progress, so
            // the replace carries older fields forward.
            if (c.opens == Version::Old) {
              EXPECT_EQ(opened->checkpoint, old_version);
            } else {
              EXPECT_EQ(opened->checkpoint.phase, CheckpointPhase::InventoryComplete);
              EXPECT_EQ(opened->checkpoint.inventory, sample_inventory());
              EXPECT_EQ(opened->checkpoint.last_progress, old_version.last_progress);
            }
          },
      .second_run_may_change = nullptr,
  });
  // An ASSERT inside the recover lambda only returns from that lambda, so opened is checked again
  // before it is used here.
  ASSERT_TRUE(opened);

  // The analysis goes on from what it found: the next write leaves the checkpoint and, at
  // most, the temporary file of the interrupted replace (the store never deletes one).
  auto report = kelvanor::testing::disk::sample_report();
  // The report takes the session id and config of whichever version recovery found.
  report.session_id = opened->checkpoint.session_id;
  report.config = opened->checkpoint.config;
  ASSERT_TRUE(opened->record_complete(report));
  auto reopened = AnalysisCheckpointStore::open(path);
  ASSERT_TRUE(reopened);
  // Reopening shows that the completed write was sealed and reads back intact.
  EXPECT_EQ(reopened->completed_report(), report);
  const auto left = crash::snapshot(dir.path());
  // The write after recovery must have removed any backup, whether stale or left by the crash.
  EXPECT_FALSE(left.contains("analysis.checkpoint.json.previous"));
  for (const auto& [name, content] : left) {
    EXPECT_TRUE(name == "analysis.checkpoint.json" ||
                (name.starts_with(".analysis.checkpoint.json.") && name.ends_with(".tmp")))
        << name;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Steps, CheckpointCrash, ::testing::Values(
    CrashCase{"TempCreated", Point::BeforeWrite, Version::Old},
    CrashCase{"TempWritten", Point::BeforeBackupRemoval, Version::Old, crash::Death::Abort},
    CrashCase{"TempWrittenBesideAStaleBackup", Point::BeforeBackupRemoval, Version::Old, crash::Death::Exit, true},
    CrashCase{"StaleBackupRemoved", Point::BeforeMoveToBackup, Version::Old, crash::Death::Exit, true},
    CrashCase{"OldVersionIsTheBackup", Point::BeforeMoveIntoPlace, Version::Old},
    CrashCase{"MovingTheOldVersionBack", Point::BeforeMoveBack, Version::Old, crash::Death::Abort, false, true},
    CrashCase{"NewVersionInPlace", Point::BeforeFolderFlush, Version::New},
    CrashCase{"FolderFlushed", Point::BeforeBackupDeletion, Version::New, crash::Death::Abort}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });
// clang-format on

TEST(CheckpointCrash, AnInterruptedRestoreIsDoneByTheNextOpen) {
  KELVANOR_REQUIRE_FAULTS();
  TempDir dir;
  const fs::path path = dir / "c.json";
  // Only a backup exists, as if a replace died after moving the old version aside; the next open
  // must put it back in place.
  kelvanor::testing::disk::write_document(dir / "c.json.previous", kelvanor::testing::disk::sample_checkpoint());
  std::optional<AnalysisCheckpointStore> opened;
  crash::run_crash_case({
      .tree = dir.path(),
      .crashes = {{[](kelvanor::faults::Action die) { kelvanor::faults::set_fault(Point::BeforeRestore, die); },
                   [&] { (void)AnalysisCheckpointStore::open(path); }}},
      .recover =
          [&] {
            auto store = AnalysisCheckpointStore::open(path);
            ASSERT_TRUE(store) << store.error().display();
            opened = std::move(*store);
          },
      .check = [&] { EXPECT_EQ(opened->checkpoint, kelvanor::testing::disk::sample_checkpoint()); },
      .second_run_may_change = nullptr,
  });
  // Once the restore is done, the backup is gone and only the checkpoint file is left.
  EXPECT_EQ(crash::snapshot(dir.path()).size(), 1u);
}

}  // namespace
