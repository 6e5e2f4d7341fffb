#pragma once
// The network connection monitor: one polling cycle at a time it lists the machine's
// connections, compares them with the previous cycle's list, records which opened and which
// closed, keeps per-process traffic records, derives receive and transmit rates from the
// interfaces' byte counters, raises alerts, and keeps bounded histories of events, snapshots,
// bandwidth samples and alerts. It observes only: nothing in the system is changed, nothing
// is written, everything lives in memory for the life of the object. No command drives it;
// whoever holds it calls poll() at its own cadence (the rates assume nothing about it).
//
// Where a cycle's data comes from is handed in (MonitorSources): on this machine the
// kernel's own tables (system_sources: /proc/net, with each socket's owning process where
// this process may see it), or a connection listing program that prints lines such as
//     tcp4  0  0  192.168.1.10.52345  203.0.113.7.443  ESTABLISHED
// (listing_program_source: the port after the last dot). Tests hand in fakes and a clock.
//
// One cycle (poll):
//   1. list the connections; a listing that fails fails the cycle and changes nothing (the
//      previous connections are not taken for closed);
//   2. read the interfaces' byte counters, summed (saturating); a failure fails the cycle;
//   3. take the cycle's time t and, under the state lock, diff the lists by the key (pid,
//      local address, local port, remote address, remote port): Opened events for the new
//      keys in list order, Closed events for the vanished ones; update the traffic records,
//      rates, snapshots and alerts.
// Rates are the counters' growth divided by the seconds that really passed since the cycle
// that read the previous totals; a counter that went down (a reset) gives 0. The first cycle,
// a cycle whose previous totals were both 0, and a cycle whose clock did not move forward
// since the previous totals compute no rate, and rates, peaks and history stay as they were.
//
// Alerts of a cycle, in this order, each stamped t:
//   ConnectionBurst (High): a process with more than 20 connection openings in the last
//     minute (an opening 61 or more whole seconds before t no longer counts), every cycle
//     while that holds: "Process {pid} opened {n} connections in the last minute";
//   SuspiciousPort (High): each connection to remote port 445, 1337, 3389, 4444 or 6666 to
//     6669: "Process {name} connected to known bad port {port} ({addr})";
//   DataExfiltration (Critical): each process whose bytes sent exceed 100 MiB:
//     "Process {name} has sent {MB:.2} MB — possible data exfiltration";
//   NewNetworkProcess (Medium): a process id seen for the first time, once:
//     "Process {name} (pid:{pid}) has started network activity for the first time".
// Bounds: 3600 events, 720 snapshots, 12 bandwidth samples, 1000 pending alerts, the oldest
// dropped first. The per-process maps grow with the processes ever seen and are never pruned.
//
// Snapshots: 720 copies of a list of tens of thousands of sockets would take gigabytes, so
// the snapshots hold their connections as shared, read-only records: a connection listed
// again with every field unchanged (the listing time aside) is the previous snapshot's record,
// not a new copy, and a quiet machine keeps its whole hour for little more than one list and
// a reference per entry. Because churn (many short-lived sockets) and a very large list can
// still outgrow that, the snapshots also stay within a SnapshotBudget of entries (references,
// one per connection per snapshot) and of distinct records; the oldest snapshots are dropped
// until both hold. The newest snapshot is always kept, so a single list larger than the
// budget is held once, as the connection list itself is.
//
// Threads: any thread may call anything. Listing and counting hold no lock, so cycles may
// overlap; their updates are applied one after the other under the state lock, which the
// reading operations share and every reading operation copies under.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/clock.hpp"
#include "common/types.hpp"
#include "platform/time.hpp"

namespace kelvanor::firewall::network {

using common::types::SystemTime;

// One connection of a cycle's list.
struct NetConnection {
  std::string protocol;  // "TCP" or "UDP"
  std::string local_addr;
  uint16_t local_port = 0;
  std::string remote_addr;
  uint16_t remote_port = 0;
  std::string state;  // as listed, e.g. "ESTABLISHED"
  uint32_t pid = 0;   // 0 when the owner is not known
  std::string process_name;
  std::string process_path;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  SystemTime first_seen;  // both the time at which the cycle's list was taken
  SystemTime last_seen;

