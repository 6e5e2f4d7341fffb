#include "scanner/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

namespace {

using kelvanor::KelvanorError;
using kelvanor::scanner::memory::MemoryScanner;

TEST(MemoryScanner, EveryProcessInspectionIsUnsupported) {
  const MemoryScanner scanner;
  for (const uint32_t pid : {0u, 1u, static_cast<uint32_t>(::getpid()), UINT32_MAX}) {
    const auto result = scanner.scan_process(pid);
    ASSERT_FALSE(result) << "pid " << pid << " must not look clean";
    EXPECT_EQ(result.error().kind(), KelvanorError::Kind::Unsupported);
    EXPECT_EQ(result.error().display(),
              "Platform unsupported: Windows process-memory inspection is not available in this build");
  }
}

TEST(MemoryScanner, ScanOfAllProcessesKeepsNoneAndDoesNotFail) {
  // The table is read (this process is in it), but no process can be inspected.
  EXPECT_TRUE(MemoryScanner{}.scan_all_processes().empty());
}

}  // namespace
