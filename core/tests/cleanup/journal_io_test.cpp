// Journal verification (every refusal in its order, resealed where the change must pass the
// seal) and the durable writes: the first write, the replace with its previous copy and
// temporary file, and the fallback to that copy when the journal cannot be read.
#include "base/ascii.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "cleanup/cleanup_fixtures.hpp"
#include "common/digest.hpp"
#include "disk_analyzer/cleanup/support.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;
using kelvanor::testing::cleanup::reseal;
using kelvanor::testing::cleanup::sealed_journal;
using Status = dc::CleanupItemStatus;

// One row of the verification table: an edit applied to a freshly sealed journal, whether the seal
// is recomputed after that edit, and the exact refusal message expected, with an empty message
// meaning the journal must verify.
struct JournalEditCase {
  const char* name;
  std::function<void(dc::CleanupExecutionReport&)> edit;
  bool resealed;
  std::string error;  // empty: verifies
};

// Each constant is the message of one verify_execution check. Resealed rows get past the integrity
// check, so the refusal reported is the later check their edit breaks. Rows left unsealed stop at
// integrity.
TEST(JournalVerification, EveryRefusalInOrder) {
  const std::string schema = "unsupported cleanup execution schema or document type";
  const std::string integrity = "cleanup journal integrity check failed";
  const std::string identifiers = "cleanup journal identifiers or item count are invalid";
  const std::string pending = "cleanup journal Trash pending count is inconsistent";
  const std::string tokens = "cleanup journal confirmation tokens or retention time are invalid";
  // Marks the second record as waiting in Trash. Later rows show when trash_pending_count must
  // count such a record.
  auto pend = [](dc::CleanupExecutionReport& j) { j.records[1].status = Status::TrashPending; };
  // 1.0 verifies once resealed, while 1.5, 1.40 and 2.0 are refused. A plan's document type is
  // refused with the same schema message. The braced upper-case execution ID passes the identifier
  // check and is refused only at the token check.
  const JournalEditCase cases[] = {
      {"valid", [](auto&) {}, false, ""},
      {"schema 1.0", [](auto& j) { j.schema_version = "1.0"; }, true, ""},
      {"schema 1.5", [](auto& j) { j.schema_version = "1.5"; }, true, schema},
      {"schema 1.40", [](auto& j) { j.schema_version = "1.40"; }, true, schema},
      {"schema 2.0", [](auto& j) { j.schema_version = "2.0"; }, true, schema},
      {"type of a plan", [](auto& j) { j.document_type = "cleanup_plan"; }, true, schema},
      {"a message edited", [](auto& j) { j.records[0].message = "edited"; }, false, integrity},
      {"digest in upper case",
       [](auto& j) {
         // Only the case of the stored digest changes, and no reseal follows, yet integrity fails:
         // the digest text is compared exactly.
         kelvanor::common::ascii::upper_in_place(j.integrity_sha256);
       },
       false, integrity},
      {"execution ID not a UUID", [](auto& j) { j.execution_id = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1"; }, true,
       identifiers},
      {"plan ID not a UUID", [](auto& j) { j.plan_id = "plan"; }, true, identifiers},
      {"execution ID in braces, upper case",
       [](auto& j) { j.execution_id = "{9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A}"; }, true, tokens},
      {"count one short", [](auto& j) { j.planned_count = 1; }, true, identifiers},
      {"pending record not counted", pend, true, pending},
      {"pending record counted",
       [&](auto& j) {
         // Counting the one pending Trash record makes the same edit verify.
         pend(j);
         j.trash_pending_count = 1;
       },
       true, ""},
      {"pending recovery record not counted by Trash",
       [](auto& j) {
         // With the record not counted as a Trash item, leaving trash_pending_count at zero still
         // verifies.
         j.records[0].status = Status::TrashPending;  // a recovery item: not a Trash action
       },
       true, ""},
      {"schema 1.2 skips the pending count",
       [&](auto& j) {
         pend(j);
         // Under schema 1.2 an uncounted pending record verifies, so the pending-count check is
         // skipped for that version.
         j.schema_version = "1.2";
       },
       true, ""},
      {"tokens in lower case",
       [](auto& j) {
         // Both suffixes are lower-case hex and are refused as a token error. Swapping the two
         // tokens in the next row is refused the same way.
         j.rollback_token = "ROLLBACK-9f8e7d6c5b4a";
         j.purge_token = "PURGE-9f8e7d6c5b4a";
       },
       true, tokens},
      {"tokens swapped",
       [](auto& j) { std::swap(j.rollback_token, j.purge_token); }, true, tokens},
      {"purge time with Z, in the past", [](auto& j) { j.purge_available_at = "1999-01-01T00:00:00Z"; }, true, ""},
      {"purge time unparsable", [](auto& j) { j.purge_available_at = "next week"; }, true, tokens},
  };
  // Every case starts from a new sealed journal, so no edit carries over to the next row.
  for (const JournalEditCase& c : cases) {
    SCOPED_TRACE(c.name);
    dc::CleanupExecutionReport journal = sealed_journal();
    c.edit(journal);
    // Recomputing the digest after the edit lets the integrity check pass, so the later checks see
    // the change.
    if (c.resealed) reseal(journal);
    const auto verified = dc::verify_execution(journal);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().display();
    } else {
      ASSERT_FALSE(verified);
      // Every refusal here is of the Config kind, and its message must match in full.
      EXPECT_EQ(verified.error().kind(), kelvanor::KelvanorError::Kind::Config);
      EXPECT_EQ(verified.error().message(), c.error);
    }
  }
}

