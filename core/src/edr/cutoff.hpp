#pragma once
// The start of a time window: a time minus an age, never before the Unix epoch, whatever the
// age (a duration longer than the time since 1970 reaches back to the epoch, not further).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>

#include "common/types.hpp"

namespace kelvanor::edr {

// `now` minus `age`, floored at the Unix epoch. A time t lies before it exactly when its tick
// count is below now's minus the age floored to whole ticks, whatever the age's sub-tick rest.
inline common::types::SystemTime cutoff_before(common::types::SystemTime now, std::chrono::nanoseconds age) {
  using common::types::SystemTime;
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, SystemTime::kTicksPerSecond>>;
  const int64_t age_ticks = std::chrono::floor<Ticks>(age).count();
  int64_t ticks = 0;
  if (__builtin_sub_overflow(now.ticks_since_1601, age_ticks, &ticks)) {
    ticks = age_ticks > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return std::max(SystemTime{ticks}, SystemTime::unix_epoch());
}

}  // namespace kelvanor::edr
