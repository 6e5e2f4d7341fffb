/*
 * Receives pushed events, numbers them, links them into a process tree, and counts per-process
 * push times in one-minute rings. It checks those counts and the tree's parent links for
 * anomalies, then hands the alerts and then the event to subscribers. push_event drives the whole
 * path: windows_of finds or makes a process's rings, evicting the least recently pushing process
 * at the limit; check_anomalies reads the rings; notify fans out; store writes into a fixed-size
 * ring of events. slots_ and stamps_ share head_, so they must always be rotated, erased and
 * cleared together. Every kCleanupEvery-th push runs cleanup.
 */
#include "edr/collector.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "edr/cutoff.hpp"

namespace kelvanor::edr::collector {
namespace {

// Matched as substrings by names_script_interpreter, so the short words reach far: "sh" is found
// in any name containing those two letters.
constexpr std::array<std::string_view, 8> kScriptInterpreters = {"bash", "python", "python3", "php",
                                                                 "perl", "ruby",   "sh",      "zsh"};
constexpr std::array<std::string_view, 3> kTemporaryFolders = {"/tmp", "/dev/shm", "/var/tmp"};

// Each threshold is strict: 51 events in the window raise ProcessAnomaly, 50 do not. The ring
// limits (200, 200, 100) cap each count, so every threshold stays reachable.
constexpr size_t kProcessAnomalyThreshold = 50;
constexpr size_t kFileWriteStormThreshold = 100;
constexpr size_t kNetworkBurstThreshold = 20;

// A plain byte prefix: "/tmp" also covers "/tmpfoo/x", as the folder test is meant to.
bool in_temporary_folder(std::string_view path) {
  return std::ranges::any_of(kTemporaryFolders, [path](std::string_view folder) { return path.starts_with(folder); });
}

// "python3.11" contains "python" and matches. A name such as "ssh" matches through "sh".
bool names_script_interpreter(std::string_view name) {
  return std::ranges::any_of(kScriptInterpreters,
                             [name](std::string_view word) { return name.find(word) != std::string_view::npos; });
}

// Only File events count, and only with "file_action" exactly "write" or "create"; the comparison
// is case-sensitive. A missing key means no write.
bool is_file_write(const SystemEvent& event) {
  if (event.category != EventCategory::File) return false;
  const auto action = event.metadata.find("file_action");
  return action != event.metadata.end() && (action->second == "write" || action->second == "create");
}

// The alert becomes a Process-category event with id 0, the alert's pid and severity, and the push
// time. It goes to subscribers only and is never stored, numbered or counted. FileWriteStorm gives
// event_type "anomaly_filewritestorm".
SystemEvent alert_event(const AnomalyAlert& alert, SystemTime at) {
  SystemEvent event;
  event.event_type = "anomaly_" + common::ascii::to_lower(to_string(alert.category));
  event.metadata = {{"anomaly", alert.message}, {"anomaly_pid", std::to_string(alert.pid)}};
  event.id = 0;
  event.timestamp = at;
  event.pid = alert.pid;
  event.severity = alert.severity;
  event.category = EventCategory::Process;
  return event;
}

}  // namespace

std::string_view to_string(AnomalyCategory category) {
  switch (category) {
    case AnomalyCategory::ProcessAnomaly: return "ProcessAnomaly";
    case AnomalyCategory::FileWriteStorm: return "FileWriteStorm";
    case AnomalyCategory::NetworkBurst: return "NetworkBurst";
    case AnomalyCategory::UnusualParent: return "UnusualParent";
    case AnomalyCategory::ProcessHollowing: return "ProcessHollowing";
  }
  // Reached only for a value outside the enumerators, for example one made by a cast.
  return "ProcessAnomaly";
}

// ---- Windows ----

void EventCollector::TimeRing::push(int64_t t, size_t limit) {
  // Appends until the ring holds `limit` times, then overwrites the oldest slot. With limit 3,
  // [a,b,c] head 0 becomes [d,b,c] head 1 after pushing d, and b is then the oldest.
  if (ticks.size() < limit) {
    ticks.push_back(t);
    return;
  }
  ticks[head] = t;
  head = (head + 1) % limit;
}

size_t EventCollector::TimeRing::count_since(int64_t cutoff) const {
  // Counts every entry, so the order that head gives does not matter here.
  return static_cast<size_t>(std::ranges::count_if(ticks, [cutoff](int64_t t) { return t >= cutoff; }));
}

void EventCollector::TimeRing::drop_before(int64_t cutoff) {
  // Rotating puts the oldest time at index 0 before erasing, so head can return to 0. The ring may
  // then hold fewer than `limit` times, and push appends again until it is full.
  std::rotate(ticks.begin(), ticks.begin() + static_cast<std::ptrdiff_t>(head), ticks.end());
  head = 0;
  std::erase_if(ticks, [cutoff](int64_t t) { return t < cutoff; });
}

EventCollector::Windows& EventCollector::windows_of(uint32_t pid) {
  if (const auto found = windows_.find(pid); found != windows_.end()) {
    // A hit moves the pid to the back of recency_. splice keeps the stored list iterator valid.
    recency_.splice(recency_.end(), recency_, found->second.recency);
    return found->second;
  }
  // Evicting before inserting keeps windows_ at no more than max_processes_ entries. The front of
  // recency_ is the process that pushed least recently.
  if (windows_.size() >= max_processes_ && !recency_.empty()) {
    windows_.erase(recency_.front());
    recency_.pop_front();
  }
  recency_.push_back(pid);
  Windows& made = windows_[pid];
  // The Windows entry keeps its own position in recency_, so a later hit can splice it without a
  // search.
  made.recency = std::prev(recency_.end());
  return made;
}

// ---- Construction ----

EventCollector::EventCollector() : EventCollector(kDefaultMaxEvents) {}

// clock_ and max_processes_ are declared before process_tree_, so they are already set when the
// tree is built from them. Reordering those members would hand the tree unset values. The tree and
// the windows share the same clamped bound.
EventCollector::EventCollector(uint64_t max_events, common::clock::Clock clock, size_t max_processes)
    : clock_(std::move(clock)),
      max_events_(max_events),
      max_processes_(std::max<size_t>(max_processes, 1)),
      process_tree_(clock_, max_processes_),
      last_cleanup_(clock_()) {
  // Room for the whole history up front, so that pushes never move it. A capacity beyond
  // kMaxReservedEvents grows on demand rather than asking for all its memory at once.
  const auto reserved = static_cast<size_t>(std::min<uint64_t>(max_events_, kMaxReservedEvents));
  slots_.reserve(reserved);
  stamps_.reserve(reserved);
}

void EventCollector::subscribe(std::unique_ptr<EventHandler> handler) {
  // A null handler is ignored, so notify never calls through null.
  if (handler) subscribers_.push_back(std::move(handler));
}

// ---- Pushing ----

std::vector<AnomalyAlert> EventCollector::check_anomalies(const SystemEvent& event, const Windows& windows,
                                                          SystemTime now) const {
  std::vector<AnomalyAlert> alerts;
  // The cutoff is inclusive: with now T, a push at exactly T minus 60 seconds still counts.
  // push_event records the current push before this call, so it is included.
  const int64_t cutoff = cutoff_before(now, kWindow).ticks_since_1601;
  const uint32_t pid = event.pid;

  if (const size_t count = windows.all.count_since(cutoff); count > kProcessAnomalyThreshold) {
    alerts.push_back({fmt::format("Process anomaly: PID {} generated {} events in the last minute (>50 threshold)",
                                  pid, count),
                      pid, Severity::Medium, AnomalyCategory::ProcessAnomaly});
  }
  if (const size_t count = windows.writes.count_since(cutoff); count > kFileWriteStormThreshold) {
    alerts.push_back({fmt::format("File write storm: PID {} wrote {} files in the last minute (>100 threshold) "
                                  "\u2014 possible ransomware",
                                  pid, count),
                      pid, Severity::High, AnomalyCategory::FileWriteStorm});
  }
  if (const size_t count = windows.network.count_since(cutoff); count > kNetworkBurstThreshold) {
    alerts.push_back({fmt::format("Network burst: PID {} opened {} connections in the last minute (>20 threshold) "
                                  "\u2014 possible C2 beaconing",
                                  pid, count),
                      pid, Severity::High, AnomalyCategory::NetworkBurst});
  }

  // link_event ran just before and always finds or makes this pid's node. The null check matters
  // only for direct calls.
  const process_tree::ProcessNode* node = process_tree_.get_process(pid);
  if (node == nullptr) return alerts;
  // Parent id 0 means that no parent was given.
  if (const process_tree::ProcessNode* parent = node->ppid != 0 ? process_tree_.get_process(node->ppid) : nullptr;
      parent != nullptr && names_script_interpreter(parent->name) && in_temporary_folder(parent->path)) {
    alerts.push_back({fmt::format("Unusual parent: {} ({}) launched from {} \u2014 possible code injection",
                                  parent->name, parent->pid, parent->path),
                      parent->pid, Severity::Medium, AnomalyCategory::UnusualParent});
  }
  // This check tests the process's own path, unlike the UnusualParent check, which tests the
  // parent's.
  if (node->ppid == 1 && in_temporary_folder(node->path)) {
    alerts.push_back({fmt::format("Process hollowing indicator: PID {} with ppid=1 (launchd/init) but path is {} "
                                  "\u2014 suspicious",
                                  pid, node->path),
                      pid, Severity::Critical, AnomalyCategory::ProcessHollowing});
  }
  return alerts;
}

void EventCollector::notify(const SystemEvent& event) {
  for (const auto& subscriber : subscribers_) subscriber->on_event(event);
}

void EventCollector::store(SystemEvent event) {
  // With capacity 0 nothing is kept, so slots_ stays empty and the modulo below is never reached.
  if (max_events_ == 0) return;
  const int64_t stamp = event.timestamp.ticks_since_1601;
  // Below capacity, events are appended with head_ at 0. This also holds after cleanup shrinks the
  // history. With capacity 3, a,b,c fill the ring; d then overwrites slot 0, head_ becomes 1 and b
  // is the oldest.
  if (slots_.size() < max_events_) {
    slots_.push_back(std::move(event));
    stamps_.push_back(stamp);
    return;
  }
  // Full: the oldest slot takes the new event.
  slots_[head_] = std::move(event);
  stamps_[head_] = stamp;
  head_ = (head_ + 1) % slots_.size();
}

void EventCollector::push_event(SystemEvent event) {
  // A nonzero id is kept as given, so ids can repeat. The counter advances only when it assigns
  // one.
  if (event.id == 0) event.id = next_event_id_++;
  // Windows and alerts use the clock's now, not the event's own timestamp.
  const SystemTime now = clock_();
  process_tree_.link_event(event);

  Windows& windows = windows_of(event.pid);
  windows.all.push(now.ticks_since_1601, kProcessWindowLimit);
  if (is_file_write(event)) {
    windows.writes.push(now.ticks_since_1601, kFileWriteWindowLimit);
  } else if (event.category == EventCategory::Network) {
    windows.network.push(now.ticks_since_1601, kNetworkWindowLimit);
  }

  // Subscribers get every alert before the event that raised it, and both before the event is
  // stored.
  for (const AnomalyAlert& alert : check_anomalies(event, windows, now)) notify(alert_event(alert, now));
  notify(event);
  store(std::move(event));

  ++total_events_;
  buffer_usage_percent_ =
      max_events_ == 0 ? 0.0 : static_cast<double>(slots_.size()) / static_cast<double>(max_events_) * 100.0;
  newest_event_ = now;
  // Set only while unset, to the event in the oldest slot, which is the first stored event. clear
  // resets it.
  if (!oldest_event_ && !slots_.empty()) oldest_event_ = slots_[head_].timestamp;

  const int64_t minute_ago = cutoff_before(now, kWindow).ticks_since_1601;
  // Counts stored events by their own timestamps, so future-dated events count too. It walks every
  // stamp on each push.
  events_per_minute_ = static_cast<double>(std::ranges::count_if(stamps_, [minute_ago](int64_t t) { return t >= minute_ago; }));

  // Runs on the 1000th, 2000th and later pushes. clear resets total_events_, which restarts this
  // count.
  if (total_events_ % kCleanupEvery == 0) cleanup();
}

// ---- Queries ----

template <class F>
void EventCollector::for_each_stored(F&& visit) const {
  const size_t count = slots_.size();
  // When not full, head_ is 0 and this is plain index order. When the history is empty, the loop
  // body never runs, so there is no modulo by zero.
  for (size_t i = 0; i < count; ++i) visit(slots_[(head_ + i) % count]);
}

std::vector<std::reference_wrapper<const SystemEvent>> EventCollector::get_events(std::chrono::nanoseconds duration) const {
  // Inclusive, like the window cutoff: an event stamped exactly at the cutoff is returned.
  const SystemTime cutoff = cutoff_before(clock_(), duration);
  std::vector<std::reference_wrapper<const SystemEvent>> found;
  for_each_stored([&](const SystemEvent& e) {
    if (e.timestamp >= cutoff) found.emplace_back(e);
  });
  return found;
}

std::vector<std::reference_wrapper<const SystemEvent>> EventCollector::get_events_by_pid(uint32_t pid) const {
  std::vector<std::reference_wrapper<const SystemEvent>> found;
  for_each_stored([&](const SystemEvent& e) {
    if (e.pid == pid) found.emplace_back(e);
  });
  return found;
}

std::vector<std::reference_wrapper<const SystemEvent>> EventCollector::get_events_by_category(
    EventCategory category) const {
  std::vector<std::reference_wrapper<const SystemEvent>> found;
  for_each_stored([&](const SystemEvent& e) {
    if (e.category == category) found.emplace_back(e);
  });
  return found;
}

// ---- Pruning ----

void EventCollector::cleanup() {
  const SystemTime now = clock_();
  const int64_t hour_ago = cutoff_before(now, kHistoryAge).ticks_since_1601;
  // Oldest first from slot 0, so that removal keeps the order of the rest.
  std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
  std::rotate(stamps_.begin(), stamps_.begin() + static_cast<std::ptrdiff_t>(head_), stamps_.end());
  head_ = 0;
  size_t kept = 0;
  // Stable in-place compaction by event timestamp. With stamps [now-2h, now-30m, now-5m], the last
  // two move to slots 0 and 1 and kept is 2.
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (stamps_[i] < hour_ago) continue;
    if (kept != i) {
      slots_[kept] = std::move(slots_[i]);
      stamps_[kept] = stamps_[i];
    }
    ++kept;
  }
  const bool removed = kept != slots_.size();
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(kept), slots_.end());
  stamps_.resize(kept);

  // When no stored event went, the window rings are left untouched.
  if (removed) {
    const int64_t minute_ago = cutoff_before(now, kWindow).ticks_since_1601;
    for (auto& [pid, windows] : windows_) {
      windows.all.drop_before(minute_ago);
      windows.writes.drop_before(minute_ago);
      windows.network.drop_before(minute_ago);
    }
  }
  // Updated even when nothing was removed.
  last_cleanup_ = now;
}

void EventCollector::clear() {
  // vector::clear keeps the reserved capacity, so pushes after a clear still do not reallocate.
  slots_.clear();
  stamps_.clear();
  head_ = 0;
  windows_.clear();
  recency_.clear();
  total_events_ = 0;
  events_per_minute_ = 0;
  buffer_usage_percent_ = 0;
  oldest_event_.reset();
  newest_event_.reset();
  next_event_id_ = 1;
}

}  // namespace kelvanor::edr::collector
