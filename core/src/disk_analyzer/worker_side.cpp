// The worker process: one request in, one analysis, its lines out.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <exception>
#include <mutex>
#include <thread>

#include "common/json_input.hpp"
#include "disk_analyzer/worker.hpp"
#include "platform/pages.hpp"
#include "platform/process.hpp"

namespace kelvanor::disk_analyzer::worker {

namespace {

constexpr auto kMarkerPoll = std::chrono::milliseconds(25);
// The worker lives for one analysis, whose records (file inventory, candidates, the report)
// take up to a few hundred megabytes of fresh memory: the heap is readied for that at once.
constexpr size_t kHeapReserveBytes = size_t{1} << 30;

// Set once the analysis is over; wakes the marker watcher at once, so the worker's end does
// not wait out a poll.
class StopSignal {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }
  // Waits up to `wait`; true once set.
  bool wait_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

// Keeps the flags in step with the marker files until `stop` is set: the cancel flag once
// the cancel marker exists (and never cleared), the pause flag equal to whether the pause
// marker exists, so removing it resumes the analysis.
void watch_markers(const fs::path& cancel_marker, const fs::path& pause_marker, const AnalysisFlags& flags,
                   StopSignal& stop) {
  do {
    if (marker_present(cancel_marker)) {
      flags.cancel->store(true);
      return;
    }
    flags.pause->store(marker_present(pause_marker));
  } while (!stop.wait_for(kMarkerPoll));
}

std::string os_text(const KelvanorError& error) {
  if (const auto* io = error.io_error()) return io->display();
  return error.display();
}

}  // namespace

Result<void> run_worker_stdio(AnalysisBackend& backend, bool end_process) {
  platform::pages::prefer_huge_pages_for_heap(kHeapReserveBytes);
  // Standard input is held only while the request is read.
  auto request = [] {
    common::json_input::StandardInput input;
    return read_request(input);
  }();
  if (!request) return request.error();

  if (request->checkpoint) {
    if (auto prepared = backend.prepare_checkpoint(*request->checkpoint, request->config); !prepared) {
      return write_worker_message(DiskWorkerFailure{"checkpoint_error", prepared.error().display()});
    }
  }

  AnalysisFlags flags;
  if (auto installed = platform::process::set_interrupt_flag(flags.cancel); !installed) {
    return KelvanorError::Config(fmt::format("cannot install worker signal handler: {}", os_text(installed.error())));
  }

  // The supervisor may have asked for a cancel or a pause before this process started.
  const fs::path cancel_marker(request->cancel_marker_path);
  const fs::path pause_marker(request->pause_marker_path);
  if (marker_present(cancel_marker)) flags.cancel->store(true);
  flags.pause->store(marker_present(pause_marker));

  StopSignal stop;
  std::atomic<bool> watcher_failed{false};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      try {
        watch_markers(cancel_marker, pause_marker, flags, stop);
      } catch (...) {
        watcher_failed.store(true);
      }
    });
  } catch (const std::exception& e) {
    // Without the watcher no cancel could reach the analysis: end without a line, so the
    // supervisor records a crash.
    return KelvanorError::Scan(fmt::format("cannot start disk worker cancellation monitor: {}", e.what()));
  }

  // Lines stop at the first failed write; nobody reads them, so the analysis is cancelled.
  Result<void> written = ok();
  auto send = [&](const DiskWorkerMessage& message) {
    if (!written) return;
    written = write_worker_message(message);
    if (!written) flags.cancel->store(true);
  };
  // The report stays where the analysis put it: written from there, and not freed before the
  // process ends when it ends here.
  std::optional<DiskWorkerMessage> last;
  auto report = backend.analyze(request->config, flags, [&](const models::ProgressEvent& event) { send(event); });
  if (report) {
    last.emplace(std::in_place_type<models::AnalysisReport>, std::move(*report));
  } else {
    last.emplace(DiskWorkerFailure{"analysis_error", report.error().display()});
  }
  send(*last);

  stop.set();
  watcher.join();
  if (!written) return written.error();
  if (watcher_failed.load()) return KelvanorError::Scan("disk worker cancellation monitor panicked");
  if (end_process && !request->checkpoint) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return ok();
}

}  // namespace kelvanor::disk_analyzer::worker
