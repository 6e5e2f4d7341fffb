#pragma once
// UTF-8 checks and conversions: the one UTF-8 decoder of the engine. Linux paths and file
// contents are bytes; documents, messages and JSON need text, so every conversion either
// refuses with a precise reason or replaces what is not UTF-8 with U+FFFD, never guessing an
// encoding. These helpers make no system call: they belong to the base layer beside the
// error type, and any layer may use them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanor::platform::utf8 {

// The first place where bytes stop being UTF-8.
struct Utf8Error {
  // Bytes before this index are valid UTF-8.
  size_t valid_up_to = 0;
  // Length of the invalid sequence starting there (1 to 3 bytes); absent when the input
  // ends in the middle of a sequence that could still have been valid.
  std::optional<size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string message() const;
  bool operator==(const Utf8Error&) const = default;
};

// The length (1 to 4) of the well-formed sequence at the start of `p`, or minus the length of
// the maximal invalid subpart there (also when the input ends inside a sequence that could
// still have been valid). `available` must be at least 1. Well-formed means Unicode table
// 3-7: the second byte's range depends on the lead, which excludes overlong forms,
// surrogates and values above U+10FFFF. Inline because tokenizers call it per sequence.
inline int sequence_length(const unsigned char* p, size_t available) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  int need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead == 0xE0) {
    need = 3, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 3;
  } else if (lead == 0xED) {
    need = 3, high = 0x9F;
  } else if (lead == 0xF0) {
    need = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 4;
  } else if (lead == 0xF4) {
    need = 4, high = 0x8F;
  } else {
    return -1;  // a continuation byte, C0, C1 or F5..FF cannot start a sequence
  }
  for (int k = 1; k < need; ++k) {
    if (static_cast<size_t>(k) >= available) return -k;
    const unsigned char b = p[k];
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return -k;
  }
  return need;
}

// The bytes a sequence led by `lead` takes when it is well-formed; 1 for ASCII and for a
// byte that cannot lead one. A streaming reader makes this many bytes available first.
constexpr int expected_sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Nothing when the bytes are valid UTF-8 (well-formed: no overlong forms, no surrogates,
// nothing above U+10FFFF).
std::optional<Utf8Error> validate(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return !validate(bytes).has_value(); }

// Decodes the code point at byte index `i` and moves `i` past it. An invalid sequence gives
// nothing and moves `i` past its maximal invalid subpart (at least one byte). `i` must be
// below bytes.size().
std::optional<char32_t> next_code_point(std::string_view bytes, size_t& i);

// Appends the UTF-8 form of a code point (a surrogate or a value above U+10FFFF is the
// caller's mistake and is written as U+FFFD).
void append_code_point(std::string& out, char32_t code_point);

// The bytes as UTF-8 with every maximal invalid subpart replaced by U+FFFD (the Unicode
// "substitution of maximal subparts" practice, as common decoders do).
std::string to_lossy(std::string_view bytes);

// UTF-16 units (the other platform's names and registry texts) as UTF-8, each unpaired
// surrogate replaced by U+FFFD.
std::string from_utf16_lossy(std::u16string_view units);
// UTF-8 text as UTF-16 units, each maximal invalid subpart replaced by U+FFFD.
std::u16string to_utf16(std::string_view text);

// The path's bytes as text, each invalid sequence replaced by U+FFFD: for messages and
// documents that must stay valid UTF-8.
std::string path_to_utf8_lossy(const std::filesystem::path& path);
// The path's bytes when they are valid UTF-8, else nothing.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

}  // namespace kelvanor::platform::utf8
