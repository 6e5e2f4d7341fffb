/*
 * Applies one monitoring cycle to MonitorState and serves copies of that state. poll gathers the
 * listing and the counter totals without the lock, then takes the exclusive lock and calls
 * apply_cycle. apply_cycle diffs the new list against the stored one, then updates the traffic
 * records, bandwidth, snapshots and alerts, and stores the list last. The readers take the shared
 * lock and copy. Snapshots share immutable records through shared_ptr, and snapshot_usage tracks
 * references and distinct records so that trimming can keep to the budget.
 */
#include "firewall/network.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace kelvanor::firewall::network {

namespace {

// Compared with `<=`, so 21 openings in the window raise an alert and 20 do not.
constexpr size_t kBurstThreshold = 20;  // more than this many openings in the window
// Seconds are truncated, so an opening 60.9 s old still counts (60 whole seconds) and one 61 s old
// does not.
constexpr int64_t kBurstWindowSeconds = 61;  // an opening this many whole seconds old is out
constexpr uint64_t kExfiltrationBytes = 104'857'600;  // 100 MiB
constexpr std::array<uint16_t, 8> kSuspiciousPorts = {445, 1337, 3389, 4444, 6666, 6667, 6668, 6669};

using Key = std::tuple<uint32_t, std::string_view, uint16_t, std::string_view, uint16_t>;

// The Key borrows the connection's strings. A set or map of Keys must not outlive the connections
// it was built from.
Key key_of(const NetConnection& c) { return {c.pid, c.local_addr, c.local_port, c.remote_addr, c.remote_port}; }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  // On overflow the sum sticks at the maximum: max - 1 plus 5 gives max.
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

template <class T>
void push_bounded(std::deque<T>& queue, T value, size_t bound) {
  queue.push_back(std::move(value));
  while (queue.size() > bound) queue.pop_front();
}

NetEvent event_of(NetEventType type, const NetConnection& c, SystemTime at) {
  return NetEvent{type, c.pid, c.process_name, c.remote_addr, c.remote_port, at};
}

// Whole seconds from `from` to `to` (negative when `to` is earlier).
int64_t whole_seconds_between(SystemTime from, SystemTime to) {
  // Integer division truncates toward zero, so 60.9 s gives 60.
  return (to.ticks_since_1601 - from.ticks_since_1601) / SystemTime::kTicksPerSecond;
}

void record_traffic(MonitorState& state, const std::vector<NetConnection>& cycle, SystemTime t) {
  for (const NetConnection& c : cycle) {
    // Each pid gets one record. Only its creation sets first_seen and pid.
    auto [it, created] = state.process_traffic.try_emplace(c.pid);
    ProcessTraffic& traffic = it->second;
    if (created) {
      traffic.pid = c.pid;
      traffic.first_seen = t;
    }
    traffic.last_seen = t;
    // These are overwritten for each connection, so the pid's last listed connection supplies the
    // name and path.
    traffic.process_name = c.process_name;
    traffic.process_path = c.process_path;
    traffic.bytes_sent = saturating_add(traffic.bytes_sent, c.bytes_sent);
    traffic.bytes_received = saturating_add(traffic.bytes_received, c.bytes_received);
    if (c.state == "ESTABLISHED") {
      std::string endpoint = fmt::format("{}:{}", c.remote_addr, c.remote_port);
      auto& endpoints = traffic.remote_endpoints;
      // A linear search keeps each endpoint once, in the order first seen.
      if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
        endpoints.push_back(std::move(endpoint));
      }
    }
  }
  // Only pids in this cycle are counted. A pid absent from the cycle keeps its earlier count.
  std::map<uint32_t, uint32_t> counts;
  for (const NetConnection& c : cycle) ++counts[c.pid];
  for (const auto& [pid, count] : counts) {
    if (auto it = state.process_traffic.find(pid); it != state.process_traffic.end()) it->second.connection_count = count;
  }
}

