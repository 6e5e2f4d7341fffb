// Rollback on real files after a real apply: byte-identical restores, nothing overwritten,
// every reason a record is passed over, the run status, and the records an interrupted apply
// left pending.
#include "base/ascii.hpp"
#include "disk_analyzer/cleanup/rollback.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cleanup/cleanup_fixtures.hpp"
#include "cleanup/scene.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/relocation.hpp"
#include "support/faults.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
using kelvanor::testing::read_file;
using kelvanor::testing::cleanup::exchange_names;
using kelvanor::testing::cleanup::reseal;
using kelvanor::testing::cleanup::run_at_hit;
using kelvanor::testing::cleanup::Scene;
using kelvanor::testing::cleanup::write_file;
using Status = dc::CleanupItemStatus;
using Run = dc::CleanupRunStatus;

class Rollback : public ::testing::Test, public Scene {
 protected:
  // Files a.log, b.log, c.log applied into the recovery area.
  void SetUp() override {
    for (const char* name : {"a.log", "b.log", "c.log"}) ids.push_back(file(fs::path("d") / name, name));
    plan = this->Scene::plan(ids);
    auto applied = apply(plan);
    ASSERT_TRUE(applied) << applied.error().display();
    ASSERT_EQ(applied->status, Run::Complete);
    executed = *applied;
  }
  kelvanor::Result<dc::CleanupRollbackReport> rollback(std::string token = "") {
    return dc::rollback_cleanup_execution(executed, token.empty() ? executed.rollback_token : token, journal);
  }
  const dc::CleanupActionRecord& record(size_t i) const { return executed.records[i]; }
  fs::path source(size_t i) const { return executed.records[i].source_path; }
  fs::path recovery(size_t i) const { return executed.records[i].recovery_path; }

  void TearDown() override { kelvanor::faults::clear_faults(); }

  std::vector<std::string> ids;
  dc::CleanupPlan plan;
  dc::CleanupExecutionReport executed;
};

TEST_F(Rollback, RestoresEveryFileByteForByte) {
  auto report = rollback();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->status, Run::Complete);
  EXPECT_EQ(report->schema_version, "1.4");
  EXPECT_EQ(report->document_type, "cleanup_rollback");
  EXPECT_EQ(report->execution_id, executed.execution_id);
  EXPECT_EQ(report->restored_count, 3u);
  ASSERT_EQ(report->records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report->records[i].status, Status::Restored);
    EXPECT_EQ(report->records[i].message, "восстановлен без перезаписи");
    EXPECT_EQ(record(i).status, Status::Restored);
    EXPECT_EQ(record(i).message, "файл восстановлен в исходный путь");
    EXPECT_EQ(read_file(source(i)), source(i).filename().string());
    EXPECT_FALSE(fs::exists(recovery(i)));
    EXPECT_TRUE(fs::is_directory(recovery(i).parent_path()));  // emptied folders stay
  }
  // The journal on disk is the one changed in memory, and still verifies; apply's counters
  // and status are kept.
  const auto on_disk = dc::read_cleanup_execution_file(journal).value();
  EXPECT_EQ(on_disk, executed);
  EXPECT_TRUE(dc::verify_execution(on_disk));
  EXPECT_EQ(on_disk.moved_to_recovery_count, 3u);
  EXPECT_EQ(on_disk.status, Run::Complete);

  // A second rollback finds nothing to do, reports it complete, and still rewrites once.
  const std::string before = read_file(journal);
  auto again = rollback();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->status, Run::Complete);
  EXPECT_TRUE(again->records.empty());
  EXPECT_NE(again->rollback_id, report->rollback_id);
  EXPECT_EQ(read_file(dc::journal_backup_path(journal)), before);
}

TEST_F(Rollback, RefusesBeforeTouchingAnything) {
  std::string lower = executed.rollback_token;
  kelvanor::common::ascii::lower_in_place(lower);
  const std::string refusal = "rollback confirmation token is missing or incorrect; no files changed";
  for (const std::string& token : {lower, executed.purge_token, executed.rollback_token + " "}) {
    auto report = rollback(token);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), refusal);
  }
  executed.records[0].message = "edited";
  auto edited = rollback();
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), "cleanup journal integrity check failed");
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(recovery(i)));
}

