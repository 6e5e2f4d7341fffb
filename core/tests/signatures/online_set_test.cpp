// The online signature set: installation under a pinned key with key continuity and
// anti-rollback, the replacement across all five indexes (baseline digests come back when
// an online entry that shadowed them leaves), re-activation at start-up and deactivation.
#include <gtest/gtest.h>

#include <cctype>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "signatures/database.hpp"
#include "signatures/update_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvanor::testing::updates;
using kelvanor::KelvanorError;
using kelvanor::common::types::SignatureEntry;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::testing::error_message;
using kelvanor::testing::TempDir;
namespace manifests = kelvanor::testing::manifests;

// Two distinct keys; the tests expect each key's ID to be the name passed here, for example an
// accepted key ID of "k1".
const TestKey kK1 = test_key("k1");
const TestKey kK2 = test_key("k2");

// Online entries are built exactly like packaged ones; only the way they reach the store differs.
SignatureEntry online(const std::string& id) { return manifests::hash_entry(id); }

// A store in a fresh folder with one packaged entry, BASE.1.
struct Store {
  TempDir dir;
  // The persisted update record, verified-update.json, is written into this subfolder.
  SignatureDatabase db{dir / "signatures"};
  SignatureEntry baseline = manifests::hash_entry("BASE.1");
  // BASE.1 goes in through `add`, not through a package, so each store starts with one non-online
  // entry.
  Store() { EXPECT_TRUE(db.add(baseline)); }

  // Signs with `key`, then installs it with that same key's ID and public bytes, so signer and
  // trusted key always agree unless a test calls the database directly.
  kelvanor::Result<uint64_t> install(const TestKey& key, uint64_t version, std::vector<SignatureEntry> entries = {}) {
    return db.install_signed_update(signed_package(key, version, std::move(entries)), key.id, key.public_bytes(),
                                    clock_at());
  }
  // The ID of the entry a digest leads to, "" when none.
  std::string by_hash(const std::string& sha256) const { return db.lookup_hash(sha256).value_or(SignatureEntry{}).id; }
  std::string by_md5(const std::string& md5) const { return db.lookup_md5(md5).value_or(SignatureEntry{}).id; }
  // Rebuilds the digest from the ID, so this works only for entries whose hash was left as
  // `hash_entry` made it.
  bool has(const std::string& id) const {
    const auto e = manifests::hash_entry(id);
    return db.lookup_hash(*e.hash).has_value();
  }
};

TEST(OnlineSet, VersionsOnlyMoveForward) {
  Store s;
  // Version 5 is accepted first; the result carries 1 even though no entries were passed.
  ASSERT_EQ(s.install(kK1, 5).value(), 1u);
  // A version equal to the persisted one is refused just like a lower one.
  const std::vector<uint64_t> stale = {5, 4};
  for (uint64_t v : stale) {
    const auto r = s.install(kK1, v);
    EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Signature);
    EXPECT_EQ(error_message(r), fmt::format("Refusing stale signature package version {} (persisted version 5)", v));
  }
  ASSERT_TRUE(s.install(kK1, 6));
  EXPECT_EQ(s.db.version(), 6u);

  // Deactivation keeps the version: the same version stays stale.
  ASSERT_TRUE(s.db.deactivate_online_update());
  // A second deactivation in a row also succeeds.
  ASSERT_TRUE(s.db.deactivate_online_update());
  EXPECT_FALSE(s.has("KELV.ONLINE.1"));
  // The persisted version outlives deactivation, so version 6 cannot be installed again.
  EXPECT_EQ(error_message(s.install(kK1, 6)), "Refusing stale signature package version 6 (persisted version 6)");
}

TEST(OnlineSet, KeyContinuityUnlessRotationIsAllowed) {
  Store s;
  ASSERT_TRUE(s.install(kK1, 1));
  // The k2 package is properly signed but still refused, because k1 was accepted first.
  EXPECT_EQ(error_message(s.install(kK2, 2)),
            "Refusing update signed by key 'k2' after accepting key 'k1'; explicit key rotation is required");
  const auto by_k2 = signed_package(kK2, 2);
  // Passing true allows rotation, and k2 becomes the accepted key.
  ASSERT_TRUE(s.db.install_verified_update(by_k2, "k2", true));
  EXPECT_EQ(s.db.update_state().accepted_key_id, "k2");

  // After rotation, the former key k1 is refused in its turn.
  EXPECT_EQ(s.install(kK1, 3).error().kind(), KelvanorError::Kind::Signature);
  // A whitespace-only key ID counts as empty and fails as a Config error.
  const auto blank = s.db.install_signed_update(signed_package(kK2, 3), "  ", kK2.public_bytes(), clock_at());
  EXPECT_EQ(blank.error().kind(), KelvanorError::Kind::Config);
  EXPECT_EQ(error_message(blank), "Verified update key ID cannot be empty");
  // " k2" is not trimmed, so it does not match the package's key ID "k2", which the message names.
  EXPECT_EQ(error_message(s.db.install_signed_update(signed_package(kK2, 3), " k2", kK2.public_bytes(), clock_at())),
            "Signature package key ID 'k2' is not trusted");
  auto forged = signed_package(kK2, 3);
  // The payload is changed after signing, so the signature no longer covers it.
  forged.payload.version = 30;
  EXPECT_EQ(error_message(s.db.install_signed_update(forged, "k2", kK2.public_bytes(), clock_at())),
            "Signature package verification failed");
  // Still 2, so none of the refused calls above changed the stored version.
  EXPECT_EQ(s.db.version(), 2u);
}

