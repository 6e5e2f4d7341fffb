// The hand-written parser of rule text. It reads the text as scalar values in one forward
// pass, skips in defined ways what it does not understand between rules and between the items
// of a rule body, and stops at the first error.

#include <algorithm>
#include <string_view>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "rules/yara.hpp"
#include "rules/yara_text.hpp"

namespace kelvanor::scanner::yara {

namespace {

// Deeper conditions are refused so that hostile rule text cannot exhaust the stack: the parser
// recurses once per parenthesis, and evaluating, validating, copying and freeing a condition
// tree recurse once per level of the tree (a chain of `or` is as deep as it is long).
constexpr size_t kMaxParenthesesDepth = 256;
// Counts levels of a condition tree as tracked in Node::depth: a leaf is 1, and each And, Or or
// Not adds one over its deepest operand.
constexpr size_t kMaxConditionDepth = 4096;

bool is_ascii_letter(char32_t c) { return common::ascii::is_alpha(static_cast<int>(c)); }
bool is_ascii_digit(char32_t c) { return common::ascii::is_digit(static_cast<int>(c)); }
bool is_hex_digit(char32_t c) { return common::ascii::is_hex_digit(static_cast<int>(c)); }
// Only called on a checked hexadecimal digit.
uint8_t hex_value(char32_t c) { return static_cast<uint8_t>(common::ascii::hex_value(static_cast<int>(c))); }
// The whitespace that separates tokens, line feed and form feed included.
bool is_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// Space within one line, with no line feed, so modifiers are never read from the next line.
bool is_inline_space(char32_t c) { return c == ' ' || c == '\t' || c == '\r'; }

// A condition and the depth of its tree.
struct Node {
  YaraCondition condition;
  // Carried beside the tree so that combining can check the depth limit without walking the tree.
  size_t depth = 1;
};

class Parser {
 public:
  // The whole text is decoded to scalar values up front, so the cursor and all reported positions
  // count characters, not bytes.
  explicit Parser(std::string_view source) : text_(text::decode_scalars(source)) {}

  TextResult<std::vector<YaraRule>> parse_all() {
    std::vector<YaraRule> rules;
    // Each round either parses one rule, returns at the end of the text, or moves the cursor
    // forward.
    while (true) {
      skip_whitespace_and_comments();
      if (at_end()) return rules;
      if (consume_keyword(U"rule")) {
        auto rule = parse_rule();
        if (!rule) return std::unexpected(std::move(rule.error()));
        rules.push_back(std::move(*rule));
        continue;
      }
      // Anything else up to the next place where the word stands is skipped: import lines,
      // `private` and `global` before a rule, stray text between rules.
      size_t p = pos_;
      while (p < text_.size() && !keyword_at(p, U"rule")) ++p;
      // The scan starts where rule was just refused, so p moves at least one character and the
      // outer loop cannot stall. With no later rule, the cursor reaches the end.
      pos_ = p;
    }
  }

 private:
  // ---- cursor and lexical rules ----

  bool at_end() const { return pos_ >= text_.size(); }
  // Returns 0 past the end, so a lookahead never reads outside the text. Callers that must tell a
  // real 0 from the end check at_end or has.
  char32_t peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : 0; }
  bool has(size_t ahead) const { return pos_ + ahead < text_.size(); }

  void skip_whitespace() {
    while (!at_end() && is_whitespace(text_[pos_])) ++pos_;
  }

  void skip_inline_space() {
    while (!at_end() && is_inline_space(text_[pos_])) ++pos_;
  }

  void skip_whitespace_and_comments() {
    while (true) {
      const size_t before = pos_;
      skip_whitespace();
      if (peek() == '/' && has(1) && peek(1) == '/') {
        while (!at_end() && text_[pos_] != '\n') ++pos_;
      } else if (peek() == '/' && has(1) && peek(1) == '*') {
        pos_ += 2;
        while (!at_end() && !(text_[pos_] == '*' && has(1) && peek(1) == '/')) ++pos_;
        pos_ = std::min(pos_ + 2, text_.size());
      }
      if (pos_ == before) return;
    }
  }

