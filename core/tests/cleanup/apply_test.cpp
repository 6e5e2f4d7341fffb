// Cleanup apply on real files: where each file ends up, what the journal on disk says at each
// step, every refusal before anything is created, and every way an item ends without moving.
#include "base/ascii.hpp"
#include "disk_analyzer/cleanup/apply.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "cleanup/scene.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/relocation.hpp"
#include "disk_analyzer/trash.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "support/faults.hpp"
#include "support/file_holder.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
namespace of = kelvanor::disk_analyzer::open_files;
namespace trash = kelvanor::disk_analyzer::trash;
using kelvanor::testing::read_file;
using kelvanor::testing::cleanup::kFileTime;
using kelvanor::testing::cleanup::exchange_names;
using kelvanor::testing::cleanup::not_detected;
using kelvanor::testing::cleanup::run_at_hit;
using kelvanor::testing::cleanup::Scene;
using kelvanor::testing::cleanup::set_mtime;
using kelvanor::testing::cleanup::write_file;
using Status = dc::CleanupItemStatus;
using Run = dc::CleanupRunStatus;
using TrashAnswer = std::expected<trash::TrashMoveResult, std::string>;
using Held = kelvanor::platform::trash::HeldFile;

// Reads the journal file back and fails the test if it cannot be read. In that case an empty
// report is returned so the caller's comparisons fail instead of dereferencing nothing.
dc::CleanupExecutionReport on_disk(const fs::path& journal) {
  auto read = dc::read_cleanup_execution_file(journal);
  EXPECT_TRUE(read) << read.error().display();
  return read ? *read : dc::CleanupExecutionReport{};
}

// The fixture is also the Scene, so tests use its folder, root and journal path and its file, plan
// and apply helpers directly.
class Apply : public ::testing::Test, public Scene {
 protected:
  // Faults live in a registry that outlasts the test. They are cleared here so one test's faults
  // cannot fire in the next.
  void TearDown() override { kelvanor::faults::clear_faults(); }
};

// An action that fails the step with `code` at its nth hit only (the registry runs a copy of
// the action, so the count lives outside it).
kelvanor::faults::Action at_hit(int nth, int code) {
  // Copies of the action share one counter, so they count the same hits: at_hit(2, ENOSPC) returns
  // 0, then ENOSPC, then 0 for later hits.
  return [count = std::make_shared<int>(0), nth, code] { return ++*count == nth ? code : 0; };
}

TEST_F(Apply, MovesEveryFileIntoItsRecoveryPathAndJournalsIt) {
  const std::string a = file("logs/a.log", "first file");
  const std::string b = file("tmp/b.tmp", "second");
  const dc::CleanupPlan plan = this->plan({a, b});

  auto journal = apply(plan);
  ASSERT_TRUE(journal) << journal.error().display();
  EXPECT_EQ(journal->status, Run::Complete);
  EXPECT_EQ(journal->planned_count, 2u);
  EXPECT_EQ(journal->moved_count, 2u);
  EXPECT_EQ(journal->moved_to_recovery_count, 2u);
  // "first file" is 10 bytes and "second" is 6, so 16 bytes went to recovery. Moving into recovery
  // frees nothing, so actual_reclaimed_bytes stays 0.
  EXPECT_EQ(journal->moved_to_recovery_bytes, 16u);
  EXPECT_EQ(journal->actual_reclaimed_bytes, 0u);
  EXPECT_EQ(journal->stale_count + journal->failed_count + journal->trash_pending_count, 0u);
  EXPECT_EQ(journal->plan_id, plan.plan_id);
  EXPECT_EQ(journal->plan_integrity_sha256, plan.integrity_sha256);
  EXPECT_EQ(journal->scope_roots, plan.scope_roots);
  EXPECT_EQ(journal->potential_bytes, plan.potential_bytes);
  // Records follow plan order, so record i belongs to plan item i.
  for (size_t i = 0; i < 2; ++i) {
    const auto& record = journal->records[i];
    const auto& item = plan.items[i];
    EXPECT_EQ(record.candidate_id, item.candidate_id);
    EXPECT_EQ(record.source_path, item.canonical_source_path);
    EXPECT_EQ(record.status, Status::MovedToRecovery);
    EXPECT_EQ(record.message, "файл атомарно перемещён в Kelvanor Recovery");
    EXPECT_EQ(record.open_file_check, not_detected());
    // symlink_status confirms that nothing is left at the source, not even a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(item.canonical_source_path)));
    EXPECT_EQ(read_file(item.recovery_path), item.candidate_id == a ? "first file" : "second");
  }
  // The file on disk is the journal returned, sealed and verifiable; the previous version
  // was kept beside it.
  EXPECT_EQ(on_disk(this->journal), *journal);
  EXPECT_TRUE(dc::verify_execution(*journal));
  EXPECT_TRUE(fs::is_regular_file(dc::journal_backup_path(this->journal)));
  // The journal file is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(this->journal).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Both tokens end in the same suffix, derived from the execution id.
  const auto suffix = dc::execution_token_suffix(journal->execution_id).value();
  EXPECT_EQ(journal->rollback_token, "ROLLBACK-" + suffix);
  EXPECT_EQ(journal->purge_token, "PURGE-" + suffix);
  // 25 characters is a timestamp to the second with a numeric offset, as in
  // YYYY-MM-DDTHH:MM:SS+HH:MM.
  EXPECT_EQ(journal->started_at.size(), 25u);
  EXPECT_EQ(journal->finished_at.size(), 25u);
}

