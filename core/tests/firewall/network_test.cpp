// The network connection monitor on a scripted network and clock: events, traffic records,
// rates over the time that passed, the four alerts at their thresholds and the bounded
// histories; the listing program's text and its bounds; and a real cycle on this machine.
#include "firewall/network.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "firewall/network_json.hpp"
#include "firewall/network_fixtures.hpp"
#include "support/test_support.hpp"

namespace {

namespace network = kelvanor::firewall::network;
namespace json = kelvanor::common::json;
using kelvanor::KelvanorError;
using kelvanor::common::types::SystemTime;
using kelvanor::testing::at;
using kelvanor::testing::connection;
using kelvanor::testing::fake_sources;
using kelvanor::testing::FakeNetwork;
using network::AlertSeverity;
using network::AlertType;
using network::NetConnection;
using network::NetEvent;
using network::NetEventType;
using network::NetworkAlert;
using network::NetworkMonitor;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Owns the fake network and a monitor over it, and each cycle replaces the whole listing and the
// clock before it polls.
struct Scene {
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::unique_ptr<NetworkMonitor> monitor;

  // The monitor runs its first cycle on what the network shows at `start`.
  explicit Scene(std::vector<NetConnection> listing = {}, SystemTime start = at(0),
                 network::SnapshotBudget budget = {}) {
    net->listing = std::move(listing);
    net->now = start;
    monitor = std::make_unique<NetworkMonitor>(fake_sources(net), budget);
  }
  // A poll that fails here stops this helper only, but the streamed error text shows why.
  void cycle(std::vector<NetConnection> listing, SystemTime when) {
    net->listing = std::move(listing);
    net->now = when;
    auto polled = monitor->poll();
    ASSERT_TRUE(polled) << polled.error().display();
  }
  // Drains the pending alerts, so calling it again returns only what later cycles raised.
  std::vector<AlertType> alert_types() {
    std::vector<AlertType> types;
    for (const auto& a : monitor->drain_alerts()) types.push_back(a.alert_type);
    return types;
  }
};

// C strings compare equal to the parsed std::string fields through EXPECT_EQ, which keeps the
// cases below compact.
struct Parsed {
  const char* protocol;
  const char* local_addr;
  uint16_t local_port;
  const char* remote_addr;
  uint16_t remote_port;
  const char* state;
};

TEST(ListingText, LinesOfTheDefinedLayoutOnly) {
  struct Case {
    const char* text;
    std::vector<Parsed> connections;
  };
  // Lower-case tcp/udp words with a 4 or 6 suffix become TCP/UDP; the port follows the last dot,
  // so an address may itself hold dots, colons or a zone; lines of another shape, such as the
  // header, are skipped.
  const Case cases[] = {
      {"tcp4       0      0  192.168.1.10.52345     203.0.113.7.443        ESTABLISHED\n",
       {{"TCP", "192.168.1.10", 52345, "203.0.113.7", 443, "ESTABLISHED"}}},
      {"Active Internet connections\nudp6 0 0 fe80::1%lo0.123 ::1.5353 ESTABLISHED\ntcp 0 0 a.b.1 c.2 LISTEN",
       {{"UDP", "fe80::1%lo0", 123, "::1", 5353, "ESTABLISHED"}, {"TCP", "a.b", 1, "c", 2, "LISTEN"}}},
      // A port beyond 16 bits reads as 0; leading zeros are digits like any other.
      {"tcp4 0 0 10.0.0.1.65536 10.0.0.2.0080 SYN_SENT\n", {{"TCP", "10.0.0.1", 0, "10.0.0.2", 80, "SYN_SENT"}}},
      {"tcp4 0 0 *.* *.* LISTEN\n", {}},                   // no port after the dot
      {"tcp4 0 0 10.0.0.1.22 *.* LISTEN\n", {}},
      {"TCP 0 0 10.0.0.1.22 10.0.0.2.1 LISTEN\n", {}},     // upper-case protocol word
      {" tcp4 0 0 10.0.0.1.22 10.0.0.2.1 LISTEN\n", {}},   // leading blank
      {"tcp4 0 0 10.0.0.1:22 10.0.0.2:1 LISTEN\n", {}},    // colon before the port
      {"tcp4 x 0 10.0.0.1.22 10.0.0.2.1 LISTEN\n", {}},    // queue column not a number
      {"tcp4 0 0 10.0.0.1.22 10.0.0.2.1", {}},             // no state at the end of the text
      // Without a state column the next line's first word is taken, and that line is used up.
      {"udp4 0 0 10.0.0.1.53 10.0.0.2.5353\ntcp4 0 0 10.0.0.1.22 10.0.0.2.1 LISTEN\n",
       {{"UDP", "10.0.0.1", 53, "10.0.0.2", 5353, "tcp4"}}},
  };
  // Listing text carries no process, so every parsed connection has pid 0 and an empty process
  // name whatever the case.
  for (const Case& c : cases) {
    const auto parsed = network::parse_listing(c.text);
    ASSERT_EQ(parsed.size(), c.connections.size()) << c.text;
    for (size_t i = 0; i < parsed.size(); ++i) {
      const Parsed& want = c.connections[i];
      EXPECT_EQ(parsed[i].protocol, want.protocol) << c.text;
      EXPECT_EQ(parsed[i].local_addr, want.local_addr) << c.text;
      EXPECT_EQ(parsed[i].local_port, want.local_port) << c.text;
      EXPECT_EQ(parsed[i].remote_addr, want.remote_addr) << c.text;
      EXPECT_EQ(parsed[i].remote_port, want.remote_port) << c.text;
      EXPECT_EQ(parsed[i].state, want.state) << c.text;
      EXPECT_EQ(parsed[i].pid, 0u);
      EXPECT_EQ(parsed[i].process_name, "");
    }
  }
}

TEST(NetworkMonitor, ConnectionsAreDiffedIntoEventsByTheirKey) {
  // Construction ran the first cycle at(0), so both listed connections open then, in listing
  // order.
  Scene scene({connection(7, 5000, "203.0.113.7", 443), connection(8, 5001, "198.51.100.1", 80)});
  // The first cycle ran when the monitor was made: everything it listed opened then.
  auto events = scene.monitor->get_all_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (NetEvent{NetEventType::Opened, 7, "proc7", "203.0.113.7", 443, at(0)}));
  EXPECT_EQ(events[1].pid, 8u);

