// Timestamp and snapshot metadata: payload rules at their boundaries, signature lists,
// verification under the root (rollback, freezing, wrong role, wrong root), pinning of
// downloaded bytes, the rollout decision with its cohort formula, signing and the JSON form.
#include "base/ascii.hpp"
#include "signatures/update_metadata.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "signatures/package_json.hpp"
#include "signatures/update_fixture.hpp"
#include "signatures/update_metadata_json.hpp"

namespace {

using namespace kelvanor::testing::updates;

// Generation 1 keys, the same ones verified_root() uses by default, so every document signed here
// verifies under that root.
const RootKeys kRootKeys = generation(1);

// Serializes the package to the exact text a client would download; a write failure is recorded as
// a test failure and whatever was written is still returned.
std::string package_bytes(const pkg::SignedSignaturePackage& p) {
  std::string out;
  EXPECT_TRUE(pkg::write_package(p, out).has_value());
  return out;
}

// One release as a server would publish it: package, snapshot pinning it, timestamp pinning
// the snapshot, all signed by generation 1.
struct Release {
  // Members are initialized in declaration order and each depends on the one before: the package
  // (version 7) becomes text, the snapshot (version 4, bound to root version 1) pins that text,
  // and the timestamp (version 9) pins the snapshot's compact JSON. Reordering the fields would
  // read unset members.
  pkg::SignedSignaturePackage package = signed_package(kRootKeys.targets, 7);
  std::string package_text = package_bytes(package);
  um::SignedSnapshot snapshot = um::SignedSnapshot::sign(snapshot_payload(4, 1, descriptor_of(7, package_text)),
                                                         std::vector{kRootKeys.snapshot.metadata_signer()}, clock_at())
                                    .value();
  // The timestamp's descriptor hashes this compact JSON, so pinning tests compare against this
  // exact string.
  std::string snapshot_text = kelvanor::common::json::to_compact(snapshot).value();
  um::SignedTimestamp timestamp = um::SignedTimestamp::sign(timestamp_payload(9, descriptor_of(4, snapshot_text)),
                                                            std::vector{kRootKeys.timestamp.metadata_signer()}, clock_at())
                                      .value();
};

// ---- Payload rules ------------------------------------------------------------------------

TEST(MetadataPayload, TimestampHeaderAndDescriptor) {
  // Generated 60 s before now and expiring a day after it, so the unmodified base passes and each
  // case changes one field.
  const auto base = timestamp_payload(1, descriptor_of(1, "snapshot"));
  // Sets expiry as an offset from generated_at with tick precision, so the lifetime cap can be
  // probed exactly: 172'800 s (2 days) is accepted and one 100 ns tick more is refused.
  const auto lifetime = [](um::TimestampPayload& p, int64_t seconds, int64_t ticks) {
    p.expires_at = SystemTime{p.generated_at.ticks_since_1601 + seconds * SystemTime::kTicksPerSecond + ticks};
  };
  // Each case mutates a copy of the base and names the expected message, empty for acceptance.
  // Pinned bounds: generated_at may be up to 300 s after now but not one tick more; expires_at
  // must be strictly after both now and generated_at; the snapshot descriptor needs a positive
  // version, a length from 1 to 2'097'152 (2 MiB) and a lowercase digest.
  const std::vector<std::pair<std::function<void(um::TimestampPayload&)>, std::string>> cases = {
      {[](auto&) {}, ""},
      {[](auto& p) { p.format_version = 2; }, "Unsupported or malformed timestamp metadata"},
      {[](auto& p) { p.role = "Timestamp"; }, "Unsupported or malformed timestamp metadata"},
      {[](auto& p) { p.version = 0; }, "Unsupported or malformed timestamp metadata"},
      {[](auto& p) { p.generated_at = at(300); p.expires_at = at(400); }, ""},
      {[](auto& p) { p.generated_at = at(300, kTick); p.expires_at = at(400); }, "timestamp metadata is dated in the future"},
      {[](auto& p) { p.expires_at = test_now(); }, "timestamp metadata is expired or has an invalid time window"},
      {[](auto& p) { p.expires_at = p.generated_at; }, "timestamp metadata is expired or has an invalid time window"},
      {[&](auto& p) { lifetime(p, 172'800, 0); }, ""},
      {[&](auto& p) { lifetime(p, 172'800, kTick); }, "timestamp metadata lifetime exceeds policy"},
      {[](auto& p) { p.snapshot.version = 0; }, "Snapshot descriptor has an invalid version or length"},
      {[](auto& p) { p.snapshot.length = 0; }, "Snapshot descriptor has an invalid version or length"},
      {[](auto& p) { p.snapshot.length = 2'097'153; }, "Snapshot descriptor has an invalid version or length"},
      {[](auto& p) { p.snapshot.length = 2'097'152; }, ""},
      {[](auto& p) {
         // Upper-casing keeps the digest at 64 characters, so only the lowercase rule can fail.
         kelvanor::common::ascii::upper_in_place(p.snapshot.sha256);
       },
       "Snapshot descriptor SHA-256 must be 64 lowercase hexadecimal characters"},
  };
  // SCOPED_TRACE tags failures with the case index; copying base each time keeps mutations from
  // accumulating between cases.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto p = base;
    cases[i].first(p);
    EXPECT_EQ(signature_error(p.validate(test_now())), cases[i].second);
  }
}

TEST(MetadataPayload, SnapshotRules) {
  // Snapshot base: generated 60 s ago, expiring in 10 days, rollout at 10'000 basis points with
  // not_before 60 s ago.
  const auto base = snapshot_payload(1, 1, descriptor_of(1, "package"));
  // Pinned bounds: format version must be 2; lifetime may reach 2'592'000 s (30 days) but not one
  // tick more; a targets length above 67'108'864 (64 MiB) is refused; the cohort salt must be 64
  // lowercase hex characters; basis points run from 0 to 10'000; not_before must lie in
  // [generated_at, expires_at), so a not_before equal to expiry is refused.
  const std::vector<std::pair<std::function<void(um::SnapshotPayload&)>, std::string>> cases = {
      {[](auto&) {}, ""},
      {[](auto& p) { p.format_version = 1; }, "Unsupported or malformed snapshot metadata"},
      {[](auto& p) { p.expires_at = SystemTime{p.generated_at.ticks_since_1601 + 2'592'000LL * 10'000'000}; }, ""},
      {[](auto& p) { p.expires_at = SystemTime{p.generated_at.ticks_since_1601 + 2'592'000LL * 10'000'000 + kTick}; },
       "snapshot metadata lifetime exceeds policy"},
      {[](auto& p) { p.root_version = 0; }, "Snapshot root version must be positive"},
      {[](auto& p) { p.targets.length = 67'108'865; }, "Targets package descriptor has an invalid version or length"},
      {[](auto& p) { p.targets.sha256.pop_back(); },
       "Targets package descriptor SHA-256 must be 64 lowercase hexadecimal characters"},
      {[](auto& p) { p.rollout.rollout_id = "release 1"; }, "Rollout ID is unsafe"},
      {[](auto& p) { p.rollout.cohort_salt_hex = std::string(64, 'A'); },
       "Rollout cohort salt must encode 32 bytes as lowercase hexadecimal"},
      {[](auto& p) { p.rollout.cohort_salt_hex = std::string(62, 'a'); },
       "Rollout cohort salt must encode 32 bytes as lowercase hexadecimal"},
      {[](auto& p) { p.rollout.percentage_basis_points = 0; }, ""},
      {[](auto& p) { p.rollout.percentage_basis_points = 10'001; }, "Rollout percentage must be between 0 and 10000 basis points"},
      {[](auto& p) { p.rollout.not_before = p.generated_at; }, ""},
      {[](auto& p) { p.rollout.not_before = SystemTime{p.generated_at.ticks_since_1601 - kTick}; },
       "Rollout not-before must be inside the snapshot validity window"},
      {[](auto& p) { p.rollout.not_before = p.expires_at; }, "Rollout not-before must be inside the snapshot validity window"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto p = base;
    cases[i].first(p);
    EXPECT_EQ(signature_error(p.validate(test_now())), cases[i].second);
  }
}

TEST(MetadataPayload, SignatureListRule) {
  // 128 lowercase hex characters, the length of a 64-byte signature in hex; the envelope check
  // tests shape only, not whether a signature verifies.
  const std::string sig(128, 'a');
  using Sigs = std::vector<tr::UpdateMetadataSignature>;
  Sigs too_many;
  // 33 entries with zero-padded IDs k00..k32, which sort in order and are unique, so only the
  // count limit of 32 can fire.
  for (int i = 0; i < 33; ++i) too_many.push_back({fmt::format("k{:02}", i), sig});
  // Key IDs may contain dots; an ID longer than 128 characters or with a space is refused, and
  // entries must be strictly ascending by key ID, so a repeat and a reversed pair fail with the
  // same message.
  const std::vector<std::pair<Sigs, std::string>> cases = {
      {{{"a", sig}, {"a.b", sig}}, ""},
      {{}, "Metadata signature envelope is empty or too large"},
      {too_many, "Metadata signature envelope is empty or too large"},
      {{{std::string(129, 'k'), sig}}, "Metadata key ID is unsafe"},
      {{{"a b", sig}}, "Metadata key ID is unsafe"},
      {{{"a", sig}, {"a", sig}}, "Metadata signatures must be unique and sorted by key ID"},
      {{{"b", sig}, {"a", sig}}, "Metadata signatures must be unique and sorted by key ID"},
      {{{"a", std::string(127, 'a') + "A"}}, "Metadata signature must encode 64 bytes as lowercase hexadecimal"},
      {{{"a", std::string(126, 'a')}}, "Metadata signature must encode 64 bytes as lowercase hexadecimal"},
  };
  // The trace shows the expected message, empty for the accepted list.
  for (const auto& [sigs, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(signature_error(um::validate_signature_envelope(sigs)), error);
  }
}

// ---- Verification -------------------------------------------------------------------------

TEST(MetadataVerify, AcceptedReleaseAndRollbacks) {
  // A one-root chain of generation 1 at root version 1, matching kRootKeys.
  const auto root = verified_root();
  const Release r;
  // The third argument is the persisted minimum version; equal to the document's own version 9 it
  // passes. verify runs on a temporary copy, so r stays intact for later calls.
  auto ts = um::SignedTimestamp(r.timestamp).verify(root, test_now(), 9, clock_at());
  ASSERT_TRUE(ts.has_value()) << ts.error().display();
  EXPECT_EQ(ts->version(), 9u);
  auto snap = um::SignedSnapshot(r.snapshot).verify(root, test_now(), 4, clock_at());
  ASSERT_TRUE(snap.has_value()) << snap.error().display();

  // A minimum one above the signed version models a client that already accepted a newer
  // timestamp, so this is the rollback refusal; a minimum of 0 accepts any version.
  EXPECT_EQ(signature_error(um::SignedTimestamp(r.timestamp).verify(root, test_now(), 10, clock_at())),
            "Timestamp version 9 is below persisted minimum 10");
  EXPECT_EQ(signature_error(um::SignedSnapshot(r.snapshot).verify(root, test_now(), 5, clock_at())),
            "Snapshot version 4 is below persisted minimum 5");
  EXPECT_EQ(signature_error(um::SignedTimestamp(r.timestamp).verify(root, test_now(), 0, clock_at())), "");
}

TEST(MetadataVerify, AttacksAreRefused) {
  const auto root = verified_root();
  const Release r;
  // Each forged document starts from the genuine timestamp and changes one thing.
  auto fast_forwarded = r.timestamp;
  fast_forwarded.payload.version = 1'000'000'000;  // signatures cover the old version
  // A real signature over the exact canonical payload bytes, but made by the snapshot key, which
  // the root assigns only to the snapshot role.
  auto by_snapshot_key = r.timestamp;
  by_snapshot_key.signatures =
      um::sign_metadata(r.timestamp.payload.canonical_bytes().value(), std::vector{kRootKeys.snapshot.metadata_signer()})
          .value();
  auto twice = r.timestamp;
  // Duplicating the only entry breaks the envelope's uniqueness rule.
  twice.signatures.push_back(twice.signatures[0]);

  // The frozen case verifies at at(kDaySeconds), exactly the timestamp's expiry, which must be
  // strictly later than now, so a client whose clock reaches it refuses the document. A minimum
  // version of 0 keeps rollback out of every case.
  const std::vector<std::tuple<std::string, um::SignedTimestamp, SystemTime, std::string>> cases = {
      {"fast-forwarded version", fast_forwarded, test_now(), "Root signature verification failed"},
      {"signed by the snapshot role", by_snapshot_key, test_now(), "Key 'snapshot-1' is not authorized for the timestamp role"},
      {"one key signing twice", twice, test_now(), "Metadata signatures must be unique and sorted by key ID"},
      {"frozen at an expired timestamp", r.timestamp, at(kDaySeconds),
       "timestamp metadata is expired or has an invalid time window"},
  };
  for (const auto& [label, doc, now, error] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(signature_error(um::SignedTimestamp(doc).verify(root, now, 0, clock_at())), error);
  }

  // A snapshot published under another root version does not cross a rotation.
  auto other_root = snapshot_payload(4, 3, r.snapshot.payload.targets);
  // Validly signed by the snapshot key but naming root version 3 while the verified root is
  // version 1, so only the root binding can fail.
  auto foreign = um::SignedSnapshot::sign(other_root, std::vector{kRootKeys.snapshot.metadata_signer()}, clock_at()).value();
  EXPECT_EQ(signature_error(std::move(foreign).verify(root, test_now(), 0, clock_at())),
            "Snapshot binds root version 3, but current root is 1");
}

TEST(MetadataVerify, SignaturesCoverValuesNotText) {
  const auto root = verified_root();
  const Release r;
  // ordered_json keeps key order, so rebuilding from the reverse iterator really reorders the
  // fields, and dump(2) adds indentation. Acceptance shows that signatures are checked over
  // canonical bytes of the parsed values, not over the received text.
  auto j = nlohmann::ordered_json::parse(r.snapshot_text);
  nlohmann::ordered_json reversed;
  for (auto it = j.rbegin(); it != j.rend(); ++it) reversed[it.key()] = it.value();
  auto read = um::read_signed_snapshot(reversed.dump(2));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(signature_error(std::move(*read).verify(root, test_now(), 0, clock_at())), "");
}

// ---- Pinning ------------------------------------------------------------------------------

TEST(MetadataPinning, DescriptorHoldsExactBytes) {
  // The expected digest is the SHA-256 of "abc", a standard test vector; length counts the 3
  // bytes.
  const auto d = descriptor_of(7, "abc");
  EXPECT_EQ(d.length, 3u);
  EXPECT_EQ(d.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Version 0 is refused already when the descriptor is built.
  EXPECT_EQ(signature_error(um::UpdateArtifactDescriptor::from_bytes(0, "abc")), "Artifact version must be positive");

  auto upper = d;
  kelvanor::common::ascii::upper_in_place(upper.sha256);
  // Length is compared before the digest: "abcd" and "ab" fail on length, while "abd" has the
  // right length and reaches the digest check. An empty artifact gives length 0, which the shape
  // rule refuses.
  const std::vector<std::tuple<um::UpdateArtifactDescriptor, std::string, std::string>> cases = {
      {d, "abc", ""},
      {d, "abcd", "Snapshot length does not match signed metadata"},
      {d, "ab", "Snapshot length does not match signed metadata"},
      {d, "abd", "Snapshot digest does not match signed metadata"},
      {upper, "abc", "Snapshot descriptor SHA-256 must be 64 lowercase hexadecimal characters"},
      {descriptor_of(7, ""), "", "Snapshot descriptor has an invalid version or length"},
  };
  for (const auto& [descriptor, bytes, error] : cases) {
    SCOPED_TRACE(bytes);
    // The second argument is the largest length allowed for this kind of artifact, and the third
    // prefixes each message.
    EXPECT_EQ(signature_error(descriptor.verify_bytes(bytes, 2'097'152, "Snapshot")), error);
  }
  // A limit of 2, below the pinned length 3, makes the descriptor itself invalid, so the limit
  // applies to the signed length before any bytes are compared.
  EXPECT_EQ(signature_error(d.verify_bytes("abc", 2, "Snapshot")), "Snapshot descriptor has an invalid version or length");
}

TEST(MetadataPinning, SnapshotAndPackageMustBeThePinnedOnes) {
  const auto root = verified_root();
  const Release r;
  // Both documents are verified first; pinning then checks raw bytes and the parsed document
  // against the verified objects.
  const auto ts = um::SignedTimestamp(r.timestamp).verify(root, test_now(), 0, clock_at()).value();
  const auto snap = um::SignedSnapshot(r.snapshot).verify(root, test_now(), 0, clock_at()).value();
  EXPECT_EQ(signature_error(ts.verify_snapshot_bytes(r.snapshot_text, r.snapshot, clock_at())), "");
  EXPECT_EQ(signature_error(snap.verify_targets_bytes(r.package_text, r.package, clock_at())), "");

  // A valid timestamp mixed with another release's snapshot.
  Release other;
  // "release-2026.07" has the same length as "release-2026.06" and signatures stay 128 characters,
  // so the re-signed compact text has the same size, as the ASSERT confirms. The digest, not the
  // length, therefore refuses it.
  other.snapshot.payload.rollout.rollout_id = "release-2026.07";
  other.snapshot = um::SignedSnapshot::sign(other.snapshot.payload, std::vector{kRootKeys.snapshot.metadata_signer()},
                                            clock_at())
                       .value();
  // other.snapshot_text still holds the original snapshot's text, so the new text is rebuilt here.
  const auto other_text = kelvanor::common::json::to_compact(other.snapshot).value();
  ASSERT_EQ(other_text.size(), r.snapshot_text.size());
  EXPECT_EQ(signature_error(ts.verify_snapshot_bytes(other_text, other.snapshot, clock_at())),
            "Snapshot digest does not match signed metadata");
  // The right bytes with a parsed document that claims another version.
  auto claims = r.snapshot;
  // The bytes match the pinned digest, so only the cross-check of the parsed version against the
  // pinned version 4 can fail.
  claims.payload.version = 5;
  // After this, a clock at the timestamp's expiry shows that expiry is checked again at use time,
  // not only at verification.
  EXPECT_EQ(signature_error(ts.verify_snapshot_bytes(r.snapshot_text, claims, clock_at())),
            "Snapshot version does not match signed timestamp");
  // The timestamp expired since it was verified.
  EXPECT_EQ(signature_error(ts.verify_snapshot_bytes(r.snapshot_text, r.snapshot, clock_at(kDaySeconds))),
            "timestamp metadata is expired or has an invalid time window");

  // A package longer than pinned, or one claiming another version.
  EXPECT_EQ(signature_error(snap.verify_targets_bytes(r.package_text + " ", r.package, clock_at())),
            "Targets package length does not match signed metadata");
  // The package bytes still match, but the parsed package claims version 8 against the pinned 7.
  auto newer = r.package;
  newer.payload.version = 8;
  EXPECT_EQ(signature_error(snap.verify_targets_bytes(r.package_text, newer, clock_at())),
            "Targets package version does not match signed snapshot");
}

// ---- Rollout ------------------------------------------------------------------------------

um::VerifiedSnapshot snapshot_with(std::function<void(um::RolloutPolicy&)> change) {
  // Applies one rollout change to the base payload, signs with the generation 1 snapshot key and
  // verifies, so each rollout test starts from a verified snapshot.
  auto p = snapshot_payload(1, 1, descriptor_of(1, "package"));
  change(p.rollout);
  auto signed_snapshot = um::SignedSnapshot::sign(p, std::vector{kRootKeys.snapshot.metadata_signer()}, clock_at()).value();
  // Static, so the root is built and verified once for all calls.
  static const auto root = verified_root();
  return std::move(signed_snapshot).verify(root, test_now(), 0, clock_at()).value();
}

TEST(Rollout, CohortBucketsFollowTheFormula) {
  // Independent vectors: SHA-256 over the tag, identity, rollout ID and salt, first 8 bytes
  // big-endian, then floor(V x 10000 / 2^64).
  um::InstallationIdentity ascending{};
  for (uint8_t i = 0; i < 16; ++i) ascending[i] = i;
  std::array<uint8_t, 32> salt_aa{};
  salt_aa.fill(0xaa);
  // Fixed vectors of the formula above; each bucket below equals floor(value × 10000 / 2^64) of
  // the value checked just before it.
  EXPECT_EQ(um::cohort_value(ascending, "release-2026.06", salt_aa), 4'082'300'301'852'042'744ULL);
  EXPECT_EQ(um::cohort_bucket(4'082'300'301'852'042'744ULL), 2213);
  um::InstallationIdentity ones{};
  ones.fill(0xff);
  std::array<uint8_t, 32> salt_up{};
  for (uint8_t i = 0; i < 32; ++i) salt_up[i] = i;
  EXPECT_EQ(um::cohort_value(ones, "canary", salt_up), 13'982'695'715'553'157'318ULL);
  EXPECT_EQ(um::cohort_bucket(13'982'695'715'553'157'318ULL), 7580);

  // 2^64 / 10000 is about 1'844'674'407'370'955.16, so that value times 10000 stays below 2^64
  // (bucket 0) while the next value reaches bucket 1; 2^63 lands exactly on 5000, and UINT64_MAX
  // gives 9999, so buckets run from 0 to 9999.
  const std::vector<std::pair<uint64_t, uint16_t>> boundaries = {
      {0, 0}, {1'844'674'407'370'955ULL, 0}, {1'844'674'407'370'956ULL, 1}, {1ULL << 63, 5000}, {UINT64_MAX, 9999}};
  for (const auto& [v, bucket] : boundaries) EXPECT_EQ(um::cohort_bucket(v), bucket) << v;
}

TEST(Rollout, DecisionOrder) {
  // All-zero identity; these cases vary only the policy and the time.
  const um::InstallationIdentity id{};
  const auto decide = [&](std::function<void(um::RolloutPolicy&)> change, SystemTime t) {
    // The decision is made for time t, separate from the clock used when the snapshot was
    // verified.
    return snapshot_with(std::move(change)).rollout_decision(id, t).value();
  };
  using D = um::RolloutDecision;
  // Halted wins even while not_before is still in the future, so halting is decided first.
  EXPECT_EQ(decide([](auto& r) { r.halted = true; r.not_before = at(3600); }, test_now()), D::Halted);
  // One tick before not_before gives NotBefore, while exactly at not_before is eligible, so the
  // bound is inclusive.
  EXPECT_EQ(decide([](auto& r) { r.not_before = at(3600); }, at(3600, -kTick)), D::NotBefore);
  EXPECT_EQ(decide([](auto& r) { r.not_before = at(3600); }, at(3600)), D::Eligible);
  // The base 10'000 basis points admit this identity; 0 admits none.
  EXPECT_EQ(decide([](auto& r) { r.percentage_basis_points = 0; }, test_now()), D::OutsideCohort);
  EXPECT_EQ(um::to_string(D::OutsideCohort), "OutsideCohort");

  // At 10 days, the snapshot's own expiry, an expiry error is returned instead of a decision.
  const auto expired = snapshot_with([](auto&) {}).rollout_decision(id, at(10 * kDaySeconds));
  EXPECT_EQ(signature_error(expired), "snapshot metadata is expired or has an invalid time window");
}

TEST(Rollout, CohortsGrowWithThePercentageAndMoveWithTheSalt) {
  // The first two share the base salt and differ only in percentage; the third keeps 2500 but
  // changes the salt's first character from 'a' to 'b', still valid lowercase hex.
  const auto quarter = snapshot_with([](auto& r) { r.percentage_basis_points = 2500; });
  const auto half = snapshot_with([](auto& r) { r.percentage_basis_points = 5000; });
  const auto resalted = snapshot_with([](auto& r) { r.percentage_basis_points = 2500; r.cohort_salt_hex[0] = 'b'; });
  int in_quarter = 0, moved = 0;
  // 400 identities differing in their first two bytes (low and high byte of n).
  for (int n = 0; n < 400; ++n) {
    um::InstallationIdentity id{};
    id[0] = static_cast<uint8_t>(n);
    id[1] = static_cast<uint8_t>(n >> 8);
    const bool q = quarter.rollout_decision(id, test_now()).value() == um::RolloutDecision::Eligible;
    const bool h = half.rollout_decision(id, test_now()).value() == um::RolloutDecision::Eligible;
    // An identity eligible at 2500 basis points must stay eligible at 5000: same salt gives the
    // same bucket, and the admitted range only grows.
    if (q) {
      ++in_quarter;
      EXPECT_TRUE(h) << "identity " << n << " left the cohort when it grew";
    }
    if (q != (resalted.rollout_decision(id, test_now()).value() == um::RolloutDecision::Eligible)) ++moved;
  }
  // About 100 of 400 are expected at 2500 basis points; the 60..140 band leaves room for hash
  // variation.
  EXPECT_GT(in_quarter, 60);
  EXPECT_LT(in_quarter, 140);
  // A different salt must reassign at least one identity.
  EXPECT_GT(moved, 0);
}

// ---- Signing and JSON ---------------------------------------------------------------------

TEST(MetadataSigning, KeyRules) {
  const auto a = test_key("a");
  const auto b = test_key("b");
  // One byte short of a 32-byte seed.
  const std::vector<uint8_t> short_seed(31, 1);
  std::vector<TestKey> keys;
  // 33 signers, one more than the limit.
  for (int i = 0; i < 33; ++i) keys.push_back(test_key(fmt::format("k{:02}", i)));
  std::vector<um::MetadataSigningKey> many;
  for (const auto& k : keys) many.push_back(k.metadata_signer());
  // Signing rules: 1 to 32 keys, safe IDs, algorithm exactly "ed25519" (case matters), no repeated
  // ID and 32-byte seeds.
  const std::vector<std::pair<std::vector<um::MetadataSigningKey>, std::string>> cases = {
      {{}, "Metadata signing-key count is invalid"},
      {many, "Metadata signing-key count is invalid"},
      {{{"a b", "ed25519", a.seed}}, "Metadata key ID is unsafe"},
      {{{"a", "ED25519", a.seed}}, "Metadata key 'a' does not use Ed25519"},
      {{a.metadata_signer(), a.metadata_signer()}, "Metadata signing key 'a' is duplicated"},
      {{{"a", "ed25519", short_seed}}, "Ed25519 metadata signing seed must contain exactly 32 bytes"},
  };
  for (const auto& [signers, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(signature_error(um::sign_metadata("m", signers)), error);
  }
  // Signers given as b then a come back sorted by key ID and pass the envelope check, so callers
  // need not order them.
  const auto sorted = um::sign_metadata("m", std::vector{b.metadata_signer(), a.metadata_signer()}).value();
  EXPECT_EQ(sorted[0].key_id, "a");
  EXPECT_EQ(signature_error(um::validate_signature_envelope(sorted)), "");

  // The base snapshot expires 10 days after now; signing with a clock at 20 days is refused, so
  // sign validates the payload against the signer's clock.
  auto stale = snapshot_payload(1, 1, descriptor_of(1, "p"));
  EXPECT_EQ(signature_error(um::SignedSnapshot::sign(stale, std::vector{kRootKeys.snapshot.metadata_signer()}, clock_at(20 * kDaySeconds))),
            "snapshot metadata is expired or has an invalid time window");
}

TEST(MetadataJson, StrictReading) {
  const Release r;
  using J = nlohmann::ordered_json;
  // Each refused case mutates a parsed copy of a genuine signed snapshot and re-serializes it, so
  // only the mutation can make reading fail.
  const auto snapshot = J::parse(r.snapshot_text);
  // Unknown fields are refused at every nesting level, a required field cannot be dropped, basis
  // points must fit 16 bits, and the top level must be an object.
  const std::vector<std::pair<std::string, std::function<void(J&)>>> refused = {
      {"top level", [](J& j) { j["x"] = 1; }},
      {"targets", [](J& j) { j["targets"]["x"] = 1; }},
      {"rollout", [](J& j) { j["rollout"]["x"] = 1; }},
      {"time", [](J& j) { j["rollout"]["not_before"]["x"] = 1; }},
      {"missing key", [](J& j) { j.erase("root_version"); }},
      {"basis points beyond 16 bits", [](J& j) { j["rollout"]["percentage_basis_points"] = 70'000; }},
      {"array form", [](J& j) { j = J::array({1}); }},
  };
  for (const auto& [label, change] : refused) {
    SCOPED_TRACE(label);
    auto j = snapshot;
    change(j);
    EXPECT_FALSE(um::read_signed_snapshot(j.dump()).has_value());
  }
  // Drops the closing brace and appends a second "version" field; the reader refuses the duplicate
  // by name instead of keeping one of the values.
  const auto twice = r.snapshot_text.substr(0, r.snapshot_text.size() - 1) + ",\"version\":4}";
  EXPECT_EQ(um::read_signed_snapshot(twice).error().message(), "duplicate field `version`");
  // A trailing newline after the document is accepted.
  EXPECT_TRUE(um::read_signed_timestamp(kelvanor::common::json::to_compact(r.timestamp).value() + "\n").has_value());
}

}  // namespace
