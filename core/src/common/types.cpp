/*
 * Enumeration names come from the JSON word tables, so the text form and the serialised form are
 * the same word. SystemTime holds signed 64-bit 100-nanosecond ticks since 1601. It converts from
 * and to Unix seconds plus nanoseconds, and any result that would overflow becomes nothing
 * instead.
 */
#include "common/types.hpp"

#include <chrono>
#include <cstdint>

#include "common/types_json.hpp"

namespace kelvanor::common::types {

std::string_view to_string(ThreatCategory v) { return json::word_of(v); }
std::string_view to_string(Severity v) { return json::word_of(v); }
std::string_view to_string(DetectionMethod v) { return json::word_of(v); }
std::string_view to_string(Action v) { return json::word_of(v); }
std::string_view to_string(ArchiveFormat v) { return json::word_of(v); }
std::string_view to_string(Direction v) { return json::word_of(v); }
std::string_view to_string(Protocol v) { return json::word_of(v); }
std::string_view to_string(RuleAction v) { return json::word_of(v); }
std::string_view to_string(HeuristicLevel v) { return json::word_of(v); }

SystemTime SystemTime::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The cast truncates toward zero, and a clock before 1970 gives negative ticks.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(since_epoch);
  return {kUnixEpochTicks + ticks.count()};
}

std::optional<SystemTime> SystemTime::from_unix(uint64_t secs, uint32_t nanos) {
  // Nanoseconds of a second or more carry into secs. 2,500,000,000 nanoseconds add 2 seconds and
  // leave 500,000,000, which is 5,000,000 ticks.
  const uint64_t carry = nanos / 1'000'000'000u;
  if (secs > UINT64_MAX - carry) return std::nullopt;
  secs += carry;
  nanos %= 1'000'000'000u;
  // Both the whole seconds and the sub-second ticks must fit beside the 1601 offset.
  const int64_t room = INT64_MAX - kUnixEpochTicks;
  // Checked before the multiplication so that whole cannot overflow.
  if (secs > static_cast<uint64_t>(room / kTicksPerSecond)) return std::nullopt;
  const int64_t whole = static_cast<int64_t>(secs) * kTicksPerSecond;
  const int64_t sub = static_cast<int64_t>(nanos / 100);
  if (sub > room - whole) return std::nullopt;
  return SystemTime{kUnixEpochTicks + whole + sub};
}

std::optional<uint64_t> SystemTime::unix_secs() const {
  // Times before the Unix epoch have no Unix seconds.
  if (ticks_since_1601 < kUnixEpochTicks) return std::nullopt;
  return static_cast<uint64_t>((ticks_since_1601 - kUnixEpochTicks) / kTicksPerSecond);
}

uint32_t SystemTime::unix_subsec_nanos() const {
  // The remainder is negative before 1970 because % truncates toward zero. Adding a second counts
  // forward within the second, so one tick before the epoch gives the last tick of its second.
  const int64_t rem = (ticks_since_1601 - kUnixEpochTicks) % kTicksPerSecond;
  return static_cast<uint32_t>((rem < 0 ? rem + kTicksPerSecond : rem) * 100);
}

}  // namespace kelvanor::common::types
