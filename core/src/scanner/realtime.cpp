/*
 * Runs real-time scanning: start_with_events checks the watch list, builds a notification source,
 * watches every path recursively and starts a thread running run with the source, the scanner and
 * a shared EventQueue. That thread scans the files each change names, logs every event and hands
 * it to the queue, which the caller drains through an EventReceiver. stop() sets the queue's stop
 * flag and joins the thread. Both sides hold the queue by shared_ptr, so either may go first;
 * receiver_alive and sender_alive tell each side that the other has gone.
 */
#include "scanner/realtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "common/log.hpp"
#include "platform/files.hpp"
#include "platform/threads.hpp"

namespace kelvanor::scanner::realtime {

namespace fs = std::filesystem;
namespace notifications = platform::file_notifications;

namespace detail {

// The event channel and the stop signal of one run: the watcher thread sends, the caller
// receives, stop() signals. One lock and one condition serve all three, so a thread waiting
// for room in a full queue also wakes for a stop or a dropped receiver.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<RealtimeEvent> events;
  // Cleared by EventReceiver::release; sender_alive is cleared by close_sender when run ends,
  // stop_requested by stop().
  bool receiver_alive = true;
  bool sender_alive = true;
  bool stop_requested = false;

  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop_requested = true;
    }
    changed.notify_all();
  }

  // Polled by the watcher thread before each notification and before each file it scans.
  bool stopping() {
    std::lock_guard lock(mutex);
    return stop_requested;
  }

  // Queues the event, waiting for room while the queue is full. Dropped when nobody receives
  // or the run is being stopped.
  void send(RealtimeEvent event) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] {
      return !receiver_alive || stop_requested || events.size() < RealtimeWatcher::kMaxQueuedEvents;
    });
    // Woken by a stop with room left, the event is still queued; it is dropped only when the
    // receiver is gone or the queue is still full.
    if (!receiver_alive || events.size() >= RealtimeWatcher::kMaxQueuedEvents) return;
    events.push_back(std::move(event));
    lock.unlock();
    // Wakes a receiver waiting in recv_timeout.
    changed.notify_all();
  }

  void close_sender() {
    {
      std::lock_guard lock(mutex);
      sender_alive = false;
    }
    changed.notify_all();
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "kelvanor::scanner::realtime";

std::string display(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

// The path's components as a comparison sees them: separators repeated or trailing, and "."
// after the first component, make no difference.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  const std::string& text = path.native();
  if (text.starts_with('/')) parts.emplace_back("/");
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('/', start), text.size());
    std::string part = text.substr(start, end - start);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The log level follows the kind: detections warn, skipped scans debug, rescans info, watcher
// errors error; an event is logged even when the queue then drops it.
void publish(detail::EventQueue& queue, RealtimeEvent event) {
  if (std::holds_alternative<Detection>(event)) {
    common::log::warn(kTarget, "{}", describe(event));
  } else if (std::holds_alternative<ScanSkipped>(event)) {
    common::log::debug(kTarget, "{}", describe(event));
  } else if (std::holds_alternative<Rescanned>(event)) {
    common::log::info(kTarget, "{}", describe(event));
  } else {
    common::log::error(kTarget, "{}", describe(event));
  }
  queue.send(std::move(event));
}

// Scans the regular files a notification names, each once. Stops early when asked to.
void process_change(const notifications::Change& change, const filescanner::Scanner& scanner,
                    detail::EventQueue& queue) {
  std::set<std::string> seen;
  for (const fs::path& path : change.paths) {
    // Duplicates are found by exact native spelling, so differently spelled paths to one file are
    // each scanned.
    if (!seen.insert(path.native()).second) continue;
    if (queue.stopping()) return;
    const auto info = platform::files::stat_follow(path);
    // A path that no longer exists or is not a regular file is skipped without an event.
    if (!info || !info->is_regular()) continue;
    auto outcome = scanner.scan_file_outcome(path);
    // An infected file whose archive could not be inspected is both a finding and a file not
    // seen completely.
    if (outcome.result && outcome.result->is_infected) publish(queue, Detection{std::move(*outcome.result)});
    // Both events can come from one file, the detection first.
    if (outcome.error) publish(queue, ScanSkipped{path, outcome.error->display()});
  }
}

// The body of the watcher thread. Each wait on the source lasts at most kPollPeriod, so when no
// changes come a stop is noticed within about one period; an item of any other kind does nothing
// and the loop polls again. A closed channel is reported as a WatcherError and ends the loop.
void run(std::unique_ptr<notifications::NotificationSource> source, std::shared_ptr<const filescanner::Scanner> scanner,
         std::shared_ptr<detail::EventQueue> queue) {
  if (auto named = platform::threads::set_current_thread_name(RealtimeWatcher::kThreadName)) {
    common::log::info(kTarget, "Real-time watcher thread {} started (system thread name {})",
                      RealtimeWatcher::kThreadName, *named);
  } else {
    common::log::info(kTarget, "Real-time watcher thread {} started (its system name could not be set: {})",
                      RealtimeWatcher::kThreadName, named.error().display());
  }
  while (!queue->stopping()) {
    auto item = source->next(RealtimeWatcher::kPollPeriod);
    if (const auto* change = std::get_if<notifications::Change>(&item)) {
      process_change(*change, *scanner, *queue);
    } else if (const auto* error = std::get_if<notifications::ServiceError>(&item)) {
      publish(*queue, WatcherError{error->message});
    } else if (const auto* rescanned = std::get_if<notifications::Rescanned>(&item)) {
      publish(*queue, Rescanned{rescanned->folders_watched, rescanned->stale_watches_dropped,
                                rescanned->files_delivered});
    } else if (std::holds_alternative<notifications::Closed>(item)) {
      publish(*queue, WatcherError{std::string(kChannelClosedMessage)});
      break;
    }
  }
  // The source first: its end ends every watch.
  source.reset();
  scanner.reset();
  // Closed last, so a receiver that sees disconnected() knows no further events will be queued; it
  // also wakes one waiting in recv_timeout.
  queue->close_sender();
}

}  // namespace