  // Same key with another state and protocol: the same connection. A new key listed twice
  // opens twice; a key no longer listed closes.
  auto changed = connection(7, 5000, "203.0.113.7", 443, "CLOSE_WAIT");
  changed.protocol = "UDP";
  // In one cycle the openings come before the closings: events 2 and 3 are the two openings of the
  // duplicated key, and event 4 closes pid 8.
  scene.cycle({changed, connection(9, 6000, "192.0.2.9", 25), connection(9, 6000, "192.0.2.9", 25)}, at(5));
  events = scene.monitor->get_all_events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2], (NetEvent{NetEventType::Opened, 9, "proc9", "192.0.2.9", 25, at(5)}));
  EXPECT_EQ(events[3], events[2]);
  EXPECT_EQ(events[4], (NetEvent{NetEventType::Closed, 8, "proc8", "198.51.100.1", 80, at(5)}));

  // The active list is the latest listing as given, duplicate included, so three entries for two
  // keys.
  const auto active = scene.monitor->get_active_connections();
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0].state, "CLOSE_WAIT");
  // first_seen on the active entry is the time of the cycle that listed it, not the time its key
  // first opened.
  EXPECT_EQ(active[0].first_seen, at(5));  // stamped with the cycle that listed it
  ASSERT_EQ(scene.monitor->get_snapshots().size(), 2u);
  EXPECT_EQ(scene.monitor->get_snapshots()[1].connections, active);
}

TEST(NetworkMonitor, AFailedListingFailsTheCycleAndClosesNothing) {
  Scene scene({connection(7, 5000, "203.0.113.7", 443)});
  (void)scene.monitor->drain_alerts();
  // The error from the connection source is handed back unchanged by poll.
  scene.net->listing_error = KelvanorError::Firewall("connection listing program /x failed with exit code: 1");
  scene.net->now = at(5);
  auto polled = scene.monitor->poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().display(), "Firewall error: connection listing program /x failed with exit code: 1");
  // A failed cycle changes nothing: no closing for the connection that was not read, and no new
  // snapshot.
  EXPECT_EQ(scene.monitor->get_all_events().size(), 1u);  // no Closed event
  EXPECT_EQ(scene.monitor->get_active_connections().size(), 1u);
  EXPECT_EQ(scene.monitor->get_snapshots().size(), 1u);

  // The next good cycle sees the connection still there: no event, no burst counted twice.
  scene.net->listing_error.reset();
  // The listing of the first cycle again: its key is still held, so no opening is recorded and no
  // alert is raised.
  scene.cycle(scene.net->listing, at(10));
  EXPECT_EQ(scene.monitor->get_all_events().size(), 1u);
  EXPECT_TRUE(scene.monitor->drain_alerts().empty());

  // A monitor whose first cycle fails starts empty.
  auto net = std::make_shared<FakeNetwork>();
  net->listing_error = KelvanorError::Firewall("no listing");
  // A failed first cycle does not fail construction; the monitor starts with no events, and
  // `listings` shows the source was asked exactly once.
  NetworkMonitor empty(fake_sources(net));
  EXPECT_TRUE(empty.get_all_events().empty());
  EXPECT_EQ(net->listings, 1);
}

