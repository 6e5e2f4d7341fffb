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

namespace kelvanor::common::digest {

std::string hex_encode(std::span<const uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Accepts upper- and lower-case digits; nullopt for an odd length or any other character.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// Why hex_decode refuses a text, in the words messages quote: "Odd number of digits", else
// "Invalid character 'g' at position 5" for the first character that is no digit (the
// position counts bytes from 0). Nothing when the text decodes.
std::optional<std::string> hex_decode_problem(std::string_view text);
// Only the digits 0-9 and a-f (the form this engine writes), with `length` characters when
// a length is given.
bool is_lower_hex(std::string_view text, std::optional<size_t> length = std::nullopt);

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
