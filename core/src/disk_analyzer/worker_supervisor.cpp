// The supervisor: starts the worker, relays its progress, passes on cancel and pause,
// enforces the cancel grace and the time deadline, and judges the run.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "common/json_input.hpp"
#include "common/log.hpp"
#include "base/text.hpp"
#include "disk_analyzer/worker.hpp"
#include "disk_analyzer/worker_lines.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer::worker {

namespace files = platform::files;
namespace process = platform::process;
namespace json_input = common::json_input;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "kelvanor::disk_analyzer::worker";
constexpr size_t kLineQueueCapacity = 256;
// The worker's output pipe is asked to hold this much, so a report moves in large pieces.
constexpr size_t kPipeBytes = 1 << 20;
constexpr size_t kStderrCaptureBytes = 65'536;
constexpr std::string_view kStderrTruncated = "\n[worker stderr truncated]";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// One item of the line queue: a message of the worker's standard output, already parsed by
// the reader thread, or the protocol error of a line.
using QueueItem = OutputItem;

// A bounded queue with one producer (the standard-output reader) and one consumer (the
// supervision loop). The producer blocks while it is full, so a worker that floods its
// output is held back by its own pipe rather than by the supervisor's memory.
class LineQueue {
 public:
  // False when the consumer has gone; the producer then stops.
  bool push(QueueItem item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < kLineQueueCapacity || closed_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }
  void producer_done() {
    std::lock_guard lock(mutex_);
    producer_done_ = true;
    not_empty_.notify_all();
  }
  bool producer_finished() {
    std::lock_guard lock(mutex_);
    return producer_done_ && items_.empty();
  }
  // The next item, waiting up to `timeout`; nothing after the wait, or at once when the
  // producer has finished and nothing is left.
  std::optional<QueueItem> pop_for(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout, [&] { return !items_.empty() || producer_done_; });
    return take(lock);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
  }

 private:
  std::optional<QueueItem> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    QueueItem item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<QueueItem> items_;
  bool producer_done_ = false;
  bool closed_ = false;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// The worker's standard output as a byte stream.
class PipeSource final : public common::json::ByteSource {
 public:
  PipeSource(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  std::expected<size_t, common::error::IoError> read(char* buffer, size_t size) override {
    return process::read_pipe(fd_, buffer, size, stop_);
  }

 private:
  int fd_;
  const std::atomic<bool>& stop_;
};

// The standard-output reader: parses every line into its message (the loop's thread never
// pays for a large report) and queues it; after an error of the stream itself it stops.
void read_messages(MessageStream& stream, LineQueue& queue) {
  while (auto item = stream.next()) {
    if (!queue.push(std::move(*item))) return;
  }
}

// The two reader threads of one run. Dropping them while they still run (an error path)
// stops them: their reads give up and the queue refuses further lines.
class OutputReaders {
 public:
  OutputReaders() = default;
  OutputReaders(const OutputReaders&) = delete;
  OutputReaders& operator=(const OutputReaders&) = delete;
  ~OutputReaders() {
    stop_.store(true);
    queue_.close();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }

  Result<void> start(files::UniqueFd out, files::UniqueFd err, const ResultDelivery* delivery) {
    process::widen_pipe(out.get(), kPipeBytes);
    out_fd_ = std::move(out);
    source_.emplace(out_fd_.get(), stop_);
    stream_.emplace(*source_, json_input::kWorkerLineMaxBytes, delivery);
    try {
      out_thread_ = std::thread([this] {
        try {
          read_messages(*stream_, queue_);
        } catch (...) {
          out_panicked_.store(true);
        }
        queue_.producer_done();
      });
    } catch (const std::exception& e) {
      return KelvanorError::Scan(fmt::format("cannot start disk worker stdout reader: {}", e.what()));
    }
    try {
      err_thread_ = std::thread([this, fd = std::move(err)] {
        try {
          err_output_ = process::read_capped(fd.get(), kStderrCaptureBytes, stop_);
        } catch (...) {
          err_panicked_.store(true);
        }
        err_done_.store(true);
      });
    } catch (const std::exception& e) {
      return KelvanorError::Scan(fmt::format("cannot start disk worker stderr reader: {}", e.what()));
    }
    return ok();
  }