// Retention of 0 and of 3650 days is accepted; 3651 is refused before a journal exists.
TEST_F(Apply, RetentionSetsThePurgeTime) {
  struct Case {
    uint64_t days;
    bool accepted;
  };
  for (const Case c : {Case{0, true}, Case{3650, true}, Case{3651, false}}) {
    SCOPED_TRACE(c.days);
    const std::string id = file("r" + std::to_string(c.days) + ".log", "x");
    // Each case gets its own journal, because an existing journal path makes apply refuse.
    journal = dir / ("exec-" + std::to_string(c.days) + ".json");
    auto result = apply(plan({id}), c.days);
    if (!c.accepted) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "cleanup recovery retention cannot exceed 3650 days");
      EXPECT_FALSE(fs::exists(journal));
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    const auto started = kelvanor::platform::time::parse_rfc3339(result->started_at).value();
    const auto purge = kelvanor::platform::time::parse_rfc3339(result->purge_available_at).value();
    // The purge time is the start plus the retention in whole days, with up to 2 seconds between
    // the two stamps. For 3650 days that is 315360000 seconds plus a lead of 0 to 2.
    const int64_t lead = purge.seconds - started.seconds - static_cast<int64_t>(c.days) * 86'400;
    EXPECT_GE(lead, 0);
    EXPECT_LE(lead, 2);
  }
}

