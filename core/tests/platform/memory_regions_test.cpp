/*
 * Checks that the kernel's text listing of a process's memory regions is parsed into Region
 * records, and that sources read that listing for a process id. parse_maps takes the whole text
 * and returns either every region or an error naming the first bad line. system_region_source
 * reads the live listing of this process. ProcMapsSource reads the same per-process maps file
 * under a given root instead, so the test can build a fake tree in a temporary folder.
 */
#include "platform/memory_regions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace {

namespace regions = kelvanor::platform::memory_regions;
namespace fs = std::filesystem;
using regions::Region;

TEST(MemoryRegions, ParsesTheKernelsLinesWithNamesLabelsAndAnonymousMemory) {
  // The lines cover a path with a space in it, a bare trailing space, a deleted memfd path, a
  // bracketed label, and a line that ends after the inode.
  const std::string text =
      "55d0c3a00000-55d0c3a21000 r-xp 00002000 08:01 1311   /usr/bin/my prog\n"
      "7f00aa000000-7f00aa200000 rwxp 00000000 00:00 0 \n"
      "7f00ab000000-7f00ab001000 rw-s 00000000 00:05 99                         /memfd:x (deleted)\n"
      "7ffd1c000000-7ffd1c021000 rw-p 00000000 00:00 0                          [stack]\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0";
  auto parsed = regions::parse_maps(text);
  ASSERT_TRUE(parsed) << parsed.error();
  // Fields are start, end, permission text, file path, label. "[stack]" goes into the label, any
  // other text after the inode goes into the path, and a line with neither leaves both empty.
  const std::vector<Region> expected = {
      {0x55d0c3a00000, 0x55d0c3a21000, "r-xp", "/usr/bin/my prog", ""},
      {0x7f00aa000000, 0x7f00aa200000, "rwxp", "", ""},
      {0x7f00ab000000, 0x7f00ab001000, "rw-s", "/memfd:x (deleted)", ""},
      {0x7ffd1c000000, 0x7ffd1c021000, "rw-p", "", "[stack]"},
      {0xffffffffff600000, 0xffffffffff601000, "--xp", "", ""},
  };
  EXPECT_EQ(*parsed, expected);
  // size is end minus start: 0x7f00aa200000 - 0x7f00aa000000 = 0x200000.
  EXPECT_EQ((*parsed)[1].size(), 0x200000u);
  EXPECT_EQ((*parsed)[1].address_range(), "7f00aa000000-7f00aa200000");
  // executable follows the x in the permission text: "--xp" counts, "rw-p" does not.
  EXPECT_TRUE((*parsed)[4].executable());
  EXPECT_FALSE((*parsed)[3].executable());
  // Empty text yields an empty list, not an error.
  EXPECT_TRUE(regions::parse_maps("")->empty());

  // Each line breaks one rule: end below start, three permission letters, no dash range, a device
  // without a colon, q as the fourth letter, a non-hex offset, and a missing inode.
  for (const char* bad : {"7f00-7e00 rwxp 0 00:00 0", "7f00-7f10 rwx 0 00:00 0", "7f00 rwxp 0 00:00 0",
                          "7f00-7f10 rwxp 0 0000 0", "7f00-7f10 rwxq 0 00:00 0", "7f00-7f10 rwxp zz 00:00 0",
                          "7f00-7f10 rwxp 0 00:00"}) {
    const auto refused = regions::parse_maps(std::string("0-1 r--p 0 00:00 0\n") + bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "memory region line 2 is not in the kernel's form") << bad;
  }
}

TEST(MemoryRegions, SourceReadsTheKernelsListOfAProcess) {
  // This process runs its own program, mapped as code.
  auto own = regions::system_region_source()->regions_of(static_cast<uint32_t>(::getpid()));
  // Reads this running process's own listing through the real source.
  ASSERT_TRUE(own) << own.error().display();
  // /proc/self/exe resolves to the running program, which must show up as an executable region
  // with that path.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  EXPECT_TRUE(std::ranges::any_of(*own, [&](const Region& r) { return r.path == program && r.executable(); }));
  // Regions come back ordered by start address.
  EXPECT_TRUE(std::ranges::is_sorted(*own, {}, &Region::start));

  // A fake tree: process 7 has a valid listing, process 8 a malformed one, and process 9 has none.
  kelvanor::testing::TempDir dir;
  dir.write("7/maps", "1000-2000 rwxp 00000000 00:00 0\n");
  dir.write("8/maps", "not a region\n");
  const regions::ProcMapsSource table(dir.path());
  EXPECT_EQ(table.regions_of(7).value(), (std::vector<Region>{{0x1000, 0x2000, "rwxp", "", ""}}));
  EXPECT_FALSE(table.regions_of(8));
  const auto missing = table.regions_of(9);
  ASSERT_FALSE(missing);
  // A process with no maps file gives an Io-kind error, not an empty list.
  EXPECT_EQ(missing.error().kind(), kelvanor::KelvanorError::Kind::Io);
}

}  // namespace
