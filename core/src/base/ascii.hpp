#pragma once
// ASCII letters, digits, decimal numbers and hexadecimal: the one definition behind every
// case fold of extensions, schemes, digests, tokens and command words, every decimal number a
// user types, and every hexadecimal text. Only A-Z and
// a-z are folded; every other byte (UTF-8 sequences included) is left as it is, so these
// helpers are safe on bytes that are not text. Classification takes an int so that a
// reader's end-of-input marker (-1) and bytes of a signed char are never a match.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanor::common::ascii {

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_hex_digit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_alnum(int c) { return is_digit(c) || is_alpha(c); }

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_lower(std::string_view text);
void lower_in_place(std::string& text);
bool equal_ignoring_case(std::string_view a, std::string_view b);
constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string to_upper(std::string_view text);
void upper_in_place(std::string& text);

// One or more decimal digits with an optional leading "+" (leading zeros allowed), no
// greater than `max`; nothing for anything else: an empty text, a sign alone, "-", white
// space or any other character, and a value past `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max = UINT64_MAX);

// One or more ASCII decimal digits and nothing else (no sign): a number as the system writes
// it in a name or a table (process ids, counters).
bool is_digits(std::string_view text);

// The value (0 to 15) of a hexadecimal digit in either case, or -1.
constexpr int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class HexCase { Lower, Upper };
// The digit of a nibble (0 to 15).
constexpr char hex_digit(unsigned nibble, HexCase letters = HexCase::Lower) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  return (letters == HexCase::Lower ? kLower : kUpper)[nibble & 0xF];
}

// Two lowercase digits per byte.
std::string hex_encode(std::span<const uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Accepts upper- and lower-case digits; nothing for an odd length or any other character.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
// Why hex_decode refuses a text, in the words messages quote: "Odd number of digits", else
// "Invalid character 'g' at position 5" for the first character that is no digit (the
// position counts bytes from 0; a byte outside printable ASCII is shown as \xNN). Nothing
// when the text decodes.
std::optional<std::string> hex_decode_problem(std::string_view text);
// Only hexadecimal digits in either case, with `length` characters when a length is given.
bool is_hex(std::string_view text, std::optional<size_t> length = std::nullopt);
// Only the digits 0-9 and a-f (the form this engine writes), with `length` characters when
// a length is given.
bool is_lower_hex(std::string_view text, std::optional<size_t> length = std::nullopt);

}  // namespace kelvanor::common::ascii
