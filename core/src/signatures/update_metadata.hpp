#pragma once
// The freshness metadata of signature updates and what it pins.
//
//   timestamp.json  short-lived (at most 2 days), signed by the root's timestamp role; pins
//                   snapshot.json by version, byte length and SHA-256.
//   snapshot.json   valid for at most 30 days, signed by the snapshot role and bound to one
//                   root version; pins the signature package the same way and carries the
//                   staged-rollout policy of the release.
//
// Threat model: an attacker who controls the server or the network may replay old
// documents (refused by the minimum versions this installation accepted before and by the
// expiry times, which get no allowance), freeze the client on stale metadata (refused once
// a document expires), mix a valid timestamp with a snapshot or package it did not pin
// (refused by exact length and digest, checked before anything else is trusted), carry a
// snapshot across a root rotation (refused by the root binding), or sign with keys of the
// wrong role (refused by the role authorisation of the verified root). Signatures are
// checked over canonical bytes rebuilt from the parsed payload.
//
// The rollout decision is deterministic per installation: the cohort bucket is a SHA-256
// of a fixed domain tag, the 16-byte installation identity, the rollout ID and the salt.
//
// Errors: every refusal is KelvanorError::Signature with a fixed sentence; the first
// failing rule decides. Reading documents gives the JSON reader's message. Nothing is
// stored; the caller records accepted versions.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "base/error.hpp"
#include "common/json_reader.hpp"
#include "common/types.hpp"
#include "signatures/trust_root.hpp"

namespace kelvanor::signatures::package {
struct SignedSignaturePackage;
}

namespace kelvanor::signatures::update_metadata {

using common::clock::Clock;
using common::types::SystemTime;
using trust_root::UpdateMetadataSignature;
using trust_root::VerifiedUpdateRoot;

inline constexpr uint64_t kSnapshotByteLimit = 2'097'152;       // 2 MiB
inline constexpr uint64_t kTargetsByteLimit = 67'108'864;       // 64 MiB
inline constexpr int64_t kTimestampLifetimeSeconds = 172'800;   // 2 days
inline constexpr int64_t kSnapshotLifetimeSeconds = 2'592'000;  // 30 days
inline constexpr uint16_t kFullRolloutBasisPoints = 10'000;
inline constexpr size_t kInstallationIdentitySize = 16;

using InstallationIdentity = std::array<uint8_t, kInstallationIdentitySize>;

// Pins one downloaded document by the version it must carry, its exact length and digest.
struct UpdateArtifactDescriptor {
  uint64_t version = 0;
  uint64_t length = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits

  // The bytes are exactly the pinned document. `name` ("Snapshot", "Targets package")
  // starts every message; `byte_limit` bounds the pinned length.
  Result<void> verify_bytes(std::string_view bytes, uint64_t byte_limit, std::string_view name) const;
  // The descriptor of `bytes` (publishing side); no byte limit applies.
  static Result<UpdateArtifactDescriptor> from_bytes(uint64_t version, std::string_view bytes);

  bool operator==(const UpdateArtifactDescriptor&) const = default;
};

struct RolloutPolicy {
  std::string rollout_id;
  std::string cohort_salt_hex;  // 32 bytes as lowercase hexadecimal
  uint16_t percentage_basis_points = 0;
  SystemTime not_before;
  bool halted = false;

  bool operator==(const RolloutPolicy&) const = default;
};

struct TimestampPayload {
  uint32_t format_version = 0;  // 1
  std::string role;             // "timestamp"
  uint64_t version = 0;
  SystemTime generated_at;
  SystemTime expires_at;
  UpdateArtifactDescriptor snapshot;

  Result<void> validate(SystemTime now) const;
  Result<std::string> canonical_bytes() const;

  bool operator==(const TimestampPayload&) const = default;
};

struct SnapshotPayload {
  uint32_t format_version = 0;  // 2
  std::string role;             // "snapshot"
  uint64_t version = 0;
  SystemTime generated_at;
  SystemTime expires_at;
  uint64_t root_version = 0;
  UpdateArtifactDescriptor targets;
  RolloutPolicy rollout;

  Result<void> validate(SystemTime now) const;
  Result<std::string> canonical_bytes() const;

  bool operator==(const SnapshotPayload&) const = default;
};

// A key ID, its algorithm name and its Ed25519 seed (32 bytes expected), all borrowed.
struct MetadataSigningKey {
  std::string_view key_id;
  std::string_view algorithm;
  std::span<const uint8_t> seed;
};

class VerifiedTimestamp;
class VerifiedSnapshot;

struct SignedTimestamp {
  TimestampPayload payload;
  std::vector<UpdateMetadataSignature> signatures;

