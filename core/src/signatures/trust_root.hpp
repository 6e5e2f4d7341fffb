#pragma once
// The root of trust of signature updates: an operator-installed bootstrap (keys and a
// threshold), signed root documents that assign the update keys to the four roles root,
// targets, snapshot and timestamp, and the chain of roots from the first one the bootstrap
// accepts to the newest.
//
// Threat model: the chain, the roots and every signature on them come from the update
// server and may be forged, replayed, reordered or padded. A root is accepted only when
//   - its shape holds in full (identifiers, keys that are real curve points, role bounds,
//     disjoint roles, a lifetime of at most 400 days), checked before any signature;
//   - it carries enough valid signatures of its own root role, and of the previous root's
//     root role (or of the bootstrap for the first root): distinct keys are counted, so a
//     key that signs twice counts once and entries of strangers or bad signatures count
//     for nothing;
//   - its version is exactly the previous one plus 1 (no skipped or repeated version), its
//     generation time does not move backwards, and the newest root is valid now (dated at
//     most 300 s ahead of the clock, not expired) and not older than the version this
//     installation already accepted.
// Signatures are checked over canonical bytes rebuilt from the parsed payload, never over
// the received text. Metadata signatures (timestamp, snapshot) are held to a stricter
// rule: every entry must be a distinct key of the role and must verify.
//
// Errors: every refusal is KelvanorError::Signature with a fixed sentence; the first
// failing rule decides. Reading documents gives the JSON reader's message, which the
// callers wrap. Nothing here reads files, keeps state or touches the network; operations
// that need the time take it, or a clock, from the caller.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/ed25519.hpp"
#include "base/error.hpp"
#include "common/json_reader.hpp"
#include "common/types.hpp"

namespace kelvanor::signatures::package {
struct SignedSignaturePackage;
}

namespace kelvanor::signatures::trust_root {

using common::clock::Clock;
using common::types::SystemTime;

inline constexpr uint32_t kRootFormatVersion = 1;
inline constexpr int64_t kMaxRootLifetimeSeconds = 34'560'000;  // 400 days
inline constexpr int64_t kAllowedFutureSeconds = 300;
inline constexpr size_t kMaxRootKeys = 32;
inline constexpr size_t kMaxRoleKeys = 32;
inline constexpr size_t kMaxRootSignatures = 64;
inline constexpr size_t kMaxChainRoots = 32;
inline constexpr size_t kMaxBootstrapKeys = 32;

struct UpdateKey {
  std::string key_id;
  std::string algorithm;       // "ed25519"
  std::string public_key_hex;  // 64 lowercase hexadecimal digits

  bool operator==(const UpdateKey&) const = default;
};

struct UpdateRoleSpec {
  std::vector<std::string> key_ids;  // strictly ascending
  uint32_t threshold = 0;

  bool operator==(const UpdateRoleSpec&) const = default;
};

struct UpdateRootRoles {
  UpdateRoleSpec root;
  UpdateRoleSpec targets;
  UpdateRoleSpec snapshot;
  UpdateRoleSpec timestamp;

  bool operator==(const UpdateRootRoles&) const = default;
};

// The signed body of a root.
struct UpdateRootPayload {
  uint32_t format_version = 0;
  std::string role;  // "root"
  uint64_t version = 0;
  SystemTime generated_at;
  SystemTime expires_at;
  bool consistent_snapshot = false;
  std::vector<UpdateKey> keys;
  UpdateRootRoles roles;

  // Compact JSON in field order: what root signatures sign.
  Result<std::string> canonical_bytes() const;
  // Every rule of the payload that does not depend on the clock.
  Result<void> validate_shape() const;
  // validate_shape, then the time window at `now`.
  Result<void> validate(SystemTime now) const;

  bool operator==(const UpdateRootPayload&) const = default;
};

// One entry of a signature list of a root, timestamp or snapshot document.
struct UpdateMetadataSignature {
  std::string key_id;
  std::string signature;  // 128 lowercase hexadecimal digits

  bool operator==(const UpdateMetadataSignature&) const = default;
};

// A key ID and the Ed25519 seed it signs with (32 bytes expected).
struct RootSigner {
  std::string_view key_id;
  std::span<const uint8_t> seed;
};

struct RootBootstrap;
class VerifiedUpdateRoot;

struct SignedUpdateRoot {
  UpdateRootPayload payload;
  std::vector<UpdateMetadataSignature> signatures;

  // The list rule of root signatures: 1 to 64 entries, safe and strictly ascending key IDs,
  // each signature 64 bytes in lowercase hexadecimal. Says nothing about who signed.
  static Result<void> validate_envelope(std::span<const UpdateMetadataSignature> signatures);