// Each refusal leaves the source in place and creates neither a journal nor its folder.
TEST_F(Apply, RefusesBeforeCreatingAnything) {
  const std::string id = file("a.log", "content");
  const dc::CleanupPlan plan = this->plan({id});
  const fs::path source = path_of(plan, 0);
  // The probe answers not detected and the trash adapter refuses, but neither decides anything
  // here because each case is refused before a file is touched. The lambda returns the refusal's
  // message.
  auto refused = [&](const dc::CleanupPlan& p, std::string_view token) {
    auto result = dc::execute_cleanup_plan_with_retention_probe_and_trash(
        p, token, journal, 7, [](const fs::path&) { return not_detected(); },
        [](const Held&) -> TrashAnswer { return std::unexpected("unused"); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(fs::exists(source));
    return result ? std::string("applied") : result.error().message();
  };
  const std::string wrong_token = "cleanup confirmation token is missing or incorrect; no files changed";
  // The token must match exactly: a lower-cased copy, one with a trailing space and an empty one
  // all get the same refusal.
  std::string lower = plan.confirmation_token;
  kelvanor::common::ascii::lower_in_place(lower);
  EXPECT_EQ(refused(plan, lower), wrong_token);
  EXPECT_EQ(refused(plan, plan.confirmation_token + " "), wrong_token);
  EXPECT_EQ(refused(plan, ""), wrong_token);
  dc::CleanupPlan edited = plan;
  // Changing one byte count breaks the plan's integrity hash, so the edited plan is refused even
  // with the right token.
  edited.items[0].logical_bytes += 1;
  EXPECT_EQ(refused(edited, plan.confirmation_token), "cleanup plan integrity check failed");
  // The refusals happen before the journal's folder is created.
  EXPECT_FALSE(fs::exists(journal.parent_path()));

  // Anything at the journal path: an empty file, a folder, a link to nowhere.
  const fs::path occupants[] = {dir / "empty.json", dir / "folder.json", dir / "dangling.json"};
  write_file(occupants[0], "");
  fs::create_directory(occupants[1]);
  fs::create_symlink(dir / "nowhere", occupants[2]);
  // An empty file, a folder or a dangling link at the journal path each refuse the run, and the
  // message names the path.
  for (const fs::path& occupant : occupants) {
    journal = occupant;
    EXPECT_EQ(refused(plan, plan.confirmation_token), "cleanup journal already exists: " + occupant.string());
  }
  // The empty file found at the journal path is left as it was.
  EXPECT_EQ(read_file(occupants[0]), "");
}

// Each way a source stops matching its snapshot, found before anything is probed or moved.
TEST_F(Apply, StaleSourcesStayWhereTheyAre) {
  // A real folder reached through the folder link "via", plus a second folder the link can be
  // pointed to later.
  fs::create_directories(root / "real" / "inner");
  fs::create_directories(root / "other");
  fs::create_directory_symlink(root / "real", root / "via");
  struct Case {
    const char* name;
    fs::path relative;  // as the report names it
    std::function<void(const fs::path& canonical)> change;
    std::string reason;
  };
  // Each change is made after planning, and the expected reason is the message the record must
  // carry.
  const std::vector<Case> cases = {
      {"new time, same length", "t.log", [](const fs::path& p) { set_mtime(p, kFileTime + 1); },
       "source metadata changed after plan creation"},
      {"new bytes, same length and time", "c.log",
       [](const fs::path& p) {
         write_file(p, "CONTENT");
         set_mtime(p, kFileTime);
       },
       "source content changed after plan creation"},
      {"replaced by a link", "l.log",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".moved");
         fs::create_symlink(p.string() + ".moved", p);
       },
       "source is no longer a regular file"},
      {"removed", "r.log", [](const fs::path& p) { fs::remove(p); },
       "source unavailable: No such file or directory (os error 2)"},
      {"folder link re-pointed", "via/inner/v.log",
       [&](const fs::path&) {
         write_file(root / "other" / "inner" / "v.log", "content");
         set_mtime(root / "other" / "inner" / "v.log", kFileTime);
         fs::remove(root / "via");
         fs::create_directory_symlink(root / "other", root / "via");
       },
       "source path now resolves to a different file"},
      {"folder replaced", "f/x.log",
       [](const fs::path& p) {
         fs::rename(p.parent_path(), p.parent_path().string() + ".old");
         write_file(p, "content");
         set_mtime(p, kFileTime);
       },
       "source parent directory changed after plan creation"},
  };
  std::vector<std::string> ids;
  // One planned file for each case, named by its relative path.
  for (const Case& c : cases) ids.push_back(file(c.relative, "content"));
  const dc::CleanupPlan plan = this->plan(ids);
  for (const Case& c : cases) {
    // &c - cases.data() is the case's index, which picks its candidate id. The item is then looked
    // up by id, because plan order may differ from the order of the ids.
    const auto& item = *std::ranges::find(plan.items, ids[&c - cases.data()], &dc::CleanupPlanItem::candidate_id);
    // The change is applied to the canonical path the plan recorded.
    c.change(item.canonical_source_path);
  }

  auto journal = apply(plan);
  ASSERT_TRUE(journal) << journal.error().display();
  EXPECT_EQ(journal->status, Run::Partial);  // nothing moved, nothing failed
  EXPECT_EQ(journal->stale_count, cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t i = std::ranges::find(plan.items, ids[&c - cases.data()], &dc::CleanupPlanItem::candidate_id) -
                     plan.items.begin();
    EXPECT_EQ(journal->records[i].status, Status::Stale);
    EXPECT_EQ(journal->records[i].message, c.reason);
    // Revalidation failed first: no probe ran.
    EXPECT_EQ(journal->records[i].open_file_check, of::OpenFileCheck::pending());
    EXPECT_FALSE(fs::exists(fs::symlink_status(plan.items[i].recovery_path)));
  }
  // The record names the resolved path, not the one the report used.
  const auto& via = *std::ranges::find(journal->records, ids[4], &dc::CleanupActionRecord::candidate_id);
  EXPECT_EQ(via.source_path, (root / "real" / "inner" / "v.log").string());
  EXPECT_TRUE(fs::exists(root / "real" / "inner" / "v.log"));
}

// A file found open and one whose state the probe cannot tell both stay in place as stale items.
TEST_F(Apply, OpenFilesAreNeverMoved) {
  const std::string held = file("held.log", "in use");
  const std::string unknown = file("unknown.log", "unsure");
  const dc::CleanupPlan plan = this->plan({held, unknown});
  // The held file's index depends on plan order.
  const fs::path held_path = path_of(plan, plan.items[0].candidate_id == held ? 0 : 1);

  // The probe runs in memory, before the write that carries its batch.
  std::vector<Status> seen_on_disk;
  // At each call the probe reads the journal on disk and records the status its source has there.
  auto journal = apply(plan, 7, [&](const fs::path& path) {
    const auto current = on_disk(this->journal);
    for (const auto& r : current.records) {
      if (r.source_path == path.string()) seen_on_disk.push_back(r.status);
    }
    if (path == held_path) return of::OpenFileCheck{of::OpenFileState::Open, "test_probe", "pid 42"};
    return of::OpenFileCheck{of::OpenFileState::Unknown, "test_probe", "no answer"};
  });
  ASSERT_TRUE(journal) << journal.error().display();
  // At each probe the on-disk record still says Planned.
  EXPECT_EQ(seen_on_disk, (std::vector<Status>{Status::Planned, Status::Planned}));
  EXPECT_EQ(journal->open_file_count, 1u);
  EXPECT_EQ(journal->open_file_unknown_count, 1u);
  // Open and unknown are counted separately, and both make the item stale.
  EXPECT_EQ(journal->stale_count, 2u);
  for (const auto& record : journal->records) {
    EXPECT_EQ(record.status, Status::Stale);
    EXPECT_TRUE(fs::exists(record.source_path));
    // The message carries the probe's detail and its name.
    EXPECT_EQ(record.message, record.source_path == held_path.string()
                                  ? "файл открыт другим процессом; перенос пропущен: pid 42 (test_probe)"
                                  : "состояние открытого файла нельзя надёжно определить; перенос пропущен: no answer "
                                    "(test_probe)");
  }
}

