/*
 * Tests for Firewall: the two default rules, how evaluate_connection answers and counts each
 * request, the per-application activity it records, and how explicit, blocking and learned rules
 * are ranked. NetworkStats is built as {allows, blocks, total}; a Log verdict raises only the
 * total. Activity is kept per exact app path in first-seen order. Copies of a Firewall share one
 * rule set, and evaluations from several threads must be counted consistently.
 */
#include "firewall/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelvanor::common::types::Direction;
using kelvanor::common::types::FirewallRule;
using kelvanor::common::types::Protocol;
using kelvanor::common::types::RuleAction;
using kelvanor::common::types::SystemTime;
using kelvanor::firewall::engine::Firewall;
using kelvanor::firewall::engine::micros_since_epoch;
using kelvanor::firewall::engine::NetworkStats;
using kelvanor::firewall::ip_address::IpAddr;
using kelvanor::firewall::rules::ConnectionRequest;

ConnectionRequest app_request(Direction direction, std::string app = "/usr/bin/app",
                              std::string_view remote = "203.0.113.5", uint16_t local_port = 50000) {
  ConnectionRequest r;
  r.app_path = std::move(app);
  r.pid = 7;
  r.local_port = local_port;
  r.remote_port = 443;
  r.local_addr = *IpAddr::parse("192.168.1.100");
  r.remote_addr = *IpAddr::parse(remote);
  r.protocol = Protocol::Tcp;
  r.direction = direction;
  return r;
}

// True only for non-empty text made entirely of decimal digits.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

TEST(FirewallTest, NewFirewallHoldsDefaultsAndNothingElse) {
  Firewall fw;
  const auto rules = fw.get_rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, "default.block-inbound");
  EXPECT_EQ(rules[1].id, "default.allow-outbound");
  EXPECT_EQ(fw.get_stats(), NetworkStats{});
  EXPECT_TRUE(fw.get_process_activity().empty());
  EXPECT_TRUE(fw.list_network_processes().empty());
}

// While disabled, every request is allowed and nothing is counted or recorded; once re-enabled,
// the default inbound block applies again.
TEST(FirewallTest, DisabledFirewallAllowsWithoutCountingOrRecording) {
  Firewall fw;
  fw.set_enabled(false);
  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Inbound)), RuleAction::Allow);
  EXPECT_EQ(fw.get_stats(), NetworkStats{});
  EXPECT_TRUE(fw.get_process_activity().empty());
  fw.set_enabled(true);
  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Inbound)), RuleAction::Block);
}

// The single inbound request was blocked: {0 allowed, 1 blocked, 1 total}.
TEST(FirewallTest, EvaluationsAreCountedAndRecordedPerApplication) {
  Firewall fw;
  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Inbound, "/a")), RuleAction::Block);
  EXPECT_EQ(fw.get_stats(), (NetworkStats{0, 1, 1}));
  auto activity = fw.get_process_activity();
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].app_path, "/a");
  EXPECT_EQ(activity[0].pid, 7u);
  EXPECT_EQ(activity[0].connection_count, 1u);

  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Inbound, "/a")), RuleAction::Block);
  // The address is written in canonical text, so two spellings of it are one entry.
  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Outbound, "/a", "2001:DB8:0:0::1")), RuleAction::Allow);
  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Outbound, "/a", "2001:db8::1")), RuleAction::Allow);
  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Outbound, "/A")), RuleAction::Allow);
  // Three allows and two blocks; "/a" has four connections but only two remote addresses because
  // the two IPv6 spellings are one address.
  EXPECT_EQ(fw.get_stats(), (NetworkStats{3, 2, 5}));
  activity = fw.get_process_activity();
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_EQ(activity[0].connection_count, 4u);
  EXPECT_EQ(activity[0].remote_addresses, (std::vector<std::string>{"203.0.113.5", "2001:db8::1"}));
  EXPECT_LE(activity[0].first_seen, activity[0].last_seen);
  EXPECT_EQ(activity[1].app_path, "/A");  // letter case makes another application
}

// The priority 5 Log rule matches before the defaults; the request counts only in the total but is
// still recorded in activity.
TEST(FirewallTest, LogActionCountsOnlyInTotal) {
  Firewall fw;
  FirewallRule log_rule;
  log_rule.id = "log";
  log_rule.action = RuleAction::Log;
  log_rule.priority = 5;
  fw.add_rule(log_rule);
  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Inbound)), RuleAction::Log);
  EXPECT_EQ(fw.get_stats(), (NetworkStats{0, 0, 1}));
  EXPECT_EQ(fw.get_process_activity().size(), 1u);
}

// block_application inserts a priority 1 rule that sorts first, with an id of "block." and digits,
// and it matches any app path starting with the blocked one.
TEST(FirewallTest, BlockedApplicationIsBlockedWhateverTheConnection) {
  Firewall fw;
  fw.block_application("/opt/bad");
  const auto rules = fw.get_rules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].name, "Block: /opt/bad");
  EXPECT_EQ(rules[0].priority, 1u);
  EXPECT_EQ(rules[0].action, RuleAction::Block);
  ASSERT_TRUE(rules[0].id.starts_with("block."));
  EXPECT_TRUE(all_digits(std::string_view(rules[0].id).substr(6))) << rules[0].id;

  for (auto direction : {Direction::Inbound, Direction::Outbound, Direction::Both}) {
    EXPECT_EQ(fw.evaluate_connection(app_request(direction, "/opt/bad/bin/x", "2001:db8::1")), RuleAction::Block);
  }
  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Outbound, "/opt/good")), RuleAction::Allow);

  Firewall everything;
  // An empty path is a prefix of every path, so every application is blocked.
  everything.block_application("");
  EXPECT_EQ(everything.evaluate_connection(app_request(Direction::Outbound, "/opt/good")), RuleAction::Block);
}

