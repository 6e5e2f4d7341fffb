#pragma once
// UTF-8 checks and conversions. Linux paths and file contents are bytes; documents, messages
// and JSON need text, so every conversion either refuses with a precise reason or replaces
// what is not UTF-8 with U+FFFD, never guessing an encoding.

#include <cstddef>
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

// The path's bytes as text, each invalid sequence replaced by U+FFFD: for messages and
// documents that must stay valid UTF-8.
std::string path_to_utf8_lossy(const std::filesystem::path& path);
// The path's bytes when they are valid UTF-8, else nothing.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

}  // namespace kelvanor::platform::utf8
