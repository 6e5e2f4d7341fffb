#pragma once
// The YARA-style rule language of the signature store and the scanner: the rule model, the
// parser of rule text, the validation of detection rules, the matcher and the conversion of
// signature entries into rules.
//
// Failures are plain English texts; callers wrap them into their own KelvanorError (the
// signature store reports them as Signature errors). Positions in parser messages count
// Unicode scalar values from 0 over the whole rule text.
//
// The regular-expression engine and the Unicode tables stay in the sources: this header only
// holds an opaque handle to a compiled expression.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"

namespace kelvanor::scanner::yara {

// One byte position of a hex pattern. Byte and Any are what the rule text can write; Masked
// compares only the bits of `mask` and is available to rules built in code.
struct HexToken {
  enum class Kind : uint8_t { Byte, Any, Masked };

  Kind kind = Kind::Any;
  uint8_t value = 0;
  uint8_t mask = 0;

  static HexToken Byte(uint8_t v) { return {Kind::Byte, v, 0xFF}; }
  static HexToken Any() { return {Kind::Any, 0, 0}; }
  static HexToken Masked(uint8_t v, uint8_t m) { return {Kind::Masked, v, m}; }

  bool matches(uint8_t b) const {
    switch (kind) {
      case Kind::Byte: return b == value;
      case Kind::Any: return true;
      case Kind::Masked: return (b & mask) == value;
    }
    return false;
  }
  bool operator==(const HexToken&) const = default;
};

enum class StringModifier { None, Nocase, Wide, Ascii, Xor, Fullword };

// "none", "nocase", "wide", "ascii", "xor", "fullword".
const char* to_string(StringModifier modifier);

// A regular expression compiled once from its pattern text. Copies share the compiled form,
// which serves concurrent searches.
class CompiledRegex {
 public:
  // The engine's error text when the pattern does not compile.
  static TextResult<CompiledRegex> compile(std::string_view pattern);

  const std::string& pattern() const;
  // Whether the expression matches the text of length 0.
  bool matches_empty() const;
  // Start offsets in bytes of all leftmost-first, non-overlapping matches in `text` (valid
  // UTF-8), ascending; after an empty match the search goes on one character further. With
  // `case_insensitive` letters match regardless of case.
  std::vector<uint64_t> find_all(std::string_view text, bool case_insensitive) const;

  // Two expressions are equal when they were compiled from the same pattern text.
  bool operator==(const CompiledRegex& other) const { return pattern() == other.pattern(); }

  struct Impl;
  // The shared compiled form, for the matcher's own search structures.
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  explicit CompiledRegex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// What a string definition searches for: the UTF-8 bytes of a quoted text, a hex pattern of
// one token per byte, or a regular expression.
struct StringPattern {
  enum class Kind : uint8_t { Literal, Hex, Regex };

  Kind kind = Kind::Literal;
  std::vector<uint8_t> bytes;          // Literal
  std::vector<HexToken> tokens;        // Hex
  std::optional<CompiledRegex> regex;  // Regex

  static StringPattern Literal(std::vector<uint8_t> literal_bytes);
  static StringPattern Literal(std::string_view text);
  static StringPattern Hex(std::vector<HexToken> hex_tokens);
  static StringPattern Regex(CompiledRegex compiled);

  bool operator==(const StringPattern&) const = default;
};

struct YaraString {
  std::string identifier;  // with its leading "$"
  StringPattern pattern;
  std::vector<StringModifier> modifiers;  // in text order, repeats kept

  bool has_modifier(StringModifier m) const;
  bool operator==(const YaraString&) const = default;
};

enum class CountOp { AtLeast, Greater, Equal };

// The condition of a rule, a tree that owns its children. `Not` keeps its operand in `left`.
struct YaraCondition {
  enum class Kind : uint8_t { AllOfThem, AnyOfThem, Count, NOf, And, Or, Not, StringRef, True };

  Kind kind = Kind::True;
  std::string identifier;                // Count, StringRef
  CountOp op = CountOp::AtLeast;         // Count
  uint32_t number = 0;                   // Count, NOf
  std::vector<std::string> identifiers;  // NOf
  std::unique_ptr<YaraCondition> left;   // And, Or; the operand of Not
  std::unique_ptr<YaraCondition> right;  // And, Or

  YaraCondition() = default;
  YaraCondition(const YaraCondition& other);
  YaraCondition& operator=(const YaraCondition& other);
  YaraCondition(YaraCondition&&) noexcept = default;
  YaraCondition& operator=(YaraCondition&&) noexcept = default;
  ~YaraCondition() = default;

