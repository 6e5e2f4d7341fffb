/*
 * Tests validate_detection_rule, which refuses rules unfit for detection, and
 * condition_matches_without_strings, which tells whether a condition holds when no string matches.
 * Text cases first pass through parse_one, so each text must also be accepted by the parser.
 * Hand-built rules reach trees the parser cannot give, such as a name of white space only or an
 * identifier without '$'. The cases fix the exact message text and, where a rule has several
 * faults, which one is reported: undefined references before the unconditional-match test,
 * duplicates before pattern faults, and faults in string order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/yara_test_support.hpp"

namespace {

using namespace yara_test;
using y::YaraCondition;

struct ValidationCase {
  std::string text;
  std::string error;  // empty: the rule passes
};

// Counts that a file without the string still meets, such as #$a == 0 or #$a >= 0, are refused
// like `not $a`, because the rule would then match clean files.
TEST(YaraValidateTest, DetectionRulesFromText) {
  const std::vector<ValidationCase> cases = {
      {"rule r { strings: $a = \"x\" condition: $a }", ""},
      {"rule r { strings: $a = \"x\" $b = { 4D ?? } $c = /ab+/ condition: any of them }", ""},
      {"rule r { strings: $a = \"x\" condition: #$a > 0 }", ""},
      {"rule r { strings: $a = \"x\" $b = \"y\" condition: $a and not $b }", ""},
      {"rule r { strings: $a = \"x\" condition: 2 of ($a, $a) }", ""},
      {"rule r { condition: true }", "YARA rule 'r' has no strings"},
      {"rule r { strings: $a = \"x\" }", "YARA rule 'r' can match without any string match"},
      {"rule r { strings: $a = \"x\" condition: not $a }", "YARA rule 'r' can match without any string match"},
      {"rule r { strings: $a = \"x\" condition: $a or true }", "YARA rule 'r' can match without any string match"},
      {"rule r { strings: $a = \"x\" condition: #$a == 0 }", "YARA rule 'r' can match without any string match"},
      {"rule r { strings: $a = \"x\" condition: #$a >= 0 }", "YARA rule 'r' can match without any string match"},
      {"rule r { strings: $a = \"x\" condition: 0 of them }",
       "YARA rule 'r' has an impossible or unconditional 'of' count"},
      {"rule r { strings: $a = \"x\" $b = \"y\" condition: 3 of ($a, $b) }",
       "YARA rule 'r' has an impossible or unconditional 'of' count"},
      {"rule r { condition: 1 of them strings: $a = \"x\" }", "YARA rule 'r' has an empty string set"},
      {"rule r { strings: $a = \"x\" condition: #$b > 1 }", "YARA rule 'r' references undefined string '$b'"},
      {"rule r { strings: $a = \"x\" condition: 1 of ($a, $z) }", "YARA rule 'r' references undefined string '$z'"},
      // References are checked left to right, before the test for an unconditional match.
      {"rule r { strings: $a = \"x\" condition: $q or $r }", "YARA rule 'r' references undefined string '$q'"},
      {"rule r { strings: $a = \"x\" condition: not $u }", "YARA rule 'r' references undefined string '$u'"},
      // The duplicate test comes before the pattern test.
      {"rule r { strings: $a = \"x\" $a = \"\" condition: $a }", "YARA rule 'r' defines '$a' more than once"},
      {"rule r { strings: $ = \"x\" condition: true }", "YARA rule 'r' has an invalid string identifier '$'"},
      {"rule r { strings: $a = \"\" condition: $a }", "YARA rule 'r' has an empty literal pattern for '$a'"},
      {"rule r { strings: $a = { } condition: $a }", "YARA rule 'r' has an empty hex pattern for '$a'"},
      {"rule r { strings: $a = { [2-4] } condition: $a }", "YARA rule 'r' has an empty hex pattern for '$a'"},
      {"rule r { strings: $a = /a*/ condition: $a }",
       "YARA rule 'r' has a regular expression for '$a' that matches empty input"},
      // String order decides which fault is reported first.
      {"rule r { strings: $a = \"\" $b = { } condition: $zz }", "YARA rule 'r' has an empty literal pattern for '$a'"},
  };
  // Each text must parse to exactly one rule before validation runs on it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const y::YaraRule r = parse_one(c.text);
    const auto result = y::validate_detection_rule(r);
    // An empty expected error means validation must pass; otherwise the exact message is compared,
    // and ASSERT_FALSE stops the case before error() is read on a success.
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(YaraValidateTest, RulesBuiltInCode) {
  // A blank name (Unicode white space only) is refused; messages show names as stored.
  y::YaraRule blank = rule("\u2003 \t", {str("$a", lit("x"))}, ref("$a"));
  EXPECT_EQ(y::validate_detection_rule(blank).error(), "YARA rule name cannot be empty");

  // The name ' r ' has a non-space character, so it passes the name check; validation then stops
  // at the identifier 'a', which lacks '$', and the message keeps the spaces.
  y::YaraRule padded = rule(" r ", {str("a", lit("x"))}, ref("a"));
  EXPECT_EQ(y::validate_detection_rule(padded).error(), "YARA rule ' r ' has an invalid string identifier 'a'");

  // An empty NOf list built directly is the same tree the parser makes for `1 of them` written
  // before the strings section.
  y::YaraRule empty_list = rule("r", {str("$a", lit("x"))}, YaraCondition::NOf(1, {}));
  EXPECT_EQ(y::validate_detection_rule(empty_list).error(), "YARA rule 'r' has an empty string set");
}

// Each case states whether the condition is true when every string has zero matches: references,
// all or any of them, and counts that need at least one match are false, while Not, True, >= 0, ==
// 0 and 0 of hold.
TEST(YaraValidateTest, ConditionWithoutStrings) {
  using y::CountOp;
  struct Case {
    YaraCondition condition;
    bool holds;
  };
  const std::vector<Case> cases = {
      {YaraCondition::AllOfThem(), false},
      {YaraCondition::AnyOfThem(), false},
      {ref("$a"), false},
      {YaraCondition::Count("$a", CountOp::AtLeast, 0), true},
      {YaraCondition::Count("$a", CountOp::AtLeast, 1), false},
      {YaraCondition::Count("$a", CountOp::Equal, 0), true},
      {YaraCondition::Count("$a", CountOp::Greater, 0), false},
      {YaraCondition::NOf(0, {"$a"}), true},
      {YaraCondition::NOf(1, {"$a"}), false},
      {YaraCondition::And(YaraCondition::True(), YaraCondition::Not(ref("$a"))), true},
      {YaraCondition::And(ref("$a"), YaraCondition::True()), false},
      {YaraCondition::Or(ref("$a"), YaraCondition::Not(YaraCondition::AllOfThem())), true},
      {YaraCondition::True(), true},
  };
  // to_string of the condition labels a failing case, since the table has no names.
  for (const auto& c : cases) {
    EXPECT_EQ(y::condition_matches_without_strings(c.condition), c.holds) << to_string(c.condition);
  }
}

}  // namespace
