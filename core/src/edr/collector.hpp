#pragma once
// The endpoint event store. An event source pushes SystemEvent records into it; the collector
// numbers them, links them into its process tree, keeps per-process one-minute activity
// windows, raises anomaly alerts (event floods, file-write storms, network bursts, script
// interpreters running from temporary folders, suspicious orphans), hands alerts and events
// to its subscribers, and keeps a bounded, time-limited history that can be queried.
//
// Alerts, in check order, each at most once per pushed event (counts are of push times not
// earlier than the push time minus 60 seconds, the current event included):
//   ProcessAnomaly    Medium    more than 50 events of the process
//   FileWriteStorm    High      more than 100 file writes ("file_action" "write" or "create")
//   NetworkBurst      High      more than 20 network events
//   UnusualParent     Medium    the parent's name contains a script interpreter's word and its
//                               path begins with a temporary folder (the alert names the parent)
//   ProcessHollowing  Critical  parent id 1 and a path that begins with a temporary folder
// A subscriber sees, for one push, each alert as an event ("anomaly_" and the lower-cased
// category, the message under "anomaly", the pid under "anomaly_pid") and then the event.
//
// Threat model: events come from a host and may hold anything (future times, repeated ids,
// ever new process ids); nothing in them can make an operation fail, hang or grow memory
// without bound.
//
// Memory: the history holds at most `max_events` events (room for them, up to a million, is
// reserved up front, so pushes do not reallocate); each process's windows hold at most 200,
// 200 and 100 push times, and windows are kept for at most `kMaxTrackedProcesses` processes:
// a process beyond that drops the windows of the process that pushed least recently, whose
// points are the oldest. The process tree bounds itself the same way.
//
// With a capacity of 0 nothing is stored: the buffer usage stays 0 and no oldest time is
// recorded.
//
// Times: push times, cut-offs and cleanup read the clock given at construction (the system
// clock by default); an event's own `timestamp` is only compared, never trusted as now.
//
// Single owner; pushing, cleanup and clear need exclusive access. Subscribers run on the
// pushing thread, one after another, in subscription order. References returned by the
// queries stay valid until the collector is next changed. No operation fails.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/types.hpp"
#include "edr/event.hpp"
#include "edr/process_tree.hpp"

namespace kelvanor::edr::collector {

using common::types::Severity;
using common::types::SystemTime;
using event::EventCategory;
using event::SystemEvent;

// A subscriber: told of every alert and every pushed event, synchronously.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void on_event(const SystemEvent& event) = 0;
};

enum class AnomalyCategory { ProcessAnomaly, FileWriteStorm, NetworkBurst, UnusualParent, ProcessHollowing };

// The variant name ("FileWriteStorm").
std::string_view to_string(AnomalyCategory category);

struct AnomalyAlert {
  std::string message;
  uint32_t pid = 0;
  Severity severity = Severity::Info;
  AnomalyCategory category = AnomalyCategory::ProcessAnomaly;

  bool operator==(const AnomalyAlert&) const = default;
};

class EventCollector {
 public:
  static constexpr uint64_t kDefaultMaxEvents = 100'000;
  static constexpr size_t kProcessWindowLimit = 200;
  static constexpr size_t kFileWriteWindowLimit = 200;
  static constexpr size_t kNetworkWindowLimit = 100;
  static constexpr size_t kMaxTrackedProcesses = process_tree::ProcessTree::kDefaultMaxProcesses;
  // History older than this goes at a cleanup; windows keep the last minute.
  static constexpr std::chrono::seconds kHistoryAge{3600};
  static constexpr std::chrono::seconds kWindow{60};
  // The most history room reserved at construction.
  static constexpr uint64_t kMaxReservedEvents = 1'000'000;
  // A cleanup runs after every this many pushes.
  static constexpr uint64_t kCleanupEvery = 1000;

  EventCollector();
  // `max_processes` bounds both the tree and the windows (below 1 taken as 1).
  explicit EventCollector(uint64_t max_events, common::clock::Clock clock = common::clock::system_clock(),
                          size_t max_processes = kMaxTrackedProcesses);
  static EventCollector with_capacity(uint64_t max_events) { return EventCollector(max_events); }

