#pragma once
// The process-memory scanner behind the "memory" command.
//
// Inspecting another process's memory is not available in this build: every per-process
// inspection fails with an Unsupported error, never with a falsely clean answer. Scanning
// all processes lists the running processes, tries each, keeps the summaries of those that
// could be inspected (none here) and never fails.
//
// The scanner holds no state; one instance can be shared freely and scans run on the
// caller's thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"

namespace kelvanor::scanner::memory {

enum class MemoryThreatType { SuspiciousMemoryRegion, CodeInjection, ProcessHollowing, DylibInjection, StackPivot, HeapSpray };

// The variant name ("CodeInjection").
std::string_view to_string(MemoryThreatType type);

// One finding in a process's memory.
struct MemoryThreat {
  MemoryThreatType threat_type = MemoryThreatType::SuspiciousMemoryRegion;
  std::string description;
  common::types::Severity severity = common::types::Severity::Info;
};

// The summary of one inspected process.
struct ProcessMemoryInfo {
  uint32_t pid = 0;
  std::string name;  // "pid-" and the decimal id
  std::vector<MemoryThreat> threats;
};

// One mapped region of a process, the first thing an inspection reads.
struct MemoryRegion {
  uint64_t base_address = 0;
  uint64_t size = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
};

// The error text of every per-process inspection in this build.
inline constexpr std::string_view kInspectionUnavailable =
    "Windows process-memory inspection is not available in this build";

class MemoryScanner {
 public:
  // Always Unsupported (kInspectionUnavailable) in this build, whatever the id.
  Result<std::vector<MemoryThreat>> scan_process(uint32_t pid) const;
  // The summaries of the processes that could be inspected, in the order of the process
  // table; a process that cannot be inspected is left out, and a process table that cannot
  // be read gives no summaries.
  std::vector<ProcessMemoryInfo> scan_all_processes() const;
};

}  // namespace kelvanor::scanner::memory
