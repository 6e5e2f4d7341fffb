#pragma once
// What the system cleanup takes from the machine it runs on: where the Windows folder is
// (the only place an adapter's executable may come from), the wall clock that dates plans
// and journals and decides expiry, and the limits of the native command runner.
//
// Production code uses Host::system(). Tests hand in a Windows folder of their own holding a
// stand-in executable, a fixed clock to hit the expiry boundary, and short runner limits;
// nothing of this ever comes from the environment or the command line.

#include <chrono>
#include <functional>

#include "platform/system_directory.hpp"
#include "platform/time.hpp"

namespace kelvanor::disk_analyzer::system_cleanup {

// The Windows folder as the operating system names it (GetWindowsDirectoryW).
using WindowsDirectoryLocator = std::function<platform::system_directory::SystemDirectoryResult()>;
using WallClock = std::function<platform::time::Instant()>;

struct RunnerLimits {
  // The child is killed at the first poll at which this much time has passed since both
  // output readers started (30 minutes: the first poll past 1,799 whole seconds).
  std::chrono::milliseconds time_limit = std::chrono::minutes(30);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100);
  // How long the readers may take to reach the end of the pipes once the child and its
  // process group are gone. Only a process that left the child's group can hold a pipe that
  // long; the reader is then stopped with what it has read.
  std::chrono::milliseconds reader_grace = std::chrono::seconds(2);
};

struct Host {
  WindowsDirectoryLocator windows_directory;
  WallClock clock;
  RunnerLimits runner;

  // The operating system's Windows folder, the wall clock and the defined limits.
  static Host system();
};

}  // namespace kelvanor::disk_analyzer::system_cleanup