// Each reason a record is passed over; the file stays in the recovery area and whatever
// stands at the original path is left as it is.
TEST_F(Rollback, PassesOverRecordsThatCannotReturnSafely) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& source, const fs::path& recovery)> change;
    std::string reason;
  };
  const std::string occupied = "original path is occupied; rollback will not overwrite it";
  const std::vector<Case> cases = {
      {"a new file", [](const fs::path& s, const fs::path&) { write_file(s, "new"); }, occupied},
      {"a folder", [](const fs::path& s, const fs::path&) { fs::create_directory(s); }, occupied},
      {"a dangling link", [](const fs::path& s, const fs::path&) { fs::create_symlink("/nowhere", s); }, occupied},
      {"content changed",
       [](const fs::path&, const fs::path& r) { write_file(r, std::string(fs::file_size(r), 'x')); },
       "recovery content changed; rollback skipped"},
      {"replaced by a copy",
       [](const fs::path&, const fs::path& r) {
         // Made while the original still exists, so it cannot reuse its inode.
         write_file(r.string() + ".copy", read_file(r));
         fs::rename(r.string() + ".copy", r);
       },
       "recovery file identity changed; rollback skipped"},
      {"recovery file gone", [](const fs::path&, const fs::path& r) { fs::remove(r); },
       "recovery file unavailable: No such file or directory (os error 2)"},
      {"recovery file is a folder",
       [](const fs::path&, const fs::path& r) {
         fs::remove(r);
         fs::create_directory(r);
       },
       "recovery item is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::string id = scene.file("x/f.log", "content");
    auto applied = scene.apply(scene.plan({id}));
    ASSERT_TRUE(applied) << applied.error().display();
    const fs::path s = applied->records[0].source_path;
    const fs::path r = applied->records[0].recovery_path;
    c.change(s, r);
    const auto source_kind = fs::symlink_status(s).type();
    const auto recovery_kind = fs::symlink_status(r).type();
    auto report = dc::rollback_cleanup_execution(*applied, applied->rollback_token, scene.journal);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->status, Run::Partial);
    EXPECT_EQ(report->stale_count, 1u);
    EXPECT_EQ(report->records[0].status, Status::RestoreFailed);
    EXPECT_EQ(report->records[0].message, c.reason);
    EXPECT_EQ(applied->records[0].status, Status::MovedToRecovery);
    EXPECT_EQ(applied->records[0].message, c.reason);
    EXPECT_EQ(fs::symlink_status(s).type(), source_kind);
    EXPECT_EQ(fs::symlink_status(r).type(), recovery_kind);
  }
}

TEST_F(Rollback, TheOriginalFolderMustBeTheOneTheFileLeft) {
  // Deleted: unavailable. Deleted and made again: another folder.
  const fs::path folder = source(0).parent_path();
  fs::rename(folder, folder.string() + ".old");
  auto gone = rollback();
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_EQ(gone->records[0].message, "original parent is unavailable: No such file or directory (os error 2)");
  fs::create_directories(folder);  // while the old one exists: another inode
  fs::remove_all(folder.string() + ".old");
  auto remade = rollback();
  ASSERT_TRUE(remade) << remade.error().display();
  for (const auto& r : remade->records) EXPECT_EQ(r.message, "original parent directory changed; rollback skipped");
  EXPECT_EQ(remade->status, Run::Partial);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(recovery(i)));
}

