/*
 * Tests the event collector by driving it through a Harness that pairs it with a hand-moved clock
 * and a recording subscriber, so window edges, ages and ids can be set to the tick. Each test
 * pushes SystemEvents built by event_of and then checks either the anomaly alerts delivered for
 * that push or the collector's stored history and counters. The collector, the recorders and the
 * harness all share one delivery log through a shared_ptr, so deliveries keep one order across
 * subscribers. The cases cover per-process windowed alerts, ancestry alerts read from the process
 * tree, delivery order, id numbering, ring capacity, queries and the hourly cleanup.
 */
#include "edr/collector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edr/edr_clock.hpp"

namespace {

using namespace std::chrono_literals;
using kelvanor::common::types::Severity;
using kelvanor::common::types::SystemTime;
using kelvanor::edr::collector::AnomalyCategory;
using kelvanor::edr::collector::EventCollector;
using kelvanor::edr::collector::EventHandler;
using kelvanor::edr::event::EventCategory;
using kelvanor::edr::event::SystemEvent;
using kelvanor::testing::edr::kStart;
using kelvanor::testing::edr::kTicksPerSecond;
using kelvanor::testing::edr::ManualClock;

// What one subscriber saw, tagged with the subscriber's name, in delivery order.
struct Delivery {
  // The name tells apart deliveries when several Recorders append to the same log, as the ordering
  // test does with "first" and "second".
  std::string subscriber;
  SystemEvent event;
};

// Appends a copy of every delivered event, tagged with its own name, to a log it shares with the
// test, so the test can still read the log after the collector takes ownership of the handler.
class Recorder : public EventHandler {
 public:
  Recorder(std::string name, std::shared_ptr<std::vector<Delivery>> log) : name_(std::move(name)), log_(std::move(log)) {}
  void on_event(const SystemEvent& event) override { log_->push_back({name_, event}); }

 private:
  std::string name_;
  std::shared_ptr<std::vector<Delivery>> log_;
};

// The metadata key "file_action" is set only when an action is given, so nullopt leaves the key
// absent. The timestamp is the event's own time, which the window tests show is not what the
// windows count.
SystemEvent event_of(uint32_t pid, EventCategory category, SystemTime at, std::optional<std::string> file_action = {}) {
  SystemEvent e;
  e.event_type = "test";
  e.process_name = "proc";
  e.process_path = "/usr/bin/proc";
  if (file_action) e.metadata["file_action"] = *file_action;
  e.timestamp = at;
  e.pid = pid;
  e.category = category;
  return e;
}

// A collector on a manual clock with one recording subscriber.
struct Harness {
  // The collector is built from clock.clock() and log is used by subscribe, so both rely on clock
  // and log being declared before collector.
  explicit Harness(uint64_t capacity = 1000, size_t max_processes = EventCollector::kMaxTrackedProcesses)
      : collector(capacity, clock.clock(), max_processes) {
    collector.subscribe(std::make_unique<Recorder>("first", log));
  }
  // Pushes and returns the alert events this push delivered to the first subscriber.
  std::vector<SystemEvent> push(SystemEvent event) {
    // Clearing first means the returned alerts come from this one push only, not from earlier
    // pushes.
    log->clear();
    collector.push_event(std::move(event));
    std::vector<SystemEvent> alerts;
    for (const auto& d : *log) {
      // Only the first subscriber's copies are kept, so a second subscriber on the same log does
      // not double the alerts.
      if (d.subscriber == "first" && d.event.event_type.starts_with("anomaly_")) alerts.push_back(d.event);
    }
    return alerts;
  }

  ManualClock clock;
  std::shared_ptr<std::vector<Delivery>> log = std::make_shared<std::vector<Delivery>>();
  EventCollector collector;
};

std::vector<std::string> types_of(const std::vector<SystemEvent>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.event_type);
  return types;
}

