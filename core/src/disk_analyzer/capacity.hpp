#pragma once
// How full a volume is, graded for people: the free share, a pressure level and the free
// space a cleanup could leave. Three pure functions over a volume's sizes; the analysis
// page, the command-line summary and the volume table all grade through them so the same
// volume never gets two verdicts.
//
// A volume that reports more available bytes than its total is read as full of free space
// (available is capped at the total), never as a negative used size. No function fails.

#include <cstdint>
#include <optional>

namespace kelvanor::disk_analyzer::capacity {

// Numbered as stored and printed: callers rely on 0 to 3.
enum class DiskPressureLevel : uint8_t { Unknown = 0, Healthy = 1, LowSpace = 2, Critical = 3 };

// Grading thresholds. A large volume is critical at 5 GiB free or 5 percent free, whichever
// is more, and low at 15 GiB or 10 percent.
inline constexpr uint64_t kCriticalPercent = 5;
inline constexpr uint64_t kLowPercent = 10;
inline constexpr uint64_t kLargeVolumeBytes = 68'719'476'736;        // 64 GiB
inline constexpr uint64_t kLargeVolumeCriticalBytes = 5'368'709'120;  // 5 GiB
inline constexpr uint64_t kLargeVolumeLowBytes = 16'106'127'360;      // 15 GiB

// min(available, total) * 100 / total; nothing for a zero total.
std::optional<double> free_percent(uint64_t total_bytes, uint64_t available_bytes);

// Unknown for a zero total; the percentage tests are exact integer comparisons.
DiskPressureLevel classify_disk_pressure(uint64_t total_bytes, uint64_t available_bytes);

// min(total, min(available, total) + reclaimable), the sum saturating: never above the total.
uint64_t projected_available_bytes(uint64_t total_bytes, uint64_t available_bytes, uint64_t reclaimable_bytes);

}  // namespace kelvanor::disk_analyzer::capacity
