#include "quarantine/faults.hpp"

#ifdef KELVANOR_FAULT_INJECTION

#include <vector>

namespace kelvanor::quarantine::faults {

namespace {

struct Registration {
  Point point;
  std::optional<QuarantineTransactionState> state;
  std::function<int()> action;
};

thread_local std::vector<Registration> g_registrations;

}  // namespace

std::string_view point_name(Point point) {
  switch (point) {
    case Point::StagingCreated: return "StagingCreated";
    case Point::JournalFolderCreated: return "JournalFolderCreated";
    case Point::EventPartial: return "EventPartial";
    case Point::EventFlushed: return "EventFlushed";
    case Point::EventRenamed: return "EventRenamed";
    case Point::EventDurable: return "EventDurable";
    case Point::CopyPartial: return "CopyPartial";
    case Point::CopyFlushed: return "CopyFlushed";
    case Point::MetadataWritten: return "MetadataWritten";
    case Point::BeforePublish: return "BeforePublish";
    case Point::Published: return "Published";
    case Point::BeforeSourceRemoval: return "BeforeSourceRemoval";
    case Point::SourceRemoved: return "SourceRemoved";
    case Point::BeforeRestoreRename: return "BeforeRestoreRename";
    case Point::RestoreRenamed: return "RestoreRenamed";
    case Point::ItemRemovalStarted: return "ItemRemovalStarted";
    case Point::ItemRemovalPartial: return "ItemRemovalPartial";
    case Point::ItemRemoved: return "ItemRemoved";
  }
  return "Unknown";
}

void set_fault(Point point, std::function<int()> action, std::optional<QuarantineTransactionState> state) {
  g_registrations.push_back({point, state, std::move(action)});
}

void clear_faults() { g_registrations.clear(); }

int hit(Point point, std::optional<QuarantineTransactionState> state) {
  for (const auto& r : g_registrations) {
    if (r.point != point || !r.action) continue;
    if (r.state && r.state != state) continue;
    if (const int code = r.action()) return code;
  }
  return 0;
}

}  // namespace kelvanor::quarantine::faults

#endif
