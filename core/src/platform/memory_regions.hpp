#pragma once
// The memory regions of a running process: where each mapping lies, its protection and what
// backs it. The injection and hollowing detectors judge a process by them.
//
// On Linux the kernel lists them in /proc/<pid>/maps, one line per region:
//   "7f3a1c000000-7f3a1c021000 rwxp 00000000 00:00 0                  /path/of/file"
// Reading another user's process needs the right to trace it; without it the kernel refuses
// (an error here, never a falsely empty list). The file is read under a byte limit: the
// kernel caps a process at about 65,000 regions, far below it.
//
// The source is an interface so that the detectors' rules can be driven with given regions.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::platform::memory_regions {

// One mapped region.
struct Region {
  uint64_t start = 0;
  uint64_t end = 0;  // one past the last byte
  // Four letters: "r", "w", "x" or "-" in that order, then "p" (private) or "s" (shared).
  std::string permissions;
  // The backing file; empty for anonymous memory.
  std::string path;
  // The kernel's name of an anonymous region ("[heap]", "[stack]", "[vdso]"); empty otherwise.
  std::string label;

  uint64_t size() const { return end - start; }
  bool executable() const { return permissions.size() >= 3 && permissions[2] == 'x'; }
  bool anonymous() const { return path.empty(); }
  // "7f3a1c000000-7f3a1c021000": the kernel's own notation of the range.
  std::string address_range() const;

  bool operator==(const Region&) const = default;
};

class RegionSource {
 public:
  virtual ~RegionSource() = default;
  // The regions of a process in ascending address order. Errors: the process ended or never
  // existed, or its regions may not be read (Io).
  virtual Result<std::vector<Region>> regions_of(uint32_t pid) const = 0;
};

// The kernel's lists under a table laid out like /proc.
class ProcMapsSource final : public RegionSource {
 public:
  explicit ProcMapsSource(std::filesystem::path root = "/proc") : root_(std::move(root)) {}
  Result<std::vector<Region>> regions_of(uint32_t pid) const override;

 private:
  std::filesystem::path root_;
};

// The system's regions (/proc).
std::shared_ptr<const RegionSource> system_region_source();

// The most bytes of one region list that are read.
inline constexpr uint64_t kMaxMapsBytes = 64ull << 20;

// Parses the text of a maps file. A name in square brackets is a label, not a file; a
// name's escapes are kept as the kernel wrote them. Fails naming the line (from 1) that
// does not have the form.
TextResult<std::vector<Region>> parse_maps(std::string_view text);

}  // namespace kelvanor::platform::memory_regions
