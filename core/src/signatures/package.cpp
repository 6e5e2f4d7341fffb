/*
 * Signs and verifies the online signature package. Signing turns a seed, given as bytes or as
 * hexadecimal text, into an Ed25519 signature over the payload's canonical compact JSON.
 * Verification rebuilds those bytes from the parsed payload and checks format, key ID, key,
 * signature encoding and signature in that order. Only then does validate_metadata check role,
 * version and validity window, and pass the provenance records to the provenance checker at the
 * same moment. read_package and write_package only forward to the JSON codec.
 */
#include "signatures/package.hpp"

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/ed25519.hpp"
#include "base/text.hpp"
#include "signatures/package_json.hpp"

namespace kelvanor::signatures::package {
namespace {

namespace ed = common::ed25519;

// How far ahead of the clock a package may say it was generated.
constexpr int64_t kAllowedFutureSeconds = 300;

// SystemTime counts ticks since 1601, so the Unix epoch offset is removed first. The division is
// then turned into floor division, so a time before 1970 keeps a non-negative remainder. For
// example, since_epoch = -1 gives seconds = 0 and rest = -1, which becomes seconds = -1 and rest =
// kTicksPerSecond - 1 instead of truncating toward zero.
platform::time::Instant to_instant(SystemTime t) {
  const int64_t since_epoch = t.ticks_since_1601 - SystemTime::kUnixEpochTicks;
  int64_t seconds = since_epoch / SystemTime::kTicksPerSecond;
  int64_t rest = since_epoch % SystemTime::kTicksPerSecond;
  if (rest < 0) {
    rest += SystemTime::kTicksPerSecond;
    --seconds;
  }
  return {seconds, static_cast<uint32_t>(rest * 100)};
}

}  // namespace

// The reserve is only a size hint. A serializer failure is rewrapped as a Signature error, so
// callers of signing and verification see one error kind.
Result<std::string> SignaturePackagePayload::canonical_bytes() const {
  std::string out;
  out.reserve(128);
  if (auto written = common::json::append_compact(out, *this); !written) {
    return KelvanorError::Signature(fmt::format("Cannot serialize signature package: {}", written.error().message()));
  }
  return out;
}

Result<SignedSignaturePackage> SignedSignaturePackage::sign_with_key_bytes(SignaturePackagePayload payload,
                                                                           std::span<const uint8_t> seed_bytes) {
  // The seed length is checked before the payload is serialized, so a bad key is reported even
  // when the payload itself could not be written.
  auto seed = ed::Seed::from_bytes(seed_bytes);
  if (!seed) return KelvanorError::Signature("Ed25519 signing key must be exactly 32 bytes");
  auto message = payload.canonical_bytes();
  if (!message) return message.error();
  const auto signature = ed::sign(*seed, *message);
  return SignedSignaturePackage{std::move(payload), common::digest::hex_encode(signature)};
}

Result<SignedSignaturePackage> SignedSignaturePackage::sign_with_key_hex(SignaturePackagePayload payload,
                                                                         std::string_view seed_hex) {
  // Trimming first lets padded key text through. An encoding problem is reported as a Config
  // error, because it concerns supplied configuration and not a package.
  const auto text = common::text::trim_unicode_white_space(seed_hex);
  if (auto problem = common::digest::hex_decode_problem(text)) {
    return KelvanorError::Config(fmt::format("Invalid Ed25519 signing key encoding: {}", *problem));
  }
  // If decoding still yielded nothing, the empty vector reaches the 32-byte check of
  // sign_with_key_bytes and is refused there.
  auto decoded = common::digest::hex_decode(text).value_or(std::vector<uint8_t>{});
  auto signed_package = sign_with_key_bytes(std::move(payload), decoded);
  // The decoded seed is overwritten whether signing succeeded or failed. clear() alone would leave
  // the bytes in the freed buffer.
  ed::wipe(decoded);
  decoded.clear();
  return signed_package;
}

Result<void> SignedSignaturePackage::verify_with_key_bytes(std::string_view expected_key_id,
                                                           std::span<const uint8_t> public_key,
                                                           const common::clock::Clock& clock) const {
  if (payload.format_version != kPackageFormatVersion) {
    return KelvanorError::Signature(fmt::format("Unsupported signature package format {}", payload.format_version));
  }
  // An empty expected ID is refused outright, so a payload with an empty key_id can never match
  // it.
  if (expected_key_id.empty() || expected_key_id != payload.key_id) {
    return KelvanorError::Signature(fmt::format("Signature package key ID '{}' is not trusted", payload.key_id));
  }
  // The length is checked here so that a wrong-sized key gets its own message before the key is
  // parsed.
  if (public_key.size() != ed::kPublicKeySize) {
    return KelvanorError::Signature(
        fmt::format("{} must be exactly {} bytes", "Ed25519 public key", ed::kPublicKeySize));
  }
  const auto key = ed::public_key_from_bytes(public_key);
  if (!key) return KelvanorError::Signature(fmt::format("Invalid Ed25519 public key: {}", key.error()));
  if (auto problem = common::digest::hex_decode_problem(signature)) {
    return KelvanorError::Signature(fmt::format("Invalid package signature encoding: {}", *problem));
  }
  // The hex text was already checked, so value_or is reached only in theory. A wrong-sized result
  // is refused by signature_from_bytes.
  const auto decoded = ed::signature_from_bytes(common::digest::hex_decode(signature).value_or(std::vector<uint8_t>{}));
  if (!decoded) return KelvanorError::Signature(fmt::format("Invalid package signature: {}", decoded.error()));
  auto message = payload.canonical_bytes();
  if (!message) return message.error();
  // The message is rebuilt from the parsed fields, so any change to a kept value breaks the
  // signature, while formatting of the received text does not.
  if (!ed::verify(*key, *message, *decoded)) return KelvanorError::Signature("Signature package verification failed");
  // Metadata is judged only for a package whose signature holds, and it uses the same clock
  // reading throughout.
  return validate_metadata(clock());
}

Result<void> SignedSignaturePackage::validate_metadata(SystemTime now) const {
  if (payload.role != kPackageRole) {
    return KelvanorError::Signature(fmt::format("Signature package role '{}' cannot be activated", payload.role));
  }
  if (payload.version == 0) return KelvanorError::Signature("Signature package version must be positive");
  // If adding the allowance fails, the limit falls back to now with no allowance. With now at
  // 12:00:00, a generation time of 12:04:59 passes and 12:05:01 is refused.
  const SystemTime latest_generation = common::clock::add_seconds(now, kAllowedFutureSeconds).value_or(now);
  if (payload.generated_at > latest_generation) return KelvanorError::Signature("Signature package is dated in the future");
  if (payload.expires_at <= payload.generated_at) {
    return KelvanorError::Signature("Signature package expiry must follow generation time");
  }
  // An expiry equal to now already counts as expired.
  if (payload.expires_at <= now) return KelvanorError::Signature("Signature package metadata has expired");
  // The provenance records are checked at the same instant, converted to the provenance module's
  // time type.
  return provenance::validate_provenance_records(payload.signatures, payload.provenance, to_instant(now));
}

common::json::JsonResult<SignedSignaturePackage> read_package(std::string_view text) {
  return common::json::from_text<SignedSignaturePackage>(text);
}

common::json::JsonResult<void> write_package(const SignedSignaturePackage& package, std::string& out) {
  return common::json::append_compact(out, package);
}

}  // namespace kelvanor::signatures::package
