#pragma once
// A Windows folder of a test's own: "Windows/System32/dism.exe" is a copy of the stand-in
// native tool, whose behaviour for the adapter's fixed arguments comes from
// "Windows/native-tool-args". The host hands that folder to the system cleanup in place of
// the operating system's, with a fixed or moving clock and short runner limits.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk_analyzer/system_cleanup/host.hpp"
#include "support/test_support.hpp"

namespace kelvanor::testing::system_cleanup {

namespace fs = std::filesystem;
namespace sc = kelvanor::disk_analyzer::system_cleanup;

// A limit a stand-in that hangs reaches soon, and that one that runs to its end (a build with
// sanitizers starts slowly) never does.
inline sc::RunnerLimits short_limits(std::chrono::milliseconds time_limit = std::chrono::seconds(20)) {
  return sc::RunnerLimits{.time_limit = time_limit,
                          .poll_interval = std::chrono::milliseconds(10),
                          .reader_grace = std::chrono::milliseconds(300)};
}
inline constexpr std::chrono::milliseconds kHangLimit{1000};

struct WindowsFolder {
  explicit WindowsFolder(const TempDir& dir) : windows(dir / "Windows"), executable(windows / "System32" / "dism.exe") {
    fs::create_directories(executable.parent_path());
    fs::copy_file(KELVANOR_FAKE_NATIVE_TOOL, executable);
    fs::permissions(executable, fs::perms::owner_all);
    behave({"exit", "0", "cleanup done"});
  }

  // What the stand-in does when it is started with the adapter's fixed arguments.
  void behave(const std::vector<std::string>& words) const {
    std::ofstream file(windows / "native-tool-args", std::ios::trunc);
    for (const auto& word : words) file << word << "\n";
  }

  sc::Host host(std::chrono::milliseconds time_limit = std::chrono::seconds(20)) const {
    const fs::path folder = windows;
    return sc::Host{[folder] { return platform::system_directory::SystemDirectoryResult(folder); },
                    [] { return platform::time::now(); }, short_limits(time_limit)};
  }

  fs::path windows;
  fs::path executable;
};

}  // namespace kelvanor::testing::system_cleanup