TEST(EventCollectorTest, WindowAlertsFireOnePastTheirThresholdAndAgainAfterwards) {
  struct Case {
    EventCategory category;
    std::optional<std::string> file_action;
    size_t threshold;
    std::string type;
    Severity severity;
    std::string message_of_next;  // the message of the event one past the threshold
  };
  // For example, Process has threshold 50: pushes 1 to 50 raise nothing and the 51st reports "51
  // events (>50 threshold)". File events count toward the write storm only with action "write" or
  // "create".
  const std::vector<Case> cases = {
      {EventCategory::Process, {}, 50, "anomaly_processanomaly", Severity::Medium,
       "Process anomaly: PID 42 generated 51 events in the last minute (>50 threshold)"},
      {EventCategory::File, "write", 100, "anomaly_filewritestorm", Severity::High,
       "File write storm: PID 42 wrote 101 files in the last minute (>100 threshold) \u2014 possible ransomware"},
      {EventCategory::File, "create", 100, "anomaly_filewritestorm", Severity::High,
       "File write storm: PID 42 wrote 101 files in the last minute (>100 threshold) \u2014 possible ransomware"},
      {EventCategory::Network, {}, 20, "anomaly_networkburst", Severity::High,
       "Network burst: PID 42 opened 21 connections in the last minute (>20 threshold) \u2014 possible C2 beaconing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Harness h;
    auto of_type = [&c](const std::vector<SystemEvent>& alerts) {
      std::vector<SystemEvent> found;
      for (const auto& a : alerts) {
        if (a.event_type == c.type) found.push_back(a);
      }
      return found;
    };
    // The clock never moves, so every push falls in the same minute and the count only grows.
    for (size_t i = 0; i < c.threshold; ++i) {
      ASSERT_TRUE(of_type(h.push(event_of(42, c.category, kStart, c.file_action))).empty()) << "event " << i + 1;
    }
    const auto next = of_type(h.push(event_of(42, c.category, kStart, c.file_action)));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].metadata.at("anomaly"), c.message_of_next);
    EXPECT_EQ(next[0].metadata.at("anomaly_pid"), "42");
    EXPECT_EQ(next[0].severity, c.severity);
    EXPECT_EQ(next[0].pid, 42u);
    // Every further event of the process within the minute raises it again, whatever its
    // category, and another process is not affected.
    EXPECT_EQ(of_type(h.push(event_of(42, EventCategory::Process, kStart))).size(), 1u);
    // Process 43 has windows of its own that hold a single event, far below any threshold.
    EXPECT_TRUE(of_type(h.push(event_of(43, c.category, kStart, c.file_action))).empty());
  }
}

TEST(EventCollectorTest, OnlyWritesAndCreatesOfFileEventsCountAsWrites) {
  struct Case {
    EventCategory category;
    std::optional<std::string> file_action;
    bool storm;
  };
  // Matching is exact: "Write" with a capital letter, a missing action and a Process event that
  // says "write" all leave the write count at zero.
  const std::vector<Case> cases = {
      {EventCategory::File, "write", true},    {EventCategory::File, "create", true},
      {EventCategory::File, "delete", false},  {EventCategory::File, "Write", false},
      {EventCategory::File, std::nullopt, false}, {EventCategory::Process, "write", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_action.value_or("(none)") + " category " + std::to_string(static_cast<int>(c.category)));
    Harness h;
    std::vector<SystemEvent> alerts;
    // Each push returns only its own alerts, so after the loop alerts holds what the 101st push
    // raised.
    for (int i = 0; i < 101; ++i) alerts = h.push(event_of(7, c.category, kStart, c.file_action));
    EXPECT_EQ(std::ranges::count(types_of(alerts), std::string("anomaly_filewritestorm")), c.storm ? 1 : 0);
  }
}

