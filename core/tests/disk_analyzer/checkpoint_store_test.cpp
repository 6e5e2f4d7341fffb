// The checkpoint store: create, open with its backup restore, the three record operations,
// and what is on disk after a step of a replace fails.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "disk_analyzer/checkpoint_fixtures.hpp"
#include "platform/uuid.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dm = kelvanor::disk_analyzer::models;
using namespace kelvanor::disk_analyzer::checkpoint;
using kelvanor::KelvanorError;
using kelvanor::testing::read_file;
using kelvanor::testing::names_in_folder;
using kelvanor::testing::TempDir;
using kelvanor::testing::disk::sample_event;
using kelvanor::testing::disk::sample_inventory;
using kelvanor::testing::disk::sample_report;
using kelvanor::testing::disk::Version;
using kelvanor::testing::disk::write_document;
using Phase = CheckpointPhase;
using Point = AnalysisCheckpointStore::FaultPoint;

// Every store in these tests is created with this config, and CreateWrites compares the stored
// config to a fresh call, so the function must give the same value each time.
dm::AnalysisConfig test_config() {
  dm::AnalysisConfig config;
  config.paths = {"/data/Анна"};
  config.resource_budget = {1'000'000, 1'800, 21'474'836'480};
  return config;
}

// Creates a store at the given path, and fails the test if creation fails.
AnalysisCheckpointStore created(const fs::path& path) {
  auto store = AnalysisCheckpointStore::create(path, test_config());
  EXPECT_TRUE(store) << store.error().display();
  return std::move(*store);
}

// Opens the path from scratch and returns the checkpoint it holds. After a failed open it returns
// an empty document, so the caller's comparison fails as well.
AnalysisCheckpoint opened(const fs::path& path) {
  auto store = AnalysisCheckpointStore::open(path);
  EXPECT_TRUE(store) << store.error().display();
  return store ? store->checkpoint : AnalysisCheckpoint{};
}

// Expects open to fail and returns its display text.
std::string open_error(const fs::path& path) {
  auto store = AnalysisCheckpointStore::open(path);
  EXPECT_FALSE(store);
  return store ? std::string() : store.error().display();
}

// The event carries the store's own session so that it passes the progress check. Sequence and
// elapsed time are the values the tests vary.
dm::ProgressEvent event_of(const AnalysisCheckpointStore& store, uint64_t sequence, uint64_t elapsed_ms) {
  dm::ProgressEvent event = sample_event();
  event.session_id = store.checkpoint.session_id;
  event.sequence = sequence;
  event.elapsed_ms = elapsed_ms;
  return event;
}

// Session and config come from the store's envelope, as the envelope check requires. The duration
// becomes the new active time when the report is recorded.
dm::AnalysisReport report_of(const AnalysisCheckpointStore& store, uint64_t duration_ms) {
  dm::AnalysisReport report = sample_report();
  report.session_id = store.checkpoint.session_id;
  report.config = store.checkpoint.config;
  report.duration_ms = duration_ms;
  return report;
}

