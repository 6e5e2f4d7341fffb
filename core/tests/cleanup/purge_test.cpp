// Purge on real files after a real apply: what is deleted and what stays, every refusal
// before and during the run, interrupted purges, failed deletions, and the free-space sums.
#include "base/ascii.hpp"
#include "disk_analyzer/cleanup/purge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "cleanup/cleanup_fixtures.hpp"
#include "cleanup/scene.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/relocation.hpp"
#include "platform/time.hpp"
#include "support/faults.hpp"
#include "support/file_holder.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
using kelvanor::platform::volumes::MountedVolume;
using kelvanor::testing::read_file;
using kelvanor::testing::names_in_folder;
using kelvanor::testing::cleanup::exchange_names;
using kelvanor::testing::cleanup::reseal;
using kelvanor::testing::cleanup::run_at_hit;
using kelvanor::testing::cleanup::Scene;
using kelvanor::testing::cleanup::write_file;
using Status = dc::CleanupItemStatus;
using Run = dc::CleanupRunStatus;

class Purge : public ::testing::Test, public Scene {
 protected:
  // Files in the recovery area under a journal whose retention is over.
  void applied(std::vector<std::string> names, uint64_t retention_days = 0) {
    std::vector<std::string> ids;
    for (const std::string& name : names) ids.push_back(file(fs::path("d") / name, name + " bytes"));
    auto result = apply(plan(ids), retention_days);
    ASSERT_TRUE(result) << result.error().display();
    executed = *result;
  }
  kelvanor::Result<dc::CleanupPurgeReport> purge() {
    return dc::purge_cleanup_execution(executed, executed.purge_token, true, journal);
  }
  fs::path recovery(size_t i) const { return executed.records[i].recovery_path; }
  fs::path source(size_t i) const { return executed.records[i].source_path; }

  void TearDown() override { kelvanor::faults::clear_faults(); }

  dc::CleanupExecutionReport executed;
};

TEST_F(Purge, DeletesVerifiedFilesAndKeepsFolders) {
  applied({"a.log", "b.log"});
  auto report = purge();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->status, Run::Complete);
  EXPECT_EQ(report->document_type, "cleanup_purge");
  EXPECT_EQ(report->execution_id, executed.execution_id);
  EXPECT_EQ(report->deleted_count, 2u);
  EXPECT_EQ(report->permanently_deleted_bytes, 22u);
  EXPECT_TRUE(report->free_space_before_bytes);
  EXPECT_TRUE(report->free_space_after_bytes);
  EXPECT_EQ(report->limitations.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(report->records[i].status, Status::Purged);
    EXPECT_EQ(report->records[i].message, "окончательно удалён");
    EXPECT_EQ(executed.records[i].status, Status::Purged);
    EXPECT_EQ(executed.records[i].message, "recovery-файл окончательно удалён после повторной проверки");
    EXPECT_FALSE(fs::exists(fs::symlink_status(recovery(i))));
    EXPECT_TRUE(fs::is_empty(recovery(i).parent_path()));  // the candidate folder stays, empty
  }
  EXPECT_TRUE(fs::is_directory(recovery(0).parent_path().parent_path()));
  EXPECT_EQ(dc::read_cleanup_execution_file(journal).value(), executed);

  auto again = purge();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->status, Run::Complete);
  EXPECT_TRUE(again->records.empty());
  EXPECT_FALSE(again->free_space_before_bytes);  // nothing eligible, nothing measured
  EXPECT_EQ(again->observed_reclaimed_bytes, 0u);
}

TEST_F(Purge, RefusesBeforeTouchingAnything) {
  applied({"a.log"});
  const std::string refusal =
      "purge requires the exact token and explicit permanent-delete acknowledgement; no files changed";
  std::string lower = executed.purge_token;
  kelvanor::common::ascii::lower_in_place(lower);
  const std::pair<std::string, bool> attempts[] = {
      {executed.purge_token, false}, {lower, true}, {executed.rollback_token, true}, {"", true}};
  for (const auto& [token, acknowledged] : attempts) {
    auto report = dc::purge_cleanup_execution(executed, token, acknowledged, journal);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), refusal);
  }

  // The retention time: a moment ahead refuses naming it; one just past allows.
  using namespace kelvanor::platform::time;
  executed.purge_available_at = format_rfc3339(add_seconds(now(), 3600).value());
  reseal(executed);
  auto early = purge();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "recovery retention is active until " + executed.purge_available_at + "; no files changed");
  EXPECT_TRUE(fs::exists(recovery(0)));
  executed.purge_available_at = format_rfc3339(now());
  reseal(executed);
  EXPECT_TRUE(purge());
}