TEST_F(Rollback, RunStatusFollowsTheRecords) {
  KELVANOR_REQUIRE_FAULTS();
  write_file(source(0), "occupant");  // one passed over, two restored
  auto partial = rollback();
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_EQ(partial->status, Run::Partial);
  EXPECT_EQ(partial->restored_count, 2u);
  EXPECT_EQ(read_file(source(0)), "occupant");
  // Only the record still in the recovery area is tried again; its move now fails.
  fs::remove(source(0));
  kelvanor::faults::set_fault(dc::MoveFaultPoint::BeforeRename, [] { return EACCES; });
  auto failed = rollback();
  ASSERT_TRUE(failed) << failed.error().display();
  ASSERT_EQ(failed->records.size(), 1u);
  EXPECT_EQ(failed->status, Run::Failed);
  EXPECT_EQ(failed->failed_count, 1u);
  EXPECT_EQ(failed->records[0].message, "restore failed: Permission denied (os error 13)");
  EXPECT_EQ(record(0).status, Status::MovedToRecovery);
  EXPECT_EQ(record(0).message, "restore failed: Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(recovery(0)));
}

TEST_F(Rollback, RecordsInOtherStatesAreNeverTouched) {
  for (const Status s : {Status::MovedToSystemTrash, Status::Stale, Status::Failed, Status::TrashPending}) {
    SCOPED_TRACE(dc::json_name(s));
    dc::CleanupExecutionReport copy = executed;
    copy.records[0].status = s;
    reseal(copy);
    auto report = dc::rollback_cleanup_execution(copy, copy.rollback_token, journal);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(std::ranges::none_of(report->records,
                                     [&](const auto& r) { return r.candidate_id == record(0).candidate_id; }));
    EXPECT_EQ(copy.records[0].status, s);
    EXPECT_TRUE(fs::exists(recovery(0)));
  }
}

// An apply that stopped after journaling a move leaves "recovery_pending": rollback restores
// the file when it is in the recovery area, and settles the record when the move never
// happened.
TEST_F(Rollback, PendingMovesAreSettled) {
  fs::rename(recovery(1), source(1));  // the rename of record 1 never happened
  executed.records[0].status = Status::RecoveryPending;
  executed.records[1].status = Status::RecoveryPending;
  reseal(executed);
  auto report = rollback();
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->records.size(), 2u);  // records 0 and 2
  EXPECT_EQ(report->status, Run::Complete);
  EXPECT_EQ(record(0).status, Status::Restored);
  EXPECT_EQ(record(1).status, Status::Failed);
  EXPECT_EQ(record(1).message, "the interrupted move never reached the recovery area; the file was not moved");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(read_file(source(i)), source(i).filename().string());
}

// A rollback that stopped after journaling a move back leaves "restore_pending": the next
// rollback settles each record by where its file is.
TEST_F(Rollback, PendingMovesBackAreSettled) {
  fs::rename(recovery(1), source(1));  // moved back before the stop
  fs::rename(recovery(2), source(2));  // moved back, then changed at its source
  write_file(source(2), "changed");
  for (auto& r : executed.records) r.status = Status::RestorePending;
  reseal(executed);
  auto report = rollback();
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->records.size(), 3u);
  EXPECT_EQ(report->status, Run::Partial);
  EXPECT_EQ(report->restored_count, 2u);
  EXPECT_EQ(report->stale_count, 1u);
  EXPECT_EQ(record(0).status, Status::Restored);  // never moved back: moved back now
  EXPECT_EQ(report->records[0].message, "восстановлен без перезаписи");
  EXPECT_EQ(record(1).status, Status::Restored);
  EXPECT_EQ(record(1).message, dc::kRestoreConfirmed);
  EXPECT_EQ(report->records[1].status, Status::Restored);
  EXPECT_EQ(report->records[1].message, "reconciled: the file is already back at its original path");
  EXPECT_EQ(record(2).status, Status::RestorePending);
  EXPECT_EQ(record(2).message, dc::kRestoreUnconfirmed);
  EXPECT_EQ(report->records[2].status, Status::RestoreFailed);
  EXPECT_EQ(read_file(source(0)), source(0).filename().string());
  EXPECT_EQ(read_file(source(2)), "changed");
  EXPECT_EQ(dc::read_cleanup_execution_file(journal).value(), executed);
}

