#include "common/clock.hpp"

#include <limits>

namespace kelvanor::common::clock {

const Clock& system_clock() {
  // Never destroyed: a query on a host thread may still read the time while exit() runs.
  static const Clock& clock = *new Clock([] { return SystemTime::now(); });
  return clock;
}

Clock fixed_clock(SystemTime at) {
  return [at] { return at; };
}

std::optional<SystemTime> add_seconds(SystemTime at, int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / SystemTime::kTicksPerSecond || seconds < kMin / SystemTime::kTicksPerSecond) {
    return std::nullopt;
  }
  const int64_t ticks = seconds * SystemTime::kTicksPerSecond;
  int64_t sum = 0;
  if (__builtin_add_overflow(at.ticks_since_1601, ticks, &sum)) return std::nullopt;
  return SystemTime{sum};
}

}  // namespace kelvanor::common::clock
