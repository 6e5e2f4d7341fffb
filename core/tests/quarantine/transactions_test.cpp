// Quarantine and restore: the main paths, their refusals, and what each failure leaves.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "common/json_codec.hpp"
#include "quarantine/faults.hpp"
#include "quarantine_fixture.hpp"
#include "support/faults.hpp"

namespace kelvanor::quarantine::testing {
namespace {

using kelvanor::testing::read_file;
namespace files = platform::files;

using namespace std::string_view_literals;
// The content holds an embedded NUL, a 0xFF byte and a newline. The sv literal keeps its full
// length past the NUL, so every copy and hash must be byte-exact.
constexpr std::string_view kContent = "malicious\0payload\xff\n bytes"sv;

// Building the string from the view keeps the NUL and everything after it.
std::string content() { return std::string(kContent); }

class TransactionTest : public QuarantineTest {
 protected:
  // The root's folders other than the given ones.
  std::vector<std::string> store_entries() { return fs::exists(root) ? entry_names(root) : std::vector<std::string>{}; }

  // value() throws if meta.json does not parse, which fails the test at once.
  nlohmann::json metadata(const std::string& id) {
    return common::json::parse_tree(read_file(root / id / "meta.json")).value();
  }

  // Quarantines the file with its current bytes as the scanned content. On failure it records the
  // error and returns an empty ID.
  std::string quarantined(const fs::path& file) {
    auto id = store.quarantine_file(infected(file, read_file(file)));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or("");
  }
};

// The main quarantine path. The source disappears, one item appears, and its journal and metadata
// record the same path and hash.
TEST_F(TransactionTest, QuarantineLeavesTheFileOnlyInItsItem) {
  const fs::path file = victim("sample.exe", content());
  const std::string hash = sha256_of(content());
  auto result = infected(file, content());
  // The scanner's hash in upper case with surrounding white space is accepted.
  result.hash = "  " + hash + "\n";
  // The upper-case, padded hash must still match, because the store normalises it first.
  kelvanor::common::ascii::upper_in_place(result.hash);

  auto id = store.quarantine_file(result);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_TRUE(manager::is_valid_item_id(*id));
  // 41 = 5 for the "item-" prefix plus 36 more characters, the same shape as the first ID in the
  // item ID rule test.
  EXPECT_EQ(id->size(), 41u);
  EXPECT_EQ(id->rfind("item-", 0), 0u);

  // symlink_status makes even a link left at the source's name count as a failure.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_EQ(store_entries(), std::vector<std::string>{*id});
  const fs::path item = root / *id;
  // Exactly these three entries: no staging folder or temporary file remains inside the item.
  EXPECT_EQ(entry_names(item), (std::vector<std::string>{"journal", "meta.json", "original.bin"}));
  EXPECT_EQ(read_file(item / "original.bin"), content());

  // The quarantine path writes five states, in this order.
  EXPECT_EQ(journal_states(item), (std::vector<State>{State::Intent, State::Staged, State::Verified,
                                                      State::SourceRemoved, State::Committed}));
  std::set<uint64_t> sequences;
  // Every event file must name the same item, the canonical source path and the normalised hash.
  // Their sequences must be exactly 1 to 5, with no gap or repeat.
  for (const auto& entry : fs::directory_iterator(item / "journal")) {
    auto event = manager::parse_journal_event(read_file(entry.path())).value();
    sequences.insert(event.sequence);
    EXPECT_EQ(event.item_id, *id);
    EXPECT_EQ(event.source_path, fs::canonical(home).string() + "/sample.exe");
    EXPECT_EQ(event.expected_sha256, hash);
    // The first 26 characters are "event-" (6) plus the sequence zero-padded to 20 digits;
    // sequence 3 gives "event-00000000000000000003". Sorting the file names therefore sorts by
    // sequence.
    EXPECT_EQ(entry.path().filename().string().substr(0, 26), fmt::format("event-{:020}", event.sequence));
  }
  EXPECT_EQ(sequences, (std::set<uint64_t>{1, 2, 3, 4, 5}));

  const nlohmann::json meta = metadata(*id);
  // Eleven keys. original_path keeps the path as the scan gave it, while restoration_path is the
  // canonical path a restore will use.
  EXPECT_EQ(meta.size(), 11u);
  EXPECT_EQ(meta["category"], "Trojan");
  EXPECT_EQ(meta["severity"], "High");
  EXPECT_EQ(meta["threat_id"], "KELV-TEST-0001");
  EXPECT_EQ(meta["threat_name"], "Test.Quarantine.Sample");
  EXPECT_EQ(meta["detected_at"], 1'780'000'000u);
  EXPECT_EQ(meta["file_size"], content().size());
  EXPECT_EQ(meta["item_id"], *id);
  EXPECT_EQ(meta["original_hash"], hash);
  EXPECT_EQ(meta["original_path"], file.string());
  EXPECT_EQ(meta["restoration_path"], fs::canonical(home).string() + "/sample.exe");
  // quarantined_at is taken at quarantine time, so it only has to be a plausible recent time.
  EXPECT_GT(meta["quarantined_at"].get<uint64_t>(), 1'700'000'000u);
}

TEST_F(TransactionTest, QuarantineRefusalsChangeNothing) {
  const fs::path file = victim("sample.exe", content());
  fs::create_symlink(file, home / "link.exe");
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
  fs::create_directory(home / "folder");

  // Three results that name a real regular file but are still refused: no threat, bytes that
  // differ from the scanned ones, and an unusable hash.
  auto no_threat = infected(file, content());
  no_threat.threats.clear();
  auto changed = infected(file, "what the scanner saw");
  auto bad_hash = infected(file, content());
  bad_hash.hash = "abc";

  const std::vector<std::pair<common::types::ScanResult, std::string>> cases = {
      {no_threat, "No threat in scan result"},
      {infected(home / "link.exe", content()),
       "Refusing to quarantine a non-regular or symbolic-link file: " + (home / "link.exe").string()},
      {infected(home / "fifo", content()),
       "Refusing to quarantine a non-regular or symbolic-link file: " + (home / "fifo").string()},
      {infected(home / "folder", content()),
       "Refusing to quarantine a non-regular or symbolic-link file: " + (home / "folder").string()},
      {changed, "File changed after scanning; original was not removed"},
      {bad_hash, "Scan result has an invalid SHA-256 hash"},
  };
  // The snapshot covers the whole test directory. Each refusal must leave it unchanged, with no
  // staging folder and no journal.
  const auto before = snapshot(dir.path());
  for (const auto& [result, message] : cases) {
    auto refused = store.quarantine_file(result);
    ASSERT_FALSE(refused) << message;
    EXPECT_EQ(refused.error().display(), "Quarantine error: " + message);
    EXPECT_EQ(snapshot(dir.path()), before) << message;
  }
  // A missing source fails in the operating system, so it is the Io kind rather than a quarantine
  // refusal.
  auto missing = store.quarantine_file(infected(home / "missing", content()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KelvanorError::Kind::Io);
  EXPECT_EQ(snapshot(dir.path()), before);
}

// Only the scanned name is removed. The other hard link keeps the bytes, so the source is unlinked
// by name and its content is not rewritten.
TEST_F(TransactionTest, HardLinkedSourceIsQuarantinedByItsName) {
  const fs::path file = victim("sample.exe", content());
  fs::create_hard_link(file, home / "other-name");
  quarantined(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(home / "other-name"), content());
}

// The constructor creates the nested root. Removing it afterwards shows that quarantine_file
// creates it again when it is missing.
TEST_F(TransactionTest, RootIsCreatedWhenMissing) {
  manager::Quarantine deep(dir / "data" / "nested" / "quarantine");
  EXPECT_TRUE(fs::is_directory(dir / "data" / "nested" / "quarantine"));
  fs::remove_all(dir / "data");
  auto id = deep.quarantine_file(infected(victim("a.bin", "abc"), "abc"));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_TRUE(fs::exists(dir / "data" / "nested" / "quarantine" / *id / "original.bin"));
}

// A failure anywhere before publication removes the staging folder and leaves the source.
TEST_F(TransactionTest, FailuresBeforePublicationLeaveOnlyTheSource) {
  KELVANOR_REQUIRE_FAULTS();
  // Each case is a fault point, some tied to the journal state given with it. Together they cover
  // the steps from the first durable event up to just before publication.
  struct Case {
    faults::Point point;
    std::optional<State> state;
  };
  const std::vector<Case> cases = {
      {faults::Point::EventDurable, State::Intent},   {faults::Point::CopyPartial, {}},
      {faults::Point::EventPartial, State::Staged},   {faults::Point::MetadataWritten, {}},
      {faults::Point::EventRenamed, State::Verified}, {faults::Point::BeforePublish, {}},
  };
  const fs::path file = victim("sample.exe", content());
  const auto before = snapshot(dir.path());
  for (const auto& c : cases) {
    // Every fault returns EIO. The Io kind and the unchanged snapshot show that the staging folder
    // was removed and the source kept.
    kelvanor::faults::set_fault(
        c.point, [] { return EIO; }, c.state);
    auto failed = store.quarantine_file(infected(file, content()));
    // The fault is cleared before the assertions, so a failed case does not leave it armed for the
    // next case.
    kelvanor::faults::clear_faults();
    ASSERT_FALSE(failed) << faults::point_name(c.point);
    EXPECT_EQ(failed.error().kind(), KelvanorError::Kind::Io);
    EXPECT_EQ(snapshot(dir.path()), before) << faults::point_name(c.point);
  }
}

// The append happens after the copy was verified, so the source no longer matches what was copied.
// The quarantine is refused, the grown file stays, and no item remains.
TEST_F(TransactionTest, SourceChangedDuringTheTransactionIsLeftInPlace) {
  KELVANOR_REQUIRE_FAULTS();
  const fs::path file = victim("sample.exe", content());
  kelvanor::faults::set_fault(
      faults::Point::EventDurable,
      [&] {
        std::ofstream(file, std::ios::app) << "appended";
        return 0;
      },
      State::Verified);
  auto failed = store.quarantine_file(infected(file, content()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "File changed while it was being quarantined; original was not removed");
  EXPECT_EQ(read_file(file), content() + "appended");
  EXPECT_TRUE(store_entries().empty());
}

TEST_F(TransactionTest, StagedCopyThatDiffersIsRefused) {
  KELVANOR_REQUIRE_FAULTS();
  const fs::path file = victim("sample.exe", content());
  // The fault appends to the staged copy after it was flushed. The later hash check catches the
  // change before anything is published or removed.
  kelvanor::faults::set_fault(faults::Point::CopyFlushed, [&] {
    // The staged copy is damaged after it was written.
    for (const auto& entry : fs::directory_iterator(root))
      std::ofstream(entry.path() / "original.bin", std::ios::app) << "x";
    return 0;
  });
  auto failed = store.quarantine_file(infected(file, content()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Quarantine copy did not match the scanned file");
  EXPECT_EQ(read_file(file), content());
  EXPECT_TRUE(store_entries().empty());
}

// The item is built by copying, never by moving the source, so a store on another file
// system changes nothing; and should the publication rename itself fail with EXDEV the
// source is still untouched.
TEST_F(TransactionTest, CrossDeviceRenameAtPublicationLosesNothing) {
  KELVANOR_REQUIRE_FAULTS();
  const fs::path file = victim("sample.exe", content());
  bool verified = false;
  // Just before publication, this records that the item was already Verified. It then arms EXDEV
  // on the no-replace rename, so publication itself fails.
  kelvanor::faults::set_fault(faults::Point::BeforePublish, [&] {
    verified = last_state(root / entry_names(root).at(0)) == State::Verified;
    kelvanor::faults::set_fault(files::FaultPoint::RenameNoReplaceSyscall, [] { return EXDEV; });
    return 0;
  });
  auto failed = store.quarantine_file(infected(file, content()));
  kelvanor::faults::clear_faults();
  EXPECT_TRUE(verified);
  ASSERT_FALSE(failed);
  // The EXDEV error from the rename is carried in the returned error.
  EXPECT_TRUE(files::has_os_error(failed.error(), EXDEV));
  EXPECT_EQ(read_file(file), content());
  EXPECT_TRUE(store_entries().empty());
}

// Refusing the source removal with EACCES comes after publication. Both the source and a Verified
// item holding identical bytes remain.
TEST_F(TransactionTest, FailureAfterPublicationKeepsBothCopies) {
  KELVANOR_REQUIRE_FAULTS();
  const fs::path file = victim("sample.exe", content());
  kelvanor::faults::set_fault(faults::Point::BeforeSourceRemoval, [] { return EACCES; });
  auto failed = store.quarantine_file(infected(file, content()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_file(file), content());
  const auto entries = store_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(last_state(root / entries[0]), State::Verified);
  EXPECT_EQ(read_file(root / entries[0] / "original.bin"), content());
}

TEST_F(TransactionTest, NonUnicodeSourcePathIsRefusedBeforeAnythingIsWritten) {
  // The byte 0xFF makes the path invalid UTF-8. It is refused with the Quarantine kind before any
  // item is started.
  const fs::path file = victim("bad-\xff.bin", content());
  auto refused = store.quarantine_file(infected(file, content()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KelvanorError::Kind::Quarantine);
  EXPECT_EQ(read_file(file), content());
  EXPECT_TRUE(store_entries().empty());
}

// ---- Restore -------------------------------------------------------------------------------

TEST_F(TransactionTest, RestorePutsTheBytesBackAndRemovesTheItem) {
  // The restore path. The fault at the start of item removal captures the journal just before the
  // item is deleted.
  KELVANOR_REQUIRE_FAULTS();
  const fs::path file = victim("sample.exe", content());
  const std::string id = quarantined(file);
  std::vector<State> before_removal;
  kelvanor::faults::set_fault(faults::Point::ItemRemovalStarted, [&] {
    before_removal = journal_states(root / id);
    return 0;
  });
  auto restored = store.restore_file(id);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(read_file(file), content());
  EXPECT_TRUE(store_entries().empty());
  EXPECT_EQ(entry_names(home), std::vector<std::string>{"sample.exe"});  // no temporary copy left
  // A restore adds RestoreIntent and Restored after the five quarantine states.
  EXPECT_EQ(before_removal, (std::vector<State>{State::Intent, State::Staged, State::Verified, State::SourceRemoved,
                                                State::Committed, State::RestoreIntent, State::Restored}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back. The restored file must
  // get 0666 minus the umask; with umask 022 that is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // The item was removed by the first restore, so a second restore reports Not found.
  auto again = store.restore_file(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Not found: Quarantine entry not found: " + id);
}

// A regular file and a dangling link at the destination are both refused. After the name is
// cleared, the same item restores.
TEST_F(TransactionTest, RestoreNeverReplacesWhatIsAtTheDestination) {
  const fs::path file = victim("sample.exe", content());
  const std::string id = quarantined(file);
  const std::string refusal =
      "Quarantine error: Refusing to overwrite existing file: " + fs::canonical(home).string() + "/sample.exe";

  std::ofstream(file) << "the user's new file";
  const auto before = snapshot(dir.path());
  auto refused = store.restore_file(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), refusal);
  // An unchanged snapshot shows the refusal wrote nothing at all, not even a RestoreIntent event.
  EXPECT_EQ(snapshot(dir.path()), before);

  fs::remove(file);
  fs::create_symlink(home / "nowhere", file);
  auto dangling = store.restore_file(id);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().display(), refusal);
  // The state stays Committed, which is why the item can still be restored below.
  EXPECT_EQ(last_state(root / id), State::Committed);
  fs::remove(file);
  EXPECT_TRUE(store.restore_file(id));
  EXPECT_EQ(read_file(file), content());
}

// Something that appears at the destination after it was found absent is not replaced:
// the final move refuses an occupied name (a plain rename would silently replace it).
TEST_F(TransactionTest, RestoreRefusesAFileThatAppearedDuringTheRestore) {
  KELVANOR_REQUIRE_FAULTS();
  const fs::path file = victim("sample.exe", content());
  const std::string id = quarantined(file);
  // The destination was checked and found empty, and then a file appears just before the final
  // move.
  kelvanor::faults::set_fault(faults::Point::BeforeRestoreRename, [&] {
    std::ofstream(file) << "arrived meanwhile";
    return 0;
  });
  auto refused = store.restore_file(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Quarantine error: Refusing to overwrite existing file: " + fs::canonical(home).string() + "/sample.exe");
  EXPECT_EQ(read_file(file), "arrived meanwhile");
  EXPECT_EQ(entry_names(home), std::vector<std::string>{"sample.exe"});
  EXPECT_EQ(read_file(root / id / "original.bin"), content());
  // The item keeps its bytes and stops at RestoreIntent. No temporary copy is left beside the
  // destination.
  EXPECT_EQ(last_state(root / id), State::RestoreIntent);
}

// Each case breaks a different restore step and expects the item to keep its copy, in the
// RestoreIntent state.
TEST_F(TransactionTest, RestoreFailuresKeepTheRecoveryCopy) {
  KELVANOR_REQUIRE_FAULTS();
  struct Case {
    std::function<void()> arm;
    KelvanorError::Kind kind;
  };
  const std::vector<Case> cases = {
      // The final move fails across devices (journal events are still renamed normally).
      {[] {
         // The EXDEV fault on the rename syscall is armed only once the restore reaches its final
         // move, so the earlier steps run normally.
         kelvanor::faults::set_fault(faults::Point::BeforeRestoreRename, [] {
           kelvanor::faults::set_fault(files::FaultPoint::RenameNoReplaceSyscall, [] { return EXDEV; });
           return 0;
         });
       },
       KelvanorError::Kind::Io},
      {[] { kelvanor::faults::set_fault(faults::Point::CopyPartial, [] { return ENOSPC; }); }, KelvanorError::Kind::Io},
      {[this] {
         // After the temporary copy in home is flushed, the fault appends to it. The check against
         // the recorded hash then fails with the Quarantine kind.
         kelvanor::faults::set_fault(faults::Point::CopyFlushed, [this] {
           for (const auto& entry : fs::directory_iterator(home)) std::ofstream(entry.path(), std::ios::app) << "x";
           return 0;
         });
       },
       KelvanorError::Kind::Quarantine},
  };
  for (const auto& c : cases) {
    // home is rebuilt empty for each case, so the is_empty check below sees only what this restore
    // left.
    fs::remove_all(home);
    const fs::path file = victim("sample.exe", content());
    const std::string id = quarantined(file);
    c.arm();
    auto failed = store.restore_file(id);
    kelvanor::faults::clear_faults();
    kelvanor::faults::clear_faults();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().display();
    EXPECT_TRUE(fs::is_empty(home)) << "no temporary copy is left beside the destination";
    EXPECT_EQ(read_file(root / id / "original.bin"), content());
    EXPECT_EQ(last_state(root / id), State::RestoreIntent);
  }
}

TEST_F(TransactionTest, RestoreRefusals) {
  const fs::path file = victim("sample.exe", content());
  const std::string id = quarantined(file);
  const fs::path item = root / id;

  // The ID is refused by the ID rule before any path is built from it.
  auto invalid = store.restore_file("../etc");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Invalid quarantine item ID");
  EXPECT_EQ(store.restore_file("item-unknown").error().display(),
            "Not found: Quarantine entry not found: item-unknown");

  // Altered recovery copy: refused before any event is written.
  const std::string saved = read_file(item / "original.bin");
  // owner_write is added first so that the test can append to the recovery copy.
  fs::permissions(item / "original.bin", fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(item / "original.bin", std::ios::app) << "tampered";
  auto altered = store.restore_file(id);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message(), "Quarantined file no longer matches its recorded hash");
  // Still five events: the hash check runs before RestoreIntent is written.
  EXPECT_EQ(journal_states(item).size(), 5u);
  // The saved bytes are put back so the later refusals reach their own checks.
  std::ofstream(item / "original.bin", std::ios::binary | std::ios::trunc) << saved;

  // The destination's folder is gone: an operating-system error.
  fs::rename(home, dir / "moved-home");
  // With home gone, the refusal comes from an operating-system call.
  auto no_folder = store.restore_file(id);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), KelvanorError::Kind::Io);

  // The destination's folder is now a link to a folder.
  fs::create_directory_symlink(dir / "moved-home", home);
  // A link in place of the destination folder is refused by name. Nothing is written into the real
  // folder behind it, and no event is added.
  auto linked = store.restore_file(id);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "Original directory is missing, non-directory, or a symbolic link: " +
                                          (fs::canonical(dir.path()) / "home").string());
  EXPECT_TRUE(fs::is_empty(dir / "moved-home"));
  EXPECT_EQ(journal_states(item).size(), 5u);
}

// A journal that stops at SourceRemoved must be reconciled before restore. A metadata path that
// differs from the journal's source path is refused before either path is touched.
TEST_F(TransactionTest, RestoreRequiresACommittedJournalThatAgreesWithTheMetadata) {
  const fs::path gone = fs::canonical(home.parent_path()) / "home" / "gone.bin";
  fs::create_directories(home);
  const fs::path interrupted = build_item(
      root, {.source_path = gone, .states = {State::Intent, State::Staged, State::Verified, State::SourceRemoved}});
  auto refused = store.restore_file(interrupted.filename().string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Quarantine entry is in 'source_removed' state; run reconciliation before restore");

  const fs::path edited = build_item(
      root, {.source_path = gone,
             .states = {State::Intent, State::Staged, State::Verified, State::SourceRemoved, State::Committed}});
  nlohmann::json meta = common::json::parse_tree(read_file(edited / "meta.json")).value();
  meta["restoration_path"] = (home / "elsewhere.bin").string();
  // The old file is removed first because write_private_metadata refuses a name that exists.
  fs::remove(edited / "meta.json");
  ASSERT_TRUE(manager::write_private_metadata(edited / "meta.json", meta));
  auto mismatch = store.restore_file(edited.filename().string());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "Quarantine journal does not match entry metadata");
  EXPECT_FALSE(fs::exists(home / "elsewhere.bin"));
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(TransactionTest, RestoreRefusesMetadataWithoutPathOrHash) {
  const fs::path item = build_item(root, {.with_metadata = false, .with_journal = false});
  const std::string id = item.filename().string();
  // A missing path, a hash that is not a string and a malformed hash are each refused with their
  // own message.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"original_hash", std::string(64, 'a')}}, "Invalid meta: missing original_path"},
      {{{"original_path", "/x"}, {"original_hash", 5}}, "Invalid meta: missing original_hash"},
      {{{"original_path", "/x"}, {"original_hash", "abc"}}, "Scan result has an invalid SHA-256 hash"},
  };
  for (const auto& [meta, message] : cases) {
    fs::remove(item / "meta.json");
    ASSERT_TRUE(manager::write_private_metadata(item / "meta.json", meta));
    auto refused = store.restore_file(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), message);
  }
  fs::remove(item / "meta.json");
  // Metadata that does not parse is reported with the Quarantine kind, not as an Io error.
  std::ofstream(item / "meta.json") << "{not json";
  auto broken = store.restore_file(id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), KelvanorError::Kind::Quarantine);
}

// An item with no journal restores from its metadata alone, and the whole item folder is removed.
TEST_F(TransactionTest, LegacyItemRestoresWithoutJournalEvents) {
  fs::create_directories(home);
  const fs::path destination = fs::canonical(home) / "legacy.bin";
  const fs::path item =
      build_item(root, {.content = "legacy bytes", .source_path = destination, .with_journal = false});
  ASSERT_TRUE(store.restore_file(item.filename().string()));
  EXPECT_EQ(read_file(destination), "legacy bytes");
  EXPECT_FALSE(fs::exists(item));
}

}  // namespace
}  // namespace kelvanor::quarantine::testing