TEST(NetworkMonitor, TrafficRecordsPerProcess) {
  auto a = connection(7, 5000, "203.0.113.7", 443);
  // Two copies of `a` add UINT64_MAX-10 twice, which clamps at UINT64_MAX instead of wrapping,
  // while the received bytes add to 10.
  a.bytes_sent = UINT64_MAX - 10;
  a.bytes_received = 5;
  auto listening = connection(7, 22, "0.0.0.0", 0, "LISTEN");
  Scene scene({a, a, listening, connection(3, 5002, "192.0.2.1", 80)});
  auto seven = scene.monitor->get_process_traffic_by_pid(7);
  ASSERT_TRUE(seven);
  // The LISTEN entry counts as a connection but adds no endpoint, and the two copies of `a` add
  // one endpoint between them.
  EXPECT_EQ(seven->remote_endpoints, std::vector<std::string>{"203.0.113.7:443"});  // ESTABLISHED ones, once
  EXPECT_EQ(seven->bytes_sent, UINT64_MAX);  // saturating
  EXPECT_EQ(seven->bytes_received, 10u);
  EXPECT_EQ(seven->connection_count, 3u);

  // A process not listed in a cycle keeps its count; one listed again gets the new count.
  auto renamed = connection(3, 5003, "192.0.2.2", 80);
  renamed.process_name = "renamed";
  // Pid 7 is not listed at 5, so its record stays as it was; pid 3's count is replaced by this
  // cycle's 1 rather than added to.
  scene.cycle({renamed}, at(5));
  EXPECT_EQ(scene.monitor->get_process_traffic_by_pid(7)->connection_count, 3u);
  const auto three = scene.monitor->get_process_traffic_by_pid(3);
  EXPECT_EQ(three->connection_count, 1u);
  EXPECT_EQ(three->process_name, "renamed");
  // first_seen keeps the first cycle that listed the process, last_seen moves to this cycle, and
  // endpoints build up over cycles.
  EXPECT_EQ(three->first_seen, at(0));
  EXPECT_EQ(three->last_seen, at(5));
  EXPECT_EQ(three->remote_endpoints, (std::vector<std::string>{"192.0.2.1:80", "192.0.2.2:80"}));
  EXPECT_FALSE(scene.monitor->get_process_traffic_by_pid(99));

  const auto traffic = scene.monitor->get_process_traffic();
  ASSERT_EQ(traffic.size(), 2u);
  // Pid 7's saturated byte count puts it ahead of pid 3, which sent nothing.
  EXPECT_EQ(traffic[0].pid, 7u);  // most bytes sent first
}

