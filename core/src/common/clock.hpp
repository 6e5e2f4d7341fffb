#pragma once
// The source of the current time for decisions that depend on it: expiry and freshness of
// signed documents, rollout windows. Production code reads the system clock; tests hand in
// a fixed clock so that every boundary can be hit exactly.

#include <cstdint>
#include <functional>
#include <optional>

#include "common/types.hpp"

namespace kelvanor::common::clock {

using types::SystemTime;
using Clock = std::function<SystemTime()>;

// The wall clock.
const Clock& system_clock();
// A clock that always answers `at`.
Clock fixed_clock(SystemTime at);

// `at` moved by whole seconds (earlier when negative); nothing when the result does not fit.
std::optional<SystemTime> add_seconds(SystemTime at, int64_t seconds);

}  // namespace kelvanor::common::clock
