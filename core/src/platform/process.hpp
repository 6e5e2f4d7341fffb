#pragma once
// Child processes and the interrupt key.
//
// A child is started from an explicit argument vector (never through a shell, never looked
// up on PATH), with its three standard streams as pipes to the parent (or the null device
// as its standard input, when the command asks for it) and every other
// descriptor of the parent closed, so nothing the engine holds open (a report being written,
// a checkpoint, a socket) leaks into it. Its signal dispositions and mask start at their
// defaults, whatever the parent ignores or blocks.
//
// Each child leads a process group of its own. Killing a child kills that whole group, and
// reaping it sweeps the group, so nothing the child started keeps running or keeps its
// output pipes open after the parent has judged the child. A child also receives SIGKILL
// when the thread that started it ends (the Linux parent-death signal), so a parent killed
// outright does not leave its child working, e.g. racing a later run on the same files.
// Start a child from a thread that outlives it: the thread that waits for it.
//
// Because the child has its own group, an interrupt typed at the terminal reaches the
// parent only; the parent passes it on in its own terms.
//
// Errors: every failure is the operating system's (Io). A program that cannot be executed
// fails spawn() with the exec error of the child (e.g. "No such file or directory").

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace kelvanor::platform::process {

namespace fs = std::filesystem;

// How a child ended: with an exit code, or by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool core_dumped = false;

  bool success() const { return code == 0; }
  // "exit code: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

enum class Environment {
  Inherit,  // the parent's environment, plus `variables`
  Clear,    // only `variables`
};

enum class StandardInput {
  Pipe,  // a pipe whose writing end the parent holds (Child::take_stdin)
  Null,  // the null device; the child has no pipe to take
};

struct Command {
  fs::path program;                    // executed as given
  std::vector<std::string> arguments;  // after the program's own name
  Environment environment = Environment::Inherit;
  std::vector<std::pair<std::string, std::string>> variables;
  StandardInput input = StandardInput::Pipe;
  // The child's working folder; the parent's when absent. A folder the child cannot enter
  // fails spawn() with that error, as a failed exec does.
  std::optional<fs::path> working_directory = std::nullopt;
};

// A started child. Dropping it kills the child's group and reaps the child if that has not
// happened yet, so no child outlives its owner.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, files::UniqueFd in, files::UniqueFd out, files::UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid_; }
  // The parent's ends of the pipes; each can be taken once (an invalid descriptor after).
  files::UniqueFd take_stdin() { return std::move(stdin_); }
  files::UniqueFd take_stdout() { return std::move(stdout_); }
  files::UniqueFd take_stderr() { return std::move(stderr_); }

  // Without blocking: the status once the child has ended (it is then reaped and whatever
  // is left of its group killed), else nothing. After reaping it answers the same status.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended; reaps it and sweeps its group as try_wait does.
  Result<ExitStatus> wait();
  // Sends SIGKILL to the child's whole group. A child already reaped is InvalidInput
  // "process has already been reaped"; a child that ended but is not reaped yet is no error.
  Result<void> kill();

 private:
  Result<bool> has_ended(bool block);
  Result<ExitStatus> reap();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  files::UniqueFd stdin_;
  files::UniqueFd stdout_;
  files::UniqueFd stderr_;
};

// Starts the command with piped standard streams, in a new process group.
Result<Child> spawn(const Command& command);

// The path of the running executable (what /proc/self/exe names).
Result<fs::path> current_executable();

// ---- Detached children -------------------------------------------------------------------

// Starts the command as a process of its own, which this one neither waits for nor ends: its
// three standard streams are the null device, it leads a new session (so no terminal's
// signals reach it), it gets no parent-death signal, and it is started through a short-lived
// intermediate process, so it is adopted by the system when it ends and never lingers as a
// zombie of this process. Returns its process id. A program that cannot be executed fails
// with the exec error, as spawn() does.
Result<pid_t> spawn_detached(const Command& command);

// Whether a process with this id exists right now (one that has ended but is not yet reaped
// included). Id 0 and ids beyond the range of process ids name no process.
bool process_exists(uint32_t pid);

