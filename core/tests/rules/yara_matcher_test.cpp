/*
 * Tests the YARA matcher. Rules loaded from text, from files or built in code are scanned against
 * buffers, and the reported matches are compared by rule name, string identifiers and offsets.
 * Table-driven cases cover literal, hex and regular-expression strings with their modifiers, UTF-8
 * decoding for regex offsets, and conditions; other tests call condition evaluation and the simple
 * literal search directly. Further tests check that refused loads leave rules unchanged, that
 * copies are independent, that concurrent scans agree, that counts stay exact past the offset cap,
 * and that randomized rules agree with brute-force reference searches.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "rules/yara_test_support.hpp"
#include "support/test_support.hpp"

namespace {

using namespace yara_test;
using y::YaraCondition;
using y::YaraMatch;
using y::kMaxOffsetsPerString;

// One table row: the rule text to load, the buffer to scan and the matches expected, in order.
struct ScanCase {
  std::string name;
  std::string rules;
  std::string buffer;
  std::vector<YaraMatch> expected;
};

// Wraps strings and a condition in one rule named r; the doubled braces are literal braces in fmt.
std::string r1(std::string_view strings, std::string_view condition = "$a") {
  return fmt::format("rule r {{ strings: {} condition: {} }}", strings, condition);
}

// The offsets a match keeps of a string's ascending offsets: the first ones.
std::vector<uint64_t> kept(std::vector<uint64_t> offsets) {
  // Lists at or below the cap pass through unchanged; the randomized tests below compare reference
  // offsets through this.
  if (offsets.size() > kMaxOffsetsPerString) offsets.resize(kMaxOffsetsPerString);
  return offsets;
}

// The default rule name r matches the rule that r1 builds.
YaraMatch m(std::vector<std::string> ids, std::vector<uint64_t> offsets, std::string name = "r") {
  return YaraMatch{std::move(name), std::move(ids), std::move(offsets)};
}

TEST(YaraMatcherTest, RulesAgainstBuffers) {
  using namespace std::string_literals;
  // Literals and hex report every start, overlapping ones included (aa in aaa at 0 and 1), while
  // regex matches do not overlap (a+ in 'aa baaa' at 0 and 4). A rule is reported only when its
  // condition holds and some string matched, so not and true alone report nothing. Offsets run
  // string by string in rule order. Regex offsets index the decoded text: a lone 0xFF becomes a
  // three-byte replacement character, which puts abc at 3, and an empty match at the start of é
  // steps past both its bytes to 2.
  const std::vector<ScanCase> cases = {
      {"overlapping literal", r1("$a = \"abc\""), "xabcabc", {m({"$a"}, {1, 4})}},
      {"self-overlapping literal", r1("$a = \"aa\""), "aaa", {m({"$a"}, {0, 1})}},
      {"no match", r1("$a = \"abc\""), "ab", {}},
      {"case matters", r1("$a = \"abc\""), "ABC aBc abc", {m({"$a"}, {8})}},
      {"nocase folds ASCII", r1("$a = \"ABC\" nocase"), "abc aBc ABC", {m({"$a"}, {0, 4, 8})}},
      {"nocase leaves other letters", r1("$a = \"É\" nocase"), "é", {}},
      {"fullword before underscore", r1("$a = \"abc\" fullword"), "abc_def", {m({"$a"}, {0})}},
      {"fullword before dash", r1("$a = \"abc\" fullword"), "abc-def", {m({"$a"}, {0})}},
      {"fullword inside a word", r1("$a = \"abc\" fullword"), "abcdef", {}},
      {"fullword after a letter", r1("$a = \"abc\" fullword"), "xabc", {}},
      {"fullword among words", r1("$a = \"abc\" fullword"), "abc abc1 _abc\x01" "abc", {m({"$a"}, {0, 10, 14})}},
      {"wide form only", r1("$a = \"ab\" wide"), "ab" "a\0b\0"s, {m({"$a"}, {2})}},
      {"wide with nocase", r1("$a = \"Ab\" wide nocase"), "a\0B\0"s, {m({"$a"}, {0})}},
      {"wide with fullword", r1("$a = \"ab\" wide fullword"), "xa\0b\0 \0a\0b\0"s, {m({"$a"}, {7})}},
      {"hex with wildcard", r1("$a = { 4D ?? 90 }"), "\x4D\x00\x90\x4D\x01\x90"s, {m({"$a"}, {0, 3})}},
      {"overlapping hex", r1("$a = { 41 41 }"), "AAAA", {m({"$a"}, {0, 1, 2})}},
      {"hex is exact", r1("$a = { 61 62 63 64 }"), "ABCD abcd", {m({"$a"}, {5})}},
      {"hex longer than buffer", r1("$a = { 4D 5A 90 }"), "MZ", {}},
      {"hex of wildcards only", r1("$a = { ?? ?? }"), "abc", {m({"$a"}, {0, 1})}},
      {"hex ignores modifiers", r1("$a = { 61 62 } nocase wide"), "ab AB", {m({"$a"}, {0})}},
      // Regular expressions run over the decoded text: FF became three bytes.
      {"regex offsets are text offsets", r1("$a = /abc/"), "\xFF" "abc", {m({"$a"}, {3})}},
      {"regex non-overlapping", r1("$a = /a+/"), "aa baaa", {m({"$a"}, {0, 4})}},
      {"regex nocase", r1("$a = /abc/ nocase"), "ABC", {m({"$a"}, {0})}},
      {"regex nocase with capitals in the pattern", r1("$a = /ABC/ nocase"), "x\xFF" "abc", {m({"$a"}, {4})}},
      {"regex nocase beyond ASCII", r1("$a = /é/ nocase"), "É", {m({"$a"}, {0})}},
      {"regex keeps case without nocase", r1("$a = /ABC/"), "abc", {}},
      {"regex empty matches step a character", r1("$a = /b*/"), "ab", {m({"$a"}, {0, 1, 2})}},
      {"regex empty match steps over a whole character", r1("$a = /x*/"), "é", {m({"$a"}, {0, 2})}},
      {"regex anchor", r1("$a = /^ab/"), "abab", {m({"$a"}, {0})}},
      // Each maximal ill-formed part becomes one U+FFFD; both the raw-byte search and the search
      // over the decoded text report positions in that text.
      {"truncated sequence", r1("$a = /z/ $b = /z[^q]?/", "$a and $b"), "\xE2\x82z", {m({"$a", "$b"}, {3, 3})}},
      {"bad second byte", r1("$a = /z/ $b = /z[^q]?/", "$a and $b"), "\xF0\x80z", {m({"$a", "$b"}, {6, 6})}},
      {"surrogate", r1("$a = /z/ $b = /z[^q]?/", "$a and $b"), "\xED\xA0\x80z", {m({"$a", "$b"}, {9, 9})}},
      {"overlong", r1("$a = /z/ $b = /z[^q]?/", "$a and $b"), "\xC0\xAFz", {m({"$a", "$b"}, {6, 6})}},
      {"beyond U+10FFFF", r1("$a = /z/ $b = /z[^q]?/", "$a and $b"), "\xF4\x90z", {m({"$a", "$b"}, {6, 6})}},
      {"valid sequence", r1("$a = /z/ $b = /z[^q]?/", "$a and $b"), "\xE2\x82\xACz", {m({"$a", "$b"}, {3, 3})}},
      {"lead byte after a bad one", r1("$a = /é/", "$a"), "\xC3\xC3\xA9", {m({"$a"}, {3})}},
      // Case-insensitive expressions also match the characters outside ASCII that fold onto
      // ASCII letters: KELVIN SIGN and LONG S.
      {"kelvin sign", r1("$a = /kelvin/ nocase"), "\xE2\x84\xAA" "elvin", {m({"$a"}, {0})}},
      {"long s", r1("$a = /sss/ nocase"), "s\xC5\xBFS", {m({"$a"}, {0})}},
      {"kelvin sign needs nocase", r1("$a = /kelvin/"), "\xE2\x84\xAA" "elvin", {}},
      // Conditions.
      {"not is never reported without a match", r1("$a = \"x\"", "not $a"), "yyy", {}},
      {"not is false with a match", r1("$a = \"x\"", "not $a"), "xyz", {}},
      {"true alone reports nothing", "rule r { condition: true }", "anything", {}},
      {"count equal", r1("$a = \"x\"", "#$a == 2"), "x-x", {m({"$a"}, {0, 2})}},
      {"count equal fails", r1("$a = \"x\"", "#$a == 2"), "xxx", {}},
      {"count greater", r1("$a = \"x\"", "#$a > 2"), "xxx", {m({"$a"}, {0, 1, 2})}},
      {"count at least", r1("$a = \"x\"", "#$a >= 4"), "xxx", {}},
      {"repeated identifier in N of", r1("$a = \"x\"", "2 of ($a, $a)"), "x", {m({"$a"}, {0})}},
      {"all of them needs every string", r1("$a = \"a\" $b = \"b\"", "all of them"), "aaa", {}},
      {"all of them", r1("$a = \"a\" $b = \"b\"", "all of them"), "ab", {m({"$a", "$b"}, {0, 1})}},
      {"any of them", r1("$a = \"a\" $b = \"b\"", "any of them"), "aaa", {m({"$a"}, {0, 1, 2})}},
      {"N of them", r1("$a = \"a\" $b = \"b\" $c = \"c\"", "2 of them"), "cxa", {m({"$a", "$c"}, {2, 0})}},
      {"N of them not reached", r1("$a = \"a\" $b = \"b\" $c = \"c\"", "2 of them"), "cx", {}},
      {"and", r1("$a = \"a\" $b = \"b\"", "$a and $b"), "ba", {m({"$a", "$b"}, {1, 0})}},
      {"and not", r1("$a = \"a\" $b = \"b\"", "$a and not $b"), "ba", {}},
      {"and not holds", r1("$a = \"a\" $b = \"b\"", "$a and not $b"), "aa", {m({"$a"}, {0, 1})}},
      {"or", r1("$a = \"a\" $b = \"b\"", "$a or $b"), "b", {m({"$b"}, {0})}},
      {"strings in rule order, offsets string by string", r1("$b = \"b\" $a = \"a\"", "any of them"), "ab ab",
       {m({"$b", "$a"}, {1, 4, 0, 3})}},
      // Without validation a repeated identifier counts the later string's matches.
      {"repeated identifier", r1("$a = \"x\" $a = \"y\"", "#$a == 1"), "xxy", {m({"$a", "$a"}, {0, 1, 2})}},
      {"rules in order", r1("$a = \"a\"") + "\nrule second { strings: $z = \"a\" condition: $z }\n" + r1("$a = \"q\""),
       "a", {m({"$a"}, {0}), m({"$z"}, {0}, "second")}},
  };
  // Each case gets a fresh matcher, so rules from earlier rows cannot match; results are compared
  // field by field and in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    y::YaraMatcher matcher;
    auto added = matcher.add_rules_from_string(c.rules);
    ASSERT_TRUE(added.has_value()) << added.error();
    const auto found = matcher.scan_file(c.buffer);
    ASSERT_EQ(found.size(), c.expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].rule_name, c.expected[i].rule_name);
      EXPECT_EQ(found[i].matched_strings, c.expected[i].matched_strings);
      EXPECT_EQ(found[i].offsets, c.expected[i].offsets);
    }
  }
}

