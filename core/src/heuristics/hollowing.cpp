/*
 * Applies the hollowing rule to a process. The rule finds hollowing when the program image appears
 * in no executable region while unlabelled anonymous memory is executable. check_process gathers
 * its inputs through the injection Sources: the process-table entry gives the name and program,
 * and the region source gives the memory map. It then hands them to hollowing_finding, stamped
 * with the current time. A missing source, a missing process or an unreadable region list ends the
 * check with no finding.
 */
#include "heuristics/hollowing.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kelvanor::heuristics::hollowing {

std::optional<ProcessHollowingThreat> hollowing_finding(uint32_t pid, const std::string& lower_name,
                                                        const std::string& image_path,
                                                        const std::vector<MemoryRegion>& regions, SystemTime now) {
  // With no program path, as for a kernel thread, nothing can be compared against the regions, so
  // there is no finding.
  if (image_path.empty()) return std::nullopt;
  bool image_is_code = false;
  uint64_t anonymous_code = 0;
  for (const MemoryRegion& region : regions) {
    if (!region.executable()) continue;
    if (region.path == image_path) image_is_code = true;
    // A labelled region ("[vdso]") is the kernel's, not code the process wrote.
    if (region.anonymous() && region.label.empty()) anonymous_code += region.size();
  }
  // A still-mapped image means a normal process, and no anonymous code means nothing replaced it,
  // so either case clears. Example: the image is mapped only read-only and 2097152 bytes of
  // anonymous memory are executable; the finding then says "2.0 MB".
  if (image_is_code || anonymous_code == 0) return std::nullopt;
  return ProcessHollowingThreat{
      .pid = pid,
      .process_name = lower_name,
      .image_path = image_path,
      .anonymous_executable_bytes = anonymous_code,
      .description = fmt::format("Process {} (PID {}) runs {:.1f} MB of anonymous executable memory while its image "
                                 "{} is not mapped as code, indicating possible process hollowing",
                                 lower_name, pid, static_cast<double>(anonymous_code) / 1048576.0,
                                 platform::utf8::to_lossy(image_path)),
      .detected_at = now};
}

std::optional<ProcessHollowingThreat> ProcessHollowingDetector::check_process(uint32_t pid) const {
  if (!sources_.process || !sources_.regions) return std::nullopt;
  const auto entry = sources_.process(pid);
  if (!entry) return std::nullopt;
  // The name is decoded lossily and then lower-cased, which is the form hollowing_finding's
  // lower_name parameter carries into the finding.
  const std::string name = common::text::to_lower_unicode(platform::utf8::to_lossy(entry->name));
  auto regions = sources_.regions->regions_of(pid);
  if (!regions) return std::nullopt;
  return hollowing_finding(pid, name, entry->executable, *regions, SystemTime::now());
}

}  // namespace kelvanor::heuristics::hollowing