TEST(NetworkMonitor, RatesDivideByTheTimeThatPassed) {
  Scene scene;
  // Both totals start at 0, so the first cycle computes no rate and every field stays at its
  // default.
  EXPECT_EQ(scene.monitor->get_bandwidth_usage(), network::BandwidthStats{});  // both totals were 0

  auto& net = *scene.net;
  net.totals = {1'000, 500};
  scene.cycle({}, at(5));
  EXPECT_EQ(scene.monitor->get_bandwidth_usage().rx_rate, 0.0);  // previous totals 0: no rate yet
  EXPECT_EQ(scene.monitor->get_bandwidth_usage().total_rx, 1'000u);

  net.totals = {21'000, 2'500};
  // Rates divide by the clock's real gap: 20000 bytes over 10 s is 2000/s, and 2000 over 10 s is
  // 200/s.
  scene.cycle({}, at(15));  // ten seconds later, not the assumed five
  auto bw = scene.monitor->get_bandwidth_usage();
  EXPECT_DOUBLE_EQ(bw.rx_rate, 2'000.0);
  EXPECT_DOUBLE_EQ(bw.tx_rate, 200.0);
  EXPECT_DOUBLE_EQ(bw.peak_rx_rate, 2'000.0);

  net.totals = {21'500, 3'500};
  // Half a second: 500 received gives 1000/s and 1000 sent gives 2000/s; the receive peak stays at
  // the earlier 2000.
  scene.cycle({}, at(15, 500'000'000));  // half a second
  bw = scene.monitor->get_bandwidth_usage();
  EXPECT_DOUBLE_EQ(bw.rx_rate, 1'000.0);
  EXPECT_DOUBLE_EQ(bw.tx_rate, 2'000.0);
  EXPECT_DOUBLE_EQ(bw.peak_rx_rate, 2'000.0);
  EXPECT_DOUBLE_EQ(bw.peak_tx_rate, 2'000.0);

  // A counter reset gives 0 and leaves the peak; a clock that did not move computes nothing.
  net.totals = {100, 4'500};
  scene.cycle({}, at(16, 500'000'000));
  bw = scene.monitor->get_bandwidth_usage();
  EXPECT_EQ(bw.rx_rate, 0.0);
  EXPECT_DOUBLE_EQ(bw.tx_rate, 1'000.0);
  EXPECT_DOUBLE_EQ(bw.peak_rx_rate, 2'000.0);
  net.totals = {900, 9'000};
  // Same clock as the last cycle: no division by zero, the rates stay as they were, and only the
  // totals take the new values.
  scene.cycle({}, at(16, 500'000'000));
  EXPECT_EQ(scene.monitor->get_bandwidth_usage().tx_rate, 1'000.0);
  EXPECT_EQ(scene.monitor->get_bandwidth_usage().total_tx, 9'000u);
  EXPECT_EQ(scene.monitor->get_bandwidth_history().size(), 3u);

  // Each of these cycles is one second after the last. Twenty cycles from 20 to 39 keep only the
  // newest twelve history entries, 28 through 39.
  for (uint64_t s = 20; s < 40; ++s) {
    net.totals.rx_bytes += 10;
    scene.cycle({}, at(s));
  }
  const auto history = scene.monitor->get_bandwidth_history();
  ASSERT_EQ(history.size(), 12u);
  EXPECT_EQ(history.front().time, at(28));
  EXPECT_EQ(history.back().time, at(39));
}

TEST(NetworkMonitor, HistoriesAreBounded) {
  std::vector<NetConnection> many;
  // 3601 openings in one cycle, one more than the event history holds.
  for (uint16_t port = 1; port <= 3601; ++port) many.push_back(connection(0, port, "192.0.2.1", port));
  Scene scene(many);
  auto events = scene.monitor->get_all_events();
  ASSERT_EQ(events.size(), network::kMaxEvents);
  // The bound drops the oldest first, so only the opening of port 1 goes.
  EXPECT_EQ(events.front().remote_port, 2);  // the first of 3601 openings was dropped
  EXPECT_EQ(events.back().remote_port, 3601);
  // The empty listing closes all 3601 keys, and those closings push out every opening; the closing
  // of port 1 goes as well.
  scene.cycle({}, at(5));
  events = scene.monitor->get_all_events();
  ASSERT_EQ(events.size(), network::kMaxEvents);
  EXPECT_EQ(events.front().event_type, NetEventType::Closed);  // the closings pushed every opening out
  EXPECT_EQ(events.front().remote_port, 2);

  // 720 more cycles make 722 snapshots in all; the bound keeps the newest 720, so those from 0 and
  // 5 go.
  for (uint64_t s = 6; s < 6 + 720; ++s) scene.cycle({}, at(s));
  const auto snapshots = scene.monitor->get_snapshots();
  ASSERT_EQ(snapshots.size(), network::kMaxSnapshots);
  EXPECT_EQ(snapshots.front().timestamp, at(6));
}

// A connection listed again unchanged is held once however many snapshots list it; one that
// changed in any field is a new record. Every snapshot still reads as its own cycle listed it.
TEST(NetworkMonitor, SnapshotsShareUnchangedRecords) {
  const NetConnection a = connection(7, 5000, "203.0.113.7", 443);
  const NetConnection b = connection(8, 5001, "198.51.100.1", 80);
  Scene scene({a, a, b});
  // SnapshotUsage reads as {snapshots, entries, records}: `a` listed twice gives two entries and
  // two records.
  EXPECT_EQ(scene.monitor->get_snapshot_usage(), (network::SnapshotUsage{1, 3, 3}));
  scene.cycle({a, a, b}, at(5));
  // The unchanged listing adds three entries and no records, since all three are shared with the
  // first snapshot.
  EXPECT_EQ(scene.monitor->get_snapshot_usage(), (network::SnapshotUsage{2, 6, 3}));

  NetConnection b_closing = b;
  b_closing.state = "CLOSE_WAIT";
  NetConnection a_busier = a;
  a_busier.bytes_sent = 1;
  const std::vector<std::vector<NetConnection>> listings = {
      {a, a, b}, {a, a, b}, {a, b_closing}, {a_busier, b_closing, connection(9, 6000, "192.0.2.9", 25)}};
  scene.cycle(listings[2], at(10));
  // The snapshot {a, b_closing} adds two entries, and only b_closing is a new record.
  EXPECT_EQ(scene.monitor->get_snapshot_usage(), (network::SnapshotUsage{3, 8, 4}));
  scene.cycle(listings[3], at(15));
  // a_busier and the new pid 9 connection are new records, and b_closing is shared with the
  // previous snapshot.
  EXPECT_EQ(scene.monitor->get_snapshot_usage(), (network::SnapshotUsage{4, 11, 6}));

  const auto snapshots = scene.monitor->get_snapshots();
  ASSERT_EQ(snapshots.size(), 4u);
  for (size_t i = 0; i < snapshots.size(); ++i) {
    SCOPED_TRACE(i);
    auto listed = listings[i];
    // Each snapshot reads back with its own cycle's stamps, so sharing a record does not carry an
    // earlier cycle's times into it.
    for (NetConnection& c : listed) c.first_seen = c.last_seen = at(5 * i);
    EXPECT_EQ(snapshots[i].timestamp, at(5 * i));
    EXPECT_EQ(snapshots[i].connections, listed);
  }
}

// The snapshots keep their count (720) while they fit the budget of entries and records; beyond
// it the oldest go, and the newest stays even when it alone is over.
TEST(NetworkMonitor, SnapshotsStayWithinTheirBudget) {
  struct Case {
    std::string name;
    network::SnapshotBudget budget;
    bool churn;        // every cycle lists ten connections never listed before
    bool listed_twice;  // the first two cycles list one connection twice, later ones one new each
    network::SnapshotUsage held;
  };
  // Eight cycles of ten connections: stable listings share ten records, so only the entry count
  // grows (10 per snapshot); churn adds ten records per snapshot; old snapshots go until both
  // counts fit the budget.
  const std::vector<Case> cases = {
      {"stable, within", {}, false, false, {8, 80, 10}},
      {"stable, entries at the bound", {.entries = 50}, false, false, {5, 50, 10}},
      {"stable, entries one below", {.entries = 49}, false, false, {4, 40, 10}},
      {"churn, records at the bound", {.records = 30}, true, false, {3, 30, 30}},
      {"churn, records one below", {.records = 29}, true, false, {2, 20, 20}},
      {"one cycle over the budget", {.entries = 5, .records = 5}, true, false, {1, 10, 10}},
      {"a connection listed twice, then gone", {.entries = 2}, false, true, {2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All connections are in LISTEN state, so only the ports tell them apart, and a stable listing
    // reuses ports 0 to 9.
    const auto listed = [](int port) { return connection(7, static_cast<uint16_t>(port), "192.0.2.1", 443, "LISTEN"); };
    const auto listing = [&](int cycle) {
      if (c.listed_twice) {
        // The two copies in the first cycles are dropped with their snapshots; cycles 6 and 7 each
        // hold one new connection, which makes {2, 2, 2} under a budget of two entries.
        return cycle < 2 ? std::vector<NetConnection>(2, listed(1)) : std::vector<NetConnection>{listed(100 + cycle)};
      }
      std::vector<NetConnection> out;
      for (int i = 0; i < 10; ++i) out.push_back(listed(c.churn ? cycle * 10 + i : i));
      return out;
    };
    Scene scene(listing(0), at(0), c.budget);
    for (int cycle = 1; cycle < 8; ++cycle) scene.cycle(listing(cycle), at(5 * static_cast<uint64_t>(cycle)));
    EXPECT_EQ(scene.monitor->get_snapshot_usage(), c.held);
    const auto snapshots = scene.monitor->get_snapshots();
    ASSERT_EQ(snapshots.size(), c.held.snapshots);
    // Cycle k runs at 5·k for k from 0 to 7, so the oldest snapshot kept is at 5·(8 − the number
    // held).
    EXPECT_EQ(snapshots.front().timestamp, at(5 * (8 - c.held.snapshots)));
    // Whatever the budget, the newest snapshot is kept and matches the active connections.
    EXPECT_EQ(snapshots.back().connections, scene.monitor->get_active_connections());
  }
}

TEST(NetworkMonitor, PendingAlertsAreBoundedAndDrainedOnce) {
  // 1000 openings to a listed port: one burst, 1000 port alerts, one first-seen process.
  std::vector<NetConnection> listing;
  // The first cycle raises, in order, the burst, 1000 port alerts and the first-seen alert for pid
  // 7, which is 1002 in all.
  for (uint16_t port = 1; port <= 1000; ++port) listing.push_back(connection(7, port, "192.0.2.1", 445));
  Scene scene(listing);
  auto alerts = scene.monitor->drain_alerts();
  ASSERT_EQ(alerts.size(), network::kMaxAlerts);
  // The two oldest (the burst and the first port alert) were dropped.
  EXPECT_EQ(alerts.front().alert_type, AlertType::SuspiciousPort);
  EXPECT_EQ(alerts.front().details.at("remote_port"), "445");
  EXPECT_EQ(alerts.back().alert_type, AlertType::NewNetworkProcess);
  EXPECT_TRUE(scene.monitor->drain_alerts().empty());

  // Alerts given back go in front of newer ones, within the bound.
  scene.cycle({connection(7, 1, "192.0.2.1", 445)}, at(100));
  // Returned alerts go in front of the pending ones and keep their own order.
  scene.monitor->return_alerts(std::vector<NetworkAlert>(alerts.begin(), alerts.begin() + 5));
  alerts = scene.monitor->drain_alerts();
  ASSERT_EQ(alerts.size(), 6u);
  EXPECT_EQ(alerts[4].timestamp, at(0));
  EXPECT_EQ(alerts[5].timestamp, at(100));
}

TEST(NetworkMonitor, BurstAlertCountsOpeningsOfTheLastMinute) {
  std::vector<NetConnection> twenty;
  for (uint16_t port = 1; port <= 20; ++port) twenty.push_back(connection(7, port, "192.0.2.1", 443));
  Scene quiet(twenty);
  // Twenty openings within the minute are not a burst; only the first-seen alert for pid 7 is
  // raised.
  EXPECT_EQ(quiet.alert_types(), std::vector<AlertType>{AlertType::NewNetworkProcess});

  auto listing = twenty;
  listing.push_back(connection(7, 21, "192.0.2.1", 443));
  Scene scene(listing);
  auto alerts = scene.monitor->drain_alerts();
  ASSERT_EQ(alerts.size(), 2u);
  // The burst alert comes before the first-seen alert raised in the same cycle.
  EXPECT_EQ(alerts[0], (NetworkAlert{AlertType::ConnectionBurst, AlertSeverity::High, 7, "proc7",
                                     "Process 7 opened 21 connections in the last minute",
                                     {{"connection_count", "21"}}, at(0)}));
  // Every cycle while the openings are in the window; 60 seconds and a fraction still count,
  // 61 whole seconds do not.
  scene.cycle(listing, at(60, 999'999'900));
  // No new openings here, yet the 21 from at(0) are still within the window, so the burst is
  // raised again.
  EXPECT_EQ(scene.alert_types(), std::vector<AlertType>{AlertType::ConnectionBurst});
  scene.cycle(listing, at(61));
  EXPECT_TRUE(scene.alert_types().empty());
}

TEST(NetworkMonitor, PortAndVolumeAlertsAtTheirThresholds) {
  struct PortCase {
    uint16_t port;
    bool alerts;
  };
  // 6666 and 6669 alert while 6670 does not; 443 and port 0 do not alert either.
  const PortCase ports[] = {{445, true},  {1337, true}, {3389, true}, {4444, true}, {6666, true},
                            {6669, true}, {6670, false}, {443, false}, {0, false}};
  for (const PortCase& c : ports) {
    Scene scene({connection(7, 5000, "198.51.100.4", c.port)});
    const auto types = scene.alert_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), AlertType::SuspiciousPort), c.alerts ? 1 : 0) << c.port;
  }
  Scene port({connection(7, 5000, "198.51.100.4", 4444)});
  const auto port_alert = port.monitor->drain_alerts().front();
  // The message uses the process name, and the details hold exactly the remote address and port.
  EXPECT_EQ(port_alert.message, "Process proc7 connected to known bad port 4444 (198.51.100.4)");
  EXPECT_EQ(port_alert.details, (std::map<std::string, std::string>{{"remote_addr", "198.51.100.4"},
                                                                     {"remote_port", "4444"}}));

  struct VolumeCase {
    uint64_t bytes_sent;
    const char* message;  // nullptr: no alert
  };
  // The limit is strict: exactly 104857600 bytes raises nothing and one byte more does. Sizes show
  // in units of 1048576 bytes with two decimals, so the first alert still shows 100.00.
  const VolumeCase volumes[] = {
      {104'857'600, nullptr},
      {104'857'601, "Process proc7 has sent 100.00 MB \u2014 possible data exfiltration"},
      {157'286'400, "Process proc7 has sent 150.00 MB \u2014 possible data exfiltration"},
  };
  for (const VolumeCase& c : volumes) {
    auto sender = connection(7, 5000, "198.51.100.4", 443);
    sender.bytes_sent = c.bytes_sent;
    Scene scene({sender});
    auto alerts = scene.monitor->drain_alerts();
    const auto it = std::find_if(alerts.begin(), alerts.end(),
                                 [](const NetworkAlert& a) { return a.alert_type == AlertType::DataExfiltration; });
    if (!c.message) {
      EXPECT_EQ(it, alerts.end()) << c.bytes_sent;
      continue;
    }
    ASSERT_NE(it, alerts.end()) << c.bytes_sent;
    EXPECT_EQ(it->severity, AlertSeverity::Critical);
    EXPECT_EQ(it->message, c.message);
    EXPECT_EQ(it->details.at("bytes_sent"), std::to_string(c.bytes_sent));
    // The record stays above the limit: every cycle raises it again.
    scene.cycle({}, at(5));
    EXPECT_EQ(scene.alert_types(), std::vector<AlertType>{AlertType::DataExfiltration});
  }
}

TEST(NetworkMonitor, NewProcessAlertsOncePerProcessId) {
  // Pid 0 counts as a process too; its two connections in one cycle raise one first-seen alert.
  Scene scene({connection(0, 5000, "192.0.2.1", 443), connection(0, 5001, "192.0.2.1", 443)});
  auto alerts = scene.monitor->drain_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  // An empty name leaves two spaces in the message, and the path detail is empty as well.
  EXPECT_EQ(alerts[0], (NetworkAlert{AlertType::NewNetworkProcess, AlertSeverity::Medium, 0, "",
                                     "Process  (pid:0) has started network activity for the first time",
                                     {{"process_path", ""}, {"remote_addr", "192.0.2.1"}}, at(0)}));
  // Pid 0 was already seen, so only pid 9 raises an alert.
  scene.cycle({connection(0, 5002, "192.0.2.1", 443), connection(9, 5003, "192.0.2.2", 80)}, at(5));
  alerts = scene.monitor->drain_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Process proc9 (pid:9) has started network activity for the first time");
  EXPECT_EQ(alerts[0].details.at("process_path"), "/usr/bin/proc9");
}

TEST(NetworkMonitor, ConnectionHistoryCutsAtNowMinusTheDuration) {
  // One opening at 0 and its closing at 100.
  Scene scene({connection(7, 5000, "192.0.2.1", 443)});
  scene.cycle({}, at(100));
  scene.net->now = at(130);
  // Now 130 minus 30 is 100, the closing's time; the cut-off counts as inside, and 29 puts it at
  // 101, past both events.
  EXPECT_EQ(scene.monitor->get_connection_history(seconds(30)).size(), 1u);  // at the cut-off counts
  EXPECT_EQ(scene.monitor->get_connection_history(seconds(29)).size(), 0u);
  EXPECT_EQ(scene.monitor->get_connection_history(seconds(130)).size(), 2u);
  // Longer than the clock's whole range: from 1970 on.
  EXPECT_EQ(scene.monitor->get_connection_history(std::chrono::hours(24 * 365 * 290)).size(), 2u);
}

TEST(NetworkTimes, ConvertedToCalendarInstants) {
  using kelvanor::platform::time::Instant;
  struct Case {
    SystemTime time;
    Instant instant;
  };
  // SystemTime counts 100-ns ticks from 1601, so 15,000,000 ticks are 1.5 s; before 1970 the
  // seconds go down to -2 and the nanoseconds stay positive at 500,000,000.
  const Case cases[] = {
      {at(0, 250'000'000), Instant{1'700'000'000, 250'000'000}},
      {SystemTime::unix_epoch(), Instant{0, 0}},
      // Before 1970: the instant 1.5 s earlier than the epoch.
      {SystemTime{SystemTime::kUnixEpochTicks - 15'000'000}, Instant{-2, 500'000'000}},
      {SystemTime{0}, Instant{-11'644'473'600, 0}},
      // Beyond the year 9999 the calendar has no place: the epoch instead.
      {SystemTime{INT64_MAX}, Instant{0, 0}},
  };
  for (const Case& c : cases) {
    const Instant got = network::system_time_to_datetime(c.time);
    EXPECT_EQ(got.seconds, c.instant.seconds) << c.time.ticks_since_1601;
    EXPECT_EQ(got.nanos, c.instant.nanos) << c.time.ticks_since_1601;
  }
}

TEST(NetworkJson, RecordsRoundTripAndNameTheirShape) {
  Scene scene({connection(7, 5000, "192.0.2.1", 445)});
  // The connection from the first cycle carries its first/last stamps and process fields, and all
  // of them come back equal after the round trip.
  const auto connection_back = json::from_text<NetConnection>(*json::to_compact(scene.monitor->get_active_connections()[0]));
  ASSERT_TRUE(connection_back) << connection_back.error().to_string();
  EXPECT_EQ(*connection_back, scene.monitor->get_active_connections()[0]);
  for (const auto& alert : scene.monitor->drain_alerts()) {
    const auto text = json::to_compact(alert);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::from_text<NetworkAlert>(*text).value(), alert);
  }
  const auto traffic = scene.monitor->get_process_traffic()[0];
  EXPECT_EQ(json::from_text<network::ProcessTraffic>(*json::to_compact(traffic)).value(), traffic);
  const auto event = scene.monitor->get_all_events()[0];
  EXPECT_EQ(json::from_tree<NetEvent>(json::to_tree(event).value()).value(), event);
  // Enum values are written by their variant name, not as numbers.
  EXPECT_NE(json::to_compact(event)->find(R"("event_type":"Opened")"), std::string::npos);

  struct Refusal {
    std::string message;
    std::string got;
  };
  // Each refusal names the expected shape, or the unknown variant with the allowed names, so only
  // a part of each message is matched.
  const Refusal refusals[] = {
      {"expected struct NetConnection", json::from_text<NetConnection>("[]").error().message()},
      {"expected struct BandwidthStats", json::from_text<network::BandwidthStats>("1").error().message()},
      {"unknown variant `Flood`, expected one of `ConnectionBurst`", json::from_text<AlertType>(R"("Flood")").error().message()},
      {"unknown variant `Warning`", json::from_text<AlertSeverity>(R"("Warning")").error().message()},
  };
  for (const Refusal& r : refusals) EXPECT_NE(r.got.find(r.message), std::string::npos) << r.message << " / " << r.got;
}

// ---- The listing program ------------------------------------------------------------------

std::filesystem::path script(const kelvanor::testing::TempDir& dir, const char* body) {
  // Writes a /bin/sh script and gives the owner read, write and execute, so it can be run as the
  // listing program.
  const auto path = dir.write("lister", std::string("#!/bin/sh\n") + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(ListingProgram, RunsWithinItsBoundsAndFailsLoudly) {
  kelvanor::testing::TempDir dir;
  // The script exits 9 unless its first argument is -an, so the run below only succeeds if a
  // program given by path alone gets -an first.
  const auto lister = script(dir,
                             "[ \"$1\" = -an ] || exit 9\n"
                             "echo 'tcp4 0 0 10.0.0.5.5000 192.0.2.1.443 ESTABLISHED'\n"
                             "printf 'udp4 0 0 10.0.0.5.53 \\377.1 x\\n'\n");  // not UTF-8
  auto source = network::listing_program_source({lister});
  auto listed = source();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].remote_port, 443);
  // The byte that is not UTF-8 does not fail the run; it is read with replacement text in its
  // place.
  EXPECT_EQ((*listed)[1].remote_addr, "\xEF\xBF\xBD");

  struct Case {
    const char* what;
    network::ListingProgram program;
    const char* error;
  };
  kelvanor::testing::TempDir failing, hanging, flooding;
  // Each way of failing has its own error text. The cases that hang and flood name their own
  // limits, and output written before a non-zero exit is not used.
  const Case cases[] = {
      {"relative path", {"netstat"}, "Configuration error: connection listing program must be an absolute path: netstat"},
      {"missing", {dir / "absent"}, "No such file or directory"},
      {"exit code", {script(failing, "echo 'tcp4 0 0 a.1 b.2 X'; exit 1")}, "failed with exit code: 1"},
      {"hangs", {script(hanging, "exec sleep 30"), {"-an"}, milliseconds(300)}, "did not finish within 300 ms"},
      {"floods", {script(flooding, "exec yes 'tcp4 0 0 a.1 b.2 X'"), {"-an"}, milliseconds(30'000), 1 << 16},
       "wrote more than 65536 bytes to standard output"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto result = network::listing_program_source(c.program)();
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().display().find(c.error), std::string::npos) << c.what << ": " << result.error().display();
    // Every failure must come back in well under 5 s, so neither a program that sleeps 30 s nor
    // one that writes without end is waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5'000)) << c.what;
  }

  // A failed run fails the cycle; the connections of the previous one stay.
  auto net = std::make_shared<FakeNetwork>();
  auto sources = fake_sources(net);
  // Only the connection source is the real program; totals and the clock stay with the fake
  // network.
  sources.connections = network::listing_program_source({lister});
  NetworkMonitor monitor(sources);
  ASSERT_EQ(monitor.get_active_connections().size(), 2u);
  // With the program gone, the next poll fails, and the connections and events of the first cycle
  // stay as they were.
  std::filesystem::remove(lister);
  EXPECT_FALSE(monitor.poll());
  EXPECT_EQ(monitor.get_active_connections().size(), 2u);
  EXPECT_EQ(monitor.get_all_events().size(), 2u);
}

// ---- This machine -------------------------------------------------------------------------

TEST(NetworkMonitor, ThisMachineListsALoopbackConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, so the system picks a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The connect finishes before the monitor polls, so the system lists the connection while the
  // test runs.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // The default monitor reads this machine's connections and interface totals.
  NetworkMonitor monitor;
  ASSERT_TRUE(monitor.poll());
  const auto connections = monitor.get_active_connections();
  const auto client_side = std::find_if(connections.begin(), connections.end(), [&](const NetConnection& c) {
    return c.protocol == "TCP" && c.remote_addr == "127.0.0.1" && c.remote_port == port;
  });
  ASSERT_NE(client_side, connections.end());
  EXPECT_EQ(client_side->local_addr, "127.0.0.1");
  EXPECT_EQ(client_side->state, "ESTABLISHED");
  // The client socket belongs to this test process, so its pid must be found on the connection.
  EXPECT_EQ(client_side->pid, static_cast<uint32_t>(::getpid()));
  const auto listening = std::find_if(connections.begin(), connections.end(), [&](const NetConnection& c) {
    return c.local_port == port && c.state == "LISTEN";
  });
  EXPECT_NE(listening, connections.end());
  // Received bytes total above 0 on this machine.
  EXPECT_GT(monitor.get_bandwidth_usage().total_rx, 0u);  // loopback traffic counts
  ::close(client);
  ::close(listener);
}

}  // namespace
