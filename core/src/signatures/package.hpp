#pragma once
// The signed online signature package: a set of signature entries with one provenance
// record each, signed with Ed25519 by one key.
//
// Threat model: a package arrives from the network or from a state file that someone else
// may have written. Nothing in it is trusted until verify_with_key_bytes has passed: the
// signature is checked over bytes rebuilt from the parsed payload (never over the received
// text), so white space, key order or extra members of a document change nothing, while
// every value that is kept is covered. Reading alone enforces no rule of verification.
//
// Errors: reading gives the JSON reader's message ("missing field `key_id`"); signing and
// verification give KelvanorError::Signature with a fixed sentence (Config for a signing
// key text that is not hexadecimal). Nothing here writes files or keeps state.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "base/error.hpp"
#include "common/json_reader.hpp"
#include "common/types.hpp"
#include "signatures/provenance.hpp"

namespace kelvanor::signatures::package {

using common::types::SignatureEntry;
using common::types::SystemTime;
using provenance::SignatureProvenanceRecord;

inline constexpr uint32_t kPackageFormatVersion = 2;
inline constexpr std::string_view kPackageRole = "online_targets";

// The signed body, in the order of its canonical bytes and of its written form.
struct SignaturePackagePayload {
  uint32_t format_version = 0;
  std::string role;
  std::string key_id;
  uint64_t version = 0;
  SystemTime generated_at;
  SystemTime expires_at;
  std::vector<SignatureEntry> signatures;
  std::vector<SignatureProvenanceRecord> provenance;

  // The payload as compact JSON with its members in declaration order: the signed message.
  // A time before 1970 cannot be written ("Cannot serialize signature package: ...").
  Result<std::string> canonical_bytes() const;

  bool operator==(const SignaturePackagePayload&) const = default;
};

struct SignedSignaturePackage {
  SignaturePackagePayload payload;
  // 128 hexadecimal digits of the Ed25519 signature over payload.canonical_bytes().
  std::string signature;

  // Signs with the key derived from a 32-byte seed; the copies of the seed and key made
  // here are wiped before returning.
  static Result<SignedSignaturePackage> sign_with_key_bytes(SignaturePackagePayload payload,
                                                            std::span<const uint8_t> seed);
  // The seed as hexadecimal text (either case, white space around it ignored).
  static Result<SignedSignaturePackage> sign_with_key_hex(SignaturePackagePayload payload, std::string_view seed_hex);

  // Format, key ID, key, signature encoding, the signature itself, then validate_metadata
  // at the clock's time; the first failure decides.
  Result<void> verify_with_key_bytes(std::string_view expected_key_id, std::span<const uint8_t> public_key,
                                     const common::clock::Clock& clock = common::clock::system_clock()) const;
  // Role, version, the validity window at `now` (300 s allowance for the generation time
  // only), then the provenance records.
  Result<void> validate_metadata(SystemTime now) const;

  const std::string& key_id() const { return payload.key_id; }
  uint64_t version() const { return payload.version; }

  bool operator==(const SignedSignaturePackage&) const = default;
};

// Reads one whole package document (only white space may follow it).
common::json::JsonResult<SignedSignaturePackage> read_package(std::string_view text);
// Appends the written form: the canonical payload bytes with "signature" as the last member.
common::json::JsonResult<void> write_package(const SignedSignaturePackage& package, std::string& out);

}  // namespace kelvanor::signatures::package