  static YaraCondition AllOfThem();
  static YaraCondition AnyOfThem();
  static YaraCondition Count(std::string id, CountOp op, uint32_t number);
  static YaraCondition NOf(uint32_t number, std::vector<std::string> ids);
  static YaraCondition And(YaraCondition l, YaraCondition r);
  static YaraCondition Or(YaraCondition l, YaraCondition r);
  static YaraCondition Not(YaraCondition operand);
  static YaraCondition StringRef(std::string id);
  static YaraCondition True();

  bool operator==(const YaraCondition& other) const;
};

// A readable form of a condition tree, e.g. Or(StringRef($a), Not(Count($b >= 2))).
std::string to_string(const YaraCondition& condition);

struct YaraRule {
  std::string name;
  std::map<std::string, std::string> meta;
  std::vector<YaraString> strings;
  YaraCondition condition;  // True when the rule has no condition section

  bool operator==(const YaraRule&) const = default;
};

// A string matches as often as it matches (conditions count every match), but a match keeps
// the offsets of only this many of a string's first matches: a buffer of 50 MiB that matches
// at every byte must not cost 400 MiB of offsets no caller reads.
inline constexpr size_t kMaxOffsetsPerString = 1024;

// One satisfied rule: the strings that matched, in the rule's order, and the offsets of their
// first matches (at most kMaxOffsetsPerString of each), each string's ascending list after
// the previous one's.
struct YaraMatch {
  std::string rule_name;
  std::vector<std::string> matched_strings;
  std::vector<uint64_t> offsets;

  bool operator==(const YaraMatch&) const = default;
};

// Parses rule text (UTF-8) into its rules in text order. The first error ends the parse and is
// returned alone; no rule of the text is returned then.
TextResult<std::vector<YaraRule>> parse_yara_rules(std::string_view text);

// Refuses rules that are useless or dangerous for detection: no strings, undefined or repeated
// identifiers, patterns that match everywhere, conditions that hold without any string match.
TextResult<void> validate_detection_rule(const YaraRule& rule);
TextResult<void> validate_condition_references(const YaraCondition& condition, const std::set<std::string>& defined,
                                               std::string_view rule_name);
// The value of the condition when no string has matched at all.
bool condition_matches_without_strings(const YaraCondition& condition);

// Whether a condition holds, given the offsets of the strings that matched (keyed by
// identifier) and the identifiers of all the rule's strings.
bool evaluate_condition(const YaraCondition& condition, const std::map<std::string, std::vector<uint64_t>>& matches,
                        const std::vector<std::string>& all_identifiers);

// Every start offset at which `pattern` occurs in `haystack`, overlapping matches included;
// `nocase` folds ASCII letters only; `fullword` requires no ASCII letter or digit right before
// and right after the match. The reference the matcher's fast search agrees with.
std::vector<uint64_t> search_literal_simple(std::span<const uint8_t> haystack, std::span<const uint8_t> pattern,
                                            bool nocase, bool fullword);

// Pairs of hexadecimal digits to bytes.
TextResult<std::vector<uint8_t>> hex_decode(std::string_view text);

// One validated rule for a signature entry: the rule written in its `yara_rule`, or a rule
// synthesized from its byte pattern or, failing that, its hash.
TextResult<YaraRule> convert_signatures_to_yara(const common::types::SignatureEntry& entry);

// A list of rules matched together against byte buffers. Filling needs exclusive access;
// scan_file only reads and may run on several threads at once. The search structures over all
// strings of all rules are built on the first scan after the rules changed.
class YaraMatcher {
 public:
  YaraMatcher();
  ~YaraMatcher();
  YaraMatcher(const YaraMatcher& other);
  YaraMatcher& operator=(const YaraMatcher& other);
  YaraMatcher(YaraMatcher&& other) noexcept;
  YaraMatcher& operator=(YaraMatcher&& other) noexcept;

  // Appends without validation.
  void add_rule(YaraRule rule);
  // Parses and appends every rule of the text; on a parse error returns the parser's text and
  // leaves the matcher as it was. No validation.
  TextResult<void> add_rules_from_string(std::string_view text);
  // As add_rules_from_string with the whole file, which must be UTF-8 text;
  // "Cannot read {path}: {reason}" otherwise.
  TextResult<void> load_rules(const std::filesystem::path& path);
  void clear();

  // One match per satisfied rule that had at least one string match, in rule order. Literals
  // and hex strings give buffer offsets; regular expressions run over the buffer decoded as
  // UTF-8 (ill-formed parts replaced by U+FFFD) and give offsets in that text, and with nocase
  // they ignore the case of letters in the text and in the pattern.
  std::vector<YaraMatch> scan_file(std::span<const uint8_t> data) const;
  std::vector<YaraMatch> scan_file(std::string_view data) const {
    return scan_file(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

  const std::vector<YaraRule>& rules() const { return rules_; }

 private:
  struct Index;
  struct Cache;
  std::shared_ptr<const Index> index() const;
  void invalidate();

  std::vector<YaraRule> rules_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace kelvanor::scanner::yara
