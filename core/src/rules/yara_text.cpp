#include "rules/yara_text.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>
#include <unicode/uchar.h>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kelvanor::scanner::yara::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The end of the run of ASCII bytes from `i`, looked at eight at a time, never beyond `end`.
size_t ascii_run(const uint8_t* p, size_t i, size_t end) {
  while (i + 8 <= end) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < end && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::vector<char32_t> decode_scalars(std::string_view utf8) {
  std::vector<char32_t> out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) out.push_back(platform::utf8::next_code_point(utf8, i).value_or(kReplacement));
  return out;
}

std::string_view decode_lossy(std::span<const uint8_t> bytes, std::string& storage) {
  const std::string_view input = as_chars(bytes);
  const auto error = platform::utf8::validate(input);
  if (!error) return input;  // valid text is used in place

  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = error->valid_up_to;
  // Each remaining byte grows to at most three (one replacement character per bad byte); one
  // spare byte lets single bytes be written four at a time.
  storage.resize_and_overwrite(i + (n - i) * 3 + 1, [&](char* out, size_t) {
    std::memcpy(out, p, i);
    size_t o = i;
    while (i < n) {
      const uint8_t b = p[i];
      if (b >= 0xC2 && b <= 0xF4) {
        const size_t start = i;
        if (platform::utf8::next_code_point(input, i)) {
          std::memcpy(out + o, p + start, i - start);
          o += i - start;
        } else {
          std::memcpy(out + o, kReplacementUtf8.data(), 3);
          o += 3;
        }
        continue;
      }
      // An ASCII byte stays and a byte that cannot start a sequence becomes U+FFFD, written
      // without a branch: binary data mixes the two at random.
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
  const std::string_view input = as_chars(bytes);
  size_t i = 0;
  uint64_t growth = 0;  // bytes the replacements added so far
  for (uint64_t& offset : offsets) {
    const size_t target = std::min<size_t>(offset, bytes.size());
    while (i < target) {
      i = ascii_run(bytes.data(), i, target);
      if (i >= target) break;
      const size_t start = i;
      if (!platform::utf8::next_code_point(input, i)) growth += 3 - (i - start);
    }
    offset += growth;
  }
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return common::ascii::is_alnum(static_cast<int>(c));
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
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
      if (common::text::is_printable(c)) {
        platform::utf8::append_code_point(out, c);
      } else {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
      }
  }
  out += "'";
  return out;
}

}  // namespace kelvanor::scanner::yara::text
