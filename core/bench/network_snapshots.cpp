// Memory the network monitor keeps for its snapshots after a full hour of cycles (720), on
// machines with thousands to tens of thousands of sockets of which 1% are replaced by new
// ones each cycle (the churn of short-lived connections). Every allocation of the process is
// counted; `retained_MiB` is what the monitor holds at the end (its whole state: snapshots,
// the latest list, events, traffic records), `unshared_MiB` what the snapshots alone would take
// as plain copies of every list they hold (the entries times the size of a record).
//
// Target: the snapshots within their budget whatever the socket count (entries at most
// 2,097,152 and records at most 131,072, about 70 MiB), the whole hour kept up to some two
// thousand sockets.
//
//   bench_network_snapshots                              2,000, 20,000 and 50,000 sockets

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "firewall/network.hpp"
#include "support/counted_heap.hpp"

namespace {

namespace network = kelvanor::firewall::network;
using kelvanor::common::types::SystemTime;

// Socket number `n`: an IPv6 pair (addresses too long to fit a string in place), as a busy
// server lists them. Its state is not ESTABLISHED, so that the per-process endpoint lists,
// which by design keep every endpoint ever seen, do not hide what the snapshots take.
network::NetConnection socket_number(uint64_t n) {
  network::NetConnection c;
  c.protocol = "TCP";
  c.local_addr = "2001:db8:0:1::10";
  c.local_port = static_cast<uint16_t>(1024 + n % 60000);
  c.remote_addr = "2001:db8:ffff:" + std::to_string(n / 60000) + "::" + std::to_string(n % 65536);
  c.remote_port = 443;
  c.state = "CLOSE_WAIT";
  c.pid = static_cast<uint32_t>(1000 + n % 64);
  c.process_name = "service-" + std::to_string(n % 64);
  c.process_path = "/usr/lib/service/bin/service-" + std::to_string(n % 64);
  return c;
}

void BM_HourOfSnapshots(benchmark::State& state) {
  const auto sockets = static_cast<uint64_t>(state.range(0));
  const uint64_t churn = sockets / 100;
  network::SnapshotUsage usage;
  int64_t retained = 0;
  for (auto _ : state) {
    auto listing = std::make_shared<std::vector<network::NetConnection>>();
    for (uint64_t n = 0; n < sockets; ++n) listing->push_back(socket_number(n));
    auto now = std::make_shared<SystemTime>(*SystemTime::from_unix(1'700'000'000, 0));
    const int64_t before = kelvanor::bench::heap_in_use();
    {
      network::NetworkMonitor monitor(network::MonitorSources{
          [listing]() -> kelvanor::Result<std::vector<network::NetConnection>> { return *listing; },
          []() -> kelvanor::Result<network::InterfaceTotals> { return network::InterfaceTotals{}; },
          [now] { return *now; }});
      uint64_t next = sockets;
      for (size_t cycle = 1; cycle < network::kMaxSnapshots; ++cycle) {
        // The oldest 1% close, as many new ones open at the end of the list.
        listing->erase(listing->begin(), listing->begin() + static_cast<std::ptrdiff_t>(churn));
        for (uint64_t i = 0; i < churn; ++i) listing->push_back(socket_number(next++));
        now->ticks_since_1601 += 5 * SystemTime::kTicksPerSecond;
        benchmark::DoNotOptimize(monitor.poll());
      }
      (void)monitor.drain_alerts();
      usage = monitor.get_snapshot_usage();
      retained = kelvanor::bench::heap_in_use() - before;
    }
  }
  state.counters["snapshots"] = static_cast<double>(usage.snapshots);
  state.counters["entries"] = static_cast<double>(usage.entries);
  state.counters["records"] = static_cast<double>(usage.records);
  state.counters["retained_MiB"] = static_cast<double>(retained) / (1 << 20);
  state.counters["unshared_MiB"] =
      static_cast<double>(usage.entries * sizeof(network::NetConnection)) / (1 << 20);
  state.counters["hour_unshared_MiB"] =
      static_cast<double>(sockets * network::kMaxSnapshots * sizeof(network::NetConnection)) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_HourOfSnapshots)->Arg(2'000)->Arg(20'000)->Arg(50'000)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