TEST_F(Apply, TheRealProbeFindsAFileHeldOpen) {
  const std::string id = file("held.log", "in use");
  const dc::CleanupPlan plan = this->plan({id});
  // FileHolder keeps the file open while the built-in probe runs.
  kelvanor::testing::FileHolder holder(path_of(plan, 0));
  // This path uses the built-in open-file probe, with no probe passed in.
  auto journal = dc::execute_cleanup_plan_with_retention(plan, plan.confirmation_token, this->journal, 7);
  ASSERT_TRUE(journal) << journal.error().display();
  EXPECT_EQ(journal->records[0].status, Status::Stale);
  EXPECT_EQ(journal->records[0].open_file_check.state, of::OpenFileState::Open);
  EXPECT_EQ(journal->open_file_count, 1u);
  EXPECT_EQ(read_file(path_of(plan, 0)), "in use");
}

TEST_F(Apply, AnOccupiedDestinationIsNeverReplaced) {
  const std::string id = file("a.log", "mine");
  const dc::CleanupPlan plan = this->plan({id});
  // A file written at the recovery path after planning.
  write_file(plan.items[0].recovery_path, "someone else's");

  auto journal = apply(plan);
  ASSERT_TRUE(journal) << journal.error().display();
  EXPECT_EQ(journal->records[0].status, Status::Stale);
  EXPECT_EQ(journal->records[0].message, "recovery destination appeared after plan creation");
  EXPECT_EQ(journal->records[0].open_file_check, not_detected());  // the probe's answer is kept
  // Neither file changes: the destination keeps its content and the source stays.
  EXPECT_EQ(read_file(plan.items[0].recovery_path), "someone else's");
  EXPECT_EQ(read_file(path_of(plan, 0)), "mine");
}

TEST_F(Apply, ALinkInTheRecoveryPathFailsTheItem) {
  const std::string id = file("a.log", "mine");
  fs::create_directories(dir / "elsewhere");
  const dc::CleanupPlan plan = this->plan({id});
  // The recovery folder is swapped for a link after planning: nothing may go through it.
  fs::create_directory_symlink(dir / "elsewhere", root / ".kelvanor-recovery");

  auto journal = apply(plan);
  ASSERT_TRUE(journal) << journal.error().display();
  // One failed item makes the whole run Failed.
  EXPECT_EQ(journal->status, Run::Failed);
  EXPECT_EQ(journal->records[0].status, Status::Failed);
  // The message names the recovery file's grandparent folder as the path that holds a link.
  EXPECT_EQ(journal->records[0].message,
            "IO error: a folder on the path " + fs::path(plan.items[0].recovery_path).parent_path().parent_path().string() +
                " is a symbolic link");
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(read_file(path_of(plan, 0)), "mine");
}

TEST_F(Apply, ARecoveryPathOnAnotherFileSystemFails) {
  // /dev/shm serves as a second file system. If it is missing or on the same device as the test
  // folder, the test is skipped.
  const fs::path shm = "/dev/shm";
  struct stat a {}, b {};
  // Equal st_dev values mean a single file system, where the rename would succeed.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  // The TempDir supplies a unique name, which is reused under /dev/shm.
  kelvanor::testing::TempDir guard;  // unique name for the foreign recovery root
  const fs::path foreign = shm / guard.path().filename();
  const std::string id = file("a.log", "mine");
  dc::CleanupPlan plan = this->plan({id}, dc::CleanupAction::MoveToRecovery, foreign);

  auto journal = apply(plan);
  // The foreign folder is removed before the assertions, so a failing assertion cannot leave it
  // behind.
  fs::remove_all(foreign);
  ASSERT_TRUE(journal) << journal.error().display();
  EXPECT_EQ(journal->status, Run::Failed);
  EXPECT_EQ(journal->records[0].status, Status::Failed);
  // A rename across file systems fails with EXDEV. The item fails and the source stays.
  EXPECT_EQ(journal->records[0].message, "атомарный перенос не выполнен: Invalid cross-device link (os error 18)");
  EXPECT_EQ(read_file(path_of(plan, 0)), "mine");
}

