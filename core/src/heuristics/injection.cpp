/*
 * Implements the three injection rules and the detector that feeds them. Each check_* method looks
 * the process up through the Sources to get its name and program. It converts the platform's
 * region list into MemoryRegion records and passes both to a free rule function with the current
 * time. The rules read only permission strings, paths and sizes. The helpers in the anonymous
 * namespace decide what counts as rwx, executable or anonymous, and `finding` fills the fields
 * shared by every finding. check_process runs the checks in a fixed order and concatenates their
 * results; each check does its own look-up.
 */
#include "heuristics/injection.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kelvanor::heuristics::injection {
namespace {

// The hollowing rule needs strictly more than this, and its message divides the total by this
// value to give MB.
constexpr uint64_t kHollowingThresholdBytes = 1'048'576;
// Where a program has no business loading code from.
constexpr std::array<std::string_view, 4> kInjectedCodeLocations = {"/tmp/", "/dev/shm/", "/var/tmp/", "/memfd:"};

// The three letters must be adjacent, as in a "rwxp" permission string; "r-x" or "rw-" does not
// count.
bool is_rwx(const MemoryRegion& region) { return region.permissions.find("rwx") != std::string::npos; }
bool is_executable(const MemoryRegion& region) { return region.permissions.find('x') != std::string::npos; }
// Blank rather than only empty: a path of white space alone also counts as anonymous memory.
bool is_anonymous(const MemoryRegion& region) { return common::text::is_blank(region.path); }

// The folder a program run from a temporary folder brings its own libraries in: the first
// folder below that temporary folder ("/tmp/.mount_app/" for "/tmp/.mount_app/usr/bin/app",
// as self-mounting application bundles run). Empty for a program elsewhere or directly in it.
std::string own_bundle(std::string_view executable) {
  for (const std::string_view location : kInjectedCodeLocations) {
    // An entry that does not end in '/' names no folder, so it cannot hold a bundle and is
    // skipped.
    if (!executable.starts_with(location) || location.back() != '/') continue;
    const auto slash = executable.find('/', location.size());
    // Example: for "/tmp/.mount_app/usr/bin/app" the search starts at index 5 and finds the slash
    // after ".mount_app", giving "/tmp/.mount_app/". For "/tmp/app" there is no later slash, so no
    // bundle.
    if (slash != std::string_view::npos) return std::string(executable.substr(0, slash + 1));
  }
  return {};
}

// Every finding of this detector has no source process and source pid 0.
InjectionThreat finding(uint32_t pid, const std::string& name, std::string description, InjectionType type,
                        SystemTime now) {
  return InjectionThreat{.process_name = name,
                         .source_process = {},
                         .description = std::move(description),
                         .detected_at = now,
                         .source_pid = 0,
                         .pid = pid,
                         .injection_type = type};
}

}  // namespace

std::string_view to_string(InjectionType type) {
  switch (type) {
    case InjectionType::RemoteThread: return "RemoteThread";
    case InjectionType::LibraryInjection: return "LibraryInjection";
    case InjectionType::ShellcodeInjection: return "ShellcodeInjection";
    case InjectionType::ThreadHijack: return "ThreadHijack";
    case InjectionType::Hollowing: return "Hollowing";
  }
  // Reached only for a value outside the enumerators, which then reads as the last variant.
  return "Hollowing";
}

MemoryRegion to_rule_region(const platform::memory_regions::Region& region) {
  return MemoryRegion{region.address_range(), region.permissions, region.path, region.size()};
}

std::optional<InjectionThreat> rwx_regions_finding(uint32_t pid, const std::string& name,
                                                   const std::vector<MemoryRegion>& regions, SystemTime now) {
  size_t count = 0;
  uint64_t total = 0;
  const MemoryRegion* first = nullptr;
  for (const MemoryRegion& region : regions) {
    if (!is_rwx(region)) continue;
    // The first rwx region in list order supplies the address shown in the message; the count and
    // the byte total cover all rwx regions.
    if (first == nullptr) first = &region;
    ++count;
    total += region.size;
  }
  // However many rwx regions there are, at most one finding results.
  if (first == nullptr) return std::nullopt;
  return finding(pid, name,
                 fmt::format("Process {} (PID {}) has {} writable and executable memory region(s) of {} bytes in "
                             "total, the first at {}, where injected code is often placed",
                             name, pid, count, total, first->address_range),
                 InjectionType::ShellcodeInjection, now);
}