  bool operator==(const NetConnection&) const = default;
};

enum class NetEventType { Opened, Closed };

struct NetEvent {
  NetEventType event_type = NetEventType::Opened;
  uint32_t pid = 0;
  std::string process_name;
  std::string remote_addr;
  uint16_t remote_port = 0;
  SystemTime timestamp;

  bool operator==(const NetEvent&) const = default;
};

// One record per process id.
struct ProcessTraffic {
  uint32_t pid = 0;
  std::string process_name;  // of the latest connection of the process
  std::string process_path;
  // "addr:port" of the process's ESTABLISHED connections, each once, in order of first sight.
  std::vector<std::string> remote_endpoints;
  uint64_t bytes_sent = 0;  // saturating sums
  uint64_t bytes_received = 0;
  SystemTime first_seen;  // of the first and the latest cycle that listed the process
  SystemTime last_seen;
  uint32_t connection_count = 0;  // in the latest cycle that listed the process

  bool operator==(const ProcessTraffic&) const = default;
};

struct ProcessConnectionCounter {
  std::deque<SystemTime> open_times;  // oldest first
};

struct ConnectionSnapshot {
  SystemTime timestamp;
  std::vector<NetConnection> connections;
};

// A snapshot as the monitor holds it: the records are shared with the neighbouring snapshots
// and carry no times (every connection of a cycle has the cycle's listing time, kept once).
struct HeldSnapshot {
  SystemTime timestamp;
  SystemTime listed_at;
  std::vector<std::shared_ptr<const NetConnection>> connections;
};

// What the snapshots may hold besides their count. The defaults bound them to about 32 MiB of
// references and about 36 MiB of records (some 280 bytes each), whatever the socket count:
// a machine with two thousand mostly stable sockets keeps the whole hour, one with twenty
// thousand the last hundred snapshots or so (nine minutes at one cycle every 5 seconds).
struct SnapshotBudget {
  size_t entries = size_t{1} << 21;  // connections summed over the held snapshots
  size_t records = size_t{1} << 17;  // distinct records they share
};

// What the snapshots hold now.
struct SnapshotUsage {
  size_t snapshots = 0;
  size_t entries = 0;
  size_t records = 0;

  bool operator==(const SnapshotUsage&) const = default;
};

struct BandwidthSample {
  SystemTime time;
  uint64_t rx_total = 0;
  uint64_t tx_total = 0;
};

struct BandwidthStats {
  double rx_rate = 0;  // bytes per second, of the latest cycle that computed rates
  double tx_rate = 0;
  uint64_t total_rx = 0;  // the interface totals of the latest cycle
  uint64_t total_tx = 0;
  double peak_rx_rate = 0;
  double peak_tx_rate = 0;

  bool operator==(const BandwidthStats&) const = default;
};

enum class AlertType { ConnectionBurst, SuspiciousPort, DataExfiltration, NewNetworkProcess };
enum class AlertSeverity { Info, Low, Medium, High, Critical };

struct NetworkAlert {
  AlertType alert_type = AlertType::ConnectionBurst;
  AlertSeverity severity = AlertSeverity::Info;
  uint32_t pid = 0;
  std::string process_name;
  std::string message;
  std::map<std::string, std::string> details;
  SystemTime timestamp;