TEST_F(Purge, ARetentionOfDaysKeepsFilesUntilThen) {
  applied({"a.log"}, 1);
  auto report = purge();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("recovery retention is active until "));
}

// Each refusal during the run: the item is stale, its journal record unchanged, its file kept.
TEST_F(Purge, RefusedItemsStayForALaterPurge) {
  struct Case {
    const char* name;
    std::function<void(dc::CleanupActionRecord&, Scene&)> change;  // may edit the record (resealed)
    std::string reason;
  };
  std::unique_ptr<kelvanor::testing::FileHolder> holder;
  const std::vector<Case> cases = {
      {"original re-created", [](auto& r, Scene&) { write_file(r.source_path, "new"); },
       "original path is occupied; permanent deletion requires review"},
      {"length differs from the allocated size", [](auto& r, Scene&) { r.allocated_bytes += 1; },
       "recovery metadata or physical identity changed"},
      {"content changed",
       [](auto& r, Scene&) { write_file(r.recovery_path, std::string(r.logical_bytes, 'x')); },
       "recovery content changed; permanent deletion skipped"},
      {"not under its candidate folder",
       [](auto& r, Scene&) {
         const fs::path p = r.recovery_path;
         r.recovery_path = (p.parent_path().parent_path() / "0123456789abcdef0123456789abcdef" / p.filename()).string();
       },
       "recovery path does not match plan/candidate containment"},
      {"through ..",
       [](auto& r, Scene&) {
         const fs::path p = r.recovery_path;
         r.recovery_path = (p.parent_path().parent_path() / ".." / p.parent_path().parent_path().filename() /
                            r.candidate_id / p.filename())
                               .string();
       },
       "recovery path is not a plain absolute path"},
      {"inside the program's data",
       [](auto& r, Scene& s) {
         const fs::path p = r.recovery_path;
         const fs::path inside = s.dir / ".kelvanor" / p.parent_path().parent_path().filename() / r.candidate_id /
                                 p.filename();
         fs::create_directories(inside.parent_path());
         fs::rename(p, inside);
         r.recovery_path = inside.string();
       },
       "recovery path is protected; permanent deletion refused"},
      {"a link in place of the file",
       [](auto& r, Scene&) {
         fs::rename(r.recovery_path, r.recovery_path + ".real");
         fs::create_symlink(r.recovery_path + ".real", r.recovery_path);
       },
       "recovery item is not a regular file"},
      {"held open",
       [&](auto& r, Scene&) { holder = std::make_unique<kelvanor::testing::FileHolder>(r.recovery_path); },
       "permanent purge skipped because the file is open: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::string id = scene.file("d/x.log", "content");
    auto applied = scene.apply(scene.plan({id}), 0);
    ASSERT_TRUE(applied) << applied.error().display();
    c.change(applied->records[0], scene);
    reseal(*applied);
    const dc::CleanupActionRecord before = applied->records[0];
    const fs::path file = before.recovery_path;
    const auto kind = fs::symlink_status(file).type();
    auto report = dc::purge_cleanup_execution(*applied, applied->purge_token, true, scene.journal);
    holder.reset();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->status, Run::Partial);
    EXPECT_EQ(report->stale_count, 1u);
    ASSERT_EQ(report->records.size(), 1u);
    EXPECT_EQ(report->records[0].status, Status::Stale);
    EXPECT_TRUE(report->records[0].message.starts_with(c.reason)) << report->records[0].message;
    EXPECT_EQ(applied->records[0], before);
    EXPECT_EQ(fs::symlink_status(file).type(), kind);
  }
}

