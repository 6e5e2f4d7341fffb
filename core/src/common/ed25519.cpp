/*
 * Decodes and checks Ed25519 public keys by hand with OpenSSL big-number arithmetic, and signs and
 * verifies through the EVP raw-key interface. Field builds the curve constants once, and
 * decoding_problem uses them to recover x from y. public_key_from_bytes and verify both go through
 * that check before the library sees a key. Seeds become library keys only inside private_key.
 * Every OpenSSL object is held by a unique_ptr with a matching deleter, and must turns allocation
 * or status failures into abort.
 */
#include "common/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace kelvanor::common::ed25519 {
namespace {

// These deleters let the aliases below free each OpenSSL object on every return path, including
// the early error returns in decoding_problem.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Allocation failures inside the cryptographic library leave nothing sensible to report:
// the process stops, as it does when a digest cannot be computed.
template <class T>
T* must(T* pointer) {
  if (pointer == nullptr) std::abort();
  return pointer;
}
void must(int status) {
  if (status != 1) std::abort();
}

Bn new_bn() { return Bn(must(BN_new())); }

// The field constants of edwards25519, made once and only read afterwards.
struct Field {
  Bn p;              // 2^255 - 19
  Bn d;              // -121665 / 121666
  Bn exp_candidate;  // (p - 5) / 8
  Bn sqrt_minus_one; // 2^((p - 1) / 4)

  // All later arithmetic is modulo p, so p is built first: bit 255 is set, then 19 is subtracted.
  Field() : p(new_bn()), d(new_bn()), exp_candidate(new_bn()), sqrt_minus_one(new_bn()) {
    BnCtx ctx(must(BN_CTX_new()));
    must(BN_set_bit(p.get(), 255));
    must(BN_sub_word(p.get(), 19));

    Bn a = new_bn();
    Bn b = new_bn();
    must(BN_set_word(b.get(), 121666));
    // d is p minus 121665 times the inverse of 121666, which is the negated quotient reduced into
    // 0..p-1.
    must(BN_mod_inverse(a.get(), b.get(), p.get(), ctx.get()));
    must(BN_set_word(b.get(), 121665));
    must(BN_mod_mul(a.get(), a.get(), b.get(), p.get(), ctx.get()));
    must(BN_mod_sub(d.get(), p.get(), a.get(), p.get(), ctx.get()));

    // p is 5 modulo 8, so shifting p - 5 right by 3 divides exactly; p - 1 is likewise divisible
    // by 4 for the shift by 2 below.
    must(BN_copy(exp_candidate.get(), p.get()));
    must(BN_sub_word(exp_candidate.get(), 5));
    must(BN_rshift(exp_candidate.get(), exp_candidate.get(), 3));

    Bn exp = new_bn();
    must(BN_copy(exp.get(), p.get()));
    must(BN_sub_word(exp.get(), 1));
    must(BN_rshift(exp.get(), exp.get(), 2));
    must(BN_set_word(b.get(), 2));
    must(BN_mod_exp(sqrt_minus_one.get(), b.get(), exp.get(), p.get(), ctx.get()));
  }
};

const Field& field() {
  // Built on the first call with thread-safe static initialisation and never changed afterwards,
  // so concurrent decodes share it without locking.
  static const Field f;
  return f;
}

// RFC 8032 section 5.1.3: recover x from y and the sign bit. Returns why that fails.
std::optional<std::string> decoding_problem(std::span<const uint8_t, kPublicKeySize> bytes) {
  const Field& f = field();
  std::array<uint8_t, kPublicKeySize> little = {};
  std::copy(bytes.begin(), bytes.end(), little.begin());
  // The top bit of byte 31 is the sign of x, not part of y. It is read, then cleared before y is
  // parsed as little-endian.
  const bool sign = (little[31] & 0x80) != 0;
  little[31] &= 0x7f;

  BnCtx ctx(must(BN_CTX_new()));
  Bn y(must(BN_lebin2bn(little.data(), static_cast<int>(little.size()), nullptr)));
  // Encodings of y from p up to 2^255 - 1 are refused, not reduced.
  if (BN_cmp(y.get(), f.p.get()) >= 0) return "the y-coordinate is not below 2^255 - 19";

  Bn y2 = new_bn();
  Bn u = new_bn();
  Bn v = new_bn();
  Bn one = new_bn();
  must(BN_one(one.get()));
  must(BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx.get()));
  must(BN_mod_sub(u.get(), y2.get(), one.get(), f.p.get(), ctx.get()));  // y^2 - 1
  must(BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), ctx.get()));
  must(BN_mod_add(v.get(), v.get(), one.get(), f.p.get(), ctx.get()));  // d y^2 + 1

  // x = u v^3 (u v^7)^((p - 5) / 8)
  Bn v3 = new_bn();
  Bn t = new_bn();
  Bn x = new_bn();
  must(BN_mod_sqr(t.get(), v.get(), f.p.get(), ctx.get()));
  must(BN_mod_mul(v3.get(), t.get(), v.get(), f.p.get(), ctx.get()));
  must(BN_mod_sqr(t.get(), v3.get(), f.p.get(), ctx.get()));
  must(BN_mod_mul(t.get(), t.get(), v.get(), f.p.get(), ctx.get()));  // v^7
  must(BN_mod_mul(t.get(), t.get(), u.get(), f.p.get(), ctx.get()));  // u v^7
  // This one exponentiation gives a candidate whose square times v is u or -u; the check below
  // tells which case holds.
  must(BN_mod_exp(t.get(), t.get(), f.exp_candidate.get(), f.p.get(), ctx.get()));
  must(BN_mod_mul(x.get(), u.get(), v3.get(), f.p.get(), ctx.get()));
  must(BN_mod_mul(x.get(), x.get(), t.get(), f.p.get(), ctx.get()));

  // v x^2 must be u or -u.
  Bn check = new_bn();
  Bn minus_u = new_bn();
  must(BN_mod_sqr(check.get(), x.get(), f.p.get(), ctx.get()));
  must(BN_mod_mul(check.get(), check.get(), v.get(), f.p.get(), ctx.get()));
  // BN_mod_sub keeps results in 0..p-1, so for u = 0 minus_u is also 0.
  must(BN_mod_sub(minus_u.get(), f.p.get(), u.get(), f.p.get(), ctx.get()));
  // Only whether some x exists matters here, so x is never negated to match the sign bit.
  if (BN_cmp(check.get(), u.get()) == 0) {
    // x is a square root already.
  } else if (BN_cmp(check.get(), minus_u.get()) == 0) {
    must(BN_mod_mul(x.get(), x.get(), f.sqrt_minus_one.get(), f.p.get(), ctx.get()));
  } else {
    return "no point of the curve has this y-coordinate";
  }
  // Example: y = 1 gives u = 0, so x = 0 and the check matches u. The key passes when byte 31's
  // top bit is clear and is refused when it is set.
  if (BN_is_zero(x.get()) && sign) return "x is 0 but the sign bit is set";
  return std::nullopt;
}

