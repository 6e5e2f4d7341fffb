#include "rules/yara_regex.hpp"

#include "base/ascii.hpp"
#include "rules/yara_search.hpp"
#include "rules/yara_text.hpp"

namespace kelvanor::scanner::yara {

re2::RE2::Options regex_options(bool case_sensitive) {
  re2::RE2::Options options;  // UTF-8, leftmost-first
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  return options;
}

const re2::RE2& CompiledRegex::Impl::case_insensitive() const {
  std::call_once(folded_once_, [this] {
    auto folded = std::make_unique<const re2::RE2>(pattern, regex_options(false));
    // Case folding can push a large pattern over the engine's memory budget; the exact form
    // is then the best available.
    if (folded->ok()) folded_ = std::move(folded);
  });
  return folded_ ? *folded_ : *exact;
}

TextResult<CompiledRegex> CompiledRegex::compile(std::string_view pattern) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->exact = std::make_unique<const re2::RE2>(impl->pattern, regex_options(true));
  if (!impl->exact->ok()) return std::unexpected(impl->exact->error());
  impl->raw_searchable =
      !may_match_replacement_character(impl->pattern) && !re2::RE2::PartialMatch(re2::StringPiece(), *impl->exact);
  return CompiledRegex(std::move(impl));
}

const std::string& CompiledRegex::pattern() const {
  static const std::string& empty = *new std::string;  // never destroyed: queries outlive exit()
  return impl_ ? impl_->pattern : empty;
}

bool CompiledRegex::matches_empty() const { return impl_ && re2::RE2::PartialMatch(re2::StringPiece(), *impl_->exact); }

std::vector<uint64_t> CompiledRegex::find_all(std::string_view text, bool case_insensitive) const {
  if (!impl_) return {};
  return find_all_matches(case_insensitive ? impl_->case_insensitive() : *impl_->exact, text);
}

namespace {

// Calls `on_match` with the start of every leftmost-first, non-overlapping match.
template <class OnMatch>
void for_each_match(const re2::RE2& re, std::string_view text, OnMatch on_match) {
  const re2::StringPiece subject(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece match;
    if (!re.Match(subject, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) break;
    const size_t start = static_cast<size_t>(match.data() - text.data());
    on_match(start);
    if (!match.empty()) {
      pos = start + match.size();
      continue;
    }
    // An empty match: go on one character further.
    if (start >= text.size()) break;
    size_t next = start + 1;
    while (next < text.size() && (static_cast<uint8_t>(text[next]) & 0xC0) == 0x80) ++next;
    pos = next;
  }
}

}  // namespace

std::vector<uint64_t> find_all_matches(const re2::RE2& re, std::string_view text) {
  std::vector<uint64_t> offsets;
  for_each_match(re, text, [&](size_t start) { offsets.push_back(start); });
  return offsets;
}

void find_all_matches(const re2::RE2& re, std::string_view text, search::Hits& out) {
  for_each_match(re, text, [&](size_t start) { out.add(start); });
}

bool may_match_replacement_character(std::string_view pattern) {
  const auto is_alnum = [](char c) { return common::ascii::is_digit(c) || common::ascii::is_alpha(c); };
  const auto is_hex = [](char c) { return common::ascii::is_hex_digit(c); };
  // U+FFFD itself as a literal character.
  if (pattern.find("\xEF\xBF\xBD") != std::string_view::npos) return true;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // A literal character outside ASCII matches itself (and its other cases), but a range in
      // a class could span U+FFFD.
      if (in_class) return true;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return true;
      const char e = pattern[++i];
      if (!is_alnum(e)) continue;  // an escaped punctuation character is itself
      switch (e) {
        case 'd':
        case 'w':
        case 's':
        case 'b':
        case 'B':
        case 'A':
        case 'z':
        case 'n':
        case 'r':
        case 't':
        case 'f':
        case 'v':
        case 'a': continue;
        case 'x':
          // Only \xHH below 0x80.
          if (i + 2 < pattern.size() && is_hex(pattern[i + 1]) && is_hex(pattern[i + 2]) && pattern[i + 1] <= '7') {
            i += 2;
            continue;
          }
          return true;
        default: return true;  // \D \W \S \p \P \C \Q, octal and the rest
      }
    }
    if (in_class) {
      if (c == ']') in_class = false;
      if (c == '[') return true;  // POSIX classes, some of them negated
      continue;
    }
    if (c == '.') return true;
    if (c == '[') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') return true;
      in_class = true;
      // A ']' right after the opening bracket is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    }
  }
  return false;
}