TEST_F(Apply, AFileSystemThatCannotRefuseATargetFailsTheItem) {
  KELVANOR_REQUIRE_FAULTS();
  const std::string id = file("a.log", "mine");
  const dc::CleanupPlan plan = this->plan({id});
  // Only the move's own rename meets the file system without the flag; the journal's
  // renames before and after it go through.
  kelvanor::faults::set_fault(dc::MoveFaultPoint::BeforeRename, [] {
    // This fault is installed when the move reaches its rename, so the first
    // rename-without-replace call after that, the move's own, fails with EINVAL.
    kelvanor::faults::set_fault(kelvanor::platform::files::FaultPoint::RenameNoReplaceSyscall, at_hit(1, EINVAL));
    return 0;
  });
  auto journal = apply(plan);
  ASSERT_TRUE(journal) << journal.error().display();
  EXPECT_EQ(journal->records[0].status, Status::Failed);
  EXPECT_EQ(journal->records[0].message,
            "атомарный перенос не выполнен: the file system cannot rename without replacing the target");
  EXPECT_EQ(read_file(path_of(plan, 0)), "mine");
  // The recovery path stays empty.
  EXPECT_FALSE(fs::exists(plan.items[0].recovery_path));
}

TEST_F(Apply, AMoveThatCannotBeMadeDurableIsPutBack) {
  KELVANOR_REQUIRE_FAULTS();
  const std::string id = file("a.log", "mine");
  const dc::CleanupPlan plan = this->plan({id});
  // The first hit of the Renamed point fails with EIO. The file is then found back at its source,
  // with nothing at the recovery path.
  kelvanor::faults::set_fault(dc::MoveFaultPoint::Renamed, at_hit(1, EIO));
  auto journal = apply(plan);
  ASSERT_TRUE(journal) << journal.error().display();
  EXPECT_EQ(journal->records[0].status, Status::Failed);
  EXPECT_EQ(journal->records[0].message, "атомарный перенос не выполнен: Input/output error (os error 5)");
  EXPECT_EQ(read_file(path_of(plan, 0)), "mine");
  EXPECT_FALSE(fs::exists(plan.items[0].recovery_path));
}

// The journal write after a move fails: the move is undone and recorded as failed, and the
// next item's intent taken back, before apply ends with the write's error.
TEST_F(Apply, AFailedJournalWriteUndoesTheMove) {
  KELVANOR_REQUIRE_FAULTS();
  const std::string id = file("a.log", "mine");
  const std::string later = file("b.log", "later");
  const dc::CleanupPlan plan = this->plan({id, later});
  // The first plan item, whichever of the two ids the plan placed there.
  const size_t first = 0;
  // Replaces: the first item's intent, then its outcome with the second item's intent.
  kelvanor::faults::set_fault(dc::JournalFaultPoint::TempWritten, at_hit(2, ENOSPC));
  auto journal = apply(plan);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().display(), "IO error: No space left on device (os error 28)");
  // Item 0 holds the file of whichever id the plan put first, and it is back at its source.
  EXPECT_EQ(read_file(path_of(plan, first)), plan.items[first].candidate_id == id ? "mine" : "later");
  EXPECT_FALSE(fs::exists(plan.items[first].recovery_path));
  const auto written = on_disk(this->journal);
  EXPECT_TRUE(dc::verify_execution(written));
  EXPECT_EQ(written.records[0].status, Status::Failed);
  EXPECT_EQ(written.records[0].message, "journal update failed; file was returned to its original path");
  // The counts leave out the undone move.
  EXPECT_EQ(written.moved_count, 0u);
  EXPECT_EQ(written.moved_to_recovery_count, 0u);
  EXPECT_EQ(written.moved_to_recovery_bytes, 0u);
  EXPECT_EQ(written.failed_count, 1u);
  EXPECT_EQ(written.records[1].status, Status::Revalidated);  // its intent never reached the disk
  EXPECT_EQ(written.trash_pending_count, 0u);
  // The second file never moved.
  EXPECT_EQ(read_file(path_of(plan, 1)), plan.items[1].candidate_id == id ? "mine" : "later");
  EXPECT_EQ(written.status, Run::Partial);
}

// The undo after a failed journal write is a move like any other: were the recovery name
// exchanged for an unrelated file's just before it, the undo takes that file, finds it at the
// source and puts it back, and the journal never says the planned file was returned.
TEST_F(Apply, AnUndoIsCheckedLikeEveryMove) {
  KELVANOR_REQUIRE_FAULTS();
  const dc::CleanupPlan plan = this->plan({file("a.log", "mine")});
  const fs::path recovery = plan.items[0].recovery_path;
  // An unrelated file with the same name in another folder, used for the exchange.
  const fs::path unrelated = root / "u" / "a.log";
  write_file(unrelated, "unrelated");
  kelvanor::faults::set_fault(dc::JournalFaultPoint::TempWritten, at_hit(2, ENOSPC));  // the outcome's write
  kelvanor::faults::set_fault(dc::MoveFaultPoint::BeforeRename,  // the undo's rename
                              run_at_hit(2, [&] { EXPECT_TRUE(exchange_names(recovery, unrelated)); }));
  auto journal = apply(plan);
  ASSERT_FALSE(journal);
  // The source is empty. The undo took the unrelated file, found that it did not match and put it
  // back at the recovery path. The planned file is left under the unrelated file's path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_of(plan, 0))));
  EXPECT_EQ(read_file(recovery), "unrelated");
  EXPECT_EQ(read_file(unrelated), "mine");
  // The last verified state: the move in.
  const auto written = on_disk(this->journal);
  EXPECT_EQ(written.records[0].status, Status::MovedToRecovery);
  EXPECT_EQ(written.failed_count, 0u);
}

