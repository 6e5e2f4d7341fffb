/*
 * Tests for the firewall's address parsing and its rule engine. The helpers build a parsed IpAddr,
 * a ConnectionRequest with fixed local fields, and a FirewallRule with no conditions; ids() reads
 * the engine's rule order back through get_all(). The IpAddr test fixes which texts parse and the
 * one canonical text each produces. The RuleEngine tests cover the two default rules, first-match
 * evaluation in priority order, removal by identifier, each match condition tried alone, and
 * addr_matches_cidr at its prefix and family boundaries.
 */
#include "firewall/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvanor::firewall::ip_address::IpAddr;
using kelvanor::firewall::rules::ConnectionRequest;
using kelvanor::firewall::rules::Direction;
using kelvanor::firewall::rules::FirewallRule;
using kelvanor::firewall::rules::Protocol;
using kelvanor::firewall::rules::RuleAction;
using kelvanor::firewall::rules::RuleEngine;

// A text the test expects to parse. On failure the test is marked failed with the text, and a
// default IpAddr is returned so the test keeps running instead of throwing from value().
IpAddr ip(std::string_view text) {
  auto parsed = IpAddr::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddr());
}

ConnectionRequest request(Direction direction, std::string_view remote = "203.0.113.5",
                          Protocol protocol = Protocol::Tcp, std::string app = "/usr/bin/app") {
  ConnectionRequest r;
  r.app_path = std::move(app);
  r.pid = 42;
  r.local_port = 50000;
  r.remote_port = 443;
  r.local_addr = ip("192.168.1.100");
  r.remote_addr = ip(remote);
  r.protocol = protocol;
  r.direction = direction;
  return r;
}

// Direction and protocol are Both, and address, ports and app are left unset, so the rule matches
// any request until a case narrows one field. The name copies the id.
FirewallRule rule(std::string id, uint32_t priority, RuleAction action) {
  FirewallRule r;
  r.id = std::move(id);
  r.name = r.id;
  r.enabled = true;
  r.direction = Direction::Both;
  r.protocol = Protocol::Both;
  r.action = action;
  r.priority = priority;
  return r;
}

// The order returned is the engine's stored order, which the tests treat as the order evaluate()
// tries rules in.
std::vector<std::string> ids(const RuleEngine& engine) {
  std::vector<std::string> out;
  for (const auto& r : engine.get_all()) out.push_back(r.id);
  return out;
}

TEST(IpAddrTest, ReadsStrictTextAndWritesOneCanonicalForm) {
  struct Case {
    std::string_view text;
    std::string_view canonical;  // empty: refused
  };
  // IPv4 needs exactly four decimal fields with no leading zero and no trailing blank. IPv6 output
  // is lower case and shortens only a run of two or more zero groups, the longest one or the first
  // on a tie. Only the ::ffff: prefix keeps a dotted tail; any other embedded IPv4 prints as two
  // hex groups. Brackets and zone suffixes are refused.
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", ""},
      {"192.168.1.010", ""},  // a leading zero is not one of the spellings
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.4 ", ""},
      {"", ""},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run is shortened
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},         // the first of equal runs
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // a single zero group stays
      {"0:0:0:0:0:ffff:102:304", "::ffff:1.2.3.4"},
      {"::FFFF:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", ""},  // "::" stands for at least one group
      {"1:2:3:4:5:6:7", ""},
      {"1::2::3", ""},
      {":::", ""},
      {"1:::2", ""},
      {":1::2", ""},
      {"::1:", ""},
      {"12345::", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"1.2.3.4::", ""},  // the dotted part only ends an address
      {"::1.2.3.04", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = IpAddr::parse(c.text);
    if (c.canonical.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      // ASSERT ends the test here, so to_string() is never reached on an empty optional.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->to_string(), c.canonical) << c.text;
    }
  }
}

TEST(RuleEngineTest, DefaultRulesAllowOutboundAndBlockEverythingElse) {
  RuleEngine engine;
  // Lower priority numbers come first, so block-inbound at 9999 precedes allow-outbound at 10000.
  EXPECT_EQ(ids(engine), (std::vector<std::string>{"default.block-inbound", "default.allow-outbound"}));
  const auto rules = engine.get_all();
  EXPECT_EQ(rules[0].name, "Block all inbound");
  EXPECT_EQ(rules[0].priority, 9999u);
  EXPECT_EQ(rules[0].remote_addr, "0.0.0.0/0");
  EXPECT_EQ(rules[1].name, "Allow all outbound");
  EXPECT_EQ(rules[1].priority, 10000u);

  // Both address families and both concrete protocols are tried, showing the defaults match on
  // direction alone.
  for (auto protocol : {Protocol::Tcp, Protocol::Udp}) {
    for (auto remote : {"203.0.113.5", "2001:db8::7"}) {
      EXPECT_EQ(engine.evaluate(request(Direction::Outbound, remote, protocol)), RuleAction::Allow) << remote;
      EXPECT_EQ(engine.evaluate(request(Direction::Inbound, remote, protocol)), RuleAction::Block) << remote;
    }
  }
  // A request that is itself "Both" matches only rules that say Both: here none.
  EXPECT_EQ(engine.evaluate(request(Direction::Both)), RuleAction::Block);
  // A request protocol of Both still reaches the outbound default, unlike a request direction of
  // Both in the line above.
  EXPECT_EQ(engine.evaluate(request(Direction::Outbound, "203.0.113.5", Protocol::Both)), RuleAction::Allow);
}

