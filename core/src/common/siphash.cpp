/*
 * Both SipHash variants come from one template whose parameters are the number of rounds per
 * message block and at the end. The key's two halves set up four state words. Each whole 8-byte
 * block is absorbed, then a last block holding the leftover bytes and the length. The state is
 * marked, mixed by the final rounds, and its four words are XORed into the result.
 */
#include "common/siphash.hpp"

#include <bit>

namespace kelvanor::common::siphash {

namespace {

// Reads n bytes, at most 8, as little-endian, with missing high bytes left zero; bytes 01 02 with
// n=2 give 0x0201.
uint64_t load_le64(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

template <int CompressionRounds, int FinalizationRounds>
uint64_t siphash(const Key& key, std::span<const uint8_t> message) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  auto absorb = [&s](uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < CompressionRounds; ++i) s.round();
    s.v0 ^= m;
  };
  const size_t n = message.size();
  // A 13-byte message has whole=8: one full block, then a last block of 5 bytes. A length that is
  // a multiple of 8 still gets a last block, holding only the length.
  const size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) absorb(load_le64(message.data() + i, 8));
  // The last block carries the remaining bytes and, in its top byte, the length mod 256.
  absorb(load_le64(message.data() + whole, n - whole) | (static_cast<uint64_t>(n & 0xff) << 56));
  // Flips the low byte of v2 before the final rounds, setting finalization apart from absorption.
  s.v2 ^= 0xff;
  for (int i = 0; i < FinalizationRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

// Bytes 0 to 7 become k0 and bytes 8 to 15 become k1, each little-endian.
Key Key::from_bytes(std::span<const uint8_t, 16> bytes) {
  return Key{load_le64(bytes.data(), 8), load_le64(bytes.data() + 8, 8)};
}

uint64_t siphash_1_3(const Key& key, std::span<const uint8_t> message) { return siphash<1, 3>(key, message); }
uint64_t siphash_2_4(const Key& key, std::span<const uint8_t> message) { return siphash<2, 4>(key, message); }

}  // namespace kelvanor::common::siphash
