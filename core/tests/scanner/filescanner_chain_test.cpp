// The detection chain's stages and their order, and the pattern search it relies on.

#include <array>
#include <random>

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "scanner/filescanner_patterns.hpp"
#include "scanner/filescanner_test_support.hpp"

namespace kelvanor::scanner::filescanner::test {
namespace {

using common::types::DetectionMethod;
using common::types::HeuristicLevel;

// Fixed contents, each reaching a different stage of one store.
const std::string kHashed = "content known by its SHA-256 and by its MD5";
// Matched by its MD5 entry only.
const std::string kMd5Only = "content known by its MD5 only";

// Nine entries. kHashed is known to both the SHA-256 and MD5 stages, so which one reports it shows
// their order. RULE.BOUNDED has an upper size of 100, and PATTERN.LARGE a minimum size of 50.
std::shared_ptr<SignatureDatabase> chain_store() {
  auto md5_of_hashed = md5_entry("MD5.OF.HASHED", kHashed);
  return store_with({
      hash_entry("SHA.HASHED", kHashed),
      md5_of_hashed,
      md5_entry("MD5.ONLY", kMd5Only),
      rule_entry("RULE.ONE", "rule_one", "RULE-ONE-MARK"),
      rule_entry("RULE.TWO", "rule_two", "RULE-TWO-MARK"),
      rule_entry("RULE.BOUNDED", "rule_bounded", "BOUNDED-MARK", std::nullopt, 100),
      pattern_entry("PATTERN.FIRST", "PATTERN-A"),
      pattern_entry("PATTERN.SECOND", "PATTERN-B"),
      pattern_entry("PATTERN.LARGE", "PATTERN-L", 50),
  });
}

// Pads with dots to exactly size bytes; a longer text would be cut to size.
std::string padded(std::string text, size_t size) {
  text.resize(size, '.');
  return text;
}

TEST(DetectionChain, StagesInOrder) {
  // Medium turns on the heuristic fallback.
  Scanner scanner(chain_store(), config_with(HeuristicLevel::Medium));
  struct Case {
    std::string label;
    std::string content;
    std::vector<std::string> ids;
  };
  // Rules report every match in store order (RULE.ONE first, though its mark comes later in the
  // text), and a rule hit keeps the patterns from running. Patterns report only the first in store
  // order, not the earliest in the text. Both size bounds include their limit: 100 passes the
  // rule, and 50 passes the pattern.
  const std::vector<Case> cases = {
      {"SHA-256 before MD5", kHashed, {"SHA.HASHED"}},
      {"MD5", kMd5Only, {"MD5.ONLY"}},
      {"every matching rule, no pattern", "RULE-TWO-MARK RULE-ONE-MARK PATTERN-A", {"RULE.ONE", "RULE.TWO"}},
      {"rule at its upper size bound", padded("BOUNDED-MARK", 100), {"RULE.BOUNDED"}},
      {"rule above its bound falls through to the patterns", padded("BOUNDED-MARK PATTERN-B", 101), {"PATTERN.SECOND"}},
      {"first pattern in store order", "PATTERN-B then PATTERN-A", {"PATTERN.FIRST"}},
      {"pattern below its minimum size", padded("PATTERN-L", 49), {}},
      {"pattern at its minimum size", padded("PATTERN-L", 50), {"PATTERN.LARGE"}},
      {"nothing", "an ordinary sentence", {}},
      {"heuristics when nothing else matched", "powershell -enc " + std::string(100, 'A') + " iex(x)", {"KELV.HEUR."}},
      {"no heuristics after a signature hit", "PATTERN-A -enc " + std::string(100, 'A') + " iex(x)", {"PATTERN.FIRST"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string digest = sha256(c.content);
    // Each case scans the same path with its own digest.
    const auto threats = scanner.detect_threats("/scan/sample.ps1", as_bytes(c.content), digest);
    ASSERT_EQ(threats.size(), c.ids.size());
    for (size_t i = 0; i < threats.size(); ++i) {
      // Only the prefix of a heuristic id is fixed, so heuristic threats are checked by prefix,
      // name and method.
      if (c.ids[i] == "KELV.HEUR.") {
        EXPECT_TRUE(threats[i].id.starts_with("KELV.HEUR.")) << threats[i].id;
        EXPECT_EQ(threats[i].name, "Heuristic.Script.EncodedCommand");
        EXPECT_EQ(threats[i].detected_by, DetectionMethod::Heuristic);
        continue;
      }
      EXPECT_EQ(threats[i].id, c.ids[i]);
      EXPECT_EQ(threats[i].name, "Test." + c.ids[i]);
      EXPECT_EQ(threats[i].file_path, "/scan/sample.ps1");
      EXPECT_EQ(threats[i].hash, digest) << "the digest handed to the chain, whatever the stage";
      EXPECT_EQ(threats[i].detected_by, DetectionMethod::Signature);
    }
  }
}

TEST(DetectionChain, WithoutAnalyzerNothingFallsBack) {
  // Off gives no heuristic fallback, and the store holds nothing for this script.
  Scanner scanner(chain_store(), config_with(HeuristicLevel::Off));
  const std::string script = "powershell -enc " + std::string(100, 'A') + " iex(x)";
  EXPECT_TRUE(scanner.detect_threats("/scan/sample.ps1", as_bytes(script), sha256(script)).empty());
}

TEST(DetectionChain, DigestIsComparedAsPassed) {
  Scanner scanner(chain_store(), KelvanorConfig{});
  std::string upper = sha256(kHashed);
  // Same digest in upper-case hex.
  kelvanor::common::ascii::upper_in_place(upper);
  // The SHA-256 stage misses on upper-case text; the MD5 stage still finds the content.
  const auto threats = scanner.detect_threats("x", as_bytes(kHashed), upper);
  ASSERT_EQ(threats.size(), 1u);
  EXPECT_EQ(threats[0].id, "MD5.OF.HASHED");
  // The threat's hash is the passed text unchanged, even from the MD5 stage.
  EXPECT_EQ(threats[0].hash, upper);
}

TEST(DetectionChain, NamesThatAreNotUtf8AreShownWithReplacement) {
  Scanner scanner(chain_store(), KelvanorConfig{});
  // 0xFF is not valid UTF-8, and the content matches MD5.ONLY.
  const auto threats = scanner.detect_threats("/scan/bad\xFFname", as_bytes(kMd5Only), sha256(kMd5Only));
  ASSERT_EQ(threats.size(), 1u);
  // The bad byte is shown as U+FFFD in the reported path.
  EXPECT_EQ(threats[0].file_path, "/scan/bad\uFFFDname");
}

TEST(DetectionChain, PatternListChangesAreSeen) {
  // The scanner shares this store, so changes made through db reach it.
  auto db = store_with({pattern_entry("PATTERN.OLD", "OLD-MARK")});
  Scanner scanner(db, KelvanorConfig{});
  // Both marks come after 70,000 filler bytes, and OLD-MARK comes first.
  const std::string content = std::string(70'000, 'x') + "OLD-MARK NEW-MARK";
  EXPECT_EQ(scanner.detect_threats("x", as_bytes(content), "d").at(0).id, "PATTERN.OLD");
  // Replacing the entry (as an online update does) replaces its pattern.
  ASSERT_TRUE(db->add(pattern_entry("PATTERN.OLD", "GONE-MARK")));
  ASSERT_TRUE(db->add(pattern_entry("PATTERN.NEW", "NEW-MARK")));
  // The same scanner, not rebuilt, sees both changes.
  const auto threats = scanner.detect_threats("x", as_bytes(content), "d");
  ASSERT_EQ(threats.size(), 1u);
  // OLD's pattern is now GONE-MARK, which the content lacks, so only NEW matches.
  EXPECT_EQ(threats[0].id, "PATTERN.NEW");
}

// ---- The pattern search against a comparison at every offset ----

std::optional<size_t> first_by_every_offset(std::span<const uint8_t> haystack,
                                            const std::vector<std::vector<uint8_t>>& patterns,
                                            const std::vector<bool>& eligible) {
  // Returns the first eligible pattern in list order that occurs anywhere, not the one at the
  // earliest offset. Empty patterns and patterns longer than the haystack never match.
  for (size_t i = 0; i < patterns.size(); ++i) {
    const auto& p = patterns[i];
    if (!eligible[i] || p.empty() || p.size() > haystack.size()) continue;
    // Written as at + size <= haystack size so no subtraction can wrap.
    for (size_t at = 0; at + p.size() <= haystack.size(); ++at) {
      if (std::equal(p.begin(), p.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at))) return i;
    }
  }
  return std::nullopt;
}

TEST(PatternSearch, AgreesWithAComparisonAtEveryOffset) {
  // Fixed seed, so every run draws the same 60 rounds.
  std::mt19937 random(1234);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Small alphabets make partial matches and repeated anchors common.
    const int alphabet = round % 4 == 0 ? 2 : (round % 4 == 1 ? 4 : 256);
    // One round in three uses 200–2199 bytes; the rest use 70,000–129,999.
    const size_t size = (round % 3 == 0) ? 200 + random() % 2000 : 70'000 + random() % 60'000;
    std::vector<uint8_t> haystack(size);
    for (auto& b : haystack) b = static_cast<uint8_t>(random() % alphabet);
    std::vector<std::vector<uint8_t>> patterns;
    const size_t count = 1 + random() % 12;
    // The shortest pattern sets how many offsets the pass skips.
    const size_t shortest = std::array<size_t, 4>{1, 2, 5, 9}[round % 4 == 0 ? random() % 4 : round % 4];
    for (size_t i = 0; i < count; ++i) {
      // Up to 5 extra bytes with 256 values, and up to 23 with the small alphabets.
      std::vector<uint8_t> p(shortest + random() % (alphabet == 256 ? 6 : 24));
      // About one pattern in three is copied out of the haystack, so matches are common.
      if (random() % 3 == 0 && p.size() < haystack.size()) {
        const size_t at = random() % (haystack.size() - p.size());
        std::copy_n(haystack.begin() + static_cast<std::ptrdiff_t>(at), p.size(), p.begin());  // one that occurs
      } else {
        for (auto& b : p) b = static_cast<uint8_t>(random() % alphabet);
      }
      patterns.push_back(p);
    }
    std::vector<bool> eligible(count);
    // About one pattern in five is made ineligible.
    for (size_t i = 0; i < count; ++i) eligible[i] = random() % 5 != 0;
    const patterns::PatternSet set(patterns);
    EXPECT_EQ(set.first_occurring(haystack, eligible), first_by_every_offset(haystack, patterns, eligible));
  }
}

TEST(PatternSearch, HostileAnchorsStayCorrect) {
  // Zeros everywhere, patterns that almost match at every offset, and one that matches only at
  // the very end: the comparisons per anchor run out and the patterns are searched alone.
  std::vector<uint8_t> haystack(300'000, 0);
  haystack.back() = 1;
  std::vector<std::vector<uint8_t>> list;
  // Zero runs that end in 2, which never occurs in the haystack, so each almost matches
  // everywhere.
  for (size_t len : {2000, 3000, 4000, 5000}) {
    std::vector<uint8_t> p(len, 0);
    p.back() = 2;
    list.push_back(p);
  }
  // 999 zeros then a 1: this matches only the last 1000 bytes.
  std::vector<uint8_t> at_end(1000, 0);
  at_end.back() = 1;
  list.push_back(at_end);
  const patterns::PatternSet set(list);
  const std::vector<bool> all(list.size(), true);
  // Only the last pattern, index 4, occurs.
  EXPECT_EQ(set.first_occurring(haystack, all), std::optional<size_t>(4));
  // With index 4 ineligible, nothing matches.
  EXPECT_EQ(set.first_occurring(haystack, {true, true, true, true, false}), std::nullopt);
}

}  // namespace
}  // namespace kelvanor::scanner::filescanner::test
