#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/yara_test_support.hpp"

namespace {

using namespace yara_test;
using y::CountOp;
using y::StringModifier;
using y::YaraCondition;

struct TreeCase {
  std::string text;
  std::vector<y::YaraRule> rules;
};

TEST(YaraParserTest, RuleTextGivesTheseRuleTrees) {
  const auto any_true = [](std::string name) { return rule(std::move(name), {}, YaraCondition::True()); };
  const std::vector<TreeCase> cases = {
      // Texts without rules.
      {"", {}},
      {"  \t\n// only a comment\n/* and a block */  ", {}},
      {"there are no rules here, only ruled lines and rules", {}},
      // Text before, between and around rules is skipped up to the next `rule` word.
      {"private rule a { condition: true }", {any_true("a")}},
      {"import \"pe\"\nglobal private rule a { condition: true }\nnoise\nrule b {}", {any_true("a"), any_true("b")}},
      {"xrule a {}", {any_true("a")}},
      {"rule_x {}", {any_true("_x")}},
      // A single tag is read and dropped, also a missing one.
      {"rule a : t { condition: true }", {any_true("a")}},
      {"rule a : { condition: true }", {any_true("a")}},
      // Identifiers take Unicode letters after their first character.
      {"rule aé1 {}", {any_true("aé1")}},
      // No condition section means True; the last condition section wins.
      {"rule a { strings: $a = \"x\" }", {rule("a", {str("$a", lit("x"))}, YaraCondition::True())}},
      {"rule a { strings: $a = \"x\" condition: true condition: $a }", {rule("a", {str("$a", lit("x"))}, ref("$a"))}},
      // Meta values; a repeated key keeps the later value; ';' after a value is allowed.
      {"rule a { meta: author = \"me\"; version = \"1\" author = \"you\" condition: true }",
       {rule("a", {}, YaraCondition::True(), {{"author", "you"}, {"version", "1"}})}},
      // A key without '=' silently ends the meta section and the lines up to the next section.
      {"rule a {\n meta:\n  author x\n  skipped = \"y\"\n strings:\n  $a = \"x\"\n condition:\n  $a\n}",
       {rule("a", {str("$a", lit("x"))}, ref("$a"))}},
      // `strings_seen` stands for the keyword `strings` followed by `_seen`: its line is skipped.
      {"rule a {\n meta:\n  k = \"v\"\n  strings_seen = \"2\"\n condition: true }",
       {rule("a", {}, YaraCondition::True(), {{"k", "v"}})}},
      // Escapes of quoted text.
      {R"(rule a { strings: $a = "\x41\x42" $b = "\xe9" $c = "\x4g" $d = "a\qb" $e = "\"\\\n\r\t" })",
       {rule("a",
             {str("$a", lit("AB")), str("$b", lit_bytes({0xC3, 0xA9})), str("$c", lit("x4g")), str("$d", lit("aqb")),
              str("$e", lit("\"\\\n\r\t"))},
             YaraCondition::True())}},
      // Hex patterns: bytes and wildcards; jumps, alternatives and half bytes add nothing.
      {"rule a { strings: $a = { 4D 5A ?? 90 } $b = { 4D [2-4] 5A } $c = { 4D [24] 5A } $d = { 4? } $e = {ab(cd|EF)} }",
       {rule("a",
             {str("$a", hex({B(0x4D), B(0x5A), Any(), B(0x90)})), str("$b", hex({B(0x4D), B(0x5A)})),
              str("$c", hex({B(0x4D), B(0x24), B(0x5A)})), str("$d", hex({})),
              str("$e", hex({B(0xAB), B(0xCD), B(0xEF)}))},
             YaraCondition::True())}},
      // A backslash in a regular expression keeps only the next character.
      {R"(rule a { strings: $a = /a\/b/ $b = /\d+/ $c = /\\d+/ $d = /abc/i })",
       {rule("a", {str("$a", rx("a/b")), str("$b", rx("d+")), str("$c", rx("\\d+")), str("$d", rx("abc"))},
             YaraCondition::True())}},
      // Modifiers stay on the value's line; an unknown word ends the list.
      {"rule a { strings:\n $a = \"x\" nocase wide fullword\n $b = \"y\" private wide\n $c = \"z\"\n nocase\n "
       "$d = \"w\" ascii\txor ascii\n}",
       {rule("a",
             {str("$a", lit("x"), {StringModifier::Nocase, StringModifier::Wide, StringModifier::Fullword}),
              str("$b", lit("y")), str("$c", lit("z")),
              str("$d", lit("w"), {StringModifier::Ascii, StringModifier::Xor, StringModifier::Ascii})},
             YaraCondition::True())}},
      // The modifier loop stops before `condition:` on the same line.
      {"rule a { strings: $a = \"x\" nocase condition: $a }",
       {rule("a", {str("$a", lit("x"), {StringModifier::Nocase})}, ref("$a"))}},
      // Lines in the strings section that do not start with '$' are skipped.
      {"rule a { strings:\n meta: k = \"v\"\n $a = \"x\"\n}",
       {rule("a", {str("$a", lit("x"))}, YaraCondition::True())}},
      // `meta` directly followed by ':' and a letter still opens the section.
      {"rule a { meta:k = \"v\" }", {rule("a", {}, YaraCondition::True(), {{"k", "v"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = y::parse_yara_rules(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.rules);
  }
}

struct ConditionCase {
  std::string condition;
  YaraCondition expected;
};

TEST(YaraParserTest, ConditionGrammar) {
  const auto strings = "strings: $a = \"a\" $b = \"b\" $c = \"c\" ";
  const std::vector<ConditionCase> cases = {
      {"$a", ref("$a")},
      {"true", YaraCondition::True()},
      {"$a or $b or $c", YaraCondition::Or(YaraCondition::Or(ref("$a"), ref("$b")), ref("$c"))},
      {"$a and $b or $c", YaraCondition::Or(YaraCondition::And(ref("$a"), ref("$b")), ref("$c"))},
      {"$a or $b and $c", YaraCondition::Or(ref("$a"), YaraCondition::And(ref("$b"), ref("$c")))},
      {"not $a and $b", YaraCondition::And(YaraCondition::Not(ref("$a")), ref("$b"))},
      {"not ($a or $b)", YaraCondition::Not(YaraCondition::Or(ref("$a"), ref("$b")))},
      {"(\n$a\n)\nand\n$b", YaraCondition::And(ref("$a"), ref("$b"))},
      {"all of them", YaraCondition::AllOfThem()},
      {"any of them", YaraCondition::AnyOfThem()},
      {"all of ($a, $c)", YaraCondition::NOf(2, {"$a", "$c"})},
      {"any of ($b)", YaraCondition::NOf(1, {"$b"})},
      {"all of $a", YaraCondition::AllOfThem()},  // the text after `of` stays unread
      {"any of", YaraCondition::AnyOfThem()},
      {"2 of them", YaraCondition::NOf(2, {"$a", "$b", "$c"})},
      {"2 of ($a, $b)", YaraCondition::NOf(2, {"$a", "$b"})},
      {"2 of ($a $b)", YaraCondition::NOf(2, {"$a", "$b"})},
      {"2 of ( $a , $b )", YaraCondition::NOf(2, {"$a", "$b"})},
      {"2 of ($a, $a)", YaraCondition::NOf(2, {"$a", "$a"})},
      {"4294967295 of them", YaraCondition::NOf(4294967295U, {"$a", "$b", "$c"})},
      {"4294967296 of them", YaraCondition::NOf(0, {"$a", "$b", "$c"})},
      // `all`, `any` and digits without `of` are dropped.
      {"all $a", ref("$a")},
      {"2 of $a", ref("$a")},
      {"any 7 $b", ref("$b")},
      {"#$a >= 2", YaraCondition::Count("$a", CountOp::AtLeast, 2)},
      {"#$a > 2", YaraCondition::Count("$a", CountOp::Greater, 2)},
      {"#$a==2", YaraCondition::Count("$a", CountOp::Equal, 2)},
      {"#$a > 4294967295", YaraCondition::Count("$a", CountOp::Greater, 4294967295U)},
      // The expression ends where the grammar ends; the rest of the line is skipped.
      {"$a $b garbage", ref("$a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    const y::YaraRule r = parse_one(std::string("rule r { ") + strings + "condition: " + c.condition + "\n}");
    EXPECT_EQ(r.condition, c.expected) << to_string(r.condition);
  }

  // `N of them` takes the strings defined before the condition section.
  const y::YaraRule early = parse_one("rule r { condition: 1 of them strings: $a = \"a\" }");
  EXPECT_EQ(early.condition, YaraCondition::NOf(1, {}));
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(YaraParserTest, PositionedErrors) {
  const std::string s = "rule r { strings: $a = \"a\" condition: ";  // the condition starts at 38
  const std::vector<ErrorCase> cases = {
      {"rule { }", "Expected identifier at position 5"},
      {"rule 1a {}", "Expected identifier at position 5"},
      {"rule", "Expected identifier at position 4"},
      {"rule a : t1 t2 { condition: true }", "Expected '{' after rule name at position 12"},
      {"rule a", "Expected '{' after rule name at position 6"},
      {"rule a {", "Expected '}' at position 8"},
      {"rule a { condition: $a", "Expected '}' at position 22"},
      {"rule a { meta: version = 1 }", "Expected '\"' at position 25"},
      {"rule a { meta: 9k = \"v\" }", "Expected identifier at position 15"},
      {"rule a { meta: k = \"v }", "Unterminated string literal"},
      {"rule a { meta: k = \"v\\", "Unterminated string literal"},
      {"rule a { strings: $a \"x\" }", "Expected '=' in string definition at position 21"},
      {"rule a { strings: $a", "Expected '=' in string definition at position 20"},
      {"rule a { strings: $a = \n ", "Unexpected end of input in string value"},
      {"rule a { strings: $a = x }", "Unexpected character ''x'' in string value at position 23"},
      {"rule a { strings: $a = 'x' }", "Unexpected character ''\\''' in string value at position 23"},
      {"rule a { strings: $a = \x01 }", "Unexpected character ''\\u{1}'' in string value at position 23"},
      {"rule a { strings: $a = é }", "Unexpected character ''é'' in string value at position 23"},
      {"rule a { strings: $a = /abc }", "Unterminated regex pattern"},
      {"rule a { strings: $a = /abc\\", "Unterminated regex pattern"},
      {"rule a { strings: $a = { 4D 5A", "Unterminated hex pattern"},
      {"rule a { strings: $a = \"abc", "Unterminated string literal"},
      // Positions count characters, not bytes, over the whole text.
      {"// ééé\nrule x { strings: $a = ! }", "Unexpected character ''!'' in string value at position 30"},
      // Conditions.
      {s + "(", "Unexpected condition syntax at position 39"},
      {s + "($a", "Expected ')' at position 41"},
      {s + "($a $a)", "Expected ')' at position 42"},
      {s + "not not $a", "Unexpected condition syntax at position 42"},
      {s + "#a > 1", "Expected '$' at position 39"},
      {s + "# $a > 1", "Expected '$' at position 39"},
      {s + "#$a = 2", "Expected operator (>=, >, ==) at position 42"},
      {s + "#$a < 2", "Expected operator (>=, >, ==) at position 42"},
      {s + "#$a", "Expected operator (>=, >, ==) at position 41"},
      {s + "#$a >= x", "Expected number at position 45"},
      {s + "#$a >=   4294967296", "Expected number at position 47"},
      {s + "2 of ($a,)", "Expected '$' at position 47"},
      {s + "2 of ()", "Expected '$' at position 44"},
      {s + "2 of ($a,,$a)", "Expected '$' at position 47"},
      {s + "2 of ($a", "Expected '$' at position 46"},
      {s + "$a or", "Unexpected condition syntax at position 43"},
      {s + "", "Unexpected condition syntax at position 38"},
      {s + "}", "Unexpected condition syntax at position 38"},
      // A comment is not recognised inside a condition.
      {s + "// why\n$a }", "Unexpected condition syntax at position 38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = y::parse_yara_rules(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(YaraParserTest, AnErrorDiscardsTheRulesBeforeIt) {
  auto parsed = y::parse_yara_rules("rule good { condition: true }\nrule bad { condition: ( }");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().rfind("Unexpected condition syntax at position ", 0), 0U) << parsed.error();
}

TEST(YaraParserTest, InvalidRegexNamesThePatternAndTheEngineMessage) {
  auto parsed = y::parse_yara_rules("rule a { strings: $a = /ab(c/ }");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().rfind("Invalid regex 'ab(c': ", 0), 0U) << parsed.error();
  EXPECT_GT(parsed.error().size(), std::string("Invalid regex 'ab(c': ").size());
}

// Hostile rule text must not exhaust the stack of the parser or of later tree walks.
TEST(YaraParserTest, RefusesConditionsNestedTooDeeply) {
  const std::string head = "rule a { strings: $a = \"a\" condition: ";
  const std::string deep_parens = head + std::string(100000, '(') + "$a" + std::string(100000, ')') + " }";
  auto parens = y::parse_yara_rules(deep_parens);
  ASSERT_FALSE(parens.has_value());
  EXPECT_EQ(parens.error(), fmt::format("Condition nested too deeply at position {}", head.size() + 256));

  std::string chain = head + "$a";
  for (int i = 0; i < 50000; ++i) chain += " or $a";
  auto long_chain = y::parse_yara_rules(chain + " }");
  ASSERT_FALSE(long_chain.has_value());
  EXPECT_EQ(long_chain.error().rfind("Condition nested too deeply at position ", 0), 0U);

  // Realistic sizes stay accepted.
  std::string fine = head + std::string(256, '(') + "$a";
  for (int i = 0; i < 4000; ++i) fine += " and $a";
  fine += std::string(256, ')') + " }";
  y::YaraMatcher matcher;
  ASSERT_TRUE(matcher.add_rules_from_string(fine).has_value());
  EXPECT_EQ(matcher.scan_file(std::string_view("a")).size(), 1U);
  const y::YaraMatcher copy = matcher;
  EXPECT_EQ(copy.rules(), matcher.rules());
}

}  // namespace
