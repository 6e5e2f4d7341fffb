/*
 * Works on UTF-8 byte strings without copying them: each helper walks the text with
 * next_code_point, which yields nothing for an invalid sequence but still moves past it, and asks
 * ICU for character properties. Word splitting calls next_unicode_white_space_word in a loop over
 * one shared position, escape_controls is append_escaped with the Controls set, and
 * path_extension_lower lower-cases only after checking that path_extension's bytes are UTF-8, as
 * to_lower_unicode requires.
 */
#include "base/text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kelvanor::common::text {

using platform::utf8::next_code_point;

bool is_unicode_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)); }

// Combining marks are tested first, because many of them fall to the default case of the switch
// and would otherwise count as printable.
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
  // first stays at text.size() until a non-white character is seen, and last is the end of the
  // latest one; for "  ab " they end at 2 and 4, giving "ab", and an all-white text gives an empty
  // view. An invalid sequence has no code point, so it counts as content and is kept.
  size_t first = text.size(), last = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const auto cp = next_code_point(text, i);
    if (cp && is_unicode_white_space(*cp)) continue;
    if (first == text.size()) first = start;
    last = i;
  }
  return first == text.size() ? std::string_view{} : text.substr(first, last - first);
}

bool is_blank(std::string_view text) {
  // A text that starts with a letter or digit is not blank (the usual answer, without a
  // look-up of the character's properties).
  if (!text.empty() && ascii::is_alnum(text[0])) return false;
  // An invalid sequence makes the text not blank; an empty text is blank.
  for (size_t i = 0; i < text.size();) {
    const auto cp = next_code_point(text, i);
    if (!cp || !is_unicode_white_space(*cp)) return false;
  }
  return true;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (const auto word = next_unicode_white_space_word(text, pos)) words.push_back(*word);
  return words;
}

std::vector<std::string_view> split_list(std::string_view text, char separator) {
  std::vector<std::string_view> items;
  while (true) {
    const size_t end = text.find(separator);
    // substr(0, npos) takes the whole rest, so the last item is pushed before returning: "a,,b"
    // gives "a", "" and "b".
    items.push_back(trim_unicode_white_space(text.substr(0, end)));
    if (end == std::string_view::npos) return items;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string_view> next_unicode_white_space_word(std::string_view text, size_t& pos) {
  size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const size_t start = pos;
    // Scripts and commands are mostly ASCII, whose white space is tab to carriage return and
    // the space: decided here without decoding or a property look-up.
    const auto byte = static_cast<unsigned char>(text[pos]);
    bool blank;
    if (byte < 0x80) {
      ++pos;
      blank = byte == ' ' || (byte >= '\t' && byte <= '\r');
    } else {
      const auto cp = next_code_point(text, pos);
      blank = cp && is_unicode_white_space(*cp);
    }
    // word_start stays npos until the first non-blank code point, and a blank after it ends the
    // word. pos is then already past that blank, so the next call resumes after it: on "ab cd"
    // from 0 the first call returns "ab" with pos 3, the second "cd" with pos 5, the third
    // nothing. An invalid sequence is not blank and stays in the word.
    if (word_start == std::string_view::npos) {
      if (!blank) word_start = start;
    } else if (blank) {
      return text.substr(word_start, start - word_start);
    }
  }
  if (word_start == std::string_view::npos) return std::nullopt;
  return text.substr(word_start);
}

bool is_safe_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool safe = ascii::is_alnum(c) || c == '.' || c == '_' || c == '-';
    if (!safe) return false;
  }
  return true;
}

std::string to_lower_unicode(std::string_view text) {
  // A single byte of 0x80 or above sends the whole text through ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii::to_lower(text);
  }
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return lower;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  size_t end = path.size();
  // Each pass drops trailing slashes and takes the component before them; a "." moves end back to
  // its start and repeats, so "a/b/./" gives "b", while a leading "." or an empty remainder gives
  // none.
  while (true) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") return std::nullopt;
    if (component != ".") return component;
    if (start == 0) return std::nullopt;
    end = start;
  }
}

std::optional<std::string_view> path_extension(std::string_view path, LeadingDot leading_dot) {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const size_t dot = name->rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // For "a.tar.gz" the last dot gives "gz", for "name." an empty view; ".bashrc" has its dot at 0
  // and so no extension unless LeadingDot::Extension is asked for.
  if (dot == 0 && leading_dot == LeadingDot::NotAnExtension) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> path_extension_lower(std::string_view path, LeadingDot leading_dot) {
  const auto extension = path_extension(path, leading_dot);
  if (!extension || !platform::utf8::is_valid(*extension)) return std::nullopt;
  return to_lower_unicode(*extension);
}

void append_escaped(std::string& out, std::string_view text, EscapeSet set) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    // An invalid subpart of any length becomes one U+FFFD, since next_code_point moves past the
    // whole maximal subpart.
    const std::optional<char32_t> decoded = next_code_point(text, i);
    if (!decoded) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    const char32_t c = *decoded;
    const bool escaped = set == EscapeSet::Controls
                             ? c < 0x20 || (c >= 0x7F && c <= 0x9F)
                             : c == '\\' || c == '"' || c == '\t' || c == '\r' || c == '\n' || !is_printable(c);
    if (!escaped) {
      out.append(text.substr(start, i - start));
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default: {
        out += "\\u{";
        // Starting at bit 20 allows six digits, enough for U+10FFFF; leading zero digits are
        // skipped but the digit at shift 0 is always written, so 0x1B gives two digits and 0x5
        // one.
        int shift = 20;
        while (shift > 0 && (c >> shift) == 0) shift -= 4;
        for (; shift >= 0; shift -= 4) out.push_back(ascii::hex_digit(c >> shift));
        out.push_back('}');
      }
    }
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, EscapeSet::Controls);
  return out;
}

}  // namespace kelvanor::common::text