RegexBank::RegexBank() = default;
RegexBank::~RegexBank() = default;

uint32_t RegexBank::add(const CompiledRegex& regex, bool case_insensitive) {
  auto [it, inserted] =
      slot_by_key_.try_emplace({regex.pattern(), case_insensitive}, static_cast<uint32_t>(slots_.size()));
  if (inserted) slots_.push_back({regex, case_insensitive});
  return it->second;
}

namespace {

// The part of an atom that is safe to look for with ASCII letters folded. Atoms come lowercased;
// `i`, `k` and `s` also stand for characters outside ASCII (U+0130, U+212A, U+017F) whose
// lowercase form or case variant they are, and other non-ASCII text may be written in another
// case, so the probe is the longest run without any of them. Every occurrence of the atom
// contains the probe.
std::string probe_of(const std::string& atom) {
  size_t best_start = 0;
  size_t best_length = 0;
  size_t start = 0;
  for (size_t i = 0; i <= atom.size(); ++i) {
    const bool usable = i < atom.size() && static_cast<unsigned char>(atom[i]) < 0x80 &&
                        std::string_view("iksIKS").find(atom[i]) == std::string_view::npos;
    if (usable) continue;
    if (i - start > best_length) best_start = start, best_length = i - start;
    start = i + 1;
  }
  return atom.substr(best_start, best_length);
}

}  // namespace

void RegexBank::prepare(search::MultiSearch& search) {
  if (slots_.empty()) return;
  filter_ = std::make_unique<re2::FilteredRE2>(3);
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    const Slot& s = slots_[slot];
    if (!s.regex.impl()) continue;
    int id = 0;
    if (filter_->Add(s.regex.pattern(), regex_options(!s.case_insensitive), &id) == re2::RE2::NoError) {
      slot_of_filter_id_.push_back(slot);
    } else {
      unfiltered_slots_.push_back(slot);
    }
  }
  if (slot_of_filter_id_.empty()) {
    filter_.reset();
    return;
  }
  std::vector<std::string> atoms;
  filter_->Compile(&atoms);
  for (size_t a = 0; a < atoms.size(); ++a) {
    const std::string probe = probe_of(atoms[a]);
    if (probe.size() < 2) {
      atoms_always_present_.push_back(static_cast<int>(a));
    } else {
      atom_probes_.emplace_back(static_cast<int>(a), search.add_presence({probe.begin(), probe.end()}));
    }
  }
}

std::vector<search::Hits> RegexBank::scan(std::span<const uint8_t> data,
                                          const std::vector<search::Hits>& found) const {
  std::vector<search::Hits> out(slots_.size());
  std::vector<uint32_t> to_run = unfiltered_slots_;
  if (filter_) {
    std::vector<int> present = atoms_always_present_;
    for (const auto& [atom, slot] : atom_probes_) {
      if (!found[slot].empty()) present.push_back(atom);
    }
    std::vector<int> candidates;
    filter_->AllPotentials(present, &candidates);
    for (const int id : candidates) to_run.push_back(slot_of_filter_id_[static_cast<size_t>(id)]);
  }

  const std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  std::string storage;
  std::string_view decoded;
  bool decoded_ready = false;
  for (const uint32_t slot : to_run) {
    const Slot& s = slots_[slot];
    const CompiledRegex::Impl& impl = *s.regex.impl();
    const re2::RE2& re = s.case_insensitive ? impl.case_insensitive() : *impl.exact;
    if (impl.raw_searchable) {
      find_all_matches(re, raw, out[slot]);
      text::to_decoded_offsets(data, out[slot].offsets);
      continue;
    }
    if (!decoded_ready) {
      decoded = text::decode_lossy(data, storage);
      decoded_ready = true;
    }
    find_all_matches(re, decoded, out[slot]);
  }
  return out;
}

}  // namespace kelvanor::scanner::yara
