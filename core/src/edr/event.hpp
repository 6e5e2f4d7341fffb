#pragma once
// One event that an endpoint event source reports: what happened, to which process, when,
// and how severe the source judged it. The process tree keeps recent events per process; the
// event collector numbers and stores them. Copies are deep (texts and metadata included).

#include <cstdint>
#include <map>
#include <string>

#include "common/types.hpp"

namespace kelvanor::edr::event {

enum class EventCategory : uint8_t { Process = 0, File = 1, Network = 2 };

struct SystemEvent {
  std::string event_type;    // named by the source
  std::string process_name;  // the process the event belongs to
  std::string process_path;  // that process's executable
  // Further attributes; "file_action" = "write" or "create" marks a file write.
  std::map<std::string, std::string> metadata;
  uint64_t id = 0;  // sequence number; 0 until the collector assigns one
  common::types::SystemTime timestamp;  // as the source reports it
  uint32_t pid = 0;
  common::types::Severity severity = common::types::Severity::Info;
  EventCategory category = EventCategory::Process;

  bool operator==(const SystemEvent&) const = default;
};

}  // namespace kelvanor::edr::event