TEST(CheckpointStore, CreateWritesAPreparedCheckpointUnderNewFolders) {
  TempDir dir;
  // Neither folder exists yet, so create makes both.
  const fs::path path = dir / "new/deeper/analysis.checkpoint.json";
  const AnalysisCheckpointStore store = created(path);
  const AnalysisCheckpoint& d = store.checkpoint;
  EXPECT_EQ(store.path, path);
  EXPECT_EQ(d.phase, Phase::Prepared);
  // Both identifiers are fresh version-4 UUIDs in the 36-character hyphenated form, and they
  // differ from each other.
  EXPECT_EQ(kelvanor::platform::uuid::parse(d.checkpoint_id)->version(), 4);
  EXPECT_EQ(kelvanor::platform::uuid::parse(d.session_id)->version(), 4);
  EXPECT_EQ(d.checkpoint_id.size(), 36u);
  EXPECT_NE(d.checkpoint_id, d.session_id);
  // The times are written in UTC with an explicit +00:00 offset, and all three start out equal.
  EXPECT_TRUE(d.created_at.ends_with("+00:00")) << d.created_at;
  EXPECT_EQ(d.updated_at, d.created_at);
  EXPECT_EQ(d.started_at, d.created_at);
  EXPECT_EQ(d.active_elapsed_ms, 0u);
  EXPECT_EQ(d.config, test_config());
  EXPECT_EQ(d.rule_set, dm::RuleSetDescriptor::current());
  EXPECT_FALSE(d.last_progress || d.inventory || d.final_report);
  EXPECT_EQ(opened(path), d);
  // Only the checkpoint is left in its folder: no temporary file and no backup.
  EXPECT_EQ(names_in_folder(path.parent_path()), std::set<std::string>{"analysis.checkpoint.json"});
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CheckpointStore, CreateRefusesAnOccupiedOrRelativePath) {
  TempDir dir;
  dir.write("file.json", "keep");
  fs::create_directory(dir / "folder.json");
  // A dangling link counts as an occupied name. Create does not follow it, so its target is never
  // made.
  fs::create_symlink(dir / "nowhere", dir / "dangling.json");
  for (const char* name : {"file.json", "folder.json", "dangling.json"}) {
    const auto store = AnalysisCheckpointStore::create(dir / name, test_config());
    ASSERT_FALSE(store) << name;
    EXPECT_EQ(store.error().display(),
              "Configuration error: disk analysis checkpoint already exists; use --resume-checkpoint: " +
                  (dir / name).string());
  }
  EXPECT_EQ(read_file(dir / "file.json"), "keep");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(names_in_folder(dir.path()), (std::set<std::string>{"file.json", "folder.json", "dangling.json"}));

  // A relative path is refused by both create and open before anything is made.
  const auto relative = AnalysisCheckpointStore::create("analysis.checkpoint.json", test_config());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().display(), "Configuration error: disk analysis checkpoint path must be absolute");
  EXPECT_FALSE(fs::exists("analysis.checkpoint.json"));
  EXPECT_EQ(AnalysisCheckpointStore::open("analysis.checkpoint.json").error().display(),
            "Configuration error: disk analysis checkpoint path must be absolute");
}

TEST(CheckpointStore, ATextThatCannotBeSealedTouchesNothing) {
  TempDir dir;
  dm::AnalysisConfig config = test_config();
  // Sealing fails on this path before any folder is made, so sub never appears.
  config.paths = {"/data/\xff"};
  const auto store = AnalysisCheckpointStore::create(dir / "sub/c.json", config);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), KelvanorError::Kind::Parse);
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(CheckpointStore, RecordsEveryPhaseAndReadsItBack) {
  TempDir dir;
  const fs::path path = dir / "c.json";
  AnalysisCheckpointStore store = created(path);
  const AnalysisCheckpoint first = store.checkpoint;

  // The event and the active time are passed separately. The file is rewritten and reads back
  // equal to the checkpoint in memory.
  ASSERT_TRUE(store.record_progress(event_of(store, 7, 120), 150));
  EXPECT_EQ(store.checkpoint.last_progress, event_of(store, 7, 120));
  EXPECT_EQ(store.checkpoint.active_elapsed_ms, 150u);
  EXPECT_EQ(opened(path), store.checkpoint);

  // Recording the inventory moves the checkpoint to InventoryComplete and writes the payload to
  // the file, while the copy in memory stays without it.
  ASSERT_TRUE(store.record_inventory(sample_inventory(), 400));
  EXPECT_EQ(store.checkpoint.phase, Phase::InventoryComplete);
  EXPECT_FALSE(store.checkpoint.inventory) << "the file keeps the inventory, memory does not";
  AnalysisCheckpoint with_inventory = opened(path);
  EXPECT_EQ(with_inventory.inventory, sample_inventory());
  EXPECT_EQ(with_inventory.last_progress, event_of(store, 7, 120)) << "kept until completion";
  EXPECT_EQ(with_inventory.active_elapsed_ms, 400u);

  // Progress after the inventory is dropped: nothing changes, nothing is written.
  const std::string bytes = read_file(path);
  const AnalysisCheckpoint before = store.checkpoint;
  ASSERT_TRUE(store.record_progress(event_of(store, 8, 500), 500));
  EXPECT_EQ(store.checkpoint, before);
  EXPECT_EQ(read_file(path), bytes);

  // Completion drops progress and the inventory and sets the active time to the report's duration,
  // 900 here.
  ASSERT_TRUE(store.record_complete(report_of(store, 900)));
  AnalysisCheckpoint complete = opened(path);
  EXPECT_EQ(complete.phase, Phase::Complete);
  EXPECT_EQ(complete.active_elapsed_ms, 900u);
  EXPECT_FALSE(complete.last_progress || complete.inventory);
  EXPECT_EQ(complete.final_report, report_of(store, 900));
  // completed_report gives the report only once the checkpoint is complete, as
  // CompletesStraightFromPrepared shows for the prepared phase.
  EXPECT_EQ(store.completed_report(), report_of(store, 900));

  // Completing again replaces the report; the envelope never changes.
  ASSERT_TRUE(store.record_complete(report_of(store, 950)));
  complete = opened(path);
  EXPECT_EQ(complete.final_report, report_of(store, 950));
  for (const AnalysisCheckpoint* d : {&with_inventory, &complete}) {
    EXPECT_EQ(d->checkpoint_id, first.checkpoint_id);
    EXPECT_EQ(d->session_id, first.session_id);
    EXPECT_EQ(d->created_at, first.created_at);
    EXPECT_EQ(d->started_at, first.started_at);
    EXPECT_EQ(d->config, first.config);
  }
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"c.json"}) << "no backup or temporary file stays";
  // It lists the user's files: created and replaced for its owner alone.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CheckpointStore, CompletesStraightFromPrepared) {
  TempDir dir;
  AnalysisCheckpointStore store = created(dir / "c.json");
  ASSERT_TRUE(store.record_progress(event_of(store, 1, 10), 10));
  // Still prepared, so there is no report yet.
  EXPECT_FALSE(store.completed_report());
  ASSERT_TRUE(store.record_complete(report_of(store, 20)));
  const AnalysisCheckpoint d = opened(dir / "c.json");
  EXPECT_EQ(d.phase, Phase::Complete);
  EXPECT_FALSE(d.last_progress);
  EXPECT_EQ(d.final_report, report_of(store, 20));
}