// No file moves before the journal on disk holds its intent, and a larger plan goes in a few
// batches: one, one, two, then a sixteenth of the plan and more, each written once.
TEST_F(Apply, EveryMoveFollowsItsIntentAndBatchesGrow) {
  KELVANOR_REQUIRE_FAULTS();
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(file(fmt::format("many/f{:02}.log", i), fmt::format("file {}", i)));
  const dc::CleanupPlan plan = this->plan(ids);
  // A shared_ptr holds the count, so each copy of the action sees the same counter.
  auto renames = std::make_shared<int>(0);
  kelvanor::faults::set_fault(dc::MoveFaultPoint::BeforeRename, [this, renames] {
    const auto current = on_disk(journal);
    // Counts the records announced on disk, meaning those pending or moved to recovery.
    const auto announced = std::ranges::count_if(current.records, [](const auto& r) {
      return r.status == Status::RecoveryPending || r.status == Status::MovedToRecovery;
    });
    // At each rename more records are announced than renames done, so the file being moved already
    // has its intent on disk.
    EXPECT_GT(announced, *renames) << "a rename before its intent was written";
    ++*renames;
    return 0;
  });
  auto writes = std::make_shared<int>(0);
  // Counts journal writes, one hit per temporary file written.
  kelvanor::faults::set_fault(dc::JournalFaultPoint::TempWritten, [writes] {
    ++*writes;
    return 0;
  });
  auto result = apply(plan);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->moved_to_recovery_count, 64u);
  // Each of the 64 files was renamed once.
  EXPECT_EQ(*renames, 64);
  // Batches of 4, 4, 8, 16 and 32 items (a sixteenth of 64 at least), and the final write.
  EXPECT_EQ(*writes, 6);
}

TEST_F(Apply, RunStatusFollowsTheItems) {
  const std::string a = file("a.log", "a");
  const std::string b = file("b.log", "b");
  const dc::CleanupPlan plan = this->plan({a, b});
  // A changed mtime makes the second item stale when it is revalidated.
  set_mtime(path_of(plan, 1), kFileTime + 5);  // the second item turns stale
  auto journal = apply(plan);
  ASSERT_TRUE(journal) << journal.error().display();
  // One moved item and one stale item give Partial, in the returned journal and on disk alike.
  EXPECT_EQ(journal->status, Run::Partial);
  EXPECT_EQ(journal->moved_count, 1u);
  EXPECT_EQ(journal->stale_count, 1u);
  EXPECT_EQ(on_disk(this->journal).status, Run::Partial);
}

class ApplyToTrash : public Apply {
 protected:
  // A single file, planned for the system Trash rather than recovery.
  dc::CleanupPlan trash_plan() {
    const std::string id = file("t.log", "trash me");
    return plan({id}, dc::CleanupAction::MoveToSystemTrash);
  }
};

TEST_F(ApplyToTrash, TheIntentIsOnDiskBeforeTheAdapterRuns) {
  const dc::CleanupPlan plan = trash_plan();
  Status at_call = Status::Planned;
  // The adapter reads the journal on disk, then removes the file itself and reports success.
  auto journal = apply(plan, 7, nullptr, [&](const Held& file) -> TrashAnswer {
    const auto current = on_disk(this->journal);
    at_call = current.records[0].status;
    EXPECT_EQ(current.trash_pending_count, 1u);
    fs::remove(file.path);
    return trash::TrashMoveResult{"test_trash", "gone to the test Trash"};
  });
  ASSERT_TRUE(journal) << journal.error().display();
  EXPECT_EQ(at_call, Status::TrashPending);
  const auto& record = journal->records[0];
  EXPECT_EQ(record.status, Status::MovedToSystemTrash);
  EXPECT_EQ(record.trash_provider, "test_trash");
  EXPECT_EQ(record.message, "gone to the test Trash");
  EXPECT_EQ(journal->status, Run::Complete);
  EXPECT_EQ(journal->moved_to_trash_count, 1u);
  // "trash me" is 8 bytes, counted as moved to the Trash and not to recovery.
  EXPECT_EQ(journal->moved_to_trash_bytes, 8u);
  EXPECT_EQ(journal->moved_to_recovery_bytes, 0u);
  EXPECT_EQ(journal->trash_pending_count, 0u);
  // A move to the Trash adds nothing to actual_reclaimed_bytes.
  EXPECT_EQ(journal->actual_reclaimed_bytes, 0u);
}

