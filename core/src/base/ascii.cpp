/*
 * Implements the ASCII helpers: whole-string case folding built on the header's single-character
 * folds, bounded decimal parsing, and hexadecimal encoding and decoding. hex_decode_problem
 * explains a refusal by running the same checks in the same order as hex_decode.
 */
#include "base/ascii.hpp"

#include <algorithm>

namespace kelvanor::common::ascii {

std::string to_lower(std::string_view text) {
  std::string out(text);
  lower_in_place(out);
  return out;
}

void lower_in_place(std::string& text) {
  for (char& c : text) c = to_lower(c);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  upper_in_place(out);
  return out;
}

void upper_in_place(std::string& text) {
  for (char& c : text) c = to_upper(c);
}

// Overflow is caught before it can happen. With max = 255, "255" passes (25 ≤ 25, then 5 ≤ 255 −
// 250), while "256" fails because 6 > 5. Only one leading "+" is dropped, so "++1" fails at the
// second sign, and "+" alone fails as empty.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > max / 10) return std::nullopt;
    value *= 10;
    if (digit > max - value) return std::nullopt;
    value += digit;
  }
  return value;
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first; hex_digit masks with 0xF, so passing the whole byte yields its low
    // nibble. For example, 0xA7 gives "a7".
    out[2 * i] = hex_digit(bytes[i] >> 4);
    out[2 * i + 1] = hex_digit(bytes[i]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // An empty text decodes to an empty vector, not to nothing.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "fF" gives hi 15 and lo 15, so 15 << 4 | 15 = 255.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::string> hex_decode_problem(std::string_view text) {
  // The length is checked before any character, in the same order as hex_decode, so "abg" reports
  // the odd length, not the 'g'.
  if (text.size() % 2 != 0) return std::string("Odd number of digits");
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      // A byte that starts or continues a multi-byte character is shown as its escape.
      const auto c = static_cast<unsigned char>(text[i]);
      // Example: byte 0xC3 is shown as \xc3, while a printable 'g' is shown as itself.
      const std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                                       : "\\x" + hex_encode(std::span(&c, 1));
      return "Invalid character '" + shown + "' at position " + std::to_string(i);
    }
  }
  return std::nullopt;
}

// With no length given, an empty text counts as hexadecimal.
bool is_hex(std::string_view text, std::optional<size_t> length) {
  if (length && text.size() != *length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_hex_digit(c); });
}

// Unlike is_hex, an empty text is refused.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c); });
}

bool is_lower_hex(std::string_view text, std::optional<size_t> length) {
  if (length && text.size() != *length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

}  // namespace kelvanor::common::ascii
