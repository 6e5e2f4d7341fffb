// The signed signature package: canonical bytes, signing from bytes and hexadecimal text,
// verification in its fixed order, metadata windows, and the two-stage reader.
#include "base/ascii.hpp"
#include "signatures/package.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <nlohmann/json.hpp>

#include "signatures/update_fixture.hpp"

namespace {

using namespace kelvanor::testing::updates;
using kelvanor::KelvanorError;

// Exercises the signed signature package with one fixed test key. It covers the canonical payload
// bytes and the file form built on them, and signing from a raw seed or from hexadecimal text. It
// checks the order in which verification reports its first failure, the metadata window rules, and
// a reader that skips unknown members but refuses duplicate, missing or null ones. Messages are
// compared word for word, so changing any message text or moving a check changes these results.
const TestKey kKey = test_key("k1");

// Its canonical bytes are spelled out in kExampleBytes. The signatures and provenance lists stay
// empty, and the canonical form still writes them as empty arrays.
pkg::SignaturePackagePayload example_payload() {
  pkg::SignaturePackagePayload p;
  p.format_version = 2;
  p.role = "online_targets";
  p.key_id = "k1";
  p.version = 7;
  p.generated_at = *SystemTime::from_unix(100, 0);
  p.expires_at = *SystemTime::from_unix(200, 0);
  return p;
}

// Members appear in declaration order with no whitespace, and each time is written as seconds plus
// nanoseconds since the epoch. The total is 224 bytes, and there is no signature member.
constexpr std::string_view kExampleBytes =
    R"({"format_version":2,"role":"online_targets","key_id":"k1","version":7,)"
    R"("generated_at":{"secs_since_epoch":100,"nanos_since_epoch":0},)"
    R"("expires_at":{"secs_since_epoch":200,"nanos_since_epoch":0},"signatures":[],"provenance":[]})";

TEST(Package, CanonicalBytesAndWrittenForm) {
  const auto bytes = example_payload().canonical_bytes().value();
  EXPECT_EQ(bytes, kExampleBytes);
  EXPECT_EQ(bytes.size(), 224u);
  const auto signed_package = pkg::SignedSignaturePackage::sign_with_key_bytes(example_payload(), kKey.seed).value();
  std::string written;
  ASSERT_TRUE(pkg::write_package(signed_package, written).has_value());
  // The file form is the canonical bytes without their last byte, the closing brace at index 223,
  // followed by a signature member and a new brace. The signed bytes are therefore a prefix of
  // what is written, and reading that text gives back an equal package.
  EXPECT_EQ(written, std::string(kExampleBytes.substr(0, 223)) + ",\"signature\":\"" + signed_package.signature + "\"}");
  EXPECT_EQ(pkg::read_package(written).value(), signed_package);

  auto early = example_payload();
  // One tick before the epoch makes canonical_bytes fail instead of writing a negative time.
  // Anything that signs or writes this payload therefore fails with it.
  early.generated_at = SystemTime{SystemTime::kUnixEpochTicks - 1};
  const auto refused = early.canonical_bytes();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Cannot serialize signature package: SystemTime must be later than UNIX_EPOCH");
}

TEST(Package, AnyChangeBreaksTheSignature) {
  const auto good = signed_package(kKey, 7);
  const auto public_key = kKey.public_bytes();
  // An empty error text marks success, so the unchanged package verifies under the key's public
  // bytes.
  EXPECT_EQ(signature_error(good.verify_with_key_bytes("k1", public_key, clock_at())), "");

  auto newer = good;
  newer.payload.version = 8;
  auto renamed = good;
  // Flipping the low bit of the first character changes an entry name, and entry names lie inside
  // the signed bytes.
  renamed.payload.signatures[0].name[0] ^= 1;
  auto other_signature = good;
  // This is a genuine signature from the same key, but over version 9. Verification therefore
  // checks the payload, not just who signed.
  other_signature.signature = signed_package(kKey, 9).signature;
  auto upper = good;
  kelvanor::common::ascii::upper_in_place(upper.signature);
  for (const auto* changed : {&newer, &renamed, &other_signature}) {
    EXPECT_EQ(signature_error(changed->verify_with_key_bytes("k1", public_key, clock_at())),
              "Signature package verification failed");
  }
  // An upper-case hexadecimal signature still verifies, because decoding the signature text
  // accepts either letter case.
  EXPECT_EQ(signature_error(upper.verify_with_key_bytes("k1", public_key, clock_at())), "");
}

TEST(Package, VerificationStepsInOrder) {
  const auto good = signed_package(kKey, 7);
  const auto key = kKey.public_bytes();
  const auto with = [&](auto change) {
    auto p = good;
    change(p);
    return p;
  };
  // short_key is 31 bytes. off_curve has the right length of 32 bytes, so it gets past the length
  // check and fails at point decoding.
  const std::vector<uint8_t> short_key(key.begin(), key.end() - 1);
  std::vector<uint8_t> off_curve(32, 0);
  off_curve[0] = 2;
  struct Case {
    std::string label;
    pkg::SignedSignaturePackage package;
    std::string expected_id;
    std::vector<uint8_t> key;
    std::string error;
  };
  // Several cases break more than one thing to show which check comes first. The format is checked
  // before the key id and key. Id matching is exact, so case and spaces count and two empty ids
  // still fail. Key length is checked before the signature text is read. Hexadecimal decoding
  // comes before the length check, which needs 128 digits for 64 bytes.
  const std::vector<Case> cases = {
      {"format 3 under a wrong key", with([](auto& p) { p.payload.format_version = 3; }), "other", short_key,
       "Unsupported signature package format 3"},
      {"key id differs in case", with([](auto& p) { p.payload.key_id = "K1"; }), "k1", key,
       "Signature package key ID 'K1' is not trusted"},
      {"expected id with a space", good, " k1", key, "Signature package key ID 'k1' is not trusted"},
      {"empty ids on both sides", with([](auto& p) { p.payload.key_id = ""; }), "", key,
       "Signature package key ID '' is not trusted"},
      {"31-byte key before the signature", with([](auto& p) { p.signature = "zz"; }), "k1", short_key,
       "Ed25519 public key must be exactly 32 bytes"},
      {"key off the curve", good, "k1", off_curve,
       "Invalid Ed25519 public key: no point of the curve has this y-coordinate"},
      {"127 digits", with([](auto& p) { p.signature.pop_back(); }), "k1", key,
       "Invalid package signature encoding: Odd number of digits"},
      {"non-hexadecimal", with([](auto& p) { p.signature[5] = 'g'; }), "k1", key,
       "Invalid package signature encoding: Invalid character 'g' at position 5"},
      {"126 digits", with([](auto& p) { p.signature.resize(126); }), "k1", key,
       "Invalid package signature: an Ed25519 signature is 64 bytes, not 63"},
      {"130 digits", with([](auto& p) { p.signature += "00"; }), "k1", key,
       "Invalid package signature: an Ed25519 signature is 64 bytes, not 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(signature_error(c.package.verify_with_key_bytes(c.expected_id, c.key, clock_at())), c.error);
  }
  // Metadata comes last: a package that expired since it was signed.
  EXPECT_EQ(signature_error(good.verify_with_key_bytes("k1", key, clock_at(31 * kDaySeconds))),
            "Signature package metadata has expired");
}

TEST(Package, MetadataWindow) {
  const auto base = signed_package(kKey, 7);
  // The role case also sets version 0, which shows the role check runs before the version check.
  // at(300) is the last accepted generation time and one tick later counts as future. An expiry
  // equal to the generation time is refused, and an expiry equal to the current time counts as
  // expired.
  const std::vector<std::pair<std::function<void(pkg::SignaturePackagePayload&)>, std::string>> cases = {
      {[](auto&) {}, ""},
      {[](auto& p) { p.role = "bundled_baseline"; p.version = 0; }, "Signature package role 'bundled_baseline' cannot be activated"},
      {[](auto& p) { p.version = 0; }, "Signature package version must be positive"},
      {[](auto& p) { p.generated_at = at(300); }, ""},
      {[](auto& p) { p.generated_at = at(300, kTick); }, "Signature package is dated in the future"},
      {[](auto& p) { p.generated_at = at(200); p.expires_at = at(200); },
       "Signature package expiry must follow generation time"},
      {[](auto& p) { p.expires_at = test_now(); }, "Signature package metadata has expired"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto p = base;
    cases[i].first(p.payload);
    EXPECT_EQ(signature_error(p.validate_metadata(test_now())), cases[i].second);
  }
  // The provenance rules run last, on a package whose window holds.
  auto no_records = base;
  no_records.payload.provenance.clear();
  // An empty provenance list fails even though the time window is valid.
  EXPECT_FALSE(no_records.validate_metadata(test_now()).has_value());
}

TEST(Package, SigningFromHexadecimalText) {
  const std::string hex = kelvanor::common::digest::hex_encode(kKey.seed);
  // Leading spaces and a trailing newline are trimmed before decoding, giving the same signature
  // as the raw seed.
  const auto spaced = pkg::SignedSignaturePackage::sign_with_key_hex(example_payload(), "  " + hex + "\n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->signature, pkg::SignedSignaturePackage::sign_with_key_bytes(example_payload(), kKey.seed)->signature);

  // Dropping two digits leaves 31 bytes of valid hexadecimal, so the seed length check is what
  // refuses it.
  const auto short_seed = pkg::SignedSignaturePackage::sign_with_key_hex(example_payload(), hex.substr(2));
  EXPECT_EQ(short_seed.error().message(), "Ed25519 signing key must be exactly 32 bytes");
  const auto not_hex = pkg::SignedSignaturePackage::sign_with_key_hex(example_payload(), "g" + hex.substr(1));
  // A bad digit is reported as a Config error, with the character position counted from 0.
  EXPECT_EQ(not_hex.error().kind(), KelvanorError::Kind::Config);
  EXPECT_EQ(not_hex.error().message(), "Invalid Ed25519 signing key encoding: Invalid character 'g' at position 0");
}

TEST(Package, TwoStageReading) {
  const auto good = signed_package(kKey, 7);
  std::string text;
  ASSERT_TRUE(pkg::write_package(good, text).has_value());
  using J = nlohmann::ordered_json;
  // ordered_json keeps members in file order, so dump reproduces the written layout apart from any
  // edits.
  const auto doc = J::parse(text);

  auto commented = doc;
  // An unknown member holding an object is skipped and the package compares equal.
  commented["comment"] = {{"any", "value"}};
  EXPECT_EQ(pkg::read_package(commented.dump()).value(), good);

  // A second role member is added after the signature, so the duplicate is met at the end of the
  // object.
  const auto twice = text.substr(0, text.size() - 1) + ",\"role\":\"online_targets\"}";
  EXPECT_EQ(pkg::read_package(twice).error().message(), "duplicate field `role`");
  auto lacking = doc;
  lacking.erase("provenance");
  lacking.erase("key_id");
  // With two members removed only one is named. The expected text fixes which one the reader
  // reports.
  EXPECT_EQ(pkg::read_package(lacking.dump()).error().message(), "missing field `key_id`");
  auto unsigned_doc = doc;
  unsigned_doc.erase("signature");
  unsigned_doc.erase("version");
  EXPECT_EQ(pkg::read_package(unsigned_doc.dump()).error().message(), "missing field `signature`");
  auto null_version = doc;
  null_version["version"] = nullptr;
  // Null is not accepted for the integer version.
  EXPECT_FALSE(pkg::read_package(null_version.dump()).has_value());

  const auto array = pkg::read_package("[]");
  ASSERT_FALSE(array.has_value());
  // A top-level array gets a type error whose text names the package struct.
  EXPECT_NE(array.error().message().find("struct SignedSignaturePackage"), std::string::npos);
  // A second complete document after the first is refused rather than ignored.
  EXPECT_FALSE(pkg::read_package(text + text).has_value());

  // Nanoseconds are held at 100 ns, so a signature over 999 no longer matches.
  auto odd_nanos = doc;
  odd_nanos["generated_at"]["nanos_since_epoch"] = 999;
  const auto read = pkg::read_package(odd_nanos.dump()).value();
  EXPECT_EQ(read.payload.generated_at.unix_subsec_nanos(), 900u);
  // Reading truncates 999 to 900, a multiple of 100. canonical_bytes then writes 900, so the bytes
  // differ from any that were signed with 999.
  EXPECT_NE(read.payload.canonical_bytes()->find("\"nanos_since_epoch\":900"), std::string::npos);
}

}  // namespace
