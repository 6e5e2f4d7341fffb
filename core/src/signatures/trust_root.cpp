/*
 * Checks the update trust roots that authorize signature packages. A root payload is judged first
 * for its shape alone (keys, role specs, lifetime) and then against the clock. A signed root must
 * carry its own root role's threshold of valid signatures. A chain starts from a bootstrap anchor
 * whose keys and threshold vouch for the first root. Each later root must be exactly one version
 * newer and signed by the previous root's root keys as well as its own, and only the newest root
 * is held against the clock. The resulting VerifiedUpdateRoot checks snapshot, timestamp and
 * targets signatures with its role keys, re-checking its own window on every call.
 */
#include "signatures/trust_root.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "base/text.hpp"
#include "signatures/package.hpp"
#include "signatures/trust_root_json.hpp"

namespace kelvanor::signatures::trust_root {
namespace {

namespace ed = common::ed25519;
using common::text::is_safe_identifier;

// Builds the Result<void> form of a signature error. Functions that return a value build
// KelvanorError::Signature directly instead.
Result<void> refuse(std::string message) { return KelvanorError::Signature(std::move(message)); }

std::string unsafe_key_id(std::string_view key_id) {
  return fmt::format("Update key ID '{}' is empty, too long, or contains unsafe characters", key_id);
}

// Used beside hex_decode so that uppercase hex digits are refused by this code whatever the
// decoder itself accepts.
bool has_upper_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// `later` - `earlier` exceeds `seconds` exactly (a whole-second span plus any fraction is
// more). An unrepresentable difference counts as exceeding.
bool span_exceeds(SystemTime earlier, SystemTime later, int64_t seconds) {
  int64_t ticks = 0;
  // The subtraction of raw ticks is overflow-checked, so a pair of extreme dates cannot wrap into
  // a small span. Example: with seconds = 10, a span of 10 s plus one tick gives ticks = 10 *
  // kTicksPerSecond + 1, which exceeds.
  if (__builtin_sub_overflow(later.ticks_since_1601, earlier.ticks_since_1601, &ticks)) return true;
  return ticks > seconds * SystemTime::kTicksPerSecond;
}

// Allows generation times up to kAllowedFutureSeconds ahead of now for clock skew. If the addition
// cannot be represented, the limit falls back to now itself, with no allowance.
SystemTime latest_generation(SystemTime now) {
  return common::clock::add_seconds(now, kAllowedFutureSeconds).value_or(now);
}

// validate_role looks IDs up with std::binary_search, which needs this sorted list.
std::vector<std::string> sorted_ids(std::span<const UpdateKey> keys) {
  std::vector<std::string> ids;
  ids.reserve(keys.size());
  for (const auto& key : keys) ids.push_back(key.key_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The next root must carry a threshold of valid signatures from the previous root's root-role
// keys. Passing the same root twice gives its self-signature check.
Result<void> verify_root_against(const SignedUpdateRoot& next, const SignedUpdateRoot& previous) {
  auto keys = role_keys(previous.payload.keys, previous.payload.roles.root.key_ids);
  if (!keys) return keys.error();
  return next.verify_threshold_refs(*keys, previous.payload.roles.root.threshold);
}

}  // namespace

// Indexes the array by the enumerator value, so RoleName must run Root, Targets, Snapshot,
// Timestamp as 0 to 3.
std::string_view role_name(RoleName role) {
  static constexpr std::array<std::string_view, 4> names = {"root", "targets", "snapshot", "timestamp"};
  return names[static_cast<size_t>(role)];
}

// ---- Shape ------------------------------------------------------------------------------

Result<std::string> UpdateRootPayload::canonical_bytes() const {
  // These compact bytes are the exact message that sign() signs and every verification checks. Any
  // change in how the payload serializes would break every existing signature.
  auto bytes = common::json::to_compact(*this);
  if (!bytes) {
    return KelvanorError::Signature(fmt::format("Cannot serialize update root payload: {}", bytes.error().message()));
  }
  return std::move(*bytes);
}

// Checks run in a fixed order: uppercase digits first, then hex decoding, then the byte count,
// then whether the bytes form a valid Ed25519 point.
Result<common::ed25519::PublicKey> decode_public_key(const UpdateKey& key) {
  if (has_upper_ascii(key.public_key_hex)) {
    return KelvanorError::Signature(fmt::format("Update key '{}' must use lowercase hexadecimal", key.key_id));
  }
  const auto bytes = common::digest::hex_decode(key.public_key_hex);
  if (!bytes) return KelvanorError::Signature(fmt::format("Update key '{}' is not hexadecimal", key.key_id));
  if (bytes->size() != ed::kPublicKeySize) {
    return KelvanorError::Signature(fmt::format("{} must be exactly {} bytes", "Ed25519 public key", ed::kPublicKeySize));
  }
  auto decoded = ed::public_key_from_bytes(*bytes);
  if (!decoded) {
    return KelvanorError::Signature(
        fmt::format("Update key '{}' is not a valid Ed25519 public key: {}", key.key_id, decoded.error()));
  }
  return *decoded;
}

// The algorithm word must be exactly "ed25519"; any other spelling or case is refused.
Result<void> validate_key(const UpdateKey& key) {
  if (!is_safe_identifier(key.key_id)) return refuse(unsafe_key_id(key.key_id));
  if (key.algorithm != "ed25519") {
    return refuse(fmt::format("Update key '{}' uses unsupported algorithm '{}'", key.key_id, key.algorithm));
  }
  if (auto decoded = decode_public_key(key); !decoded) return decoded.error();
  return ok();
}

Result<void> validate_role(RoleName role, const UpdateRoleSpec& spec, std::span<const std::string> payload_key_ids,
                           uint32_t lowest_threshold, bool threshold_must_be_one) {
  const auto name = role_name(role);
  // A role holds between 1 and kMaxRoleKeys key IDs.
  if (spec.key_ids.empty() || spec.key_ids.size() > kMaxRoleKeys) {
    return refuse(fmt::format("{} role has an invalid key count", name));
  }
  // The threshold must lie between lowest_threshold and the role's key count. Example: for the
  // root role with two keys and lowest 2, threshold 2 passes, while 1 or 3 is refused.
  if (spec.threshold < lowest_threshold || spec.threshold > spec.key_ids.size()) {
    return refuse(fmt::format("{} role threshold is invalid", name));
  }
  if (threshold_must_be_one && spec.threshold != 1) {
    return refuse(fmt::format("{} role threshold must be {} for the current package format", name, 1));
  }
  for (size_t i = 0; i < spec.key_ids.size(); ++i) {
    const auto& id = spec.key_ids[i];
    if (!is_safe_identifier(id)) return refuse(unsafe_key_id(id));
    // A strict less-than against the previous ID catches duplicates and disorder in a single pass.
    if (i > 0 && !(spec.key_ids[i - 1] < id)) return refuse(fmt::format("{} role key IDs must be unique and sorted", name));
    // Each role key must appear in the payload's key list; payload_key_ids must be sorted for this
    // search.
    if (!std::binary_search(payload_key_ids.begin(), payload_key_ids.end(), id)) {
      return refuse(fmt::format("{} role references unknown key '{}'", name, id));
    }
  }
  return ok();
}

Result<void> validate_role_separation(const UpdateRootRoles& roles) {
  const std::array<std::pair<RoleName, const UpdateRoleSpec*>, 4> specs = {{
      {RoleName::Root, &roles.root},
      {RoleName::Targets, &roles.targets},
      {RoleName::Snapshot, &roles.snapshot},
      {RoleName::Timestamp, &roles.timestamp},
  }};
  // Compares all six pairs of the four roles. Any key ID shared by two roles is refused, so no key
  // signs for more than one role.
  for (size_t a = 0; a < specs.size(); ++a) {
    for (size_t b = a + 1; b < specs.size(); ++b) {
      const auto& first = specs[a].second->key_ids;
      const auto& second = specs[b].second->key_ids;
      const bool shared = std::any_of(first.begin(), first.end(), [&](const std::string& id) {
        return std::find(second.begin(), second.end(), id) != second.end();
      });
      if (shared) {
        return refuse(fmt::format("Update roles '{}' and '{}' must use disjoint keys", role_name(specs[a].first),
                                  role_name(specs[b].first)));
      }
    }
  }
  return ok();
}

// Uses no clock, which lets it judge older roots in a chain that may since have expired.
Result<void> UpdateRootPayload::validate_shape() const {
  if (format_version != kRootFormatVersion) return refuse(fmt::format("Unsupported update root format {}", format_version));
  if (role != "root") return refuse(fmt::format("Update root has invalid role '{}'", role));
  if (version == 0) return refuse("Update root version must be positive");
  // Equal generation and expiry times are refused as well.
  if (expires_at <= generated_at) return refuse("Update root expiry must follow its generation time");
  if (span_exceeds(generated_at, expires_at, kMaxRootLifetimeSeconds)) {
    return refuse("Update root lifetime exceeds the 400-day maximum");
  }
  if (!consistent_snapshot) return refuse("Update root must require consistent snapshot naming");
  if (keys.empty() || keys.size() > kMaxRootKeys) {
    return refuse(fmt::format("Update root must contain between 1 and {} keys", kMaxRootKeys));
  }
  std::unordered_set<std::string_view> public_keys;
  // Keys must be strictly ascending by key_id, and every key must itself be valid.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (auto valid = validate_key(keys[i]); !valid) return valid;
    if (i > 0 && !(keys[i - 1].key_id < keys[i].key_id)) {
      return refuse("Update root keys must be unique and sorted by key_id");
    }
    // validate_key allows only lowercase hex of one fixed length, so equal strings here mean equal
    // key bytes.
    if (!public_keys.insert(keys[i].public_key_hex).second) {
      return refuse("The same update public key cannot appear under multiple IDs");
    }
  }
  const auto ids = sorted_ids(keys);
  // The root role needs a threshold of at least 2 and the targets role a threshold of exactly 1.
  // The snapshot and timestamp roles need at least 1.
  if (auto r = validate_role(RoleName::Root, roles.root, ids, 2, false); !r) return r;
  if (auto r = validate_role(RoleName::Targets, roles.targets, ids, 1, true); !r) return r;
  if (auto r = validate_role(RoleName::Snapshot, roles.snapshot, ids, 1, false); !r) return r;
  if (auto r = validate_role(RoleName::Timestamp, roles.timestamp, ids, 1, false); !r) return r;
  return validate_role_separation(roles);
}

// Shape comes first; the clock checks then refuse a root generated more than the skew allowance
// ahead of now, or one that expires at or before now.
Result<void> UpdateRootPayload::validate(SystemTime now) const {
  if (auto shape = validate_shape(); !shape) return shape;
  if (generated_at > latest_generation(now)) return refuse("Update root metadata is dated in the future");
  if (expires_at <= now) return refuse("Update root metadata has expired");
  return ok();
}

// Checks only the form of the signatures, not whether they verify or whose keys they name. It
// requires 1 to kMaxRootSignatures entries, strictly ascending key IDs, and lowercase hex of
// exactly 2 * kSignatureSize characters.
Result<void> SignedUpdateRoot::validate_envelope(std::span<const UpdateMetadataSignature> signatures) {
  if (signatures.empty() || signatures.size() > kMaxRootSignatures) {
    return refuse(fmt::format("Root envelope must contain between 1 and {} signatures", kMaxRootSignatures));
  }
  for (size_t i = 0; i < signatures.size(); ++i) {
    const auto& entry = signatures[i];
    if (!is_safe_identifier(entry.key_id)) return refuse(unsafe_key_id(entry.key_id));
    if (i > 0 && !(signatures[i - 1].key_id < entry.key_id)) {
      return refuse("Root signatures must be unique and sorted by key_id");
    }
    // hex_decode runs before the length test, so non-hex text gets its own message.
    if (!common::digest::hex_decode(entry.signature)) return refuse("Root signature is not lowercase hexadecimal");
    if (has_upper_ascii(entry.signature) || entry.signature.size() != 2 * ed::kSignatureSize) {
      return refuse("Root signature must encode exactly 64 bytes");
    }
  }
  return ok();
}

// Decodes the public key, the hex signature and the signature object in turn; any failure, or a
// signature that does not verify, refuses.
Result<void> verify_signature(const UpdateKey& key, std::string_view message, std::string_view signature_hex) {
  auto public_key = decode_public_key(key);
  if (!public_key) return public_key.error();
  const auto bytes = common::digest::hex_decode(signature_hex);
  if (!bytes) return refuse("Root signature is not hexadecimal");
  const auto signature = ed::signature_from_bytes(*bytes);
  if (!signature) return refuse(fmt::format("Invalid root signature: {}", signature.error()));
  if (!ed::verify(*public_key, message, *signature)) return refuse("Root signature verification failed");
  return ok();
}

Result<void> validate_bootstrap(const RootBootstrap& bootstrap) {
  if (bootstrap.format_version != kRootFormatVersion || bootstrap.role != "root_bootstrap" ||
      bootstrap.initial_root_version == 0) {
    return refuse("Unsupported update root bootstrap document");
  }
  // Unlike a root, the bootstrap needs at least two keys and a threshold of at least 2. Its keys
  // need not be sorted, only unique.
  if (bootstrap.keys.size() < 2 || bootstrap.keys.size() > kMaxBootstrapKeys) {
    return refuse("Root bootstrap must contain between 2 and 32 keys");
  }
  if (bootstrap.threshold < 2 || bootstrap.threshold > bootstrap.keys.size()) {
    return refuse("Root bootstrap threshold must be at least 2 and no greater than its key count");
  }
  // Both the key IDs and the public-key texts must be unique, which is tracked with sets rather
  // than by sort order.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string_view> public_keys;
  for (const auto& key : bootstrap.keys) {
    if (auto valid = validate_key(key); !valid) return valid;
    if (!ids.insert(key.key_id).second || !public_keys.insert(key.public_key_hex).second) {
      return refuse("Root bootstrap keys must be unique");
    }
  }
  return ok();
}

// Returns pointers into `keys`, in the order of key_ids, so they are valid only while that storage
// lives. Any ID that is not found refuses the whole lookup.
Result<std::vector<const UpdateKey*>> role_keys(std::span<const UpdateKey> keys, std::span<const std::string> key_ids) {
  std::vector<const UpdateKey*> out;
  out.reserve(key_ids.size());
  for (const auto& id : key_ids) {
    const auto it = std::find_if(keys.begin(), keys.end(), [&](const UpdateKey& k) { return k.key_id == id; });
    if (it == keys.end()) return KelvanorError::Signature(fmt::format("Unknown role key ID '{}'", id));
    out.push_back(&*it);
  }
  return out;
}

// ---- Root signatures --------------------------------------------------------------------

Result<void> SignedUpdateRoot::verify_threshold_refs(std::span<const UpdateKey* const> keys, uint32_t threshold) const {
  // A role key without a signature is skipped, and signatures from keys outside `keys` are
  // ignored. Example: threshold 2, three keys, two good signatures and one bad one gives a count
  // of 2, which passes.
  const auto message = payload.canonical_bytes();
  if (!message) return message.error();
  std::unordered_map<std::string_view, std::string_view> by_key_id;
  // insert_or_assign keeps the last signature for a repeated key ID. validate_envelope refuses
  // repeats before this point on the checking paths.
  for (const auto& entry : signatures) by_key_id.insert_or_assign(entry.key_id, entry.signature);
  uint64_t count = 0;
  for (const UpdateKey* key : keys) {
    const auto it = by_key_id.find(key->key_id);
    if (it == by_key_id.end()) continue;
    // A signature that fails is passed over: only the number of good ones decides.
    if (verify_signature(*key, *message, it->second)) ++count;
  }
  if (count < threshold) {
    return refuse(fmt::format("Update root has {} valid signature(s), below threshold {}", count, threshold));
  }
  return ok();
}

// Adapts a plain key span to the pointer form, used for the bootstrap keys.
Result<void> SignedUpdateRoot::verify_threshold(std::span<const UpdateKey> keys, uint32_t threshold) const {
  std::vector<const UpdateKey*> refs;
  refs.reserve(keys.size());
  for (const auto& key : keys) refs.push_back(&key);
  return verify_threshold_refs(refs, threshold);
}

// Shape, then envelope, then the root role's own threshold, so that signature work is only done on
// well-formed data.
Result<void> SignedUpdateRoot::verify_self_signatures_shape() const {
  if (auto shape = payload.validate_shape(); !shape) return shape;
  if (auto envelope = validate_envelope(signatures); !envelope) return envelope;
  return verify_root_against(*this, *this);
}

Result<void> SignedUpdateRoot::verify_self_signatures(SystemTime now) const {
  if (auto window = payload.validate(now); !window) return window;
  return verify_self_signatures_shape();
}

Result<void> SignedUpdateRoot::verify_transition_shape(const SignedUpdateRoot& previous) const {
  if (auto prev = previous.verify_self_signatures_shape(); !prev) return prev;
  if (auto self = verify_self_signatures_shape(); !self) return self;
  const uint64_t previous_version = previous.payload.version;
  // At UINT64_MAX, previous_version + 1 would wrap to 0.
  if (previous_version == UINT64_MAX) return refuse("Update root version overflow");
  if (payload.version != previous_version + 1) {
    return refuse(fmt::format("Update root rotation must advance exactly from {} to {}", previous_version,
                              previous_version + 1));
  }
  // Equal generation times are allowed; only a step backwards is refused.
  if (payload.generated_at < previous.payload.generated_at) {
    return refuse("Update root generation time cannot move backwards");
  }
  // Both roots have already passed their own self-check, so a rotation needs signatures from the
  // old root keys and from the new ones.
  return verify_root_against(*this, previous);
}

Result<void> SignedUpdateRoot::verify_transition_from(const SignedUpdateRoot& previous, SystemTime now) const {
  if (auto window = payload.validate(now); !window) return window;
  return verify_transition_shape(previous);
}

// The root is taken by value and moved into the result, so a VerifiedUpdateRoot exists only after
// every check below has passed.
Result<VerifiedUpdateRoot> SignedUpdateRoot::verify_initial(SignedUpdateRoot root, const RootBootstrap& bootstrap,
                                                            SystemTime now) {
  if (auto window = root.payload.validate(now); !window) return window.error();
  if (auto self = root.verify_self_signatures_shape(); !self) return self.error();
  if (auto anchor = validate_bootstrap(bootstrap); !anchor) return anchor.error();
  if (root.payload.version != bootstrap.initial_root_version) {
    return KelvanorError::Signature(fmt::format("Bootstrap expects root version {}, got {}",
                                                bootstrap.initial_root_version, root.payload.version));
  }
  // The bootstrap keys need not appear in the root; their threshold is counted against the root's
  // signatures by key ID.
  if (auto counted = root.verify_threshold(bootstrap.keys, bootstrap.threshold); !counted) return counted.error();
  return VerifiedUpdateRoot(std::move(root));
}

Result<SignedUpdateRoot> SignedUpdateRoot::sign(UpdateRootPayload payload, std::span<const RootSigner> signers,
                                                const Clock& clock) {
  // A payload that is malformed, dated ahead of the allowed skew, or already expired is never
  // signed.
  if (auto window = payload.validate(clock()); !window) return window.error();
  if (signers.empty() || signers.size() > kMaxRootSignatures) {
    return KelvanorError::Signature(fmt::format("Root signing requires between 1 and {} keys", kMaxRootSignatures));
  }
  const auto message = payload.canonical_bytes();
  if (!message) return message.error();
  std::vector<UpdateMetadataSignature> entries;
  entries.reserve(signers.size());
  std::unordered_set<std::string_view> used;
  for (const auto& signer : signers) {
    if (!is_safe_identifier(signer.key_id)) return KelvanorError::Signature(unsafe_key_id(signer.key_id));
    // A repeated signer key ID is refused, since the envelope check would reject the duplicate
    // entries anyway.
    if (!used.insert(signer.key_id).second) {
      return KelvanorError::Signature(fmt::format("Duplicate root signature key ID '{}'", signer.key_id));
    }
    auto seed = ed::Seed::from_bytes(signer.seed);
    if (!seed) {
      return KelvanorError::Signature(fmt::format("{} must be exactly {} bytes", "Ed25519 signing seed", ed::kSeedSize));
    }
    entries.push_back({std::string(signer.key_id), common::digest::hex_encode(ed::sign(*seed, *message))});
  }
  // Signers may come in any order, but validate_envelope demands ascending key IDs, so the entries
  // are sorted before that check.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const UpdateMetadataSignature& a, const UpdateMetadataSignature& b) { return a.key_id < b.key_id; });
  if (auto envelope = validate_envelope(entries); !envelope) return envelope.error();
  return SignedUpdateRoot{std::move(payload), std::move(entries)};
}

// ---- Chain ------------------------------------------------------------------------------

Result<VerifiedUpdateRoot> UpdateRootChain::verify(const RootBootstrap& bootstrap, SystemTime now,
                                                   uint64_t minimum_version) && {
  // The && qualifier lets verify move the newest root out of the chain at the end, leaving the
  // chain consumed.
  if (format_version != kRootFormatVersion || role != "root_chain") {
    return KelvanorError::Signature("Unsupported update root-chain envelope");
  }
  if (roots.empty() || roots.size() > kMaxChainRoots) {
    return KelvanorError::Signature(
        fmt::format("Update root chain must contain between 1 and {} roots", kMaxChainRoots));
  }
  // The anchor is checked before any root is trusted. Only the first root answers to the
  // bootstrap, both for its version and for the bootstrap threshold.
  if (auto anchor = validate_bootstrap(bootstrap); !anchor) return anchor.error();
  const SignedUpdateRoot& first = roots.front();
  if (auto self = first.verify_self_signatures_shape(); !self) return self.error();
  if (first.payload.version != bootstrap.initial_root_version) {
    return KelvanorError::Signature(fmt::format("Bootstrap expects root version {}, got {}",
                                                bootstrap.initial_root_version, first.payload.version));
  }
  if (auto counted = first.verify_threshold(bootstrap.keys, bootstrap.threshold); !counted) return counted.error();
  // Each root must be a valid transition from the one before it, so one broken link refuses the
  // whole chain.
  for (size_t i = 1; i < roots.size(); ++i) {
    if (auto step = roots[i].verify_transition_shape(roots[i - 1]); !step) return step.error();
  }
  SignedUpdateRoot& newest = roots.back();
  // Only the newest root is held against the clock: older ones may have expired long ago.
  if (auto window = newest.payload.validate(now); !window) return window.error();
  // minimum_version keeps a chain from rolling back below a root version that was already
  // accepted.
  if (newest.payload.version < minimum_version) {
    return KelvanorError::Signature(fmt::format("Update root version {} is below persisted minimum {}",
                                                newest.payload.version, minimum_version));
  }
  return VerifiedUpdateRoot(std::move(newest));
}

// ---- Verified root ----------------------------------------------------------------------

Result<VerifiedUpdateRoot> VerifiedUpdateRoot::rotate(SignedUpdateRoot next, SystemTime now) const {
  if (auto window = next.payload.validate(now); !window) return window.error();
  if (auto step = next.verify_transition_shape(root_); !step) return step.error();
  return VerifiedUpdateRoot(std::move(next));
}

Result<void> VerifiedUpdateRoot::verify_metadata_role(std::string_view role, const UpdateRoleSpec& spec,
                                                      std::string_view message,
                                                      std::span<const UpdateMetadataSignature> signatures,
                                                      const Clock& clock) const {
  // Each call re-checks the root's own window, so a root that has expired since it was verified
  // stops authorizing metadata.
  if (auto window = root_.payload.validate(clock()); !window) return window;
  if (signatures.empty() || signatures.size() > kMaxRootSignatures) {
    return refuse(fmt::format("Signed {} metadata has an invalid signature count", role));
  }
  auto keys = role_keys(root_.payload.keys, spec.key_ids);
  if (!keys) return keys.error();
  // Stricter than root counting: a repeated key, a key outside the role, or any failing signature
  // refuses the whole set at once. Example: a snapshot threshold of 1 with one good and one bad
  // signature is refused.
  std::unordered_set<std::string_view> seen;
  uint64_t count = 0;
  for (const auto& entry : signatures) {
    if (!seen.insert(entry.key_id).second) {
      return refuse(fmt::format("Signed {} metadata repeats key '{}'", role, entry.key_id));
    }
    const auto key = std::find_if(keys->begin(), keys->end(), [&](const UpdateKey* k) { return k->key_id == entry.key_id; });
    if (key == keys->end()) return refuse(fmt::format("Key '{}' is not authorized for the {} role", entry.key_id, role));
    if (auto verified = verify_signature(**key, message, entry.signature); !verified) return verified;
    ++count;
  }
  // Every signature that reached this point verified, so count equals the number of signatures.
  if (count < spec.threshold) {
    return refuse(fmt::format("Signed {} metadata has {} valid signature(s), below threshold {}", role, count,
                              spec.threshold));
  }
  return ok();
}

Result<void> VerifiedUpdateRoot::verify_snapshot_signatures(std::string_view message,
                                                            std::span<const UpdateMetadataSignature> signatures,
                                                            const Clock& clock) const {
  return verify_metadata_role("snapshot", root_.payload.roles.snapshot, message, signatures, clock);
}

Result<void> VerifiedUpdateRoot::verify_timestamp_signatures(std::string_view message,
                                                             std::span<const UpdateMetadataSignature> signatures,
                                                             const Clock& clock) const {
  return verify_metadata_role("timestamp", root_.payload.roles.timestamp, message, signatures, clock);
}

Result<void> VerifiedUpdateRoot::verify_targets_package(const package::SignedSignaturePackage& package,
                                                        const Clock& clock) const {
  if (auto window = root_.payload.validate(clock()); !window) return window;
  const auto& targets = root_.payload.roles.targets.key_ids;
  const auto& keys = root_.payload.keys;
  // The package's key must exist in the root and also be listed in the targets role. The shape
  // check fixes that role's threshold at 1, so one key suffices.
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const UpdateKey& k) {
    return k.key_id == package.key_id() && std::find(targets.begin(), targets.end(), k.key_id) != targets.end();
  });
  if (key == keys.end()) {
    return refuse(fmt::format("Targets package key '{}' is not authorized by root version {}", package.key_id(),
                              root_.payload.version));
  }
  const auto public_key = decode_public_key(*key);
  if (!public_key) return public_key.error();
  // The key bytes come from the authorized root entry, never from the package.
  return package.verify_with_key_bytes(key->key_id, *public_key, clock);
}

// ---- Reading ----------------------------------------------------------------------------

common::json::JsonResult<RootBootstrap> read_root_bootstrap(std::string_view text) {
  // Reading only parses. None of the checks above run here, so callers must still validate or
  // verify what is returned.
  return common::json::from_text<RootBootstrap>(text);
}

common::json::JsonResult<UpdateRootChain> read_root_chain(std::string_view text) {
  return common::json::from_text<UpdateRootChain>(text);
}

common::json::JsonResult<SignedUpdateRoot> read_signed_root(std::string_view text) {
  return common::json::from_text<SignedUpdateRoot>(text);
}

}  // namespace kelvanor::signatures::trust_root
