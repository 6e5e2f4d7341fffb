/*
 * Grades a volume from its total and available bytes. Each function first caps available at the
 * total, and the pressure grading compares percentages exactly through a 128-bit
 * cross-multiplication instead of dividing.
 */
#include "disk_analyzer/capacity.hpp"

#include <algorithm>
#include <limits>

namespace kelvanor::disk_analyzer::capacity {

namespace {

// Products of a byte count and 100 overflow 64 bits above 184 PB; compare them exactly.
__extension__ using Wide = unsigned __int128;

// True when free/total is at most percent/100, tested as free*100 <= total*percent; 5 free of 100
// at 5 percent gives 500 <= 500, so the boundary itself counts.
bool at_most_percent(uint64_t free, uint64_t total, uint64_t percent) {
  return Wide{free} * 100 <= Wide{total} * percent;
}

}  // namespace

std::optional<double> free_percent(uint64_t total_bytes, uint64_t available_bytes) {
  if (total_bytes == 0) return std::nullopt;
  const uint64_t free = std::min(available_bytes, total_bytes);
  return static_cast<double>(free) * 100.0 / static_cast<double>(total_bytes);
}

DiskPressureLevel classify_disk_pressure(uint64_t total_bytes, uint64_t available_bytes) {
  if (total_bytes == 0) return DiskPressureLevel::Unknown;
  const uint64_t free = std::min(available_bytes, total_bytes);
  if (at_most_percent(free, total_bytes, kCriticalPercent)) return DiskPressureLevel::Critical;
  // Byte floors apply only from 64 GiB. For example, 12 GiB free of 100 GiB is 12 percent, above
  // both percentages, yet at most 15 GiB, so the result is LowSpace.
  if (total_bytes >= kLargeVolumeBytes) {
    if (available_bytes <= kLargeVolumeCriticalBytes) return DiskPressureLevel::Critical;
    if (free <= kLargeVolumeLowBytes) return DiskPressureLevel::LowSpace;
  }
  return at_most_percent(free, total_bytes, kLowPercent) ? DiskPressureLevel::LowSpace : DiskPressureLevel::Healthy;
}

uint64_t projected_available_bytes(uint64_t total_bytes, uint64_t available_bytes, uint64_t reclaimable_bytes) {
  const uint64_t free = std::min(available_bytes, total_bytes);
  // This is the headroom below the 64-bit maximum; a larger reclaimable value saturates instead of
  // wrapping, and the total then caps it.
  const uint64_t room = std::numeric_limits<uint64_t>::max() - free;
  const uint64_t sum = reclaimable_bytes > room ? std::numeric_limits<uint64_t>::max() : free + reclaimable_bytes;
  return std::min(total_bytes, sum);
}

}  // namespace kelvanor::disk_analyzer::capacity