  // Moves past the next line feed, or to the end of the text.
  void skip_line() {
    while (!at_end() && text_[pos_] != '\n') ++pos_;
    if (!at_end()) ++pos_;
  }

  // The keyword matches only as a whole word at its end: the character after it must not be
  // alphanumeric by text::is_alphanumeric, so "rules" is not "rule". The character before it is
  // not checked.
  bool keyword_at(size_t at, std::u32string_view keyword) const {
    if (at + keyword.size() > text_.size()) return false;
    if (!std::equal(keyword.begin(), keyword.end(), text_.begin() + static_cast<std::ptrdiff_t>(at))) return false;
    const size_t after = at + keyword.size();
    return after == text_.size() || !text::is_alphanumeric(text_[after]);
  }

  bool peek_keyword(std::u32string_view keyword) const { return keyword_at(pos_, keyword); }

  // Skips whitespace but not comments before the keyword. On failure, the skipped whitespace stays
  // consumed.
  bool consume_keyword(std::u32string_view keyword) {
    skip_whitespace();
    if (!keyword_at(pos_, keyword)) return false;
    pos_ += keyword.size();
    return true;
  }

  static std::string error_at(std::string_view what, size_t position) {
    return fmt::format("{} at position {}", what, position);
  }

  TextResult<std::string> parse_identifier() {
    skip_whitespace();
    // An identifier starts with an ASCII letter or underscore. Later characters may be any that
    // text::is_alphanumeric accepts, or underscore.
    if (at_end() || !(is_ascii_letter(text_[pos_]) || text_[pos_] == '_')) {
      return std::unexpected(error_at("Expected identifier", pos_));
    }
    std::string out;
    while (!at_end() && (text::is_alphanumeric(text_[pos_]) || text_[pos_] == '_')) {
      platform::utf8::append_code_point(out, text_[pos_++]);
    }
    return out;
  }

  TextResult<std::string> parse_string_id() {
    // Characters after the $ are optional, so a lone $ yields the identifier "$".
    if (peek() != '$' || at_end()) return std::unexpected(error_at("Expected '$'", pos_));
    std::string out = "$";
    ++pos_;
    while (!at_end() && (text::is_alphanumeric(text_[pos_]) || text_[pos_] == '_')) {
      platform::utf8::append_code_point(out, text_[pos_++]);
    }
    return out;
  }