// When a running process started, as the kernel counts it (clock ticks after boot, the 22nd
// field of /proc/<pid>/stat): with its id it names one process, as an id alone does not once
// the id is given to a new process. Nothing when no running process has the id: none has it,
// or its process has ended (also when it is not yet reaped), or it ends meanwhile. Io when it
// cannot be read otherwise (e.g. /proc is not mounted).
Result<std::optional<uint64_t>> process_start_time(uint32_t pid);

// The state letter ("R", "S", "Z" for a process that has ended but is not yet reaped, ...) and
// the start time of a process status line "pid (name) state ppid ...": the name is read up to
// the last ")", so one holding ")" or spaces is passed over whole. Nothing for a line without
// that form.
struct ProcessStat {
  char state = 0;
  uint64_t start_time = 0;
  bool operator==(const ProcessStat&) const = default;
};
std::optional<ProcessStat> parse_process_stat(std::string_view stat_line);

// The process id namespace this process lives in (the identity of /proc/self/ns/pid):
// process ids, and so start times, compare only within one namespace. Nothing when the
// system does not say.
std::optional<uint64_t> pid_namespace();

// The effective user id of this process: the owner of what it creates.
uint32_t effective_user_id();

// The arguments this process was started with, the program name first, each as the raw
// bytes the operating system holds (an empty argument stays an empty text).
Result<std::vector<std::string>> own_arguments();

// ---- A child's pipes ---------------------------------------------------------------------

// Writes every byte to a pipe. A reader that has gone is the error EPIPE (BrokenPipe), never
// a SIGPIPE that would end this process.
Result<void> write_to_pipe(int fd, std::string_view bytes);

// Reads what a pipe has, up to `size` bytes; 0 at its end. While nothing arrives it looks at
// `stop` at least every 50 milliseconds and gives up with Interrupted once it is set, so a
// reader thread can always be ended even when some process still holds the pipe's other
// end. Interrupted system calls are retried.
std::expected<size_t, common::error::IoError> read_pipe(int fd, char* buffer, size_t size,
                                                        const std::atomic<bool>& stop);

// Asks the system to hold up to `bytes` in the pipe, so that a large output moves in fewer,
// larger reads and writes. Best effort: the system's own limit caps it, and a refusal changes
// nothing.
void widen_pipe(int fd, size_t bytes);

// What read_capped kept of a stream.
struct CappedOutput {
  std::string bytes;       // at most `cap` bytes, the start of the stream
  bool truncated = false;  // more than `cap` bytes arrived
  // Why the reading ended before the stream's end (a read error, or Interrupted when `stop`
  // was set); nothing when the end was reached.
  std::optional<common::error::IoError> error;
};

// Reads a pipe to its end, keeping the first `cap` bytes and discarding the rest, so the
// writer never blocks on a full pipe and memory stays bounded. A read error or `stop` ends
// the reading, keeps what was read and is recorded in `error`.
CappedOutput read_capped(int fd, size_t cap, const std::atomic<bool>& stop);

// ---- This process -------------------------------------------------------------------------

// The processors this process may run on (its CPU affinity), at least 1. Work that is split
// over threads asks this rather than how many processors the machine has, so that a process
// pinned to a few of them does not crowd them with threads that only wait for each other.
unsigned usable_processors();

// ---- The interrupt key ------------------------------------------------------------------

// Which requests to stop set the flag.
enum class StopSignals {
  Interrupt,  // SIGINT: Ctrl-C at the terminal
  // SIGINT, SIGTERM (a polite kill, as `timeout` and service managers send it) and SIGHUP
  // (the terminal went away): for work that must clean up whoever asks it to stop.
  AnyStopRequest,
};

// From now on the signals set `flag` and do nothing else (the process does not end on them).
// A later call replaces the flag for every signal installed so far. The flag is kept alive
// for as long as it is installed.
Result<void> set_interrupt_flag(std::shared_ptr<std::atomic<bool>> flag, StopSignals signals = StopSignals::Interrupt);

}  // namespace kelvanor::platform::process
