#pragma once
// On-access scanning: watches folders recursively for file changes and scans each changed
// regular file with the shared file scanner, on one background thread named
// "kelvanor-realtime-watcher". What it finds is logged and published as RealtimeEvent values
// that the caller receives. It never blocks, deletes or quarantines anything.
//
//   RealtimeWatcher watcher(scanner);
//   watcher.add_watch("/home/me/Downloads");      // before starting
//   auto events = watcher.start_with_events();    // or start(): log only
//   while (auto event = events->recv_timeout(1s)) { ... }
//   watcher.stop();                               // also on destruction
//
// Published events, each logged first (target "kelvanor::scanner::realtime"):
//   Detection     warning  "Real-time detection: {file} ({first threat's name, or 'unknown threat'})"
//   ScanSkipped   debug    "Real-time scan skipped for {path}: {the scan error's display text}"
//                          (an infected file whose archive could not be inspected gets a
//                          Detection and then this)
//   WatcherError  error    "Real-time watcher error: {message}": errors of the notification
//                          service (the system's limit of watches, a lost queue, a watched
//                          folder removed) and "File-notification channel closed unexpectedly",
//                          after which the thread ends by itself.
//   Rescanned     info     "Real-time watcher walked its folders again after lost changes: {n}
//                          folder(s) watched, {n} stale watch(es) dropped, {n} changed file(s)
//                          scanned": after a lost queue (reported as a WatcherError first) the
//                          service watched the trees again and the files changed meanwhile were
//                          scanned; their findings came before this event.
// A changed path that is not an existing regular file (links followed: a removed file, a
// folder, a FIFO, a device) is passed over without an event; the scan itself refuses links
// and never opens anything but a regular file. Paths named twice in one notification are
// scanned once.
//
// Refusals: add_watch while running: Config "Stop real-time monitoring before changing
// watched directories"; add_watch of anything but an existing folder (links followed):
// NotFound "Watch directory not found: {path}"; a second start: Config "Real-time monitoring is
// already running"; a start with nothing to watch: Config "Add at least one existing directory
// before starting real-time monitoring"; the notification service's failures and a thread
// that cannot be started: Io. A refused call changes nothing.
//
// Stopping: the thread looks at the stop signal at least every kPollPeriod and between two
// scans, so stop() returns after at most one poll period plus the scan in progress. The watch
// list survives a stop; a later start watches the same folders again.
//
// Memory: the kernel queues the changes; at most kMaxQueuedEvents events wait for the caller
// (the thread waits for room, and the kernel's queue then reports an overflow as a
// WatcherError, followed by a walk again of the trees and a Rescanned event, rather than the
// process growing without bound).
//
// The watcher has a single owner: add_watch, start and stop need exclusive access. Events are
// received on any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"
#include "platform/file_notifications.hpp"
#include "scanner/filescanner.hpp"

namespace kelvanor::scanner::realtime {

// A scanned file's result had `is_infected` set.
struct Detection {
  common::types::ScanResult result;
  bool operator==(const Detection&) const = default;
};
// The scan of a changed regular file failed; `reason` is the error's display text.
struct ScanSkipped {
  std::filesystem::path path;
  std::string reason;
  bool operator==(const ScanSkipped&) const = default;
};
// The notification service reported an error, or its channel closed.
struct WatcherError {
  std::string message;
  bool operator==(const WatcherError&) const = default;
};
// Changes were lost and the watched trees were walked again: every folder in them is watched
// again and the files changed meanwhile were scanned.
struct Rescanned {
  uint64_t folders_watched = 0;
  uint64_t stale_watches_dropped = 0;
  uint64_t files_scanned = 0;  // changed files handed on by the walk (each scanned if regular)
  bool operator==(const Rescanned&) const = default;
};
using RealtimeEvent = std::variant<Detection, ScanSkipped, WatcherError, Rescanned>;

// The log line of an event (without its level).
std::string describe(const RealtimeEvent& event);

inline constexpr std::string_view kChannelClosedMessage = "File-notification channel closed unexpectedly";

namespace detail {
struct EventQueue;
}

// The receiving end of a watcher's events, in publishing order; events stay until received.
// Dropping it makes later publishing a no-op (events are still logged).
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue);
  ~EventReceiver();
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;

  // The next event, if one is waiting.
  std::optional<RealtimeEvent> try_recv();
  // The next event, waiting at most `timeout`; nothing when none came in time or when the
  // watcher thread has ended and every event was received.
  std::optional<RealtimeEvent> recv_timeout(std::chrono::milliseconds timeout);
  // Whether the watcher thread has ended: once the waiting events are received, no more come.
  bool disconnected() const;

 private:
  void release();
  std::shared_ptr<detail::EventQueue> queue_;
};

// Makes the notification source for one start.
using SourceFactory =
    std::function<Result<std::unique_ptr<platform::file_notifications::NotificationSource>>()>;

class RealtimeWatcher {
 public:
  static constexpr std::string_view kThreadName = "kelvanor-realtime-watcher";
  static constexpr std::chrono::milliseconds kPollPeriod{250};
  static constexpr size_t kMaxQueuedEvents = 4096;

  // Watches with inotify unless a test hands in its own source.
  explicit RealtimeWatcher(std::shared_ptr<const filescanner::Scanner> scanner,
                           SourceFactory source = platform::file_notifications::open_inotify_source);
  // Stops and joins a running thread.
  ~RealtimeWatcher();
  RealtimeWatcher(const RealtimeWatcher&) = delete;
  RealtimeWatcher& operator=(const RealtimeWatcher&) = delete;

  // Adds a folder to watch; one equal component by component to a folder already listed
  // (a trailing separator or a "." making no difference) is not added again.
  Result<void> add_watch(std::filesystem::path path);
  // Starts watching every listed folder and returns the receiving end of the events.
  Result<EventReceiver> start_with_events();
  // start_with_events with the receiver dropped at once: findings are only logged.
  Result<void> start();
  // Stops the thread and waits for it; harmless at any time.
  void stop();

  bool is_running() const { return running_; }
  const std::vector<std::filesystem::path>& watch_paths() const { return watch_paths_; }

 private:
  std::shared_ptr<const filescanner::Scanner> scanner_;
  SourceFactory make_source_;
  std::vector<std::filesystem::path> watch_paths_;
  bool running_ = false;
  std::shared_ptr<detail::EventQueue> stop_sender_;
  std::thread worker_;
};

}  // namespace kelvanor::scanner::realtime
