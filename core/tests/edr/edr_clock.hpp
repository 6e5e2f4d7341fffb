#pragma once
// The time the event tests start at and a clock they move by hand, so that ages and window
// edges can be set to the tick.

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/clock.hpp"
#include "common/types.hpp"

namespace kelvanor::testing::edr {

using kelvanor::common::types::SystemTime;

inline constexpr int64_t kTicksPerSecond = SystemTime::kTicksPerSecond;
inline const SystemTime kStart = *SystemTime::from_unix(1'700'000'000, 0);

struct ManualClock {
  std::shared_ptr<SystemTime> now = std::make_shared<SystemTime>(kStart);
  kelvanor::common::clock::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance_ticks(int64_t ticks) const { now->ticks_since_1601 += ticks; }
  void advance(std::chrono::seconds s) const { advance_ticks(s.count() * kTicksPerSecond); }
  SystemTime at(std::chrono::seconds offset) const {
    return SystemTime{now->ticks_since_1601 + offset.count() * kTicksPerSecond};
  }
};

}  // namespace kelvanor::testing::edr
