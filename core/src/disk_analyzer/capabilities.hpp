#pragma once
// What this installation offers cleanup: the program's own recovery folder, the operating
// system's Trash and the open-file guard. Only the Trash entry depends on the machine; the
// document is written for users and scripts and never read back.

#include <string>
#include <vector>

#include "platform/trash.hpp"

namespace kelvanor::disk_analyzer::capabilities {

struct CapabilityStatus {
  bool available = false;
  std::string provider;
  std::string detail;
};

struct DiskPlatformCapabilities {
  std::string schema_version;
  std::string document_type;
  std::string platform;
  CapabilityStatus kelvanor_recovery;
  CapabilityStatus system_trash;
  CapabilityStatus open_file_guard;
  std::vector<std::string> notes;
};

// Never fails; looks at the Trash of the process's own environment.
DiskPlatformCapabilities disk_platform_capabilities();
DiskPlatformCapabilities disk_platform_capabilities(const platform::trash::Environment& env);

// Two-space indented JSON, keys in declaration order.
std::string to_pretty_json(const DiskPlatformCapabilities& document);

}  // namespace kelvanor::disk_analyzer::capabilities