TEST(CheckpointStore, OpenRestoresALoneBackup) {
  TempDir dir;
  const fs::path path = dir / "c.json";
  // Only the backup exists. Open restores it under the checkpoint's name, so afterwards the folder
  // holds just c.json.
  write_document(dir / "c.json.previous", kelvanor::testing::disk::sample_checkpoint(Phase::InventoryComplete));
  EXPECT_EQ(opened(path), kelvanor::testing::disk::sample_checkpoint(Phase::InventoryComplete));
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"c.json"});
}

TEST(CheckpointStore, OpenNeverUsesABackupInPlaceOfADamagedCheckpoint) {
  TempDir dir;
  const fs::path path = dir / "c.json";
  const fs::path backup = dir / "c.json.previous";
  write_document(backup, kelvanor::testing::disk::sample_checkpoint());
  const std::string backup_bytes = read_file(backup);

  // With no checkpoint and no missing.json.previous beside it, open returns the system's error.
  EXPECT_EQ(open_error(dir / "missing.json"), "IO error: No such file or directory (os error 2)");

  // A damaged checkpoint is reported even though a good backup is there, and the backup's bytes
  // are left untouched.
  dir.write("c.json", "{");
  EXPECT_TRUE(open_error(path).starts_with("Parse error: invalid disk analysis checkpoint JSON: ")) << open_error(path);
  EXPECT_EQ(read_file(backup), backup_bytes);

  // Missing checkpoint, damaged backup: the backup stays where it is.
  fs::remove(path);
  AnalysisCheckpoint tampered = kelvanor::testing::disk::sample_checkpoint();
  tampered.active_elapsed_ms += 1;
  fs::remove(backup);
  write_document(backup, tampered);
  // Changing the active time breaks the backup's seal, so open refuses the backup and moves
  // nothing.
  EXPECT_EQ(open_error(path), "Configuration error: disk analysis checkpoint integrity check failed");
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"c.json.previous"});

  // A backup that is a folder or a link is refused by name.
  fs::remove(backup);
  fs::create_directory(backup);
  // The message names the backup path, not the checkpoint's own path.
  EXPECT_EQ(open_error(path), "Configuration error: checkpoint destination is not a regular file: " + backup.string());
  fs::remove(backup);
  write_document(dir / "elsewhere.json", kelvanor::testing::disk::sample_checkpoint());
  fs::create_symlink(dir / "elsewhere.json", backup);
  EXPECT_EQ(open_error(path), "Configuration error: checkpoint destination is not a regular file: " + backup.string());
  // The link stays in place.
  EXPECT_TRUE(fs::is_symlink(backup));
}

