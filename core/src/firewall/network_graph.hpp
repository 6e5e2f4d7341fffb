#pragma once
// Data for a live display of a network monitor: two short time series (receive plus transmit
// rate, and the number of active connections), sampled whenever the holder calls
// record_sample, and snapshots of everything a dashboard shows at once. Only the last 120
// samples of each series are kept, in memory; nothing is saved.
//
// A snapshot takes the monitor's pending alerts, so each alert reaches one snapshot. If the
// snapshot cannot be completed after it took them, it gives them back to the monitor (in
// front of any raised since) before it fails, so no alert is lost with a failed snapshot.
//
// Threads: any thread may call anything. The graph reads the monitor through its own
// thread-safe operations, then takes the sample buffer's lock; it never takes a monitor lock
// while it holds the buffer's. The reads of one operation are separate, so a monitor cycle
// completing between them makes a sample's or snapshot's parts come from consecutive cycles.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "firewall/network.hpp"
#include "platform/time.hpp"

namespace kelvanor::firewall::network_graph {

using network::BandwidthStats;
using network::NetEvent;
using network::NetworkAlert;
using network::NetworkMonitor;
using network::ProcessTraffic;
using common::types::SystemTime;

struct DataPoint {
  platform::time::Instant timestamp;  // UTC, by the rule of network::system_time_to_datetime
  double value = 0;

  bool operator==(const DataPoint&) const = default;
};

struct TimeSeries {
  std::string label;
  std::string unit;
  std::vector<DataPoint> points;  // oldest first

  bool operator==(const TimeSeries&) const = default;
};

struct BandwidthPoint {
  SystemTime time;
  double rx_rate = 0;
  double tx_rate = 0;
};

struct ConnectionPoint {
  SystemTime time;
  size_t count = 0;
};

struct GraphBuffer {
  std::vector<BandwidthPoint> bandwidth_points;  // oldest first
  std::vector<ConnectionPoint> connection_points;
  size_t max_points = 120;
};

struct NetworkGraphSnapshot {
  std::vector<DataPoint> bandwidth_series;   // each point the sample's receive rate alone
  std::vector<DataPoint> connection_series;  // each point the sample's connection count
  std::vector<ProcessTraffic> top_processes;  // at most 20, highest bytes_sent first
  std::vector<NetEvent> recent_events;        // at most 100, newest first
  std::vector<NetworkAlert> alerts;           // taken out of the monitor, oldest first
  BandwidthStats bandwidth;
  size_t active_connections = 0;
  uint64_t total_bytes_sent = 0;  // over every traffic record, not only the top 20
  uint64_t total_bytes_received = 0;
  platform::time::Instant timestamp;

  bool operator==(const NetworkGraphSnapshot&) const = default;
};

inline constexpr size_t kMaxPoints = 120;
inline constexpr size_t kTopProcesses = 20;
inline constexpr size_t kRecentEvents = 100;

// Where a snapshot can be made to fail after it took the alerts (test points).
enum class FaultPoint { SnapshotAfterDrain };

class NetworkGraph {
 public:
  // An empty buffer; the monitor's clock stamps the samples and snapshots.
  explicit NetworkGraph(std::shared_ptr<NetworkMonitor> monitor);
  ~NetworkGraph();
  NetworkGraph(const NetworkGraph&) = delete;
  NetworkGraph& operator=(const NetworkGraph&) = delete;

  // One sample of each series, the oldest dropped beyond 120. On failure nothing is recorded.
  Result<void> record_sample();
  // "Bandwidth" in "bytes/sec" (receive plus transmit rate) and "Active Connections" in
  // "connections".
  TimeSeries get_bandwidth_timeseries() const;
  TimeSeries get_connection_timeseries() const;
  // Takes the monitor's pending alerts; a failure gives them back.
  Result<NetworkGraphSnapshot> get_snapshot();
  // Empties both series.
  void reset();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kelvanor::firewall::network_graph