  TextResult<std::string> parse_quoted_string() {
    if (at_end() || text_[pos_] != '"') return std::unexpected(error_at("Expected '\"'", pos_));
    ++pos_;
    std::string out;
    while (true) {
      // These two errors carry no position.
      if (at_end()) return std::unexpected("Unterminated string literal");
      const char32_t c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        platform::utf8::append_code_point(out, c);
        continue;
      }
      if (at_end()) return std::unexpected("Unterminated string literal");
      const char32_t e = text_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'x':
          // Exactly two hex digits are taken, so x41 after the backslash gives A. With fewer, the
          // escape writes a plain x and the characters after it are read as ordinary text.
          if (has(1) && is_hex_digit(peek()) && is_hex_digit(peek(1))) {
            // The code is a character, so 0x80 to 0xFF become their two-byte UTF-8 form.
            platform::utf8::append_code_point(out, static_cast<char32_t>(hex_value(peek()) * 16 + hex_value(peek(1))));
            pos_ += 2;
          } else {
            out.push_back('x');
          }
          break;
        default: platform::utf8::append_code_point(out, e); break;  // \" \\ and any other character
      }
    }
  }

  // ---- rules ----

  TextResult<YaraRule> parse_rule() {
    YaraRule rule;
    // parse_all has already consumed rule; the name follows it.
    auto name = parse_identifier();
    if (!name) return std::unexpected(std::move(name.error()));
    rule.name = std::move(*name);

    skip_whitespace();
    if (peek() == ':' && !at_end()) {
      ++pos_;
      skip_whitespace();
      (void)parse_identifier();  // the tag is read and dropped; a missing one is ignored
    }
    skip_whitespace();
    if (at_end() || text_[pos_] != '{') return std::unexpected(error_at("Expected '{' after rule name", pos_));
    ++pos_;

    // Sections may come in any order and more than once: meta and strings add up, and a later
    // condition replaces an earlier one. A line the body does not recognize is skipped.
    while (true) {
      skip_whitespace_and_comments();
      if (at_end() || text_[pos_] == '}') break;
      if (try_section(U"meta")) {
        if (auto r = parse_meta_section(rule); !r) return std::unexpected(std::move(r.error()));
      } else if (try_section(U"strings")) {
        if (auto r = parse_strings_section(rule); !r) return std::unexpected(std::move(r.error()));
      } else if (try_section(U"condition")) {
        // Only the strings defined before this point are passed in, which matters for N of them: a
        // strings section after the condition does not contribute.
        auto condition = parse_condition_expression(rule.strings);
        if (!condition) return std::unexpected(std::move(condition.error()));
        rule.condition = std::move(condition->condition);
      } else {
        skip_line();
      }
    }

    skip_whitespace_and_comments();
    // Reached after the loop stopped at } or at the end; the end of the text gives this error.
    if (at_end() || text_[pos_] != '}') return std::unexpected(error_at("Expected '}'", pos_));
    ++pos_;
    return rule;
  }

  // `name:` as one keyword, else the keyword `name` directly followed by `:`. A failed second
  // attempt leaves the cursor after the keyword, where the next attempt starts.
  bool try_section(std::u32string_view name) {
    std::u32string with_colon(name);
    with_colon += U':';
    // meta: is tried first as one keyword with its colon. meta followed by anything else falls to
    // the second form.
    if (consume_keyword(with_colon)) return true;
    if (consume_keyword(name)) {
      if (!at_end() && text_[pos_] == ':') {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  TextResult<void> parse_meta_section(YaraRule& rule) {
    while (true) {
      skip_whitespace_and_comments();
      // The section ends at the body's closing brace or where another section keyword starts.
      if (at_end() || text_[pos_] == '}' || peek_keyword(U"strings") || peek_keyword(U"condition")) return {};
      auto key = parse_identifier();
      if (!key) return std::unexpected(std::move(key.error()));
      skip_whitespace();
      // A key without `=` ends the section; the body loop then skips the rest of its line.
      if (at_end() || text_[pos_] != '=') return {};
      ++pos_;
      skip_whitespace();
      auto value = parse_quoted_string();
      if (!value) return std::unexpected(std::move(value.error()));
      // Values must be quoted, and a repeated key keeps its later value. The semicolon after a
      // value is optional.
      rule.meta[std::move(*key)] = std::move(*value);
      skip_whitespace();
      if (!at_end() && text_[pos_] == ';') ++pos_;
    }
  }

  TextResult<void> parse_strings_section(YaraRule& rule) {
    while (true) {
      skip_whitespace_and_comments();
      if (at_end() || text_[pos_] == '}' || peek_keyword(U"condition")) return {};
      // Lines that do not start with $ are skipped whole.
      if (text_[pos_] != '$') {
        skip_line();
        continue;
      }
      YaraString string;
      auto id = parse_string_id();
      if (!id) return std::unexpected(std::move(id.error()));
      string.identifier = std::move(*id);
      skip_whitespace();
      if (at_end() || text_[pos_] != '=') return std::unexpected(error_at("Expected '=' in string definition", pos_));
      ++pos_;
      skip_whitespace();
      if (at_end()) return std::unexpected("Unexpected end of input in string value");
      if (auto r = parse_string_value(string); !r) return std::unexpected(std::move(r.error()));
      // Duplicate identifiers are kept; the parser does not check for them.
      rule.strings.push_back(std::move(string));
      skip_whitespace();
    }
  }

  TextResult<void> parse_string_value(YaraString& string) {
    // The caller has already checked that the cursor is not at the end.
    const char32_t first = text_[pos_];
    if (first == '"') {
      auto literal = parse_quoted_string();
      if (!literal) return std::unexpected(std::move(literal.error()));
      string.pattern = StringPattern::Literal(std::string_view(*literal));
    } else if (first == '/') {
      // The pattern runs to the first unescaped slash, so a/b with the slash escaped gives the
      // pattern a/b.
      ++pos_;
      std::string pattern;
      while (true) {
        if (at_end()) return std::unexpected("Unterminated regex pattern");
        char32_t c = text_[pos_++];
        if (c == '/') break;
        if (c == '\\') {
          // The backslash only protects the next character and is not kept.
          if (at_end()) return std::unexpected("Unterminated regex pattern");
          c = text_[pos_++];
        }
        platform::utf8::append_code_point(pattern, c);
      }
      // The expression is compiled at parse time, so an invalid one fails the whole parse, with
      // the pattern in the message.
      auto compiled = CompiledRegex::compile(pattern);
      if (!compiled) return std::unexpected(fmt::format("Invalid regex '{}': {}", pattern, compiled.error()));
      string.pattern = StringPattern::Regex(std::move(*compiled));
    } else if (first == '{') {
      ++pos_;
      std::vector<HexToken> tokens;
      while (true) {
        skip_whitespace();
        if (at_end()) return std::unexpected("Unterminated hex pattern");
        const char32_t c = text_[pos_];
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c == '?' && has(1) && peek(1) == '?') {
          tokens.push_back(HexToken::Any());
          pos_ += 2;
        } else if (is_hex_digit(c) && has(1) && is_hex_digit(peek(1))) {
          tokens.push_back(HexToken::Byte(static_cast<uint8_t>(hex_value(c) * 16 + hex_value(peek(1)))));
          pos_ += 2;
        } else {
          ++pos_;  // jumps, alternatives and half bytes contribute nothing
        }
      }
      string.pattern = StringPattern::Hex(std::move(tokens));
    } else {
      return std::unexpected(
          fmt::format("Unexpected character '{}' in string value at position {}", text::char_literal(first), pos_));
    }
    // Modifiers may follow every kind of value.
    parse_modifiers(string);
    return {};
  }

  // Modifiers stand on the value's line. An unknown word is consumed and ends the list.
  void parse_modifiers(YaraString& string) {
    skip_inline_space();
    // Only words of ASCII letters and underscores are read, so a digit, a $ or the line end stops
    // the list. "wide nocase" gives Wide then Nocase, and a repeated modifier is pushed again.
    while (!at_end() && (is_ascii_letter(text_[pos_]) || text_[pos_] == '_')) {
      // Keeps a condition: section written on the same line from being read as a modifier word.
      if (condition_section_follows()) return;
      std::string word;
      while (!at_end() && (is_ascii_letter(text_[pos_]) || text_[pos_] == '_')) {
        word.push_back(static_cast<char>(text_[pos_++]));
      }
      StringModifier modifier;
      if (word == "nocase") {
        modifier = StringModifier::Nocase;
      } else if (word == "wide") {
        modifier = StringModifier::Wide;
      } else if (word == "ascii") {
        modifier = StringModifier::Ascii;
      } else if (word == "xor") {
        modifier = StringModifier::Xor;
      } else if (word == "fullword") {
        modifier = StringModifier::Fullword;
      } else {
        // The unknown word stays consumed.
        return;
      }
      string.modifiers.push_back(modifier);
      skip_inline_space();
    }
  }

  // Unlike keyword_at, this needs a character after the word, checks the boundary by ASCII only,
  // and allows spaces or tabs before the colon, so "condition :" counts.
  bool condition_section_follows() const {
    static constexpr std::u32string_view kWord = U"condition";
    if (pos_ + kWord.size() > text_.size()) return false;
    if (!std::equal(kWord.begin(), kWord.end(), text_.begin() + static_cast<std::ptrdiff_t>(pos_))) return false;
    size_t p = pos_ + kWord.size();
    if (p >= text_.size()) return false;
    const char32_t next = text_[p];
    if (next == '_' || is_ascii_digit(next) || is_ascii_letter(next)) return false;
    while (p < text_.size() && is_inline_space(text_[p])) ++p;
    return p < text_.size() && text_[p] == ':';
  }

  // ---- conditions ----

  static TextResult<Node> combine(YaraCondition (*make)(YaraCondition, YaraCondition), Node left, Node right,
                                  size_t position) {
    // For a or b or c, a or b has depth 2 and the whole has 3. A chain of 4096 operands reaches
    // depth 4096, and one more operand fails.
    const size_t depth = std::max(left.depth, right.depth) + 1;
    if (depth > kMaxConditionDepth) return std::unexpected(error_at("Condition nested too deeply", position));
    return Node{make(std::move(left.condition), std::move(right.condition)), depth};
  }

  TextResult<Node> parse_condition_expression(const std::vector<YaraString>& strings) {
    auto left = parse_and_expr(strings);
    if (!left) return left;
    // or binds loosest. Its operands are and-expressions combined left to right, so a or b or c is
    // Or(Or(a, b), c).
    while (consume_keyword(U"or")) {
      // The error position is just after the keyword.
      const size_t position = pos_;
      auto right = parse_and_expr(strings);
      if (!right) return right;
      left = combine(&YaraCondition::Or, std::move(*left), std::move(*right), position);
      if (!left) return left;
    }
    return left;
  }

  TextResult<Node> parse_and_expr(const std::vector<YaraString>& strings) {
    auto left = parse_not_expr(strings);
    if (!left) return left;
    // and binds tighter than or, so a or b and c is Or(a, And(b, c)).
    while (consume_keyword(U"and")) {
      const size_t position = pos_;
      auto right = parse_not_expr(strings);
      if (!right) return right;
      left = combine(&YaraCondition::And, std::move(*left), std::move(*right), position);
      if (!left) return left;
    }
    return left;
  }

  TextResult<Node> parse_not_expr(const std::vector<YaraString>& strings) {
    // not applies to one primary, so not not $a fails unless the inner part is parenthesized.
    if (!consume_keyword(U"not")) return parse_primary(strings);
    const size_t position = pos_;
    auto operand = parse_primary(strings);
    if (!operand) return operand;
    if (operand->depth + 1 > kMaxConditionDepth) {
      return std::unexpected(error_at("Condition nested too deeply", position));
    }
    return Node{YaraCondition::Not(std::move(operand->condition)), operand->depth + 1};
  }

  // Decimal digits as an unsigned 32-bit value; nullopt when out of range. The cursor moves
  // past all the digits either way.
  std::optional<uint32_t> read_number() {
    uint64_t value = 0;
    bool overflow = false;
    while (!at_end() && is_ascii_digit(text_[pos_])) {
      // The value is tested after every digit, so it never exceeds 10 * UINT32_MAX + 9 in 64 bits.
      // After an overflow it restarts at 0 while the remaining digits are consumed. 4294967296
      // gives nullopt.
      value = value * 10 + (text_[pos_++] - '0');
      if (value > UINT32_MAX) {
        overflow = true;
        value = 0;
      }
    }
    if (overflow) return std::nullopt;
    return static_cast<uint32_t>(value);
  }

  TextResult<std::vector<std::string>> parse_identifier_list() {
    // The caller has checked that the cursor is on the parenthesis.
    ++pos_;  // (
    std::vector<std::string> ids;
    while (true) {
      skip_whitespace();
      // At the end of the text this fails with Expected '$', which ends the loop.
      auto id = parse_string_id();
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(std::move(*id));
      skip_whitespace();
      if (!at_end() && text_[pos_] == ')') {
        ++pos_;
        return ids;
      }
      // The comma is optional: ($a $b) reads like ($a, $b).
      if (!at_end() && text_[pos_] == ',') ++pos_;
    }
  }

  // Parentheses recurse; the other primaries live in their own function so that the frames on
  // the recursion stay small.
  TextResult<Node> parse_primary(const std::vector<YaraString>& strings) {
    skip_whitespace();
    if (at_end() || text_[pos_] != '(') return parse_plain_primary(strings);
    // nesting_ counts the parentheses open on the current path; it goes down only when a group
    // closes.
    if (++nesting_ > kMaxParenthesesDepth) return std::unexpected(error_at("Condition nested too deeply", pos_));
    ++pos_;
    auto inner = parse_condition_expression(strings);
    if (!inner) return inner;
    skip_whitespace();
    if (at_end() || text_[pos_] != ')') return std::unexpected(error_at("Expected ')'", pos_));
    ++pos_;
    --nesting_;
    return inner;
  }

  [[gnu::noinline]] TextResult<Node> parse_plain_primary(const std::vector<YaraString>& strings) {
    // `all`, `any` or digits that `of` does not follow are dropped; the later forms are tried.
    if (consume_keyword(U"all") && consume_keyword(U"of")) {
      if (consume_keyword(U"them")) return Node{YaraCondition::AllOfThem()};
      // all of ($a, $b) becomes NOf(2, ...) over the listed identifiers.
      if (!at_end() && text_[pos_] == '(') {
        auto ids = parse_identifier_list();
        if (!ids) return std::unexpected(std::move(ids.error()));
        const auto count = static_cast<uint32_t>(ids->size());
        return Node{YaraCondition::NOf(count, std::move(*ids))};
      }
      // all of followed by neither them nor ( means all of them, with the cursor left after of.
      return Node{YaraCondition::AllOfThem()};
    }
    if (consume_keyword(U"any") && consume_keyword(U"of")) {
      if (consume_keyword(U"them")) return Node{YaraCondition::AnyOfThem()};
      if (!at_end() && text_[pos_] == '(') {
        auto ids = parse_identifier_list();
        if (!ids) return std::unexpected(std::move(ids.error()));
        // any of a list needs one of its identifiers to match.
        return Node{YaraCondition::NOf(1, std::move(*ids))};
      }
      return Node{YaraCondition::AnyOfThem()};
    }
    skip_whitespace();
    if (!at_end() && is_ascii_digit(text_[pos_])) {
      // A number out of range counts as 0 here.
      const uint32_t number = read_number().value_or(0);
      if (consume_keyword(U"of")) {
        if (consume_keyword(U"them")) {
          std::vector<std::string> ids;
          // them lists the strings defined so far, in their order.
          for (const auto& s : strings) ids.push_back(s.identifier);
          return Node{YaraCondition::NOf(number, std::move(ids))};
        }
        if (!at_end() && text_[pos_] == '(') {
          auto ids = parse_identifier_list();
          if (!ids) return std::unexpected(std::move(ids.error()));
          return Node{YaraCondition::NOf(number, std::move(*ids))};
        }
      }
    }
    // Digits that had no of form stay consumed, and the remaining forms are tried at the cursor.
    skip_whitespace();
    if (!at_end() && text_[pos_] == '$') {
      auto id = parse_string_id();
      if (!id) return std::unexpected(std::move(id.error()));
      return Node{YaraCondition::StringRef(std::move(*id))};
    }
    if (!at_end() && text_[pos_] == '#') {
      ++pos_;
      auto id = parse_string_id();
      if (!id) return std::unexpected(std::move(id.error()));
      skip_whitespace();
      CountOp op;
      // > alone is Greater, >= is AtLeast and == is Equal. A single = or any other operator is
      // refused.
      if (peek() == '>' && !at_end()) {
        ++pos_;
        op = CountOp::Greater;
        if (!at_end() && text_[pos_] == '=') {
          ++pos_;
          op = CountOp::AtLeast;
        }
      } else if (!at_end() && text_[pos_] == '=' && has(1) && peek(1) == '=') {
        pos_ += 2;
        op = CountOp::Equal;
      } else {
        return std::unexpected(error_at("Expected operator (>=, >, ==)", pos_));
      }
      skip_whitespace();
      const size_t number_at = pos_;
      // number_at keeps the position of the digits for both errors.
      if (at_end() || !is_ascii_digit(text_[pos_])) return std::unexpected(error_at("Expected number", number_at));
      const auto number = read_number();
      if (!number) return std::unexpected(error_at("Expected number", number_at));
      return Node{YaraCondition::Count(std::move(*id), op, *number)};
    }
    if (consume_keyword(U"true")) return Node{YaraCondition::True()};
    return std::unexpected(error_at("Unexpected condition syntax", pos_));
  }

  // The text as scalar values. pos_ indexes it, and nesting_ counts open parentheses.
  std::vector<char32_t> text_;
  size_t pos_ = 0;
  size_t nesting_ = 0;
};

}  // namespace

// Each call uses a fresh parser, so no state carries over between texts.
TextResult<std::vector<YaraRule>> parse_yara_rules(std::string_view text) { return Parser(text).parse_all(); }

}  // namespace kelvanor::scanner::yara