void record_bandwidth(MonitorState& state, const InterfaceTotals& totals, SystemTime t) {
  // The previous totals are read before they are overwritten below.
  const uint64_t prev_rx = state.last_rx_total;
  const uint64_t prev_tx = state.last_tx_total;
  const std::optional<SystemTime> prev_time = state.last_totals_time;
  // The totals and their time are stored even when no rate follows, so the next cycle has a base
  // to measure from.
  state.last_rx_total = state.bandwidth.total_rx = totals.rx_bytes;
  state.last_tx_total = state.bandwidth.total_tx = totals.tx_bytes;
  state.last_totals_time = t;
  // Both previous totals are zero before the first cycle, and also when the counters read zero.
  if (prev_rx == 0 && prev_tx == 0) return;
  // The rates are over the time that really passed; without a forward step of the clock
  // there is no interval to divide by.
  if (!prev_time || t <= *prev_time) return;
  // For example, rx going from 1000 to 6000 over 5 s gives 1000 B/s.
  const double seconds = static_cast<double>(t.ticks_since_1601 - prev_time->ticks_since_1601) /
                         static_cast<double>(SystemTime::kTicksPerSecond);
  const auto rate = [seconds](uint64_t now, uint64_t before) {
    return static_cast<double>(now >= before ? now - before : 0) / seconds;
  };
  BandwidthStats& bw = state.bandwidth;
  bw.rx_rate = rate(totals.rx_bytes, prev_rx);
  bw.tx_rate = rate(totals.tx_bytes, prev_tx);
  // Peaks only rise. They are never reset.
  if (bw.rx_rate > bw.peak_rx_rate) bw.peak_rx_rate = bw.rx_rate;
  if (bw.tx_rate > bw.peak_tx_rate) bw.peak_tx_rate = bw.tx_rate;
  // A sample is added only on cycles that computed rates.
  push_bounded(state.bandwidth_history, BandwidthSample{t, totals.rx_bytes, totals.tx_bytes}, kMaxBandwidthSamples);
}

// Whether two records agree in every field but their times.
bool same_record(const NetConnection& a, const NetConnection& b) {
  // The times are excluded because every cycle stamps new ones, so stable connections would
  // otherwise never match.
  const auto fields = [](const NetConnection& c) {
    return std::tie(c.protocol, c.local_addr, c.local_port, c.remote_addr, c.remote_port, c.state, c.pid,
                    c.process_name, c.process_path, c.bytes_sent, c.bytes_received);
  };
  return fields(a) == fields(b);
}

// The cycle's list as a held snapshot: a connection whose record the previous snapshot holds
// unchanged shares it; any other gets a new record without times.
HeldSnapshot hold_snapshot(MonitorState& state, const std::vector<NetConnection>& cycle, SystemTime listed_at,
                           SystemTime t) {
  // Each entry points at a shared_ptr in the newest held snapshot. For a key listed twice,
  // try_emplace keeps the first.
  std::map<Key, const std::shared_ptr<const NetConnection>*> previous;
  if (!state.snapshots.empty()) {
    for (const auto& record : state.snapshots.back().connections) previous.try_emplace(key_of(*record), &record);
  }
  HeldSnapshot held{t, listed_at, {}};
  held.connections.reserve(cycle.size());
  for (const NetConnection& c : cycle) {
    const auto found = previous.find(key_of(c));
    // Same key with any changed field, such as the state or the byte counts, gets a fresh record.
    if (found != previous.end() && same_record(**found->second, c)) {
      // The shared_ptr is copied, adding a reference and no new record.
      held.connections.push_back(*found->second);
      continue;
    }
    NetConnection record = c;
    // The times are blanked because the snapshot keeps listed_at once. get_snapshots stamps it
    // back on.
    record.first_seen = record.last_seen = SystemTime{};
    held.connections.push_back(std::make_shared<const NetConnection>(std::move(record)));
    // The counter is raised only for newly made records, so it counts distinct records.
    ++state.snapshot_usage.records;
  }
  return held;
}

// Drops the oldest snapshot. A record goes with it when no other snapshot shares it (the
// snapshots own the only references: readers get copies).
void drop_oldest_snapshot(MonitorState& state) {
  SnapshotUsage& usage = state.snapshot_usage;
  // The references are moved out before pop_front, so they can be released one by one below.
  std::vector<std::shared_ptr<const NetConnection>> dropped = std::move(state.snapshots.front().connections);
  state.snapshots.pop_front();
  usage.entries -= dropped.size();
  // Released one by one, so that a record listed twice in the snapshot counts once.
  for (auto& record : dropped) {
    // A use count of 1 means no later snapshot and no remaining entry here holds the record. A
    // record listed twice in this snapshot is therefore counted down only at its last reference.
    if (record.use_count() == 1) --usage.records;
    record.reset();
  }
  --usage.snapshots;
}

