/*
 * Builds the memory scanner on a region listing that fails with Unsupported for every id, so each
 * per-process inspection fails with that same error.
 */
#include "scanner/memory.hpp"

#include <fmt/format.h>

#include "platform/processes.hpp"

namespace kelvanor::scanner::memory {
namespace {

Result<std::vector<MemoryRegion>> list_regions(uint32_t /*pid*/) {
  return KelvanorError::Unsupported(std::string(kInspectionUnavailable));
}

// Reads the regions first; without them nothing can be judged, so their failure is the
// inspection's.
Result<ProcessMemoryInfo> inspect(uint32_t pid) {
  auto regions = list_regions(pid);
  if (!regions) return regions.error();
  return ProcessMemoryInfo{pid, fmt::format("pid-{}", pid), {}};
}

}  // namespace

// The return after the switch covers values outside the enumerators, which the switch does not
// match.
std::string_view to_string(MemoryThreatType type) {
  switch (type) {
    case MemoryThreatType::SuspiciousMemoryRegion: return "SuspiciousMemoryRegion";
    case MemoryThreatType::CodeInjection: return "CodeInjection";
    case MemoryThreatType::ProcessHollowing: return "ProcessHollowing";
    case MemoryThreatType::DylibInjection: return "DylibInjection";
    case MemoryThreatType::StackPivot: return "StackPivot";
    case MemoryThreatType::HeapSpray: return "HeapSpray";
  }
  return "SuspiciousMemoryRegion";
}

Result<std::vector<MemoryThreat>> MemoryScanner::scan_process(uint32_t pid) const {
  auto info = inspect(pid);
  if (!info) return info.error();
  return std::move(info->threats);
}

std::vector<ProcessMemoryInfo> MemoryScanner::scan_all_processes() const {
  std::vector<ProcessMemoryInfo> summaries;
  auto ids = platform::processes::list_process_ids();
  // A process table that cannot be read gives an empty list, not an error.
  if (!ids) return summaries;
  for (const uint32_t pid : *ids) {
    auto info = inspect(pid);
    // A process whose inspection fails is dropped without a trace; the others keep the order of
    // the id list.
    if (info) summaries.push_back(std::move(*info));
  }
  return summaries;
}

}  // namespace kelvanor::scanner::memory