  // At least `threshold` of the listed keys have a valid signature on the payload.
  Result<void> verify_threshold_refs(std::span<const UpdateKey* const> keys, uint32_t threshold) const;
  Result<void> verify_threshold(std::span<const UpdateKey> keys, uint32_t threshold) const;
  // Shape, signature list and the threshold of the root's own root role.
  Result<void> verify_self_signatures_shape() const;
  Result<void> verify_self_signatures(SystemTime now) const;
  // This root as the successor of `previous`: both self-signed, version exactly one more,
  // generation time not earlier, and signed by `previous`'s root role at its threshold.
  Result<void> verify_transition_shape(const SignedUpdateRoot& previous) const;
  Result<void> verify_transition_from(const SignedUpdateRoot& previous, SystemTime now) const;

  // A root that the bootstrap accepts directly.
  static Result<VerifiedUpdateRoot> verify_initial(SignedUpdateRoot root, const RootBootstrap& bootstrap,
                                                   SystemTime now);

  // Signs the payload's canonical bytes with every signer; the entries come out sorted by
  // key ID. The payload must be valid at the clock's time.
  static Result<SignedUpdateRoot> sign(UpdateRootPayload payload, std::span<const RootSigner> signers,
                                       const Clock& clock = common::clock::system_clock());

  bool operator==(const SignedUpdateRoot&) const = default;
};

// The local trust anchor an operator installs.
struct RootBootstrap {
  uint32_t format_version = 0;
  std::string role;  // "root_bootstrap"
  uint64_t initial_root_version = 0;
  std::vector<UpdateKey> keys;  // any order
  uint32_t threshold = 0;

  bool operator==(const RootBootstrap&) const = default;
};

struct UpdateRootChain {
  uint32_t format_version = 0;
  std::string role;  // "root_chain"
  std::vector<SignedUpdateRoot> roots;  // oldest first

  // The newest root, when the chain leads there from the bootstrap, the newest root is
  // valid at `now` and its version is at least `minimum_version`.
  Result<VerifiedUpdateRoot> verify(const RootBootstrap& bootstrap, SystemTime now, uint64_t minimum_version) &&;

  bool operator==(const UpdateRootChain&) const = default;
};

// A root that passed chain verification, initial verification or rotation; nothing else
// makes one. Every use checks its time window again, since the clock moves on.
class VerifiedUpdateRoot {
 public:
  const SignedUpdateRoot& root() const { return root_; }
  const UpdateRootPayload& payload() const { return root_.payload; }
  uint64_t version() const { return root_.payload.version; }

  // The successor of this root; this one stays as it was.
  Result<VerifiedUpdateRoot> rotate(SignedUpdateRoot next, SystemTime now) const;

  // Every entry must be a distinct key of the role whose signature over `message`
  // verifies, and there must be at least the role's threshold of them. `role` names the
  // role in messages only; `spec` decides which keys count.
  Result<void> verify_metadata_role(std::string_view role, const UpdateRoleSpec& spec, std::string_view message,
                                    std::span<const UpdateMetadataSignature> signatures,
                                    const Clock& clock = common::clock::system_clock()) const;
  Result<void> verify_snapshot_signatures(std::string_view message, std::span<const UpdateMetadataSignature> signatures,
                                          const Clock& clock = common::clock::system_clock()) const;
  Result<void> verify_timestamp_signatures(std::string_view message,
                                           std::span<const UpdateMetadataSignature> signatures,
                                           const Clock& clock = common::clock::system_clock()) const;

  // The package is signed by this root's targets key and valid.
  Result<void> verify_targets_package(const package::SignedSignaturePackage& package,
                                      const Clock& clock = common::clock::system_clock()) const;

 private:
  explicit VerifiedUpdateRoot(SignedUpdateRoot root) : root_(std::move(root)) {}
  friend struct SignedUpdateRoot;
  friend struct UpdateRootChain;

  SignedUpdateRoot root_;
};

enum class RoleName { Root, Targets, Snapshot, Timestamp };
// "root", "targets", "snapshot", "timestamp".
std::string_view role_name(RoleName role);

Result<void> validate_key(const UpdateKey& key);
Result<common::ed25519::PublicKey> decode_public_key(const UpdateKey& key);
// `payload_key_ids` holds the IDs of the payload's keys in ascending order.
Result<void> validate_role(RoleName role, const UpdateRoleSpec& spec, std::span<const std::string> payload_key_ids,
                           uint32_t lowest_threshold, bool threshold_must_be_one);
Result<void> validate_role_separation(const UpdateRootRoles& roles);
// One Ed25519 signature (hexadecimal, either case) by `key` over `message`.
Result<void> verify_signature(const UpdateKey& key, std::string_view message, std::string_view signature_hex);
Result<void> validate_bootstrap(const RootBootstrap& bootstrap);
// The keys named by `key_ids`, in that order.
Result<std::vector<const UpdateKey*>> role_keys(std::span<const UpdateKey> keys, std::span<const std::string> key_ids);

// Whole documents; only white space may follow them. Every key is required, may appear
// once and must be declared by its record.
common::json::JsonResult<RootBootstrap> read_root_bootstrap(std::string_view text);
common::json::JsonResult<UpdateRootChain> read_root_chain(std::string_view text);
common::json::JsonResult<SignedUpdateRoot> read_signed_root(std::string_view text);

}  // namespace kelvanor::signatures::trust_root