TEST_F(ApplyToTrash, ARefusalWithTheSourceIntactFailsTheItem) {
  const dc::CleanupPlan plan = trash_plan();
  auto journal = apply(plan);  // the default mover refuses
  ASSERT_TRUE(journal) << journal.error().display();
  EXPECT_EQ(journal->records[0].status, Status::Failed);
  EXPECT_EQ(journal->records[0].message, "системная Корзина не приняла файл; исходник сохранён: no Trash in this test");
  EXPECT_EQ(journal->trash_pending_count, 0u);
  // The source still matches its snapshot, so the item fails, nothing stays pending and the run is
  // Failed.
  EXPECT_EQ(journal->status, Run::Failed);
  EXPECT_EQ(read_file(path_of(plan, 0)), "trash me");
}

TEST_F(ApplyToTrash, ARefusalAfterTheSourceChangedStaysPendingForReconciliation) {
  const dc::CleanupPlan plan = trash_plan();
  auto journal = apply(plan, 7, nullptr, [](const Held& file) -> TrashAnswer {
    fs::remove(file.path);  // gone, but the adapter reports a failure
    return std::unexpected("adapter crashed");
  });
  ASSERT_TRUE(journal) << journal.error().display();
  const auto& record = journal->records[0];
  // After the refusal the source no longer matches its snapshot, so the item stays TrashPending
  // for manual checking.
  EXPECT_EQ(record.status, Status::TrashPending);
  EXPECT_EQ(record.message,
            "адаптер вернул ошибку, а исходный снимок больше не подтверждается; состояние оставлено trash_pending для "
            "ручной сверки пути и Корзины: adapter crashed");
  EXPECT_EQ(journal->trash_pending_count, 1u);
  // The item is counted both as pending and as failed.
  EXPECT_EQ(journal->failed_count, 1u);
  EXPECT_EQ(journal->status, Run::Failed);
  // The journal on disk still verifies.
  EXPECT_TRUE(dc::verify_execution(on_disk(this->journal)));
}

// The source name is exchanged for an unrelated file's between the last check and the move,
// so the move takes the unrelated file. It is examined where it arrived and put back, never
// over anything; where its name has been taken again meanwhile, it stays where it arrived and
// the record says where. Either way the item is stale and nothing is claimed moved.
TEST_F(Apply, AFileExchangedAtTheMoveIsPutBackAndTheItemStale) {
  KELVANOR_REQUIRE_FAULTS();
  namespace pt = kelvanor::platform::trash;
  // Both actions, each run with and without the source name being taken again after the move.
  for (const dc::CleanupAction action : {dc::CleanupAction::MoveToRecovery, dc::CleanupAction::MoveToSystemTrash}) {
    for (const bool name_taken : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", dc::json_name(action), name_taken ? ", its name taken again" : ""));
      // Each pass gets a fresh Scene, so files and journals from earlier passes are not in the
      // way.
      Scene scene;
      // The real freedesktop mover gets a Trash under the scene's data folder.
      pt::Environment env;
      env.data_home = scene.dir / "data";
      env.uid = ::geteuid();
      const dc::CleanupPlan plan = scene.plan({scene.file("d/a.log", "planned")}, action);
      const fs::path source = scene.path_of(plan, 0);
      const fs::path unrelated = scene.root / "u" / "a.log";
      write_file(unrelated, "unrelated");
      // The exchange runs at the last check before the move, and the newcomer is written right
      // after the rename; each fires on its first hit only.
      auto exchange = run_at_hit(1, [&] { EXPECT_TRUE(exchange_names(source, unrelated)); });
      auto take_name = run_at_hit(1, [&] {
        if (name_taken) write_file(source, "newcomer");
      });
      const bool to_trash = action == dc::CleanupAction::MoveToSystemTrash;
      // The trash mover and the recovery move expose different fault points for the same two
      // moments.
      if (to_trash) {
        kelvanor::faults::set_fault(pt::FaultPoint::Checked, exchange);
        kelvanor::faults::set_fault(pt::FaultPoint::Renamed, take_name);
      } else {
        kelvanor::faults::set_fault(dc::MoveFaultPoint::BeforeRename, exchange);
        kelvanor::faults::set_fault(dc::MoveFaultPoint::Renamed, take_name);
      }
      auto journal = scene.apply(plan, 7, nullptr, [&](const Held& file) { return trash::move_to_system_trash(file, env); });
      // Faults are cleared before the checks, so none fires during them or in the next pass.
      kelvanor::faults::clear_faults();
      ASSERT_TRUE(journal) << journal.error().display();

      // The freedesktop Trash keeps the file under files/ with its own name.
      const fs::path trashed = env.home_trash() / "files" / "a.log";
      const fs::path arrived = to_trash ? trashed : fs::path(plan.items[0].recovery_path);
      std::string message;
      if (to_trash) {
        message = name_taken ? "файл изменился в момент переноса; автоматический возврат не удался: freedesktop_trash "
                               "found another file in the Trash in place of the verified one (its name was exchanged "
                               "at the move); its name was taken again, so it was left in the Trash at " +
                                   trashed.string() + ", and the verified file was not moved"
                             : "файл изменился в момент переноса и возвращён: freedesktop_trash found another file in "
                               "the Trash in place of the verified one (its name was exchanged at the move); it was put "
                               "back at " + source.string() + ", and the verified file was not moved";
      } else {
        message = name_taken ? "файл изменился в момент переноса; автоматический возврат не удался: recovery file "
                               "identity does not match the plan snapshot; the file that arrived was left at " +
                                   arrived.string()
                             : "файл изменился в момент переноса и возвращён: recovery file identity does not match the "
                               "plan snapshot";
      }
      const auto& record = journal->records[0];
      EXPECT_EQ(record.status, Status::Stale);
      EXPECT_EQ(record.message, message);
      // Nothing is counted as moved.
      EXPECT_EQ(journal->moved_count, 0u);
      EXPECT_EQ(journal->stale_count, 1u);
      EXPECT_EQ(journal->trash_pending_count, 0u);
      EXPECT_EQ(on_disk(scene.journal), *journal);
      // Nothing lost: the planned file where the exchange put it, the unrelated one back at the
      // source or, its name taken, where it arrived.
      EXPECT_EQ(read_file(unrelated), "planned");
      EXPECT_EQ(read_file(source), name_taken ? "newcomer" : "unrelated");
      if (name_taken) {
        EXPECT_EQ(read_file(arrived), "unrelated");
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(arrived)));
      }
      // The Trash keeps a record only for a file it holds.
      if (to_trash) {
        // The trashinfo entry exists only when the unrelated file stayed in the Trash.
        EXPECT_EQ(fs::exists(env.home_trash() / "info" / "a.log.trashinfo"), name_taken);
      }
    }
  }
}

