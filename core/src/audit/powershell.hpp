#pragma once
// The bounded PowerShell collector: runs the system's own Windows PowerShell with one fixed
// script and hands back what it printed on standard output. The audits use it for what only
// the management interfaces of Windows know (Microsoft Defender's status, WMI subscriptions).
//
// Threat model: the child is outside our control once started. It may hang, flood either
// stream, write text that is not UTF-8 or full of control characters, or leave helpers that
// keep its pipes open. So:
//   - the executable is found only as "WindowsPowerShell/v1.0/powershell.exe" under the
//     system folder (platform/system_directory.hpp), never through a search path or the
//     environment, and must be a regular file;
//   - it gets a fixed argument vector (no shell), no input, and both output streams are
//     drained by their own reader threads, each keeping at most the cap, so the child never
//     blocks on a full pipe and memory stays bounded by the cap;
//   - the caller polls the child every 25 ms until the deadline and kills its whole process
//     group there; the readers then get a short grace to reach the pipes' end and are
//     stopped after it, so no run outlives its deadline by more than that grace;
//   - the standard error bytes serve only the combined size check and a short, single-line
//     diagnostic; they never become part of a result.
//
// Errors: a run yields the bytes of standard output or one English text saying why not,
// never an error of the shared error type. Nothing is retried or logged here, and nothing on
// the machine is changed. The checks run in a fixed order (start, pipes, waiting, deadline,
// output reader, diagnostics reader, combined size, exit code), so a child that wrote too
// much and then failed reports the size.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system_directory.hpp"

namespace kelvanor::audit::powershell {

// The bytes of standard output, or why the run failed.
using CollectorResult = std::expected<std::string, std::string>;

// Where the system folder comes from; tests hand in a folder holding a stand-in program.
using SystemDirectoryLocator = std::function<platform::system_directory::SystemDirectoryResult()>;

// The location of PowerShell under the system folder (forward slashes kept as written).
inline constexpr std::string_view kPowerShellRelativePath = "WindowsPowerShell/v1.0/powershell.exe";

// What a lost output pipe does to the child.
enum class LostPipe {
  LeaveChild,     // give up at once
  KillAndReap,    // kill and reap the child first
};

// How a non-zero exit is told.
enum class ExitReport {
  // "<prefix><diagnostic>" (the diagnostic may be empty)
  Diagnostic,
  // "<prefix><status text>", then ": <diagnostic>" only when the diagnostic is not empty
  StatusThenDiagnostic,
};

// The values in which the collectors of the audits differ.
struct CollectorInstance {
  std::string_view script;               // the single argument after "-Command"
  std::chrono::seconds deadline;         // after the start
  size_t byte_cap = 0;                   // per stream and for both streams together
  size_t diagnostic_chars = 0;           // characters of standard error kept
  std::string_view reader_failure_name;  // "Defender" gives "Defender collector output reader failed"
  LostPipe lost_pipe = LostPipe::LeaveChild;
  std::string_view output_pipe_missing;  // the text when standard output cannot be captured
  std::string_view error_pipe_missing;   // the text when standard error cannot be captured
  std::string_view wait_failure_prefix;  // followed by the operating system's text
  ExitReport exit_report = ExitReport::Diagnostic;
  std::string_view exit_prefix;
};

// The instance of the WMI subscription audit around its script (the script belongs to that
// audit): 15 seconds, 4 MiB caps, a 512-character diagnostic, the child killed when a pipe is
// missing, and the exit status told before the diagnostic.
CollectorInstance wmi_collector_instance(std::string_view script);

// One run of the instance's script with the PowerShell of the system folder that `locate`
// gives.
CollectorResult run_collector(const CollectorInstance& instance, const SystemDirectoryLocator& locate);
// The same with the operating system's folder.
CollectorResult run_collector(const CollectorInstance& instance);

// The body of a reader thread: reads the pipe end it owns to its end, keeping at most `cap`
// bytes; more is "collector stream exceeded the <cap>-byte output limit", a read failure (or
// `stop`) "unable to read collector stream: ...". The pipe end is closed on return.
CollectorResult read_limited_stream(platform::files::UniqueFd stream, size_t cap, const std::atomic<bool>& stop);

// A short single-line text from standard error: decoded as UTF-8 (U+FFFD for each invalid
// sequence), its first `max_chars` characters, control characters turned into spaces,
// trimmed of white space. May be empty.
std::string bounded_diagnostic(std::string_view bytes, size_t max_chars);

// A name taken from outside for display, bounded like a diagnostic of 512 characters; the
// fallback, unchanged, when nothing is left of it.
std::string bounded_label(const std::optional<std::string>& name, std::string_view fallback);

// "exit code: 2"; a code with its highest bit set in hexadecimal ("exit code: 0xc000013a");
// a child ended by a signal as the process layer describes it.
std::string exit_status_text(const platform::process::ExitStatus& status);

}  // namespace kelvanor::audit::powershell