void record_snapshot(MonitorState& state, const std::vector<NetConnection>& cycle, SystemTime listed_at,
                     SystemTime t, const SnapshotBudget& budget) {
  SnapshotUsage& usage = state.snapshot_usage;
  // The new snapshot is built before any trimming, so it is compared with the previous newest one.
  state.snapshots.push_back(hold_snapshot(state, cycle, listed_at, t));
  usage.entries += cycle.size();
  ++usage.snapshots;
  // `snapshots > 1` keeps the newest. With 20,000 connections per snapshot and the default 2^21
  // entries, 104 snapshots fit (2,080,000) and a 105th would exceed it.
  while (usage.snapshots > 1 &&
         (usage.snapshots > kMaxSnapshots || usage.entries > budget.entries || usage.records > budget.records)) {
    drop_oldest_snapshot(state);
  }
}

std::vector<NetworkAlert> compute_alerts(MonitorState& state, const std::vector<NetConnection>& cycle, SystemTime t) {
  std::vector<NetworkAlert> alerts;
  // Every pid ever counted is visited in ascending order, and stale openings are pruned here even
  // for pids absent from this cycle.
  for (auto& [pid, counter] : state.connection_counters) {
    auto& times = counter.open_times;
    // Pruning stops at an opening stamped after `t`, such as one from a clock that stepped back.
    while (!times.empty() && t >= times.front() && whole_seconds_between(times.front(), t) >= kBurstWindowSeconds) {
      times.pop_front();
    }
    if (times.size() <= kBurstThreshold) continue;
    const auto traffic = state.process_traffic.find(pid);
    std::string name = traffic != state.process_traffic.end() ? traffic->second.process_name : fmt::format("pid:{}", pid);
    alerts.push_back(NetworkAlert{AlertType::ConnectionBurst, AlertSeverity::High, pid, std::move(name),
                                  fmt::format("Process {} opened {} connections in the last minute", pid, times.size()),
                                  {{"connection_count", std::to_string(times.size())}}, t});
  }
  for (const NetConnection& c : cycle) {
    // The alert is raised per connection and per cycle, so three such connections of one process
    // give three alerts every cycle.
    if (std::find(kSuspiciousPorts.begin(), kSuspiciousPorts.end(), c.remote_port) == kSuspiciousPorts.end()) continue;
    alerts.push_back(NetworkAlert{
        AlertType::SuspiciousPort, AlertSeverity::High, c.pid, c.process_name,
        fmt::format("Process {} connected to known bad port {} ({})", c.process_name, c.remote_port, c.remote_addr),
        {{"remote_addr", c.remote_addr}, {"remote_port", std::to_string(c.remote_port)}}, t});
  }
  for (const auto& [pid, traffic] : state.process_traffic) {
    // bytes_sent is cumulative, so once past the threshold a process alerts every cycle. The
    // divisor reports MiB.
    if (traffic.bytes_sent <= kExfiltrationBytes) continue;
    alerts.push_back(NetworkAlert{
        AlertType::DataExfiltration, AlertSeverity::Critical, pid, traffic.process_name,
        fmt::format("Process {} has sent {:.2f} MB \u2014 possible data exfiltration", traffic.process_name,
                    static_cast<double>(traffic.bytes_sent) / 1048576.0),
        {{"bytes_sent", std::to_string(traffic.bytes_sent)}}, t});
  }
  for (const NetConnection& c : cycle) {
    // try_emplace fails for known pids, so each pid alerts once, even with several connections in
    // its first cycle. The path stored is from its first connection.
    if (!state.known_processes.try_emplace(c.pid, c.process_path).second) continue;
    alerts.push_back(NetworkAlert{
        AlertType::NewNetworkProcess, AlertSeverity::Medium, c.pid, c.process_name,
        fmt::format("Process {} (pid:{}) has started network activity for the first time", c.process_name, c.pid),
        {{"process_path", c.process_path}, {"remote_addr", c.remote_addr}}, t});
  }
  return alerts;
}