TEST(JournalWrites, FirstWriteThenReplacesKeepThePreviousVersion) {
  TempDir dir;
  // The folders deep and er do not exist yet, so the first write must create them.
  const fs::path path = dir / "deep" / "er" / "exec.json";
  dc::CleanupExecutionReport journal = sealed_journal();
  ASSERT_TRUE(dc::write_json_synced_new(path, journal));
  // The file holds the pretty JSON form followed by a single newline.
  EXPECT_EQ(read_file(path), dc::execution_to_pretty(journal).value() + "\n");
  EXPECT_FALSE(fs::exists(dc::journal_backup_path(path)));
  // A second first write never replaces.
  const auto again = dc::write_json_synced_new(path, journal);
  ASSERT_FALSE(again);
  // The create-only write refuses a file that already exists, with an already-exists error,
  // instead of overwriting it.
  EXPECT_TRUE(kelvanor::platform::files::is_already_exists(again.error()));

  const std::string first = read_file(path);
  journal.records[0].message = "second";
  reseal(journal);
  // Each replace keeps the current journal as the previous copy. After the second and third
  // versions, the copy therefore holds the second.
  ASSERT_TRUE(dc::write_json_synced(path, journal));
  journal.records[0].message = "third";
  reseal(journal);
  ASSERT_TRUE(dc::write_json_synced(path, journal));
  EXPECT_EQ(dc::read_cleanup_execution_file(path).value(), journal);
  EXPECT_EQ(dc::read_cleanup_execution_file(dc::journal_backup_path(path)).value().records[0].message, "second");
  std::vector<std::string> names;
  // The listing shows that no temporary file outlives a successful replace: only the journal and
  // its one previous copy remain.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"exec.json", "exec.json.previous"}));
}

