// The signature store: entry checks, replacement by ID across every index, digest lookups
// and concurrent readers.
#include "signatures/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.hpp"
#include "signatures/manifest_fixture.hpp"

namespace {

using kelvanor::KelvanorError;
using kelvanor::common::types::SignatureEntry;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::signatures::database::UpdateState;
using kelvanor::testing::manifests::marker_rule;

// Digests of the right lengths, 64 hex characters for SHA-256 and 32 for MD5, so each passes the
// length and character checks; the second of each pair gives a distinct value for tests that move
// an entry to another digest.
const std::string kSha(64, 'a');
const std::string kSha2(64, 'b');
const std::string kMd5(32, 'c');
const std::string kMd52(32, 'd');

// Builds the smallest entry validate_entry accepts: an ID, a non-blank name and a SHA-256 digest
// as its only detection data; each case then changes fields from there.
SignatureEntry entry(std::string id) {
  SignatureEntry e;
  e.id = std::move(id);
  e.name = "Test.Threat";
  e.hash = kSha;
  e.version = 1;
  return e;
}

// Keeps list order, so comparing against get_yara_rules and get_byte_patterns also checks the
// order the store keeps.
std::vector<std::string> ids(const std::vector<SignatureEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// One validation case: change is applied to a fresh entry("X.1") and error is the exact expected
// message.
struct ValidationCase {
  std::string label;
  std::function<void(SignatureEntry&)> change;
  std::string error;  // empty: passes
};

TEST(SignatureValidation, ChecksRunInOrderWithTheirTexts) {
  const std::vector<ValidationCase> cases = {
      {"valid", [](SignatureEntry&) {}, ""},
      {"blank id", [](SignatureEntry& e) { e.id = " \t\u3000"; }, "Signature ID cannot be empty"},
      {"empty id before empty name", [](SignatureEntry& e) { e.id = ""; e.name = ""; }, "Signature ID cannot be empty"},
      {"blank name", [](SignatureEntry& e) { e.name = "   "; }, "Signature X.1 has an empty name"},
      {"no-break space name", [](SignatureEntry& e) { e.name = "\u00a0"; }, "Signature X.1 has an empty name"},
      {"zero-width space is not white space", [](SignatureEntry& e) { e.name = "\u200b"; }, ""},
      {"no detection data", [](SignatureEntry& e) { e.hash.reset(); }, "Signature X.1 has no detection data"},
      {"sha-256 of 63", [](SignatureEntry& e) { e.hash = std::string(63, 'a'); },
       "Signature X.1 has an invalid SHA-256 digest"},
      {"sha-256 of 65", [](SignatureEntry& e) { e.hash = std::string(65, 'a'); },
       "Signature X.1 has an invalid SHA-256 digest"},
      {"sha-256 with g", [](SignatureEntry& e) { e.hash = std::string(63, 'a') + "g"; },
       "Signature X.1 has an invalid SHA-256 digest"},
      {"sha-256 upper case", [](SignatureEntry& e) { e.hash = std::string(64, 'F'); }, ""},
      {"md5 of 31", [](SignatureEntry& e) { e.md5 = std::string(31, 'a'); }, "Signature X.1 has an invalid MD5 digest"},
      {"md5 only", [](SignatureEntry& e) { e.hash.reset(); e.md5 = kMd5; }, ""},
      {"empty pattern", [](SignatureEntry& e) { e.pattern = std::vector<uint8_t>{}; },
       "Signature X.1 has an empty byte pattern"},
      {"pattern only", [](SignatureEntry& e) { e.hash.reset(); e.pattern = std::vector<uint8_t>{0x4d}; }, ""},
      {"min above max", [](SignatureEntry& e) { e.file_size_min = 100; e.file_size_max = 99; },
       "Signature X.1 has an invalid file size range"},
      {"equal bounds", [](SignatureEntry& e) { e.file_size_min = 100; e.file_size_max = 100; }, ""},
      {"minimum alone", [](SignatureEntry& e) { e.file_size_min = 100; }, ""},
      {"rule without strings", [](SignatureEntry& e) { e.yara_rule = "rule r {\n  condition:\n    true\n}"; },
       "Invalid YARA rule in X.1: YARA rule 'r' has no strings"},
      {"rule that matches anything",
       [](SignatureEntry& e) { e.yara_rule = "rule r { strings: $a = \"x\" condition: not $a }"; },
       "Invalid YARA rule in X.1: YARA rule 'r' can match without any string match"},
      {"size range checked before the rule",
       [](SignatureEntry& e) {
         // Both the rule text and the size range are bad here, and the expected message is the
         // size-range one, so the range check must run before the rule is parsed.
         e.yara_rule = "no rule here";
         e.file_size_min = 2;
         e.file_size_max = 1;
       },
       "Signature X.1 has an invalid file size range"},
      {"detection rule", [](SignatureEntry& e) { e.yara_rule = marker_rule("ok"); }, ""},
      {"digest checked before pattern",
       [](SignatureEntry& e) { e.hash = "x"; e.pattern = std::vector<uint8_t>{}; },
       "Signature X.1 has an invalid SHA-256 digest"},
  };
  // Every case starts from a fresh entry, so one case's changes never leak into the next.
  for (const auto& c : cases) {
    SignatureEntry e = entry("X.1");
    c.change(e);
    auto r = SignatureDatabase::validate_entry(e);
    if (c.error.empty()) {
      // The streamed message is only evaluated when the expectation fails, so r.error() is read
      // only when r holds an error.
      EXPECT_TRUE(r) << c.label << ": " << r.error().display();
    } else {
      // ASSERT ends the test on an unexpected pass, so the lines below never call error() on a
      // successful result.
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Signature) << c.label;
      EXPECT_EQ(r.error().message(), c.error) << c.label;
    }
  }
}

// Only the prefix is fixed; the rest comes from the rule parser, so the test checks only that
// something non-empty follows it.
TEST(SignatureValidation, UnparsableRuleTextCarriesTheParserMessage) {
  auto e = entry("X.2");
  e.yara_rule = "no rule here";
  auto r = SignatureDatabase::validate_entry(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Invalid YARA rule in X.2: ")) << r.error().message();
  EXPECT_GT(r.error().message().size(), std::string("Invalid YARA rule in X.2: ").size());
}

// The ID is quoted as given, spaces included: "Signature " plus "  padded id " plus " has" yields
// three spaces before "padded" and two before "has".
TEST(SignatureValidation, IdIsQuotedUnchanged) {
  auto e = entry("  padded id ");
  e.name = "";
  EXPECT_EQ(SignatureDatabase::validate_entry(e).error().message(), "Signature   padded id  has an empty name");
}

TEST(SignatureValidation, EntriesRefuseADuplicateIdAfterCheckingEachEntry) {
  // An empty list passes.
  EXPECT_TRUE(SignatureDatabase::validate_entries({}));

  std::vector<SignatureEntry> dup = {entry("A"), entry("B"), entry("A")};
  auto r = SignatureDatabase::validate_entries(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Signature package contains duplicate ID A");

  // An invalid entry is reported before a later duplicate.
  std::vector<SignatureEntry> invalid_first = {entry("A"), entry("B"), entry("A")};
  // With B's name blanked the message names B, not the duplicate A at index 2, so an entry's own
  // error takes precedence over a later duplicate.
  invalid_first[1].name = "";
  EXPECT_EQ(SignatureDatabase::validate_entries(invalid_first).error().message(), "Signature B has an empty name");

  // IDs compare byte for byte: "A" and "A " differ.
  EXPECT_TRUE(SignatureDatabase::validate_entries(std::vector<SignatureEntry>{entry("A"), entry("A ")}));
}

// Constructing a store with a path reads and creates nothing: count and version start at zero, the
// update state is default, and the directory still does not exist afterwards.
TEST(SignatureStore, NewStoreIsEmpty) {
  SignatureDatabase db("/nonexistent/signatures");
  EXPECT_EQ(db.count(), 0u);
  EXPECT_EQ(db.version(), 0u);
  EXPECT_EQ(db.update_state(), UpdateState{});
  EXPECT_EQ(db.db_path(), "/nonexistent/signatures");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/signatures"));
}

// add lowercases both digests before indexing them, while lookups compare the key exactly: the
// uppercase original and a key with a leading space both miss.
TEST(SignatureStore, DigestsAreStoredLowerCaseAndLookedUpExactly) {
  SignatureDatabase db("sig");
  auto e = entry("UP.1");
  e.hash = "ABCDEF" + std::string(58, '0');
  e.md5 = "0123456789ABCDEF0123456789ABCDEF";
  ASSERT_TRUE(db.add(e));

  const std::string lower_sha = "abcdef" + std::string(58, '0');
  auto found = db.lookup_hash(lower_sha);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hash, lower_sha);
  EXPECT_EQ(found->md5, "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(db.lookup_hash(*e.hash));
  EXPECT_TRUE(db.lookup_md5("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(db.lookup_md5(*e.md5));
  EXPECT_FALSE(db.lookup_hash(" " + lower_sha));
}

// A refused add returns the validation message and leaves the count and the digest index as they
// were.
TEST(SignatureStore, InvalidEntryChangesNothing) {
  SignatureDatabase db("sig");
  auto bad = entry("BAD");
  bad.md5 = "short";
  auto r = db.add(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Signature BAD has an invalid MD5 digest");
  EXPECT_EQ(db.count(), 0u);
  EXPECT_FALSE(db.lookup_hash(kSha));
}

// Re-adding an ID removes the old entry from every index it was in: SHA-256, MD5, the rule list
// and the pattern list.
TEST(SignatureStore, AddingAnIdAgainReplacesItInEveryIndex) {
  SignatureDatabase db("sig");
  auto first = entry("R.1");
  first.md5 = kMd5;
  first.yara_rule = marker_rule("a");
  first.pattern = std::vector<uint8_t>{1, 2};
  ASSERT_TRUE(db.add(first));
  auto other = entry("R.2");
  other.hash = kSha2;
  other.yara_rule = marker_rule("b");
  ASSERT_TRUE(db.add(other));
  // Rules are listed in insertion order.
  EXPECT_EQ(ids(db.get_yara_rules()), (std::vector<std::string>{"R.1", "R.2"}));

  // The new version has another SHA-256, no MD5, no rule but a pattern.
  auto second = entry("R.1");
  second.hash = std::string(64, 'e');
  second.pattern = std::vector<uint8_t>{3};
  second.name = "Replaced";
  // Same ID R.1 with a new digest, so the count stays at two.
  ASSERT_TRUE(db.add(second));

  EXPECT_EQ(db.count(), 2u);
  EXPECT_FALSE(db.lookup_hash(kSha));
  EXPECT_FALSE(db.lookup_md5(kMd5));
  EXPECT_EQ(db.lookup_hash(std::string(64, 'e'))->name, "Replaced");
  EXPECT_EQ(ids(db.get_yara_rules()), (std::vector<std::string>{"R.2"}));
  // R.1 now appears among patterns because second has a pattern and no rule; first, which had
  // both, was listed only among rules.
  EXPECT_EQ(ids(db.get_byte_patterns()), (std::vector<std::string>{"R.1"}));

  // Replaced again with a rule: leaves the pattern list and goes to the end of the rule list.
  auto third = entry("R.1");
  third.yara_rule = marker_rule("c");
  ASSERT_TRUE(db.add(third));
  EXPECT_TRUE(db.get_byte_patterns().empty());
  // A replaced entry goes to the end of the rule list instead of keeping its old place, so R.1 now
  // follows R.2.
  EXPECT_EQ(ids(db.get_yara_rules()), (std::vector<std::string>{"R.2", "R.1"}));
  EXPECT_FALSE(db.lookup_hash(std::string(64, 'e')));
  // third keeps entry()'s default digest kSha, so it is found there again while the 'e' digest is
  // gone.
  EXPECT_EQ(db.lookup_hash(kSha)->yara_rule, marker_rule("c"));
}

// Two IDs may share a digest; the index points to whichever was added last.
TEST(SignatureStore, ASharedDigestLeadsToTheLatestEntry) {
  SignatureDatabase db("sig");
  ASSERT_TRUE(db.add(entry("S.1")));
  ASSERT_TRUE(db.add(entry("S.2")));
  EXPECT_EQ(db.count(), 2u);
  EXPECT_EQ(db.lookup_hash(kSha)->id, "S.2");

  // Moving S.1 to another digest leaves the shared one with S.2.
  auto moved = entry("S.1");
  moved.hash = kSha2;
  // Moving S.1 away must not drop the kSha index entry, which now belongs to S.2.
  ASSERT_TRUE(db.add(moved));
  EXPECT_EQ(db.lookup_hash(kSha)->id, "S.2");
  EXPECT_EQ(db.lookup_hash(kSha2)->id, "S.1");

  // Re-adding S.2 unchanged keeps the digest reachable.
  ASSERT_TRUE(db.add(entry("S.2")));
  EXPECT_EQ(db.lookup_hash(kSha)->id, "S.2");
}

// An entry with both a rule and a pattern is listed only among rules; entries with digests alone
// appear in neither list but still count.
TEST(SignatureStore, ListsHoldRulesAndPatternsOnly) {
  SignatureDatabase db("sig");
  auto both = entry("L.both");
  both.yara_rule = marker_rule("r");
  both.pattern = std::vector<uint8_t>{9};
  auto pattern = entry("L.pattern");
  pattern.hash.reset();
  pattern.pattern = std::vector<uint8_t>{7};
  auto md5_only = entry("L.md5");
  md5_only.hash.reset();
  md5_only.md5 = kMd52;
  for (const auto& e : {both, pattern, md5_only, entry("L.hash")}) ASSERT_TRUE(db.add(e));

  EXPECT_EQ(ids(db.get_yara_rules()), (std::vector<std::string>{"L.both"}));
  EXPECT_EQ(ids(db.get_byte_patterns()), (std::vector<std::string>{"L.pattern"}));
  EXPECT_EQ(db.count(), 4u);
}

// A looked-up entry does not alias the store: editing it leaves the stored name intact, and a
// later replacement of C.1 does not change it.
TEST(SignatureStore, ReturnedEntriesAreIndependentCopies) {
  SignatureDatabase db("sig");
  ASSERT_TRUE(db.add(entry("C.1")));
  auto copy = db.lookup_hash(kSha);
  copy->name = "changed";
  EXPECT_EQ(db.lookup_hash(kSha)->name, "Test.Threat");
  auto replacement = entry("C.1");
  replacement.name = "New";
  ASSERT_TRUE(db.add(replacement));
  EXPECT_EQ(copy->name, "changed");
}

// The results are lowercase hex; the span overload with an empty span gives the digest of no
// bytes.
TEST(SignatureStore, DigestsAreLowercaseHex) {
  EXPECT_EQ(SignatureDatabase::compute_sha256(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SignatureDatabase::compute_md5(std::string_view("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(SignatureDatabase::compute_sha256(std::span<const uint8_t>{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Four readers poll a fixed digest and the count while the main thread adds 500 entries; any
// moment in which STABLE is missing or the count reads zero counts as a miss, so add must never
// expose a half-updated index.
TEST(SignatureStore, ReadersKeepFindingEntriesWhileAWriterAdds) {
  auto db = SignatureDatabase::create("sig");
  ASSERT_TRUE(db->add(entry("STABLE")));
  std::atomic<bool> stop = false;
  std::atomic<int> misses = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!db->lookup_hash(kSha)) ++misses;
        if (db->count() == 0) ++misses;
        std::this_thread::yield();
      }
    });
  }
  // Each added entry gets its own digest computed from its ID, so none replaces STABLE under kSha,
  // and its pattern puts it in the pattern list: 500 patterns, 501 entries.
  for (int i = 0; i < 500; ++i) {
    auto e = entry("W." + std::to_string(i));
    e.hash = SignatureDatabase::compute_sha256(e.id);
    e.pattern = std::vector<uint8_t>{static_cast<uint8_t>(i)};
    ASSERT_TRUE(db->add(e));
  }
  // stop is set only after every add; readers leave on their next loop check and are joined before
  // the totals are read.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(db->count(), 501u);
  EXPECT_EQ(db->get_byte_patterns().size(), 500u);
}

}  // namespace
