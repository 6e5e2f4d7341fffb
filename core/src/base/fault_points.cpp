// The registry of test point actions; compiled only into builds with KELVANOR_FAULT_INJECTION.
#include "base/fault_points.hpp"

#ifdef KELVANOR_FAULT_INJECTION

#include <vector>

namespace kelvanor::faults {

namespace {

struct Registration {
  PointId point;
  std::optional<int> tag;
  Action action;
};

thread_local std::vector<Registration> g_registrations;

}  // namespace

int hit(PointId point, std::optional<int> tag) {
  // By index, with the action copied: an action may register another one.
  for (size_t i = 0; i < g_registrations.size(); ++i) {
    if (g_registrations[i].point != point) continue;
    if (g_registrations[i].tag && g_registrations[i].tag != tag) continue;
    const Action action = g_registrations[i].action;
    if (!action) continue;
    if (const int code = action()) return code;
  }
  return 0;
}

void set(PointId point, Action action, std::optional<int> tag) {
  for (auto& registration : g_registrations) {
    if (registration.point == point && registration.tag == tag) {
      registration.action = std::move(action);
      return;
    }
  }
  g_registrations.push_back({point, tag, std::move(action)});
}

void clear() { g_registrations.clear(); }

}  // namespace kelvanor::faults

#endif
