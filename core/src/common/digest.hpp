#pragma once
// SHA-256 and MD5 digests and lowercase hexadecimal, on OpenSSL's EVP interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace kelvanor::common::digest {

// Digests are shown in lowercase hexadecimal; the codec is the ASCII helper's.
using ascii::hex_decode;
using ascii::hex_decode_problem;
using ascii::hex_encode;
using ascii::is_lower_hex;

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::span<const uint8_t> bytes);
std::string md5_hex(std::string_view bytes);

enum class Algorithm { Sha256, Md5 };

// Incremental digest for data that arrives in pieces.
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Ends the digest; the hasher must not be used afterwards.
  std::vector<uint8_t> finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvanor::common::digest