// A detection is named after its first threat, or "unknown threat" when it lists none.
std::string describe(const RealtimeEvent& event) {
  if (const auto* detection = std::get_if<Detection>(&event)) {
    const auto& threats = detection->result.threats;
    return fmt::format("Real-time detection: {} ({})", detection->result.file_path,
                       threats.empty() ? std::string("unknown threat") : threats.front().name);
  }
  if (const auto* skipped = std::get_if<ScanSkipped>(&event)) {
    return fmt::format("Real-time scan skipped for {}: {}", display(skipped->path), skipped->reason);
  }
  if (const auto* rescanned = std::get_if<Rescanned>(&event)) {
    return fmt::format(
        "Real-time watcher walked its folders again after lost changes: {} folder(s) watched, {} stale watch(es) "
        "dropped, {} changed file(s) scanned",
        rescanned->folders_watched, rescanned->stale_watches_dropped, rescanned->files_scanned);
  }
  return fmt::format("Real-time watcher error: {}", std::get<WatcherError>(event).message);
}

// ---- Receiving ----

EventReceiver::EventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}

EventReceiver::~EventReceiver() { release(); }

// The old queue is released first, marking that run's receiver gone before this one takes over
// other's.
EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

// Marking the receiver gone and emptying the queue wakes a sender blocked in send, which then
// drops its event instead of waiting forever; a moved-from receiver has no queue and does nothing.
void EventReceiver::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
    queue_->events.clear();
  }
  queue_->changed.notify_all();
  queue_.reset();
}

// With a zero timeout the wait checks for an event once and returns at once.
std::optional<RealtimeEvent> EventReceiver::try_recv() { return recv_timeout(std::chrono::milliseconds(0)); }

std::optional<RealtimeEvent> EventReceiver::recv_timeout(std::chrono::milliseconds timeout) {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  queue_->changed.wait_for(lock, timeout, [this] { return !queue_->events.empty() || !queue_->sender_alive; });
  // Events queued before the sender closed are still delivered; the result is empty only on
  // timeout or once the queue is drained after the sender has gone.
  if (queue_->events.empty()) return std::nullopt;
  RealtimeEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  lock.unlock();
  // Wakes a sender waiting for room.
  queue_->changed.notify_all();
  return event;
}

// Can be true while events are still queued; a receiver without a queue counts as disconnected.
bool EventReceiver::disconnected() const {
  if (!queue_) return true;
  std::lock_guard lock(queue_->mutex);
  return !queue_->sender_alive;
}

// ---- The watcher ----

RealtimeWatcher::RealtimeWatcher(std::shared_ptr<const filescanner::Scanner> scanner, SourceFactory source)
    : scanner_(std::move(scanner)), make_source_(std::move(source)) {}

RealtimeWatcher::~RealtimeWatcher() { stop(); }

// Duplicates are found by comparing components, so "/d/" after "/d" is accepted without being
// stored again, and the first spelling is kept.
Result<void> RealtimeWatcher::add_watch(fs::path path) {
  if (running_) return KelvanorError::Config("Stop real-time monitoring before changing watched directories");
  const auto info = platform::files::stat_follow(path);
  if (!info || info->kind != platform::files::FileKind::Directory) {
    return KelvanorError::NotFound("Watch directory not found: " + display(path));
  }
  const auto wanted = components(path);
  for (const fs::path& listed : watch_paths_) {
    if (components(listed) == wanted) return ok();
  }
  watch_paths_.push_back(std::move(path));
  return ok();
}

Result<EventReceiver> RealtimeWatcher::start_with_events() {
  if (running_) return KelvanorError::Config("Real-time monitoring is already running");
  if (watch_paths_.empty()) {
    return KelvanorError::Config("Add at least one existing directory before starting real-time monitoring");
  }
  auto source = make_source_();
  if (!source) return source.error();
  for (const fs::path& path : watch_paths_) {
    // On failure the source goes, and with it every watch made so far.
    if (auto watched = (*source)->watch_recursive(path); !watched) return watched.error();
  }
  auto queue = std::make_shared<detail::EventQueue>();
  std::thread worker;
  try {
    worker = std::thread(run, std::move(*source), scanner_, queue);
  } catch (const std::system_error& e) {
    return KelvanorError::from_error_code(e.code());
  }
  // Set only once the thread exists, so a failed start leaves the watcher stopped and able to try
  // again.
  running_ = true;
  stop_sender_ = queue;
  worker_ = std::move(worker);
  return EventReceiver(std::move(queue));
}

Result<void> RealtimeWatcher::start() {
  // The receiver is dropped at once, so events are discarded rather than filling the queue and
  // blocking the watcher thread.
  auto receiver = start_with_events();
  if (!receiver) return receiver.error();
  return ok();
}

void RealtimeWatcher::stop() {
  // The exchange makes a second stop, such as the destructor's after an explicit one, signal
  // nothing; join waits for run to finish the file it is scanning. Calling it before any start
  // only resets running_.
  if (auto queue = std::exchange(stop_sender_, nullptr)) queue->request_stop();
  if (worker_.joinable()) worker_.join();
  running_ = false;
}

}  // namespace kelvanor::scanner::realtime
