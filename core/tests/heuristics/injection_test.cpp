/*
 * Tests the injection and hollowing heuristics, first as plain functions over given memory regions
 * and then through detectors that look up processes and regions in an injection::Sources.
 * GivenRegions and given() build those sources from fixed tables, so lookups, name handling and
 * failure paths can be checked without reading the system. One test also runs the default
 * detectors against this very process. The injection rules flag anonymous RWX memory as hollowing,
 * any RWX regions as shellcode, and code mapped from temporary or memory-backed files as library
 * injection. The hollowing detector instead looks for an image that is no longer mapped as code.
 */
#include "heuristics/injection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "heuristics/hollowing.hpp"

namespace {

namespace injection = kelvanor::heuristics::injection;
namespace hollowing = kelvanor::heuristics::hollowing;
using kelvanor::KelvanorError;
using kelvanor::Result;
using kelvanor::common::types::SystemTime;
using kelvanor::platform::memory_regions::Region;
using kelvanor::platform::processes::ProcessEntry;
using injection::InjectionType;
using injection::MemoryRegion;

constexpr uint64_t kMiB = 1'048'576;
const SystemTime kNow = *SystemTime::from_unix(1'700'000'000, 0);

// Every region built here has the same address text; the hollowing rule reads only permissions,
// path and size.
MemoryRegion region(std::string permissions, std::string path, uint64_t size) {
  return MemoryRegion{"1000-2000", std::move(permissions), std::move(path), size};
}

TEST(InjectionRules, AnonymousRwxMemoryAboveOneMebibyteSuggestsHollowing) {
  struct Case {
    std::string label;
    std::vector<MemoryRegion> regions;
    std::optional<std::string> description;
  };
  // The threshold is strictly above 1 MiB (1,048,576 bytes), summed over the anonymous regions
  // that are both writable and executable. A whitespace-only path and "rwx" without a fourth
  // letter still count. Sizes print in MB with one decimal, so 3.5 MiB gives "3.5 MB" and 1 MiB +
  // 1 byte gives "1.0 MB".
  const std::vector<Case> cases = {
      {"exactly 1 MiB", {region("rwxp", "", kMiB)}, std::nullopt},
      {"one byte more", {region("rwxp", "", kMiB + 1)},
       "Process victim (PID 77) has 1.0 MB of anonymous RWX memory, indicating possible process hollowing"},
      {"summed over regions", {region("rwxp", "", kMiB / 2), region("rwx", " \t", kMiB / 2 + 1)},
       "Process victim (PID 77) has 1.0 MB of anonymous RWX memory, indicating possible process hollowing"},
      {"one decimal", {region("rwxp", "", 3 * kMiB + kMiB / 2)},
       "Process victim (PID 77) has 3.5 MB of anonymous RWX memory, indicating possible process hollowing"},
      {"backed by a file", {region("rwxp", "/usr/lib/libjit.so", 8 * kMiB)}, std::nullopt},
      {"not writable and executable", {region("r-xp", "", 8 * kMiB), region("rw-p", "", 8 * kMiB)}, std::nullopt},
      {"no regions", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The pid and name go into the finding and its text, and kNow becomes detected_at.
    const auto found = injection::hollowing_finding(77, "victim", c.regions, kNow);
    ASSERT_EQ(found.has_value(), c.description.has_value());
    if (!found) continue;
    EXPECT_EQ(*found, (injection::InjectionThreat{.process_name = "victim",
                                                  .source_process = "",
                                                  .description = *c.description,
                                                  .detected_at = kNow,
                                                  .source_pid = 0,
                                                  .pid = 77,
                                                  .injection_type = InjectionType::Hollowing}));
  }
}

TEST(InjectionRules, RwxRegionsAndCodeFromTemporaryOrMemoryFilesAreFindings) {
  const std::vector<MemoryRegion> regions = {
      {"400000-401000", "r-xp", "/tmp/prog", 4096},            // the program itself
      {"7f0000-7f1000", "rwxp", "", 4096},
      {"7f2000-7f4000", "rwxp", "/usr/lib/libold.so", 8192},
      {"7f5000-7f6000", "r-xp", "/dev/shm/.x.so", 4096},
      {"7f6000-7f7000", "r-xp", "/dev/shm/.x.so", 4096},      // the same file once
      {"7f7000-7f8000", "r--p", "/tmp/data.so", 4096},        // not code
      {"7f8000-7f9000", "r-xp", "/memfd:stage2 (deleted)", 4096},
      {"7f9000-7fa000", "r-xp", "/usr/lib/libc.so.6", 4096},
      {"7fa000-7fb000", "r-xp", "/tmpfs/lib.so", 4096},       // not a temporary folder
  };
  // Both RWX regions count, including the file-backed one: 4096 + 8192 = 12288 bytes, and the
  // first one listed is named.
  const auto rwx = injection::rwx_regions_finding(9, "app", regions, kNow);
  ASSERT_TRUE(rwx);
  EXPECT_EQ(rwx->injection_type, InjectionType::ShellcodeInjection);
  EXPECT_EQ(rwx->description,
            "Process app (PID 9) has 2 writable and executable memory region(s) of 12288 bytes in total, the first at "
            "7f0000-7f1000, where injected code is often placed");
  // An r-xp region alone has no write bit, so there is no finding.
  EXPECT_FALSE(injection::rwx_regions_finding(9, "app", {regions[0]}, kNow));

  std::vector<std::string> described;
  // Findings follow region order. libold.so is writable and executable but lies outside temporary
  // and memory-backed locations, so it gives no library finding.
  for (const auto& f : injection::injected_library_findings(9, "app", "/tmp/prog", regions, kNow)) {
    EXPECT_EQ(f.injection_type, InjectionType::LibraryInjection);
    described.push_back(f.description);
  }
  EXPECT_EQ(described, (std::vector<std::string>{
                           "Process app (PID 9) runs code mapped from /dev/shm/.x.so, a location that injected "
                           "libraries are loaded from",
                           "Process app (PID 9) runs code mapped from /memfd:stage2 (deleted), a location that "
                           "injected libraries are loaded from"}));

  // A program run from a bundle in a temporary folder brings its own libraries there.
  const std::vector<MemoryRegion> bundled = {
      {"400000-401000", "r-xp", "/tmp/.mount_app/usr/bin/app", 4096},
      {"7f0000-7f1000", "r-xp", "/tmp/.mount_app/usr/lib/libapp.so", 4096},
      {"7f1000-7f2000", "r-xp", "/tmp/.mount_other/lib.so", 4096},
  };
  // Libraries inside the program's own bundle folder are not reported, but one from another folder
  // under /tmp is.
  const auto from_bundle = injection::injected_library_findings(9, "app", "/tmp/.mount_app/usr/bin/app", bundled, kNow);
  ASSERT_EQ(from_bundle.size(), 1u);
  EXPECT_NE(from_bundle[0].description.find("/tmp/.mount_other/lib.so"), std::string::npos);
}

// Processes and regions handed in by the test.
class GivenRegions : public kelvanor::platform::memory_regions::RegionSource {
 public:
  // Holds the regions of each pid and serves them without changing them.
  explicit GivenRegions(std::map<uint32_t, std::vector<Region>> regions) : regions_(std::move(regions)) {}
  Result<std::vector<Region>> regions_of(uint32_t pid) const override {
    const auto found = regions_.find(pid);
    // An unknown pid fails with ESRCH instead of returning an empty list, so the callers' failure
    // paths get exercised.
    if (found == regions_.end()) return KelvanorError::from_errno(ESRCH);
    return found->second;
  }

 private:
  std::map<uint32_t, std::vector<Region>> regions_;
};

injection::Sources given(std::vector<ProcessEntry> processes, std::map<uint32_t, std::vector<Region>> regions) {
  // The lambda captures the process list by value, so the returned Sources does not depend on the
  // argument; lookup scans the list for the pid.
  return injection::Sources{.process = [processes](uint32_t pid) -> std::optional<ProcessEntry> {
                              for (const auto& p : processes) {
                                if (p.pid == pid) return p;
                              }
                              return std::nullopt;
                            },
                            .regions = std::make_shared<GivenRegions>(std::move(regions))};
}

TEST(InjectionDetector, ChecksAProcessFromTheTableAndItsRegions) {
  const Region image{0x400000, 0x401000, "r-xp", "/opt/App/bin/App", ""};
  const Region rwx{0x7f0000000000, 0x7f0000300000, "rwxp", "", ""};
  const Region injected{0x7f1000000000, 0x7f1000001000, "r-xp", "/tmp/hook.so", ""};
  // Pid 10 has an image, 3 MiB of anonymous RWX memory and a library from /tmp, while pid 11 has
  // only its image.
  const injection::InjectionDetector detector(
      given({{10, 1, "App\xff", "/opt/App/bin/App"}, {11, 1, "idle", "/usr/bin/idle"}},
            {{10, {image, rwx, injected}}, {11, {{0x400000, 0x401000, "r-xp", "/usr/bin/idle", ""}}}}));

  // The byte 0xFF is not valid UTF-8 and comes back as U+FFFD; an unknown pid gets the name "PID-"
  // followed by its number.
  EXPECT_EQ(detector.process_name(10), "App\uFFFD");
  EXPECT_EQ(detector.process_name(4242), "PID-4242");
  std::vector<InjectionType> types;
  for (const auto& f : detector.check_process(10)) {
    EXPECT_EQ(f.pid, 10u);
    EXPECT_EQ(f.process_name, "App\uFFFD");
    types.push_back(f.injection_type);
  }
  // The findings come in the order shellcode, library injection, hollowing.
  EXPECT_EQ(types, (std::vector<InjectionType>{InjectionType::ShellcodeInjection, InjectionType::LibraryInjection,
                                               InjectionType::Hollowing}));
  // 0x7f0000300000 − 0x7f0000000000 = 0x300000 bytes = 3 MiB, printed as "3.0 MB".
  EXPECT_EQ(detector.check_process_hollowing(10)->description,
            "Process App\uFFFD (PID 10) has 3.0 MB of anonymous RWX memory, indicating possible process hollowing");
  EXPECT_TRUE(detector.check_process(11).empty());
  EXPECT_TRUE(detector.check_process(4242).empty());  // no regions: no findings, no failure
}

TEST(InjectionDetector, TheRunningSystemGivesThisProcessItsNameAndNoFindings) {
  const injection::InjectionDetector detector;
  const auto self = static_cast<uint32_t>(::getpid());
  // This process must resolve to a real name, not the "PID-" fallback.
  EXPECT_NE(detector.process_name(self).rfind("PID-", 0), 0u);
  EXPECT_TRUE(detector.check_process(self).empty());
  // No process is expected at this pid near the top of the 32-bit range, so the name falls back
  // and there are no findings.
  EXPECT_EQ(detector.process_name(4'294'967'290u), "PID-4294967290");
  EXPECT_TRUE(detector.check_process(4'294'967'290u).empty());
  // The hollowing detector also finds nothing in this process.
  EXPECT_FALSE(hollowing::ProcessHollowingDetector().check_process(self));
}

TEST(HollowingDetector, AnImageNoLongerMappedAsCodeBesideAnonymousCodeIsAFinding) {
  const Region image_code{0x400000, 0x401000, "r-xp", "/usr/bin/svc", ""};
  const Region image_data{0x600000, 0x601000, "r--p", "/usr/bin/svc", ""};
  const Region anonymous_code{0x7f0000000000, 0x7f0000200000, "rwxp", "", ""};
  const Region vdso{0x7fff0000, 0x7fff2000, "r-xp", "", "[vdso]"};
  struct Case {
    std::string label;
    std::vector<Region> regions;
    std::string image;
    bool found;
  };
  // The vdso region is executable with an empty path but has a name, and it is not counted as
  // anonymous code. An empty image path gives no program to compare, so there is no finding.
  const std::vector<Case> cases = {
      {"image mapped as code", {image_code, anonymous_code}, "/usr/bin/svc", false},
      {"image gone, code in anonymous memory", {image_data, anonymous_code, vdso}, "/usr/bin/svc", true},
      {"image gone, no anonymous code", {image_data, vdso}, "/usr/bin/svc", false},
      {"no program (a kernel thread)", {anonymous_code}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hollowing::hollowing_finding(5, "svc", c.image, c.regions, kNow).has_value(), c.found);
  }
  // anonymous_code spans 0x7f0000200000 − 0x7f0000000000 = 0x200000 bytes = 2 MiB, printed as "2.0
  // MB"; the vdso region is not in this list.
  const auto finding = hollowing::hollowing_finding(5, "svc", "/usr/bin/svc", {image_data, anonymous_code}, kNow);
  ASSERT_TRUE(finding);
  EXPECT_EQ(*finding, (hollowing::ProcessHollowingThreat{
                          .pid = 5,
                          .process_name = "svc",
                          .image_path = "/usr/bin/svc",
                          .anonymous_executable_bytes = 2 * kMiB,
                          .description = "Process svc (PID 5) runs 2.0 MB of anonymous executable memory while its "
                                         "image /usr/bin/svc is not mapped as code, indicating possible process "
                                         "hollowing",
                          .detected_at = kNow}));

  // Through the detector: the name in lower case; unknown and unreadable processes give none.
  const hollowing::ProcessHollowingDetector detector(
      given({{5, 1, "SvcHost", "/usr/bin/svc"}, {6, 1, "Other", "/usr/bin/other"}}, {{5, {image_data, anonymous_code}}}));
  // The detector lower-cases the table's name, so "SvcHost" becomes "svchost".
  const auto through = detector.check_process(5);
  ASSERT_TRUE(through);
  EXPECT_EQ(through->process_name, "svchost");
  // Pid 6 is in the process table but has no regions, so regions_of fails, and pid 7 is in neither
  // table. Both give no finding rather than an error.
  EXPECT_FALSE(detector.check_process(6));
  EXPECT_FALSE(detector.check_process(7));
}

}  // namespace
