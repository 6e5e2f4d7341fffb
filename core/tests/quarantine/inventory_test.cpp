// Listing, deleting, purging and sizing the store.

#include "quarantine/inventory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "common/json_codec.hpp"
#include "quarantine_fixture.hpp"

namespace kelvanor::quarantine::testing {
namespace {

using kelvanor::testing::read_file;

class InventoryTest : public QuarantineTest {
 protected:
  // Calls store.list() and flags a test failure if it succeeds. It returns the displayed error
  // text, or an empty string when listing unexpectedly worked, so the caller's comparison fails
  // instead of reading an error that is not there.
  std::string list_error() {
    auto listed = store.list();
    EXPECT_FALSE(listed);
    return listed ? std::string() : listed.error().display();
  }
  // Parses the item's meta.json with value(), which assumes the file still parses, and applies the
  // edit to the tree. It then deletes the old file and writes the edited tree back through
  // write_private_metadata, asserting that the write succeeds.
  void rewrite_metadata(const fs::path& item, const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json meta = common::json::parse_tree(read_file(item / "meta.json")).value();
    edit(meta);
    fs::remove(item / "meta.json");
    ASSERT_TRUE(manager::write_private_metadata(item / "meta.json", meta));
  }
};

// The folder the constructor was given is deleted afterwards, and every operation must treat the
// missing root as an empty store. Listing is empty, the size is 0, purge and delete succeed, and
// none of them recreates the folder.
TEST_F(InventoryTest, MissingRootIsAnEmptyStore) {
  manager::Quarantine absent(dir / "absent");
  fs::remove(dir / "absent");
  EXPECT_TRUE(absent.list().value().empty());
  EXPECT_EQ(absent.total_size().value(), 0u);
  EXPECT_TRUE(absent.purge());
  EXPECT_TRUE(absent.delete_item("item-x"));
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// Each case builds one item from a journal state sequence, with or without a journal, and can
// append a byte to original.bin so its copy no longer matches the recorded hash. Tampering wins
// over the journal: a committed or legacy item with a changed copy lists as corrupt with
// manual_review_only.
TEST_F(InventoryTest, ListingFollowsTheStateTable) {
  struct Case {
    std::vector<State> states;
    bool journaled;
    bool tampered;
    std::string transaction, integrity, action;
  };
  const std::vector<Case> cases = {
      {{}, false, false, "legacy_unjournaled", "verified", "restore_or_delete_after_integrity_check"},
      {kCommitted, true, false, "committed", "verified", "restore_or_delete"},
      {{State::Intent, State::Corrupt}, true, false, "corrupt", "verified", "manual_review_only"},
      {{State::Intent, State::Staged}, true, false, "staged", "verified", "run_reconciliation"},
      {{State::Intent, State::Staged, State::Verified, State::SourceRemoved},
       true,
       false,
       "source_removed",
       "verified",
       "run_reconciliation"},
      {{State::Intent, State::ReconcileRequired}, true, false, "reconcile_required", "verified", "run_reconciliation"},
      {{State::Intent, State::Staged, State::Verified, State::SourceRemoved, State::Committed, State::RestoreIntent},
       true,
       false,
       "restore_intent",
       "verified",
       "run_reconciliation"},
      {kCommitted, true, true, "corrupt", "corrupt", "manual_review_only"},
      {{}, false, true, "corrupt", "corrupt", "manual_review_only"},
  };
  for (const auto& c : cases) {
    // The root is wiped on each pass so the listing holds exactly the one item built for this
    // case.
    fs::remove_all(root);
    const fs::path item = build_item(root, {.states = c.states, .with_journal = c.journaled});
    if (c.tampered) std::ofstream(item / "original.bin", std::ios::app) << "x";
    auto listed = store.list();
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    const nlohmann::json& object = listed->front();
    EXPECT_EQ(object["id"], item.filename().string());
    EXPECT_EQ(object["transaction_state"], c.transaction) << c.transaction;
    EXPECT_EQ(object["integrity_state"], c.integrity) << c.transaction;
    EXPECT_EQ(object["recovery_action"], c.action) << c.transaction;
    EXPECT_EQ(object.size(), 15u);  // the eleven metadata keys and four more
    EXPECT_EQ(object["threat_name"], "Test.Quarantine.Sample");
  }
}

// The dot-named staging folder, a plain file and a symlink to a folder are all passed over
// silently. A real folder whose name is not a valid id, by contrast, fails the whole listing.
TEST_F(InventoryTest, ListingSkipsDotNamesFilesAndLinks) {
  build_item(root, {.staging = true, .states = {State::Intent}});
  std::ofstream(root / "stray.txt") << "x";
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", root / "linked");
  EXPECT_TRUE(store.list().value().empty());

  fs::create_directory(root / "not an id");
  EXPECT_EQ(list_error(), "Quarantine error: Invalid quarantine item ID");
}

// A single bad item fails the listing as a whole, with an error that names it. The test walks the
// checks in turn: missing metadata, unparsable JSON, a non-object, a missing hash and a malformed
// hash.
TEST_F(InventoryTest, ListingFailsWholeOnOneDamagedItem) {
  const fs::path good = build_item(root, {.states = kCommitted});
  const fs::path bad = build_item(root, {.id = "item-bad", .states = kCommitted});
  const std::string prefix = "Quarantine error: ";

  // The real metadata is moved aside so it can be put back at the end of the broken-file cases,
  // and the later edits start from valid content.
  fs::rename(bad / "meta.json", dir / "meta.json");
  EXPECT_EQ(list_error(), prefix + "Quarantine entry item-bad has no metadata");
  std::ofstream(bad / "meta.json") << "[1,";
  EXPECT_EQ(list_error().rfind(prefix + "Invalid metadata for quarantine entry item-bad: ", 0), 0u);
  fs::remove(bad / "meta.json");
  std::ofstream(bad / "meta.json") << "[1]";
  EXPECT_EQ(list_error(), prefix + "Metadata for quarantine entry item-bad is not an object");
  fs::remove(bad / "meta.json");
  fs::rename(dir / "meta.json", bad / "meta.json");

  rewrite_metadata(bad, [](nlohmann::json& m) { m.erase("original_hash"); });
  EXPECT_EQ(list_error(), prefix + "Quarantine entry item-bad has no recorded hash");
  rewrite_metadata(bad, [](nlohmann::json& m) { m["original_hash"] = "0"; });
  EXPECT_EQ(list_error(), prefix + "Scan result has an invalid SHA-256 hash");
  // Once this hash is restored, listing succeeds with both items, which shows it matches the
  // stored copy again.
  rewrite_metadata(bad, [](nlohmann::json& m) { m["original_hash"] = sha256_of("fixture bytes"); });
  EXPECT_EQ(store.list().value().size(), 2u);

  // restoration_path set to null disagrees with the journal even when original_path matches.
  rewrite_metadata(bad, [](nlohmann::json& m) {
    m["original_path"] = m["restoration_path"];
    m["restoration_path"] = nullptr;
  });
  EXPECT_EQ(list_error(), prefix + "Journal mismatch for quarantine entry item-bad");
  // A missing restoration_path key is accepted, while an explicit null counts as disagreeing with
  // the journal.
  rewrite_metadata(bad, [](nlohmann::json& m) { m.erase("restoration_path"); });
  EXPECT_EQ(store.list().value().size(), 2u);

  // A missing recovery copy surfaces as an Io error rather than a quarantine error message.
  fs::remove(bad / "original.bin");
  auto missing = store.list();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KelvanorError::Kind::Io);
  (void)good;
}

// The listed id is taken from the folder name and ignores the metadata's own id field. Unknown
// metadata keys such as extra pass through into the listing unchanged.
TEST_F(InventoryTest, ListedIdIsTheFolderName) {
  const fs::path item = build_item(root, {.with_journal = false});
  rewrite_metadata(item, [](nlohmann::json& m) {
    m["id"] = "something else";
    m["extra"] = true;
  });
  const auto listed = store.list().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], item.filename().string());
  EXPECT_EQ(listed[0]["extra"], true);
}

