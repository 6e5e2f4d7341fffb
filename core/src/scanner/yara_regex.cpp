/*
 * Compiles rule-language expressions with RE2 and lists where they match. The exact form is
 * compiled up front, and its error text is the compile failure. The case-folded form is built
 * lazily, only once, when a case-insensitive search first needs it. A CompiledRegex without an
 * Impl has an empty pattern and finds nothing.
 */
#include "scanner/yara_regex.hpp"

namespace kelvanor::scanner::yara {

re2::RE2::Options regex_options(bool case_sensitive) {
  re2::RE2::Options options;  // UTF-8, leftmost-first
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  return options;
}

const re2::RE2& CompiledRegex::Impl::case_insensitive() const {
  // call_once lets concurrent searches share a single compilation. A failed folded compile leaves
  // folded_ empty and is not retried.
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
  return CompiledRegex(std::move(impl));
}

const std::string& CompiledRegex::pattern() const {
  static const std::string empty;
  return impl_ ? impl_->pattern : empty;
}

bool CompiledRegex::matches_empty() const {
  return impl_ && re2::RE2::PartialMatch(re2::StringPiece(), *impl_->exact);
}

std::vector<uint64_t> CompiledRegex::find_all(std::string_view text, bool case_insensitive) const {
  std::vector<uint64_t> offsets;
  if (!impl_) return offsets;
  const re2::RE2& re = case_insensitive ? impl_->case_insensitive() : *impl_->exact;
  const re2::StringPiece subject(text.data(), text.size());
  size_t pos = 0;
  // The bound is inclusive so that an empty match at the very end is found: "a*" on "ba" gives 0
  // (empty), then 1 ("a", pos becomes 2), then 2 (empty), and the loop stops.
  while (pos <= text.size()) {
    re2::StringPiece match;
    if (!re.Match(subject, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) break;
    const size_t start = static_cast<size_t>(match.data() - text.data());
    offsets.push_back(start);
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
  return offsets;
}

}  // namespace kelvanor::scanner::yara
