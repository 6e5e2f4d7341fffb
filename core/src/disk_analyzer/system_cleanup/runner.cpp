#include "disk_analyzer/system_cleanup/runner.hpp"

#include <signal.h>

#include <chrono>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fault_points.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace kelvanor::disk_analyzer::system_cleanup {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace process = platform::process;
using std::chrono::steady_clock;

namespace {

KelvanorError os_error(int code) { return KelvanorError(common::error::IoError::from_errno(code)); }

// The folder a path names as its parent; nothing for a root or a bare name.
std::optional<fs::path> parent_folder(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// One reader thread and the excerpt it hands back through its join.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }

  // Throws std::system_error when no thread can be created (the pipe end is then closed).
  void start(files::UniqueFd stream, const std::atomic<bool>& stop) {
    std::promise<std::string> promise;
    excerpt_ = promise.get_future();
    thread_ = std::thread([promise = std::move(promise), stream = std::move(stream), &stop]() mutable {
      try {
        promise.set_value(capture_bounded(std::move(stream), stop));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
  }

  bool started() const { return thread_.joinable(); }

  // Waits for the reader; past `give_up_at` it is told to stop (it keeps what it read) and
  // waited for. Nothing when its body ended by a fault.
  std::optional<std::string> join(steady_clock::time_point give_up_at, std::atomic<bool>& stop) {
    if (!thread_.joinable()) return std::nullopt;
    if (excerpt_.wait_until(give_up_at) == std::future_status::timeout) stop.store(true);
    thread_.join();
    try {
      return excerpt_.get();
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  std::thread thread_;
  std::future<std::string> excerpt_;
};

// After a failure: the child's group is killed and the child reaped (a failure of either
// is not reported: the error being returned is the one that counts), then the readers,
// whose pipes the kill closed, are collected.
void abandon(process::Child& child, Reader& out, Reader& err, std::atomic<bool>& stop,
             const RunnerLimits& limits) {
  (void)child.kill();
  (void)child.wait();
  const auto give_up_at = steady_clock::now() + limits.reader_grace;
  (void)out.join(give_up_at, stop);
  (void)err.join(give_up_at, stop);
}

int32_t exit_code_of(const process::ExitStatus& status, bool killed_by_us) {
  if (status.code) return static_cast<int32_t>(*status.code);
  if (status.signal) {
    if (killed_by_us && *status.signal == SIGKILL) return kKilledExitCode;
    return 128 + *status.signal;
  }
  return kKilledExitCode;
}

}  // namespace

std::string capture_bounded(files::UniqueFd stream, const std::atomic<bool>& stop) {
  // read_capped keeps the first kExcerptBytes and reads the rest into one small buffer that
  // it discards, so a flood costs time, never memory. A read error ends the reading with
  // what was kept.
  process::CappedOutput read = process::read_capped(stream.get(), kExcerptBytes, stop);
  stream.reset();
  std::string text = platform::utf8::to_lossy(read.bytes);
  std::erase(text, '\0');
  if (read.truncated) text += kTruncationMarker;
  return text;
}

Result<NativeCommandOutput> run_adapter_command(const AdapterDefinition& definition, const RunnerLimits& limits) {
  const std::optional<fs::path> system_folder = parent_folder(definition.executable);
  const fs::path s = system_folder ? *system_folder : fs::path(std::string(kFallbackSystemFolder));
  const std::optional<fs::path> windows_folder = parent_folder(s);
  const fs::path w = windows_folder ? *windows_folder : fs::path(std::string(kFallbackWindowsFolder));

  process::Command command;
  command.program = definition.executable;
  command.arguments = definition.arguments;
  command.environment = process::Environment::Clear;
  command.variables = {{"SystemRoot", w.string()}, {"WINDIR", w.string()}, {"PATH", s.string()}};
  command.input = process::StandardInput::Null;
  command.working_directory = w;

  auto spawned = process::spawn(command);
  if (!spawned) return spawned.error();
  // Dropping the child kills its group and reaps it: every early return below leaves no
  // native command running.
  process::Child child = std::move(*spawned);

  files::UniqueFd out_pipe = child.take_stdout();
  if (!out_pipe) return KelvanorError::Config("native cleanup stdout was not connected");
  files::UniqueFd err_pipe = child.take_stderr();
  if (!err_pipe) {
    out_pipe.reset();
    return KelvanorError::Config("native cleanup stderr was not connected");
  }

  std::atomic<bool> stop{false};
  Reader out;
  Reader err;
  try {
    if (const int code = KELVANOR_FAULT(RunnerFaultPoint::StartReaders)) {
      throw std::system_error(code, std::generic_category(), "reader thread");
    }
    out.start(std::move(out_pipe), stop);
    err.start(std::move(err_pipe), stop);
  } catch (const std::system_error& failure) {
    abandon(child, out, err, stop, limits);
    return KelvanorError::from_error_code(failure.code());
  }

  const auto started = steady_clock::now();
  process::ExitStatus status;
  bool timed_out = false;
  for (;;) {
    Result<std::optional<process::ExitStatus>> polled = std::optional<process::ExitStatus>();
    if (const int code = KELVANOR_FAULT(RunnerFaultPoint::Poll)) {
      polled = os_error(code);
    } else {
      polled = child.try_wait();
    }
    if (!polled) {
      abandon(child, out, err, stop, limits);
      return polled.error();
    }
    if (*polled) {
      status = **polled;
      break;
    }
    if (steady_clock::now() - started >= limits.time_limit) {
      (void)child.kill();  // a failed kill is not reported: the wait decides
      Result<process::ExitStatus> waited = process::ExitStatus{};
      if (const int code = KELVANOR_FAULT(RunnerFaultPoint::WaitAfterKill)) {
        waited = os_error(code);
      } else {
        waited = child.wait();
      }
      if (!waited) {
        abandon(child, out, err, stop, limits);
        return waited.error();
      }
      status = *waited;
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(limits.poll_interval);
  }

  // The child is reaped and its group swept, so the pipes close unless a process that left
  // the group still holds them; the grace bounds that wait.
  const auto give_up_at = steady_clock::now() + limits.reader_grace;
  std::optional<std::string> stdout_text = out.join(give_up_at, stop);
  if (!stdout_text) {
    stop.store(true);
    return KelvanorError::Scan("native cleanup stdout reader panicked");
  }
  std::optional<std::string> stderr_text = err.join(give_up_at, stop);
  if (!stderr_text) return KelvanorError::Scan("native cleanup stderr reader panicked");

  NativeCommandOutput output;
  output.stdout = std::move(*stdout_text);
  output.stderr = std::move(*stderr_text);
  output.exit_code = exit_code_of(status, timed_out);
  output.timed_out = timed_out;
  return output;
}

}  // namespace kelvanor::disk_analyzer::system_cleanup