// A purge stopped between its intent and its outcome leaves "purge_pending".
TEST_F(Purge, InterruptedPurgesReconcile) {
  applied({"a.log", "b.log", "c.log"});
  for (auto& record : executed.records) record.status = Status::PurgePending;
  fs::remove(recovery(0));  // deleted before the stop
  // Record 1 still has its file: revalidated and deleted. Record 2 cannot be looked at: its
  // candidate folder is replaced by a link to itself.
  const fs::path folder = recovery(2).parent_path();
  fs::rename(folder, folder.string() + ".real");
  fs::create_directory_symlink(folder.filename(), folder);
  reseal(executed);
  auto report = purge();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->reconciled_count, 1u);
  EXPECT_EQ(report->deleted_count, 1u);
  EXPECT_EQ(report->stale_count, 1u);
  EXPECT_EQ(report->permanently_deleted_bytes, 11u);  // a reconciled item adds nothing
  EXPECT_EQ(report->records[0].message, "reconciled: recovery file is already absent");
  EXPECT_EQ(executed.records[0].status, Status::Purged);
  EXPECT_EQ(executed.records[0].message, "подтверждено завершение purge после прерванной записи журнала");
  EXPECT_EQ(executed.records[1].status, Status::Purged);
  // Only "not found" proves a deletion: the unreadable file is kept and still pending.
  EXPECT_EQ(report->records[2].status, Status::Stale);
  EXPECT_EQ(report->records[2].message, "recovery file unavailable: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(executed.records[2].status, Status::PurgePending);
  EXPECT_EQ(report->status, Run::Partial);
  // Once it can be read again, the next purge deletes it.
  fs::remove(folder);
  fs::rename(folder.string() + ".real", folder);
  auto next = purge();
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->deleted_count, 1u);
  EXPECT_EQ(executed.records[2].status, Status::Purged);
}

// The names in a candidate folder that a deletion gives its file for a moment.
std::vector<std::string> withdrawn_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const std::string& name : names_in_folder(folder)) {
    if (name.starts_with(dc::kWithdrawnPrefix)) out.push_back(name);
  }
  return out;
}

// The recovery file's name is exchanged for an unrelated file's right before the deletion,
// so the unrelated file is what takes the private name: it is examined there and put back,
// never deleted. Where the recovery name has been taken again meanwhile, it stays under the
// private name and the report and the journal say where.
TEST_F(Purge, AFileExchangedAtTheDeletionIsPutBackNeverDeleted) {
  KELVANOR_REQUIRE_FAULTS();
  for (const bool name_taken : {false, true}) {
    SCOPED_TRACE(name_taken ? "its name taken again" : "its name free");
    Scene scene;
    auto applied = scene.apply(scene.plan({scene.file("d/x.log", "planned")}), 0);
    ASSERT_TRUE(applied) << applied.error().display();
    const fs::path recovery = applied->records[0].recovery_path;
    const fs::path unrelated = scene.root / "u" / "x.log";
    write_file(unrelated, "unrelated");
    kelvanor::faults::set_fault(dc::PurgeFaultPoint::BeforeRemove,
                                run_at_hit(1, [&] { EXPECT_TRUE(exchange_names(recovery, unrelated)); }));
    kelvanor::faults::set_fault(dc::PurgeFaultPoint::Withdrawn, run_at_hit(1, [&] {
                                  if (name_taken) write_file(recovery, "newcomer");
                                }));
    auto report = dc::purge_cleanup_execution(*applied, applied->purge_token, true, scene.journal);
    kelvanor::faults::clear_faults();
    ASSERT_TRUE(report) << report.error().display();

    const auto hidden = withdrawn_names(recovery.parent_path());
    std::string message =
        "another file took the recovery file's name at the deletion (its name was exchanged); it was put back, and "
        "nothing was deleted";
    if (name_taken) {
      ASSERT_EQ(hidden.size(), 1u);
      EXPECT_EQ(read_file(recovery.parent_path() / hidden[0]), "unrelated");
      EXPECT_EQ(read_file(recovery), "newcomer");
      message = "another file took the recovery file's name at the deletion (its name was exchanged); its name was "
                "taken again, so it was left at " +
                (recovery.parent_path() / hidden[0]).string() + ", and nothing was deleted";
    } else {
      EXPECT_TRUE(hidden.empty());
      EXPECT_EQ(read_file(recovery), "unrelated");
    }
    EXPECT_EQ(read_file(unrelated), "planned");
    EXPECT_EQ(report->status, Run::Partial);
    EXPECT_EQ(report->deleted_count, 0u);
    EXPECT_EQ(report->stale_count, 1u);
    EXPECT_EQ(report->records[0].status, Status::Stale);
    EXPECT_EQ(report->records[0].message, message);
    EXPECT_EQ(applied->records[0].status, Status::MovedToRecovery);
    EXPECT_EQ(applied->records[0].message, message);
    EXPECT_EQ(dc::read_cleanup_execution_file(scene.journal).value(), *applied);
  }
}

