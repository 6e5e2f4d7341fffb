#pragma once
// The local firewall policy object: a rule engine plus an on/off switch, evaluation
// counters, a learning mode that turns would-be blocks into learned allow rules, and a
// per-application record of the connections it judged. It evaluates connections that a
// caller describes; it never sees or stops real traffic, and nothing of it is saved.
//
// Any thread may call any operation. The five parts (rules, counters, switch, learning mode,
// activity) each sit behind their own reader-writer lock; copies of a Firewall share them.
// An evaluation holds shared access to the rules for its whole first-match walk and takes the
// other locks one at a time, so it never waits on itself. Standard locks are not poisoned by
// a failed holder, so no operation here has a lock failure to report; the one failure is
// removing an identifier that no rule has (NotFound "Rule not found: {id}").

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"
#include "firewall/rules.hpp"

namespace kelvanor::firewall::engine {

using common::types::FirewallRule;
using common::types::RuleAction;
using common::types::SystemTime;
using rules::ConnectionRequest;

struct NetworkStats {
  uint64_t allowed = 0;  // evaluations answered Allow by the rules
  uint64_t blocked = 0;  // evaluations answered Block by the rules (learned-over ones included)
  uint64_t total = 0;    // every evaluation that reached the rules

  bool operator==(const NetworkStats&) const = default;
};

// One application, keyed by its path compared byte for byte.
struct ProcessActivity {
  std::string app_path;
  uint32_t pid = 0;  // of the request that created the record
  // Canonical texts of the remote addresses, each once, in order of first appearance.
  std::vector<std::string> remote_addresses;
  SystemTime first_seen;
  SystemTime last_seen;
  uint32_t connection_count = 0;
};

class Firewall {
 public:
  // Two default rules, enabled, learning mode off, zero counters, no activity.
  Firewall();

  // Inserts before the first rule of strictly greater priority.
  void add_rule(FirewallRule rule);
  Result<void> remove_rule(std::string_view id);
  void set_enabled(bool enabled);
  // Also logs the new state at information level.
  void set_learning_mode(bool on);

  // Disabled: Allow, nothing counted or recorded. Otherwise the rules' answer is counted;
  // in learning mode a Block becomes a learned allow rule for exactly this connection and
  // the answer Allow (the connection still counts as blocked and is not recorded); every
  // other answer is recorded in the application's activity.
  RuleAction evaluate_connection(const ConnectionRequest& request);

  // A rule of priority 1 that blocks every connection whose application path contains
  // `app_path` (the empty path blocks everything).
  void block_application(std::string_view app_path);

  std::vector<FirewallRule> get_rules() const;
  NetworkStats get_stats() const;
  // In the order the applications were first seen.
  std::vector<ProcessActivity> get_process_activity() const;
  // The same records, most connections first; equal counts keep first-seen order.
  std::vector<ProcessActivity> list_network_processes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Whole microseconds since the UNIX epoch, the unique part of generated rule identifiers;
// 0 for a clock set before the epoch.
uint64_t micros_since_epoch(const SystemTime& time);

}  // namespace kelvanor::firewall::engine