TEST(CheckpointStore, ReplaceRefusesWhatIsNoLongerTheCheckpointFile) {
  TempDir dir;
  const fs::path path = dir / "c.json";
  AnalysisCheckpointStore store = created(path);

  // Deleted by someone else: the look-up fails and no file appears.
  fs::remove(path);
  // The store looks the file up before it replaces it. A deleted checkpoint therefore fails with
  // the system's error, and no new file appears.
  const auto gone = store.record_progress(event_of(store, 1, 1), 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "IO error: No such file or directory (os error 2)");
  EXPECT_TRUE(names_in_folder(dir.path()).empty());

  // A folder or a link at the name is never replaced or written through.
  fs::create_directory(path);
  EXPECT_EQ(store.record_progress(event_of(store, 1, 1), 1).error().display(),
            "Configuration error: checkpoint destination is not a regular file: " + path.string());
  fs::remove(path);
  dir.write("target.json", "someone else's");
  fs::create_symlink(dir / "target.json", path);
  // The link is not written through: its target keeps its text, and only the two names remain.
  EXPECT_EQ(store.record_inventory(sample_inventory(), 1).error().display(),
            "Configuration error: checkpoint destination is not a regular file: " + path.string());
  EXPECT_EQ(read_file(dir / "target.json"), "someone else's");
  EXPECT_EQ(names_in_folder(dir.path()), (std::set<std::string>{"c.json", "target.json"}));
  // A failed record keeps what it set in memory.
  EXPECT_EQ(store.checkpoint.inventory, sample_inventory());
}

TEST(CheckpointStore, AStaleBackupIsReplacedByTheNextWrite) {
  TempDir dir;
  AnalysisCheckpointStore store = created(dir / "c.json");
  // Leftover text at the backup name is removed by the next replace rather than blocking it.
  dir.write("c.json.previous", "left by an interrupted replace");
  ASSERT_TRUE(store.record_progress(event_of(store, 1, 1), 1));
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"c.json"});
}

TEST(CheckpointStore, ArtifactsOfANameThatIsNotUtf8UseTheDefaultName) {
  const fs::path odd = "/data/run/\xff\xfe.json";
  // For a name that is not valid UTF-8, the backup and the temporary file are named after the
  // default checkpoint name in the same folder.
  EXPECT_EQ(checkpoint_backup_path(odd), "/data/run/analysis.checkpoint.json.previous");
  EXPECT_EQ(checkpoint_temp_path(odd, "0123"), "/data/run/.analysis.checkpoint.json.0123.tmp");
  EXPECT_EQ(checkpoint_backup_path("/data/run/c.json"), "/data/run/c.json.previous");
  // The temporary name is a dot, the checkpoint name, the token and then .tmp. For c.json and the
  // token ab this gives .c.json.ab.tmp.
  EXPECT_EQ(checkpoint_temp_path("/data/run/c.json", "ab"), "/data/run/.c.json.ab.tmp");

  TempDir dir;
  // A store under such a name still writes, and the replace leaves no artifact behind.
  AnalysisCheckpointStore store = created(dir / "\xff.json");
  ASSERT_TRUE(store.record_progress(event_of(store, 1, 1), 1));
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"\xff.json"});
}

// ---- A step of a replace fails -------------------------------------------------------------

struct FailedStep {
  std::string name;
  std::vector<Point> failing;  // each returns EIO
  bool succeeds = false;       // the failure is one the store may ignore
  // Whether a hidden temporary file of the failed step is expected to remain.
  bool temp_left = false;
  bool backup_left = false;
  // With the default values the checkpoint stays where it was and the old version opens.
  bool checkpoint_left = true;
  // Per the table, the new version opens only when the flush fails, after the new file is in
  // place, and when the backup deletion fails.
  Version opens = Version::Old;
};

void PrintTo(const FailedStep& c, std::ostream* os) { *os << c.name; }

class CheckpointReplaceFailure : public ::testing::TestWithParam<FailedStep> {};

