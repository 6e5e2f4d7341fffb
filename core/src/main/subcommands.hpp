#pragma once
// The sub-command tables of the command families that name what to do with a word after the
// command word ("quarantine list", "dns check <domain>", "memory process <pid>"): a family is
// a table of rows, each a sub-command with the operand it reads after itself, what it does
// when that operand is missing, and where the family looks for "--json". No family reads its
// words by position or looks for "--json" itself.
//
// Conventions: the sub-command is the first word after the command word, matched whole and
// case-sensitively; its operand is the word right after it, taken as typed whatever it looks
// like; further words are ignored (except "--json" where the family reads it). A missing or
// unknown sub-command prints the family's list of sub-commands on standard output and
// succeeds. The family's engine is built before the sub-command is looked at.
//
//   constexpr Subcommand<DnsFilter> kDnsSubcommands[] = {
//       {"check", dns_check, Operand::Required},  // without a domain: nothing, status 0
//       {"stats", dns_stats}, ...};
//   constexpr SubcommandFamily<DnsFilter> kDns{kDnsSubcommands, "📡 DNS Filter Subcommands:\n..."};
//   DnsFilter filter;
//   return run_subcommand(context, kDns, filter);

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "main/commands.hpp"

namespace kelvanor_core {

// The word after the sub-command.
enum class Operand {
  None,      // not read
  Optional,  // handed over when present; the handler decides without it
  Required,  // without it the row's WhenMissing decides, before the handler runs
};

// A required operand that is missing.
enum class WhenMissing {
  Succeed,     // nothing is printed; status 0
  PrintUsage,  // the row's usage line on standard output; status 0
  Fail,        // the row's usage line as a Config error; status 1
};

// Where the family looks for the word "--json" (matched whole).
enum class JsonFlag {
  None,
  Anywhere,      // any word after the command word, the sub-command's own place included
  AfterOperand,  // only the words after the operand
};

// What a handler gets: the command's context, the operand and the JSON flag.
struct SubcommandCall {
  CommandContext& context;
  std::optional<std::string_view> operand;
  bool json = false;
};

// The engine of a family whose sub-commands each build what they need.
struct NoEngine {};

template <class Engine>
struct Subcommand {
  std::string_view word;
  Result<void> (*run)(Engine& engine, const SubcommandCall& call);
  Operand operand = Operand::None;
  WhenMissing missing = WhenMissing::Succeed;
  // The usage line of a required operand, without its line end.
  std::string_view usage = {};
};

template <class Engine>
struct SubcommandFamily {
  std::span<const Subcommand<Engine>> subcommands;
  // Printed as it stands for a missing or unknown sub-command.
  std::string_view listing;
  JsonFlag json = JsonFlag::None;
};

// The family's list of sub-commands on the context's standard output; succeeds.
Result<void> print_subcommand_listing(CommandContext& context, std::string_view listing);
// The end of a sub-command whose required operand is missing (WhenMissing).
Result<void> missing_operand(CommandContext& context, WhenMissing missing, std::string_view usage);
// Whether "--json" is among the words the family reads it from.
bool json_requested(Args args, JsonFlag where);

template <class Engine>
Result<void> run_subcommand(CommandContext& context, const SubcommandFamily<Engine>& family, Engine& engine) {
  const Args args = context.args;
  const auto row = args.empty() ? family.subcommands.end()
                                : std::find_if(family.subcommands.begin(), family.subcommands.end(),
                                               [&](const Subcommand<Engine>& s) { return s.word == args.front(); });
  if (row == family.subcommands.end()) return print_subcommand_listing(context, family.listing);
  SubcommandCall call{context, std::nullopt, json_requested(args, family.json)};
  if (row->operand != Operand::None && args.size() > 1) call.operand = args[1];
  if (row->operand == Operand::Required && !call.operand) return missing_operand(context, row->missing, row->usage);
  return row->run(engine, call);
}

}  // namespace kelvanor_core
