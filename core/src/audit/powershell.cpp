#include "audit/powershell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kelvanor::audit::powershell {

namespace files = platform::files;
namespace process = platform::process;
namespace sysdir = platform::system_directory;
using std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);
// How long the readers may take to reach the end of the pipes once the child is gone. Only a
// process that escaped the child's group can keep a pipe open that long; the reader is then
// stopped rather than waited for without end.
constexpr auto kReaderGrace = std::chrono::seconds(2);
constexpr size_t kLabelChars = 512;

// An operating-system error as the platform words it ("No such file or directory (os error 2)").
std::string os_text(const KelvanorError& error) {
  if (const auto* io = error.io_error()) return io->display();
  return error.display();
}

// One reader thread and the result it hands back.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }

  // Throws std::system_error when no thread can be created (the pipe end is then closed).
  void start(files::UniqueFd stream, size_t cap, const std::atomic<bool>& stop) {
    std::promise<CollectorResult> promise;
    result_ = promise.get_future();
    thread_ = std::thread([promise = std::move(promise), stream = std::move(stream), cap, &stop]() mutable {
      try {
        promise.set_value(read_limited_stream(std::move(stream), cap, stop));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
  }

  bool started() const { return thread_.joinable(); }

  // Waits for the reader; past `give_up_at` it is told to stop and then waited for.
  CollectorResult join(std::string_view label, const CollectorInstance& instance, steady_clock::time_point give_up_at,
                       std::atomic<bool>& stop) {
    if (result_.wait_until(give_up_at) == std::future_status::timeout) stop.store(true);
    thread_.join();
    try {
      return result_.get();
    } catch (...) {
      return std::unexpected(fmt::format("{} collector {} reader failed", instance.reader_failure_name, label));
    }
  }

 private:
  std::thread thread_;
  std::future<CollectorResult> result_;
};

// PowerShell under the system folder, or why there is none to start.
std::expected<std::filesystem::path, std::string> locate_powershell(const SystemDirectoryLocator& locate) {
  auto folder = locate();
  if (!folder) {
    if (folder.error().kind == sysdir::SystemDirectoryError::Kind::TooLong) {
      return std::unexpected(std::string("Windows system directory exceeds the configured path limit"));
    }
    return std::unexpected("unable to resolve the Windows system directory: " + folder.error().os_error.display());
  }
  std::filesystem::path program = *folder / std::string(kPowerShellRelativePath);
  auto info = files::stat_follow(program);
  if (!info) return std::unexpected("system PowerShell is unavailable: " + os_text(info.error()));
  // Only a regular file is started: a folder, a FIFO or a device under that name is not the
  // system's PowerShell.
  if (!info->is_regular()) return std::unexpected(std::string("system PowerShell path is not a regular file"));
  return program;
}

// After a failed wait or the deadline: the child is killed and reaped (failures ignored:
// there is nothing more to do about them), and the readers' results are dropped.
void abandon(process::Child& child, Reader& out, Reader& err, const CollectorInstance& instance,
             std::atomic<bool>& stop) {
  (void)child.kill();
  (void)child.wait();
  const auto give_up_at = steady_clock::now() + kReaderGrace;
  (void)out.join("output", instance, give_up_at, stop);
  (void)err.join("diagnostics", instance, give_up_at, stop);
}

}  // namespace

CollectorInstance wmi_collector_instance(std::string_view script) {
  return CollectorInstance{
      .script = script,
      .deadline = std::chrono::seconds(15),
      .byte_cap = 4'194'304,
      .diagnostic_chars = 512,
      .reader_failure_name = "WMI",
      .lost_pipe = LostPipe::KillAndReap,
      .output_pipe_missing = "unable to capture WMI collector output",
      .error_pipe_missing = "unable to capture WMI collector diagnostics",
      .wait_failure_prefix = "unable to wait for WMI collector: ",
      .exit_report = ExitReport::StatusThenDiagnostic,
      .exit_prefix = "collector exited with status ",
  };
}

CollectorResult run_collector(const CollectorInstance& instance) {
  return run_collector(instance, [] { return sysdir::system_directory(); });
}

CollectorResult run_collector(const CollectorInstance& instance, const SystemDirectoryLocator& locate) {
  auto program = locate_powershell(locate);
  if (!program) return std::unexpected(std::move(program.error()));

  process::Command command{*program,
                           {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(instance.script)},
                           process::Environment::Inherit,
                           {}};
  auto spawned = process::spawn(command);
  if (!spawned) return std::unexpected("unable to start system PowerShell: " + os_text(spawned.error()));
  process::Child child = std::move(*spawned);
  // No input: closing our end gives the child an empty standard input at once.
  child.take_stdin().reset();

  auto lose_child = [&] {
    if (instance.lost_pipe == LostPipe::KillAndReap) {
      (void)child.kill();
      (void)child.wait();
    }
  };
  files::UniqueFd out_pipe = child.take_stdout();
  if (!out_pipe) {
    lose_child();
    return std::unexpected(std::string(instance.output_pipe_missing));
  }
  files::UniqueFd err_pipe = child.take_stderr();
  if (!err_pipe) {
    lose_child();
    out_pipe.reset();
    return std::unexpected(std::string(instance.error_pipe_missing));
  }

  std::atomic<bool> stop{false};
  Reader out;
  Reader err;
  try {
    out.start(std::move(out_pipe), instance.byte_cap, stop);
    err.start(std::move(err_pipe), instance.byte_cap, stop);
  } catch (const std::system_error& failure) {
    // The child's group is killed so that a reader already running reaches its pipe's end,
    // and told to stop in case some other process still holds that pipe.
    (void)child.kill();
    (void)child.wait();
    stop.store(true);
    return std::unexpected(fmt::format("unable to start a collector reader: {}", failure.what()));
  }

  const auto deadline = steady_clock::now() + instance.deadline;
  process::ExitStatus status;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      abandon(child, out, err, instance, stop);
      return std::unexpected(std::string(instance.wait_failure_prefix) + os_text(polled.error()));
    }
    if (*polled) {
      status = **polled;
      break;
    }
    if (steady_clock::now() >= deadline) {
      abandon(child, out, err, instance, stop);
      return std::unexpected(fmt::format("collector exceeded the {}-second timeout", instance.deadline.count()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  const auto give_up_at = steady_clock::now() + kReaderGrace;
  CollectorResult output = out.join("output", instance, give_up_at, stop);
  CollectorResult diagnostics = err.join("diagnostics", instance, give_up_at, stop);
  if (!output) return output;
  if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));

  if (output->size() + diagnostics->size() > instance.byte_cap) {
    return std::unexpected(fmt::format("collector exceeded the {}-byte combined output limit", instance.byte_cap));
  }
  if (!status.success()) {
    const std::string diagnostic = bounded_diagnostic(*diagnostics, instance.diagnostic_chars);
    if (instance.exit_report == ExitReport::Diagnostic) return std::unexpected(std::string(instance.exit_prefix) + diagnostic);
    std::string text = std::string(instance.exit_prefix) + exit_status_text(status);
    if (!diagnostic.empty()) text += ": " + diagnostic;
    return std::unexpected(std::move(text));
  }
  return output;
}

CollectorResult read_limited_stream(files::UniqueFd stream, size_t cap, const std::atomic<bool>& stop) {
  // One byte beyond the cap is kept apart from the rest, so an overflow is seen without
  // holding more than the cap.
  process::CappedOutput read = process::read_capped(stream.get(), cap, stop);
  stream.reset();
  if (read.error) return std::unexpected("unable to read collector stream: " + read.error->display());
  if (read.truncated) return std::unexpected(fmt::format("collector stream exceeded the {}-byte output limit", cap));
  return std::move(read.bytes);
}

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The first `max_chars` characters of UTF-8 text, control characters as spaces, trimmed.
std::string bound_text(std::string_view text, size_t max_chars) {
  std::string kept;
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < max_chars; ++count) {
    const size_t start = i;
    auto c = platform::utf8::next_code_point(text, i);
    if (c && is_control(*c)) {
      kept.push_back(' ');
    } else {
      kept.append(text.substr(start, i - start));
    }
  }
  return std::string(common::text::trim_unicode_white_space(kept));
}

}  // namespace

std::string bounded_diagnostic(std::string_view bytes, size_t max_chars) {
  return bound_text(platform::utf8::to_lossy(bytes), max_chars);
}

std::string bounded_label(const std::optional<std::string>& name, std::string_view fallback) {
  // A name read from a JSON document is already UTF-8; the lossy pass only guards the count.
  std::string bounded = bound_text(platform::utf8::to_lossy(name.value_or(std::string())), kLabelChars);
  if (bounded.empty()) return std::string(fallback);
  return bounded;
}

std::string exit_status_text(const process::ExitStatus& status) {
  if (status.code) {
    const auto code = static_cast<uint32_t>(*status.code);
    if ((code & 0x8000'0000u) != 0) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", *status.code);
  }
  return status.describe();
}

}  // namespace kelvanor::audit::powershell