  LineQueue& queue() { return queue_; }
  // The worker is handing over its result and its bytes still flow, or it has just sent it
  // and is about to end: it stopped working and is not to be killed for a grace or a
  // deadline that ran out meanwhile, as long as neither takes longer than `limit`.
  bool handing_over(milliseconds limit) const {
    if (stream_->result_in_progress().load()) return !idle(limit);
    const int64_t received = stream_->result_received_ns().load();
    return received != 0 && now_ns() - received < std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  }
  // No byte of standard output arrived for this long.
  bool idle(milliseconds limit) const {
    return now_ns() - stream_->last_read_ns().load() >=
           std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  }
  // How the copy of the last result went; read after finish_stdout().
  const MessageStream::CopyState& copy_state() const { return stream_->copy_state(); }
  // Gives up on both streams: their reads end and nothing more is queued.
  void abandon() { stop_.store(true); }
  bool stderr_finished() const { return err_done_.load(); }

  // After every queued line was taken: the end of the standard-output reader.
  Result<void> finish_stdout() {
    out_thread_.join();
    if (out_panicked_.load()) return KelvanorError::Scan("disk worker stdout reader panicked");
    return ok();
  }

  // The captured standard error as text: at most 65,536 bytes, invalid UTF-8 replaced,
  // marked when more arrived.
  Result<std::string> finish_stderr() {
    err_thread_.join();
    if (err_panicked_.load()) return KelvanorError::Scan("disk worker stderr reader panicked");
    std::string text = platform::utf8::to_lossy(err_output_.bytes);
    if (err_output_.truncated) text += kStderrTruncated;
    return text;
  }

 private:
  LineQueue queue_;
  std::atomic<bool> stop_{false};
  files::UniqueFd out_fd_;
  std::optional<PipeSource> source_;
  std::optional<MessageStream> stream_;
  std::thread out_thread_;
  std::thread err_thread_;
  std::atomic<bool> out_panicked_{false};
  std::atomic<bool> err_panicked_{false};
  std::atomic<bool> err_done_{false};
  process::CappedOutput err_output_;
};

// Removes the run directory with everything in it when the run is over, however it ends.
struct RunDirectoryGuard {
  const WorkerRunDirectory& run;
  ~RunDirectoryGuard() {
    if (auto removed = run.remove(); !removed) {
      common::log::warn(kLogTarget, "The disk worker run folder could not be removed: {}: {}",
                        run.directory.string(), removed.error().display());
    }
  }
};

enum class End { Exited, KilledAfterCancelGrace, KilledAtDeadline };

// What the worker said and how it ended.
struct RunState {
  std::optional<models::ProgressEvent> last_progress;
  std::optional<models::AnalysisReport> result;
  report::CandidateActionTally caution;  // of the result's candidates, kept or not
  std::optional<DiskWorkerFailure> failure;
  std::optional<std::string> protocol_error;
  std::string stderr_text;
  End end = End::Exited;
  process::ExitStatus status;
};

void consume_worker_line(QueueItem item, RunState& state, const ProgressCallback& progress) {
  if (!item.message) {
    state.protocol_error = std::move(item.error);
    return;
  }
  std::optional<DiskWorkerMessage>& message = item.message;
  if (auto* report = std::get_if<models::AnalysisReport>(&*message)) {
    state.result = std::move(*report);
    state.caution = item.caution;
  } else if (auto* failure = std::get_if<DiskWorkerFailure>(&*message)) {
    state.failure = std::move(*failure);
  } else {
    const auto& event = std::get<models::ProgressEvent>(*message);
    state.last_progress = event;
    if (!progress) return;
    // The callback cannot fail the run.
    try {
      progress(event);
    } catch (const std::exception& e) {
      common::log::warn(kLogTarget, "The progress callback failed: {}", e.what());
    } catch (...) {
      common::log::warn(kLogTarget, "The progress callback failed.");
    }
  }
}

Result<void> terminate_worker(process::Child& child) {
  if (auto killed = child.kill(); !killed) {
    const auto* io = killed.error().io_error();
    if (io == nullptr || io->kind() != common::error::IoErrorKind::InvalidInput) return killed.error();
  }
  if (auto waited = child.wait(); !waited) return waited.error();
  return ok();
}

struct Verdict {
  RecoveryReason reason;
  std::string detail;
};

Verdict judge_failure(const RunState& state, const models::AnalysisConfig& config) {
  if (state.end == End::KilledAfterCancelGrace) {
    return {RecoveryReason::WorkerCancelTimeout, "worker did not stop during the cancellation grace period"};
  }
  if (state.end == End::KilledAtDeadline) {
    return {RecoveryReason::WorkerTimeout,
            fmt::format("worker did not finish within the {} second analysis budget and supervisor grace period",
                        config.resource_budget.max_duration_seconds.value_or(0))};
  }
  if (state.failure) {
    return {RecoveryReason::WorkerAnalysisError, fmt::format("{}: {}", state.failure->code, state.failure->message)};
  }
  if (state.protocol_error) return {RecoveryReason::WorkerProtocolError, *state.protocol_error};
  const std::string_view stderr_text = common::text::trim_unicode_white_space(state.stderr_text);
  if (stderr_text.empty()) {
    return {RecoveryReason::WorkerCrash,
            fmt::format("worker exited with {} without a final protocol message", state.status.describe())};
  }
  // A signal is named even when the worker managed to say something before it died.
  if (state.status.signal) {
    return {RecoveryReason::WorkerCrash,
            fmt::format("worker exited with {}: {}", state.status.describe(), stderr_text)};
  }
  return {RecoveryReason::WorkerCrash, fmt::format("worker exited: {}", stderr_text)};
}

bool file_present(const std::optional<fs::path>& path) { return path && marker_present(*path); }

// The operating system's own words for an error, without the "IO error: " of its display.
std::string os_text(const KelvanorError& error) {
  if (const auto* io = error.io_error()) return io->display();
  return error.display();
}

}  // namespace

