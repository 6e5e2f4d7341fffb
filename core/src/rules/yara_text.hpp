#pragma once
// Text helpers of the rule language: rule text as scalar values, the decoding of scanned bytes
// for regular expressions, and the Unicode properties the parser relies on (from ICU, kept out
// of the public header). UTF-8 decoding itself and white space come from the shared helpers
// (base/utf8.hpp, base/text.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanor::scanner::yara::text {

// The scalar values of UTF-8 text; each maximal invalid subpart becomes one U+FFFD.
std::vector<char32_t> decode_scalars(std::string_view utf8);


// Bytes as UTF-8 text with every maximal invalid subpart replaced by U+FFFD. Returns a view of
// the input itself when it is valid UTF-8, else of `storage`.
std::string_view decode_lossy(std::span<const uint8_t> bytes, std::string& storage);

// Turns ascending offsets into `bytes`, each at the start of a well-formed character, into the
// offsets of the same characters in decode_lossy(bytes).
void to_decoded_offsets(std::span<const uint8_t> bytes, std::vector<uint64_t>& offsets);

// Letter or digit in the Unicode sense: Alphabetic, or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// A character as an escaped character literal in single quotes: 'a', '\'', '\n', '\u{7}'.
std::string char_literal(char32_t c);

}  // namespace kelvanor::scanner::yara::text
