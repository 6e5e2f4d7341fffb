/*
 * Supplies gtest printers for the rule-tree types and short builders the rule-language tests use
 * to state expected trees. The PrintTo overloads sit in the rules' own namespace, so gtest finds
 * them by argument-dependent lookup and shows a failing tree as readable text instead of raw
 * bytes. The builders in yara_test wrap the types' factory functions, so a case can write str,
 * lit, hex, ref or rule instead of full constructors. parse_one parses a text that must hold
 * exactly one rule, records a test failure otherwise, and still returns a rule so the calling test
 * can go on.
 */
#pragma once
// Builders and printers for rule trees in the rule-language tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "rules/yara.hpp"

namespace kelvanor::scanner::yara {

inline void PrintTo(const HexToken& t, std::ostream* os) {
  switch (t.kind) {
    // Bytes print as two upper-case hex digits, so a value of 0x4D shows as 4D.
    case HexToken::Kind::Byte: *os << fmt::format("{:02X}", t.value); break;
    case HexToken::Kind::Any: *os << "??"; break;
    // A masked token prints its value and then its mask, joined by '&'.
    case HexToken::Kind::Masked: *os << fmt::format("{:02X}&{:02X}", t.value, t.mask); break;
  }
}

inline void PrintTo(const StringPattern& p, std::ostream* os) {
  switch (p.kind) {
    case StringPattern::Kind::Literal: {
      *os << "Literal[";
      // Each byte gets a leading space, so the literal "AB" shows as Literal[ 41 42 ].
      for (const uint8_t b : p.bytes) *os << fmt::format(" {:02X}", b);
      *os << " ]";
      break;
    }
    case StringPattern::Kind::Hex: {
      *os << "Hex[";
      for (const auto& t : p.tokens) {
        *os << ' ';
        PrintTo(t, os);
      }
      *os << " ]";
      break;
    }
    case StringPattern::Kind::Regex: *os << "Regex(" << (p.regex ? p.regex->pattern() : "<none>") << ")"; break;
  }
}

inline void PrintTo(const YaraString& s, std::ostream* os) {
  *os << s.identifier << " = ";
  PrintTo(s.pattern, os);
  for (const auto m : s.modifiers) *os << ' ' << to_string(m);
}

inline void PrintTo(const YaraCondition& c, std::ostream* os) { *os << to_string(c); }

// Meta, strings and condition print in that order on one line, so a mismatch in any part shows in
// gtest's message.
inline void PrintTo(const YaraRule& r, std::ostream* os) {
  *os << "rule " << r.name << " { meta:";
  for (const auto& [k, v] : r.meta) *os << ' ' << k << "=\"" << v << '"';
  *os << " strings:";
  for (const auto& s : r.strings) {
    *os << " [";
    PrintTo(s, os);
    *os << "]";
  }
  *os << " condition: " << to_string(r.condition) << " }";
}

}  // namespace kelvanor::scanner::yara

namespace yara_test {

namespace y = kelvanor::scanner::yara;

// Each character of the text becomes one byte, in order.
inline std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline y::StringPattern lit(std::string_view text) { return y::StringPattern::Literal(text); }
inline y::StringPattern lit_bytes(std::vector<uint8_t> b) { return y::StringPattern::Literal(std::move(b)); }
inline y::StringPattern hex(std::vector<y::HexToken> tokens) { return y::StringPattern::Hex(std::move(tokens)); }
inline y::StringPattern rx(std::string_view pattern) {
  // Compiles through the same regex type the parser produces, so an expected tree compares like a
  // parsed one; a compile failure is recorded as a test failure naming the pattern.
  auto compiled = y::CompiledRegex::compile(pattern);
  EXPECT_TRUE(compiled.has_value()) << pattern;
  return y::StringPattern::Regex(std::move(*compiled));
}
inline y::HexToken B(uint8_t v) { return y::HexToken::Byte(v); }
inline y::HexToken Any() { return y::HexToken::Any(); }

// Modifiers default to none, as for a string definition with no trailing words.
inline y::YaraString str(std::string id, y::StringPattern p, std::vector<y::StringModifier> mods = {}) {
  return y::YaraString{std::move(id), std::move(p), std::move(mods)};
}

// Meta defaults to empty, so most cases need only name, strings and condition.
inline y::YaraRule rule(std::string name, std::vector<y::YaraString> strings, y::YaraCondition condition,
                        std::map<std::string, std::string> meta = {}) {
  y::YaraRule r;
  r.name = std::move(name);
  r.meta = std::move(meta);
  r.strings = std::move(strings);
  r.condition = std::move(condition);
  return r;
}

inline y::YaraCondition ref(std::string id) { return y::YaraCondition::StringRef(std::move(id)); }

// The only rule of a text that must parse.
inline y::YaraRule parse_one(std::string_view text) {
  auto rules = y::parse_yara_rules(text);
  EXPECT_TRUE(rules.has_value()) << (rules ? "" : rules.error()) << "\n" << text;
  // Zero rules or several rules also count as a failure; the default rule returned then lets the
  // caller's remaining checks run.
  if (!rules || rules->size() != 1) {
    ADD_FAILURE() << "expected exactly one rule in\n" << text;
    return {};
  }
  return std::move(rules->front());
}

}  // namespace yara_test
