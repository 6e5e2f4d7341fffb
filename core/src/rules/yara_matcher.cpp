// The matcher: rules in the order they were added, matched together against one buffer.

#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"
#include "rules/yara.hpp"
#include "rules/yara_regex.hpp"
#include "rules/yara_search.hpp"
#include "rules/yara_text.hpp"

namespace kelvanor::scanner::yara {

namespace {

// The value of a leaf of a condition tree, given how many offsets each matched string has
// (nullopt for a string that did not match).
template <class CountOf>
[[gnu::noinline]] bool evaluate_leaf(const YaraCondition& c, const CountOf& count_of,
                                     const std::vector<std::string>& all_ids) {
  using K = YaraCondition::Kind;
  // A string counts as matched when the count function has an entry for it at all; the number of
  // its offsets is not looked at here.
  const auto matched = [&](const std::string& id) { return count_of(id).has_value(); };
  switch (c.kind) {
    // Runs over the rule's full identifier list, so any unmatched string makes it false; a rule
    // with no strings never enters the loop and gets true.
    case K::AllOfThem:
      for (const auto& id : all_ids) {
        if (!matched(id)) return false;
      }
      return true;
    // The mirror of AllOfThem: a rule with no strings gets false.
    case K::AnyOfThem:
      for (const auto& id : all_ids) {
        if (matched(id)) return true;
      }
      return false;
    case K::Count: {
      // An unmatched string counts as 0, so a comparison with 0 can hold without any match. With
      // three matches, #a > 2 tests 3 > 2 and is true, while #a == 2 is false.
      const uint64_t count = count_of(c.identifier).value_or(0);
      switch (c.op) {
        case CountOp::AtLeast: return count >= c.number;
        case CountOp::Greater: return count > c.number;
        case CountOp::Equal: return count == c.number;
      }
      return false;
    }
    case K::NOf: {
      uint64_t hits = 0;
      // Each listed identifier adds one when it matched, so an identifier listed twice counts
      // twice. With ($a, $b) and only $a matched, hits is 1: enough for number 1, not for 2.
      for (const auto& id : c.identifiers) hits += matched(id) ? 1 : 0;
      return hits >= c.number;
    }
    case K::StringRef: return matched(c.identifier);
    case K::True: return true;
    case K::And:
    // Inner nodes belong to evaluate; one that reaches this function yields false.
    case K::Or:
    case K::Not: break;
  }
  return false;
}

// The recursion over the tree keeps its frames small: a chain of `or` is as deep as it is long.
template <class CountOf>
bool evaluate(const YaraCondition& c, const CountOf& count_of, const std::vector<std::string>& all_ids) {
  using K = YaraCondition::Kind;
  switch (c.kind) {
    case K::And:
      // A missing child makes And false and drops out of Or. The && and || short-circuit, so the
      // right subtree is not evaluated once the left one decides.
      return c.left && c.right && evaluate(*c.left, count_of, all_ids) && evaluate(*c.right, count_of, all_ids);
    case K::Or:
      return (c.left && evaluate(*c.left, count_of, all_ids)) || (c.right && evaluate(*c.right, count_of, all_ids));
    // A Not without an operand yields true, because its absent operand counts as false.
    case K::Not: return !(c.left && evaluate(*c.left, count_of, all_ids));
    default: return evaluate_leaf(c, count_of, all_ids);
  }
}

// Rule files are read whole, as regular files only (never through a link, never a FIFO).
TextResult<std::string> read_text_file(const std::filesystem::path& path) {
  using common::error::IoError;
  using common::error::IoErrorKind;
  // Both failures give the message form promised in the header, with the path converted lossily to
  // UTF-8.
  const auto fail = [&](const IoError& e) -> TextResult<std::string> {
    return std::unexpected(fmt::format("Cannot read {}: {}", platform::utf8::path_to_utf8_lossy(path), e.display()));
  };
  // The maximum as the size limit puts no cap on how large a rule file may be.
  auto content = platform::files::read_regular_file(path, std::numeric_limits<uint64_t>::max());
  if (!content) {
    // The platform error becomes a KelvanorError for this path. Its I/O error is reported when it
    // has one; otherwise its display text is wrapped with kind Other.
    const KelvanorError error = content.error().to_error(path);
    return fail(error.io_error() ? *error.io_error() : IoError::custom(IoErrorKind::Other, error.display()));
  }
  // The whole content is checked before any parsing, so a file with a single ill-formed byte adds
  // no rules.
  if (!platform::utf8::is_valid(*content)) {
    return fail(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return std::move(*content);
}

}  // namespace

bool evaluate_condition(const YaraCondition& condition, const std::map<std::string, std::vector<uint64_t>>& matches,
                        const std::vector<std::string>& all_identifiers) {
  // The count is the length of each offset list. An identifier absent from the map is unmatched,
  // while one present with an empty list counts as matched with 0.
  const auto count_of = [&](const std::string& id) -> std::optional<uint64_t> {
    const auto it = matches.find(id);
    if (it == matches.end()) return std::nullopt;
    return it->second.size();
  };
  return evaluate(condition, count_of, all_identifiers);
}

std::vector<uint64_t> search_literal_simple(std::span<const uint8_t> haystack, std::span<const uint8_t> pattern,
                                            bool nocase, bool fullword) {
  std::vector<uint64_t> offsets;
  if (haystack.size() < pattern.size()) return offsets;
  const auto fold = [nocase](uint8_t b) {
    return nocase ? static_cast<uint8_t>(common::ascii::to_lower(static_cast<char>(b))) : b;
  };
  const auto word = [](uint8_t b) { return common::ascii::is_alnum(b); };
  // Every start position is tried, so matches may overlap: "aa" in "aaa" gives 0 and 1. An empty
  // pattern matches at every position including the end, giving size + 1 offsets.
  for (size_t p = 0; p + pattern.size() <= haystack.size(); ++p) {
    bool equal = true;
    // Both sides are folded, so under nocase the case of the pattern's letters does not matter
    // either.
    for (size_t k = 0; k < pattern.size() && equal; ++k) equal = fold(haystack[p + k]) == fold(pattern[k]);
    if (!equal) continue;
    // Neighbours are checked only inside the buffer, so a match at offset 0 or one ending at the
    // last byte has no neighbour on that side. "cat" in "a cat." is kept at 2; in "cats" it is
    // dropped.
    if (fullword) {
      const size_t end = p + pattern.size();
      if (p > 0 && word(haystack[p - 1])) continue;
      if (end < haystack.size() && word(haystack[end])) continue;
    }
    offsets.push_back(p);
  }
  return offsets;
}

// The search structures for the current rules: one pass over all literal and hex strings, and
// each distinct regular expression once.
struct YaraMatcher::Index {
  // Where a string's hits come from: nowhere (it never matches), the shared multi-pattern search,
  // or the regex bank. slot indexes that source's results.
  enum class Source : uint8_t { Nothing, Search, Regex };
  struct StringSource {
    Source source = Source::Nothing;
    uint32_t slot = 0;
  };
  search::MultiSearch search;
  RegexBank regexes;
  std::vector<std::vector<StringSource>> sources;     // per rule, per string
  std::vector<std::vector<std::string>> identifiers;  // per rule, all its string identifiers

  explicit Index(const std::vector<YaraRule>& rules) {
    for (const YaraRule& rule : rules) {
      auto& rule_sources = sources.emplace_back();
      auto& rule_ids = identifiers.emplace_back();
      for (const YaraString& s : rule.strings) {
        rule_ids.push_back(s.identifier);
        StringSource source;
        switch (s.pattern.kind) {
          case StringPattern::Kind::Literal: {
            // An empty literal gets no source and so never matches.
            if (s.pattern.bytes.empty()) break;
            std::vector<uint8_t> bytes;
            if (s.has_modifier(StringModifier::Wide)) {
              // Wide puts a zero byte after each byte, so "ab" becomes 61 00 62 00, searched as
              // one literal.
              for (const uint8_t b : s.pattern.bytes) bytes.insert(bytes.end(), {b, 0});
            } else {
              bytes = s.pattern.bytes;
            }
            // The slot is the value add_literal returns; scan_file uses it to index the search's
            // results.
            source = {Source::Search,
                      static_cast<uint32_t>(search.add_literal(std::move(bytes), s.has_modifier(StringModifier::Nocase),
                                                               s.has_modifier(StringModifier::Fullword)))};
            break;
          }
          case StringPattern::Kind::Hex:
            // A hex string without tokens, such as one whose braces held only jumps, is also left
            // without a source.
            if (s.pattern.tokens.empty()) break;
            source = {Source::Search, static_cast<uint32_t>(search.add_hex(s.pattern.tokens))};
            break;
          case StringPattern::Kind::Regex:
            // Under nocase the expression itself ignores case, so capitals in the pattern match
            // too; offsets stay positions in the decoded text.
            if (!s.pattern.regex || !s.pattern.regex->impl()) break;
            source = {Source::Regex, regexes.add(*s.pattern.regex, s.has_modifier(StringModifier::Nocase))};
            break;
        }
        rule_sources.push_back(source);
      }
    }
    // The regex bank is prepared with the search before build() runs. build() comes last, after
    // every literal and hex string has been added.
    regexes.prepare(search);
    search.build();
  }
};

struct YaraMatcher::Cache {
  // The mutex guards index against concurrent scans and against invalidate. Because index is a
  // shared pointer, a running scan keeps its Index alive after it has been dropped here.
  std::mutex mutex;
  std::shared_ptr<const Index> index;
};

YaraMatcher::YaraMatcher() : cache_(std::make_unique<Cache>()) {}
YaraMatcher::~YaraMatcher() = default;
// A copy takes the rules but gets a fresh empty cache, so it builds its own index on its first
// scan.
YaraMatcher::YaraMatcher(const YaraMatcher& other) : rules_(other.rules_), cache_(std::make_unique<Cache>()) {}
YaraMatcher& YaraMatcher::operator=(const YaraMatcher& other) {
  if (this != &other) {
    rules_ = other.rules_;
    invalidate();
  }
  return *this;
}
YaraMatcher::YaraMatcher(YaraMatcher&& other) noexcept
    : rules_(std::move(other.rules_)), cache_(std::make_unique<Cache>()) {
  other.rules_.clear();
  other.invalidate();
}
YaraMatcher& YaraMatcher::operator=(YaraMatcher&& other) noexcept {
  if (this != &other) {
    rules_ = std::move(other.rules_);
    other.rules_.clear();
    other.invalidate();
    invalidate();
  }
  return *this;
}

void YaraMatcher::invalidate() {
  // Creates a cache when none exists, then drops the index under the lock, so the next scan
  // rebuilds it from the current rules.
  if (!cache_) cache_ = std::make_unique<Cache>();
  const std::lock_guard lock(cache_->mutex);
  cache_->index.reset();
}

std::shared_ptr<const YaraMatcher::Index> YaraMatcher::index() const {
  const std::lock_guard lock(cache_->mutex);
  // The first scan after a change builds the index while holding the lock. Concurrent scans wait
  // for it and then share that one Index.
  if (!cache_->index) cache_->index = std::make_shared<const Index>(rules_);
  return cache_->index;
}

void YaraMatcher::add_rule(YaraRule rule) {
  rules_.push_back(std::move(rule));
  invalidate();
}

TextResult<void> YaraMatcher::add_rules_from_string(std::string_view text) {
  auto parsed = parse_yara_rules(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Text without rules changes nothing and keeps the index already built.
  if (parsed->empty()) return {};
  // The parse is all or nothing, so rules are appended only after the whole text has parsed.
  for (auto& rule : *parsed) rules_.push_back(std::move(rule));
  invalidate();
  return {};
}

TextResult<void> YaraMatcher::load_rules(const std::filesystem::path& path) {
  auto content = read_text_file(path);
  if (!content) return std::unexpected(std::move(content.error()));
  return add_rules_from_string(*content);
}

void YaraMatcher::clear() {
  rules_.clear();
  invalidate();
}

std::vector<YaraMatch> YaraMatcher::scan_file(std::span<const uint8_t> data) const {
  std::vector<YaraMatch> matches;
  // With no rules there are no matches, and no index is built.
  if (rules_.empty()) return matches;
  const std::shared_ptr<const Index> index = this->index();

  // Gives one result per search slot, indexed by the slots stored in sources.
  const std::vector<search::Hits> found = index->search.scan(data);

  // Regular expressions report positions in the buffer decoded as UTF-8 (ill-formed bytes
  // replaced by U+FFFD).
  const std::vector<search::Hits> regex_found = index->regexes.scan(data, found);

  static const search::Hits& kNone = *new search::Hits;  // never destroyed: queries outlive exit()
  for (size_t r = 0; r < rules_.size(); ++r) {
    const YaraRule& rule = rules_[r];
    std::vector<std::pair<const std::string*, const search::Hits*>> recorded;
    for (size_t i = 0; i < rule.strings.size(); ++i) {
      const Index::StringSource& source = index->sources[r][i];
      // A string without a source keeps the empty kNone and is never recorded.
      const search::Hits* offsets = &kNone;
      if (source.source == Index::Source::Search) offsets = &found[source.slot];
      if (source.source == Index::Source::Regex) offsets = &regex_found[source.slot];
      // recorded keeps the rule's string order, which fixes the order of matched_strings and of
      // the offsets.
      if (!offsets->empty()) recorded.emplace_back(&rule.strings[i].identifier, offsets);
    }
    // A rule is reported only with at least one string match, whatever its condition says.
    if (recorded.empty()) continue;

    // A repeated identifier keeps the later string's offsets.
    std::map<std::string_view, const search::Hits*> by_id;
    for (const auto& [id, offsets] : recorded) by_id[*id] = offsets;
    // Reads each Hits' count rather than its kept offsets, so conditions see every match even
    // where the offsets stop at kMaxOffsetsPerString.
    const auto count_of = [&](const std::string& id) -> std::optional<uint64_t> {
      const auto it = by_id.find(id);
      if (it == by_id.end()) return std::nullopt;
      return it->second->count;
    };
    // identifiers[r] lists all of the rule's strings, matched or not, for use by all of them and
    // any of them.
    if (!evaluate(rule.condition, count_of, index->identifiers[r])) continue;

    YaraMatch match;
    match.rule_name = rule.name;
    size_t total = 0;
    // The offsets of each recorded string are appended in turn. A repeated identifier appears in
    // matched_strings once for each of its strings.
    for (const auto& entry : recorded) total += entry.second->offsets.size();
    match.offsets.reserve(total);
    for (const auto& [id, hits] : recorded) {
      match.matched_strings.push_back(*id);
      match.offsets.insert(match.offsets.end(), hits->offsets.begin(), hits->offsets.end());
    }
    matches.push_back(std::move(match));
  }
  return matches;
}

}  // namespace kelvanor::scanner::yara