std::optional<milliseconds> supervisor_deadline(std::optional<uint64_t> max_duration_seconds, uint64_t carried_ms,
                                                milliseconds grace) {
  const uint64_t seconds = max_duration_seconds.value_or(0);
  if (seconds == 0) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t budget_ms = seconds > kMax / 1000 ? kMax : seconds * 1000;
  const uint64_t remaining_ms = budget_ms > carried_ms ? budget_ms - carried_ms : 0;
  const uint64_t total = saturating_add(remaining_ms, static_cast<uint64_t>(std::max<int64_t>(grace.count(), 0)));
  return milliseconds(static_cast<int64_t>(std::min<uint64_t>(total, std::numeric_limits<int64_t>::max())));
}

ActiveClock::ActiveClock(time_point start, bool paused) : start_(start) {
  if (paused) pause_started_ = start;
}

void ActiveClock::pause(time_point now) {
  if (!pause_started_) pause_started_ = now;
}

void ActiveClock::resume(time_point now) {
  if (!pause_started_) return;
  const auto pause = now > *pause_started_ ? now - *pause_started_ : std::chrono::nanoseconds(0);
  paused_total_ =
      paused_total_ > std::chrono::nanoseconds::max() - pause ? std::chrono::nanoseconds::max() : paused_total_ + pause;
  pause_started_.reset();
}

std::chrono::nanoseconds ActiveClock::active(time_point now) const {
  using std::chrono::nanoseconds;
  auto minus = [](nanoseconds a, nanoseconds b) { return a > b ? a - b : nanoseconds(0); };
  nanoseconds active = minus(now - start_, nanoseconds(0));
  active = minus(active, paused_total_);
  if (pause_started_) active = minus(active, minus(now - *pause_started_, nanoseconds(0)));
  return active;
}

