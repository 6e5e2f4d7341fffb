// The full audit of this machine's autostart locations, in its fixed order.
#include "audit/persistence.hpp"
#include "audit/persistence_registry.hpp"
#include "audit/persistence_wmi.hpp"
#include "platform/registry.hpp"
#include "platform/startup_folders.hpp"

namespace kelvanor::audit::persistence {

// Binds the live system registry and the live WMI collector; tests call the other overload with
// their own sources.
PersistenceAuditReport PersistenceAuditor::audit_default() {
  return audit_default(DefaultAuditSources{&platform::registry::system_registry(),
                                           [] { return collect_windows_wmi_snapshot(); }});
}

// The startup-folder audit creates the report and each later step appends to it. The registry is
// dereferenced, so sources.registry must not be null. complete() runs last to sort the findings
// and set is_complete from the errors.
PersistenceAuditReport PersistenceAuditor::audit_default(const DefaultAuditSources& sources) {
  PersistenceAuditReport report = audit_paths(platform::startup_folders::startup_folders());
  audit_registry_autostart_locations(*sources.registry, report);
  audit_scheduled_tasks(report);
  audit_windows_services(*sources.registry, report);
  audit_windows_wmi_subscriptions(report, sources.collect_wmi);
  report.complete();
  return report;
}

}  // namespace kelvanor::audit::persistence
