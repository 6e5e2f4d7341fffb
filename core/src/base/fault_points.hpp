#pragma once
// Test points: named steps of an operation at which a test runs an action of its own, either
// to make the step fail with an errno (the error paths) or to end the process there as a crash
// would (the crash tests of journaled operations). They exist only in a build that asks for
// them (KELVANOR_FAULT_INJECTION, which scripts/test.sh turns on); in every other build a point
// is the constant 0 and costs nothing, and no registry is compiled.
//
// A module declares its points as an enumeration in its header and marks each step:
//
//   enum class FaultPoint { AfterPathCheck, BeforeRead };
//   if (const int code = KELVANOR_FAULT(FaultPoint::AfterPathCheck)) return os_error(code);
//   // A point can be narrowed by a tag, here the journal state whose event is being written:
//   if (const int code = KELVANOR_FAULT(Point::EventPartial, state)) return fail(code);
//
// Tests register actions with kelvanor::faults::set_fault (tests/support/faults.hpp). The
// registry is per thread: an action runs only on the thread that registered it (and in a
// child forked from that thread, which is how a crash test stops an operation half-way).

#ifdef KELVANOR_FAULT_INJECTION

#include <functional>
#include <optional>
#include <type_traits>

namespace kelvanor::faults {

// What runs at a point: 0 lets the step go on, an errno makes it fail with that error. It
// may also end the process (_exit, abort).
using Action = std::function<int()>;

// A point of any module's enumeration.
struct PointId {
  const void* family = nullptr;  // one address per enumeration type
  int value = 0;
  bool operator==(const PointId&) const = default;
};

template <class E>
inline constexpr char kFamily = 0;

template <class E>
  requires std::is_enum_v<E>
PointId point_id(E point) {
  return {&kFamily<E>, static_cast<int>(point)};
}

// The errno the actions at the point ask for, or 0. An action registered with a tag runs only
// when the point is reached with that tag; one without a tag runs whatever the tag.
int hit(PointId point, std::optional<int> tag);
void set(PointId point, Action action, std::optional<int> tag);
void clear();

template <class E>
int hit_point(E point) {
  return hit(point_id(point), std::nullopt);
}
template <class E, class T>
  requires std::is_enum_v<T>
int hit_point(E point, T tag) {
  return hit(point_id(point), static_cast<int>(tag));
}

}  // namespace kelvanor::faults

#define KELVANOR_FAULT(...) ::kelvanor::faults::hit_point(__VA_ARGS__)

#else

namespace kelvanor::faults {
// No point is compiled: the step always goes on. The arguments are still taken so that the
// callers' variables count as used.
template <class... Args>
constexpr int no_point(const Args&...) {
  return 0;
}
}  // namespace kelvanor::faults

#define KELVANOR_FAULT(...) ::kelvanor::faults::no_point(__VA_ARGS__)

#endif
