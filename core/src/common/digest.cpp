/*
 * Computes SHA-256 and MD5 digests through OpenSSL's EVP interface, either in one call or piece by
 * piece. The one-call functions resolve the algorithm through md_of and run it on a per-thread
 * context in one_shot; the text overloads and hex variants all end there. Hasher owns a separate
 * context through Impl for data that arrives in pieces.
 */
#include "common/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace kelvanor::common::digest {

namespace {
// Fetched once: OpenSSL 3 otherwise looks the implementation up again on every digest.
const EVP_MD* md_of(Algorithm a) {
  // Static locals are fetched on the first call, once per process and without races; a fetch that
  // returns null falls back to the built-in EVP_sha256 or EVP_md5 below.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* md = a == Algorithm::Sha256 ? sha256 : md5;
  if (!md) return a == Algorithm::Sha256 ? EVP_sha256() : EVP_md5();
  return md;
}

std::vector<uint8_t> one_shot(Algorithm a, std::span<const uint8_t> bytes) {
  // One context per thread, reused: making and freeing one for every digest costs more than
  // digesting a short text.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  // Each thread gets its own context, so concurrent calls never share one; EVP_DigestInit_ex2
  // resets it on every call, which is what makes reusing it possible.
  thread_local Context context;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // These only fail on allocation failure, which we treat like any other OOM.
  if (!context.ctx || EVP_DigestInit_ex2(context.ctx, md_of(a), nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, out, &len) != 1) {
    std::abort();
  }
  // len is 32 for SHA-256 and 16 for MD5, and only those bytes of out are returned.
  return {out, out + len};
}
}  // namespace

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

// Each Hasher makes its own context, so several can be in progress on one thread; allocation or
// init failure stops the process.
Hasher::Hasher(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md_of(algorithm), nullptr) != 1) std::abort();
}
Hasher::~Hasher() = default;
// A moved-from Hasher holds no Impl, so it may only be destroyed or assigned to.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const uint8_t> bytes) {
  // An empty span leaves the context untouched.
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
