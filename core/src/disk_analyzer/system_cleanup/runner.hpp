#pragma once
// The bounded runner of one adapter's native command. The command is taken whole from the
// built-in definition (its absolute executable and fixed arguments); nothing of it comes
// from the user, a plan document or the environment. The runner never retries, never
// interprets the exit code and looks at the output only to bound it.
//
// The child:
//   - is started directly (no shell, no search path) with the definition's arguments;
//   - gets exactly three environment variables, in this order: SystemRoot=W, WINDIR=W,
//     PATH=S, where S is the executable's folder ("C:\Windows\System32" when it has none) and
//     W the folder above S ("C:\Windows" when S has none), and W as its working folder;
//   - reads the null device as standard input; each output stream goes to a pipe that a
//     reader thread of its own drains, so the child never blocks on a full pipe;
//   - leads a process group of its own, killed whole when the child is judged.
// The caller polls the child every poll interval; once the time limit has passed since the
// readers started, the child's group is killed and the child reaped (timed_out).
//
// Excerpts: the first 65,536 bytes of a stream are kept and the rest is read and discarded;
// the kept bytes are decoded as UTF-8 (U+FFFD for every invalid sequence, a character cut
// at the boundary included), every U+0000 is removed, and a stream that was longer ends
// with "\n[output truncated]".
//
// Exit codes: the child's own code; 1 for a child killed at the time limit (the code the
// other platform gives a forcibly terminated process); 128 + the signal number for a child
// that a signal ended otherwise, as shells report it.
//
// Errors, returned only when no outcome exists:
//   the child cannot be started               Io (the exec error, e.g. "No such file or directory")
//   an output pipe is missing                 Config "native cleanup stdout|stderr was not connected"
//   a reader thread cannot be started         Io
//   polling or waiting for the child fails    Io
//   a reader ended by a fault                 Scan "native cleanup stdout|stderr reader panicked"
// Whatever the error, a child that was started is killed with its group and reaped before
// the runner returns, so no native cleanup keeps running behind a journal that says
// "failed". A non-zero exit code and a timeout are outcomes, not errors.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "disk_analyzer/system_cleanup/adapters.hpp"
#include "disk_analyzer/system_cleanup/host.hpp"
#include "platform/files.hpp"

namespace kelvanor::disk_analyzer::system_cleanup {

inline constexpr size_t kExcerptBytes = 65'536;
inline constexpr std::string_view kTruncationMarker = "\n[output truncated]";
inline constexpr int32_t kKilledExitCode = 1;
inline constexpr std::string_view kFallbackSystemFolder = "C:\\Windows\\System32";
inline constexpr std::string_view kFallbackWindowsFolder = "C:\\Windows";

struct NativeCommandOutput {
  std::string stdout;
  std::string stderr;
  std::optional<int32_t> exit_code;  // always set by a completed run
  bool timed_out = false;

  bool operator==(const NativeCommandOutput&) const = default;
};

Result<NativeCommandOutput> run_adapter_command(const AdapterDefinition& definition,
                                                const RunnerLimits& limits = RunnerLimits{});

// The body of a reader thread: the excerpt of one stream, read to its end (or until `stop`
// is set, keeping what was read). Never fails; closes the pipe end.
std::string capture_bounded(platform::files::UniqueFd stream, const std::atomic<bool>& stop);

// Test points (base/fault_points.hpp): an errno makes the step fail with it.
enum class RunnerFaultPoint {
  Poll,         // instead of asking whether the child has ended
  WaitAfterKill,  // instead of waiting for the child killed at the time limit
  StartReaders,   // before the reader threads are started
};

}  // namespace kelvanor::disk_analyzer::system_cleanup
