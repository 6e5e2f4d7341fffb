/*
 * Maps each interruption point of the quarantine's crash tests to its enumerator's own spelling,
 * so that a point can be named in test output.
 */
#include "quarantine/faults.hpp"

namespace kelvanor::quarantine::faults {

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
    case Point::RestoreCopyExamined: return "RestoreCopyExamined";
    case Point::ItemRemovalStarted: return "ItemRemovalStarted";
    case Point::ItemRemovalPartial: return "ItemRemovalPartial";
    case Point::ItemRemoved: return "ItemRemoved";
  }
  // This is reached only for a value outside the listed enumerators, such as one cast from an
  // integer. The switch names every enumerator, so a point added without a name here is left with
  // no return inside the switch.
  return "Unknown";
}

}  // namespace kelvanor::quarantine::faults
