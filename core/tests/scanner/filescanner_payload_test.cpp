// Base64 payloads of scripts: which tokens are decoded, the variants scanned, the virtual
// names and the limits.

#include <gtest/gtest.h>

#include "scanner/filescanner_test_support.hpp"

namespace kelvanor::scanner::filescanner::test {
namespace {

namespace fs = std::filesystem;
using kelvanor::testing::eicar_test_string;
using kelvanor::testing::TempDir;

// Encodes three bytes at a time: each group becomes a 24-bit value whose four 6-bit slices index
// the alphabet. The last two alphabet characters choose the standard or the URL-safe form, and pad
// decides whether "=" is appended.
std::string base64(std::string_view data, bool url_safe = false, bool pad = true) {
  const std::string alphabet =
      std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") + (url_safe ? "-_" : "+/");
  std::string out;
  size_t i = 0;
  // The i + 3 <= size bound keeps full groups inside the data. For 62 bytes, 20 groups consume 60
  // bytes and leave a rest of 2.
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                       static_cast<uint8_t>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // A tail of one byte yields two characters and a tail of two bytes yields three, so padding adds
  // 3 - rest "=". For 61 bytes that gives 80 + 2 characters plus "==", 84 in all.
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Appends a zero byte after every character, so "hi" becomes four bytes. This matches UTF-16LE
// only for characters below 0x80.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// A decode error fails the test here. A case that expects {} therefore expects a successful decode
// with zero payloads, not an error. The loop also checks that indexes run 1, 2, 3… in text order.
std::vector<std::string> payload_texts(std::string_view script) {
  auto payloads = decode_script_payloads(script);
  EXPECT_TRUE(payloads) << (payloads ? "" : payloads.error().display());
  std::vector<std::string> out;
  if (!payloads) return out;
  for (size_t i = 0; i < payloads->size(); ++i) {
    EXPECT_EQ((*payloads)[i].index, i + 1);
    out.emplace_back((*payloads)[i].bytes.begin(), (*payloads)[i].bytes.end());
  }
  return out;
}

TEST(ScriptPayloads, TokensAndBase64Variants) {
  // 80 characters is the shortest run accepted as a token: dropping one character yields nothing.
  const std::string data(60, 'z');            // 80 characters in Base64
  const std::string odd = data + "\xFB\xFF";  // 62 bytes: one "=", and '+' '/' or '-' '_' in the text
  const std::string odder = data + "\xFB";    // 61 bytes: "=="
  struct Case {
    std::string label;
    std::string script;
    std::vector<std::string> payloads;
  };
  // "stray bits": the unpadded 62-byte text is 83 characters. Its last character is replaced by
  // 'B', whose low bits are nonzero where a two-byte tail needs zeros. "a dangling character"
  // leaves 81 characters, one more than a multiple of four.
  const std::vector<Case> cases = {
      {"80 characters", "x = '" + base64(data) + "'", {data}},
      {"79 characters are not a token", "x = '" + base64(data).substr(1) + "'", {}},
      {"standard padded", base64(odd), {odd}},
      {"standard unpadded", base64(odd, false, false), {odd}},
      {"URL-safe padded", base64(odd, true), {odd}},
      {"URL-safe unpadded", base64(odd, true, false), {odd}},
      {"both alphabets in one token", base64(odd) + "-" + base64(data), {}},
      {"padding too short", base64(odder).substr(0, base64(odder).size() - 1), {}},
      {"padding inside", base64(odd) + base64(data), {}},
      {"stray bits in the last character", base64(odd, false, false).substr(0, 82) + "B", {}},
      {"a dangling character", base64(data) + "A", {}},
      {"non-ASCII ends a token", base64(data) + "\u00e9" + base64(data), {data, data}},
      {"tokens in text order", base64(data) + " " + base64(odd), {data, odd}},
  };
  // SCOPED_TRACE puts the case label on every failure inside the iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(payload_texts(c.script), c.payloads);
  }
}

TEST(ScriptPayloads, Limits) {
  const std::string token = base64(std::string(60, 'p'));
  std::string eight;
  // The 121 underscores are URL-safe alphabet characters but not decodable, since 121 is one more
  // than a multiple of four. Such runs do not count toward the 8-payload limit; only decoded
  // payloads do.
  for (int i = 0; i < 8; ++i) eight += token + " " + std::string(121, '_') + "\n";  // undecodable long runs
  EXPECT_EQ(payload_texts(eight).size(), 8u);

  auto nine = decode_script_payloads(eight + token);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().display(), "Scan error: Script has more than the 8-payload Base64 safety limit");

