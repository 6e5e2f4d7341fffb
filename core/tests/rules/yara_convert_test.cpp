/*
 * Checks conversion of signature entries into YARA rules and the hex decoder it relies on. An
 * entry carrying rule text is parsed and returned as that one rule. Otherwise a rule is
 * synthesized from the entry name: it has one string $a, taken from the pattern or from the hash,
 * and meta recording the id, severity and converter source. Refused entries are checked by their
 * exact error text, including parse and validation errors from the rule text. The built-in test
 * signature is also converted and scanned in a matcher to show the converted rule still detects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.hpp"
#include "rules/yara_test_support.hpp"
#include "support/test_support.hpp"

namespace {

using namespace yara_test;
using kelvanor::common::types::Severity;
using kelvanor::common::types::SignatureEntry;
using kelvanor::common::types::ThreatCategory;

// The built-in test signature's rule text: eight lines, the test string's one backslash doubled.
std::string eicar_rule_text() {
  // Copies the test string, writing an extra backslash before each backslash, so the literal reads
  // back as the original bytes once the rule parser unescapes it.
  std::string escaped;
  for (const char c : kelvanor::testing::eicar_test_string()) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  // Indents of 16, 20 and 24 spaces lay the rule out as if nested in a larger text, with the
  // closing brace at 16; these exact characters make up the length asserted below.
  const std::string i16(16, ' '), i20(20, ' '), i24(24, ' ');
  return "rule eicar_test {\n" + i20 + "meta:\n" + i24 + "description = \"EICAR Standard Anti-Virus Test File\"\n" +
         i20 + "strings:\n" + i24 + "$a = \"" + escaped + "\"\n" + i20 + "condition:\n" + i24 + "$a\n" + i16 + "}";
}

// Baseline entry with no pattern, hash or rule text; each test sets the detection data it needs
// and may override category and severity.
SignatureEntry entry(std::string id, std::string name) {
  SignatureEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.category = ThreatCategory::Trojan;
  e.severity = Severity::High;
  e.version = 1;
  return e;
}

// Meta every synthesized rule carries: the description names the entry id, and severity is the
// enum's name as text, for example High or Info.
std::map<std::string, std::string> converted_meta(const std::string& id, const std::string& severity) {
  return {{"description", "Converted from " + id}, {"severity", severity}, {"source", "kelvanor-converter"}};
}

TEST(YaraConvertTest, BuiltInTestSignatureKeepsItsOwnRule) {
  const std::string eicar = kelvanor::testing::eicar_test_string();
  SignatureEntry e = entry("KELV.EICAR.001", "EICAR-Test-Signature");
  e.category = ThreatCategory::Virus;
  e.severity = Severity::Medium;
  e.hash = kelvanor::common::digest::sha256_hex(eicar);
  e.md5 = kelvanor::common::digest::md5_hex(eicar);
  e.yara_rule = eicar_rule_text();
  e.pattern = bytes(eicar);
  e.file_size_min = 68;
  e.file_size_max = 72;
  // Pins the rule text's length, so a change to its indentation or escaping shows up here before
  // the conversion checks.
  ASSERT_EQ(e.yara_rule->size(), 325U);

  // The entry's own rule wins over its pattern and hashes: the result is that parsed rule, keeping
  // only its own meta and none of the converter's description, severity or source.
  auto converted = y::convert_signatures_to_yara(e);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(*converted, rule("eicar_test", {str("$a", lit(eicar))}, ref("$a"),
                             {{"description", "EICAR Standard Anti-Virus Test File"}}));

  y::YaraMatcher matcher;
  matcher.add_rule(std::move(*converted));
  const auto found = matcher.scan_file("header\n" + eicar + "\n");
  ASSERT_EQ(found.size(), 1U);
  // Offset 7 is the length of the six-character header plus its newline.
  EXPECT_EQ(found[0], (y::YaraMatch{"eicar_test", {"$a"}, {7}}));
  // The first 67 characters lack the literal's last character, so nothing matches.
  EXPECT_TRUE(matcher.scan_file(eicar.substr(0, 67)).empty());
}

TEST(YaraConvertTest, RulesSynthesizedFromPatternOrHash) {
  // A SHA-256 hex digest is 64 digits; decoded, it gives the 32 bytes that a hash-only entry must
  // turn into.
  const std::string digest = kelvanor::common::digest::sha256_hex(std::string_view("abc"));
  const std::vector<uint8_t> digest_bytes = *kelvanor::common::digest::hex_decode(digest);
  struct Case {
    std::string label;
    std::optional<std::vector<uint8_t>> pattern;
    std::optional<std::string> hash;
    std::vector<uint8_t> literal;
  };
  // A pattern is used as is even when a hash is present; a hash becomes bytes only when it trims
  // to valid even-length hex; otherwise the hash text itself, untrimmed, is the literal.
  const std::vector<Case> cases = {
      {"pattern", std::vector<uint8_t>{0xDE, 0xAD, 0x00}, std::nullopt, {0xDE, 0xAD, 0x00}},
      {"pattern before hash", std::vector<uint8_t>{0x01}, digest, {0x01}},
      {"hash of 64 digits", std::nullopt, digest, digest_bytes},
      {"hash trimmed before decoding", std::nullopt, " \t" + digest + "\n", digest_bytes},
      {"odd hash kept as text", std::nullopt, "abc", bytes("abc")},
      {"non-hex hash kept as text, untrimmed", std::nullopt, " zz00 ", bytes(" zz00 ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SignatureEntry e = entry("TEST.001", "Test Sig 1");
    e.pattern = c.pattern;
    e.hash = c.hash;
    e.md5 = "900150983cd24fb0d6963f7d28e17f72";  // never read
    auto converted = y::convert_signatures_to_yara(e);
    ASSERT_TRUE(converted.has_value()) << converted.error();
    // Every synthesized rule is named from the entry name with its space turned into an
    // underscore, and holds one string $a whose condition is a plain reference.
    EXPECT_EQ(*converted,
              rule("Test_Sig_1", {str("$a", lit_bytes(c.literal))}, ref("$a"), converted_meta("TEST.001", "High")));
  }

  SignatureEntry info = entry("I.1", "  two  spaces ");
  info.severity = Severity::Info;
  info.pattern = bytes("x");
  // Each space maps to one underscore, leading and trailing ones included: two leading spaces give
  // two underscores, and nothing is trimmed.
  EXPECT_EQ(y::convert_signatures_to_yara(info)->name, "__two__spaces_");
  EXPECT_EQ(y::convert_signatures_to_yara(info)->meta, converted_meta("I.1", "Info"));
}

TEST(YaraConvertTest, RefusedEntries) {
  struct Case {
    std::string label;
    SignatureEntry entry;
    std::string error;
  };
  // Entries carrying rule text; the pattern is set to show that rule text is tried first and that
  // its failures are not rescued by the pattern.
  const auto with_rule = [](std::string text) {
    SignatureEntry e = entry("RULE.1", "Rule Entry");
    e.yara_rule = std::move(text);
    e.pattern = bytes("a pattern never used");
    return e;
  };
  // An empty pattern still takes precedence over a valid 64-digit hash, so conversion fails on the
  // empty literal instead of falling back to the hash.
  SignatureEntry empty_pattern = entry("TEST.001", "Test Sig 1");
  empty_pattern.pattern = std::vector<uint8_t>{};
  empty_pattern.hash = std::string(64, 'a');
  SignatureEntry nothing = entry("TEST.002", "Nothing");
  nothing.md5 = "900150983cd24fb0d6963f7d28e17f72";

  // Rule text must hold exactly one rule, so zero and two are both refused. Parse errors give a
  // zero-based position: in 'rule a { strings: $a = x }' the x sits at index 23.
  const std::vector<Case> cases = {
      {"two rules",
       with_rule("rule a { strings: $a = \"x\" condition: $a }\nrule b { strings: $a = \"y\" condition: $a }"),
       "Signature RULE.1 must contain exactly one YARA rule, found 2"},
      {"no rule", with_rule("// nothing here"), "Signature RULE.1 must contain exactly one YARA rule, found 0"},
      {"parse error", with_rule("rule a { strings: $a = x }"),
       "Unexpected character ''x'' in string value at position 23"},
      {"validation error", with_rule("rule a { strings: $a = \"x\" }"),
       "YARA rule 'a' can match without any string match"},
      {"empty pattern", empty_pattern, "YARA rule 'Test_Sig_1' has an empty literal pattern for '$a'"},
      {"no detection data", nothing, "Signature TEST.002 has no YARA rule, pattern, or hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto converted = y::convert_signatures_to_yara(c.entry);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), c.error);
  }
}

TEST(YaraConvertTest, HexDecode) {
  // Empty text decodes to no bytes rather than to an error.
  EXPECT_EQ(*y::hex_decode(""), std::vector<uint8_t>{});
  EXPECT_EQ(*y::hex_decode("0aFF"), (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_EQ(*y::hex_decode("00+f"), (std::vector<uint8_t>{0x00, 0x0F}));
  // Error positions count two-character pairs by bytes: '00f+' fails at byte 1, the second pair. A
  // multi-byte character splits across pairs, so '00' followed by a two-byte character fails at
  // byte 1, while '0', that character and '0' fail at byte 0.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"abc", "Odd hex string length"},
      {"zz00", "Hex decode error at byte 0: invalid digit found in string"},
      {"00f+", "Hex decode error at byte 1: invalid digit found in string"},
      {"-1", "Hex decode error at byte 0: invalid digit found in string"},
      {"++", "Hex decode error at byte 0: invalid digit found in string"},
      {"00\xC3\xA9", "Hex decode error at byte 1: invalid digit found in string"},
      {"0\xC3\xA9" "0", "Hex decode error at byte 0: invalid digit found in string"},
      {"\xC3\xA9", "Hex decode error at byte 0: invalid digit found in string"},
  };
  for (const auto& [text, error] : failures) {
    SCOPED_TRACE(text);
    auto decoded = y::hex_decode(text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), error);
  }
}

}  // namespace
