/*
 * Checks, signs and pins the timestamp and snapshot update documents, and decides the staged
 * rollout of an installation. Verifying a signed document runs in a fixed order: its payload
 * header and descriptors at the given time, the shape of its signature list, the persisted version
 * floor (and for a snapshot the bound root version), and only then the current
 * VerifiedUpdateRoot's role threshold over canonical bytes rebuilt from the payload. On success
 * verify moves the document into a VerifiedTimestamp or VerifiedSnapshot. These re-check their own
 * window at each use and pin the next download by length and SHA-256. The rollout maps identity,
 * rollout ID and salt to a bucket below kFullRolloutBasisPoints and compares it with the policy's
 * percentage.
 */
#include "signatures/update_metadata.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/ed25519.hpp"
#include "base/text.hpp"
#include "signatures/package.hpp"
#include "signatures/update_metadata_json.hpp"

namespace kelvanor::signatures::update_metadata {
namespace {

namespace ed = common::ed25519;
using common::text::is_safe_identifier;

// Clock skew tolerated for metadata: a document may be dated at most 300 s after the time it is
// checked at.
constexpr int64_t kAllowedFutureSeconds = 300;
// Bounds both the signature list accepted by validate_signature_envelope and the key count
// sign_metadata accepts.
constexpr size_t kMaxMetadataSignatures = 32;

// Separates the cohort hash from every other SHA-256 use: 33 characters and a zero byte.
constexpr std::string_view kCohortDomainTag{"kelvanor-update-rollout-cohort-v1\0", 34};

// The header rules of one document role; the two roles differ in format version as well as role
// name, so a timestamp fails the snapshot header check and the reverse.
struct RoleConstants {
  uint32_t format_version;
  std::string_view role;
  int64_t max_lifetime_seconds;
};
constexpr RoleConstants kTimestampRole{1, "timestamp", kTimestampLifetimeSeconds};
constexpr RoleConstants kSnapshotRole{2, "snapshot", kSnapshotLifetimeSeconds};

// Wraps a sentence as a Signature error, so functions returning Result<void> can return it
// directly.
Result<void> refuse(std::string message) { return KelvanorError::Signature(std::move(message)); }

// Checks run in order and the first failure decides: identity and a nonzero version, then dating,
// then the window, then its length in ticks.
Result<void> validate_header(uint32_t format_version, std::string_view role, uint64_t version,
                             SystemTime generated_at, SystemTime expires_at, const RoleConstants& expected,
                             SystemTime now) {
  if (format_version != expected.format_version || role != expected.role || version == 0) {
    return refuse(fmt::format("Unsupported or malformed {} metadata", expected.role));
  }
  // For now = T, generated_at = T + 300 s passes and T + 301 s is refused; if adding 300 s cannot
  // be represented, the bound falls back to now and no future dating is allowed.
  const SystemTime latest = common::clock::add_seconds(now, kAllowedFutureSeconds).value_or(now);
  if (generated_at > latest) return refuse(fmt::format("{} metadata is dated in the future", expected.role));
  // The expiry must be after both the generation time and now, so a window that is well formed but
  // already over is refused here too.
  if (expires_at <= generated_at || expires_at <= now) {
    return refuse(fmt::format("{} metadata is expired or has an invalid time window", expected.role));
  }
  int64_t lifetime = 0;
  // The lifetime is taken in ticks; a subtraction that overflows is refused as an over-long
  // lifetime rather than wrapped into a small one.
  if (__builtin_sub_overflow(expires_at.ticks_since_1601, generated_at.ticks_since_1601, &lifetime) ||
      lifetime > expected.max_lifetime_seconds * SystemTime::kTicksPerSecond) {
    return refuse(fmt::format("{} metadata lifetime exceeds policy", expected.role));
  }
  return ok();
}

// A descriptor pins an artifact: its version and length must be positive, the length at most
// byte_limit, and the digest exactly 64 lowercase hex digits, so an uppercase digest is refused.
Result<void> validate_descriptor(const UpdateArtifactDescriptor& d, std::string_view name, uint64_t byte_limit) {
  if (d.version == 0 || d.length == 0 || d.length > byte_limit) {
    return refuse(fmt::format("{} descriptor has an invalid version or length", name));
  }
  if (!common::digest::is_lower_hex(d.sha256, 64)) {
    return refuse(fmt::format("{} descriptor SHA-256 must be 64 lowercase hexadecimal characters", name));
  }
  return ok();
}

// Signatures are made and checked over these compact bytes of the parsed payload; a serialization
// failure is turned into a Signature error naming the document.
template <class Payload>
Result<std::string> canonical(const Payload& payload, std::string_view what) {
  auto bytes = common::json::to_compact(payload);
  if (!bytes) return KelvanorError::Signature(fmt::format("Cannot serialize {}: {}", what, bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace

// ---- Payloads ---------------------------------------------------------------------------

Result<void> TimestampPayload::validate(SystemTime now) const {
  if (auto header = validate_header(format_version, role, version, generated_at, expires_at, kTimestampRole, now);
      !header) {
    return header;
  }
  // The timestamp's own content is the descriptor of the snapshot it pins, bounded by the snapshot
  // byte limit.
  return validate_descriptor(snapshot, "Snapshot", kSnapshotByteLimit);
}

Result<void> SnapshotPayload::validate(SystemTime now) const {
  if (auto header = validate_header(format_version, role, version, generated_at, expires_at, kSnapshotRole, now);
      !header) {
    return header;
  }
  // A zero root version is refused here; whether it matches the current root is checked later, in
  // SignedSnapshot::verify.
  if (root_version == 0) return refuse("Snapshot root version must be positive");
  if (auto d = validate_descriptor(targets, "Targets package", kTargetsByteLimit); !d) return d;
  if (!is_safe_identifier(rollout.rollout_id)) return refuse("Rollout ID is unsafe");
  if (!common::digest::is_lower_hex(rollout.cohort_salt_hex, 64)) {
    return refuse("Rollout cohort salt must encode 32 bytes as lowercase hexadecimal");
  }
  // The range is 0 to 10000 inclusive: rollout_decision treats 0 as nobody and the full value as
  // everyone.
  if (rollout.percentage_basis_points > kFullRolloutBasisPoints) {
    return refuse("Rollout percentage must be between 0 and 10000 basis points");
  }
  // not_before must fall in [generated_at, expires_at): equal to generated_at passes, equal to
  // expires_at is refused.
  if (rollout.not_before < generated_at || rollout.not_before >= expires_at) {
    return refuse("Rollout not-before must be inside the snapshot validity window");
  }
  return ok();
}

Result<std::string> TimestampPayload::canonical_bytes() const { return canonical(*this, "timestamp"); }
Result<std::string> SnapshotPayload::canonical_bytes() const { return canonical(*this, "snapshot"); }

// ---- Signature lists --------------------------------------------------------------------

Result<void> validate_signature_envelope(std::span<const UpdateMetadataSignature> signatures) {
  // A list may hold 1 to 32 entries; an empty list is refused before any key is looked at.
  if (signatures.empty() || signatures.size() > kMaxMetadataSignatures) {
    return refuse("Metadata signature envelope is empty or too large");
  }
  for (size_t i = 0; i < signatures.size(); ++i) {
    if (!is_safe_identifier(signatures[i].key_id)) return refuse("Metadata key ID is unsafe");
    // Strict less-than on neighbours both requires sorting and forbids repeats: ["a","a"] and
    // ["b","a"] are both refused.
    if (i > 0 && !(signatures[i - 1].key_id < signatures[i].key_id)) {
      return refuse("Metadata signatures must be unique and sorted by key ID");
    }
    // Exactly 128 lowercase hex digits, twice the Ed25519 signature size.
    if (!common::digest::is_lower_hex(signatures[i].signature, 2 * ed::kSignatureSize)) {
      return refuse("Metadata signature must encode 64 bytes as lowercase hexadecimal");
    }
  }
  return ok();
}

// Every key signs the same message; key IDs must be safe and distinct and each seed 32 bytes, and
// any failure returns no signatures at all.
Result<std::vector<UpdateMetadataSignature>> sign_metadata(std::string_view message,
                                                           std::span<const MetadataSigningKey> keys) {
  if (keys.empty() || keys.size() > kMaxMetadataSignatures) {
    return KelvanorError::Signature("Metadata signing-key count is invalid");
  }
  std::vector<UpdateMetadataSignature> out;
  out.reserve(keys.size());
  // Holds views into the caller's keys, which stay alive for the whole loop.
  std::unordered_set<std::string_view> used;
  for (const auto& key : keys) {
    if (!is_safe_identifier(key.key_id)) return KelvanorError::Signature("Metadata key ID is unsafe");
    if (key.algorithm != "ed25519") {
      return KelvanorError::Signature(fmt::format("Metadata key '{}' does not use Ed25519", key.key_id));
    }
    if (!used.insert(key.key_id).second) {
      return KelvanorError::Signature(fmt::format("Metadata signing key '{}' is duplicated", key.key_id));
    }
    auto seed = ed::Seed::from_bytes(key.seed);
    if (!seed) return KelvanorError::Signature("Ed25519 metadata signing seed must contain exactly 32 bytes");
    out.push_back({std::string(key.key_id), common::digest::hex_encode(ed::sign(*seed, message))});
  }
  // Sorting by ID makes the output meet the ascending rule of validate_signature_envelope whatever
  // order the keys came in.
  std::sort(out.begin(), out.end(),
            [](const UpdateMetadataSignature& a, const UpdateMetadataSignature& b) { return a.key_id < b.key_id; });
  return out;
}

// ---- Signed documents -------------------------------------------------------------------

Result<VerifiedTimestamp> SignedTimestamp::verify(const VerifiedUpdateRoot& root, SystemTime now,
                                                  uint64_t minimum_version, const Clock& clock) && {
  // The payload is checked at `now`, while the root's role check below takes `clock`, so the two
  // can be checked at different instants.
  if (auto valid = payload.validate(now); !valid) return valid.error();
  if (auto envelope = validate_signature_envelope(signatures); !envelope) return envelope.error();
  // Rollback guard: with a persisted minimum of 7, version 6 is refused and 7 is accepted.
  if (payload.version < minimum_version) {
    return KelvanorError::Signature(
        fmt::format("Timestamp version {} is below persisted minimum {}", payload.version, minimum_version));
  }
  const auto message = payload.canonical_bytes();
  if (!message) return message.error();
  // Only the keys of the current root's timestamp role count toward the threshold.
  if (auto authorised = root.verify_metadata_role("timestamp", root.payload().roles.timestamp, *message, signatures,
                                                  clock);
      !authorised) {
    return authorised.error();
  }
  // *this is moved only here, so on any refusal the signed document is left as it was.
  return VerifiedTimestamp(std::move(*this));
}

Result<VerifiedSnapshot> SignedSnapshot::verify(const VerifiedUpdateRoot& root, SystemTime now,
                                                uint64_t minimum_version, const Clock& clock) && {
  if (auto valid = payload.validate(now); !valid) return valid.error();
  if (auto envelope = validate_signature_envelope(signatures); !envelope) return envelope.error();
  // The snapshot must name exactly the current root: with root version 5, a snapshot bound to 4 is
  // refused even with valid signatures.
  if (payload.root_version != root.version()) {
    return KelvanorError::Signature(fmt::format("Snapshot binds root version {}, but current root is {}",
                                                payload.root_version, root.version()));
  }
  if (payload.version < minimum_version) {
    return KelvanorError::Signature(
        fmt::format("Snapshot version {} is below persisted minimum {}", payload.version, minimum_version));
  }
  const auto message = payload.canonical_bytes();
  if (!message) return message.error();
  if (auto authorised =
          root.verify_metadata_role("snapshot", root.payload().roles.snapshot, *message, signatures, clock);
      !authorised) {
    return authorised.error();
  }
  return VerifiedSnapshot(std::move(*this));
}

namespace {
// The publishing side: a payload valid now, signed by every key.
template <class Signed, class Payload>
Result<Signed> sign_document(Payload payload, std::span<const MetadataSigningKey> keys, const Clock& clock) {
  // The payload is validated at the clock's time before signing, so an expired or malformed
  // payload is never signed.
  if (auto valid = payload.validate(clock()); !valid) return valid.error();
  const auto message = payload.canonical_bytes();
  if (!message) return message.error();
  auto signatures = sign_metadata(*message, keys);
  if (!signatures) return signatures.error();
  return Signed{std::move(payload), std::move(*signatures)};
}
}  // namespace

Result<SignedTimestamp> SignedTimestamp::sign(TimestampPayload payload, std::span<const MetadataSigningKey> keys,
                                              const Clock& clock) {
  return sign_document<SignedTimestamp>(std::move(payload), keys, clock);
}

Result<SignedSnapshot> SignedSnapshot::sign(SnapshotPayload payload, std::span<const MetadataSigningKey> keys,
                                            const Clock& clock) {
  return sign_document<SignedSnapshot>(std::move(payload), keys, clock);
}

// ---- Pinning ----------------------------------------------------------------------------

Result<void> UpdateArtifactDescriptor::verify_bytes(std::string_view bytes, uint64_t byte_limit,
                                                    std::string_view name) const {
  // The descriptor itself is checked first, so a descriptor over byte_limit refuses even bytes
  // that match it.
  if (auto valid = validate_descriptor(*this, name, byte_limit); !valid) return valid;
  // The length is compared first, so an oversized download is refused without hashing it.
  if (bytes.size() != length) return refuse(fmt::format("{} length does not match signed metadata", name));
  // The hex string produced by sha256_hex is compared with the descriptor's digest.
  if (common::digest::sha256_hex(bytes) != sha256) {
    return refuse(fmt::format("{} digest does not match signed metadata", name));
  }
  return ok();
}

// Only the version is checked here; a descriptor made from empty or oversized bytes is refused
// later, by validate_descriptor.
Result<UpdateArtifactDescriptor> UpdateArtifactDescriptor::from_bytes(uint64_t version, std::string_view bytes) {
  if (version == 0) return KelvanorError::Signature("Artifact version must be positive");
  return UpdateArtifactDescriptor{version, bytes.size(), common::digest::sha256_hex(bytes)};
}

Result<void> VerifiedTimestamp::verify_snapshot_bytes(std::string_view bytes, const SignedSnapshot& parsed,
                                                      const Clock& clock) const {
  // The timestamp's window is checked again at the clock's time, since it may have expired after
  // verification.
  if (auto valid = document_.payload.validate(clock()); !valid) return valid;
  if (auto pinned = snapshot().verify_bytes(bytes, kSnapshotByteLimit, "Snapshot"); !pinned) return pinned;
  // The bytes are pinned by digest and the parsed snapshot by its version; both must agree with
  // the timestamp.
  if (parsed.payload.version != snapshot().version) return refuse("Snapshot version does not match signed timestamp");
  return ok();
}

Result<void> VerifiedSnapshot::verify_targets_bytes(std::string_view bytes,
                                                    const package::SignedSignaturePackage& parsed,
                                                    const Clock& clock) const {
  if (auto valid = document_.payload.validate(clock()); !valid) return valid;
  if (auto pinned = targets().verify_bytes(bytes, kTargetsByteLimit, "Targets package"); !pinned) return pinned;
  // As for snapshots: the targets bytes are pinned by digest and the parsed package by its
  // version.
  if (parsed.version() != targets().version) return refuse("Targets package version does not match signed snapshot");
  return ok();
}

// ---- Rollout ----------------------------------------------------------------------------

std::string_view to_string(RolloutDecision decision) {
  switch (decision) {
    case RolloutDecision::Eligible: return "Eligible";
    case RolloutDecision::NotBefore: return "NotBefore";
    case RolloutDecision::OutsideCohort: return "OutsideCohort";
    case RolloutDecision::Halted: return "Halted";
  }
  return "Eligible";
}

// Hashes domain tag, identity, rollout ID and salt in that order, so the same installation gets an
// independent value for each rollout and salt.
uint64_t cohort_value(const InstallationIdentity& identity, std::string_view rollout_id,
                      std::span<const uint8_t, 32> salt) {
  common::digest::Hasher hasher(common::digest::Algorithm::Sha256);
  hasher.update(kCohortDomainTag);
  hasher.update(identity);
  hasher.update(rollout_id);
  hasher.update(salt);
  const auto digest = hasher.finish();
  uint64_t value = 0;
  // Big-endian: the first digest byte becomes the most significant byte of the value.
  for (size_t i = 0; i < 8; ++i) value = value << 8 | digest[i];
  return value;
}

uint16_t cohort_bucket(uint64_t value) {
  // The upper half of the 128-bit product, from two 32-bit halves of V: each partial
  // product stays below 2^46, and floor((a + floor(b / 2^32)) / 2^32) is exact.
  const uint64_t high = (value >> 32) * kFullRolloutBasisPoints;
  const uint64_t low = (value & 0xffffffffu) * kFullRolloutBasisPoints;
  // Gives floor(value * 10000 / 2^64): value 2^63 gives bucket 5000, and the largest value 2^64 -
  // 1 gives 9999, so buckets run from 0 to 9999.
  return static_cast<uint16_t>((high + (low >> 32)) >> 32);
}

Result<RolloutDecision> VerifiedSnapshot::rollout_decision(const InstallationIdentity& identity, SystemTime at) const {
  // Order decides precedence: an invalid window is an error, and a halt beats not_before, which
  // beats the percentage.
  if (auto valid = document_.payload.validate(at); !valid) return valid.error();
  const auto& policy = rollout();
  if (policy.halted) return RolloutDecision::Halted;
  if (at < policy.not_before) return RolloutDecision::NotBefore;
  // The 0 and full-percentage cases return without hashing.
  if (policy.percentage_basis_points == 0) return RolloutDecision::OutsideCohort;
  if (policy.percentage_basis_points == kFullRolloutBasisPoints) return RolloutDecision::Eligible;
  // validate has just required 64 lowercase hex digits, so the decoded salt is 32 bytes and the
  // fixed-size span matches it.
  const auto salt = common::digest::hex_decode(policy.cohort_salt_hex).value_or(std::vector<uint8_t>(32));
  const uint16_t bucket = cohort_bucket(cohort_value(identity, policy.rollout_id, std::span<const uint8_t, 32>(salt.data(), 32)));
  // With 2500 basis points, buckets 0 to 2499 are eligible, about a quarter of installations.
  return bucket < policy.percentage_basis_points ? RolloutDecision::Eligible : RolloutDecision::OutsideCohort;
}

// ---- Reading ----------------------------------------------------------------------------

common::json::JsonResult<SignedTimestamp> read_signed_timestamp(std::string_view text) {
  // Parses one whole signed timestamp document; only the JSON reader's rules apply, and signatures
  // are checked later by verify.
  return common::json::from_text<SignedTimestamp>(text);
}

common::json::JsonResult<SignedSnapshot> read_signed_snapshot(std::string_view text) {
  return common::json::from_text<SignedSnapshot>(text);
}

}  // namespace kelvanor::signatures::update_metadata
