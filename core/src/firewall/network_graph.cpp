/*
 * Keeps a bounded in-memory history of bandwidth and connection samples read from a
 * NetworkMonitor, and builds dashboard snapshots from the monitor plus that history. The monitor
 * pointer, the sample buffer and its reader-writer lock live together in one heap-held Shared
 * block. record_sample and reset write the buffer under an exclusive lock, while the two series
 * getters and get_snapshot read it under a shared lock. Every monitor read comes before the buffer
 * lock is taken. get_snapshot drains the monitor's alerts after its other monitor reads, and hands
 * them back on each failure path after that.
 */
#include "firewall/network_graph.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "base/fault_points.hpp"

namespace kelvanor::firewall::network_graph {

using common::error::IoError;
using common::error::IoErrorKind;
using network::system_time_to_datetime;

namespace {

// Appends first, then erases however many points exceed bound from the front, so the newest bound
// points stay in order. With bound 120 and 121 points, only the single oldest point is erased.
template <class T>
void push_bounded(std::vector<T>& points, T point, size_t bound) {
  points.push_back(std::move(point));
  if (points.size() > bound) points.erase(points.begin(), points.begin() + static_cast<ptrdiff_t>(points.size() - bound));
}

// Clamps to the largest uint64_t instead of wrapping: adding 1 to the maximum gives the maximum
// again, so a total over many processes can never turn into a small number.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

}  // namespace

struct NetworkGraph::Shared {
  std::shared_ptr<NetworkMonitor> monitor;
  mutable std::shared_mutex mutex;
  GraphBuffer buffer;
};

NetworkGraph::NetworkGraph(std::shared_ptr<NetworkMonitor> monitor) : shared_(std::make_unique<Shared>()) {
  shared_->monitor = std::move(monitor);
  // push_bounded takes its bound from this field, so this assignment decides how many samples each
  // series keeps.
  shared_->buffer.max_points = kMaxPoints;
}

NetworkGraph::~NetworkGraph() = default;

Result<void> NetworkGraph::record_sample() {
  NetworkMonitor& monitor = *shared_->monitor;
  // All three monitor reads happen before the lock is taken, so the buffer lock is never held
  // across a monitor call. If any of these reads throws, both series stay unchanged.
  const BandwidthStats bandwidth = monitor.get_bandwidth_usage();
  const size_t connections = monitor.get_active_connections().size();
  const SystemTime t = monitor.clock()();
  std::unique_lock lock(shared_->mutex);
  GraphBuffer& buffer = shared_->buffer;
  // Both series grow by one point per call, with the same time t. While only record_sample and
  // reset change them, they stay the same length and line up point by point.
  push_bounded(buffer.bandwidth_points, BandwidthPoint{t, bandwidth.rx_rate, bandwidth.tx_rate}, buffer.max_points);
  push_bounded(buffer.connection_points, ConnectionPoint{t, connections}, buffer.max_points);
  return ok();
}

TimeSeries NetworkGraph::get_bandwidth_timeseries() const {
  TimeSeries series{"Bandwidth", "bytes/sec", {}};
  std::shared_lock lock(shared_->mutex);
  for (const BandwidthPoint& p : shared_->buffer.bandwidth_points) {
    // The value is the sum of both rates: rx 300 and tx 200 give 500. The snapshot's
    // bandwidth_series carries rx alone.
    series.points.push_back(DataPoint{system_time_to_datetime(p.time), p.rx_rate + p.tx_rate});
  }
  return series;
}

TimeSeries NetworkGraph::get_connection_timeseries() const {
  TimeSeries series{"Active Connections", "connections", {}};
  std::shared_lock lock(shared_->mutex);
  for (const ConnectionPoint& p : shared_->buffer.connection_points) {
    series.points.push_back(DataPoint{system_time_to_datetime(p.time), static_cast<double>(p.count)});
  }
  return series;
}

Result<NetworkGraphSnapshot> NetworkGraph::get_snapshot() {
  NetworkMonitor& monitor = *shared_->monitor;
  NetworkGraphSnapshot snapshot;
  snapshot.bandwidth = monitor.get_bandwidth_usage();
  snapshot.active_connections = monitor.get_active_connections().size();
  std::vector<ProcessTraffic> traffic = monitor.get_process_traffic();
  const std::vector<NetEvent> events = monitor.get_all_events();
  // The alerts are taken last, after every read that could fail; from here on a failure
  // gives them back rather than losing them.
  std::vector<NetworkAlert> alerts = monitor.drain_alerts();
  try {
    // A nonzero code from the fault point makes the snapshot fail at this step. The alerts go back
    // to the monitor before the error is returned.
    if (const int code = KELVANOR_FAULT(FaultPoint::SnapshotAfterDrain)) {
      monitor.return_alerts(std::move(alerts));
      return IoError::from_errno(code);
    }
    {
      // The lock covers only the copying of the two series, so the totals, the truncation and the
      // clock read below run without it.
      std::shared_lock lock(shared_->mutex);
      for (const BandwidthPoint& p : shared_->buffer.bandwidth_points) {
        snapshot.bandwidth_series.push_back(DataPoint{system_time_to_datetime(p.time), p.rx_rate});
      }
      for (const ConnectionPoint& p : shared_->buffer.connection_points) {
        snapshot.connection_series.push_back(DataPoint{system_time_to_datetime(p.time), static_cast<double>(p.count)});
      }
    }
    for (const ProcessTraffic& t : traffic) {
      snapshot.total_bytes_sent = saturating_add(snapshot.total_bytes_sent, t.bytes_sent);
      snapshot.total_bytes_received = saturating_add(snapshot.total_bytes_received, t.bytes_received);
    }
    // Already highest first; the monitor's order is kept among equals.
    if (traffic.size() > kTopProcesses) traffic.resize(kTopProcesses);
    snapshot.top_processes = std::move(traffic);
    const size_t recent = std::min(events.size(), kRecentEvents);
    // Reverse iterators copy the last recent events with the newest first: with 250 events, events
    // 250 down to 151 are copied.
    snapshot.recent_events.assign(events.rbegin(), events.rbegin() + static_cast<ptrdiff_t>(recent));
    snapshot.timestamp = system_time_to_datetime(monitor.clock()());
    snapshot.alerts = std::move(alerts);
  } catch (const std::bad_alloc&) {
    monitor.return_alerts(std::move(alerts));
    return IoError::from_kind(IoErrorKind::OutOfMemory);
  }
  return snapshot;
}

void NetworkGraph::reset() {
  std::unique_lock lock(shared_->mutex);
  shared_->buffer.bandwidth_points.clear();
  shared_->buffer.connection_points.clear();
}

}  // namespace kelvanor::firewall::network_graph
