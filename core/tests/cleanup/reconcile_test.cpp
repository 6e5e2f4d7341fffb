// Trash reconciliation: each of the three states from real files, the records it never
// looks at, its one journal-level refusal, and that it changes nothing.
#include "disk_analyzer/cleanup/reconcile.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "cleanup/cleanup_fixtures.hpp"
#include "cleanup/scene.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
using kelvanor::testing::read_file;
using kelvanor::testing::cleanup::kFileTime;
using kelvanor::testing::cleanup::reseal;
using kelvanor::testing::cleanup::Scene;
using kelvanor::testing::cleanup::set_mtime;
using kelvanor::testing::cleanup::write_file;
using State = dc::TrashReconciliationState;

// Fixture that is also a Scene, so file, plan, apply, root, dir and journal come from Scene; gtest
// builds a fresh fixture for each test.
class Reconcile : public ::testing::Test, public Scene {
 protected:
  // Trash items whose moves an apply journaled but never confirmed (as after a crash right
  // after the intent): the files are all still in place at first.
  void pending(const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    // Every file gets the same nine-byte content, which is why each reconciled record later
    // reports logical_bytes of 9.
    for (const std::string& name : names) ids.push_back(file(name, "same size"));
    // Going by the comment, the test Trash refuses the moves, so apply succeeds and every file
    // remains at its source.
    auto applied = apply(plan(ids, dc::CleanupAction::MoveToSystemTrash));  // the test Trash refuses
    ASSERT_TRUE(applied) << applied.error().display();
    executed = *applied;
    // Marking each record TrashPending by hand gives the state a crash between intent and
    // confirmation would leave.
    for (auto& record : executed.records) record.status = dc::CleanupItemStatus::TrashPending;
    executed.trash_pending_count = executed.records.size();
    // Resealing after the edits is needed: inspection rejects an unresealed edit with "cleanup
    // journal integrity check failed", as the last test shows.
    reseal(executed);
  }
  // Finds the record by the final component of its source path, so each name given to pending must
  // be unique.
  const dc::TrashReconciliationRecord& for_file(const dc::TrashReconciliationReport& report, std::string_view name) {
    return *std::ranges::find_if(report.records,
                                 [&](const auto& r) { return fs::path(r.source_path).filename() == name; });
  }

  dc::CleanupExecutionReport executed;
};

