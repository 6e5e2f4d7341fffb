#pragma once
// SipHash, a keyed 64-bit hash for short inputs. The file identity hashes a volume and file
// number with SipHash-1-3 under a fixed key so that identities are short, uniform texts that
// do not spell out inode numbers; SipHash-2-4 is the reference variant with published test
// vectors, and both share one implementation.

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvanor::common::siphash {

// The 128-bit key as two little-endian 64-bit halves (k0 holds key bytes 0 to 7).
struct Key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;

  static Key from_bytes(std::span<const uint8_t, 16> bytes);
};

uint64_t siphash_1_3(const Key& key, std::span<const uint8_t> message);
uint64_t siphash_2_4(const Key& key, std::span<const uint8_t> message);

inline uint64_t siphash_1_3(const Key& key, std::string_view message) {
  return siphash_1_3(key, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}
inline uint64_t siphash_2_4(const Key& key, std::string_view message) {
  return siphash_2_4(key, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

}  // namespace kelvanor::common::siphash
