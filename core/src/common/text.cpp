/*
 * Unicode helpers over UTF-8 views, with code points read one at a time by next_code_point and
 * sorted by ICU character properties. The trim and split results are views into the caller's text
 * and are valid only while it lives. A byte run that does not decode counts as not white space. It
 * stays in trimmed text and words and makes is_blank false.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>

#include "platform/utf8.hpp"

namespace kelvanor::common::text {

using platform::utf8::next_code_point;

bool is_unicode_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)); }

// Combining marks, controls, format, surrogate, private-use and unassigned code points fail, and
// so do line and paragraph separators. Of the space separators only the ASCII space passes, so
// U+00A0 is not printable.
bool is_printable(char32_t code_point) {
  const auto cp = static_cast<UChar32>(code_point);
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    case U_SPACE_SEPARATOR: return code_point == ' ';
    default: return true;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // first stays at text.size() until a non-space code point is found, and last ends up one past
  // the final one. "  ab " gives first 2, last 4, so the result is "ab".
  size_t first = text.size(), last = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const auto cp = next_code_point(text, i);
    if (cp && is_unicode_white_space(*cp)) continue;
    if (first == text.size()) first = start;
    last = i;
  }
  // Empty or all-white-space text gives an empty view.
  return first == text.size() ? std::string_view{} : text.substr(first, last - first);
}

// Empty text counts as blank.
bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto cp = next_code_point(text, i);
    if (!cp || !is_unicode_white_space(*cp)) return false;
  }
  return true;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const auto cp = next_code_point(text, i);
    if (cp && is_unicode_white_space(*cp)) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  // Takes the last word when the text does not end in white space.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// Only ASCII letters, digits, '.', '_' and '-' pass, and the text must be 1 to 128 bytes long.
bool is_safe_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!safe) return false;
  }
  return true;
}

}  // namespace kelvanor::common::text