TEST(YaraMatcherTest, MaskedHexBytesBuiltInCode) {
  y::YaraMatcher matcher;
  // 0x4? then any byte then 0x90: the mask keeps the high nibble only.
  matcher.add_rule(rule("masked", {str("$a", hex({y::HexToken::Masked(0x40, 0xF0), Any(), B(0x90)}))}, ref("$a")));
  // A mask of 0xFF is a plain byte.
  matcher.add_rule(rule("full", {str("$a", hex({y::HexToken::Masked(0x4D, 0xFF), B(0x5A)}))}, ref("$a")));
  // The explicit length 12 keeps the embedded zero bytes. The masked rule needs high nibble 4 and
  // then 0x90 two bytes later: this holds at 0, 6 and 9, while 0x51 at 3 fails the nibble. The
  // full rule finds 0x4D 0x5A only at 9.
  const std::string buffer("\x41\x00\x90\x51\x00\x90\x4F\xFF\x90\x4D\x5A\x90", 12);
  const auto found = matcher.scan_file(buffer);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].offsets, (std::vector<uint64_t>{0, 6, 9}));
  EXPECT_EQ(found[1].offsets, (std::vector<uint64_t>{9}));
}

TEST(YaraMatcherTest, EvaluateConditionDirectly) {
  using y::CountOp;
  // Shared match table: $a matched twice and $b is absent, so $b counts as zero matches.
  const std::map<std::string, std::vector<uint64_t>> matches = {{"$a", {1, 5}}};
  struct Case {
    YaraCondition condition;
    std::vector<std::string> ids;
    bool holds;
  };
  // An empty identifier list makes all-of-them true and any-of-them false. Repeated identifiers
  // count each time they are listed, so NOf 2 over $a, $b, $a holds with only $a matched. Count $b
  // at least 0 holds for an absent string.
  const std::vector<Case> cases = {
      {YaraCondition::AllOfThem(), {}, true},
      {YaraCondition::AnyOfThem(), {}, false},
      {YaraCondition::AllOfThem(), {"$a", "$a"}, true},
      {YaraCondition::AllOfThem(), {"$a", "$b"}, false},
      {YaraCondition::AnyOfThem(), {"$b", "$a"}, true},
      {YaraCondition::Count("$a", CountOp::Equal, 2), {"$a"}, true},
      {YaraCondition::Count("$b", CountOp::AtLeast, 0), {"$b"}, true},
      {YaraCondition::Count("$b", CountOp::Greater, 0), {"$b"}, false},
      {YaraCondition::NOf(2, {"$a", "$b", "$a"}), {"$a", "$b"}, true},
      {YaraCondition::NOf(2, {"$a", "$b"}), {"$a", "$b"}, false},
      {YaraCondition::Not(ref("$b")), {"$b"}, true},
      {YaraCondition::Or(ref("$b"), ref("$a")), {"$a", "$b"}, true},
      {YaraCondition::And(ref("$a"), ref("$b")), {"$a", "$b"}, false},
  };
  for (const auto& c : cases) {
    // to_string prints the condition, so a failing row identifies itself.
    EXPECT_EQ(y::evaluate_condition(c.condition, matches, c.ids), c.holds) << to_string(c.condition);
  }
}

