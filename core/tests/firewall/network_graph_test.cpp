// The network graph over a monitor on a scripted network: the two series, their bound, and
// snapshots that take each alert once and give the alerts back when they fail.
#include "firewall/network_graph.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "firewall/network_fixtures.hpp"
#include "firewall/network_graph_json.hpp"
#include "support/faults.hpp"

namespace {

namespace network = kelvanor::firewall::network;
namespace graph = kelvanor::firewall::network_graph;
namespace json = kelvanor::common::json;
namespace faults = kelvanor::faults;
using kelvanor::platform::time::Instant;
using kelvanor::testing::at;
using kelvanor::testing::connection;
using kelvanor::testing::fake_sources;
using kelvanor::testing::FakeNetwork;
using network::NetConnection;

// The chart reads the monitor, and the monitor reads the shared FakeNetwork, so a test drives both
// just by editing `net` between calls; nothing here polls on its own.
struct GraphScene {
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<network::NetworkMonitor> monitor;
  std::unique_ptr<graph::NetworkGraph> chart;

  // The listing and the clock are set before the monitor is built because building it runs the
  // first cycle on them, so that cycle is stamped at(0).
  explicit GraphScene(std::vector<NetConnection> listing = {}) {
    net->listing = std::move(listing);
    net->now = at(0);
    monitor = std::make_shared<network::NetworkMonitor>(fake_sources(net));
    chart = std::make_unique<graph::NetworkGraph>(monitor);
  }
  // Totals are set together with the listing so the poll's rate covers the time since the previous
  // cycle; a failed ASSERT here only leaves this helper, and the test goes on.
  void cycle(std::vector<NetConnection> listing, uint64_t second, network::InterfaceTotals totals) {
    net->listing = std::move(listing);
    net->totals = totals;
    net->now = at(second);
    ASSERT_TRUE(monitor->poll());
  }
  // Only moves the clock and records one point per series from the monitor's last cycle; no poll
  // happens, so rates and counts are those of the latest cycle.
  void sample(uint64_t second) {
    net->now = at(second);
    ASSERT_TRUE(chart->record_sample());
  }
};

// Series and snapshot points carry calendar instants, so expected timestamps go through the same
// conversion the graph uses.
Instant instant_at(uint64_t second) { return network::system_time_to_datetime(at(second)); }

// Trace: the cycle at 1 has no earlier totals, so no rate yet; the cycle at 11 sees 1000 more
// received and 500 more sent over 10 s, so 100/s and 50/s, summed to 150 in the series.
TEST(NetworkGraph, SeriesCarryRatesAndCountsWithinTheirBound) {
  GraphScene scene;
  scene.sample(0);  // before any rate: zeros, and no connections
  scene.cycle({connection(7, 1, "192.0.2.1", 443)}, 1, {1'000, 1'000});
  scene.cycle({connection(7, 1, "192.0.2.1", 443), connection(7, 2, "192.0.2.1", 443)}, 11, {2'000, 1'500});
  scene.sample(12);  // receive 100/s, transmit 50/s

  const auto bandwidth = scene.chart->get_bandwidth_timeseries();
  EXPECT_EQ(bandwidth, (graph::TimeSeries{"Bandwidth", "bytes/sec", {{instant_at(0), 0.0}, {instant_at(12), 150.0}}}));
  const auto connections = scene.chart->get_connection_timeseries();
  EXPECT_EQ(connections,
            (graph::TimeSeries{"Active Connections", "connections", {{instant_at(0), 0.0}, {instant_at(12), 2.0}}}));
  auto snapshot = scene.chart->get_snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  // The snapshot's bandwidth series holds 100 at second 12 where the series above holds 150, so it
  // carries the receive rate alone.
  EXPECT_EQ(snapshot->bandwidth_series, (std::vector<graph::DataPoint>{{instant_at(0), 0.0}, {instant_at(12), 100.0}}));
  EXPECT_EQ(snapshot->connection_series, connections.points);

  // 120 samples from 13 to 132 exactly fill kMaxPoints, so the two earlier points at 0 and 12 go,
  // oldest first, in both series.
  for (uint64_t s = 13; s < 13 + 120; ++s) scene.sample(s);
  for (const auto& series : {scene.chart->get_bandwidth_timeseries(), scene.chart->get_connection_timeseries()}) {
    ASSERT_EQ(series.points.size(), graph::kMaxPoints);
    EXPECT_EQ(series.points.front().timestamp, instant_at(13));
    EXPECT_EQ(series.points.back().timestamp, instant_at(132));
  }

  // Reset empties the points but keeps each label and unit, and the next sample starts a fresh
  // series of one point.
  scene.chart->reset();
  EXPECT_EQ(scene.chart->get_bandwidth_timeseries(), (graph::TimeSeries{"Bandwidth", "bytes/sec", {}}));
  EXPECT_TRUE(scene.chart->get_connection_timeseries().points.empty());
  scene.sample(200);
  EXPECT_EQ(scene.chart->get_connection_timeseries().points.size(), 1u);
}

TEST(NetworkGraph, SnapshotsShowTheBusiestAndNewestAndTakeAlertsOnce) {
  // 25 processes with different volumes, 150 events over two cycles.
  std::vector<NetConnection> first;
  // Process i sends 10·i bytes, so pid 25 sends most and pid 1 least, and every process receives 1
  // byte.
  for (uint16_t i = 1; i <= 25; ++i) {
    auto c = connection(i, i, "192.0.2.1", 443);
    c.bytes_sent = i * 10;
    c.bytes_received = 1;
    first.push_back(c);
  }
  GraphScene scene(first);
  std::vector<NetConnection> second;
  for (uint16_t i = 100; i < 150; ++i) second.push_back(connection(0, i, "192.0.2.2", i));
  // The 25 first connections are gone and 50 new ones appear: 50 openings then 25 closings, after
  // the 25 openings of the first cycle.
  scene.cycle(second, 5, {});  // 50 openings and 25 closings
  std::vector<NetConnection> third = second;
  for (uint16_t i = 200; i < 250; ++i) third.push_back(connection(0, i, "192.0.2.3", i));
  scene.cycle(third, 10, {});
  ASSERT_EQ(scene.monitor->get_all_events().size(), 150u);

  // The clock moves without a poll, so the snapshot's timestamp comes from the clock at the call
  // and not from the last cycle.
  scene.net->now = at(20);
  auto snapshot = scene.chart->get_snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  ASSERT_EQ(snapshot->top_processes.size(), graph::kTopProcesses);
  // Top processes run by bytes sent, largest first: 25 down to 6 is the first kTopProcesses of the
  // 25 records.
  EXPECT_EQ(snapshot->top_processes.front().pid, 25u);
  EXPECT_EQ(snapshot->top_processes.back().pid, 6u);
  EXPECT_EQ(snapshot->total_bytes_sent, 3'250u);  // 10 + 20 + ... + 250, all 25 records
  EXPECT_EQ(snapshot->total_bytes_received, 25u);
  ASSERT_EQ(snapshot->recent_events.size(), graph::kRecentEvents);
  // Newest first: ports 249 to 200 (50), then the 25 closings of the second cycle, then its
  // openings 149 down to 125, which makes kRecentEvents.
  EXPECT_EQ(snapshot->recent_events.front().remote_port, 249);  // newest first
  EXPECT_EQ(snapshot->recent_events.back().remote_port, 125);
  EXPECT_EQ(snapshot->active_connections, 100u);
  EXPECT_EQ(snapshot->timestamp, instant_at(20));
  EXPECT_FALSE(snapshot->alerts.empty());

  // The first snapshot drained the pending alerts, so a second one at once finds none.
  auto again = scene.chart->get_snapshot();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->alerts.empty());

  // The JSON form reads back as the same snapshot.
  const auto text = json::to_compact(*snapshot);
  ASSERT_TRUE(text);
  EXPECT_EQ(json::from_text<graph::NetworkGraphSnapshot>(*text).value(), *snapshot);
  // Timestamps are written as RFC 3339 text with a numeric offset; the parse below refuses text
  // that is not.
  EXPECT_NE(text->find(R"("timestamp":"2023-11-14T22:13:40+00:00")"), std::string::npos);
  const auto refused = json::from_text<graph::TimeSeries>(R"({"label":"x","unit":"y","points":[{"timestamp":"noon","value":1}]})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("invalid RFC 3339 date-time"), std::string::npos);
  EXPECT_NE(json::from_text<graph::DataPoint>("[]").error().message().find("struct DataPoint"), std::string::npos);
}

TEST(NetworkGraph, AFailedSnapshotGivesTheAlertsBack) {
  KELVANOR_REQUIRE_FAULTS();
  // Port 445 raises a port alert on every cycle that lists it, and the first cycle also raises the
  // first-seen alert for pid 7.
  GraphScene scene({connection(7, 1, "192.0.2.1", 445)});
  scene.cycle({connection(7, 1, "192.0.2.1", 445)}, 5, {});  // one more port alert, after the first ones
  const size_t pending = 3;  // port and first-seen alerts of the first cycle, the port alert of the second

  // The fault strikes after the alerts were drained, so the failing snapshot has to hand them back
  // to the monitor; it is cleared at once so the later snapshot runs normally.
  faults::set_fault(graph::FaultPoint::SnapshotAfterDrain, [] { return EIO; });
  auto failed = scene.chart->get_snapshot();
  faults::clear_faults();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "IO error: Input/output error (os error 5)");

  scene.cycle({connection(7, 1, "192.0.2.1", 445)}, 10, {});  // raised while the snapshot failed
  auto snapshot = scene.chart->get_snapshot();
  ASSERT_TRUE(snapshot);
  // The three given-back alerts come before the one raised at 10 and keep their own order and
  // stamps.
  ASSERT_EQ(snapshot->alerts.size(), pending + 1);
  EXPECT_EQ(snapshot->alerts[0].timestamp, at(0));  // the given-back ones first, in their order
  EXPECT_EQ(snapshot->alerts[2].timestamp, at(5));
  EXPECT_EQ(snapshot->alerts[3].timestamp, at(10));
}

}  // namespace
