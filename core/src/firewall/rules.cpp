#include "firewall/rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace kelvanor::firewall::rules {
namespace {

using common::types::SystemTime;

// The wildcard text of a rule's remote address: every address of both families.
constexpr std::string_view kAnyAddress = "0.0.0.0/0";

// Both, zero ports and the wildcard address leave direction and action as the rule's only
// conditions.
FirewallRule default_rule(std::string id, std::string name, Direction direction, RuleAction action,
                          uint32_t priority) {
  FirewallRule rule;
  rule.id = std::move(id);
  rule.name = std::move(name);
  rule.enabled = true;
  rule.direction = direction;
  rule.protocol = Protocol::Both;
  rule.local_port = 0;
  rule.remote_port = 0;
  rule.remote_addr = std::string(kAnyAddress);
  rule.action = action;
  rule.priority = priority;
  rule.created_at = SystemTime::now();
  return rule;
}

// Digits with an optional leading "+", at most 255 (leading zeros allowed); anything else is
// read as 32.
unsigned prefix_length(std::string_view text) {
  constexpr unsigned kFallback = 32;
  return static_cast<unsigned>(common::ascii::parse_decimal(text, 255).value_or(kFallback));
}

// Whether the first `bits` bits of two addresses of one family agree; `bits` no more than the
// family's width.
bool leading_bits_agree(const IpAddr& a, const IpAddr& b, unsigned bits) {
  const auto& x = a.bytes();
  const auto& y = b.bytes();
  // Example: bits 20 gives whole 2 and rest 4, so bytes 0 and 1 must be equal and byte 2 is
  // compared under mask 0xF0.
  const unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (x[i] != y[i]) return false;
  }
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  // rest is 1 to 7 here, and the cast keeps the low byte of the shifted int.
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (x[whole] & mask) == (y[whole] & mask);
}

}  // namespace

std::vector<FirewallRule> default_rules() {
  std::vector<FirewallRule> rules;
  // User rules below 9999 are evaluated before both defaults; a rule added at 9999 lands after
  // block-inbound.
  rules.push_back(default_rule("default.block-inbound", "Block all inbound", Direction::Inbound, RuleAction::Block, 9999));
  rules.push_back(
      default_rule("default.allow-outbound", "Allow all outbound", Direction::Outbound, RuleAction::Allow, 10000));
  return rules;
}

RuleEngine::RuleEngine() : rules_(default_rules()) {}

void RuleEngine::add_rule(FirewallRule rule) {
  // Finding the first strictly greater priority keeps equal priorities in insertion order.
  const auto position = std::find_if(rules_.begin(), rules_.end(),
                                     [&](const FirewallRule& existing) { return existing.priority > rule.priority; });
  rules_.insert(position, std::move(rule));
}

Result<void> RuleEngine::remove_rule(std::string_view id) {
  const auto found = std::find_if(rules_.begin(), rules_.end(), [&](const FirewallRule& r) { return r.id == id; });
  if (found == rules_.end()) return KelvanorError::NotFound(fmt::format("Rule not found: {}", id));
  rules_.erase(found);
  return ok();
}

bool rule_matches(const FirewallRule& rule, const ConnectionRequest& request) {
  if (!rule.enabled) return false;
  if (rule.direction != Direction::Both && rule.direction != request.direction) return false;
  if (rule.protocol != Protocol::Both && rule.protocol != request.protocol) return false;
  if (rule.local_port != 0 && rule.local_port != request.local_port) return false;
  if (rule.remote_port != 0 && rule.remote_port != request.remote_port) return false;
  if (!rule.remote_addr.empty() && rule.remote_addr != kAnyAddress &&
      !RuleEngine::addr_matches_cidr(request.remote_addr, rule.remote_addr)) {
    return false;
  }
  // A case-sensitive substring test, so "app" also matches "/opt/happy".
  if (!rule.app_path.empty() && request.app_path.find(rule.app_path) == std::string::npos) return false;
  return true;
}

RuleAction RuleEngine::evaluate(const ConnectionRequest& request) const {
  for (const auto& rule : rules_) {
    if (rule_matches(rule, request)) return rule.action;
  }
  // Reached only when no rule matches, for example after the defaults are removed or disabled.
  return RuleAction::Block;
}

bool RuleEngine::addr_matches_cidr(const IpAddr& addr, std::string_view text) {
  const size_t slash = text.find('/');
  // Compares against the canonical form, so a differently spelled but equal address does not
  // match.
  if (slash == std::string_view::npos) return addr.to_string() == text;
  const auto network = IpAddr::parse(text.substr(0, slash));
  if (!network || network->family() != addr.family()) return false;
  const unsigned width = addr.is_v4() ? 32 : 128;
  // Clamping keeps the bit count within the address bytes; "/40" on IPv4 compares all 32 bits.
  return leading_bits_agree(addr, *network, std::min(prefix_length(text.substr(slash + 1)), width));
}

}  // namespace kelvanor::firewall::rules