std::vector<InjectionThreat> injected_library_findings(uint32_t pid, const std::string& name,
                                                       const std::string& executable,
                                                       const std::vector<MemoryRegion>& regions, SystemTime now) {
  std::vector<InjectionThreat> findings;
  std::set<std::string> reported;
  const std::string bundle = own_bundle(executable);
  for (const MemoryRegion& region : regions) {
    // The program's own file is skipped, and so are mappings that are not executable or are
    // anonymous; anonymous code is left to the other two rules.
    if (!is_executable(region) || is_anonymous(region) || region.path == executable) continue;
    // Files inside the program's own bundle folder are its own libraries, not injected ones.
    if (!bundle.empty() && region.path.starts_with(bundle)) continue;
    const bool suspicious = std::ranges::any_of(
        kInjectedCodeLocations, [&region](std::string_view location) { return region.path.starts_with(location); });
    // `reported` keeps the result to one finding per path even when a file is mapped in several
    // executable regions, since insert yields false for a repeat.
    if (!suspicious || !reported.insert(region.path).second) continue;
    findings.push_back(finding(pid, name,
                               fmt::format("Process {} (PID {}) runs code mapped from {}, a location that injected "
                                           "libraries are loaded from",
                                           name, pid, platform::utf8::to_lossy(region.path)),
                               InjectionType::LibraryInjection, now));
  }
  return findings;
}

std::optional<InjectionThreat> hollowing_finding(uint32_t pid, const std::string& name,
                                                 const std::vector<MemoryRegion>& regions, SystemTime now) {
  uint64_t total = 0;
  for (const MemoryRegion& region : regions) {
    // This rule counts only anonymous rwx memory and does not look at whether the program image is
    // still mapped.
    if (is_rwx(region) && is_anonymous(region)) total += region.size;
  }
  // Exactly 1 MiB gives nothing. Example: 3145728 bytes gives "3.0 MB" in the message.
  if (total <= kHollowingThresholdBytes) return std::nullopt;
  return finding(pid, name,
                 fmt::format("Process {} (PID {}) has {:.1f} MB of anonymous RWX memory, indicating possible process "
                             "hollowing",
                             name, pid, static_cast<double>(total) / static_cast<double>(kHollowingThresholdBytes)),
                 InjectionType::Hollowing, now);
}

InjectionDetector::Subject InjectionDetector::look_up(uint32_t pid) const {
  if (sources_.process) {
    // The name is decoded lossily. With no process function or no entry, the name becomes "PID-"
    // plus the id and the program is empty, so no file is excluded as the program's own and no
    // bundle applies.
    if (auto entry = sources_.process(pid)) return {platform::utf8::to_lossy(entry->name), entry->executable};
  }
  return {fmt::format("PID-{}", pid), {}};
}

std::vector<MemoryRegion> InjectionDetector::regions_of(uint32_t pid) const {
  std::vector<MemoryRegion> regions;
  // A missing region source or an unreadable list yields an empty list, which every rule treats as
  // nothing found.
  if (!sources_.regions) return regions;
  auto listed = sources_.regions->regions_of(pid);
  if (!listed) return regions;
  regions.reserve(listed->size());
  for (const auto& region : *listed) regions.push_back(to_rule_region(region));
  return regions;
}

std::string InjectionDetector::process_name(uint32_t pid) const { return look_up(pid).name; }

std::vector<InjectionThreat> InjectionDetector::check_rwx_regions(uint32_t pid) const {
  const Subject subject = look_up(pid);
  // Each check takes the time separately, so the findings of one check_process call can carry
  // slightly different stamps.
  auto found = rwx_regions_finding(pid, subject.name, regions_of(pid), SystemTime::now());
  if (!found) return {};
  return {std::move(*found)};
}

std::vector<InjectionThreat> InjectionDetector::check_injected_libraries(uint32_t pid) const {
  const Subject subject = look_up(pid);
  return injected_library_findings(pid, subject.name, subject.executable, regions_of(pid), SystemTime::now());
}

std::optional<InjectionThreat> InjectionDetector::check_process_hollowing(uint32_t pid) const {
  const Subject subject = look_up(pid);
  return hollowing_finding(pid, subject.name, regions_of(pid), SystemTime::now());
}

std::vector<InjectionThreat> InjectionDetector::check_process(uint32_t pid) const {
  // The order here is the order of the returned findings: rwx, then libraries, then hollowing.
  std::vector<InjectionThreat> findings = check_rwx_regions(pid);
  for (auto& f : check_injected_libraries(pid)) findings.push_back(std::move(f));
  if (auto hollowing = check_process_hollowing(pid)) findings.push_back(std::move(*hollowing));
  return findings;
}

}  // namespace kelvanor::heuristics::injection