// Steps of one cycle under the state lock, in their order.
void apply_cycle(MonitorState& state, std::vector<NetConnection> cycle, const InterfaceTotals& totals,
                 SystemTime listed_at, SystemTime t, const SnapshotBudget& budget) {
  // The stored list is moved out here and replaced by the new one at the end.
  const std::vector<NetConnection> previous = std::move(state.connections);
  std::set<Key> previous_keys;
  for (const NetConnection& c : previous) previous_keys.insert(key_of(c));
  std::set<Key> cycle_keys;
  for (const NetConnection& c : cycle) cycle_keys.insert(key_of(c));

  // Opened events follow list order. A new key listed twice gives two events and two opening
  // times.
  for (const NetConnection& c : cycle) {
    if (previous_keys.contains(key_of(c))) continue;
    push_bounded(state.events, event_of(NetEventType::Opened, c, t), kMaxEvents);
    state.connection_counters[c.pid].open_times.push_back(t);
  }
  for (const NetConnection& c : previous) {
    if (cycle_keys.contains(key_of(c))) continue;
    push_bounded(state.events, event_of(NetEventType::Closed, c, t), kMaxEvents);
  }

  // Traffic is updated before the alerts because they read process_traffic and its names.
  record_traffic(state, cycle, t);
  record_bandwidth(state, totals, t);
  record_snapshot(state, cycle, listed_at, t, budget);
  for (NetworkAlert& alert : compute_alerts(state, cycle, t)) push_bounded(state.alerts, std::move(alert), kMaxAlerts);
  state.connections = std::move(cycle);
}

}  // namespace

struct NetworkMonitor::Shared {
  // Owned through shared_ptr. The mutex guards `state` only; `sources` and `budget` are not
  // changed after construction.
  Shared(MonitorSources s, SnapshotBudget b) : sources(std::move(s)), budget(b) {}
  MonitorSources sources;
  SnapshotBudget budget;
  mutable std::shared_mutex mutex;
  MonitorState state;
};

NetworkMonitor::NetworkMonitor() : NetworkMonitor(system_sources()) {}

// The first cycle's Result is discarded. A failure leaves the state empty.
NetworkMonitor::NetworkMonitor(MonitorSources sources, SnapshotBudget budget)
    : shared_(std::make_shared<Shared>(std::move(sources), budget)) {
  (void)poll();
}

NetworkMonitor::~NetworkMonitor() = default;

const common::clock::Clock& NetworkMonitor::clock() const { return shared_->sources.clock; }

Result<void> NetworkMonitor::poll() {
  const MonitorSources& sources = shared_->sources;
  // No lock is held while listing or counting, so overlapping polls each apply their own data in
  // the order they acquire the lock.
  auto listed = sources.connections();
  // Returning here leaves the state untouched, so previous connections are not reported as closed.
  if (!listed) return listed.error();
  const SystemTime listed_at = sources.clock();
  for (NetConnection& c : *listed) c.first_seen = c.last_seen = listed_at;
  auto totals = sources.counters();
  if (!totals) return totals.error();
  // `t` is read after the counters. On a forward clock it is not earlier than listed_at.
  const SystemTime t = sources.clock();
  std::unique_lock lock(shared_->mutex);
  apply_cycle(shared_->state, std::move(*listed), *totals, listed_at, t, shared_->budget);
  return ok();
}

std::vector<NetConnection> NetworkMonitor::get_active_connections() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->state.connections;
}

std::vector<NetEvent> NetworkMonitor::get_all_events() const {
  std::shared_lock lock(shared_->mutex);
  return {shared_->state.events.begin(), shared_->state.events.end()};
}

std::vector<NetEvent> NetworkMonitor::get_connection_history(std::chrono::nanoseconds duration) const {
  // The clock is read before the lock, so an event applied after this read but before the lock is
  // still included.
  const SystemTime now = shared_->sources.clock();
  // Nanoseconds become 100 ns ticks, truncating: 150 ns gives 1 tick.
  const int64_t ticks = duration.count() / 100;
  SystemTime cutoff = SystemTime::unix_epoch();
  int64_t difference = 0;
  // An overflowing or negative difference leaves the cut-off at the UNIX epoch.
  if (!__builtin_sub_overflow(now.ticks_since_1601, ticks, &difference) && difference >= 0) cutoff = {difference};
  std::shared_lock lock(shared_->mutex);
  std::vector<NetEvent> events;
  for (const NetEvent& e : shared_->state.events) {
    // The whole deque is scanned, keeping oldest-first order.
    if (e.timestamp >= cutoff) events.push_back(e);
  }
  return events;
}