TEST_F(Reconcile, ClassifiesEveryPendingRecord) {
  // Seven files, one for each outcome checked below.
  pending({"present.log", "gone.log", "edited.log", "folder.log", "recreated.log", "longer.log", "elsewhere.log"});
  auto path = [&](std::string_view name) { return root / name; };
  fs::remove(path("gone.log"));
  // Same length, different bytes, with the time then set to kFileTime; size and location still
  // match, so the expected message is the SHA-256 mismatch.
  write_file(path("edited.log"), "SAME SIZE");
  set_mtime(path("edited.log"), kFileTime);
  // A directory now occupies the path of a regular file.
  fs::remove(path("folder.log"));
  fs::create_directory(path("folder.log"));
  // Written while the original still exists, so it cannot reuse its inode; after the rename the
  // path holds nine bytes under another file ID.
  write_file(path("recreated.log.new"), "same size");  // made while the original exists
  fs::rename(path("recreated.log.new"), path("recreated.log"));
  // Fourteen bytes against the journal's nine, so the size check fails.
  write_file(path("longer.log"), "same size plus");
  for (auto& record : executed.records) {
    // A source outside the scene root fails the scope and protected-path check before the file is
    // looked at.
    if (fs::path(record.source_path).filename() == "elsewhere.log") record.source_path = "/outside/elsewhere.log";
  }
  reseal(executed);
  // Writes the resealed report to disk only so its bytes and mtime can be compared afterwards;
  // inspection itself reads the in-memory report.
  ASSERT_TRUE(dc::write_json_synced(journal, executed));
  const std::string journal_bytes = read_file(journal);
  struct stat before {};
  ASSERT_EQ(::stat(journal.c_str(), &before), 0);

  auto report = dc::inspect_pending_trash_execution(executed);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->document_type, "cleanup_reconciliation");
  EXPECT_EQ(report->execution_id, executed.execution_id);
  EXPECT_EQ(report->pending_count, 7u);
  EXPECT_EQ(report->original_present_count, 1u);
  EXPECT_EQ(report->source_missing_count, 1u);
  // Five mismatches: edited, folder, recreated, longer and elsewhere.
  EXPECT_EQ(report->source_mismatch_count, 5u);
  EXPECT_EQ(report->limitations,
            (std::vector<std::string>{"This inspection is read-only and never retries a Trash operation",
                                      "A missing source cannot prove that the operating system Trash still contains "
                                      "the file"}));
  const std::pair<std::string_view, std::pair<State, std::string_view>> expected[] = {
      {"present.log",
       {State::OriginalPresent, "исходный снимок полностью подтверждён и оставлен на месте; повтор не выполнялся"}},
      {"gone.log", {State::SourceMissing, "исходный путь отсутствует; проверьте системную Корзину вручную"}},
      {"edited.log", {State::SourceMismatch, "SHA-256 текущего файла не совпадает со снимком журнала"}},
      {"folder.log", {State::SourceMismatch, "исходный путь занят не исходным обычным файлом"}},
      {"recreated.log", {State::SourceMismatch, "file ID, каталог или размер не совпадает со снимком журнала"}},
      {"longer.log", {State::SourceMismatch, "file ID, каталог или размер не совпадает со снимком журнала"}},
      {"elsewhere.log",
       {State::SourceMismatch, "путь журнала не проходит текущую проверку области и protected policy"}},
  };
  for (const auto& [name, verdict] : expected) {
    SCOPED_TRACE(name);
    const auto& record = for_file(*report, name);
    EXPECT_EQ(record.state, verdict.first);
    EXPECT_EQ(record.message, verdict.second);
    // The byte count comes from the journal snapshot, so longer.log still reports 9.
    EXPECT_EQ(record.logical_bytes, 9u);
  }
  // Read-only: the journal file, its time and every record are as they were.
  struct stat after {};
  ASSERT_EQ(::stat(journal.c_str(), &after), 0);
  EXPECT_EQ(read_file(journal), journal_bytes);
  // Nanoseconds as well as seconds, so even a rewrite of identical bytes would show.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(read_file(path("present.log")), "same size");
}

TEST_F(Reconcile, LooksOnlyAtPendingTrashMoves) {
  pending({"a.log", "b.log"});
  // Two records excluded for different reasons: a non-Trash action and a status that is no longer
  // pending.
  executed.records[0].action = dc::CleanupAction::MoveToRecovery;  // pending, but not a Trash move
  executed.records[1].status = dc::CleanupItemStatus::Failed;
  // Count lowered to match the records before resealing.
  executed.trash_pending_count = 0;
  reseal(executed);
  auto report = dc::inspect_pending_trash_execution(executed);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->pending_count, 0u);
  EXPECT_TRUE(report->records.empty());
  EXPECT_EQ(report->original_present_count + report->source_missing_count + report->source_mismatch_count, 0u);
}

TEST_F(Reconcile, RefusesJournalsWithoutUsableScopeRoots) {
  pending({"a.log"});
  // Both an empty root list and a relative root must be refused.
  for (const std::vector<std::string>& roots : {std::vector<std::string>{}, std::vector<std::string>{"relative"}}) {
    dc::CleanupExecutionReport copy = executed;
    copy.scope_roots = roots;
    // With nothing pending, the refusal is shown to come from the journal's roots and not from any
    // record.
    copy.records[0].status = dc::CleanupItemStatus::Failed;  // nothing pending
    copy.trash_pending_count = 0;
    reseal(copy);
    auto report = dc::inspect_pending_trash_execution(copy);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "cleanup journal contains invalid scope roots");
  }
  // Changed without resealing, so the integrity check fails before any other check.
  executed.records[0].message = "edited";  // not resealed
  auto edited = dc::inspect_pending_trash_execution(executed);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), "cleanup journal integrity check failed");
}

}  // namespace
