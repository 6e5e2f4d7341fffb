/*
 * Makes random version-4 UUIDs and converts UUIDs to and from text. new_v4 fills the 16 bytes
 * through fill_random and then forces the version and variant bits; to_string and to_simple write
 * the bytes as lowercase hexadecimal, with or without hyphens. parse strips a "urn:uuid:" prefix
 * or surrounding braces, then reads 32 digits, with hyphens at fixed places when 36 characters
 * remain.
 */
#include "platform/uuid.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.hpp"

namespace kelvanor::platform::uuid {

namespace {

using common::ascii::hex_value;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && common::ascii::equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// OpenSSL first; when it fails, getrandom fills the rest across partial reads, retrying on EINTR,
// and any other error aborts the process.
void fill_random(uint8_t* out, size_t len) {
  if (RAND_bytes(out, static_cast<int>(len)) == 1) return;
  size_t done = 0;
  while (done < len) {
    const ssize_t n = getrandom(out + done, len - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::fputs("kelvanor: no source of random bytes is available\n", stderr);
      std::abort();
    }
  }
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(common::ascii::hex_digit(bytes[i] >> 4));
    out.push_back(common::ascii::hex_digit(bytes[i]));
  }
  return out;
}

std::string Uuid::to_simple() const { return common::ascii::hex_encode(std::span<const uint8_t>(bytes)); }

Uuid new_v4() {
  Uuid id;
  fill_random(id.bytes.data(), id.bytes.size());
  // The masks keep the random low bits and set only the version nibble and the two variant bits.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<Uuid> parse(std::string_view text) {
  if (starts_with_ignoring_case(text, "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    // Braces are taken off only when exactly 36 characters lie between them.
    text = text.substr(1, 36);
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;

  Uuid id;
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      // With 36 characters the four hyphens and 32 digits use up the text exactly, so pos never
      // passes its end.
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(text[pos]);
    const int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

}  // namespace kelvanor::platform::uuid
