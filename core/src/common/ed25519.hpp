#pragma once
// Ed25519 signatures (RFC 8032, the plain variant: the whole message is signed, no pre-hash,
// no context) for signed update material.
//
// Threat model: public keys, signatures and messages come from downloaded or persisted
// documents and may be crafted. Verification is the standard one of RFC 8032 (S must be
// below the group order, R is compared by its encoding); like most deployed verifiers it
// does not refuse small-order keys or points, so a key or signature that another plain
// verifier accepts is accepted here too. Public keys are decoded as RFC 8032 section
// 5.1.3 prescribes before they are used: the cryptographic library takes raw keys without
// looking at them, so a key that is no curve point would otherwise be stored and only fail
// later, or never be noticed.
//
// Secrets: a seed handed in is copied only into buffers that are overwritten with zeros
// before they are released; the library's copy of the derived key is wiped when it is
// freed.
//
// Errors: the functions that can refuse their input return a plain English description
// ("the y-coordinate is not below 2^255 - 19"); every caller puts it into its own message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvanor::common::ed25519 {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

using PublicKey = std::array<uint8_t, kPublicKeySize>;
using SignatureBytes = std::array<uint8_t, kSignatureSize>;

// A 32-byte private seed that is overwritten with zeros when it goes away.
class Seed {
 public:
  Seed() = default;
  ~Seed();
  Seed(const Seed& other) : bytes_(other.bytes_) {}
  Seed& operator=(const Seed& other);

  // The seed from exactly 32 bytes; any other length is refused with a description.
  static TextResult<Seed> from_bytes(std::span<const uint8_t> bytes);

  std::span<const uint8_t, kSeedSize> bytes() const { return bytes_; }
  // Overwrites the bytes with zeros now.
  void wipe();

 private:
  std::array<uint8_t, kSeedSize> bytes_{};
};

// Decodes a public key: 32 bytes holding a y-coordinate below 2^255 - 19 and the sign bit of
// x, for which a curve point exists (and x is not 0 with the sign bit set).
TextResult<PublicKey> public_key_from_bytes(std::span<const uint8_t> bytes);

// A signature is exactly 64 bytes; its content is judged only by verify().
TextResult<SignatureBytes> signature_from_bytes(std::span<const uint8_t> bytes);

// Overwrites secret bytes with zeros in a way the compiler does not remove.
void wipe(std::span<uint8_t> secret);

// The public key that belongs to a seed (RFC 8032 key generation).
PublicKey public_key_of(const Seed& seed);

// Signs the whole message with the key derived from the seed.
SignatureBytes sign(const Seed& seed, std::span<const uint8_t> message);
inline SignatureBytes sign(const Seed& seed, std::string_view message) {
  return sign(seed, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

// Whether the signature is valid for the message under the key. A key that public_key_from_bytes
// refuses never verifies anything.
bool verify(const PublicKey& key, std::span<const uint8_t> message, const SignatureBytes& signature);
inline bool verify(const PublicKey& key, std::string_view message, const SignatureBytes& signature) {
  return verify(key, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()), signature);
}

}  // namespace kelvanor::common::ed25519
