#pragma once
// Looks for a hollowed process: one whose program image is no longer mapped as code while it
// runs code from anonymous memory, as when a process is started suspended, its image unmapped
// and foreign code written in its place. The judgement uses the process's entry in the
// process table (its program) and its memory regions. It never acts and never fails: a
// process that ended, never existed, has no program (a kernel thread) or whose regions may
// not be read gives no finding.
//
// The finding: "Process {name} (PID {pid}) runs {MB} MB of anonymous executable memory while
// its image {program} is not mapped as code, indicating possible process hollowing", the name
// lower-cased and MB with one decimal.
//
// No state beyond the sources; usable from any thread. Each check looks the process up afresh.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "heuristics/injection.hpp"
#include "platform/memory_regions.hpp"

namespace kelvanor::heuristics::hollowing {

using common::types::SystemTime;

// The region record of this detector: the platform's own, whose executable flag and backing
// file the rule reads.
using MemoryRegion = platform::memory_regions::Region;

struct ProcessHollowingThreat {
  uint32_t pid = 0;
  std::string process_name;  // lower case
  std::string image_path;    // the program that should be mapped
  uint64_t anonymous_executable_bytes = 0;
  std::string description;
  SystemTime detected_at;

  bool operator==(const ProcessHollowingThreat&) const = default;
};

// The rule on a given process and regions.
std::optional<ProcessHollowingThreat> hollowing_finding(uint32_t pid, const std::string& lower_name,
                                                        const std::string& image_path,
                                                        const std::vector<MemoryRegion>& regions, SystemTime now);

class ProcessHollowingDetector {
 public:
  ProcessHollowingDetector() = default;
  explicit ProcessHollowingDetector(injection::Sources sources) : sources_(std::move(sources)) {}

  std::optional<ProcessHollowingThreat> check_process(uint32_t pid) const;

 private:
  injection::Sources sources_;
};

}  // namespace kelvanor::heuristics::hollowing