TEST(RuleEngineTest, EmptyListBlocks) {
  RuleEngine engine;
  ASSERT_TRUE(engine.remove_rule("default.block-inbound"));
  ASSERT_TRUE(engine.remove_rule("default.allow-outbound"));
  EXPECT_TRUE(engine.get_all().empty());
  // With no rule to match, evaluate falls back to Block.
  EXPECT_EQ(engine.evaluate(request(Direction::Outbound)), RuleAction::Block);
}

// Priorities sort as 0 < 9998 < 9999 < 10000 < UINT32_MAX. "equal" shares 9999 with block-inbound
// and lands after it because it was added later.
TEST(RuleEngineTest, InsertionKeepsPriorityOrderAndAddedOrderAmongEquals) {
  RuleEngine engine;
  engine.add_rule(rule("equal", 9999, RuleAction::Allow));
  engine.add_rule(rule("front", 9998, RuleAction::Allow));
  engine.add_rule(rule("last", UINT32_MAX, RuleAction::Allow));
  engine.add_rule(rule("first", 0, RuleAction::Log));
  engine.add_rule(rule("first", 0, RuleAction::Block));  // identifiers need not be unique
  EXPECT_EQ(ids(engine), (std::vector<std::string>{"first", "first", "front", "default.block-inbound", "equal",
                                                   "default.allow-outbound", "last"}));
  // The first of the two "first" rules wins, so Log is returned rather than Block.
  EXPECT_EQ(engine.evaluate(request(Direction::Inbound)), RuleAction::Log);

  // Removal takes the first of equal identifiers and keeps the order of the rest.
  ASSERT_TRUE(engine.remove_rule("first"));
  // With the Log copy gone, the remaining "first" rule at priority 0 now answers Block.
  EXPECT_EQ(engine.evaluate(request(Direction::Inbound)), RuleAction::Block);
  EXPECT_EQ(ids(engine), (std::vector<std::string>{"first", "front", "default.block-inbound", "equal",
                                                   "default.allow-outbound", "last"}));
}

TEST(RuleEngineTest, RemovingAnUnknownIdentifierFailsAndChangesNothing) {
  RuleEngine engine;
  ASSERT_TRUE(engine.remove_rule("default.block-inbound"));
  // remove_rule returns an expected-style result: true on success, and an error value when the
  // identifier is absent.
  auto again = engine.remove_rule("default.block-inbound");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), kelvanor::KelvanorError::Kind::NotFound);
  // display() puts the kind's text before the message, and the message includes the missing
  // identifier.
  EXPECT_EQ(again.error().display(), "Not found: Rule not found: default.block-inbound");
  EXPECT_EQ(ids(engine), (std::vector<std::string>{"default.allow-outbound"}));
}

