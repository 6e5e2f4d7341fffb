#include "common/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using namespace kelvanor::common::siphash;

// The reference key 00 01 .. 0f of the published vectors; message i is the bytes 00 .. i-1.
Key reference_key() {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  return Key::from_bytes(bytes);
}

std::vector<uint8_t> counting_message(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

// Lengths 0 to 8 cover the empty message, every partial final block and one whole block;
// 15 is the worked example of the SipHash paper.
TEST(SipHash, TwoFourMatchesTheReferenceVectors) {
  const struct {
    size_t length;
    uint64_t expected;
  } vectors[] = {
      {0, 0x726fdb47dd0e0e31}, {1, 0x74f839c593dc67fd}, {2, 0x0d6c8009d9a94f5a}, {3, 0x85676696d7fb7e2d},
      {4, 0xcf2794e0277187b7}, {5, 0x18765564cd99a68d}, {6, 0xcbc9466e58fee3ce}, {7, 0xab0200f58b01d137},
      {8, 0x93f5f5799a932462}, {15, 0xa129ca6149be45e5},
  };
  const Key key = reference_key();
  for (const auto& v : vectors) {
    EXPECT_EQ(siphash_2_4(key, counting_message(v.length)), v.expected) << v.length;
  }
}

TEST(SipHash, OneThreeMatchesKnownValues) {
  // The reference key and message of the published SipHash-1-3 vector set.
  EXPECT_EQ(siphash_1_3(reference_key(), counting_message(0)), 0xabac0158050fc4dcULL);
  // Under the all-zero key, as an independent implementation of SipHash-1-3 computes them
  // for texts (the values as signed 64-bit numbers there).
  const Key zero{};
  EXPECT_EQ(static_cast<int64_t>(siphash_1_3(zero, "a")), 4644417185603328019LL);
  EXPECT_EQ(static_cast<int64_t>(siphash_1_3(zero, "abc")), -4594863902769663758LL);
  EXPECT_EQ(static_cast<int64_t>(siphash_1_3(zero, "kelvanor-core file identity")), -8016448860450461709LL);
}

TEST(SipHash, KeyBytesAreLittleEndianHalves) {
  const Key key = reference_key();
  EXPECT_EQ(key.k0, 0x0706050403020100ULL);
  EXPECT_EQ(key.k1, 0x0f0e0d0c0b0a0908ULL);
}

}  // namespace