TEST(OnlineSet, AnOnlinePackageNeverReplacesAPackagedEntry) {
  Store s;
  auto clash = online("BASE.1");
  clash.name = "Online.Takeover";
  EXPECT_EQ(error_message(s.install(kK1, 1, {clash})), "Online package cannot replace non-online signature ID BASE.1");
  // A refused package leaves no record on disk and does not touch the baseline index.
  EXPECT_FALSE(fs::exists(s.dir / "signatures" / "verified-update.json"));
  EXPECT_EQ(s.db.lookup_hash(*s.baseline.hash).value_or(SignatureEntry{}).name, s.baseline.name);
  EXPECT_EQ(s.db.count(), 1u);
  // IDs of the current online package may be repeated by the next one.
  ASSERT_TRUE(s.install(kK1, 1, {online("ON.1")}));
  // ON.1 may repeat because the current online set is removed before the new one goes in.
  EXPECT_TRUE(s.install(kK1, 2, {online("ON.1")}));
}

TEST(OnlineSet, ReplacementSwapsExactlyTheOnlineEntries) {
  Store s;
  ASSERT_TRUE(s.install(kK1, 1, {online("ON.1"), online("ON.2")}));
  auto changed = online("ON.2");
  changed.name = "Renamed.Threat";
  ASSERT_TRUE(s.install(kK1, 2, {changed, online("ON.3")}));
  EXPECT_FALSE(s.has("ON.1"));
  EXPECT_EQ(s.db.lookup_hash(*online("ON.2").hash).value_or(SignatureEntry{}).name, "Renamed.Threat");
  EXPECT_TRUE(s.has("ON.3"));
  EXPECT_TRUE(s.has("BASE.1"));
  // BASE.1, ON.2 and ON.3 make 3; ON.1 left with the replacement.
  EXPECT_EQ(s.db.count(), 3u);

  // Digests are indexed in lower case; the record keeps them as signed.
  auto upper = online("ON.4");
  // The SHA-256 is upper-cased and the MD5 given as 32 upper-case 'C's.
  kelvanor::common::ascii::upper_in_place(*upper.hash);
  upper.md5 = std::string(32, 'C');
  ASSERT_TRUE(s.install(kK1, 3, {upper}));
  EXPECT_TRUE(s.db.lookup_hash(*online("ON.4").hash));
  // Lookup does not fold case: the upper-case digest is not found, while the lower-case form is.
  EXPECT_FALSE(s.db.lookup_hash(*upper.hash));
  EXPECT_TRUE(s.db.lookup_md5(std::string(32, 'c')));
  // The persisted record still contains the digest in the upper case it was signed with.
  EXPECT_NE(kelvanor::testing::read_file(s.dir / "signatures" / "verified-update.json").find(*upper.hash),
            std::string::npos);
}

TEST(OnlineSet, RuleAndPatternListsHoldOnlyWhatTheyShould) {
  Store s;
  auto both = online("ON.RULE");
  both.yara_rule = "rule online_rule {\n  strings:\n    $a = \"online-marker\"\n  condition:\n    $a\n}";
  both.pattern = std::vector<uint8_t>{1, 2, 3};
  auto pattern = online("ON.PATTERN");
  pattern.pattern = std::vector<uint8_t>{4, 5};
  auto digests = online("ON.DIGESTS");
  digests.md5 = std::string(32, 'e');
  // The entry with both a rule and a pattern is expected in the rule list only. The entry with
  // digests only is expected in neither list.
  ASSERT_TRUE(s.install(kK1, 1, {both, pattern, digests}));
  const auto ids = [](const std::vector<SignatureEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(s.db.get_yara_rules()), std::vector<std::string>{"ON.RULE"});
  EXPECT_EQ(ids(s.db.get_byte_patterns()), std::vector<std::string>{"ON.PATTERN"});
  ASSERT_TRUE(s.db.deactivate_online_update());
  EXPECT_TRUE(s.db.get_yara_rules().empty());
  EXPECT_TRUE(s.db.get_byte_patterns().empty());
}