// The recovery file's name is exchanged for an unrelated file's between the last check and
// the move back, so the unrelated file arrives at the source: it is examined there and put
// back into the recovery area, never over anything. Where its name there has been taken
// again meanwhile, it stays at the source, and the record stays pending and says so.
TEST_F(Rollback, AFileExchangedAtTheMoveBackIsPutBack) {
  KELVANOR_REQUIRE_FAULTS();
  for (const bool name_taken : {false, true}) {
    SCOPED_TRACE(name_taken ? "its name taken again" : "its name free");
    Scene scene;
    auto applied = scene.apply(scene.plan({scene.file("d/x.log", "planned")}));
    ASSERT_TRUE(applied) << applied.error().display();
    const fs::path source = applied->records[0].source_path;
    const fs::path recovery = applied->records[0].recovery_path;
    const fs::path unrelated = scene.root / "u" / "x.log";
    write_file(unrelated, "unrelated");
    kelvanor::faults::set_fault(dc::MoveFaultPoint::BeforeRename,
                                run_at_hit(1, [&] { EXPECT_TRUE(exchange_names(recovery, unrelated)); }));
    kelvanor::faults::set_fault(dc::MoveFaultPoint::Renamed, run_at_hit(1, [&] {
                                  if (name_taken) write_file(recovery, "newcomer");
                                }));
    auto report = dc::rollback_cleanup_execution(*applied, applied->rollback_token, scene.journal);
    kelvanor::faults::clear_faults();
    ASSERT_TRUE(report) << report.error().display();

    EXPECT_EQ(report->restored_count, 0u);
    EXPECT_EQ(report->stale_count, 1u);
    EXPECT_EQ(report->records[0].status, Status::RestoreFailed);
    EXPECT_EQ(read_file(unrelated), "planned");
    if (name_taken) {
      EXPECT_EQ(read_file(source), "unrelated");
      EXPECT_EQ(read_file(recovery), "newcomer");
      EXPECT_EQ(applied->records[0].status, Status::RestorePending);
      EXPECT_EQ(applied->records[0].message,
                "another file reached the original path in place of the recovery file (its name was exchanged at the "
                "move back); its name in the recovery area was taken again, so it was left at " +
                    source.string() + "; nothing of this record was restored; review both paths");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
      EXPECT_EQ(read_file(recovery), "unrelated");
      EXPECT_EQ(applied->records[0].status, Status::MovedToRecovery);
      EXPECT_EQ(applied->records[0].message, "recovery file identity changed; rollback skipped");
    }
    EXPECT_EQ(report->records[0].message, applied->records[0].message);
    EXPECT_EQ(dc::read_cleanup_execution_file(scene.journal).value(), *applied);
  }
}

// The source name is exchanged for a sibling's right after the move back, by someone who saw
// it appear: the planned file reached its source folder and was renamed there, so the move
// back is done. The sibling that took the source name is not moved into the recovery area.
TEST_F(Rollback, AFileRenamedAfterItsMoveBackIsRestoredWhereItIs) {
  KELVANOR_REQUIRE_FAULTS();
  Scene scene;
  auto applied = scene.apply(scene.plan({scene.file("d/x.log", "planned")}));
  ASSERT_TRUE(applied) << applied.error().display();
  const fs::path source = applied->records[0].source_path;
  const fs::path recovery = applied->records[0].recovery_path;
  const fs::path sibling = source.parent_path() / "sibling.log";
  write_file(sibling, "sibling");
  kelvanor::faults::set_fault(dc::MoveFaultPoint::Flushed,
                              run_at_hit(1, [&] { EXPECT_TRUE(exchange_names(source, sibling)); }));
  auto report = dc::rollback_cleanup_execution(*applied, applied->rollback_token, scene.journal);
  kelvanor::faults::clear_faults();
  ASSERT_TRUE(report) << report.error().display();

  EXPECT_EQ(read_file(source), "sibling");
  EXPECT_EQ(read_file(sibling), "planned");
  EXPECT_FALSE(fs::exists(fs::symlink_status(recovery)));
  EXPECT_EQ(report->status, Run::Complete);
  EXPECT_EQ(report->restored_count, 1u);
  EXPECT_EQ(report->records[0].status, Status::Restored);
  EXPECT_EQ(report->records[0].message,
            "восстановлен без перезаписи; затем другой процесс переименовал его: " + sibling.string());
  EXPECT_EQ(applied->records[0].status, Status::Restored);
  EXPECT_EQ(applied->records[0].message,
            "файл восстановлен в исходный путь; затем другой процесс переименовал его: " + sibling.string());
  EXPECT_EQ(dc::read_cleanup_execution_file(scene.journal).value(), *applied);
}

// A journal edited and resealed must not make rollback move a file out of a protected place
// or through "..".
TEST_F(Rollback, RecoveryPathsFromAnEditedJournalAreChecked) {
  const fs::path inside = dir / ".kelvanor" / "quarantine" / plan.plan_id / record(0).candidate_id / "a.log";
  fs::create_directories(inside.parent_path());
  fs::rename(recovery(0), inside);
  executed.records[0].recovery_path = inside.string();
  executed.records[1].recovery_path = (recovery(1).parent_path() / ".." / record(1).candidate_id / "b.log").string();
  reseal(executed);
  auto report = rollback();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->records[0].message, "recovery path is protected; rollback skipped");
  EXPECT_EQ(report->records[1].message, "recovery path is not a plain absolute path");
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(source(0)));
  EXPECT_EQ(report->restored_count, 1u);
}

}  // namespace
