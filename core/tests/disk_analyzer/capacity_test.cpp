#include "disk_analyzer/capacity.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using kelvanor::disk_analyzer::capacity::classify_disk_pressure;
using kelvanor::disk_analyzer::capacity::DiskPressureLevel;
using kelvanor::disk_analyzer::capacity::free_percent;
using kelvanor::disk_analyzer::capacity::projected_available_bytes;

constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(DiskPressure, GradesEachThresholdFromBothSides) {
  struct Case {
    uint64_t total;
    uint64_t available;
    DiskPressureLevel level;
  };
  using L = DiskPressureLevel;
  const Case cases[] = {
      {0, 0, L::Unknown},
      {0, 100, L::Unknown},
      // Small volume: 5 and 10 percent, exactly and one byte above.
      {50 * GiB, 5 * GiB / 2, L::Critical},
      {50 * GiB, 5 * GiB / 2 + 1, L::LowSpace},
      {50 * GiB, 5 * GiB, L::LowSpace},
      {50 * GiB, 5 * GiB + 1, L::Healthy},
      {50 * GiB, 6 * GiB, L::Healthy},
      // Large volume: the 5 GiB and 15 GiB floors decide before the percentages.
      {100 * GiB, 4 * GiB, L::Critical},
      {100 * GiB, 5 * GiB, L::Critical},
      {100 * GiB, 5 * GiB + 1, L::LowSpace},
      {100 * GiB, 6 * GiB, L::LowSpace},
      {100 * GiB, 15 * GiB, L::LowSpace},
      {100 * GiB, 15 * GiB + 1, L::Healthy},
      {100 * GiB, 20 * GiB, L::Healthy},
      // The large-volume threshold itself, and one byte below it.
      {64 * GiB, 7 * GiB, L::LowSpace},
      {64 * GiB - 1, 7 * GiB, L::Healthy},
      // 1 TiB: 10 percent lies above 15 GiB, so the percentage decides low space.
      {1024 * GiB, 102 * GiB, L::LowSpace},
      {1024 * GiB, 103 * GiB, L::Healthy},
      // Available above the total counts as the total; products do not overflow.
      {100, 150, L::Healthy},
      {kMax, kMax / 20, L::Critical},
      {kMax, kMax / 2, L::Healthy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_disk_pressure(c.total, c.available), c.level) << c.total << " / " << c.available;
  }
}

TEST(DiskPressure, FreePercentAndProjection) {
  EXPECT_EQ(free_percent(0, 10), std::nullopt);
  EXPECT_DOUBLE_EQ(*free_percent(200, 25), 12.5);
  EXPECT_DOUBLE_EQ(*free_percent(100, 150), 100.0);

  EXPECT_EQ(projected_available_bytes(100, 90, 50), 100u);
  EXPECT_EQ(projected_available_bytes(100, 150, 0), 100u);
  EXPECT_EQ(projected_available_bytes(100, 10, 20), 30u);
  EXPECT_EQ(projected_available_bytes(kMax, kMax - 1, kMax), kMax);
  EXPECT_EQ(projected_available_bytes(0, 0, 10), 0u);
}

}  // namespace
