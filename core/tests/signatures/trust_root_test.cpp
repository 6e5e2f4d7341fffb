// Root trust: the shape rules of roots, signature lists and bootstraps; threshold counting;
// chain verification and rotation as an attacker would probe them; metadata role
// authorisation; the targets key; and the JSON form with its canonical bytes.
#include "base/ascii.hpp"
#include "signatures/trust_root.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "signatures/trust_root_json.hpp"
#include "signatures/update_fixture.hpp"

namespace {

using namespace kelvanor::testing::updates;

// Three key generations for rotation tests. Per the ids seen below, generation n has root keys
// "root-n-a" and "root-n-b" plus "targets-n", "snapshot-n" and "timestamp-n".
const RootKeys kGen1 = generation(1);
const RootKeys kGen2 = generation(2);
const RootKeys kGen3 = generation(3);

// One mutation of a valid version-1 payload, paired with the exact error it must produce.
struct PayloadCase {
  std::string label;
  std::function<void(tr::UpdateRootPayload&)> change;
  std::string error;  // empty: valid
};

// Each case breaks one thing, and the expected text is the first rule the payload meets, so the
// cases fix the order of checks. For example, a repeated key id reports the sorting rule, not the
// duplicate public key rule.
TEST(RootShape, RulesInOrderWithTheirTexts) {
  // Lowercase and 64 hex digits, so the key passes the hex and length rules and only the curve
  // check can refuse it.
  const std::string point_y2 = "02" + std::string(62, '0');
  const auto key_named = [](tr::UpdateRootPayload& p, size_t i, std::string id) { p.keys[i].key_id = std::move(id); };
  // The lifetime limit is 400 × 86,400 = 34,560,000 seconds, times 10,000,000 ticks per second.
  // Exactly that passes, and one more 100 ns tick is refused.
  const std::vector<PayloadCase> cases = {
      {"valid", [](auto&) {}, ""},
      {"format 2", [](auto& p) { p.format_version = 2; }, "Unsupported update root format 2"},
      {"role in capitals", [](auto& p) { p.role = "Root"; }, "Update root has invalid role 'Root'"},
      {"version 0", [](auto& p) { p.version = 0; }, "Update root version must be positive"},
      {"expiry equals generation", [](auto& p) { p.expires_at = p.generated_at; },
       "Update root expiry must follow its generation time"},
      {"lifetime of exactly 400 days", [](auto& p) { p.expires_at = SystemTime{p.generated_at.ticks_since_1601 + 34'560'000LL * 10'000'000}; }, ""},
      {"lifetime of 400 days and 100 ns",
       [](auto& p) { p.expires_at = SystemTime{p.generated_at.ticks_since_1601 + 34'560'000LL * 10'000'000 + kTick}; },
       "Update root lifetime exceeds the 400-day maximum"},
      {"no consistent snapshot", [](auto& p) { p.consistent_snapshot = false; },
       "Update root must require consistent snapshot naming"},
      {"no keys", [](auto& p) { p.keys.clear(); }, "Update root must contain between 1 and 32 keys"},
      {"33 keys",
       [](auto& p) {
         // Adds keys until there are 33, one over the 32 allowed. The "z-extra-" prefix and
         // three-digit numbers keep the ids sorted after the existing ones, so only the count rule
         // can fail.
         for (int i = 0; p.keys.size() < 33; ++i) p.keys.push_back(test_key("z-extra-" + std::to_string(100 + i)).key());
       },
       "Update root must contain between 1 and 32 keys"},
      {"key id of 129 bytes", [&](auto& p) { key_named(p, 0, std::string(129, 'a')); },
       "Update key ID '" + std::string(129, 'a') + "' is empty, too long, or contains unsafe characters"},
      {"empty key id", [&](auto& p) { key_named(p, 0, ""); },
       "Update key ID '' is empty, too long, or contains unsafe characters"},
      {"key id with a slash", [&](auto& p) { key_named(p, 0, "root/1"); },
       "Update key ID 'root/1' is empty, too long, or contains unsafe characters"},
      {"algorithm in capitals", [](auto& p) { p.keys[0].algorithm = "Ed25519"; },
       "Update key 'root-1-a' uses unsupported algorithm 'Ed25519'"},
      {"public key in capitals", [](auto& p) { p.keys[0].public_key_hex[0] = 'A'; p.keys[0].public_key_hex[1] = 'B'; },
       "Update key 'root-1-a' must use lowercase hexadecimal"},
      {"63 digits", [](auto& p) { p.keys[0].public_key_hex.pop_back(); }, "Update key 'root-1-a' is not hexadecimal"},
      {"62 digits", [](auto& p) { p.keys[0].public_key_hex.resize(62); }, "Ed25519 public key must be exactly 32 bytes"},
      {"no curve point", [&](auto& p) { p.keys[0].public_key_hex = point_y2; },
       "Update key 'root-1-a' is not a valid Ed25519 public key: no point of the curve has this y-coordinate"},
      {"same id twice (order rule first)", [](auto& p) { p.keys[1].key_id = p.keys[0].key_id; },
       "Update root keys must be unique and sorted by key_id"},
      {"descending ids", [](auto& p) { std::swap(p.keys[0], p.keys[1]); }, "Update root keys must be unique and sorted by key_id"},
      {"one public key under two ids", [](auto& p) { p.keys[1].public_key_hex = p.keys[0].public_key_hex; },
       "The same update public key cannot appear under multiple IDs"},
      {"root threshold 1", [](auto& p) { p.roles.root.threshold = 1; }, "root role threshold is invalid"},
      {"root threshold above its keys", [](auto& p) { p.roles.root.threshold = 3; }, "root role threshold is invalid"},
      {"targets with two keys at 2",
       [](auto& p) { p.roles.targets = {{"snapshot-1", "targets-1"}, 2}; },
       "targets role threshold must be 1 for the current package format"},
      {"snapshot threshold 0", [](auto& p) { p.roles.snapshot.threshold = 0; }, "snapshot role threshold is invalid"},
      {"timestamp without keys", [](auto& p) { p.roles.timestamp = {{}, 1}; }, "timestamp role has an invalid key count"},
      {"role ids descending", [](auto& p) { std::swap(p.roles.root.key_ids[0], p.roles.root.key_ids[1]); },
       "root role key IDs must be unique and sorted"},
      {"role names an unknown key", [](auto& p) { p.roles.snapshot.key_ids = {"snapshot-9"}; },
       "snapshot role references unknown key 'snapshot-9'"},
      {"unsafe id in a role", [](auto& p) { p.roles.snapshot.key_ids = {"snap shot"}; },
       "Update key ID 'snap shot' is empty, too long, or contains unsafe characters"},
      {"snapshot and timestamp share a key", [](auto& p) { p.roles.timestamp.key_ids = {"snapshot-1"}; },
       "Update roles 'snapshot' and 'timestamp' must use disjoint keys"},
      {"root and timestamp share a key", [](auto& p) { p.roles.timestamp.key_ids = {"root-1-b"}; },
       "Update roles 'root' and 'timestamp' must use disjoint keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh payload for each case keeps the mutations from piling up.
    auto p = root_payload(1, kGen1);
    c.change(p);
    EXPECT_EQ(signature_error(p.validate_shape()), c.error);
  }
}

TEST(RootShape, TimeWindowAllowsFiveMinutesAheadButNoExpiry) {
  auto p = root_payload(1, kGen1);
  // `generated_at` may be up to 300 seconds after the current time to allow for clock skew.
  p.generated_at = at(300);
  EXPECT_EQ(signature_error(p.validate(test_now())), "");
  // One tick beyond those 300 seconds counts as dated in the future.
  p.generated_at = at(300, kTick);
  EXPECT_EQ(signature_error(p.validate(test_now())), "Update root metadata is dated in the future");
  p = root_payload(1, kGen1);
  // The expiry itself counts as expired, so a root is valid only strictly before `expires_at`.
  p.expires_at = test_now();
  EXPECT_EQ(signature_error(p.validate(test_now())), "Update root metadata has expired");
}

TEST(RootShape, SignatureListRule) {
  const std::string sig(128, 'a');
  using Sigs = std::vector<tr::UpdateMetadataSignature>;
  Sigs too_many;
  // "k000" to "k064" are 65 ids. The zero padding keeps them sorted, so only the count rule of 1
  // to 64 signatures is hit.
  for (int i = 0; i < 65; ++i) too_many.push_back({fmt::format("k{:03}", i), sig});
  // A signature must be 128 lowercase hex digits for 64 bytes. An odd digit count is reported as
  // not hex, and 126 digits, 63 bytes, as the wrong length.
  const std::vector<std::pair<Sigs, std::string>> cases = {
      {{{"a", sig}}, ""},
      {{}, "Root envelope must contain between 1 and 64 signatures"},
      {too_many, "Root envelope must contain between 1 and 64 signatures"},
      {{{"a b", sig}}, "Update key ID 'a b' is empty, too long, or contains unsafe characters"},
      {{{"b", sig}, {"a", sig}}, "Root signatures must be unique and sorted by key_id"},
      {{{"a", sig}, {"a", sig}}, "Root signatures must be unique and sorted by key_id"},
      {{{"a", std::string(127, 'a') + "g"}}, "Root signature is not lowercase hexadecimal"},
      {{{"a", std::string(127, 'a')}}, "Root signature is not lowercase hexadecimal"},
      {{{"a", std::string(128, 'A')}}, "Root signature must encode exactly 64 bytes"},
      {{{"a", std::string(126, 'a')}}, "Root signature must encode exactly 64 bytes"},
  };
  for (const auto& [sigs, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(signature_error(tr::SignedUpdateRoot::validate_envelope(sigs)), error);
  }
}

TEST(RootShape, BootstrapRule) {
  // A third key makes threshold 4 exceed the key count by one, while threshold 1 is refused for
  // being below 2.
  const auto three = [] {
    auto b = bootstrap_for(kGen1);
    b.keys.push_back(test_key("extra").key());
    return b;
  };
  const std::vector<std::pair<std::function<void(tr::RootBootstrap&)>, std::string>> cases = {
      {[](auto&) {}, ""},
      {[](auto& b) { std::swap(b.keys[0], b.keys[1]); }, ""},  // any order
      {[](auto& b) { b.role = "root"; }, "Unsupported update root bootstrap document"},
      {[](auto& b) { b.initial_root_version = 0; }, "Unsupported update root bootstrap document"},
      {[](auto& b) { b.keys.pop_back(); }, "Root bootstrap must contain between 2 and 32 keys"},
      {[](auto& b) {
         // Pads to 33 keys, one over the 32 allowed for a bootstrap.
         for (int i = 0; b.keys.size() < 33; ++i) b.keys.push_back(test_key("k" + std::to_string(i)).key());
       },
       "Root bootstrap must contain between 2 and 32 keys"},
      {[&](auto& b) { b = three(); b.threshold = 4; },
       "Root bootstrap threshold must be at least 2 and no greater than its key count"},
      {[](auto& b) { b.threshold = 1; }, "Root bootstrap threshold must be at least 2 and no greater than its key count"},
      {[](auto& b) { b.keys[1].key_id = b.keys[0].key_id; }, "Root bootstrap keys must be unique"},
      {[](auto& b) { b.keys[1].public_key_hex = b.keys[0].public_key_hex; }, "Root bootstrap keys must be unique"},
      {[](auto& b) { b.keys[1].algorithm = "rsa"; }, "Update key 'root-1-b' uses unsupported algorithm 'rsa'"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto b = bootstrap_for(kGen1);
    cases[i].first(b);
    // Bootstrap keys need not be sorted, unlike root keys, but ids and public keys must each be
    // unique.
    EXPECT_EQ(signature_error(tr::validate_bootstrap(b)), cases[i].second);
  }
}

TEST(RootSignatures, OneSignature) {
  const auto key = kGen1.root[0];
  const std::string message = "message";
  const auto sig = kelvanor::common::digest::hex_encode(
      kelvanor::common::ed25519::sign(*kelvanor::common::ed25519::Seed::from_bytes(key.seed), message));
  std::string upper = sig;
  kelvanor::common::ascii::upper_in_place(upper);
  EXPECT_EQ(signature_error(tr::verify_signature(key.key(), message, sig)), "");
  // Verifying a single signature decodes hex of either case, unlike the lowercase-only shape rule
  // for root envelopes.
  EXPECT_EQ(signature_error(tr::verify_signature(key.key(), message, upper)), "");  // either case decodes
  EXPECT_EQ(signature_error(tr::verify_signature(key.key(), "other", sig)), "Root signature verification failed");
  // "zz" fails at decoding, before any length or signature check.
  EXPECT_EQ(signature_error(tr::verify_signature(key.key(), message, "zz")), "Root signature is not hexadecimal");
  // Dropping the first two digits removes one byte, leaving 63 of the 64 an Ed25519 signature
  // needs.
  EXPECT_EQ(signature_error(tr::verify_signature(key.key(), message, sig.substr(2))),
            "Invalid root signature: an Ed25519 signature is 64 bytes, not 63");
}

TEST(RootSignatures, RoleKeysFollowTheIdList) {
  const auto payload = root_payload(1, kGen1);
  const std::vector<std::string> ids = {"timestamp-1", "root-1-a"};
  // Returns pointers into the payload's key list in the order of the id list, not the order of the
  // keys.
  const auto keys = tr::role_keys(payload.keys, ids).value();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]->key_id, "timestamp-1");
  EXPECT_EQ(keys[1]->key_id, "root-1-a");
  // Any id not among the keys makes the whole lookup fail.
  EXPECT_EQ(signature_error(tr::role_keys(payload.keys, std::vector<std::string>{"nobody"})), "Unknown role key ID 'nobody'");
}

TEST(RootSignatures, ThresholdCountsDistinctValidKeysOnly) {
  // One good root-role signature, one bad one and a stranger's: 1 of 2.
  auto root = sign_root(root_payload(1, kGen1), {kGen1.root[0].signer(), test_key("stranger").signer()});
  // Made by generation 2's second root key over other bytes, then placed under "root-1-b", so it
  // cannot verify for that key.
  auto bad = sign_root(root_payload(1, kGen2), {kGen2.root[1].signer()});  // signed other bytes
  root.signatures.push_back({kGen1.root[1].id, bad.signatures[0].signature});
  // Sorting keeps the envelope rule satisfied, so the threshold count is the check that fails.
  std::sort(root.signatures.begin(), root.signatures.end(),
            [](const auto& a, const auto& b) { return a.key_id < b.key_id; });
  // Only signatures by keys of the root role that verify are counted. The stranger is not a root
  // key and root-1-b's entry fails, leaving 1 of the 2 required.
  EXPECT_EQ(signature_error(root.verify_self_signatures_shape()), "Update root has 1 valid signature(s), below threshold 2");

  // A second valid root-role signature passes although the bad entry stays.
  auto good = sign_root(root_payload(1, kGen1), kGen1.root_signers());
  auto with_stranger = sign_root(root_payload(1, kGen1),
                                 {kGen1.root[0].signer(), kGen1.root[1].signer(), test_key("stranger").signer()});
  EXPECT_EQ(signature_error(good.verify_self_signatures_shape()), "");
  // An extra signature from an unknown key is ignored rather than refused.
  EXPECT_EQ(signature_error(with_stranger.verify_self_signatures_shape()), "");
}

// ---- Chains ------------------------------------------------------------------------------

struct Chain {
  // v1 is signed by its own root keys. v2 and v3 are each made by `successor` from the generation
  // before, so each step is a rotation to wholly new keys.
  tr::SignedUpdateRoot v1 = sign_root(root_payload(1, kGen1), kGen1.root_signers());
  tr::SignedUpdateRoot v2 = successor(root_payload(2, kGen2), kGen1, kGen2);
  tr::SignedUpdateRoot v3 = successor(root_payload(3, kGen3), kGen2, kGen3);
};

// Wraps the roots in a chain envelope and verifies it against the generation 1 bootstrap. A
// minimum of 0 sets no floor on the final version.
kelvanor::Result<tr::VerifiedUpdateRoot> verify(std::vector<tr::SignedUpdateRoot> roots, uint64_t minimum = 0,
                                                SystemTime now = test_now()) {
  return std::move(chain_of(std::move(roots))).verify(bootstrap_for(kGen1), now, minimum);
}

TEST(RootChain, RotationThroughTwoRootsWithNewKeys) {
  const Chain c;
  auto verified = verify({c.v1, c.v2, c.v3});
  ASSERT_TRUE(verified.has_value()) << verified.error().display();
  EXPECT_EQ(verified->version(), 3u);
  // The verified root is the newest one, so its targets role names generation 3's key.
  EXPECT_EQ(verified->payload().roles.targets.key_ids, std::vector<std::string>{"targets-3"});

  // Rotation one step at a time gives the same root and leaves the current one alone.
  auto first = verify({c.v1});
  ASSERT_TRUE(first.has_value());
  // `rotate` returns a new verified root and leaves `first` at version 1.
  auto second = first->rotate(c.v2, test_now());
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(first->version(), 1u);
  auto third = second->rotate(c.v3, test_now());
  ASSERT_TRUE(third.has_value());
  // Two single rotations end at the same root as verifying the whole chain at once.
  EXPECT_EQ(third->root(), verified->root());
  // Each rotation must step exactly one version, so v1 to v3 is refused.
  EXPECT_EQ(signature_error(first->rotate(c.v3, test_now())), "Update root rotation must advance exactly from 1 to 2");
}

TEST(RootChain, AttacksAreRefused) {
  const Chain c;
  // v3 made from generation 1 keys directly, skipping version 2.
  const auto skipped = successor(root_payload(3, kGen3), kGen1, kGen3);
  // Signed only by generation 2. The failure counts 0 valid signatures, so a new root must also
  // carry signatures from the previous root's keys.
  const auto own_keys_only = sign_root(root_payload(2, kGen2), kGen2.root_signers());
  auto backwards_payload = root_payload(2, kGen2);
  // One tick earlier than v1's generation time.
  backwards_payload.generated_at = SystemTime{c.v1.payload.generated_at.ticks_since_1601 - kTick};
  const auto backwards = successor(backwards_payload, kGen1, kGen2);
  const auto one_bootstrap_key = sign_root(root_payload(1, kGen1), {kGen1.root[0].signer()});
  // A well-formed root whose keys are not the bootstrap's, so none of its signatures count.
  auto foreign = sign_root(root_payload(1, kGen2), kGen2.root_signers());  // not trusted by the bootstrap
  auto tampered = c.v2;
  // Changing a signed field leaves the old signatures over different bytes, so none of them
  // verify.
  tampered.payload.expires_at = at(300 * kDaySeconds);  // signatures no longer match

  const std::vector<std::tuple<std::string, std::vector<tr::SignedUpdateRoot>, std::string>> cases = {
      {"skipped version", {c.v1, skipped}, "Update root rotation must advance exactly from 1 to 2"},
      {"replayed version", {c.v1, c.v2, c.v2}, "Update root rotation must advance exactly from 2 to 3"},
      {"signed by its own keys only", {c.v1, own_keys_only}, "Update root has 0 valid signature(s), below threshold 2"},
      {"generation time backwards", {c.v1, backwards}, "Update root generation time cannot move backwards"},
      {"below the bootstrap threshold", {one_bootstrap_key}, "Update root has 1 valid signature(s), below threshold 2"},
      {"foreign first root", {foreign}, "Update root has 0 valid signature(s), below threshold 2"},
      {"changed after signing", {c.v1, tampered}, "Update root has 0 valid signature(s), below threshold 2"},
      {"first root not at the bootstrap version", {c.v2}, "Bootstrap expects root version 1, got 2"},
  };
  for (const auto& [label, roots, error] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(signature_error(verify(roots)), error);
  }
}

TEST(RootChain, EnvelopeBootstrapVersionAndMinimum) {
  const Chain c;
  auto envelope = chain_of({c.v1});
  // The chain envelope has its own role, and "root" is not it.
  envelope.role = "root";
  EXPECT_EQ(signature_error(std::move(envelope).verify(bootstrap_for(kGen1), test_now(), 0)),
            "Unsupported update root-chain envelope");
  // 33 roots are refused before the (broken) bootstrap is looked at.
  auto broken = bootstrap_for(kGen1);
  broken.threshold = 9;
  // 33 roots are one over the limit of 32. The count is checked before the bootstrap, whose
  // threshold of 9 is invalid, as the next call shows.
  EXPECT_EQ(signature_error(chain_of(std::vector<tr::SignedUpdateRoot>(33, c.v1)).verify(broken, test_now(), 0)),
            "Update root chain must contain between 1 and 32 roots");
  EXPECT_EQ(signature_error(chain_of({c.v1}).verify(broken, test_now(), 0)),
            "Root bootstrap threshold must be at least 2 and no greater than its key count");
  // The bootstrap names version 2 as the first root, so a chain starting at 1 is refused.
  EXPECT_EQ(signature_error(chain_of({c.v1}).verify(bootstrap_for(kGen1, 2), test_now(), 0)),
            "Bootstrap expects root version 2, got 1");

  // Rollback of the root role: a chain that ends below the accepted version.
  EXPECT_EQ(signature_error(verify({c.v1, c.v2}, 2)), "");
  // A valid chain ending at 2 is refused when version 3 has already been accepted, which prevents
  // a rollback of the root.
  EXPECT_EQ(signature_error(verify({c.v1, c.v2}, 3)), "Update root version 2 is below persisted minimum 3");
}

TEST(RootChain, OnlyTheNewestRootMeetsTheClock) {
  auto old_payload = root_payload(1, kGen1);
  // Generated 400 days ago and expired 365 days ago, and signed with a clock 380 days back, when
  // it was still valid, because signing refuses expired payloads.
  old_payload.generated_at = at(-400 * kDaySeconds);
  old_payload.expires_at = at(-365 * kDaySeconds);
  // Signed while it was valid.
  auto old_root = tr::SignedUpdateRoot::sign(old_payload, kGen1.root_signers(), clock_at(-380 * kDaySeconds)).value();
  const auto newer = successor(root_payload(2, kGen2), kGen1, kGen2);
  // Only the last root of a chain is checked against the clock, so an expired root inside the
  // chain passes.
  EXPECT_EQ(signature_error(verify({old_root, newer})), "");
  // Alone, the same root is the newest one and is refused as expired.
  EXPECT_EQ(signature_error(verify({old_root})), "Update root metadata has expired");  // frozen on an old root

  const Chain c;
  EXPECT_EQ(signature_error(verify({c.v1, c.v2}, 0, c.v2.payload.expires_at)), "Update root metadata has expired");
  // The current time may be up to 300 seconds before v2's generation time, and one tick more makes
  // v2 dated in the future.
  EXPECT_EQ(signature_error(verify({c.v1, c.v2}, 0, SystemTime{c.v2.payload.generated_at.ticks_since_1601 -
                                                               300 * SystemTime::kTicksPerSecond})),
            "");
  EXPECT_EQ(signature_error(verify({c.v1, c.v2}, 0, SystemTime{c.v2.payload.generated_at.ticks_since_1601 -
                                                               300 * SystemTime::kTicksPerSecond - kTick})),
            "Update root metadata is dated in the future");
}

TEST(RootChain, SameGenerationTimeAndVersionOverflow) {
  const auto v1 = sign_root(root_payload(1, kGen1), kGen1.root_signers());
  const auto v2 = successor(root_payload(2, kGen2), kGen1, kGen2);
  // Both payloads share a generation time, and equal times pass, since the rule only refuses
  // moving backwards.
  ASSERT_EQ(v1.payload.generated_at, v2.payload.generated_at);
  EXPECT_EQ(signature_error(v2.verify_transition_from(v1, test_now())), "");

  const auto last = sign_root(root_payload(UINT64_MAX, kGen1), kGen1.root_signers());
  // A successor of version `UINT64_MAX` would need version `UINT64_MAX` + 1, so the transition is
  // refused as an overflow before versions are compared.
  EXPECT_EQ(signature_error(v2.verify_transition_shape(last)), "Update root version overflow");
}

TEST(RootChain, InitialVerificationChecksTheClockFirst) {
  auto expired = root_payload(1, kGen1);
  expired.expires_at = at(-1);
  expired.generated_at = at(-10);
  // Valid from -10 to -1 seconds and signed at -5, so only the present clock finds it expired.
  auto root = tr::SignedUpdateRoot::sign(expired, kGen1.root_signers(), clock_at(-5)).value();
  auto broken = bootstrap_for(kGen1);
  broken.role = "x";
  // The clock is checked before the bootstrap: the broken bootstrap is not reported while the root
  // is expired.
  EXPECT_EQ(signature_error(tr::SignedUpdateRoot::verify_initial(root, broken, test_now())), "Update root metadata has expired");
  const auto fresh = sign_root(root_payload(1, kGen1), kGen1.root_signers());
  EXPECT_EQ(signature_error(tr::SignedUpdateRoot::verify_initial(fresh, broken, test_now())),
            "Unsupported update root bootstrap document");
  EXPECT_EQ(signature_error(tr::SignedUpdateRoot::verify_initial(fresh, bootstrap_for(kGen1), test_now())), "");
}

// ---- Role authorisation -------------------------------------------------------------------

TEST(RootRoles, MetadataSignaturesMustAllBeAuthorisedAndValid) {
  const auto root = verified_root();
  const std::string message = "timestamp bytes";
  const auto sig_by = [&](const TestKey& k) -> tr::UpdateMetadataSignature {
    return {k.id, kelvanor::common::digest::hex_encode(
                      kelvanor::common::ed25519::sign(*kelvanor::common::ed25519::Seed::from_bytes(k.seed), message))};
  };
  const auto ts = sig_by(kGen1.timestamp);
  const auto snap = sig_by(kGen1.snapshot);
  auto forged = ts;
  // Swaps the first digit for another hex digit, so the signature stays well-formed but fails to
  // verify.
  forged.signature[0] = forged.signature[0] == 'a' ? 'b' : 'a';
  // 65 entries, one over the 64 allowed.
  std::vector<tr::UpdateMetadataSignature> many(65, ts);

  // Two keys with threshold 3, so even two valid signatures fall short.
  tr::UpdateRoleSpec both{{"snapshot-1", "timestamp-1"}, 3};
  // Signatures listed as "timestamp-1" then "snapshot-1" are accepted. Metadata signatures need no
  // sorting, unlike a root envelope.
  tr::UpdateRoleSpec descending_ok{{"snapshot-1", "timestamp-1"}, 2};
  const std::vector<std::tuple<std::string, tr::UpdateRoleSpec, std::vector<tr::UpdateMetadataSignature>, std::string>>
      cases = {
          {"valid", root.payload().roles.timestamp, {ts}, ""},
          {"empty", root.payload().roles.timestamp, {}, "Signed timestamp metadata has an invalid signature count"},
          {"65 entries", root.payload().roles.timestamp, many, "Signed timestamp metadata has an invalid signature count"},
          {"one key twice", root.payload().roles.timestamp, {ts, ts}, "Signed timestamp metadata repeats key 'timestamp-1'"},
          {"key of another role beside a valid one", root.payload().roles.timestamp, {ts, snap},
           "Key 'snapshot-1' is not authorized for the timestamp role"},
          {"forged signature", root.payload().roles.timestamp, {forged}, "Root signature verification failed"},
          {"below threshold", both, {snap, ts}, "Signed timestamp metadata has 2 valid signature(s), below threshold 3"},
          {"descending ids reach the threshold", descending_ok, {ts, snap}, ""},
      };
  for (const auto& [label, role, sigs, error] : cases) {
    SCOPED_TRACE(label);
    // The role name is used only in the messages, while the spec supplies the key ids and the
    // threshold.
    EXPECT_EQ(signature_error(root.verify_metadata_role("timestamp", role, message, sigs, clock_at())), error);
  }
  // A root that expired since it was verified authorises nothing.
  EXPECT_EQ(signature_error(root.verify_timestamp_signatures(message, std::vector{ts}, clock_at(365 * kDaySeconds))),
            "Update root metadata has expired");
}

TEST(RootRoles, TargetsPackageNeedsTheTargetsKeyOfTheCurrentRoot) {
  const auto root = verified_root();
  EXPECT_EQ(signature_error(root.verify_targets_package(signed_package(kGen1.targets, 5), clock_at())), "");
  // A key of the root role signing a package is refused: only the targets role's key counts.
  EXPECT_EQ(signature_error(root.verify_targets_package(signed_package(kGen1.root[0], 5), clock_at())),
            "Targets package key 'root-1-a' is not authorized by root version 1");

  // After a rotation the old targets key is revoked.
  const Chain c;
  auto rotated = verify({c.v1, c.v2});
  ASSERT_TRUE(rotated.has_value());
  // After rotating to v2, the targets key of generation 1 is no longer authorised.
  EXPECT_EQ(signature_error(rotated->verify_targets_package(signed_package(kGen1.targets, 6), clock_at())),
            "Targets package key 'targets-1' is not authorized by root version 2");
  EXPECT_EQ(signature_error(rotated->verify_targets_package(signed_package(kGen2.targets, 6), clock_at())), "");

  // The package's own rules still apply under the right key.
  auto expired = signed_package(kGen1.targets, 5);
  // Under the right key, the package's own expiry still applies, and 31 days later it is reported
  // expired.
  EXPECT_EQ(signature_error(root.verify_targets_package(expired, clock_at(31 * kDaySeconds))),
            "Signature package metadata has expired");
}

TEST(RootSigning, RequestRules) {
  const auto payload = root_payload(1, kGen1);
  std::vector<tr::RootSigner> many;
  std::vector<TestKey> keys;
  // "k000" to "k064" are 65 signers, one over the 64 allowed.
  for (int i = 0; i < 65; ++i) keys.push_back(test_key(fmt::format("k{:03}", i)));
  for (const auto& k : keys) many.push_back(k.signer());
  const std::vector<uint8_t> short_seed(31, 1);
  const std::vector<std::pair<std::vector<tr::RootSigner>, std::string>> cases = {
      {many, "Root signing requires between 1 and 64 keys"},
      {{}, "Root signing requires between 1 and 64 keys"},
      {{kGen1.root[0].signer(), kGen1.root[0].signer()}, "Duplicate root signature key ID 'root-1-a'"},
      {{{"short", short_seed}}, "Ed25519 signing seed must be exactly 32 bytes"},
      {{{"bad id", kGen1.root[0].seed}}, "Update key ID 'bad id' is empty, too long, or contains unsafe characters"},
  };
  for (const auto& [signers, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(signature_error(tr::SignedUpdateRoot::sign(payload, signers, clock_at())), error);
  }
  auto sorted = tr::SignedUpdateRoot::sign(payload, std::vector{kGen1.root[1].signer(), kGen1.root[0].signer()}, clock_at());
  ASSERT_TRUE(sorted.has_value());
  // Signatures come out sorted by key id whatever order the signers were given in.
  EXPECT_EQ(sorted->signatures[0].key_id, "root-1-a");
  // Signing refuses a payload already expired at the clock given.
  EXPECT_EQ(signature_error(tr::SignedUpdateRoot::sign(payload, kGen1.root_signers(), clock_at(365 * kDaySeconds))),
            "Update root metadata has expired");
}

// ---- JSON form ----------------------------------------------------------------------------

nlohmann::ordered_json json_of(const auto& value) {
  // Serialises compactly and reparses into `ordered_json`, so member order stays as written for
  // the edits below.
  return nlohmann::ordered_json::parse(kelvanor::common::json::to_compact(value).value());
}

TEST(RootJson, UndeclaredKeysAreRefusedAtEveryLevel) {
  const Chain c;
  const auto chain = json_of(chain_of({c.v1}));
  const auto bootstrap = json_of(bootstrap_for(kGen1));
  using J = nlohmann::ordered_json;
  const std::vector<std::pair<std::string, std::function<void(J&)>>> chain_cases = {
      {"chain", [](J& j) { j["x"] = 1; }},
      {"signed root", [](J& j) { j["roots"][0]["x"] = 1; }},
      {"key", [](J& j) { j["roots"][0]["keys"][0]["x"] = 1; }},
      {"roles", [](J& j) { j["roots"][0]["roles"]["x"] = 1; }},
      {"role", [](J& j) { j["roots"][0]["roles"]["root"]["x"] = 1; }},
      {"signature entry", [](J& j) { j["roots"][0]["signatures"][0]["x"] = 1; }},
      {"time stamp", [](J& j) { j["roots"][0]["expires_at"]["x"] = 1; }},
  };
  // The unchanged chain reads, so each failure below comes from the added field.
  ASSERT_TRUE(tr::read_root_chain(chain.dump()).has_value());
  for (const auto& [label, change] : chain_cases) {
    SCOPED_TRACE(label);
    auto j = chain;
    change(j);
    const auto read = tr::read_root_chain(j.dump());
    ASSERT_FALSE(read.has_value());
    // Each level reports the unknown field by name.
    EXPECT_NE(read.error().message().find("unknown field `x`"), std::string::npos) << read.error().to_string();
  }
  auto extra = bootstrap;
  extra["x"] = 1;
  EXPECT_FALSE(tr::read_root_bootstrap(extra.dump()).has_value());
  auto missing = bootstrap;
  missing.erase("threshold");
  // A missing required field is named in the message.
  EXPECT_EQ(tr::read_root_bootstrap(missing.dump()).error().message(), "missing field `threshold`");
  // A signed root is an object only.
  EXPECT_FALSE(tr::read_signed_root(J::array({1, "root"}).dump()).has_value());
}

TEST(RootJson, SignaturesCoverValuesNotText) {
  const Chain c;
  auto j = json_of(c.v2);
  // The same document with its members reversed and pretty-printed verifies the same.
  nlohmann::ordered_json reversed;
  // Rebuilds the object with its members in reverse order.
  for (auto it = j.rbegin(); it != j.rend(); ++it) reversed[it.key()] = it.value();
  const auto read = tr::read_signed_root(reversed.dump(4));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, c.v2);
  // Reading the pretty-printed, reordered text gives the same canonical bytes, so the signatures
  // still verify.
  EXPECT_EQ(read->payload.canonical_bytes().value(), c.v2.payload.canonical_bytes().value());
  EXPECT_EQ(signature_error(read->verify_transition_shape(c.v1)), "");

  // Nanoseconds are held at 100 ns: 999 reads as 900, and the signed bytes carry 900.
  j["generated_at"]["nanos_since_epoch"] = 999;
  const auto truncated = tr::read_signed_root(j.dump()).value();
  EXPECT_EQ(truncated.payload.generated_at.unix_subsec_nanos(), 900u);
  EXPECT_NE(truncated.payload.canonical_bytes().value().find("\"nanos_since_epoch\":900"), std::string::npos);
}

TEST(RootJson, TimeBefore1970CannotBeSigned) {
  auto p = root_payload(1, kGen1);
  // One tick before the Unix epoch cannot be written in seconds and nanoseconds since 1970, so
  // canonical serialisation fails.
  p.generated_at = SystemTime{SystemTime::kUnixEpochTicks - 1};
  EXPECT_EQ(signature_error(p.canonical_bytes()),
            "Cannot serialize update root payload: SystemTime must be later than UNIX_EPOCH");
}

}  // namespace