TEST(EventCollectorTest, WindowsCountTheLastSixtySecondsOfPushTimes) {
  Harness h;
  for (int i = 0; i < 50; ++i) (void)h.push(event_of(9, EventCategory::Process, kStart));
  // Exactly 60 s later the first 50 still count: the 51st raises the alert.
  h.clock.advance(60s);
  EXPECT_EQ(types_of(h.push(event_of(9, EventCategory::Process, kStart))),
            std::vector<std::string>{"anomaly_processanomaly"});
  // One tick later the first 50 have left the window: 2 remain.
  h.clock.advance_ticks(1);
  // The window now holds the push at +60 s and this one: 2 events, far below 51.
  EXPECT_TRUE(h.push(event_of(9, EventCategory::Process, kStart)).empty());
  // The window counts push times, not the events' own timestamps.
  Harness old;
  // The events are stamped two hours back, yet all 51 pushes happen at one clock time, so they
  // fill one window.
  for (int i = 0; i < 51; ++i) (void)old.push(event_of(9, EventCategory::Process, old.clock.at(-7200s)));
  EXPECT_EQ(old.log->size(), 2u);  // the alert and the event of the 51st push
}

TEST(EventCollectorTest, ProcessWindowsAreBoundedAndDroppedLeastRecentlyActiveFirst) {
  Harness h;
  for (int i = 0; i < 250; ++i) (void)h.push(event_of(1, EventCategory::Process, kStart));
  // The window keeps the last 200 points: the 251st event counts 200 + 1 - 1 = 200.
  EXPECT_EQ(h.push(event_of(1, EventCategory::Process, kStart))[0].metadata.at("anomaly"),
            "Process anomaly: PID 1 generated 200 events in the last minute (>50 threshold)");

  // Capacity 0 stores no history but alerts still work, and at most 3 processes keep windows.
  Harness bounded(0, 3);
  for (int i = 0; i < 50; ++i) (void)bounded.push(event_of(1, EventCategory::Process, kStart));
  // Trace: 1, 2 and 3 are tracked; pushing 1 again makes it the most recent; pushing 4 evicts 2,
  // the least recently pushed.
  for (const uint32_t pid : {2, 3, 1, 4}) bounded.collector.push_event(event_of(pid, EventCategory::Process, kStart));
  EXPECT_EQ(bounded.collector.tracked_processes(), 3u);
  // Process 1 pushed again, so 2 pushed least recently and went; 1 keeps its 51 points.
  EXPECT_EQ(bounded.push(event_of(1, EventCategory::Process, kStart)).size(), 1u);
  // Recency is now 3, 4, 1 from oldest: pushing 5, 6 and 7 evicts 3, 4 and then 1.
  for (const uint32_t pid : {5, 6, 7}) bounded.collector.push_event(event_of(pid, EventCategory::Process, kStart));
  // Now 1 pushed least recently: its windows went, and counting starts again.
  EXPECT_TRUE(bounded.push(event_of(1, EventCategory::Process, kStart)).empty());
  // A default-built collector uses the kMaxTrackedProcesses limit.
  EXPECT_EQ(EventCollector().max_processes(), EventCollector::kMaxTrackedProcesses);
}