  // Takes the handler over; there is no way to remove one.
  void subscribe(std::unique_ptr<EventHandler> handler);
  // Numbers the event (when its id is 0), links it into the tree, records it in the windows,
  // raises and hands out the alerts, hands out the event, stores it and updates the counters.
  void push_event(SystemEvent event);

  // Stored events whose timestamp is not earlier than now minus `duration` (never before the
  // Unix epoch), oldest first.
  std::vector<std::reference_wrapper<const SystemEvent>> get_events(std::chrono::nanoseconds duration) const;
  std::vector<std::reference_wrapper<const SystemEvent>> get_events_by_pid(uint32_t pid) const;
  std::vector<std::reference_wrapper<const SystemEvent>> get_events_by_category(EventCategory category) const;

  // Drops stored events older than an hour; when any went, also window points older than a
  // minute. The tree and the counters stay.
  void cleanup();
  // Empties the history and the windows and resets the counters and numbering; the tree, the
  // subscribers, the capacity and the last cleanup time stay.
  void clear();

  uint64_t max_events() const { return max_events_; }
  size_t stored_events() const { return slots_.size(); }
  uint64_t total_events() const { return total_events_; }
  double events_per_minute() const { return events_per_minute_; }
  double buffer_usage_percent() const { return buffer_usage_percent_; }
  const std::optional<SystemTime>& oldest_event() const { return oldest_event_; }
  const std::optional<SystemTime>& newest_event() const { return newest_event_; }
  SystemTime last_cleanup() const { return last_cleanup_; }
  uint64_t next_event_id() const { return next_event_id_; }
  // Processes whose windows are kept, and the most that are.
  size_t tracked_processes() const { return windows_.size(); }
  size_t max_processes() const { return max_processes_; }
  const process_tree::ProcessTree& process_tree() const { return process_tree_; }
  // The tree can also be filled directly (parents are what the ancestry checks look at).
  process_tree::ProcessTree& process_tree() { return process_tree_; }

 private:
  // The last `limit` push times of one kind, oldest first once `head` is applied.
  struct TimeRing {
    std::vector<int64_t> ticks;
    size_t head = 0;  // oldest slot once the ring is full

    void push(int64_t t, size_t limit);
    size_t count_since(int64_t cutoff) const;
    void drop_before(int64_t cutoff);
  };
  struct Windows {
    TimeRing all;
    TimeRing writes;
    TimeRing network;
    std::list<uint32_t>::iterator recency;
  };

  Windows& windows_of(uint32_t pid);
  std::vector<AnomalyAlert> check_anomalies(const SystemEvent& event, const Windows& windows, SystemTime now) const;
  void notify(const SystemEvent& event);
  void store(SystemEvent event);
  // Visits the stored events oldest first.
  template <class F>
  void for_each_stored(F&& visit) const;

  common::clock::Clock clock_;
  uint64_t max_events_;
  size_t max_processes_;
  // The history as a ring: once it holds `max_events_`, `head_` is the oldest slot. `stamps_`
  // mirrors each slot's timestamp, so the per-push count of the last minute reads a packed
  // array rather than whole events.
  std::vector<SystemEvent> slots_;
  std::vector<int64_t> stamps_;
  size_t head_ = 0;
  std::vector<std::unique_ptr<EventHandler>> subscribers_;
  process_tree::ProcessTree process_tree_;
  std::unordered_map<uint32_t, Windows> windows_;
  // Processes with windows, the one that pushed least recently first.
  std::list<uint32_t> recency_;
  uint64_t total_events_ = 0;
  double events_per_minute_ = 0;
  double buffer_usage_percent_ = 0;
  std::optional<SystemTime> oldest_event_;
  std::optional<SystemTime> newest_event_;
  SystemTime last_cleanup_;
  uint64_t next_event_id_ = 1;
};

}  // namespace kelvanor::edr::collector
