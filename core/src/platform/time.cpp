/*
 * Converts instants between seconds-plus-nanoseconds, Unix nanosecond counts and the system clock,
 * and between instants and RFC 3339 text. Calendar work goes through the date library's day count
 * since 1970-01-01, with floor_div so that negative seconds fall on the earlier day. Formatting
 * clamps to years 0000 to 9999 before splitting into date and time of day. Parsing runs a Reader
 * over the text field by field: syntax first, then ranges, then the offset is folded in and a leap
 * second is checked in UTC.
 */
#include "platform/time.hpp"

#include <date/date.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kelvanor::platform::time {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity, where C++ division rounds toward zero: floor_div(-1, 86400) is
// -1, not 0, so one second before the epoch lands on 1969-12-31.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar, negative before it; 1970-01-02 gives
// 1.
int64_t days_from_civil(int year, unsigned month, unsigned day) {
  const date::sys_days days{date::year{year} / date::month{month} / date::day{day}};
  return days.time_since_epoch().count();
}

// The first and last instants that have an RFC 3339 text.
Instant earliest() { return {days_from_civil(0, 1, 1) * kSecondsPerDay, 0}; }
// The last nanosecond of 9999-12-31.
Instant latest() { return {days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1, 999'999'999}; }

// A cursor over the text that produces the error descriptions.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // At the end this gives '\0', which is not a digit, so a short field fails instead of reading
  // past the text.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // Exactly `count` ASCII digits; `what` names them in the error.
  TextResult<int> digits(size_t count, std::string_view what) {
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = peek();
      // The index is where the field began: pos_ - i steps back over the i digits already taken.
      // For "20x5" the year fails with i = 2 and pos_ = 2, reporting index 0.
      if (c < '0' || c > '9') return std::unexpected(fmt::format("expected {} at index {}", what, pos_ - i));
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // One of the characters in `accepted`; returns it.
  TextResult<char> one_of(std::string_view accepted, std::string_view what) {
    const char c = peek();
    // The at_end test refuses the end of text whatever `accepted` holds, since peek then gives
    // '\0'.
    if (at_end() || accepted.find(c) == std::string_view::npos) {
      return std::unexpected(fmt::format("expected {} at index {}", what, pos_));
    }
    ++pos_;
    return c;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Instant Instant::from_unix_nanos(int64_t nanos_since_epoch) {
  // Flooring keeps nanos in 0..999,999,999 for instants before the epoch: -1 ns gives seconds -1
  // and nanos 999,999,999.
  const int64_t seconds = floor_div(nanos_since_epoch, kNanosPerSecond);
  return {seconds, static_cast<uint32_t>(nanos_since_epoch - seconds * kNanosPerSecond)};
}

Instant Instant::from_sys(std::chrono::system_clock::time_point point) {
  // floor, not truncation, so a clock tick finer than a nanosecond before the epoch rounds to the
  // earlier nanosecond.
  const auto since = std::chrono::floor<std::chrono::nanoseconds>(point.time_since_epoch());
  return from_unix_nanos(since.count());
}

std::optional<int64_t> Instant::unix_nanos() const {
  int64_t scaled = 0;
  int64_t total = 0;
  // Overflow is detected instead of wrapping, which is what gives nothing outside roughly 1677 to
  // 2262.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &scaled)) return std::nullopt;
  if (__builtin_add_overflow(scaled, static_cast<int64_t>(nanos), &total)) return std::nullopt;
  return total;
}

Instant now() { return Instant::from_sys(std::chrono::system_clock::now()); }

std::optional<Instant> add_seconds(Instant instant, int64_t seconds) {
  Instant out = instant;
  // Whole seconds leave nanos untouched.
  if (__builtin_add_overflow(instant.seconds, seconds, &out.seconds)) return std::nullopt;
  return out;
}

std::string format_rfc3339(Instant instant, Fraction fraction) {
  // Uses Instant's ordering; with Shortest an instant past 9999 is written as
  // 9999-12-31T23:59:59.999999999+00:00.
  instant = std::clamp(instant, earliest(), latest());
  const int64_t days = floor_div(instant.seconds, kSecondsPerDay);
  // Always 0..86399, also before the epoch: seconds -1 gives days -1 and 86399, that is 23:59:59.
  const int64_t second_of_day = instant.seconds - days * kSecondsPerDay;
  const date::year_month_day ymd{date::sys_days{date::days{days}}};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  const uint32_t nanos = instant.nanos;
  // The fewest digits that stay exact: 250,000,000 gives ".250", 1,000 gives ".000001", 1,500
  // gives ".000001500".
  if (fraction == Fraction::Shortest && nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

TextResult<Instant> parse_rfc3339(std::string_view text) {
  Reader in(text);
  const auto fail = [](std::string message) { return std::unexpected(std::move(message)); };

  // Ranges are checked only after the whole text has been read, so "2023-13-01Tx" reports the
  // missing hour at index 11 rather than the month.
  const auto year = in.digits(4, "a 4-digit year");
  if (!year) return fail(year.error());
  if (auto c = in.one_of("-", "'-' after the year"); !c) return fail(c.error());
  const auto month = in.digits(2, "a 2-digit month");
  if (!month) return fail(month.error());
  if (auto c = in.one_of("-", "'-' after the month"); !c) return fail(c.error());
  const auto day = in.digits(2, "a 2-digit day");
  if (!day) return fail(day.error());
  if (auto c = in.one_of("Tt", "'T' between the date and the time"); !c) return fail(c.error());
  const auto hour = in.digits(2, "a 2-digit hour");
  if (!hour) return fail(hour.error());
  if (auto c = in.one_of(":", "':' after the hour"); !c) return fail(c.error());
  const auto minute = in.digits(2, "a 2-digit minute");
  if (!minute) return fail(minute.error());
  if (auto c = in.one_of(":", "':' after the minute"); !c) return fail(c.error());
  const auto second = in.digits(2, "a 2-digit second");
  if (!second) return fail(second.error());

  uint32_t nanos = 0;
  if (in.peek() == '.') {
    (void)in.one_of(".", "'.'");
    const size_t first = in.pos();
    // The first fraction digit is worth 100,000,000 ns; scale falls tenfold per digit and reaches
    // 0 after the ninth, so later digits still advance but add nothing. ".5" gives 500,000,000.
    int scale = 100'000'000;
    while (in.peek() >= '0' && in.peek() <= '9') {
      const int digit = in.peek() - '0';
      if (scale > 0) nanos += static_cast<uint32_t>(digit * scale);  // digits past nanoseconds drop
      scale /= 10;
      (void)in.one_of("0123456789", "a digit");
    }
    // A '.' with no digit after it; `first` is the index right after the dot.
    if (in.pos() == first) return fail(fmt::format("expected a digit after the decimal point at index {}", first));
  }

  int offset_seconds = 0;
  const auto zone = in.one_of("Zz+-", "'Z' or a numeric offset such as +00:00");
  if (!zone) return fail(zone.error());
  if (*zone == '+' || *zone == '-') {
    const auto offset_hour = in.digits(2, "a 2-digit offset hour");
    if (!offset_hour) return fail(offset_hour.error());
    if (auto c = in.one_of(":", "':' in the offset"); !c) return fail(c.error());
    const auto offset_minute = in.digits(2, "a 2-digit offset minute");
    if (!offset_minute) return fail(offset_minute.error());
    if (*offset_hour > 23) return fail(fmt::format("offset hour {:02} is out of range", *offset_hour));
    if (*offset_minute > 59) return fail(fmt::format("offset minute {:02} is out of range", *offset_minute));
    offset_seconds = (*offset_hour * 3600 + *offset_minute * 60) * (*zone == '-' ? -1 : 1);
  }
  if (!in.at_end()) return fail(fmt::format("unexpected text after the date-time at index {}", in.pos()));

  // Checked before building the date because an invalid month would also fail ymd.ok(), whose
  // message names the day.
  if (*month < 1 || *month > 12) return fail(fmt::format("month {:02} is out of range", *month));
  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // Checks the day against month length and leap years: 2023-02-30 fails, 2024-02-29 passes.
  if (!ymd.ok()) return fail(fmt::format("day {:02} is out of range for {:04}-{:02}", *day, *year, *month));
  if (*hour > 23) return fail(fmt::format("hour {:02} is out of range", *hour));
  if (*minute > 59) return fail(fmt::format("minute {:02} is out of range", *minute));
  // 60 passes here; whether it is a real leap second depends on the offset and is checked below.
  if (*second > 60) return fail(fmt::format("second {:02} is out of range", *second));

  // A second of 60 counts as 59 so the minute does not roll over; subtracting the offset gives
  // UTC: 10:00:00+02:00 becomes 08:00:00.
  const int64_t local = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) *
                            kSecondsPerDay +
                        *hour * 3600 + *minute * 60 + std::min(*second, 59);
  Instant instant{local - offset_seconds, nanos};
  if (*second == 60) {
    // A leap second is inserted only as the last second of a UTC day.
    if (floor_div(instant.seconds + 1, kSecondsPerDay) * kSecondsPerDay != instant.seconds + 1) {
      return fail("a leap second is only valid at 23:59:60 UTC");
    }
    // Replaces any fraction the text gave.
    instant.nanos = 999'999'999;
  }
  return instant;
}

}  // namespace kelvanor::platform::time