TEST(EventCollectorTest, AncestryAlertsFollowTheTreeThatTheHostFilled) {
  struct Case {
    std::string label;
    uint32_t ppid;            // of the process 500
    std::string parent_name;  // of the process 400
    std::string parent_path;
    std::string path;  // of the process 500
    std::vector<std::string> alerts;
  };
  const std::vector<Case> cases = {
      {"interpreter under /tmp", 400, "bash", "/tmp/bash", "/usr/bin/x", {"anomaly_unusualparent"}},
      {"word inside a name, /var/tmp", 400, "fish", "/var/tmp/fish", "/usr/bin/x", {"anomaly_unusualparent"}},
      {"byte prefix of /tmp", 400, "python3", "/tmpfiles/python3", "/usr/bin/x", {"anomaly_unusualparent"}},
      {"no interpreter word", 400, "node", "/tmp/node", "/usr/bin/x", {}},
      {"interpreter outside temporary folders", 400, "bash", "/usr/bin/bash", "/usr/bin/x", {}},
      {"orphan of init from /dev/shm", 1, "init", "/sbin/init", "/dev/shm/x", {"anomaly_processhollowing"}},
      {"orphan of init from /usr/bin", 1, "init", "/sbin/init", "/usr/bin/x", {}},
      {"other parent, /tmp path", 400, "cron", "/usr/sbin/cron", "/tmp/x", {}},
      {"both", 1, "sh", "/tmp/sh", "/tmp/x", {"anomaly_unusualparent", "anomaly_processhollowing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    auto& tree = h.collector.process_tree();
    // When ppid is 1 the parent node is made as pid 1, so the hollowing check sees ppid 1.
    // Otherwise the parent is pid 400.
    tree.add_process(c.ppid == 1 ? 1 : 400, 0, c.parent_name, c.parent_path);
    tree.add_process(500, c.ppid, "child", c.path);
    // Only the event for 500 is pushed; the tree already holds 500 and its parent, so the alerts
    // read the nodes added by hand.
    const auto alerts = h.push(event_of(500, EventCategory::Process, kStart));
    EXPECT_EQ(types_of(alerts), c.alerts);
    for (const auto& alert : alerts) {
      if (alert.event_type == "anomaly_unusualparent") {
        // The unusual-parent alert names the parent's pid, while the hollowing alert names the
        // child, 500.
        EXPECT_EQ(alert.pid, c.ppid);
        EXPECT_EQ(alert.severity, Severity::Medium);
        EXPECT_EQ(alert.metadata.at("anomaly"), "Unusual parent: " + c.parent_name + " (" + std::to_string(c.ppid) +
                                                    ") launched from " + c.parent_path +
                                                    " \u2014 possible code injection");
      } else {
        EXPECT_EQ(alert.pid, 500u);
        EXPECT_EQ(alert.severity, Severity::Critical);
        EXPECT_EQ(alert.metadata.at("anomaly"),
                  "Process hollowing indicator: PID 500 with ppid=1 (launchd/init) but path is " + c.path +
                      " \u2014 suspicious");
      }
    }
  }
  // A process first seen through an event has parent 0 and never raises either.
  Harness h;
  auto event = event_of(600, EventCategory::Process, kStart);
  // The path would match the hollowing case, but the node made from this event has parent 0, not
  // 1.
  event.process_path = "/dev/shm/x";
  EXPECT_TRUE(h.push(event).empty());
}

TEST(EventCollectorTest, SubscribersGetEachAlertThenTheEventInSubscriptionOrder) {
  Harness h;
  h.collector.subscribe(std::make_unique<Recorder>("second", h.log));
  // A null handler is dropped; if it were kept, delivering to it would dereference null.
  h.collector.subscribe(nullptr);  // ignored
  h.collector.process_tree().add_process(1, 0, "init", "/sbin/init");
  // A /tmp path under parent 1 makes every push of 77 raise process hollowing, alongside the
  // network burst once it starts.
  h.collector.process_tree().add_process(77, 1, "dropper", "/tmp/dropper");
  // These 20 pushes also deliver hollowing alerts; the clear below leaves only the 21st push in
  // the log.
  for (int i = 0; i < 20; ++i) h.collector.push_event(event_of(77, EventCategory::Network, kStart));
  h.log->clear();
  // At 5 s the 20 earlier connections are still inside the minute, so the 21st crosses the
  // threshold of 20, while the alerts are stamped with the new push time.
  h.clock.advance(5s);
  h.collector.push_event(event_of(77, EventCategory::Network, kStart));

  std::vector<std::string> seen;
  for (const auto& d : *h.log) seen.push_back(d.subscriber + ":" + d.event.event_type);
  EXPECT_EQ(seen, (std::vector<std::string>{"first:anomaly_networkburst", "second:anomaly_networkburst",
                                            "first:anomaly_processhollowing", "second:anomaly_processhollowing",
                                            "first:test", "second:test"}));
  // Alert events carry no process, no id, the push time, and are neither stored nor linked.
  const SystemEvent& alert = h.log->front().event;
  EXPECT_EQ(alert.id, 0u);
  EXPECT_EQ(alert.timestamp, h.clock.at(0s));
  EXPECT_EQ(alert.category, EventCategory::Process);
  EXPECT_TRUE(alert.process_name.empty());
  EXPECT_TRUE(alert.process_path.empty());
  // 21 pushes stored and linked; the alerts add nothing to either count.
  EXPECT_EQ(h.collector.stored_events(), 21u);
  EXPECT_EQ(h.collector.process_tree().get_process(77)->event_count, 21u);
  // The event itself reached subscribers already numbered.
  EXPECT_EQ(h.log->back().event.id, 21u);
}

TEST(EventCollectorTest, NumbersEventsWithoutAnIdAndRestartsAfterClear) {
  Harness h;
  // Only zero ids are replaced: the counter gives 1, 2, keeps 900 as given, and then gives 3
  // rather than 901.
  for (const uint64_t given : {0, 0, 900, 0}) {
    auto e = event_of(3, EventCategory::Process, kStart);
    e.id = given;
    h.collector.push_event(e);
  }
  std::vector<uint64_t> ids;
  for (const SystemEvent& e : h.collector.get_events_by_pid(3)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 900, 3}));

  // Clearing resets the history, the counters, the oldest and newest times and the numbering, but
  // not the process tree or the subscribers.
  h.collector.clear();
  EXPECT_EQ(h.collector.stored_events(), 0u);
  EXPECT_EQ(h.collector.total_events(), 0u);
  EXPECT_FALSE(h.collector.oldest_event());
  EXPECT_FALSE(h.collector.newest_event());
  EXPECT_EQ(h.collector.process_tree().get_process(3)->event_count, 4u);  // the tree stays
  h.collector.push_event(event_of(3, EventCategory::Process, kStart));
  // Numbering starts again at 1 after the clear.
  EXPECT_EQ(h.collector.get_events_by_pid(3).front().get().id, 1u);
  EXPECT_EQ(h.log->back().subscriber, "first");  // the subscribers stay
}

