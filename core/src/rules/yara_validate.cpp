// Validation of detection rules: a rule that parses may still match everywhere, hold without
// any string match, or refer to strings it never defines.

#include <fmt/core.h>

#include "rules/yara.hpp"
#include "base/text.hpp"

namespace kelvanor::scanner::yara {

// Checks run in a fixed order and the first failure is returned: blank name, no strings, then each
// string's identifier, uniqueness and pattern, then condition references, and last whether the
// condition holds with no string match. Later checks never see a rule that failed an earlier one.
TextResult<void> validate_detection_rule(const YaraRule& rule) {
  if (common::text::is_blank(rule.name)) return std::unexpected("YARA rule name cannot be empty");
  if (rule.strings.empty()) return std::unexpected(fmt::format("YARA rule '{}' has no strings", rule.name));

  // Holds every identifier checked so far; the condition checks below need the complete set, which
  // is why they run only after the loop.
  std::set<std::string> defined;
  for (const YaraString& s : rule.strings) {
    // The identifier needs '$' plus at least one more character: "$" and "a" are refused, "$a"
    // passes.
    if (s.identifier.size() <= 1 || s.identifier.front() != '$') {
      return std::unexpected(
          fmt::format("YARA rule '{}' has an invalid string identifier '{}'", rule.name, s.identifier));
    }
    // insert reports false in `.second` when the identifier is already in the set, which is how a
    // second definition is caught.
    if (!defined.insert(s.identifier).second) {
      return std::unexpected(fmt::format("YARA rule '{}' defines '{}' more than once", rule.name, s.identifier));
    }
    switch (s.pattern.kind) {
      case StringPattern::Kind::Literal:
        if (s.pattern.bytes.empty()) {
          return std::unexpected(
              fmt::format("YARA rule '{}' has an empty literal pattern for '{}'", rule.name, s.identifier));
        }
        break;
      case StringPattern::Kind::Hex:
        if (s.pattern.tokens.empty()) {
          return std::unexpected(
              fmt::format("YARA rule '{}' has an empty hex pattern for '{}'", rule.name, s.identifier));
        }
        break;
      case StringPattern::Kind::Regex:
        // A pattern without a compiled expression can never match, so it cannot match empty.
        if (s.pattern.regex && s.pattern.regex->matches_empty()) {
          return std::unexpected(fmt::format(
              "YARA rule '{}' has a regular expression for '{}' that matches empty input", rule.name, s.identifier));
        }
        break;
    }
  }

  // A reference error is reported before the match-without-strings test, so a rule with both
  // faults names the undefined string.
  if (auto refs = validate_condition_references(rule.condition, defined, rule.name); !refs) return refs;
  if (condition_matches_without_strings(rule.condition)) {
    return std::unexpected(fmt::format("YARA rule '{}' can match without any string match", rule.name));
  }
  return {};
}

namespace {

// Checks one leaf of the condition. StringRef and Count need a defined identifier. NOf also needs
// a non-empty set and a count from 1 up to the set's size. Every other leaf kind passes unchecked.
[[gnu::noinline]] TextResult<void> check_leaf_references(const YaraCondition& condition,
                                                         const std::set<std::string>& defined,
                                                         std::string_view rule_name) {
  using K = YaraCondition::Kind;
  const auto undefined = [&](const std::string& id) -> TextResult<void> {
    return std::unexpected(fmt::format("YARA rule '{}' references undefined string '{}'", rule_name, id));
  };
  switch (condition.kind) {
    case K::StringRef:
    case K::Count:
      if (!defined.contains(condition.identifier)) return undefined(condition.identifier);
      return {};
    case K::NOf:
      if (condition.identifiers.empty()) {
        return std::unexpected(fmt::format("YARA rule '{}' has an empty string set", rule_name));
      }
      // A count of 0 would hold with no match, and a count above the set size can never hold. For
      // example, "3 of ($a, $b)" fails because 3 > 2.
      if (condition.number < 1 || condition.number > condition.identifiers.size()) {
        return std::unexpected(fmt::format("YARA rule '{}' has an impossible or unconditional 'of' count", rule_name));
      }
      for (const auto& id : condition.identifiers) {
        if (!defined.contains(id)) return undefined(id);
      }
      return {};
    default: return {};
  }
}

}  // namespace

// Recurses through And, Or and Not, checking the left side before the right, so the first error
// reported is the leftmost one. A missing child is skipped rather than refused. All other kinds go
// to check_leaf_references.
TextResult<void> validate_condition_references(const YaraCondition& condition, const std::set<std::string>& defined,
                                               std::string_view rule_name) {
  using K = YaraCondition::Kind;
  switch (condition.kind) {
    case K::And:
    case K::Or:
      if (condition.left) {
        if (auto r = validate_condition_references(*condition.left, defined, rule_name); !r) return r;
      }
      if (condition.right) return validate_condition_references(*condition.right, defined, rule_name);
      return {};
    case K::Not:
      if (condition.left) return validate_condition_references(*condition.left, defined, rule_name);
      return {};
    default: return check_leaf_references(condition, defined, rule_name);
  }
}

// Evaluates the condition as if every string had zero matches. A true result means the rule could
// fire on data that holds none of its strings.
bool condition_matches_without_strings(const YaraCondition& condition) {
  using K = YaraCondition::Kind;
  // A missing child counts as not holding. Under Not that makes the node hold, so a Not without an
  // operand is reported as matching without strings.
  const auto child = [](const std::unique_ptr<YaraCondition>& node) {
    return node && condition_matches_without_strings(*node);
  };
  switch (condition.kind) {
    case K::AllOfThem:
    case K::AnyOfThem:
    case K::StringRef: return false;
    // A Count against 0 is taken to hold unless its operator is Greater: "#a > 0" still needs a
    // match.
    case K::Count: return condition.op != CountOp::Greater && condition.number == 0;
    case K::NOf: return condition.number == 0;
    case K::And: return child(condition.left) && child(condition.right);
    case K::Or: return child(condition.left) || child(condition.right);
    case K::Not: return !child(condition.left);
    case K::True: return true;
  }
  // Reached only for a kind the switch does not list, which is treated as needing a match.
  return false;
}

}  // namespace kelvanor::scanner::yara
