#pragma once
// Random version-4 UUIDs: the identifiers of analyses, plans, journal events, quarantine
// items and the unique part of temporary file names.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanor::platform::uuid {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // "8-4-4-4-12" lowercase hexadecimal, 36 characters.
  std::string to_string() const;
  // 32 lowercase hexadecimal digits without hyphens.
  std::string to_simple() const;
  // The version nibble (4 for the ones new_v4 makes).
  int version() const { return bytes[6] >> 4; }

  auto operator<=>(const Uuid&) const = default;
};

// A fresh random UUID drawn from the cryptographically strong source (OpenSSL, with the
// kernel's getrandom as a fallback). Identifiers that could repeat or be guessed would let
// one item overwrite another, so a process that cannot draw random bytes at all stops
// rather than hand out a weak one.
Uuid new_v4();

// Reads the usual text forms: hyphenated, 32 plain digits, in braces, or with the
// "urn:uuid:" prefix; hexadecimal digits in either case. Any version is accepted.
std::optional<Uuid> parse(std::string_view text);

}  // namespace kelvanor::platform::uuid
