// The rule model: string patterns, modifiers and the condition tree.

#include "rules/yara.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace kelvanor::scanner::yara {

// The trailing return covers a value outside the enumerators, such as a cast integer, which yields
// "none".
const char* to_string(StringModifier modifier) {
  switch (modifier) {
    case StringModifier::None: return "none";
    case StringModifier::Nocase: return "nocase";
    case StringModifier::Wide: return "wide";
    case StringModifier::Ascii: return "ascii";
    case StringModifier::Xor: return "xor";
    case StringModifier::Fullword: return "fullword";
  }
  return "none";
}

StringPattern StringPattern::Literal(std::vector<uint8_t> literal_bytes) {
  StringPattern p;
  p.kind = Kind::Literal;
  p.bytes = std::move(literal_bytes);
  return p;
}

// Each char becomes one byte unchanged and no terminator is added, so a 3-character view gives 3
// bytes.
StringPattern StringPattern::Literal(std::string_view text) {
  return Literal(std::vector<uint8_t>(text.begin(), text.end()));
}

StringPattern StringPattern::Hex(std::vector<HexToken> hex_tokens) {
  StringPattern p;
  p.kind = Kind::Hex;
  p.tokens = std::move(hex_tokens);
  return p;
}

StringPattern StringPattern::Regex(CompiledRegex compiled) {
  StringPattern p;
  p.kind = Kind::Regex;
  p.regex = std::move(compiled);
  return p;
}

bool YaraString::has_modifier(StringModifier m) const {
  // A linear search over the list; a modifier listed twice is still just present.
  return std::find(modifiers.begin(), modifiers.end(), m) != modifiers.end();
}

// Children are cloned recursively, so the copy shares no node with the original and either can be
// destroyed alone.
YaraCondition::YaraCondition(const YaraCondition& other)
    : kind(other.kind),
      identifier(other.identifier),
      op(other.op),
      number(other.number),
      identifiers(other.identifiers),
      left(other.left ? std::make_unique<YaraCondition>(*other.left) : nullptr),
      right(other.right ? std::make_unique<YaraCondition>(*other.right) : nullptr) {}

YaraCondition& YaraCondition::operator=(const YaraCondition& other) {
  // The deep copy is built first, then assigned; assigning an object to itself does nothing.
  if (this != &other) *this = YaraCondition(other);
  return *this;
}

YaraCondition YaraCondition::AllOfThem() {
  YaraCondition c;
  c.kind = Kind::AllOfThem;
  return c;
}

YaraCondition YaraCondition::AnyOfThem() {
  YaraCondition c;
  c.kind = Kind::AnyOfThem;
  return c;
}

YaraCondition YaraCondition::Count(std::string id, CountOp count_op, uint32_t n) {
  YaraCondition c;
  c.kind = Kind::Count;
  c.identifier = std::move(id);
  c.op = count_op;
  c.number = n;
  return c;
}

YaraCondition YaraCondition::NOf(uint32_t n, std::vector<std::string> ids) {
  YaraCondition c;
  c.kind = Kind::NOf;
  c.number = n;
  c.identifiers = std::move(ids);
  return c;
}

YaraCondition YaraCondition::And(YaraCondition l, YaraCondition r) {
  YaraCondition c;
  c.kind = Kind::And;
  c.left = std::make_unique<YaraCondition>(std::move(l));
  c.right = std::make_unique<YaraCondition>(std::move(r));
  return c;
}

YaraCondition YaraCondition::Or(YaraCondition l, YaraCondition r) {
  // And already moves both operands into children, so only the kind is changed afterwards.
  YaraCondition c = And(std::move(l), std::move(r));
  c.kind = Kind::Or;
  return c;
}

YaraCondition YaraCondition::Not(YaraCondition operand) {
  YaraCondition c;
  c.kind = Kind::Not;
  c.left = std::make_unique<YaraCondition>(std::move(operand));
  return c;
}

YaraCondition YaraCondition::StringRef(std::string id) {
  YaraCondition c;
  c.kind = Kind::StringRef;
  c.identifier = std::move(id);
  return c;
}

YaraCondition YaraCondition::True() { return {}; }

// Only the fields that matter for each kind are compared, so two AllOfThem nodes are equal even if
// their identifier fields differ. Children are compared recursively, and two missing children
// count as equal.
bool YaraCondition::operator==(const YaraCondition& other) const {
  if (kind != other.kind) return false;
  const auto same_child = [](const std::unique_ptr<YaraCondition>& a, const std::unique_ptr<YaraCondition>& b) {
    return (!a && !b) || (a && b && *a == *b);
  };
  switch (kind) {
    case Kind::AllOfThem:
    case Kind::AnyOfThem:
    case Kind::True: return true;
    case Kind::StringRef: return identifier == other.identifier;
    case Kind::Count: return identifier == other.identifier && op == other.op && number == other.number;
    case Kind::NOf: return number == other.number && identifiers == other.identifiers;
    case Kind::Not: return same_child(left, other.left);
    case Kind::And:
    case Kind::Or: return same_child(left, other.left) && same_child(right, other.right);
  }
  return false;
}

std::string to_string(const YaraCondition& c) {
  using K = YaraCondition::Kind;
  // A missing child prints "?" instead of dereferencing null.
  const auto child = [](const std::unique_ptr<YaraCondition>& node) {
    return node ? to_string(*node) : std::string("?");
  };
  switch (c.kind) {
    case K::AllOfThem: return "AllOfThem";
    case K::AnyOfThem: return "AnyOfThem";
    case K::True: return "True";
    case K::StringRef: return fmt::format("StringRef({})", c.identifier);
    case K::Count: {
      // Count("$a", Greater, 2) prints "Count($a > 2)"; any op other than AtLeast and Greater
      // prints "==".
      const char* op = c.op == CountOp::AtLeast ? ">=" : c.op == CountOp::Greater ? ">" : "==";
      return fmt::format("Count({} {} {})", c.identifier, op, c.number);
    }
    case K::NOf: {
      std::string ids;
      // NOf(2, {"$a", "$b"}) prints "NOf(2, [$a, $b])"; an empty list prints "NOf(2, [])".
      for (const auto& id : c.identifiers) ids += (ids.empty() ? "" : ", ") + id;
      return fmt::format("NOf({}, [{}])", c.number, ids);
    }
    case K::Not: return fmt::format("Not({})", child(c.left));
    case K::And: return fmt::format("And({}, {})", child(c.left), child(c.right));
    case K::Or: return fmt::format("Or({}, {})", child(c.left), child(c.right));
  }
  return "?";
}

}  // namespace kelvanor::scanner::yara