Result<models::AnalysisReport> analyze_isolated(models::AnalysisConfig config,
                                                std::optional<checkpoint::CheckpointControl> checkpoint,
                                                std::optional<fs::path> cancel_file, std::optional<fs::path> pause_file,
                                                std::shared_ptr<std::atomic<bool>> cancel_flag,
                                                ProgressCallback progress, AnalysisBackend& backend,
                                                const WorkerLaunch& launch, ResultDelivery* delivery) {
  // ---- Preparation
  if (delivery != nullptr) {
    delivery->copied = false;
    delivery->copy_error.reset();
    delivery->caution = report::CandidateActionTally().summaries();
  }
  std::optional<platform::time::Instant> started_at;
  uint64_t carried_ms = 0;
  if (checkpoint && checkpoint->mode == disk_analyzer::checkpoint::CheckpointMode::Resume) {
    auto resume = backend.open_resume(checkpoint->path);
    if (!resume) return resume.error();
    config = std::move(resume->config);
    carried_ms = resume->active_elapsed_ms;
    if (auto at = platform::time::parse_rfc3339(resume->started_at)) started_at = *at;
  }
  apply_depth_budget_defaults(config);
  if (auto valid = backend.validate(config); !valid) return valid.error();

  // Folders left by supervisors that were killed outright go first; a running analysis
  // keeps its own.
  remove_stale_run_directories();
  auto run = WorkerRunDirectory::create();
  if (!run) return run.error();
  const RunDirectoryGuard run_guard{*run};

  const DiskWorkerRequest request{std::string(kProtocolVersion), config,
                                  platform::utf8::path_to_utf8_lossy(run->cancel_marker),
                                  platform::utf8::path_to_utf8_lossy(run->pause_marker), checkpoint};
  auto cancel_requested = [&] { return (cancel_flag && cancel_flag->load()) || file_present(cancel_file); };
  if (cancel_requested()) {
    if (auto written = write_cancel_marker(run->cancel_marker); !written) return written.error();
  }
  const bool paused_at_start = file_present(pause_file);
  if (auto set = set_pause_marker(run->pause_marker, paused_at_start); !set) return set.error();

  fs::path program = launch.program;
  if (program.empty()) {
    auto self = process::current_executable();
    if (!self)
      return KelvanorError::Scan(fmt::format("cannot resolve disk worker executable: {}", os_text(self.error())));
    program = std::move(*self);
  }
  auto request_text = encode_request(request);
  if (!request_text) return request_text.error();

  auto spawned = process::spawn(process::Command{program, launch.arguments, process::Environment::Inherit, {}});
  if (!spawned) return KelvanorError::Scan(fmt::format("cannot start disk worker: {}", os_text(spawned.error())));
  // From here every way out kills the worker's group and reaps it (the Child's destructor),
  // after the readers have been stopped (OutputReaders is dropped first).
  process::Child child = std::move(*spawned);
  {
    files::UniqueFd input = child.take_stdin();
    if (!input) return KelvanorError::Scan("disk worker stdin was not connected");
    if (auto sent = process::write_to_pipe(input.get(), *request_text); !sent) return sent.error();
    if (auto closed = input.close(); !closed) return closed.error();
  }
  files::UniqueFd output = child.take_stdout();
  if (!output) return KelvanorError::Scan("disk worker stdout was not connected");
  files::UniqueFd errors = child.take_stderr();
  if (!errors) return KelvanorError::Scan("disk worker stderr was not connected");
  OutputReaders readers;
  // A checkpoint stores the whole report, so its candidates are kept whatever the caller needs.
  if (auto started = readers.start(std::move(output), std::move(errors), checkpoint ? nullptr : delivery); !started) {
    return started.error();
  }

  if (!started_at) started_at = platform::time::now();
  ActiveClock clock(steady_clock::now(), paused_at_start);
  const auto deadline =
      supervisor_deadline(config.resource_budget.max_duration_seconds, carried_ms, launch.timing.deadline_grace);

  // ---- Supervision loop
  RunState state;
  std::optional<steady_clock::time_point> cancel_requested_at;
  LineQueue& queue = readers.queue();
  // A worker whose output has ended is about to end itself: it is looked at again after 1 ms,
  // then after twice as long each time, up to the poll wait.
  milliseconds exit_wait{1};
  for (;;) {
    if (queue.producer_finished()) {
      // Standard output has ended before the worker: nothing can arrive, so just wait.
      std::this_thread::sleep_for(std::min(exit_wait, launch.timing.poll_wait));
      exit_wait = std::min(exit_wait * 2, launch.timing.poll_wait);
    } else if (auto item = queue.pop_for(launch.timing.poll_wait)) {
      consume_worker_line(std::move(*item), state, progress);
    }

    auto now = steady_clock::now();
    if (!cancel_requested_at && cancel_requested()) {
      if (auto written = write_cancel_marker(run->cancel_marker); !written) return written.error();
      cancel_requested_at = now;
    }
    const bool pause_requested = file_present(pause_file);
    if (pause_requested != clock.paused()) {
      if (auto set = set_pause_marker(run->pause_marker, pause_requested); !set) return set.error();
      pause_requested ? clock.pause(now) : clock.resume(now);
    }

    // A worker that has ended is judged by what it said, however late: killing what already
    // ended would throw away a finished report. One that is handing over its result has
    // stopped working too, and is left to finish while its bytes flow.
    auto exited = child.try_wait();
    if (!exited) return exited.error();
    if (*exited) {
      state.end = End::Exited;
      state.status = **exited;
      break;
    }
    now = steady_clock::now();
    const bool handing_over = readers.handing_over(launch.timing.cancel_grace);
    if (cancel_requested_at && now - *cancel_requested_at >= launch.timing.cancel_grace && !handing_over) {
      if (auto ended = terminate_worker(child); !ended) return ended.error();
      state.end = End::KilledAfterCancelGrace;
      break;
    }
    if (deadline && std::chrono::duration_cast<milliseconds>(clock.active(now)) >= *deadline && !handing_over) {
      if (auto ended = terminate_worker(child); !ended) return ended.error();
      state.end = End::KilledAtDeadline;
      break;
    }
  }

  // ---- The rest of the output, in order, up to its end. The worker's group is gone, so
  // its pipes close at once; only a process that left the group can hold them open, and
  // it is not waited for beyond the grace.
  auto idle_since = steady_clock::now();
  bool abandoned = false;
  for (;;) {
    if (auto item = queue.pop_for(launch.timing.poll_wait)) {
      consume_worker_line(std::move(*item), state, progress);
      idle_since = steady_clock::now();
    } else if (queue.producer_finished()) {
      break;
    } else if (!abandoned && steady_clock::now() - idle_since >= launch.timing.output_end_grace &&
               readers.idle(launch.timing.output_end_grace)) {
      readers.abandon();
      abandoned = true;
    }
  }
  if (auto finished = readers.finish_stdout(); !finished) return finished.error();
  for (auto since = steady_clock::now(); !readers.stderr_finished() && !abandoned;) {
    std::this_thread::sleep_for(launch.timing.poll_wait);
    if (steady_clock::now() - since >= launch.timing.output_end_grace) {
      readers.abandon();
      abandoned = true;
    }
  }
  if (abandoned) state.protocol_error = "worker output did not end after the worker exited";
  auto stderr_text = readers.finish_stderr();
  if (!stderr_text) return stderr_text.error();
  state.stderr_text = std::move(*stderr_text);

  // ---- Judging
  const bool succeeded =
      state.end == End::Exited && state.status.success() && state.result && !state.failure && !state.protocol_error;
  if (succeeded) {
    models::AnalysisReport report = std::move(*state.result);
    if (std::find(report.limitations.begin(), report.limitations.end(), kIsolationLimitation) ==
        report.limitations.end()) {
      report.limitations.emplace_back(kIsolationLimitation);
    }
    if (checkpoint) {
      if (auto recorded = backend.record_complete(checkpoint->path, report); !recorded) return recorded.error();
    }
    if (delivery != nullptr) {
      delivery->copied = readers.copy_state().whole;
      delivery->copy_error = readers.copy_state().error;
      delivery->caution = state.caution.summaries();
    }
    return report;
  }

  const auto active_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(clock.active(steady_clock::now())).count());
  Verdict verdict = judge_failure(state, config);
  common::log::info(kLogTarget, "The disk worker ended without a usable result ({}): {}", code_text(verdict.reason),
                    verdict.detail);
  const models::ProgressEvent* last = state.last_progress ? &*state.last_progress : nullptr;
  models::AnalysisReport recovered = recovered_report(std::move(config), last, verdict.reason,
                                                      sanitize_detail(verdict.detail), *started_at,
                                                      saturating_add(carried_ms, active_ms));
  if (delivery != nullptr) delivery->caution = report::candidate_action_summaries(recovered);
  return recovered;
}

}  // namespace kelvanor::disk_analyzer::worker
