// The "dns" and "firewall" commands: each builds its local policy engine fresh, answers one
// question about it and drops it, so nothing (counters, added rules) outlives the command.
// Neither touches the network or the system's packet path.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "common/types.hpp"
#include "firewall/dns.hpp"
#include "firewall/engine.hpp"
#include "main/commands.hpp"
#include "main/subcommands.hpp"

namespace kelvanor_core {
namespace {

namespace types = kelvanor::common::types;
using kelvanor::common::text::escape_controls;
using kelvanor::firewall::dns::DnsFilter;
using kelvanor::firewall::engine::Firewall;
using kelvanor::firewall::ip_address::IpAddr;
using kelvanor::firewall::rules::ConnectionRequest;

// One rule as the listing shows it; names and addresses may carry a caller's text.
std::string rule_line(const types::FirewallRule& rule) {
  // The status column is right-aligned in five characters so "ON" and "OFF" line up; only the rule
  // name and remote address go through escape_controls, while the other fields are numbers or
  // to_string names.
  return fmt::format("  [{:>5}] {} — {} {}:{} → {}:{} ({})", rule.enabled ? "ON" : "OFF", escape_controls(rule.name),
                     types::to_string(rule.direction), rule.local_port, types::to_string(rule.protocol),
                     escape_controls(rule.remote_addr), rule.remote_port, types::to_string(rule.action));
}

// The fixed sample connection of "firewall test": an outbound HTTPS connection.
ConnectionRequest sample_connection() {
  // Every call builds the same request field by field, so "firewall test" always evaluates one
  // outbound TCP connection to port 443 against the engine built for that command.
  ConnectionRequest request;
  request.app_path = "/Applications/Test.app";
  request.pid = 1234;
  request.local_addr = IpAddr::v4(192, 168, 1, 100);
  request.local_port = 54321;
  request.remote_addr = IpAddr::v4(203, 0, 113, 5);
  request.remote_port = 443;
  request.protocol = types::Protocol::Tcp;
  request.direction = types::Direction::Outbound;
  return request;
}

// The operand is dereferenced without a check; its entry in kDnsSubcommands declares it Required.
Result<void> dns_check(DnsFilter& filter, const SubcommandCall& call) {
  const auto verdict = filter.check_domain(*call.operand);
  fmt::print(call.context.out, "🔍 DNS check: {}\n   Verdict: {}\n", escape_controls(*call.operand), verdict.debug());
  return kelvanor::ok();
}

// All four counters come from a single get_stats call, and the labels are padded so the numbers
// line up in one column.
Result<void> dns_stats(DnsFilter& filter, const SubcommandCall& call) {
  const auto stats = filter.get_stats();
  fmt::print(call.context.out,
             "📊 DNS Filter Stats:\n"
             "   Total queries: {}\n"
             "   Blocked:       {}\n"
             "   Allowed:       {}\n"
             "   Sinkholed:     {}\n",
             stats.total_queries, stats.blocked, stats.allowed, stats.sinkholed);
  return kelvanor::ok();
}

// Prints every entry held in top_blocked, one domain per line, escaped; the count paired with each
// domain is not printed.
Result<void> dns_list(DnsFilter& filter, const SubcommandCall& call) {
  fmt::print(call.context.out, "📋 Blocked domains (first 10):\n");
  const auto stats = filter.get_stats();
  for (const auto& [domain, count] : stats.top_blocked) {
    fmt::print(call.context.out, "   🔴 {}\n", escape_controls(domain));
  }
  return kelvanor::ok();
}

// "dns <domain>" of the general usage is no sub-command: a domain right after "dns" prints
// this list.
constexpr Subcommand<DnsFilter> kDnsSubcommands[] = {
    {"check", dns_check, Operand::Required},
    {"stats", dns_stats},
    {"list", dns_list},
};
constexpr SubcommandFamily<DnsFilter> kDns{kDnsSubcommands,
                                           "📡 DNS Filter Subcommands:\n"
                                           "   check <domain>  — Check domain reputation\n"
                                           "   stats           — Show filter statistics\n"
                                           "   list            — List blocked domains\n"};

// The total in the heading is the size of the same copied list that the loop prints, so the count
// and the listed lines always agree.
Result<void> firewall_rules(Firewall& firewall, const SubcommandCall& call) {
  const auto rules = firewall.get_rules();
  fmt::print(call.context.out, "📋 Local network policy rules ({} total; not enforced by macOS):\n", rules.size());
  for (const auto& rule : rules) fmt::print(call.context.out, "{}\n", rule_line(rule));
  return kelvanor::ok();
}

// The engine's total counter is printed as "Modeled connections", next to its allow and block
// counters.
Result<void> firewall_stats(Firewall& firewall, const SubcommandCall& call) {
  const auto stats = firewall.get_stats();
  fmt::print(call.context.out,
             "📊 Local policy evaluation statistics (not macOS traffic):\n"
             "   Allow evaluations: {}\n"
             "   Block evaluations: {}\n"
             "   Modeled connections: {}\n",
             stats.allowed, stats.blocked, stats.total);
  return kelvanor::ok();
}

// The block is recorded only on this command's engine, which is destroyed when the command
// returns, so it lasts no longer than the process; the message says that no real traffic is
// affected.
Result<void> firewall_block(Firewall& firewall, const SubcommandCall& call) {
  firewall.block_application(*call.operand);
  fmt::print(call.context.out,
             "⚠️  Recorded a local block policy for {}. No macOS traffic is blocked by this alpha build.\n",
             escape_controls(*call.operand));
  return kelvanor::ok();
}

// The app path is printed without escaping because it is the fixed literal from sample_connection;
// the action is the engine's verdict for that request.
Result<void> firewall_test(Firewall& firewall, const SubcommandCall& call) {
  const ConnectionRequest request = sample_connection();
  const auto action = firewall.evaluate_connection(request);
  fmt::print(call.context.out, "🔌 Connection test: {} → {}:{} (app: {})\n   Action: {}\n",
             types::to_string(request.direction), request.remote_addr.to_string(), request.remote_port,
             request.app_path, types::to_string(action));
  return kelvanor::ok();
}

// Only "block" takes an operand; when it is missing, the entry asks for the usage line given here,
// whereas "check" in the DNS table gives no such text.
constexpr Subcommand<Firewall> kFirewallSubcommands[] = {
    {"rules", firewall_rules},
    {"stats", firewall_stats},
    {"block", firewall_block, Operand::Required, WhenMissing::PrintUsage,
     "Usage: kelvanor-core firewall block <app-path>"},
    {"test", firewall_test},
};
constexpr SubcommandFamily<Firewall> kFirewall{kFirewallSubcommands,
                                               "🔥 Firewall Subcommands:\n"
                                               "   rules    — List all rules\n"
                                               "   stats    — Show statistics\n"
                                               "   block    — Block an application\n"
                                               "   test     — Test connection evaluation\n"};

}  // namespace

// The filter lives on this stack frame, is lent by reference to run_subcommand and is destroyed
// when it returns.
Result<void> run_dns_command(CommandContext& context) {
  DnsFilter filter;
  return run_subcommand(context, kDns, filter);
}

// Like the DNS command, the engine is built per call and passed by reference, so added block
// policies disappear with it.
Result<void> run_firewall_command(CommandContext& context) {
  Firewall firewall;
  return run_subcommand(context, kFirewall, firewall);
}

}  // namespace kelvanor_core
