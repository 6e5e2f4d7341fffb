// Ed25519: the published RFC 8032 vectors, public-key decoding at the edges of the field,
// and verification that refuses every altered byte but stays in the plain (non-strict) mode.
#include "common/ed25519.hpp"

#include <gtest/gtest.h>

#include "common/digest.hpp"

namespace {

namespace ed = kelvanor::common::ed25519;
using kelvanor::common::digest::hex_decode;
using kelvanor::common::digest::hex_encode;

// Decodes hex; on bad input it records a failure and returns an empty vector instead of stopping
// here.
std::vector<uint8_t> bytes(std::string_view hex) {
  auto out = hex_decode(hex);
  EXPECT_TRUE(out.has_value()) << hex;
  return out.value_or(std::vector<uint8_t>{});
}

// These call value(), so a wrong length or a refused key throws and ends the test with that
// exception.
ed::Seed seed(std::string_view hex) { return ed::Seed::from_bytes(bytes(hex)).value(); }
ed::PublicKey key(std::string_view hex) { return ed::public_key_from_bytes(bytes(hex)).value(); }
ed::SignatureBytes signature(std::string_view hex) { return ed::signature_from_bytes(bytes(hex)).value(); }

// One vector as hex strings; an empty message string decodes to zero bytes.
struct Vector {
  std::string_view secret, public_key, message, signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Vector kRfcVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Per vector, the public key derived from the seed and then the signature must match byte for
// byte, since Ed25519 signing is deterministic; verification then runs through a key decoded from
// its hex.
TEST(Ed25519, RfcVectorsDeriveSignAndVerify) {
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(v.public_key);
    const auto s = seed(v.secret);
    EXPECT_EQ(hex_encode(ed::public_key_of(s)), v.public_key);
    const auto message = bytes(v.message);
    EXPECT_EQ(hex_encode(ed::sign(s, message)), v.signature);
    EXPECT_TRUE(ed::verify(key(v.public_key), message, signature(v.signature)));
  }
}

// The third vector has a two-byte message, so message[0] can be flipped; the first vector's
// message is empty.
TEST(Ed25519, AnyChangedByteFailsVerification) {
  const auto& v = kRfcVectors[2];
  const auto k = key(v.public_key);
  const auto message = bytes(v.message);
  const auto good = signature(v.signature);
  for (size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    // Flipping the low bit of each byte in turn covers both halves, R in bytes 0 to 31 and S in
    // bytes 32 to 63.
    bad[i] ^= 0x01;
    EXPECT_FALSE(ed::verify(k, message, bad)) << "signature byte " << i;
  }
  auto other_message = message;
  other_message[0] ^= 0x80;
  EXPECT_FALSE(ed::verify(k, other_message, good));
  // The untouched signature under another vector's key must fail as well.
  EXPECT_FALSE(ed::verify(key(kRfcVectors[1].public_key), message, good));
}

TEST(Ed25519, ScalarAboveTheGroupOrderIsRefused) {
  // S + L gives the same point arithmetic, so only the range check of RFC 8032 refuses it.
  const auto& v = kRfcVectors[0];
  auto sig = signature(v.signature);
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const auto order = bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds L to S, stored little-endian in bytes 32 to 63, one byte at a time with a carry.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // A carry out of the top byte would mean S + L no longer fits 32 bytes; zero keeps the test on a
  // value that is still a 32-byte encoding.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed::verify(key(v.public_key), bytes(v.message), sig));
}

TEST(Ed25519, PlainModeAcceptsSmallOrderKeys) {
  // The neutral element as key with R = neutral and S = 0 satisfies the RFC 8032 equation
  // for every message; only a strict verifier would refuse it.
  const auto neutral = key("0100000000000000000000000000000000000000000000000000000000000000");
  const auto sig =
      signature("01000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(ed::verify(neutral, std::string_view("any message"), sig));
}

struct KeyCase {
  std::string_view label;
  std::string_view hex;
  std::string_view problem;  // empty: a valid key
};

TEST(Ed25519, PublicKeyDecoding) {
  const KeyCase cases[] = {
      {"rfc key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", ""},
      {"neutral element", "0100000000000000000000000000000000000000000000000000000000000000", ""},
      {"y = p - 1 (x = 0)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", ""},
      {"y = 3 is on the curve", "0300000000000000000000000000000000000000000000000000000000000000", ""},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000",
       "no point of the curve has this y-coordinate"},
      {"y = 2 with the sign bit", "0200000000000000000000000000000000000000000000000000000000000080",
       "no point of the curve has this y-coordinate"},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "the y-coordinate is not below 2^255 - 19"},
      {"y = p + 1 (would reduce to 1)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "the y-coordinate is not below 2^255 - 19"},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "the y-coordinate is not below 2^255 - 19"},
      {"x = 0 with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080",
       "x is 0 but the sign bit is set"},
      {"31 bytes", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f70751",
       "an Ed25519 public key is 32 bytes, not 31"},
      {"33 bytes", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a00",
       "an Ed25519 public key is 32 bytes, not 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto decoded = ed::public_key_from_bytes(bytes(c.hex));
    if (c.problem.empty()) {
      // The streamed error() is evaluated only when the expectation fails, that is when decoded
      // holds no value.
      EXPECT_TRUE(decoded.has_value()) << decoded.error();
    } else {
      // ASSERT stops here so error() is never read from a decoded key.
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), c.problem);
    }
  }
}

TEST(Ed25519, RefusedKeysVerifyNothing) {
  // verify() takes a 32-byte array that nobody decoded: an off-curve value must still fail.
  ed::PublicKey off_curve{};
  // Byte 0 set to 2 with the rest zero is the y = 2 encoding that the decoding table shows has no
  // curve point.
  off_curve[0] = 2;
  EXPECT_FALSE(ed::verify(off_curve, std::string_view(""), signature(kRfcVectors[0].signature)));
}

TEST(Ed25519, LengthsOfSeedsAndSignatures) {
  // The errors name the received length, 31 and 63 here.
  EXPECT_EQ(ed::Seed::from_bytes(std::vector<uint8_t>(31)).error(), "an Ed25519 seed is 32 bytes, not 31");
  EXPECT_EQ(ed::signature_from_bytes(std::vector<uint8_t>(63)).error(), "an Ed25519 signature is 64 bytes, not 63");
  EXPECT_TRUE(ed::signature_from_bytes(std::vector<uint8_t>(64)).has_value());
}

TEST(Ed25519, SeedWipesItsBytes) {
  auto s = seed(kRfcVectors[0].secret);
  // wipe overwrites the bytes in place, so the same object read back afterwards must be all zero.
  s.wipe();
  for (uint8_t b : s.bytes()) EXPECT_EQ(b, 0);
}

}  // namespace
