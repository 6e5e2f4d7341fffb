#pragma once
// The compiled form behind CompiledRegex, on RE2 (linear time on untrusted rule text). Only
// the rule engine's sources include this header.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include "rules/yara.hpp"

namespace kelvanor::scanner::yara {

struct CompiledRegex::Impl {
  std::string pattern;
  std::unique_ptr<const re2::RE2> exact;
  // Every match is non-empty and free of U+FFFD, so the expression finds the same matches in
  // the raw bytes as in their decoded text (ill-formed bytes match nothing either way).
  bool raw_searchable = false;

  // The same pattern with letters matching either case, compiled on first use.
  const re2::RE2& case_insensitive() const;

 private:
  mutable std::once_flag folded_once_;
  mutable std::unique_ptr<const re2::RE2> folded_;
};

namespace search {
class MultiSearch;
struct Hits;
}

// The distinct regular expressions of a matcher and what a scan needs to run them. Most
// expressions need some text to occur (RE2 names these atoms); the atoms are looked for in the
// matcher's one pass over literals and hex strings, and an expression runs only when its atoms
// allow a match. Expressions that cannot match U+FFFD run over the raw bytes, the others over
// the decoded text, which is then built once per scan.
class RegexBank {
 public:
  RegexBank();
  ~RegexBank();
  RegexBank(const RegexBank&) = delete;
  RegexBank& operator=(const RegexBank&) = delete;

  // The slot of the expression, shared by equal expressions with equal case handling.
  uint32_t add(const CompiledRegex& regex, bool case_insensitive);
  // Builds the atom filter and registers its probes with the search; call before the search's
  // build().
  void prepare(search::MultiSearch& search);

  size_t size() const { return slots_.size(); }
  // Match offsets (in the decoded text) of every slot; `found` is the search's result.
  std::vector<search::Hits> scan(std::span<const uint8_t> data, const std::vector<search::Hits>& found) const;

 private:
  struct Slot {
    CompiledRegex regex;
    bool case_insensitive = false;
  };
  std::vector<Slot> slots_;
  std::map<std::pair<std::string, bool>, uint32_t> slot_by_key_;

  std::unique_ptr<re2::FilteredRE2> filter_;
  std::vector<uint32_t> slot_of_filter_id_;
  std::vector<uint32_t> unfiltered_slots_;
  std::vector<int> atoms_always_present_;
  std::vector<std::pair<int, size_t>> atom_probes_;  // atom, presence slot of the search
};

// The options every expression of the rule language is compiled with.
re2::RE2::Options regex_options(bool case_sensitive);

// Start offsets of all leftmost-first, non-overlapping matches in `text`; after an empty match
// the search goes on one character further.
std::vector<uint64_t> find_all_matches(const re2::RE2& re, std::string_view text);
// The same matches, counted, with the offsets of the first ones kept.
void find_all_matches(const re2::RE2& re, std::string_view text, search::Hits& out);

// False only when the pattern surely matches nothing but ASCII and literal characters other than
// U+FFFD: no `.`, no negated or non-ASCII class, no escape that reaches beyond ASCII.
bool may_match_replacement_character(std::string_view pattern);

}  // namespace kelvanor::scanner::yara