std::vector<ProcessTraffic> NetworkMonitor::get_process_traffic() const {
  std::vector<ProcessTraffic> records;
  {
    std::shared_lock lock(shared_->mutex);
    records.reserve(shared_->state.process_traffic.size());
    for (const auto& [pid, traffic] : shared_->state.process_traffic) records.push_back(traffic);
  }
  // The copy comes from the map in ascending pid order. stable_sort keeps that order for ties, and
  // the sort runs after the lock is released.
  std::stable_sort(records.begin(), records.end(),
                   [](const ProcessTraffic& a, const ProcessTraffic& b) { return a.bytes_sent > b.bytes_sent; });
  return records;
}

std::optional<ProcessTraffic> NetworkMonitor::get_process_traffic_by_pid(uint32_t pid) const {
  std::shared_lock lock(shared_->mutex);
  const auto it = shared_->state.process_traffic.find(pid);
  if (it == shared_->state.process_traffic.end()) return std::nullopt;
  return it->second;
}

BandwidthStats NetworkMonitor::get_bandwidth_usage() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->state.bandwidth;
}

std::vector<ConnectionSnapshot> NetworkMonitor::get_snapshots() const {
  std::shared_lock lock(shared_->mutex);
  std::vector<ConnectionSnapshot> snapshots;
  snapshots.reserve(shared_->state.snapshots.size());
  for (const HeldSnapshot& held : shared_->state.snapshots) {
    ConnectionSnapshot& snapshot = snapshots.emplace_back(ConnectionSnapshot{held.timestamp, {}});
    snapshot.connections.reserve(held.connections.size());
    for (const auto& record : held.connections) {
      NetConnection& c = snapshot.connections.emplace_back(*record);
      // Each copy gets its snapshot's listing time, which the held records lack.
      c.first_seen = c.last_seen = held.listed_at;
    }
  }
  return snapshots;
}

SnapshotUsage NetworkMonitor::get_snapshot_usage() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->state.snapshot_usage;
}

std::vector<BandwidthSample> NetworkMonitor::get_bandwidth_history() const {
  std::shared_lock lock(shared_->mutex);
  return {shared_->state.bandwidth_history.begin(), shared_->state.bandwidth_history.end()};
}

std::vector<NetworkAlert> NetworkMonitor::drain_alerts() {
  std::unique_lock lock(shared_->mutex);
  std::vector<NetworkAlert> alerts(std::make_move_iterator(shared_->state.alerts.begin()),
                                   std::make_move_iterator(shared_->state.alerts.end()));
  shared_->state.alerts.clear();
  return alerts;
}

void NetworkMonitor::return_alerts(std::vector<NetworkAlert> alerts) {
  std::unique_lock lock(shared_->mutex);
  auto& queue = shared_->state.alerts;
  // Returned alerts go ahead of newer ones. Trimming from the front then drops the returned ones
  // first.
  queue.insert(queue.begin(), std::make_move_iterator(alerts.begin()), std::make_move_iterator(alerts.end()));
  while (queue.size() > kMaxAlerts) queue.pop_front();
}

platform::time::Instant system_time_to_datetime(SystemTime time) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z, in seconds since 1970.
  constexpr int64_t kFirstSecond = -62'167'219'200;
  constexpr int64_t kLastSecond = 253'402'300'799;
  constexpr int64_t kEpochSecondsAfter1601 = SystemTime::kUnixEpochTicks / SystemTime::kTicksPerSecond;
  int64_t seconds = time.ticks_since_1601 / SystemTime::kTicksPerSecond;
  int64_t remainder = time.ticks_since_1601 % SystemTime::kTicksPerSecond;
  // This floors for times before 1601: ticks of -1 give second -1 and remainder 9,999,999.
  if (remainder < 0) {
    remainder += SystemTime::kTicksPerSecond;
    --seconds;
  }
  seconds -= kEpochSecondsAfter1601;
  // Out-of-range times give a default-constructed Instant.
  if (seconds < kFirstSecond || seconds > kLastSecond) return platform::time::Instant{};
  // The remainder is in 100 ns ticks; multiplying by 100 gives nanoseconds.
  return platform::time::Instant{static_cast<int64_t>(seconds), static_cast<uint32_t>(remainder * 100)};
}

}  // namespace kelvanor::firewall::network