// A sealing write encodes the journal once and lays the compact text out by itself: the
// file must hold exactly the pretty form of the sealed journal, whatever its texts hold.
TEST(JournalWrites, ASealingWriteHoldsThePrettyFormOfTheSealedJournal) {
  TempDir dir;
  const fs::path path = dir / "exec.json";
  dc::CleanupExecutionReport journal = sealed_journal();
  journal.scope_roots.clear();  // an empty list
  // The message mixes JSON-special characters, a raw tab and newline, and non-ASCII letters. The
  // written text must still match the pretty form exactly.
  journal.records[0].message = R"(quote " backslash \ {[,:]} "" "" tab	 line
feed ünïcode)";
  journal.records[1].trash_provider.reset();
  // The stale digest must not reach the file, because the sealing write recomputes it.
  journal.integrity_sha256 = "stale";
  // An unedited journal is written first, so the sealing write is a replace and leaves that
  // version as the previous copy.
  ASSERT_TRUE(dc::write_json_synced_new(path, sealed_journal()));
  ASSERT_TRUE(dc::seal_and_write_json_synced(path, journal));
  // The sealing write stores the recomputed digest back into the caller's journal.
  EXPECT_EQ(journal.integrity_sha256, dc::calculate_execution_integrity(journal).value());
  EXPECT_EQ(read_file(path), dc::execution_to_pretty(journal).value() + "\n");
  EXPECT_EQ(dc::read_cleanup_execution_file(path).value(), journal);
  // The previous copy is the unedited journal from the first write.
  EXPECT_EQ(read_file(dc::journal_backup_path(path)), dc::execution_to_pretty(sealed_journal()).value() + "\n");
}

// Batches start at one item and grow with the items done, at least a sixteenth of the run.
TEST(JournalWrites, BatchesGrowWithTheItemsDone) {
  struct Case {
    size_t done, total, size;
  };
  // The cases fit this rule: the size is the larger of done and total divided by 16 rounded up,
  // capped at the items left. For example, 0 of 17 gives 2, 11 of 160 gives 11, 100 of 160 gives
  // 60 because only 60 remain, and 1 of 1 gives 0.
  const Case cases[] = {
      {0, 1, 1},   {1, 1, 0},    {0, 4, 1},     {1, 4, 1},     {2, 4, 2},      {3, 4, 1},
      {0, 16, 1},  {0, 17, 2},   {0, 160, 10},  {10, 160, 10}, {11, 160, 11},  {80, 160, 80},
      {100, 160, 60}, {0, 100'000, 6'250}, {50'000, 100'000, 50'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dc::next_batch_size(c.done, c.total), c.size) << c.done << " of " << c.total;
  }
}

TEST(JournalWrites, AReplaceWithoutAJournalMakesNoCopy) {
  TempDir dir;
  const fs::path path = dir / "exec.json";
  // With no journal at the path, the replacing write still creates it and has nothing to keep as a
  // previous copy.
  ASSERT_TRUE(dc::write_json_synced(path, sealed_journal()));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_FALSE(fs::exists(dc::journal_backup_path(path)));
}

TEST(JournalWrites, SideFileNames) {
  // The previous copy's name is the journal's full name with .previous appended, in the same
  // folder.
  EXPECT_EQ(dc::journal_backup_path("/j/exec.json"), fs::path("/j/exec.json.previous"));
  EXPECT_EQ(dc::journal_backup_path("exec.json"), fs::path("exec.json.previous"));
  // A file name that is not valid UTF-8, here because of byte 0xFF, is replaced by
  // cleanup-journal.json in both side-file names.
  EXPECT_EQ(dc::journal_backup_path(fs::path("/j/ex\xff.json")), fs::path("/j/cleanup-journal.json.previous"));
  const std::string unique(32, 'a');
  // The temporary file is hidden with a leading dot and carries the caller's unique text before a
  // .tmp suffix.
  EXPECT_EQ(dc::journal_temp_path("/j/exec.json", unique), fs::path("/j/.exec.json." + unique + ".tmp"));
  EXPECT_EQ(dc::journal_temp_path(fs::path("/j/ex\xff.json"), unique),
            fs::path("/j/.cleanup-journal.json." + unique + ".tmp"));

  // A replace that fails before the journal is removed leaves the journal as it was and its
  // temporary file, named that way, behind. A folder at the copy's name stops it there.
  TempDir dir;
  const fs::path path = dir / "exec.json";
  ASSERT_TRUE(dc::write_json_synced_new(path, sealed_journal()));
  const std::string before = read_file(path);
  // A folder at the previous copy's name makes the replace fail before the journal is touched.
  fs::create_directory(dc::journal_backup_path(path));
  dc::CleanupExecutionReport next = sealed_journal();
  next.records[0].message = "next";
  reseal(next);
  ASSERT_FALSE(dc::write_json_synced(path, next));
  EXPECT_EQ(read_file(path), before);
  std::vector<fs::path> temps;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    if (name.starts_with(".exec.json.")) temps.push_back(entry.path());
  }
  ASSERT_EQ(temps.size(), 1u);
  const std::string name = temps[0].filename();
  // The name is ".exec.json." (11 characters), then 32 unique characters, then ".tmp", for 47 in
  // all. substr(11, 32) therefore takes the unique part, which must be lower-case hex.
  EXPECT_EQ(name.size(), std::string(".exec.json.").size() + 32 + 4);
  EXPECT_TRUE(name.ends_with(".tmp"));
  EXPECT_TRUE(kelvanor::common::digest::is_lower_hex(name.substr(11, 32), 32));
  // The temporary file left behind already holds the complete next journal.
  EXPECT_EQ(dc::read_cleanup_execution_file(temps[0]).value(), next);
}