// The private name is exchanged for another file's between its check and the removal, so
// the removal takes that file: there is no removal by file on Linux. The recovery file,
// held open, shows it kept its name: nothing claims it deleted, and the record says that
// another file was removed in its place and where the recovery file is (when its folder still
// holds it).
TEST_F(Purge, AFileRemovedInPlaceOfTheRecoveryFileIsReported) {
  KELVANOR_REQUIRE_FAULTS();
  for (const bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "exchanged with a file beside it" : "exchanged with a file elsewhere");
    Scene scene;
    auto applied = scene.apply(scene.plan({scene.file("d/x.log", "planned")}), 0);
    ASSERT_TRUE(applied) << applied.error().display();
    const fs::path recovery = applied->records[0].recovery_path;
    const fs::path folder = recovery.parent_path();
    const fs::path other = beside ? folder / "other.log" : scene.root / "u" / "other.log";
    write_file(other, "other");
    fs::path hidden;
    kelvanor::faults::set_fault(dc::PurgeFaultPoint::Examined, run_at_hit(1, [&] {
                                  hidden = folder / withdrawn_names(folder).at(0);
                                  EXPECT_TRUE(exchange_names(hidden, other));
                                }));
    auto report = dc::purge_cleanup_execution(*applied, applied->purge_token, true, scene.journal);
    kelvanor::faults::clear_faults();
    ASSERT_TRUE(report) << report.error().display();

    const std::string message =
        "another file was removed in place of the recovery file: the private name " + hidden.string() +
        " was exchanged for that file's right before the removal; the recovery file was not deleted and is " +
        (beside ? "now at " + other.string() : "no longer in " + folder.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(hidden)));  // the other file is gone
    EXPECT_EQ(read_file(other), "planned");
    EXPECT_EQ(report->status, Run::Failed);
    EXPECT_EQ(report->deleted_count, 0u);
    EXPECT_EQ(report->failed_count, 1u);
    EXPECT_EQ(report->permanently_deleted_bytes, 0u);
    EXPECT_EQ(report->records[0].status, Status::PurgeFailed);
    EXPECT_EQ(report->records[0].message, message);
    EXPECT_EQ(applied->records[0].status, Status::MovedToRecovery);
    EXPECT_EQ(applied->records[0].message, message);
    EXPECT_EQ(dc::read_cleanup_execution_file(scene.journal).value(), *applied);
  }
}

// A recovery file with another hard link loses only its recovery name: that is its deletion
// here, and the other name keeps the bytes.
TEST_F(Purge, AFileWithAnotherHardLinkKeepsIt) {
  applied({"a.log"});
  const fs::path other = dir / "kept.log";
  fs::create_hard_link(recovery(0), other);
  auto report = purge();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->records[0].status, Status::Purged);
  EXPECT_EQ(executed.records[0].status, Status::Purged);
  EXPECT_FALSE(fs::exists(fs::symlink_status(recovery(0))));
  EXPECT_EQ(read_file(other), "a.log bytes");
}

