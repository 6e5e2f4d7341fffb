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

namespace kelvanor_core {
namespace {

namespace types = kelvanor::common::types;
using kelvanor::common::text::escape_controls;
using kelvanor::firewall::dns::DnsFilter;
using kelvanor::firewall::engine::Firewall;
using kelvanor::firewall::ip_address::IpAddr;
using kelvanor::firewall::rules::ConnectionRequest;

std::string_view subcommand(const Args& args) { return args.empty() ? std::string_view{} : std::string_view(args[0]); }

// One rule as the listing shows it; names and addresses may carry a caller's text.
std::string rule_line(const types::FirewallRule& rule) {
  return fmt::format("  [{:>5}] {} — {} {}:{} → {}:{} ({})", rule.enabled ? "ON" : "OFF", escape_controls(rule.name),
                     types::to_string(rule.direction), rule.local_port, types::to_string(rule.protocol),
                     escape_controls(rule.remote_addr), rule.remote_port, types::to_string(rule.action));
}

// The fixed sample connection of "firewall test": an outbound HTTPS connection.
ConnectionRequest sample_connection() {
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

}  // namespace

Result<void> run_dns_command(CommandContext& context) {
  DnsFilter filter;
  const Args args = context.args;
  const std::string_view sub = subcommand(args);
  std::FILE* out = context.out;
  if (sub == "check") {
    if (args.size() < 2) return kelvanor::ok();
    const auto verdict = filter.check_domain(args[1]);
    fmt::print(out, "🔍 DNS check: {}\n   Verdict: {}\n", escape_controls(args[1]), verdict.debug());
  } else if (sub == "stats") {
    const auto stats = filter.get_stats();
    fmt::print(out,
               "📊 DNS Filter Stats:\n"
               "   Total queries: {}\n"
               "   Blocked:       {}\n"
               "   Allowed:       {}\n"
               "   Sinkholed:     {}\n",
               stats.total_queries, stats.blocked, stats.allowed, stats.sinkholed);
  } else if (sub == "list") {
    fmt::print(out, "📋 Blocked domains (first 10):\n");
    for (const auto& [domain, count] : filter.get_stats().top_blocked) {
      fmt::print(out, "   🔴 {}\n", escape_controls(domain));
    }
  } else {
    fmt::print(out,
               "📡 DNS Filter Subcommands:\n"
               "   check <domain>  — Check domain reputation\n"
               "   stats           — Show filter statistics\n"
               "   list            — List blocked domains\n");
  }
  return kelvanor::ok();
}

Result<void> run_firewall_command(CommandContext& context) {
  Firewall firewall;
  const Args args = context.args;
  const std::string_view sub = subcommand(args);
  std::FILE* out = context.out;
  if (sub == "rules") {
    const auto rules = firewall.get_rules();
    fmt::print(out, "📋 Local network policy rules ({} total; not enforced by macOS):\n", rules.size());
    for (const auto& rule : rules) fmt::print(out, "{}\n", rule_line(rule));
  } else if (sub == "stats") {
    const auto stats = firewall.get_stats();
    fmt::print(out,
               "📊 Local policy evaluation statistics (not macOS traffic):\n"
               "   Allow evaluations: {}\n"
               "   Block evaluations: {}\n"
               "   Modeled connections: {}\n",
               stats.allowed, stats.blocked, stats.total);
  } else if (sub == "block") {
    if (args.size() < 2) {
      fmt::print(out, "Usage: kelvanor-core firewall block <app-path>\n");
      return kelvanor::ok();
    }
    firewall.block_application(args[1]);
    fmt::print(out, "⚠️  Recorded a local block policy for {}. No macOS traffic is blocked by this alpha build.\n",
               escape_controls(args[1]));
  } else if (sub == "test") {
    const ConnectionRequest request = sample_connection();
    const auto action = firewall.evaluate_connection(request);
    fmt::print(out, "🔌 Connection test: {} → {}:{} (app: {})\n   Action: {}\n", types::to_string(request.direction),
               request.remote_addr.to_string(), request.remote_port, request.app_path, types::to_string(action));
  } else {
    fmt::print(out,
               "🔥 Firewall Subcommands:\n"
               "   rules    — List all rules\n"
               "   stats    — Show statistics\n"
               "   block    — Block an application\n"
               "   test     — Test connection evaluation\n");
  }
  return kelvanor::ok();
}

}  // namespace kelvanor_core