  bool operator==(const NetworkAlert&) const = default;
};

inline constexpr size_t kMaxEvents = 3600;
inline constexpr size_t kMaxSnapshots = 720;
inline constexpr size_t kMaxBandwidthSamples = 12;
inline constexpr size_t kMaxAlerts = 1000;

struct MonitorState {
  std::vector<NetConnection> connections;
  std::deque<NetEvent> events;
  std::deque<HeldSnapshot> snapshots;
  SnapshotUsage snapshot_usage;
  std::deque<BandwidthSample> bandwidth_history;
  std::deque<NetworkAlert> alerts;
  std::map<uint32_t, ProcessTraffic> process_traffic;
  std::map<uint32_t, ProcessConnectionCounter> connection_counters;
  std::map<uint32_t, std::string> known_processes;
  BandwidthStats bandwidth;
  uint64_t last_rx_total = 0;
  uint64_t last_tx_total = 0;
  // When last_rx_total and last_tx_total were read; nothing before the first cycle.
  std::optional<SystemTime> last_totals_time;
};

// ---- Where a cycle's data comes from ---------------------------------------------------

// The interfaces' cumulative byte counters, summed.
struct InterfaceTotals {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

// The current connections (their times are stamped by the monitor), or why not.
using ConnectionSource = std::function<Result<std::vector<NetConnection>>()>;
using CounterSource = std::function<Result<InterfaceTotals>()>;

struct MonitorSources {
  ConnectionSource connections;
  CounterSource counters;
  common::clock::Clock clock = common::clock::system_clock();
};

// The kernel's tables of this machine: every TCP and UDP socket (IPv4 and IPv6) with its
// owner's id, name and executable where this process may see them (pid 0 and empty names
// otherwise), the kernel's state names, and the sum of every interface's counters.
MonitorSources system_sources();
ConnectionSource system_connection_source();
CounterSource system_counter_source();

// A connection listing program and the bounds of one run of it.
struct ListingProgram {
  std::filesystem::path program;  // must be absolute: never looked up on a search path
  std::vector<std::string> arguments = {"-an"};
  std::chrono::milliseconds deadline{10'000};
  size_t output_cap = 16u << 20;
};

// Runs the program once per cycle and parses its standard output (invalid UTF-8 replaced)
// with parse_listing. Failures: Config "connection listing program must be an absolute path:
// {path}" (before anything is started); the run's own (Io: cannot start, did not finish
// within the deadline, wrote more than the cap); Firewall "connection listing program {path}
// failed with {status}" for any exit but 0.
ConnectionSource listing_program_source(ListingProgram program);

// The connections of a listing's text: every line that starts (at the very start of the
// line) with "tcp" or "udp" and any suffix, then two numeric queue columns, the local and the
// remote address each with its port after the last dot, and a state word, separated by
// white space (line breaks included, so a line without a state takes the next line's first
// word). Protocol in upper case; a port that is not a 16-bit number is 0; pid 0, no names,
// no byte counts. Lines in any other layout are skipped.
std::vector<NetConnection> parse_listing(std::string_view text);

// ---- The monitor ------------------------------------------------------------------------

class NetworkMonitor {
 public:
  // The kernel's tables of this machine and the wall clock; runs one cycle, whose failure
  // is ignored (the monitor then starts empty).
  NetworkMonitor();
  // The given sources (and snapshot budget); runs one cycle the same way.
  explicit NetworkMonitor(MonitorSources sources, SnapshotBudget budget = {});
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // One cycle (above). On failure nothing has changed.
  Result<void> poll();

  std::vector<NetConnection> get_active_connections() const;
  // Oldest first.
  std::vector<NetEvent> get_all_events() const;
  // The events at or after now - `duration` (the clock's now), oldest first; a cut-off
  // before the clock's range counts from 1970-01-01T00:00:00Z.
  std::vector<NetEvent> get_connection_history(std::chrono::nanoseconds duration) const;
  // Highest bytes_sent first; equal ones in ascending process id.
  std::vector<ProcessTraffic> get_process_traffic() const;
  std::optional<ProcessTraffic> get_process_traffic_by_pid(uint32_t pid) const;
  BandwidthStats get_bandwidth_usage() const;
  // Oldest first, each connection a copy stamped with its cycle's listing time: as many as
  // the budget's entries, or the newest list alone when that is longer.
  std::vector<ConnectionSnapshot> get_snapshots() const;
  SnapshotUsage get_snapshot_usage() const;
  std::vector<BandwidthSample> get_bandwidth_history() const;
  // Takes every pending alert, oldest first.
  std::vector<NetworkAlert> drain_alerts();
  // Puts alerts that drain_alerts gave back in front of the queue, ahead of any raised since
  // (for a reader that could not pass them on); the oldest beyond the bound are dropped.
  void return_alerts(std::vector<NetworkAlert> alerts);

  const common::clock::Clock& clock() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A wall-clock time as an instant with nanoseconds. A time outside the calendar's years
// 0000 to 9999 gives 1970-01-01T00:00:00Z.
platform::time::Instant system_time_to_datetime(SystemTime time);

}  // namespace kelvanor::firewall::network