TEST_P(CheckpointReplaceFailure, LeavesAVersionThatOpens) {
  KELVANOR_REQUIRE_FAULTS();
  const FailedStep& c = GetParam();
  TempDir dir;
  const fs::path path = dir / "c.json";
  AnalysisCheckpointStore store = created(path);
  // One progress record goes in first, so the old version, the one expected after a failed
  // replace, differs from the freshly created file.
  ASSERT_TRUE(store.record_progress(event_of(store, 1, 10), 10));
  const AnalysisCheckpoint old_version = store.checkpoint;

  // Each listed point fails with EIO during this one record. The faults are cleared straight
  // after, so the later open and writes run normally.
  for (const Point point : c.failing) kelvanor::faults::set_fault(point, [] { return EIO; });
  const auto recorded = store.record_inventory(sample_inventory(), 20);
  kelvanor::faults::clear_faults();
  if (c.succeeds) {
    EXPECT_TRUE(recorded) << recorded.error().display();
  } else {
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().display(), "IO error: Input/output error (os error 5)");
    EXPECT_EQ(store.checkpoint.inventory, sample_inventory()) << "memory keeps the change";
  }

  const auto names = names_in_folder(dir.path());
  EXPECT_EQ(names.contains("c.json"), c.checkpoint_left);
  EXPECT_EQ(names.contains("c.json.previous"), c.backup_left);
  const bool temp = std::ranges::any_of(names, [](const std::string& n) {
    // The temporary file's name is ".c.json.", a 32-character token, then ".tmp". ".c.json..tmp"
    // has 12 characters, so a match is 44 characters long.
    return n.starts_with(".c.json.") && n.ends_with(".tmp") && n.size() == std::string(".c.json..tmp").size() + 32;
  });
  EXPECT_EQ(temp, c.temp_left);

  const AnalysisCheckpoint found = opened(path);
  if (c.opens == Version::Old) {
    EXPECT_EQ(found, old_version);
  } else {
    EXPECT_EQ(found.phase, Phase::InventoryComplete);
    EXPECT_EQ(found.inventory, sample_inventory());
  }

  // The analysis goes on from what it opened; the next write leaves only the checkpoint and
  // the temporary file of the failed step, which the store never deletes.
  auto resumed = AnalysisCheckpointStore::open(path);
  ASSERT_TRUE(resumed);
  // Completing from whatever was opened must succeed in every case. Afterwards no backup remains,
  // and at most the temporary file of the failed step stays beside the checkpoint.
  ASSERT_TRUE(resumed->record_complete(report_of(*resumed, resumed->checkpoint.active_elapsed_ms + 5)));
  auto after = names_in_folder(dir.path());
  EXPECT_FALSE(after.contains("c.json.previous"));
  EXPECT_EQ(after.size(), c.temp_left ? 2u : 1u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Steps, CheckpointReplaceFailure, ::testing::Values(
    FailedStep{"Write", {Point::BeforeWrite}},
    FailedStep{"StaleBackupRemoval", {Point::BeforeBackupRemoval}, false, true},
    FailedStep{"MoveToBackup", {Point::BeforeMoveToBackup}, false, true},
    FailedStep{"MoveIntoPlace", {Point::BeforeMoveIntoPlace}, false, true},
    FailedStep{"MoveIntoPlaceAndBack", {Point::BeforeMoveIntoPlace, Point::BeforeMoveBack}, false, true, true, false},
    FailedStep{"FolderFlush", {Point::BeforeFolderFlush}, false, false, true, true, Version::New},
    FailedStep{"BackupDeletion", {Point::BeforeBackupDeletion}, true, false, true, true, Version::New}),
    [](const ::testing::TestParamInfo<FailedStep>& info) { return info.param.name; });
// clang-format on

// ---- Files the inventory cannot keep ---------------------------------------------------------

TEST(UnstorablePath, OnlyAPathThatIsNotUtf8IsLeftOut) {
  // A valid UTF-8 path, even with non-ASCII letters, gives no issue.
  EXPECT_FALSE(unstorable_path_issue("/data/Анна/report.docx"));
  const auto issue = unstorable_path_issue("/data/\xff\xfe/a.bin");
  ASSERT_TRUE(issue);
  // Each invalid byte becomes U+FFFD, written in UTF-8 as EF BF BD, so the issue's path can be
  // stored and sealed.
  EXPECT_EQ(issue->path, "/data/\xEF\xBF\xBD\xEF\xBF\xBD/a.bin");
  EXPECT_EQ(issue->code, "path_not_utf8");
  EXPECT_FALSE(issue->message.empty());

  // Why: a record under such a path cannot be stored, so the inventory write would fail.
  TempDir dir;
  AnalysisCheckpointStore store = created(dir / "c.json");
  InventoryCheckpoint inventory = sample_inventory();
  inventory.file_records[0].path = "/data/\xff\xfe/a.bin";
  const auto refused = store.record_inventory(inventory, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KelvanorError::Kind::Parse);
  // The refused inventory leaves the file in the prepared phase.
  EXPECT_EQ(opened(dir / "c.json").phase, Phase::Prepared);
}

}  // namespace