TEST(OnlineSet, ABaselineDetectionSurvivesAnOnlineEntryThatShadowedIt) {
  Store s;
  s.baseline.md5 = std::string(32, 'd');
  // BASE.1 is added again, now with an MD5, so both digest indexes point at it.
  ASSERT_TRUE(s.db.add(s.baseline));
  auto shadow = online("ON.SHADOW");
  shadow.hash = s.baseline.hash;
  shadow.md5 = s.baseline.md5;
  // The online entry carries the baseline's SHA-256 and MD5, and lookups of those digests now lead
  // to it.
  ASSERT_TRUE(s.install(kK1, 1, {shadow}));
  EXPECT_EQ(s.by_hash(*s.baseline.hash), "ON.SHADOW");

  // Deactivation, a package without the shadowing entry, and one that repeats it.
  ASSERT_TRUE(s.db.deactivate_online_update());
  EXPECT_EQ(s.by_hash(*s.baseline.hash), "BASE.1");
  EXPECT_EQ(s.by_md5(*s.baseline.md5), "BASE.1");

  // Versions 2 and 3 both carry the shadow, so it stays in front. Version 4 drops it, and BASE.1
  // must come back in both indexes.
  ASSERT_TRUE(s.install(kK1, 2, {shadow}));
  ASSERT_TRUE(s.install(kK1, 3, {shadow, online("ON.OTHER")}));
  EXPECT_EQ(s.by_hash(*s.baseline.hash), "ON.SHADOW");
  ASSERT_TRUE(s.install(kK1, 4, {online("ON.OTHER")}));
  EXPECT_EQ(s.by_hash(*s.baseline.hash), "BASE.1");
  EXPECT_EQ(s.by_md5(*s.baseline.md5), "BASE.1");
}

TEST(OnlineSet, InstallThenANewStoreRestoresVersionKeyAndEntries) {
  Store s;
  ASSERT_TRUE(s.install(kK1, 7, {online("ON.1")}));
  // A new store over the same folder reads back the version and key from the record. A count of 0
  // shows that neither BASE.1 nor ON.1 is loaded by the constructor alone.
  SignatureDatabase reopened(s.dir / "signatures");
  EXPECT_EQ(reopened.version(), 7u);
  EXPECT_EQ(reopened.update_state().accepted_key_id, "k1");
  EXPECT_EQ(reopened.count(), 0u);  // entries come back only through activation

  EXPECT_EQ(reopened.activate_persisted_signed_update("k1", kK1.public_bytes(), clock_at()).value(), 1u);
  // Activating twice still yields one entry rather than two.
  EXPECT_EQ(reopened.activate_persisted_signed_update("k1", kK1.public_bytes(), clock_at()).value(), 1u);
  EXPECT_EQ(reopened.count(), 1u);
  EXPECT_EQ(reopened.version(), 7u);
  // The restored version keeps anti-rollback in force after a restart.
  EXPECT_EQ(error_message(reopened.install_signed_update(signed_package(kK1, 7), "k1", kK1.public_bytes(), clock_at())),
            "Refusing stale signature package version 7 (persisted version 7)");
}

TEST(OnlineSet, ActivationRefusals) {
  Store s;
  // With no record on disk, activation returns 0 instead of failing.
  EXPECT_EQ(s.db.activate_persisted_signed_update("k1", kK1.public_bytes(), clock_at()).value(), 0u);  // no record
  ASSERT_TRUE(s.install(kK1, 7, {online("ON.1")}));

  SignatureDatabase other_key(s.dir / "signatures");
  // The error names the key recorded on disk, k1, not the key that was offered.
  EXPECT_EQ(error_message(other_key.activate_persisted_signed_update("k2", kK2.public_bytes(), clock_at())),
            "Signature package key ID 'k1' is not trusted");
  // With the clock moved 31 days ahead, activation fails on expiry; after both refusals nothing is
  // loaded.
  EXPECT_EQ(error_message(other_key.activate_persisted_signed_update("k1", kK1.public_bytes(), clock_at(31 * kDaySeconds))),
            "Signature package metadata has expired");
  EXPECT_EQ(other_key.count(), 0u);

  // A record of the older form, without a package, activates nothing.
  TempDir legacy;
  legacy.write("verified-update.json", R"({"schema_version":1,"key_id":"k1","package_version":3,"signatures":[]})");
  // A schema-1 record without a package yields 0 and is not an error.
  EXPECT_EQ(SignatureDatabase(legacy.path()).activate_persisted_signed_update("k1", kK1.public_bytes()).value(), 0u);

  // A record that cannot be trusted blocks installation and activation alike.
  TempDir broken;
  // A record that does not parse ("{") blocks installation as a Config error.
  const auto file = broken.write("verified-update.json", "{");
  SignatureDatabase untrusted(broken.path());
  const auto installed = untrusted.install_signed_update(signed_package(kK1, 8), "k1", kK1.public_bytes(), clock_at());
  EXPECT_EQ(installed.error().kind(), KelvanorError::Kind::Config);
  // `rfind(..., 0) == 0` checks that the message starts with this prefix; the parser's own detail
  // follows it.
  EXPECT_EQ(error_message(installed).rfind("Cannot trust persisted update state: Cannot parse " + file.string(), 0), 0u);
  // Activation reports the same parse failure under its own prefix.
  EXPECT_EQ(error_message(untrusted.activate_persisted_signed_update("k1", kK1.public_bytes(), clock_at()))
                .rfind("Cannot load persisted update: Cannot parse " + file.string(), 0),
            0u);
}

}  // namespace
