#pragma once
// Builds update trust material for tests: deterministic Ed25519 keys, roots whose keys are
// assigned to the four roles, bootstraps, chains, timestamps, snapshots and signed
// packages, all relative to one fixed "now" (the real time at start-up in whole seconds,
// so provenance records made relative to the real clock stay valid).
// Header-only so that the updater and CLI tests can use it too.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/ed25519.hpp"
#include "signatures/manifest_fixture.hpp"
#include "signatures/package.hpp"
#include "signatures/trust_root.hpp"
#include "signatures/update_metadata.hpp"

namespace kelvanor::testing::updates {

namespace tr = signatures::trust_root;
namespace um = signatures::update_metadata;
namespace pkg = signatures::package;
using common::types::SystemTime;

inline constexpr int64_t kDaySeconds = 86'400;
inline constexpr int64_t kTick = 1;  // 100 ns

// The fixed "now" of a test run.
inline SystemTime test_now() {
  static const SystemTime now = *SystemTime::from_unix(*SystemTime::now().unix_secs(), 0);
  return now;
}
inline SystemTime at(int64_t seconds, int64_t ticks = 0) {
  return SystemTime{test_now().ticks_since_1601 + seconds * SystemTime::kTicksPerSecond + ticks};
}
inline common::clock::Clock clock_at(int64_t seconds = 0, int64_t ticks = 0) {
  return common::clock::fixed_clock(at(seconds, ticks));
}

struct TestKey {
  std::string id;
  std::vector<uint8_t> seed;

  std::string public_hex() const {
    return common::digest::hex_encode(common::ed25519::public_key_of(*common::ed25519::Seed::from_bytes(seed)));
  }
  std::vector<uint8_t> public_bytes() const { return *common::digest::hex_decode(public_hex()); }
  tr::UpdateKey key() const { return {id, "ed25519", public_hex()}; }
  tr::RootSigner signer() const { return {id, seed}; }
  um::MetadataSigningKey metadata_signer() const { return {id, "ed25519", seed}; }
};

// The message of a failed result, which must be a signature error; empty when it succeeded.
template <class T>
std::string signature_error(const Result<T>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Signature) << r.error().display();
  return r.error().message();
}

