#include "common/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace kelvanor::common::digest {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fetched once: OpenSSL 3 otherwise looks the implementation up again on every digest.
const EVP_MD* md_of(Algorithm a) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* md = a == Algorithm::Sha256 ? sha256 : md5;
  if (!md) return a == Algorithm::Sha256 ? EVP_sha256() : EVP_md5();
  return md;
}

std::vector<uint8_t> one_shot(Algorithm a, std::span<const uint8_t> bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure, which we treat like any other OOM.
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md_of(a), nullptr) != 1) std::abort();
  return {out, out + len};
}
}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::string> hex_decode_problem(std::string_view text) {
  if (text.size() % 2 != 0) return std::string("Odd number of digits");
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      // A byte that starts or continues a multi-byte character is shown as its escape.
      const auto c = static_cast<unsigned char>(text[i]);
      const std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                                       : "\\x" + hex_encode(std::span(&c, 1));
      return "Invalid character '" + shown + "' at position " + std::to_string(i);
    }
  }
  return std::nullopt;
}

bool is_lower_hex(std::string_view text, std::optional<size_t> length) {
  if (length && text.size() != *length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  auto v = one_shot(Algorithm::Sha256, bytes);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) { return hex_encode(one_shot(Algorithm::Sha256, bytes)); }
std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
std::string md5_hex(std::span<const uint8_t> bytes) { return hex_encode(one_shot(Algorithm::Md5, bytes)); }
std::string md5_hex(std::string_view bytes) {
  return md5_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md_of(algorithm), nullptr) != 1) std::abort();
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::vector<uint8_t> Hasher::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  return {out, out + len};
}

std::string Hasher::finish_hex() { return hex_encode(finish()); }

}  // namespace kelvanor::common::digest