// A delete removes the item folder first, and a second delete of the same id then removes the
// .item-twice-staging folder. A third delete of the now absent id still succeeds. The symlink
// inside the item is removed without touching its target.
TEST_F(InventoryTest, DeleteRemovesTheItemThenItsStagingFolder) {
  const std::string id = "item-twice";
  build_item(root, {.id = id, .states = kCommitted});
  build_item(root, {.id = id, .staging = true, .states = {State::Intent}});
  const fs::path outside = victim("outside", "keep");
  fs::create_symlink(outside, root / id / "link");

  ASSERT_TRUE(store.delete_item(id));
  EXPECT_EQ(entry_names(root), std::vector<std::string>{".item-twice-staging"});
  EXPECT_EQ(read_file(outside), "keep");
  ASSERT_TRUE(store.delete_item(id));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_TRUE(store.delete_item(id));

  // Ids are checked before anything is touched: an empty id, a 129-character id and a path with a
  // parent step are refused, while a 128-character id passes even though no such item exists.
  EXPECT_EQ(store.delete_item("").error().message(), "Invalid quarantine item ID");
  EXPECT_EQ(store.delete_item(std::string(129, 'a')).error().message(), "Invalid quarantine item ID");
  EXPECT_EQ(store.delete_item("../home").error().message(), "Invalid quarantine item ID");
  EXPECT_TRUE(store.delete_item(std::string(128, 'a')));
  EXPECT_EQ(read_file(outside), "keep");
}

