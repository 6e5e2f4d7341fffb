#pragma once
// The local firewall policy as an ordered rule list and its first-match evaluator. The
// policy is a model: nothing here touches the network stack, and nothing is saved; every
// engine starts from the same two default rules (block all inbound, allow all outbound).
//
// Rule texts come from callers and are never an error: a network that is not an address
// makes its rule match nothing, a malformed prefix length is read as 32. The only failure is
// removing an identifier that no rule has (NotFound "Rule not found: {id}").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"
#include "firewall/ip_address.hpp"

namespace kelvanor::firewall::rules {

using common::types::Direction;
using common::types::FirewallRule;
using common::types::Protocol;
using common::types::RuleAction;
using ip_address::IpAddr;

// One connection described by a caller. Evaluation reads the application path, both ports,
// the remote address, the protocol and the direction; `pid` and `local_addr` are carried
// for the activity records and for callers.
struct ConnectionRequest {
  std::string app_path;
  uint32_t pid = 0;
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  IpAddr local_addr;
  IpAddr remote_addr;
  Protocol protocol = Protocol::Tcp;
  Direction direction = Direction::Outbound;
};

// The two rules every engine starts with; each reads the clock for its `created_at`.
std::vector<FirewallRule> default_rules();

// Not safe for concurrent change: its owner keeps it behind a reader-writer lock.
class RuleEngine {
 public:
  // The two default rules.
  RuleEngine();

  // Inserts in front of the first rule of strictly greater priority: lower numbers are
  // evaluated first, equal priorities in the order they were added. Identifiers need not be
  // unique.
  void add_rule(FirewallRule rule);
  // Removes the first rule whose identifier equals `id` byte for byte; later rules with the
  // same identifier stay.
  Result<void> remove_rule(std::string_view id);
  // The whole list in evaluation order.
  std::vector<FirewallRule> get_all() const { return rules_; }
  // The action of the first matching rule; Block when none matches.
  RuleAction evaluate(const ConnectionRequest& request) const;

  // Whether `addr` lies in the network "address/prefix" that `text` describes, or, without a
  // "/", whether its canonical text is exactly `text`. The prefix length is digits with an
  // optional leading "+", 0 to 255; anything else is read as 32, for either family. A prefix
  // longer than the family's width asks for the whole address to agree. Addresses and
  // networks of different families never match.
  static bool addr_matches_cidr(const IpAddr& addr, std::string_view text);

 private:
  std::vector<FirewallRule> rules_;
};

// Whether one rule matches one request (every condition of the first-match walk).
bool rule_matches(const FirewallRule& rule, const ConnectionRequest& request);

}  // namespace kelvanor::firewall::rules