Pkey private_key(const Seed& seed) {
  return Pkey(must(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes().data(), kSeedSize)));
}

}  // namespace

Seed::~Seed() { wipe(); }

// The other seed's bytes replace all of this seed's bytes.
Seed& Seed::operator=(const Seed& other) {
  bytes_ = other.bytes_;
  return *this;
}

// Qualified because the member wipe hides the free function of the same name.
void Seed::wipe() { ed25519::wipe(bytes_); }

// OPENSSL_cleanse is used instead of a plain store loop so that the zeroing is not optimised away.
void wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

TextResult<Seed> Seed::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSeedSize) {
    // Example: 31 bytes give "an Ed25519 seed is 32 bytes, not 31".
    return std::unexpected(fmt::format("an Ed25519 seed is {} bytes, not {}", kSeedSize, bytes.size()));
  }
  Seed seed;
  std::copy(bytes.begin(), bytes.end(), seed.bytes_.begin());
  return seed;
}

TextResult<PublicKey> public_key_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPublicKeySize) {
    return std::unexpected(fmt::format("an Ed25519 public key is {} bytes, not {}", kPublicKeySize, bytes.size()));
  }
  PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  // A key of the right length is still refused unless a curve point exists for it, and
  // decoding_problem's description is passed on unchanged.
  if (auto problem = decoding_problem(key)) return std::unexpected(std::move(*problem));
  return key;
}

TextResult<SignatureBytes> signature_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSignatureSize) {
    return std::unexpected(fmt::format("an Ed25519 signature is {} bytes, not {}", kSignatureSize, bytes.size()));
  }
  // Only the length is checked here; the content is judged by verify.
  SignatureBytes signature{};
  std::copy(bytes.begin(), bytes.end(), signature.begin());
  return signature;
}

PublicKey public_key_of(const Seed& seed) {
  const Pkey key = private_key(seed);
  PublicKey out{};
  size_t length = out.size();
  must(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length));
  // Any length other than 32 stops the process instead of returning a partly filled key.
  if (length != out.size()) std::abort();
  return out;
}

SignatureBytes sign(const Seed& seed, std::span<const uint8_t> message) {
  const Pkey key = private_key(seed);
  MdCtx ctx(must(EVP_MD_CTX_new()));
  // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes
  // through a single EVP_DigestSign call.
  must(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()));
  SignatureBytes out{};
  size_t length = out.size();
  must(EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()));
  if (length != out.size()) std::abort();
  return out;
}

bool verify(const PublicKey& key, std::span<const uint8_t> message, const SignatureBytes& signature) {
  // The key is refused before the library sees it, because the library takes raw keys without
  // checking them.
  if (decoding_problem(key)) return false;
  // Not wrapped in must, so a key the library refuses leaves pkey null and yields false instead of
  // stopping the process.
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(must(EVP_MD_CTX_new()));
  const bool valid = pkey && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                      message.size()) == 1;
  // A refused signature leaves entries in the library's error queue; they describe nothing
  // the caller does not already know and would confuse the next unrelated check.
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace kelvanor::common::ed25519
