#pragma once
// Instants and their RFC 3339 text. Documents are written in UTC with the numeric offset
// "+00:00" (never "Z") and read with any offset; comparisons are between instants, exact to
// the nanosecond, whatever offsets the texts carried.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvanor::platform::time {

// A point in time with nanosecond precision. Seconds count from the Unix epoch and may be
// negative; nanos is always 0..999,999,999, so the default ordering is the order in time.
// Held as seconds and nanoseconds rather than one 64-bit nanosecond count so that every
// RFC 3339 date (years 0000 to 9999) can be represented.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  auto operator<=>(const Instant&) const = default;

  static Instant from_unix_nanos(int64_t nanos_since_epoch);
  static Instant from_sys(std::chrono::system_clock::time_point point);
  // Nanoseconds since the epoch; nothing when that does not fit a signed 64-bit value
  // (before 1677 or after 2262).
  std::optional<int64_t> unix_nanos() const;
};

// The current wall-clock time.
Instant now();

// The instant a number of whole seconds later (earlier when negative); nothing on overflow.
std::optional<Instant> add_seconds(Instant instant, int64_t seconds);

enum class Fraction {
  // 0, 3, 6 or 9 fractional digits: the fewest that hold the nanoseconds exactly, none
  // when they are zero (2026-08-01T10:15:30.250+00:00).
  Shortest,
  // Whole seconds, the sub-second part dropped (2026-08-01T10:15:30+00:00).
  None,
};

// RFC 3339 in UTC with the offset "+00:00". An instant outside the years 0000 to 9999 has
// no RFC 3339 form and is written as the nearest end of that range.
std::string format_rfc3339(Instant instant, Fraction fraction = Fraction::Shortest);

// Parses an RFC 3339 date-time with any offset ("Z", "+hh:mm", "-hh:mm"; "T" and "Z" also in
// lower case) and any number of fractional digits (those beyond nanoseconds are dropped).
// Dates are checked against the calendar. A leap second (23:59:60 in UTC) is accepted and
// read as the last nanosecond of its day, so it still orders after every other instant of
// that day and before the next. On failure the text says what is wrong and at which index
// ("expected ':' after the hour at index 13", "day 30 is out of range for 2023-02").
TextResult<Instant> parse_rfc3339(std::string_view text);

}  // namespace kelvanor::platform::time