  // The 80-character token runs straight into the 'A's, forming one token of 1048656 characters,
  // past the limit.
  auto long_token = decode_script_payloads(token + std::string(1'048'576, 'A'));
  ASSERT_FALSE(long_token);
  EXPECT_EQ(long_token.error().display(), "Scan error: Base64 token exceeds the 1048576-byte script safety limit");
  // A broken limit after an error-free start is still the answer: the first broken limit decides.
  auto at_limit = decode_script_payloads(std::string(1'048'576, 'A'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 1u);
}

// The second variant is the payload read as UTF-16LE text. It is produced only when the bytes form
// valid UTF-16LE.
TEST(ScriptPayloads, Utf16TextIsScannedAsASecondVariant) {
  const auto variants = decoded_script_payload_variants(as_bytes(utf16le("Write-Host hi")));
  ASSERT_EQ(variants.size(), 2u);
  EXPECT_EQ(std::string(variants[1].begin(), variants[1].end()), "Write-Host hi");
  EXPECT_EQ(decoded_script_payload_variants(as_bytes("abc")).size(), 1u);                       // odd length
  // The bytes 00 DC read little-endian as 0xDC00, a low surrogate with no preceding high one.
  EXPECT_EQ(decoded_script_payload_variants(as_bytes(std::string("\x00\xDC", 2))).size(), 1u);  // lone surrogate
}

class ScriptPayloadScan : public ::testing::Test {
 protected:
  Scanner scanner_{store_with({}), KelvanorConfig{}};
  TempDir dir_;
};

// The threat path gets "!base64-payload-" plus the payload's index, and its hash is the decoded
// bytes' digest. The result hash stays the digest of the whole script. The upper-case ".PS1" name
// is still treated as a script.
TEST_F(ScriptPayloadScan, PayloadThreatsCarryTheirVirtualName) {
  const std::string eicar = eicar_test_string();
  const fs::path script = dir_.write("dropper.PS1", "$p = '" + base64(eicar) + "'\nWrite-Output $p\n");
  auto result = scanner_.scan_file(script);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->threats.size(), 1u);
  EXPECT_EQ(result->threats[0].id, "KELV.EICAR.001");
  EXPECT_EQ(result->threats[0].file_path, script.string() + "!base64-payload-1");
  EXPECT_EQ(result->threats[0].hash, sha256(eicar));
  EXPECT_NE(result->hash, sha256(eicar));
  EXPECT_TRUE(result->is_infected);

  // PowerShell's encoded commands are UTF-16: the text variant is what matches.
  const fs::path encoded = dir_.write("run.cmd", "echo " + base64(utf16le(eicar)) + "\n");
  auto second = scanner_.scan_file(encoded);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ(second->threats.size(), 1u);
  EXPECT_EQ(second->threats[0].file_path, encoded.string() + "!base64-payload-1");
  EXPECT_EQ(second->threats[0].hash, sha256(eicar));
}

// Both files are named .txt; only the shebang line makes the first one a script whose payloads are
// searched.
TEST_F(ScriptPayloadScan, OnlyScriptsAreSearched) {
  const std::string body = "payload " + base64(eicar_test_string()) + "\n";
  auto by_shebang = scanner_.scan_file(dir_.write("notes.txt", "#!/usr/bin/env node\n" + body));
  ASSERT_TRUE(by_shebang);
  EXPECT_EQ(by_shebang->threats.size(), 1u);
  auto plain = scanner_.scan_file(dir_.write("plain.txt", body));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->threats.empty());
}

// A broken payload limit makes scan_file return the error instead of a partial result.
TEST_F(ScriptPayloadScan, ABrokenLimitFailsTheScan) {
  std::string script;
  for (int i = 0; i < 9; ++i) script += "'" + base64(std::string(60, static_cast<char>('a' + i))) + "'\n";
  const fs::path path = dir_.write("many.sh", script);
  auto result = scanner_.scan_file(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Scan error: Script has more than the 8-payload Base64 safety limit");
}

}  // namespace
}  // namespace kelvanor::scanner::filescanner::test