// Purge removes every folder and folder symlink under the root, including names that are not valid
// ids. It leaves plain files in place and leaves the contents behind a link's target alone.
TEST_F(InventoryTest, PurgeRemovesFoldersAndLinksButNotFilesOrLinkTargets) {
  build_item(root, {.states = kCommitted});
  build_item(root, {.staging = true, .states = {State::Intent}});
  fs::create_directory(root / "not an id");
  std::ofstream(root / "stray.txt") << "x";
  fs::create_directories(dir / "target" / "inside");
  fs::create_directory_symlink(dir / "target", root / "linked");

  ASSERT_TRUE(store.purge());
  EXPECT_EQ(entry_names(root), std::vector<std::string>{"stray.txt"});
  EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
}

// Only recovery copies inside item or staging folders count: 10 bytes plus 5 bytes gives 15. The
// item built without a copy adds nothing, and the loose original.bin in the root is ignored.
TEST_F(InventoryTest, TotalSizeCountsRecoveryCopiesStagingIncluded) {
  build_item(root, {.content = "0123456789", .states = kCommitted});
  build_item(root, {.staging = true, .content = "abcde", .states = {State::Intent, State::Staged}});
  build_item(root, {.states = {State::Intent}, .with_copy = false});
  std::ofstream(root / "original.bin") << "not inside a folder";
  EXPECT_EQ(store.total_size().value(), 15u);
}

// Unlike a missing root, a root that is a regular file makes listing, sizing and purging fail with
// an Io error.
TEST_F(InventoryTest, RootThatIsAFileFailsTheEnumeration) {
  manager::Quarantine file_root(dir / "root-file");
  fs::remove(dir / "root-file");
  std::ofstream(dir / "root-file") << "x";
  EXPECT_EQ(file_root.list().error().kind(), KelvanorError::Kind::Io);
  EXPECT_EQ(file_root.total_size().error().kind(), KelvanorError::Kind::Io);
  EXPECT_EQ(file_root.purge().error().kind(), KelvanorError::Kind::Io);
}

}  // namespace
}  // namespace kelvanor::quarantine::testing
