#pragma once
// Actions at the test points of the engine (base/fault_points.hpp), for tests.
//
//   KELVANOR_REQUIRE_FAULTS();  // first line of a test that sets actions
//   faults::set_fault(files::FaultPoint::ReplaceRename, [] { return EIO; });
//   faults::set_fault(quarantine::faults::Point::EventPartial, die, State::Staged);  // narrowed by a tag
//   faults::clear_faults();
//
// In a build without test points (KELVANOR_FAULT_INJECTION off, the default of a plain
// configure) the calls do nothing and KELVANOR_REQUIRE_FAULTS() skips the test, so every test
// still builds.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <type_traits>

#include "base/fault_points.hpp"

namespace kelvanor::faults {

#ifdef KELVANOR_FAULT_INJECTION

#define KELVANOR_REQUIRE_FAULTS() static_cast<void>(0)

template <class E>
void set_fault(E point, Action action) {
  set(point_id(point), std::move(action), std::nullopt);
}
template <class E, class T>
  requires std::is_enum_v<T>
void set_fault(E point, Action action, T tag) {
  set(point_id(point), std::move(action), static_cast<int>(tag));
}
template <class E, class T>
void set_fault(E point, Action action, std::optional<T> tag) {
  set(point_id(point), std::move(action), tag ? std::optional<int>(static_cast<int>(*tag)) : std::nullopt);
}
inline void clear_faults() { clear(); }

#else

#define KELVANOR_REQUIRE_FAULTS() GTEST_SKIP() << "built without KELVANOR_FAULT_INJECTION"

using Action = std::function<int()>;
template <class E, class... Tag>
void set_fault(E, Action, Tag...) {}
inline void clear_faults() {}

#endif

}  // namespace kelvanor::faults
