/*
 * Checks parsing and formatting of RFC 3339 date-times against Instant: whole seconds since
 * 1970-01-01 UTC, plus nanoseconds in [0, 1e9). Parsing turns each offset into UTC, keeps at most
 * nine fraction digits, turns a leap second into the last nanosecond of its day, and names the
 * index or value of each refusal. Formatting writes +00:00 in each case shown, with the fewest
 * exact fraction digits or with none. Further tests check that formatted texts parse back
 * unchanged, that instants order correctly across offsets, and the nanosecond-count conversions
 * and second addition.
 */
#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using kelvanor::platform::time::Fraction;
using kelvanor::platform::time::Instant;
namespace ptime = kelvanor::platform::time;

constexpr int64_t k2026 = 1'767'225'600;  // 2026-01-01T00:00:00Z

TEST(Rfc3339Test, ParsesOffsetsFractionsAndCalendarDates) {
  struct Case {
    const char* text;
    Instant expected;
  };
  // The offset is subtracted to reach UTC: 02:30 at +02:30, and 14:00 on the day before at -10:00,
  // both land on midnight at the start of 2026.
  const Case cases[] = {
      {"2026-01-01T00:00:00+00:00", {k2026, 0}},
      {"2026-01-01T00:00:00Z", {k2026, 0}},
      {"2026-01-01t00:00:00z", {k2026, 0}},
      {"2026-01-01T00:00:00-00:00", {k2026, 0}},
      {"2026-01-01T02:30:00+02:30", {k2026, 0}},
      {"2025-12-31T14:00:00-10:00", {k2026, 0}},
      {"2026-01-01T00:00:00.5Z", {k2026, 500'000'000}},
      {"2026-01-01T00:00:00.250+00:00", {k2026, 250'000'000}},
      {"2026-01-01T00:00:00.000000001Z", {k2026, 1}},
      {"2026-01-01T00:00:00.123456789999Z", {k2026, 123'456'789}},  // digits past nanoseconds drop
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"1969-12-31T23:59:59.75Z", {-1, 750'000'000}},
      {"1970-01-01T00:59:59+01:00", {-1, 0}},
      {"2024-02-29T00:00:00Z", {1'709'164'800, 0}},
      {"2000-02-29T00:00:00Z", {951'782'400, 0}},
      {"0000-01-01T00:00:00Z", {-62'167'219'200, 0}},
      {"9999-12-31T23:59:59.999999999Z", {253'402'300'799, 999'999'999}},
      // A leap second is the last nanosecond of its UTC day, whatever the offset it is written in.
      {"2016-12-31T23:59:60Z", {1'483'228'799, 999'999'999}},
      {"2016-12-31T15:59:60.5-08:00", {1'483'228'799, 999'999'999}},
  };
  // Before 1970 the seconds count down while the nanoseconds still count up:
  // 1969-12-31T23:59:59.75Z is -1 s plus 750,000,000 ns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ptime::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    // For 2016-12-31T15:59:60.5-08:00, adding 8 hours gives 23:59:60.5 UTC. The whole leap second,
    // its half included, becomes 1,483,228,799 s plus 999,999,999 ns.
    EXPECT_EQ(parsed->seconds, c.expected.seconds);
    EXPECT_EQ(parsed->nanos, c.expected.nanos);
  }
}

TEST(Rfc3339Test, ComparesInstantsAcrossOffsetsExactly) {
  const auto parse = [](const char* text) { return *ptime::parse_rfc3339(text); };
  // 10:00 at +02:00 is 08:00 UTC, so it comes before 08:30Z and equals 08:00Z.
  EXPECT_LT(parse("2026-03-01T10:00:00+02:00"), parse("2026-03-01T08:30:00Z"));
  EXPECT_EQ(parse("2026-03-01T10:00:00+02:00"), parse("2026-03-01T08:00:00Z"));
  EXPECT_LT(parse("2026-03-01T08:00:00.000000001Z"), parse("2026-03-01T08:00:00.000000002Z"));
  EXPECT_LT(parse("1969-12-31T23:59:59.9Z"), parse("1970-01-01T00:00:00Z"));
  // The leap second sorts after .999 of the second before it and before the first instant of the
  // next day.
  EXPECT_LT(parse("2016-12-31T23:59:59.999Z"), parse("2016-12-31T23:59:60Z"));
  EXPECT_LT(parse("2016-12-31T23:59:60Z"), parse("2017-01-01T00:00:00Z"));
}

TEST(Rfc3339Test, RefusesMalformedTextsWithAReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The index is where the text stops matching. In "2026-01-01T00:00:00+0000", "+00" takes indices
  // 19 to 21, so index 22 should be ':'. Range errors name the value as written, such as month 00,
  // and give no index.
  const Case cases[] = {
      {"", "expected a 4-digit year at index 0"},
      {" 2026-01-01T00:00:00Z", "expected a 4-digit year at index 0"},
      {"26-01-01T00:00:00Z", "expected a 4-digit year at index 0"},
      {"2026/01/01T00:00:00Z", "expected '-' after the year at index 4"},
      {"2026-1-01T00:00:00Z", "expected a 2-digit month at index 5"},
      {"2026-01-01", "expected 'T' between the date and the time at index 10"},
      {"2026-01-01 00:00:00Z", "expected 'T' between the date and the time at index 10"},
      {"2026-01-01T00:00Z", "expected ':' after the minute at index 16"},
      {"2026-01-01T00:00:00", "expected 'Z' or a numeric offset such as +00:00 at index 19"},
      {"2026-01-01T00:00:00.Z", "expected a digit after the decimal point at index 20"},
      {"2026-01-01T00:00:00+0000", "expected ':' in the offset at index 22"},
      {"2026-01-01T00:00:00+01", "expected ':' in the offset at index 22"},
      {"2026-01-01T00:00:00Z ", "unexpected text after the date-time at index 20"},
      {"2026-01-01T00:00:00+00:00Z", "unexpected text after the date-time at index 25"},
      {"2026-13-01T00:00:00Z", "month 13 is out of range"},
      {"2026-00-01T00:00:00Z", "month 00 is out of range"},
      {"2026-01-00T00:00:00Z", "day 00 is out of range for 2026-01"},
      {"2023-02-29T00:00:00Z", "day 29 is out of range for 2023-02"},
      {"1900-02-29T00:00:00Z", "day 29 is out of range for 1900-02"},
      {"2026-04-31T00:00:00Z", "day 31 is out of range for 2026-04"},
      {"2026-01-01T24:00:00Z", "hour 24 is out of range"},
      {"2026-01-01T00:60:00Z", "minute 60 is out of range"},
      {"2026-01-01T00:00:61Z", "second 61 is out of range"},
      {"2026-01-01T00:00:00+24:00", "offset hour 24 is out of range"},
      {"2026-01-01T00:00:00+00:60", "offset minute 60 is out of range"},
      {"2016-12-31T23:59:60+01:00", "a leap second is only valid at 23:59:60 UTC"},
      {"2016-06-30T12:00:60Z", "a leap second is only valid at 23:59:60 UTC"},
  };
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one and is
  // accepted above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 23:59:60 at +01:00 is 22:59:60 UTC, so it is refused just as a leap second at noon is.
    const auto parsed = ptime::parse_rfc3339(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.reason);
  }
}

TEST(Rfc3339Test, FormatsUtcWithTheFewestExactFractionDigits) {
  struct Case {
    Instant instant;
    const char* shortest;
    const char* whole;
  };
  // The fraction is written in groups of three digits, with the fewest groups that keep the value
  // exact: 120,000,000 ns gives .120, 250,000 ns gives .000250, and 1 ns gives .000000001.
  // Fraction::None drops the fraction. 36,930 s is 10 h 15 min 30 s.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00+00:00"},
      {{k2026 + 36930, 250'000'000}, "2026-01-01T10:15:30.250+00:00", "2026-01-01T10:15:30+00:00"},
      {{k2026, 120'000'000}, "2026-01-01T00:00:00.120+00:00", "2026-01-01T00:00:00+00:00"},
      {{k2026, 250'000}, "2026-01-01T00:00:00.000250+00:00", "2026-01-01T00:00:00+00:00"},
      {{k2026, 123'456'700}, "2026-01-01T00:00:00.123456700+00:00", "2026-01-01T00:00:00+00:00"},
      {{k2026, 1}, "2026-01-01T00:00:00.000000001+00:00", "2026-01-01T00:00:00+00:00"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500+00:00", "1969-12-31T23:59:59+00:00"},
      {{1'709'164'800 + 86399, 0}, "2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59+00:00"},
      // Beyond the years RFC 3339 can write: the nearest end of the range.
      {{std::numeric_limits<int64_t>::max(), 0}, "9999-12-31T23:59:59.999999999+00:00", "9999-12-31T23:59:59+00:00"},
      {{std::numeric_limits<int64_t>::min(), 0}, "0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortest);
    EXPECT_EQ(ptime::format_rfc3339(c.instant), c.shortest);
    EXPECT_EQ(ptime::format_rfc3339(c.instant, Fraction::None), c.whole);
  }
}

TEST(Rfc3339Test, FormattedTextsParseBackToTheSameInstant) {
  // Instants spread over the whole range, with every fraction length.
  for (int64_t seconds = -62'167'219'200; seconds < 253'402'300'799; seconds += 7'777'777'777) {
    // A step of 7,777,777,777 s, about 246 years, gives about 41 instants from year 0 to year
    // 9999. The five nanosecond values need 0, 3, 6, 9 and 9 fraction digits.
    for (uint32_t nanos : {0u, 5'000'000u, 5'000u, 5u, 999'999'999u}) {
      const Instant instant{seconds, nanos};
      const auto text = ptime::format_rfc3339(instant);
      const auto back = ptime::parse_rfc3339(text);
      ASSERT_TRUE(back) << text << ": " << back.error();
      EXPECT_EQ(*back, instant) << text;
    }
  }
}

TEST(InstantTest, ConvertsNanosecondCountsAndAddsSeconds) {
  // A negative count borrows one second: -1 ns is -1 s plus 999,999,999 ns.
  EXPECT_EQ(Instant::from_unix_nanos(-1), (Instant{-1, 999'999'999}));
  EXPECT_EQ(Instant::from_unix_nanos(1'500'000'000), (Instant{1, 500'000'000}));
  EXPECT_EQ((Instant{-1, 999'999'999}).unix_nanos(), -1);
  // unix_nanos fails when seconds times 1e9 plus the nanoseconds leaves the int64 range, and year
  // 0 lies far below its minimum.
  EXPECT_FALSE((Instant{-62'167'219'200, 0}).unix_nanos());
  EXPECT_FALSE((Instant{9'223'372'036, 854'775'808}).unix_nanos());
  // The int64 maximum is 9,223,372,036,854,775,807 ns, so 9,223,372,036 s with 854,775,807 ns is
  // the last instant that fits; one nanosecond more fails.
  EXPECT_EQ((Instant{9'223'372'036, 854'775'807}).unix_nanos(), std::numeric_limits<int64_t>::max());

  EXPECT_EQ(ptime::add_seconds({k2026, 7}, 86'400), (Instant{k2026 + 86'400, 7}));
  // add_seconds fails instead of wrapping: max - 1 plus 2 passes the int64 maximum.
  EXPECT_FALSE(ptime::add_seconds({std::numeric_limits<int64_t>::max() - 1, 0}, 2));

  const auto now = ptime::now();
  EXPECT_GT(now, *ptime::parse_rfc3339("2024-01-01T00:00:00Z"));
  // now() must lie after 2024 began, and its nanoseconds must stay below one second.
  EXPECT_LT(now.nanos, 1'000'000'000u);
}

}  // namespace