// The recovery name is exchanged for a sibling's right after the move, by someone who saw it
// appear: the planned file reached the recovery folder and was renamed there, so it is moved,
// and the record says where it is. The sibling that took the recovery name is not moved into
// the source folder.
TEST_F(Apply, AFileRenamedAfterItsMoveIsMovedWhereItIs) {
  KELVANOR_REQUIRE_FAULTS();
  const dc::CleanupPlan plan = this->plan({file("d/a.log", "planned")});
  const fs::path recovery = plan.items[0].recovery_path;
  // A second file in the recovery folder, whose name gets swapped in.
  const fs::path sibling = recovery.parent_path() / "sibling.log";
  write_file(sibling, "sibling");
  // At the point after the move is flushed, the recovery name is exchanged with the sibling.
  kelvanor::faults::set_fault(dc::MoveFaultPoint::Flushed,
                              run_at_hit(1, [&] { EXPECT_TRUE(exchange_names(recovery, sibling)); }));
  auto journal = apply(plan);
  kelvanor::faults::clear_faults();
  ASSERT_TRUE(journal) << journal.error().display();

  EXPECT_FALSE(fs::exists(fs::symlink_status(path_of(plan, 0))));
  // The recovery name now holds the sibling, and the planned file sits under the sibling's name.
  EXPECT_EQ(read_file(recovery), "sibling");
  EXPECT_EQ(read_file(sibling), "planned");
  const auto& record = journal->records[0];
  EXPECT_EQ(record.status, Status::MovedToRecovery);
  // The record says where the planned file went.
  EXPECT_EQ(record.message,
            "файл атомарно перемещён в Kelvanor Recovery; затем другой процесс переименовал его: " + sibling.string());
  EXPECT_EQ(journal->moved_to_recovery_count, 1u);
  EXPECT_EQ(journal->status, Run::Complete);
  EXPECT_EQ(on_disk(this->journal), *journal);
}

TEST_F(ApplyToTrash, TheFreedesktopTrashTakesTheFile) {
  const dc::CleanupPlan plan = trash_plan();
  kelvanor::platform::trash::Environment env;
  env.data_home = dir / "data";
  env.uid = ::geteuid();
  // The real freedesktop mover, with its Trash under the test folder.
  auto journal = apply(plan, 7, nullptr, [&](const Held& file) { return trash::move_to_system_trash(file, env); });
  ASSERT_TRUE(journal) << journal.error().display();
  EXPECT_EQ(journal->records[0].status, Status::MovedToSystemTrash) << journal->records[0].message;
  EXPECT_EQ(journal->records[0].trash_provider, std::string(trash::kTrashProvider));
  // The file lands in data_home/Trash/files with its content intact.
  EXPECT_EQ(read_file(dir / "data" / "Trash" / "files" / "t.log"), "trash me");
}

}  // namespace