TEST(RuleEngineTest, EachConditionDecidesOnItsOwn) {
  // One rule in front of the defaults, changed in one field at a time: a rule that matches
  // answers Log, one that does not falls through to the outbound default (Allow).
  struct Case {
    std::string name;
    void (*change)(FirewallRule&);
    bool matches;
  };
  const std::vector<Case> cases = {
      {"wildcards", [](FirewallRule&) {}, true},
      {"disabled", [](FirewallRule& r) { r.enabled = false; }, false},
      {"direction equal", [](FirewallRule& r) { r.direction = Direction::Outbound; }, true},
      {"direction other", [](FirewallRule& r) { r.direction = Direction::Inbound; }, false},
      {"protocol equal", [](FirewallRule& r) { r.protocol = Protocol::Tcp; }, true},
      {"protocol other", [](FirewallRule& r) { r.protocol = Protocol::Udp; }, false},
      {"local port equal", [](FirewallRule& r) { r.local_port = 50000; }, true},
      {"local port other", [](FirewallRule& r) { r.local_port = 50001; }, false},
      {"remote port equal", [](FirewallRule& r) { r.remote_port = 443; }, true},
      {"remote port other", [](FirewallRule& r) { r.remote_port = 80; }, false},
      {"address empty", [](FirewallRule& r) { r.remote_addr = ""; }, true},
      {"address exact", [](FirewallRule& r) { r.remote_addr = "203.0.113.5"; }, true},
      {"address other", [](FirewallRule& r) { r.remote_addr = "203.0.113.6"; }, false},
      {"address network", [](FirewallRule& r) { r.remote_addr = "203.0.113.0/24"; }, true},
      {"app substring", [](FirewallRule& r) { r.app_path = "chrome"; }, true},
      {"app case differs", [](FirewallRule& r) { r.app_path = "Chrome"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh engine per case puts the priority-1 probe ahead of both defaults, so only the
    // probe's own match decides between Log and the fallback.
    RuleEngine engine;
    FirewallRule r = rule("probe", 1, RuleAction::Log);
    c.change(r);
    engine.add_rule(r);
    const auto req = request(Direction::Outbound, "203.0.113.5", Protocol::Tcp, "/opt/chrome-beta/chrome");
    // On a miss the inbound default does not apply to an outbound request, so the outbound default
    // answers Allow.
    EXPECT_EQ(engine.evaluate(req), c.matches ? RuleAction::Log : RuleAction::Allow) << c.name;
  }
}

TEST(RuleEngineTest, DisabledRuleIsSkippedForTheNextMatch) {
  RuleEngine engine;
  FirewallRule off = rule("off", 1, RuleAction::Block);
  off.enabled = false;
  // The disabled Block rule has the lower priority number, so this shows evaluation moves past it
  // rather than stopping on it.
  engine.add_rule(off);
  engine.add_rule(rule("on", 2, RuleAction::Log));
  EXPECT_EQ(engine.evaluate(request(Direction::Outbound)), RuleAction::Log);
}

TEST(RuleEngineTest, AddressMatchingPinsEachBoundary) {
  struct Case {
    std::string_view rule;
    std::string_view addr;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/+8", "10.1.2.3", true},
      {"10.0.0.0/008", "10.1.2.3", true},
      // A prefix that does not read as a number is 32: only the network address itself.
      {"10.0.0.0/abc", "10.0.0.0", true},
      {"10.0.0.0/abc", "10.0.0.1", false},
      {"10.0.0.0/", "10.0.0.0", true},
      {"10.0.0.0/", "10.0.0.1", false},
      {"10.0.0.0/8/9", "10.0.0.0", true},
      {"10.0.0.0/8/9", "10.0.0.1", false},
      {"10.0.0.0/-8", "10.0.0.1", false},
      {"10.0.0.0/ 8", "10.0.0.1", false},
      {"10.0.0.0/+", "10.0.0.1", false},
      {"10.0.0.0/256", "10.0.0.1", false},
      // Bits that do not fill a byte.
      {"192.168.0.0/23", "192.168.1.200", true},
      {"192.168.0.0/23", "192.168.2.1", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.255", true},
      {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.7/32", "192.168.1.6", false},
      // Longer than the family: the whole address must agree (and nothing reads past it).
      {"192.168.1.7/200", "192.168.1.7", true},
      {"192.168.1.7/200", "192.168.1.8", false},
      {"2001:db8::1/255", "2001:db8::1", true},
      {"2001:db8::1/255", "2001:db8::2", false},
      // 0.0.0.0/00 is not the wildcard text: IPv4 only.
      {"0.0.0.0/00", "198.51.100.1", true},
      {"0.0.0.0/00", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "198.51.100.1", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::1/", "2001:db8:ffff::1", true},  // prefix 32 on IPv6 too
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::ffff:0.0.0.0/96", "1.2.3.4", false},  // families never mix
      {"not-an-address/8", "10.0.0.1", false},
      {"10.0.0.010/8", "10.0.0.1", false},
      // Without a slash: the canonical text, byte for byte.
      {"192.168.1.10", "192.168.1.10", true},
      {"192.168.1.010", "192.168.1.10", false},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", true},
      {"::FFFF:1.2.3.4", "::ffff:1.2.3.4", false},
      {"2001:0db8::1", "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    // Only the address is parsed here; the rule text goes to addr_matches_cidr exactly as written,
    // typos included.
    EXPECT_EQ(RuleEngine::addr_matches_cidr(ip(c.addr), c.rule), c.matches) << c.rule << " vs " << c.addr;
  }
}

TEST(RuleEngineTest, WildcardTextCoversBothFamilies) {
  RuleEngine engine;
  FirewallRule r = rule("any", 1, RuleAction::Log);
  r.remote_addr = "0.0.0.0/0";
  engine.add_rule(r);
  EXPECT_EQ(engine.evaluate(request(Direction::Outbound, "2001:db8::1")), RuleAction::Log);
  EXPECT_EQ(engine.evaluate(request(Direction::Outbound, "198.51.100.1")), RuleAction::Log);
}

}  // namespace