// A key whose seed is derived from its ID.
inline TestKey test_key(const std::string& id) {
  const auto digest = common::digest::sha256(std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
  return {id, std::vector<uint8_t>(digest.begin(), digest.end())};
}

// The keys of one generation of roots: two root keys (threshold 2) and one key for each of
// the other roles. Generation g uses the IDs "root-g-a", "root-g-b", "targets-g", ...
struct RootKeys {
  std::vector<TestKey> root;
  TestKey targets;
  TestKey snapshot;
  TestKey timestamp;

  std::vector<tr::RootSigner> root_signers() const {
    std::vector<tr::RootSigner> out;
    for (const auto& k : root) out.push_back(k.signer());
    return out;
  }
};

inline RootKeys generation(int g) {
  const std::string n = std::to_string(g);
  return {{test_key("root-" + n + "-a"), test_key("root-" + n + "-b")},
          test_key("targets-" + n),
          test_key("snapshot-" + n),
          test_key("timestamp-" + n)};
}

// A payload that passes every shape rule, valid from a day ago for 200 days.
inline tr::UpdateRootPayload root_payload(uint64_t version, const RootKeys& keys) {
  tr::UpdateRootPayload p;
  p.format_version = 1;
  p.role = "root";
  p.version = version;
  p.generated_at = at(-kDaySeconds);
  p.expires_at = at(200 * kDaySeconds);
  p.consistent_snapshot = true;
  std::vector<const TestKey*> all;
  for (const auto& k : keys.root) all.push_back(&k);
  all.push_back(&keys.targets);
  all.push_back(&keys.snapshot);
  all.push_back(&keys.timestamp);
  std::sort(all.begin(), all.end(), [](const TestKey* a, const TestKey* b) { return a->id < b->id; });
  for (const auto* k : all) p.keys.push_back(k->key());
  for (const auto& k : keys.root) p.roles.root.key_ids.push_back(k.id);
  std::sort(p.roles.root.key_ids.begin(), p.roles.root.key_ids.end());
  p.roles.root.threshold = 2;
  p.roles.targets = {{keys.targets.id}, 1};
  p.roles.snapshot = {{keys.snapshot.id}, 1};
  p.roles.timestamp = {{keys.timestamp.id}, 1};
  return p;
}

inline tr::SignedUpdateRoot sign_root(tr::UpdateRootPayload payload, const std::vector<tr::RootSigner>& signers) {
  auto signed_root = tr::SignedUpdateRoot::sign(std::move(payload), signers, clock_at());
  EXPECT_TRUE(signed_root.has_value()) << signed_root.error().display();
  return std::move(signed_root).value_or(tr::SignedUpdateRoot{});
}

// The successor signed by both its own root keys and its predecessor's.
inline tr::SignedUpdateRoot successor(tr::UpdateRootPayload payload, const RootKeys& previous, const RootKeys& own) {
  auto signers = previous.root_signers();
  for (const auto& s : own.root_signers()) signers.push_back(s);
  return sign_root(std::move(payload), signers);
}

// A bootstrap that trusts the root keys of `keys` at threshold 2.
inline tr::RootBootstrap bootstrap_for(const RootKeys& keys, uint64_t initial_version = 1) {
  tr::RootBootstrap b;
  b.format_version = 1;
  b.role = "root_bootstrap";
  b.initial_root_version = initial_version;
  for (const auto& k : keys.root) b.keys.push_back(k.key());
  b.threshold = 2;
  return b;
}

inline tr::UpdateRootChain chain_of(std::vector<tr::SignedUpdateRoot> roots) {
  return tr::UpdateRootChain{1, "root_chain", std::move(roots)};
}

// The verified root of a one-root chain of generation `g`.
inline tr::VerifiedUpdateRoot verified_root(int g = 1) {
  const auto keys = generation(g);
  auto root = sign_root(root_payload(1, keys), keys.root_signers());
  return std::move(chain_of({root})).verify(bootstrap_for(keys), test_now(), 0).value();
}

// A package of `entries` (one hash entry when none are given) valid for 30 days, signed by
// `key`.
inline pkg::SignedSignaturePackage signed_package(const TestKey& key, uint64_t version,
                                                  std::vector<common::types::SignatureEntry> entries = {}) {
  if (entries.empty()) entries.push_back(manifests::hash_entry("KELV.ONLINE.1"));
  pkg::SignaturePackagePayload p;
  p.format_version = 2;
  p.role = "online_targets";
  p.key_id = key.id;
  p.version = version;
  p.generated_at = at(-60);
  p.expires_at = at(30 * kDaySeconds);
  for (const auto& e : entries) p.provenance.push_back(manifests::provenance_for(e));
  p.signatures = std::move(entries);
  return pkg::SignedSignaturePackage::sign_with_key_bytes(std::move(p), key.seed).value();
}

inline um::UpdateArtifactDescriptor descriptor_of(uint64_t version, std::string_view bytes) {
  return um::UpdateArtifactDescriptor::from_bytes(version, bytes).value();
}

inline um::TimestampPayload timestamp_payload(uint64_t version, um::UpdateArtifactDescriptor snapshot) {
  return {1, "timestamp", version, at(-60), at(kDaySeconds), std::move(snapshot)};
}

inline um::SnapshotPayload snapshot_payload(uint64_t version, uint64_t root_version,
                                            um::UpdateArtifactDescriptor targets) {
  um::SnapshotPayload p;
  p.format_version = 2;
  p.role = "snapshot";
  p.version = version;
  p.generated_at = at(-60);
  p.expires_at = at(10 * kDaySeconds);
  p.root_version = root_version;
  p.targets = std::move(targets);
  p.rollout = {"release-2026.06", std::string(64, 'a'), 10'000, at(-60), false};
  return p;
}

// The same document with one digit of its last "signature" changed: same length, other bytes.
inline std::string with_altered_signature(std::string document) {
  const size_t at = document.rfind("\"signature\":\"") + 13;
  document[at] = document[at] == '0' ? '1' : '0';
  return document;
}

}  // namespace kelvanor::testing::updates
