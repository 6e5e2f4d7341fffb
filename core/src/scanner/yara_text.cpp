#include "scanner/yara_text.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>
#include <unicode/uchar.h>

namespace kelvanor::scanner::yara::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `p` (1 to 4), or 0 with `*bad` set to the length of
// its maximal subpart (at least 1) when it is ill-formed.
size_t sequence_length(const uint8_t* p, size_t available, size_t* bad) {
  const uint8_t lead = p[0];
  if (lead < 0x80) return 1;
  size_t need = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;
  } else if (lead == 0xF0) {
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  // The second byte has the lead's own range; the later ones are plain continuation bytes.
  for (size_t k = 1; k <= need; ++k) {
    if (k >= available || p[k] < lo || p[k] > hi) {
      *bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

char32_t scalar_at(const uint8_t* p, size_t length) {
  switch (length) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

// Bytes from `i` that are ASCII, eight at a time where possible.
size_t ascii_run(const uint8_t* p, size_t i, size_t n) {
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

bool is_printable_for_literal(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    case U_SPACE_SEPARATOR: return c == ' ';
    default: return true;
  }
}

}  // namespace

std::vector<char32_t> decode_scalars(std::string_view utf8) {
  std::vector<char32_t> out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    size_t bad = 0;
    const size_t len = sequence_length(p + i, n - i, &bad);
    if (len == 0) {
      out.push_back(kReplacement);
      i += bad;
    } else {
      out.push_back(scalar_at(p + i, len));
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (true) {
    i = ascii_run(p, i, n);
    if (i >= n) return true;
    size_t bad = 0;
    const size_t len = sequence_length(p + i, n - i, &bad);
    if (len == 0) return false;
    i += len;
  }
}

std::string_view decode_lossy(std::span<const uint8_t> bytes, std::string& storage) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  // Find the first ill-formed sequence; valid text is used in place.
  size_t i = 0;
  while (true) {
    i = ascii_run(p, i, n);
    if (i >= n) return {reinterpret_cast<const char*>(p), n};
    size_t bad = 0;
    const size_t len = sequence_length(p + i, n - i, &bad);
    if (len == 0) break;
    i += len;
  }
  // Each remaining byte grows to at most three (one replacement character per bad byte); one
  // spare byte lets single bytes be written four at a time.
  storage.resize_and_overwrite(i + (n - i) * 3 + 1, [&](char* out, size_t) {
    std::memcpy(out, p, i);
    size_t o = i;
    while (i < n) {
      const uint8_t b = p[i];
      if (b >= 0xC2 && b <= 0xF4) {
        size_t bad = 0;
        const size_t len = sequence_length(p + i, n - i, &bad);
        if (len == 0) {
          std::memcpy(out + o, kReplacementUtf8.data(), 3);
          o += 3;
          i += bad;
        } else {
          std::memcpy(out + o, p + i, len);
          o += len;
          i += len;
        }
        continue;
      }
      // An ASCII byte stays, a byte that cannot start a sequence becomes U+FFFD: written
      // without a branch, since binary data mixes the two at random.
      const bool replace = b >= 0x80;
      const uint32_t piece = replace ? 0xBDBFEFU : b;  // EF BF BD in memory order
      std::memcpy(out + o, &piece, 4);
      o += replace ? 3 : 1;
      ++i;
    }
    return o;
  });
  return storage;
}

void to_decoded_offsets(std::span<const uint8_t> bytes, std::vector<uint64_t>& offsets) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  uint64_t growth = 0;  // bytes the replacements added so far
  for (uint64_t& offset : offsets) {
    const size_t target = std::min<size_t>(offset, n);
    while (i < target) {
      i = ascii_run(p, i, target);
      if (i >= target) break;
      size_t bad = 0;
      const size_t len = sequence_length(p + i, n - i, &bad);
      if (len == 0) {
        growth += 3 - bad;
        i += bad;
      } else {
        i += len;
      }
    }
    offset += growth;
  }
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim(std::string_view utf8) {
  // One forward pass: the text runs from the first to the end of the last sequence that is not
  // white space (an ill-formed byte counts as text).
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const size_t n = utf8.size();
  size_t begin = n;
  size_t end = 0;
  size_t i = 0;
  while (i < n) {
    size_t bad = 0;
    const size_t len = sequence_length(p + i, n - i, &bad);
    const size_t step = len == 0 ? bad : len;
    if (len == 0 || !is_white_space(scalar_at(p + i, len))) {
      if (begin == n) begin = i;
      end = i + step;
    }
    i += step;
  }
  if (begin == n) return utf8.substr(0, 0);
  return utf8.substr(begin, end - begin);
}

std::string char_literal(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\0': out += "\\0"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    default:
      if (is_printable_for_literal(c)) {
        append_utf8(out, c);
      } else {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
      }
  }
  out += "'";
  return out;
}

}  // namespace kelvanor::scanner::yara::text