  // Payload at `now`, the signature list, the minimum version, then the timestamp role of
  // `root`. The root's own validity is checked at the clock's time.
  Result<VerifiedTimestamp> verify(const VerifiedUpdateRoot& root, SystemTime now, uint64_t minimum_version,
                                   const Clock& clock = common::clock::system_clock()) &&;
  static Result<SignedTimestamp> sign(TimestampPayload payload, std::span<const MetadataSigningKey> keys,
                                      const Clock& clock = common::clock::system_clock());

  bool operator==(const SignedTimestamp&) const = default;
};

struct SignedSnapshot {
  SnapshotPayload payload;
  std::vector<UpdateMetadataSignature> signatures;

  // Payload at `now`, the signature list, the binding to `root`'s version, the minimum
  // version, then the snapshot role of `root`.
  Result<VerifiedSnapshot> verify(const VerifiedUpdateRoot& root, SystemTime now, uint64_t minimum_version,
                                  const Clock& clock = common::clock::system_clock()) &&;
  static Result<SignedSnapshot> sign(SnapshotPayload payload, std::span<const MetadataSigningKey> keys,
                                     const Clock& clock = common::clock::system_clock());

  bool operator==(const SignedSnapshot&) const = default;
};

class VerifiedTimestamp {
 public:
  const SignedTimestamp& document() const { return document_; }
  const TimestampPayload& payload() const { return document_.payload; }
  uint64_t version() const { return document_.payload.version; }
  const UpdateArtifactDescriptor& snapshot() const { return document_.payload.snapshot; }

  // The downloaded snapshot.json is the one this timestamp pins: still valid at the clock's
  // time, exact bytes, and the parsed document carries the pinned version. The parsed
  // document's signatures are not looked at here.
  Result<void> verify_snapshot_bytes(std::string_view bytes, const SignedSnapshot& parsed,
                                     const Clock& clock = common::clock::system_clock()) const;

 private:
  explicit VerifiedTimestamp(SignedTimestamp document) : document_(std::move(document)) {}
  friend struct SignedTimestamp;

  SignedTimestamp document_;
};

enum class RolloutDecision { Eligible, NotBefore, OutsideCohort, Halted };
// "Eligible", "NotBefore", "OutsideCohort", "Halted".
std::string_view to_string(RolloutDecision decision);

class VerifiedSnapshot {
 public:
  const SignedSnapshot& document() const { return document_; }
  const SnapshotPayload& payload() const { return document_.payload; }
  uint64_t version() const { return document_.payload.version; }
  const UpdateArtifactDescriptor& targets() const { return document_.payload.targets; }
  const RolloutPolicy& rollout() const { return document_.payload.rollout; }

  // The downloaded package is the one this snapshot pins (its own signature is checked
  // elsewhere).
  Result<void> verify_targets_bytes(std::string_view bytes, const package::SignedSignaturePackage& parsed,
                                    const Clock& clock = common::clock::system_clock()) const;
  // Whether this installation takes the release at `at`.
  Result<RolloutDecision> rollout_decision(const InstallationIdentity& identity, SystemTime at) const;

 private:
  explicit VerifiedSnapshot(SignedSnapshot document) : document_(std::move(document)) {}
  friend struct SignedSnapshot;

  SignedSnapshot document_;
};

// The 64-bit number V read from the cohort digest of one installation and release.
uint64_t cohort_value(const InstallationIdentity& identity, std::string_view rollout_id,
                      std::span<const uint8_t, 32> salt);
// The bucket 0..9999 of V: the upper 64 bits of V x 10000.
uint16_t cohort_bucket(uint64_t value);

// Signs `message` with every key; the entries come out sorted by key ID.
Result<std::vector<UpdateMetadataSignature>> sign_metadata(std::string_view message,
                                                           std::span<const MetadataSigningKey> keys);
// The list rule shared by both documents: 1 to 32 entries, safe and strictly ascending key
// IDs, signatures of 128 lowercase hexadecimal digits.
Result<void> validate_signature_envelope(std::span<const UpdateMetadataSignature> signatures);

// Whole documents; only white space may follow them.
common::json::JsonResult<SignedTimestamp> read_signed_timestamp(std::string_view text);
common::json::JsonResult<SignedSnapshot> read_signed_snapshot(std::string_view text);

}  // namespace kelvanor::signatures::update_metadata