// A purge that stopped between giving its file the private name and deleting it: the next
// purge first puts the file back under the recovery name, then settles the record from what
// stands there. A file it cannot put back stays where it is, named in the report.
TEST_F(Purge, FilesAnInterruptedPurgeWithdrewGoBackFirst) {
  struct Case {
    const char* name;
    bool planned_withdrawn;  // else the planned file was exchanged away and an unrelated one withdrawn
    bool name_taken;
    Status status;           // of the journal record afterwards
    Status reported;
    std::string message;     // of the report record ({} is the private path)
  };
  const std::vector<Case> cases = {
      {"the planned file", true, false, Status::Purged, Status::Purged, "окончательно удалён"},
      {"an unrelated file", false, false, Status::PurgePending, Status::Stale,
       "recovery metadata or physical identity changed"},
      {"the planned file, its name taken", true, true, Status::PurgePending, Status::Stale,
       "an interrupted purge left {} under a private name and the recovery file's name is taken; nothing was deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    auto applied = scene.apply(scene.plan({scene.file("d/x.log", "planned")}), 0);
    ASSERT_TRUE(applied) << applied.error().display();
    const fs::path recovery = applied->records[0].recovery_path;
    const fs::path hidden = recovery.parent_path() / (std::string(dc::kWithdrawnPrefix) + std::string(32, 'a'));
    if (c.planned_withdrawn) {
      fs::rename(recovery, hidden);
    } else {
      fs::rename(recovery, scene.root / "elsewhere.log");
      write_file(hidden, "unrelated");
    }
    if (c.name_taken) write_file(recovery, "newcomer");
    applied->records[0].status = Status::PurgePending;
    reseal(*applied);

    auto report = dc::purge_cleanup_execution(*applied, applied->purge_token, true, scene.journal);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(applied->records[0].status, c.status);
    EXPECT_EQ(report->records[0].status, c.reported);
    EXPECT_EQ(report->records[0].message, fmt::format(fmt::runtime(c.message), hidden.string()));
    EXPECT_EQ(report->reconciled_count, 0u);  // nothing is taken for deleted that still exists
    if (c.status == Status::Purged) {
      EXPECT_TRUE(fs::is_empty(recovery.parent_path()));
    } else if (c.name_taken) {
      EXPECT_EQ(read_file(hidden), "planned");
      EXPECT_EQ(read_file(recovery), "newcomer");
    } else {
      EXPECT_TRUE(withdrawn_names(recovery.parent_path()).empty());
      EXPECT_EQ(read_file(recovery), "unrelated");
    }
  }
}

TEST_F(Purge, AFailedDeleteCanBeRetried) {
  KELVANOR_REQUIRE_FAULTS();
  applied({"a.log", "b.log"});
  kelvanor::faults::set_fault(dc::PurgeFaultPoint::BeforeRemove, [] { return EACCES; });
  auto failed = purge();
  ASSERT_TRUE(failed) << failed.error().display();
  EXPECT_EQ(failed->status, Run::Failed);
  EXPECT_EQ(failed->failed_count, 2u);
  EXPECT_EQ(failed->records[0].status, Status::PurgeFailed);
  EXPECT_EQ(failed->records[0].message, "Permission denied (os error 13)");
  EXPECT_EQ(executed.records[0].status, Status::MovedToRecovery);
  EXPECT_EQ(executed.records[0].message, "purge failed and can be retried: Permission denied (os error 13)");

  EXPECT_TRUE(fs::exists(recovery(0)));

  // One fails again and one is deleted now: partial; then the last one goes too.
  kelvanor::faults::set_fault(dc::PurgeFaultPoint::BeforeRemove,
                              [count = std::make_shared<int>(0)] { return ++*count == 1 ? EACCES : 0; });
  auto retried = purge();
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(retried->status, Run::Partial);
  EXPECT_EQ(retried->deleted_count, 1u);
  EXPECT_EQ(retried->failed_count, 1u);
  EXPECT_TRUE(fs::exists(recovery(0)));
  EXPECT_FALSE(fs::exists(recovery(1)));
  kelvanor::faults::clear_faults();
  auto last = purge();
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ(last->status, Run::Complete);
  EXPECT_FALSE(fs::exists(recovery(0)));
}

TEST_F(Purge, PendingMovesAreSettled) {
  applied({"a.log", "b.log"});
  fs::rename(recovery(1), source(1));  // the rename of record 1 never happened
  for (auto& record : executed.records) record.status = Status::RecoveryPending;
  reseal(executed);
  auto report = purge();
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->records.size(), 1u);
  EXPECT_EQ(report->deleted_count, 1u);
  EXPECT_FALSE(fs::exists(recovery(0)));
  EXPECT_EQ(executed.records[1].status, Status::Failed);
  EXPECT_EQ(read_file(source(1)), source(1).filename().string() + " bytes");
}