TEST(YaraMatcherTest, SearchLiteralSimple) {
  // Reference search that checks position by position; the randomized test below uses it as ground
  // truth.
  const auto search = [](std::string_view hay, std::string_view pattern, bool nocase, bool fullword) {
    return y::search_literal_simple(bytes(hay), bytes(pattern), nocase, fullword);
  };
  EXPECT_EQ(search("xabcabc", "abc", false, false), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(search("ab", "abc", false, false), std::vector<uint64_t>{});
  EXPECT_EQ(search("aBc", "AbC", true, false), std::vector<uint64_t>{0});
  // Nocase folds only ASCII: the two-byte forms of É and é differ in a non-ASCII byte, so nothing
  // matches.
  EXPECT_EQ(search("\xC3\x89", "\xC3\xA9", true, false), std::vector<uint64_t>{});
  EXPECT_EQ(search("abc", "abc", false, true), std::vector<uint64_t>{0});
  // For fullword, underscore and punctuation bound a word while digits and letters do not: matches
  // at 1 and 17, while 9abc at 7 and abc9 at 11 are rejected.
  EXPECT_EQ(search("_abc_ 9abc abc9 .abc.", "abc", false, true), (std::vector<uint64_t>{1, 17}));
}

TEST(YaraMatcherTest, FillingClearingAndLoading) {
  kelvanor::testing::TempDir dir;
  y::YaraMatcher matcher;
  ASSERT_TRUE(matcher.add_rules_from_string("rule a { strings: $a = \"aa\" condition: $a }").has_value());
  EXPECT_EQ(matcher.scan_file(std::string_view("xaa")).size(), 1U);

  // A refused text leaves the rules as they were.
  auto refused = matcher.add_rules_from_string("rule b { strings: $b = \"b\" condition: $b }\nrule c {");
  // Rule b parsed fine but is dropped with the rest of the text; position 51 is the end of the
  // text, where the unfinished rule c needed its brace.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Expected '}' at position 51");
  EXPECT_EQ(matcher.rules().size(), 1U);

  // Rules added after a scan take part in the next one.
  matcher.add_rule(rule("b", {str("$b", lit("xa"))}, ref("$b")));
  // In xaa, rule a matches aa at 1 and rule b matches xa at 0; they are reported in the order they
  // were added.
  const auto both = matcher.scan_file(std::string_view("xaa"));
  ASSERT_EQ(both.size(), 2U);
  EXPECT_EQ(both[1].rule_name, "b");

  // A copy keeps its own rules.
  const y::YaraMatcher copy = matcher;
  // Clearing the original must not touch the copy's rules.
  matcher.clear();
  EXPECT_TRUE(matcher.rules().empty());
  EXPECT_TRUE(matcher.scan_file(std::string_view("xaa")).empty());
  EXPECT_EQ(copy.scan_file(std::string_view("xaa")).size(), 2U);

  const auto file = dir.write("rules.yar", "rule from_file { strings: $a = \"zz\" condition: $a }\n");
  // load_rules adds the file's rules to the now empty matcher.
  ASSERT_TRUE(matcher.load_rules(file).has_value());
  ASSERT_EQ(matcher.rules().size(), 1U);
  EXPECT_EQ(matcher.rules()[0].name, "from_file");

  const auto missing = dir / "missing.yar";
  // Read errors name the path and carry the OS message.
  EXPECT_EQ(matcher.load_rules(missing).error(),
            fmt::format("Cannot read {}: No such file or directory (os error 2)", missing.string()));
  const auto binary = dir.write("binary.yar", "rule x { strings: $a = \"\xFF\" condition: $a }");
  // The 0xFF byte makes the file invalid UTF-8, so it is refused before parsing.
  EXPECT_EQ(matcher.load_rules(binary).error(),
            fmt::format("Cannot read {}: stream did not contain valid UTF-8", binary.string()));
  EXPECT_EQ(matcher.load_rules(dir.path()).error(),
            fmt::format("Cannot read {0}: {0} is a directory, not a regular file", dir.path().string()));
  // Rule files are read as regular files only, never through a link.
  const auto link = dir / "link.yar";
  // The link points at the valid rules file, so the refusal comes from the link itself and not
  // from its target.
  std::filesystem::create_symlink(file, link);
  EXPECT_EQ(matcher.load_rules(link).error(),
            fmt::format("Cannot read {0}: {0} is a symbolic link, not a regular file", link.string()));
  const auto broken = dir.write("broken.yar", "rule {");
  // Position 5 is the brace where a rule name was expected; the failed load leaves the one rule
  // from_file in place.
  EXPECT_EQ(matcher.load_rules(broken).error(), "Expected identifier at position 5");
  EXPECT_EQ(matcher.rules().size(), 1U);
}

TEST(YaraMatcherTest, ConcurrentScansShareOneMatcher) {
  y::YaraMatcher matcher;
  ASSERT_TRUE(matcher
                  .add_rules_from_string("rule a { strings: $a = \"needle\" $b = { 4D 5A ?? 00 } $c = /ne+dle/ "
                                         "$d = /NEEDLE/ nocase condition: all of them }")
                  .has_value());
  // 100000 bytes of x, with needle at 500 and the MZ sequence at 70000; all of it is ASCII, so
  // regex text offsets equal byte offsets.
  std::string buffer(100000, 'x');
  buffer.replace(500, 6, "needle");
  buffer.replace(70000, 4, std::string("MZ\x01\x00", 4));
  std::vector<std::thread> threads;
  std::vector<std::vector<YaraMatch>> results(4);
  for (size_t t = 0; t < results.size(); ++t) {
    // Each thread only reads the shared matcher and writes its own results slot; joining before
    // the checks orders those writes before the reads.
    threads.emplace_back([&, t] { results[t] = matcher.scan_file(buffer); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& found : results) {
    ASSERT_EQ(found.size(), 1U);
    // One offset per string, in rule order: $a, $c and $d find needle at 500, and $b finds its hex
    // at 70000.
    EXPECT_EQ(found[0].offsets, (std::vector<uint64_t>{500, 70000, 500, 500}));
  }
}

// A buffer that matches at every byte: conditions count every match, from both sides of the
// count, while a match keeps the offsets of only the first kMaxOffsetsPerString of a string.
TEST(YaraMatcherTest, CountsStayExactWhileKeptOffsetsAreBounded) {
  // Every string matches once per byte, so the count is exactly this. Checking one below, equal
  // and one above pins it, and exceeding the cap by 2k+5 makes any count taken from the truncated
  // offsets fail.
  const size_t matches = 3 * kMaxOffsetsPerString + 5;
  const std::string buffer(matches, 'a');
  const std::vector<std::string> strings = {"$a = \"a\"", "$a = \"A\" nocase", "$a = { 61 }", "$a = /a/",
                                            "$a = /A/ nocase"};
  for (const auto& string : strings) {
    SCOPED_TRACE(string);
    for (const uint64_t count : {matches - 1, matches, matches + 1}) {
      y::YaraMatcher matcher;
      ASSERT_TRUE(matcher.add_rules_from_string(r1(string, fmt::format("#$a == {}", count))).has_value());
      const auto found = matcher.scan_file(buffer);
      ASSERT_EQ(found.size(), count == matches ? 1u : 0u) << count;
      if (found.empty()) continue;
      // Kept offsets stop at the cap and are the first ones, 0 through kMaxOffsetsPerString minus
      // one.
      ASSERT_EQ(found[0].offsets.size(), kMaxOffsetsPerString);
      for (size_t i = 0; i < found[0].offsets.size(); ++i) ASSERT_EQ(found[0].offsets[i], i);
    }
  }
}

// The matcher's one-pass search over many strings must give exactly the offsets of the
// position-by-position definition, for literals of every flag combination and for hex
// patterns, including matches that straddle its internal block boundaries.
TEST(YaraMatcherTest, FastSearchAgreesWithTheReference) {
  // A fixed seed makes every run draw the same rules and buffers, so a failure can be reproduced.
  std::mt19937 rng(20240607);
  // Both letter cases, underscore, a digit, space, zero and non-ASCII bytes, so random strings
  // exercise nocase folding and fullword boundaries.
  const std::vector<uint8_t> alphabet = {'a', 'A', 'b', 'B', '_', '0', ' ', 0x00, 0xFF, 0x90};
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const auto random_bytes = [&](size_t length) {
    std::vector<uint8_t> out(length);
    for (auto& b : out) b = alphabet[pick(alphabet.size())];
    return out;
  };

  // Brute-force hex search: a start is kept when every token matches its byte; an empty or
  // too-long pattern gives nothing.
  const auto hex_reference = [](const std::vector<uint8_t>& hay, const std::vector<y::HexToken>& tokens) {
    std::vector<uint64_t> out;
    if (tokens.empty() || tokens.size() > hay.size()) return out;
    for (size_t p = 0; p + tokens.size() <= hay.size(); ++p) {
      bool all = true;
      for (size_t k = 0; k < tokens.size() && all; ++k) all = tokens[k].matches(hay[p + k]);
      if (all) out.push_back(p);
    }
    return out;
  };

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    y::YaraMatcher matcher;
    std::vector<y::YaraString> strings;
    // Forty rules of one string each, with the rule name equal to the identifier minus its dollar
    // sign, so the scan reports matches in string order.
    for (int s = 0; s < 40; ++s) {
      const std::string id = fmt::format("s{}", s);
      if (pick(3) == 0) {
        std::vector<y::HexToken> tokens;
        const size_t length = 1 + pick(7);
        for (size_t k = 0; k < length; ++k) {
          switch (pick(4)) {
            case 0: tokens.push_back(Any()); break;
            // The masked token keeps only the high nibble of an alphabet byte.
            case 1: tokens.push_back(y::HexToken::Masked(alphabet[pick(alphabet.size())] & 0xF0, 0xF0)); break;
            default: tokens.push_back(B(alphabet[pick(alphabet.size())]));
          }
        }
        strings.push_back(str("$" + id, hex(std::move(tokens))));
      } else {
        std::vector<y::StringModifier> mods;
        if (pick(2)) mods.push_back(y::StringModifier::Nocase);
        if (pick(3) == 0) mods.push_back(y::StringModifier::Fullword);
        if (pick(4) == 0) mods.push_back(y::StringModifier::Wide);
        strings.push_back(str("$" + id, lit_bytes(random_bytes(1 + pick(6))), std::move(mods)));
      }
      matcher.add_rule(rule(id, {strings.back()}, ref(strings.back().identifier)));
    }
    // Mostly short buffers; some span several blocks of the search.
    const size_t length = round % 8 == 0 ? 40000 + pick(2000) : pick(300);
    const std::vector<uint8_t> hay = random_bytes(length);

    const auto found = matcher.scan_file(hay);
    // Index into the found list; it advances only on rules the reference says match.
    size_t next = 0;
    for (size_t s = 0; s < strings.size(); ++s) {
      const y::YaraString& string = strings[s];
      std::vector<uint64_t> expected;
      if (string.pattern.kind == y::StringPattern::Kind::Hex) {
        expected = hex_reference(hay, string.pattern.tokens);
      } else {
        std::vector<uint8_t> pattern;
        // For wide strings the reference searches each byte followed by a zero byte, with nocase
        // and fullword passed on.
        if (string.has_modifier(y::StringModifier::Wide)) {
          for (const uint8_t b : string.pattern.bytes) pattern.insert(pattern.end(), {b, 0});
        } else {
          pattern = string.pattern.bytes;
        }
        expected = y::search_literal_simple(hay, pattern, string.has_modifier(y::StringModifier::Nocase),
                                            string.has_modifier(y::StringModifier::Fullword));
      }
      const std::string name = fmt::format("s{}", s);
      // A rule without reference matches must not be the next one reported.
      if (expected.empty()) {
        EXPECT_TRUE(next >= found.size() || found[next].rule_name != name) << name;
        continue;
      }
      ASSERT_LT(next, found.size()) << name;
      ASSERT_EQ(found[next].rule_name, name);
      // The reference lists every offset, and kept trims it to what a match stores.
      EXPECT_EQ(found[next].offsets, kept(expected)) << name << " " << ::testing::PrintToString(string);
      ++next;
    }
    // Every reported rule was accounted for.
    EXPECT_EQ(next, found.size());
  }
}

// Regular expressions report offsets in the buffer decoded as UTF-8. The matcher skips
// expressions whose required text is absent and searches some of them in the raw bytes; both
// shortcuts must give exactly the matches of a search over the decoded text.
TEST(YaraMatcherTest, RegexOffsetsAgreeWithTheDecodedText) {
  // Patterns cover character classes, anchors, word boundaries, alternation, inline (?i), and
  // letters whose case folding reaches across ASCII.
  const std::vector<std::string> patterns = {
      "abc",        "a[bc]+d",   "k[a-z]{2}",  "kelvin",     "\\d{3}-\\d",  "é+",       "x.y",
      "[^a-z]{2}q", "\\W+z",    "ſs",         "istanbul",   "(foo|bar)baz", "^ab",       "b$",
      "\\bword\\b", "€+",        "z*",         "[a-z]{4,}",  "SS",          "\\x41\\x42", "(?i)Word",
  };
  // Tokens mix ASCII, whole words, multi-byte characters and ill-formed bytes, so random
  // concatenations produce invalid and truncated sequences at varying offsets.
  const std::vector<std::string> tokens = {
      "a", "b", "c", "d", "k", "K", "\xE2\x84\xAA", "e", "l", "v", "i", "n", "\xC5\xBF", "s", "S",
      "\xC4\xB0", "t", "u", "z", "x", "y", "q", "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC", "1", "2", "-", "_",
      " ", "\n", "word", "foo", "bar", "baz", "kelvin", "istanbul", "AB", "\xFF", "\xC3", "\xE2\x82", "\x80",
      "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xE2\x84\xAA" "elvin", "\xC5\xBF" "S", "\xC4\xB0" "stanbul",
  };
  std::mt19937 rng(99);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    y::YaraMatcher matcher;
    std::vector<std::pair<y::CompiledRegex, bool>> expressions;
    for (const auto& pattern : patterns) {
      for (const bool nocase : {false, true}) {
        // Each pattern is compiled once and added twice, without and with Nocase, giving rules r0,
        // r1 and so on in pair order.
        auto compiled = y::CompiledRegex::compile(pattern);
        ASSERT_TRUE(compiled.has_value()) << pattern;
        std::vector<y::StringModifier> mods;
        if (nocase) mods.push_back(y::StringModifier::Nocase);
        matcher.add_rule(rule(fmt::format("r{}", expressions.size()),
                              {str("$a", y::StringPattern::Regex(*compiled), std::move(mods))}, ref("$a")));
        expressions.emplace_back(*compiled, nocase);
      }
    }
    std::string buffer;
    // Every tenth round builds a 3000-token buffer; the other rounds use fewer than 40 tokens.
    const size_t count = round % 10 == 0 ? 3000 : pick(40);
    for (size_t t = 0; t < count; ++t) buffer += tokens[pick(tokens.size())];
    // Lossy decoding gives the text whose offsets the matcher must report.
    const std::string text = kelvanor::platform::utf8::to_lossy(buffer);

    const auto found = matcher.scan_file(buffer);
    size_t next = 0;
    for (size_t e = 0; e < expressions.size(); ++e) {
      const auto& [regex, nocase] = expressions[e];
      // Reference: all matches over the decoded text, with nocase applied at search time.
      const std::vector<uint64_t> expected = regex.find_all(text, nocase);
      const std::string name = fmt::format("r{}", e);
      const std::string label = regex.pattern() + (nocase ? " nocase" : "");
      if (expected.empty()) {
        EXPECT_TRUE(next >= found.size() || found[next].rule_name != name) << label;
        continue;
      }
      ASSERT_LT(next, found.size()) << label;
      ASSERT_EQ(found[next].rule_name, name) << label;
      EXPECT_EQ(found[next].offsets, kept(expected)) << label;
      ++next;
    }
  }
}

}  // namespace