TEST(JournalReading, FallsBackToThePreviousCopyOnlyWhereItMay) {
  TempDir dir;
  const fs::path path = dir / "exec.json";
  dc::CleanupExecutionReport journal = sealed_journal();
  ASSERT_TRUE(dc::write_json_synced_new(path, journal));
  journal.records[0].message = "newer";
  reseal(journal);
  ASSERT_TRUE(dc::write_json_synced(path, journal));  // previous: the first version

  std::vector<std::string> warnings;
  auto warn = [&](std::string_view w) { warnings.emplace_back(w); };
  // A readable journal is returned as it is, with no warning.
  auto read = dc::read_execution_with_fallback(path, warn);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->records[0].message, "newer");
  EXPECT_TRUE(warnings.empty());

  // A stop between the removal of the journal and the rename: the copy is read.
  fs::rename(path, dir / "aside.json");
  // With nothing at the journal's name, the previous copy is read and one warning names that
  // copy's path.
  read = dc::read_execution_with_fallback(path, warn);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->records[0].message, "moved");
  EXPECT_EQ(warnings, (std::vector<std::string>{"Primary cleanup journal is unreadable; using previous snapshot: " +
                                                (dir / "exec.json.previous").string()}));

  // A damaged journal: the copy too.
  kelvanor::testing::TempDir other;
  fs::copy_file(dir / "exec.json.previous", other / "exec.json.previous");
  // A journal that does not parse also falls back to the previous copy beside it.
  other.write("exec.json", "{ torn");
  EXPECT_TRUE(dc::read_execution_with_fallback(other / "exec.json", warn));

  // A folder or a link at the journal's name is reported, never passed over.
  fs::create_directory(path);
  auto folder = dc::read_execution_with_fallback(path, warn);
  // A folder at the journal's name is an error, not a reason to fall back.
  EXPECT_FALSE(folder);
  fs::remove(path);
  fs::create_symlink(dir / "aside.json", path);
  EXPECT_FALSE(dc::read_execution_with_fallback(path, warn));
  // The damaged, folder and link reads together add just one warning after the missing-journal
  // read.
  EXPECT_EQ(warnings.size(), 2u);
}

TEST(JournalTimes, WholeSecondsSinceTheEpoch) {
  using kelvanor::platform::time::Instant;
  // Only whole seconds are kept: 1.5 seconds gives 1.
  EXPECT_EQ(dc::modified_at_unix(Instant{1, 500'000'000}), 1u);
  EXPECT_EQ(dc::modified_at_unix(Instant{0, 0}), 0u);
  // A negative seconds field gives nullopt, even when its nanoseconds bring the instant within one
  // second of zero.
  EXPECT_EQ(dc::modified_at_unix(Instant{-1, 999'999'999}), std::nullopt);
  const std::string now = dc::now_rfc3339();
  // 25 characters is the date (10), T, the time (8) and the offset +00:00 (6). The time is always
  // written in UTC.
  EXPECT_EQ(now.size(), 25u) << now;
  EXPECT_EQ(now[10], 'T');
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
}

}  // namespace