// A rollback that stopped after journaling a move back: purge deletes only a file still in
// the recovery area, and never one that may be back at its source.
TEST_F(Purge, PendingMovesBackAreSettled) {
  applied({"a.log", "b.log", "c.log"});
  fs::rename(recovery(1), source(1));  // moved back before the stop
  fs::rename(recovery(2), source(2));  // moved back, then changed at its source
  write_file(source(2), "changed");
  for (auto& record : executed.records) record.status = Status::RestorePending;
  reseal(executed);
  auto report = purge();
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->records.size(), 2u);  // the record confirmed restored is not purge's
  EXPECT_EQ(report->deleted_count, 1u);
  EXPECT_EQ(report->stale_count, 1u);
  EXPECT_EQ(report->records[1].message, dc::kRestoreUnconfirmed);
  EXPECT_FALSE(fs::exists(recovery(0)));
  EXPECT_EQ(executed.records[0].status, Status::Purged);
  EXPECT_EQ(executed.records[1].status, Status::Restored);
  EXPECT_EQ(executed.records[2].status, Status::RestorePending);
  EXPECT_EQ(read_file(source(1)), source(1).filename().string() + " bytes");
  EXPECT_EQ(read_file(source(2)), "changed");
}

TEST(PurgeFreeSpace, EachDiskCountsOnceUnderItsDeepestMount) {
  const std::vector<MountedVolume> volumes = {
      {"/", "ext4", 1000, 100}, {"/data", "ext4", 1000, 20}, {"/data", "tmpfs", 1000, 30}, {"/srv", "xfs", 1000, 7}};
  auto sum = [&](std::vector<fs::path> paths) { return dc::total_available_space(paths, volumes); };
  EXPECT_EQ(sum({"/data/a", "/data/b/c"}), 30u);  // the later of two equal mounts, once
  EXPECT_EQ(sum({"/data/a", "/srv/x", "/home/u"}), 137u);
  EXPECT_EQ(sum({"/database/x"}), 100u);  // "/data" is no prefix of "/database"
  EXPECT_EQ(sum({"relative/x"}), std::nullopt);
  EXPECT_EQ(sum({}), std::nullopt);
  EXPECT_EQ(dc::total_available_space(std::vector<fs::path>{"/x"}, std::vector<MountedVolume>{}), std::nullopt);
}

TEST(PurgeReport, PrettyFormWritesEveryMemberWithNulls) {
  dc::CleanupPurgeReport report;
  report.purge_id = "p";
  report.execution_id = "e";
  report.started_at = "s";
  report.finished_at = "f";
  report.free_space_after_bytes = 5;
  report.records.push_back({"c", "/r", Status::PurgeFailed, 3, "m"});
  report.limitations = {"l"};
  EXPECT_EQ(dc::purge_report_to_pretty(report).value(), R"({
  "schema_version": "1.4",
  "document_type": "cleanup_purge",
  "purge_id": "p",
  "execution_id": "e",
  "started_at": "s",
  "finished_at": "f",
  "status": "complete",
  "deleted_count": 0,
  "reconciled_count": 0,
  "stale_count": 0,
  "failed_count": 0,
  "permanently_deleted_bytes": 0,
  "free_space_before_bytes": null,
  "free_space_after_bytes": 5,
  "observed_reclaimed_bytes": 0,
  "records": [
    {
      "candidate_id": "c",
      "recovery_path": "/r",
      "status": "purge_failed",
      "allocated_bytes": 3,
      "message": "m"
    }
  ],
  "limitations": [
    "l"
  ]
})");
}

}  // namespace
