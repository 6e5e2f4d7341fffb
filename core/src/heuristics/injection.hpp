#pragma once
// Looks for injected code in a running process, identified by its process id, from the
// memory regions of the process (protection and backing file of each) and its entry in the
// process table. It never acts and never fails: a process that ended, never existed, or whose
// regions may not be read gives no findings.
//
// The checks of check_process, in order:
//   check_rwx_regions         regions that are writable and executable at once ("rwx"):
//                             one ShellcodeInjection finding for all of them
//   check_injected_libraries  executable mappings of files in a temporary folder ("/tmp/",
//                             "/dev/shm/", "/var/tmp/") or of memory-only files ("/memfd:"),
//                             other than the program itself and, for a program run from a
//                             folder in a temporary folder (a self-mounting bundle), the
//                             files of that folder: one LibraryInjection finding per file
//   check_process_hollowing   anonymous writable-and-executable regions of more than 1 MiB in
//                             total: one Hollowing finding
//
// The sources: the process's entry in the process table (name, program) and its region list
// come from the platform layer (/proc on Linux) unless a test hands in its own. Every check
// looks the process up afresh.
//
// No state beyond the sources; usable from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"
#include "platform/memory_regions.hpp"
#include "platform/processes.hpp"

namespace kelvanor::heuristics::injection {

using common::types::SystemTime;

// One memory region as the rules see it.
struct MemoryRegion {
  std::string address_range;  // where the region lies
  std::string permissions;    // writable and executable when it contains "rwx"
  std::string path;           // backing file; empty or blank for anonymous memory
  uint64_t size = 0;

  bool operator==(const MemoryRegion&) const = default;
};

enum class InjectionType : uint8_t {
  RemoteThread = 0,        // a thread started in another process (reported by a host)
  LibraryInjection = 1,    // code mapped from a file that a program has no business loading
  ShellcodeInjection = 2,  // code in writable and executable memory
  ThreadHijack = 3,        // a running thread redirected (reported by a host)
  Hollowing = 4,           // a process whose image was replaced by code in anonymous memory
};

// The variant name ("Hollowing").
std::string_view to_string(InjectionType type);

// One finding.
struct InjectionThreat {
  std::string process_name;    // of the inspected process
  std::string source_process;  // empty in every finding of this detector
  std::string description;     // one sentence
  SystemTime detected_at;
  uint32_t source_pid = 0;  // 0 in every finding of this detector
  uint32_t pid = 0;         // the inspected process
  InjectionType injection_type = InjectionType::Hollowing;

  bool operator==(const InjectionThreat&) const = default;
};

// Where a detector reads processes and regions.
struct Sources {
  // A fresh look at one process; nothing when there is none.
  std::function<std::optional<platform::processes::ProcessEntry>(uint32_t)> process = platform::processes::read_process;
  std::shared_ptr<const platform::memory_regions::RegionSource> regions =
      platform::memory_regions::system_region_source();
};

// The rules on given regions; `now` stamps the findings.
std::optional<InjectionThreat> rwx_regions_finding(uint32_t pid, const std::string& name,
                                                   const std::vector<MemoryRegion>& regions, SystemTime now);
std::vector<InjectionThreat> injected_library_findings(uint32_t pid, const std::string& name,
                                                       const std::string& executable,
                                                       const std::vector<MemoryRegion>& regions, SystemTime now);
// More than 1 MiB of anonymous "rwx" memory in total: "Process {name} (PID {pid}) has {MB}
// MB of anonymous RWX memory, indicating possible process hollowing", MB with one decimal.
std::optional<InjectionThreat> hollowing_finding(uint32_t pid, const std::string& name,
                                                 const std::vector<MemoryRegion>& regions, SystemTime now);

// The platform's region record as the rules see it.
MemoryRegion to_rule_region(const platform::memory_regions::Region& region);

class InjectionDetector {
 public:
  InjectionDetector() = default;
  explicit InjectionDetector(Sources sources) : sources_(std::move(sources)) {}

  // The process's name from a fresh look at the process table, invalid UTF-8 replaced; "PID-"
  // and the decimal id when there is no such process.
  std::string process_name(uint32_t pid) const;
  std::vector<InjectionThreat> check_rwx_regions(uint32_t pid) const;
  std::vector<InjectionThreat> check_injected_libraries(uint32_t pid) const;
  std::optional<InjectionThreat> check_process_hollowing(uint32_t pid) const;
  // The three checks' findings, appended in order.
  std::vector<InjectionThreat> check_process(uint32_t pid) const;

 private:
  struct Subject {
    std::string name;
    std::string executable;
  };
  Subject look_up(uint32_t pid) const;
  std::vector<MemoryRegion> regions_of(uint32_t pid) const;

  Sources sources_;
};

}  // namespace kelvanor::heuristics::injection