// An Outbound rule at priority 100 does not match the inbound request but shows where a learned
// rule of equal priority is placed.
TEST(FirewallTest, LearningModeTurnsABlockIntoANarrowAllowRule) {
  Firewall fw;
  FirewallRule same_priority;
  same_priority.id = "at-100";
  same_priority.direction = Direction::Outbound;
  same_priority.priority = 100;
  fw.add_rule(same_priority);
  fw.set_learning_mode(true);

  const auto inbound = app_request(Direction::Inbound, "/srv/daemon", "::ffff:198.51.100.9", 8080);
  // In learning mode a block is answered Allow; it is still counted as blocked but not recorded in
  // activity, and an allow rule for exactly this connection is added.
  EXPECT_EQ(fw.evaluate_connection(inbound), RuleAction::Allow);
  EXPECT_EQ(fw.get_stats(), (NetworkStats{0, 1, 1}));  // still counted as blocked
  EXPECT_TRUE(fw.get_process_activity().empty());

  const auto rules = fw.get_rules();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].id, "at-100");  // equal priority: the learned rule comes after
  const FirewallRule& learned = rules[1];
  ASSERT_TRUE(learned.id.starts_with("auto.learn."));
  EXPECT_TRUE(all_digits(std::string_view(learned.id).substr(11))) << learned.id;
  EXPECT_EQ(learned.name, "Learning rule: /srv/daemon");
  EXPECT_EQ(learned.priority, 100u);
  EXPECT_EQ(learned.action, RuleAction::Allow);
  EXPECT_EQ(learned.direction, Direction::Inbound);
  EXPECT_EQ(learned.protocol, Protocol::Tcp);
  EXPECT_EQ(learned.local_port, 8080);
  EXPECT_EQ(learned.remote_port, 443);
  EXPECT_EQ(learned.remote_addr, "::ffff:198.51.100.9");
  EXPECT_EQ(learned.app_path, "/srv/daemon");
  EXPECT_EQ(rules[2].id, "default.block-inbound");

  // The same connection is now allowed by the rule itself, counted and recorded.
  EXPECT_EQ(fw.evaluate_connection(inbound), RuleAction::Allow);
  EXPECT_EQ(fw.get_stats(), (NetworkStats{1, 1, 2}));
  EXPECT_EQ(fw.get_process_activity().size(), 1u);

  // Another local port is not covered: it is learned again.
  fw.set_learning_mode(false);
  // With learning off, the different local port escapes the learned rule and falls to the default
  // inbound block.
  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Inbound, "/srv/daemon", "::ffff:198.51.100.9", 8081)),
            RuleAction::Block);
}

TEST(FirewallTest, RemoveRuleReportsAnUnknownIdentifier) {
  Firewall fw;
  ASSERT_TRUE(fw.remove_rule("default.allow-outbound"));
  // With that default removed, the outbound request matches no allow rule and is blocked.
  EXPECT_EQ(fw.evaluate_connection(app_request(Direction::Outbound)), RuleAction::Block);
  auto missing = fw.remove_rule("default.allow-outbound");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), "NotFound(\"Rule not found: default.allow-outbound\")");
}

// list_network_processes sorts by connection count, busiest first, keeping first-seen order on
// ties ("B" before "C"); get_process_activity keeps first-seen order.
TEST(FirewallTest, BusiestApplicationsComeFirstAndTiesKeepFirstSeenOrder) {
  Firewall fw;
  const std::vector<std::pair<std::string, int>> calls = {{"A", 1}, {"B", 3}, {"C", 3}};
  for (const auto& [app, n] : calls) {
    for (int i = 0; i < n; ++i) (void)fw.evaluate_connection(app_request(Direction::Outbound, app));
  }
  std::vector<std::string> order;
  for (const auto& record : fw.list_network_processes()) order.push_back(record.app_path);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A"}));
  order.clear();
  for (const auto& record : fw.get_process_activity()) order.push_back(record.app_path);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
}

// A rule added through the copy shows in the original: three rules instead of two.
TEST(FirewallTest, CopiesShareOnePolicy) {
  Firewall fw;
  Firewall copy = fw;
  copy.block_application("/x");
  EXPECT_EQ(fw.get_rules().size(), 3u);
}

// Evaluations in learning mode insert rules while other threads evaluate and read: nothing
// deadlocks, and every evaluation is counted once.
TEST(FirewallTest, ConcurrentLearningEvaluationsStayConsistent) {
  // Every evaluation uses a distinct local port, so each one misses the earlier learned rules and
  // adds its own: 800 learned rules plus the two defaults.
  Firewall fw;
  fw.set_learning_mode(true);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&fw, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto port = static_cast<uint16_t>(1000 + t * kEach + i);
        (void)fw.evaluate_connection(app_request(Direction::Inbound, "/app", "203.0.113.5", port));
        (void)fw.get_rules();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto stats = fw.get_stats();
  EXPECT_EQ(stats.total, uint64_t{kThreads * kEach});
  // Learned answers still count as blocks, so blocks equal the total.
  EXPECT_EQ(stats.blocked, uint64_t{kThreads * kEach});
  EXPECT_EQ(fw.get_rules().size(), size_t{2 + kThreads * kEach});
}

TEST(FirewallTest, MicrosecondsSinceTheEpoch) {
  // 1 second plus 2,345,600 nanoseconds is 1,002,345 microseconds, with the sub-microsecond part
  // dropped.
  EXPECT_EQ(micros_since_epoch(*SystemTime::from_unix(1, 2'345'600)), 1'002'345u);
  EXPECT_EQ(micros_since_epoch(SystemTime{0}), 0u);  // before 1970
}

}  // namespace