TEST(EventCollectorTest, CapacityBoundsTheHistoryDownToZero) {
  struct Case {
    uint64_t capacity;
    std::vector<uint64_t> kept;  // ids, oldest first
    double usage;
    bool oldest;
  };
  // Usage is stored count over capacity: 5 of 8 is 62.5 %. Capacity 0 reports 0.0 rather than
  // dividing by zero.
  const std::vector<Case> cases = {
      {0, {}, 0.0, false},
      {1, {5}, 100.0, true},
      {3, {3, 4, 5}, 100.0, true},
      {8, {1, 2, 3, 4, 5}, 62.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    Harness h(c.capacity);
    // Ids 1 to 5 are stamped 1 to 5 s after now. A ring of capacity c keeps the last c of them.
    for (int i = 1; i <= 5; ++i) h.collector.push_event(event_of(1, EventCategory::Process, h.clock.at(std::chrono::seconds(i))));
    std::vector<uint64_t> kept;
    for (const SystemEvent& e : h.collector.get_events(24h)) kept.push_back(e.id);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(h.collector.buffer_usage_percent(), c.usage);
    EXPECT_EQ(h.collector.total_events(), 5u);
    // The oldest time is taken from the front event when first set, and then stays.
    EXPECT_EQ(h.collector.oldest_event(), c.oldest ? std::optional(h.clock.at(1s)) : std::nullopt);
    // The newest time is the push time, not the largest event timestamp, which is +5 s.
    EXPECT_EQ(h.collector.newest_event(), h.clock.at(0s));
    EXPECT_EQ(h.log->size(), 5u);  // subscribers see every event whatever is stored
  }
}

TEST(EventCollectorTest, QueriesSelectStoredEventsOldestFirst) {
  Harness h;
  h.collector.push_event(event_of(1, EventCategory::File, h.clock.at(-70s), "write"));
  h.collector.push_event(event_of(2, EventCategory::Network, h.clock.at(-10s)));
  // Ids come in push order: 1 at -70 s, 2 at -10 s, 3 an hour ahead, 4 at -60 s.
  h.collector.push_event(event_of(1, EventCategory::Process, h.clock.at(3600s)));  // in the future
  h.collector.push_event(event_of(2, EventCategory::File, h.clock.at(-60s), "delete"));

  auto ids = [](const std::vector<std::reference_wrapper<const SystemEvent>>& events) {
    std::vector<uint64_t> out;
    for (const SystemEvent& e : events) out.push_back(e.id);
    return out;
  };
  // The span is measured back from now on the events' timestamps: -60 s is inside (the edge is
  // inclusive), -70 s is outside, and future events are kept. Results stay in push order, not
  // timestamp order.
  EXPECT_EQ(ids(h.collector.get_events(60s)), (std::vector<uint64_t>{2, 3, 4}));
  // Even the largest span returns every stored event.
  EXPECT_EQ(ids(h.collector.get_events(std::chrono::nanoseconds::max())), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(ids(h.collector.get_events_by_pid(2)), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(ids(h.collector.get_events_by_category(EventCategory::File)), (std::vector<uint64_t>{1, 4}));
  EXPECT_TRUE(h.collector.get_events_by_pid(99).empty());
  // Stored events whose timestamp lies within the minute before the last push.
  EXPECT_EQ(h.collector.events_per_minute(), 3.0);
}

TEST(EventCollectorTest, CleanupDropsHistoryOlderThanAnHourAndRunsEveryThousandPushes) {
  Harness h(5000);
  h.collector.push_event(event_of(1, EventCategory::Process, h.clock.at(-3601s)));
  h.collector.push_event(event_of(1, EventCategory::Process, h.clock.at(-3600s)));
  h.collector.push_event(event_of(1, EventCategory::Process, h.clock.at(-7200s)));
  h.collector.push_event(event_of(1, EventCategory::Process, h.clock.at(0s)));
  // After one more second, the event at -3600 s is 3601 s old and falls past the hour, while the
  // one at -7200 s goes even though it was pushed after a newer one.
  h.clock.advance(1s);
  h.collector.cleanup();
  std::vector<uint64_t> ids;
  for (const SystemEvent& e : h.collector.get_events(std::chrono::hours(100))) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{4}));  // -3600 s is now 3601 s old
  // The last cleanup time is the clock time of the call.
  EXPECT_EQ(h.collector.last_cleanup(), h.clock.at(0s));
  EXPECT_EQ(h.collector.total_events(), 4u);  // counters and tree stay
  EXPECT_EQ(h.collector.process_tree().get_process(1)->event_count, 4u);

  // Pushes 5 to 999 are old and stay until the 1000th push cleans up.
  for (int i = 5; i < 1000; ++i) h.collector.push_event(event_of(2, EventCategory::Process, h.clock.at(-7200s)));
  EXPECT_EQ(h.collector.stored_events(), 996u);
  h.collector.push_event(event_of(2, EventCategory::Process, h.clock.at(-7200s)));
  EXPECT_EQ(h.collector.get_events_by_pid(1).size(), 1u);
  // Only id 4 is left, so the 1000th event was stored before its own cleanup removed it; cleaning
  // first would have left 2.
  EXPECT_EQ(h.collector.stored_events(), 1u);
  // Cleaning up after the ring wrapped keeps the rest in order, and the ring fills on.
  Harness ring(4);
  // Capacity 4 with six pushes overwrites ids 1 and 2, leaving 3, 4, 5 and 6 with only 4 old.
  for (const auto age : {-7200s, -7200s, 0s, -7200s, 0s, 0s}) {
    ring.collector.push_event(event_of(1, EventCategory::Process, ring.clock.at(age)));
  }
  auto stored_ids = [&ring] {
    std::vector<uint64_t> out;
    for (const SystemEvent& e : ring.collector.get_events(std::chrono::hours(100))) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(stored_ids(), (std::vector<uint64_t>{3, 4, 5, 6}));
  ring.collector.cleanup();
  EXPECT_EQ(stored_ids(), (std::vector<uint64_t>{3, 5, 6}));
  ring.collector.push_event(event_of(1, EventCategory::Process, ring.clock.at(0s)));
  ring.collector.push_event(event_of(1, EventCategory::Process, ring.clock.at(0s)));
  // Id 7 takes the slot that cleanup freed; id 8 then finds the ring full and evicts id 3, the
  // oldest, so order is kept across the wrap.
  EXPECT_EQ(stored_ids(), (std::vector<uint64_t>{5, 6, 7, 8}));
}

}  // namespace
