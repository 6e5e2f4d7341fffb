#pragma once
// The sub-command tables of the command families that name what to do with a word after the
// command word ("quarantine list", "dns check <domain>", "memory process <pid>",
// "disk history show <id>"): a family is a table of rows, each a sub-command with the operand
// it reads after itself, what it does when that operand is missing, and where the family
// looks for "--json". No family reads its words by position or looks for "--json" itself.
//
// Conventions: the sub-command is the first word after the command word, matched whole and
// case-sensitively; its operand is the word right after it, taken as typed whatever it looks
// like; the words after that reach the handler as its rest (for its own options), and a
// family that parses none ignores them (except "--json" where the family reads it). In the
// older families run by run_subcommand, a missing or unknown sub-command prints the family's
// list of sub-commands on standard output and succeeds, and the family's engine is built
// before the sub-command is looked at; a family with its own ending for a missing or unknown
// word finds the row with find_subcommand and runs it with run_subcommand_row.
//
//   constexpr Subcommand<DnsFilter> kDnsSubcommands[] = {
//       {"check", dns_check, Operand::Required},  // without a domain: nothing, status 0
//       {"stats", dns_stats}, ...};
//   constexpr SubcommandFamily<DnsFilter> kDns{kDnsSubcommands, "📡 DNS Filter Subcommands:\n..."};
//   DnsFilter filter;
//   return run_subcommand(context, kDns, filter);
//
// A command that parses options ends a help word the same way everywhere: its usage on
// standard error, then the Config error "help requested" (parse_command_options).

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "main/commands.hpp"
#include "main/options.hpp"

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
  Anywhere,      // any word after the sub-command
  AfterOperand,  // only the words after the operand's place (whether the row reads it or not)
};

// What a handler gets: the command's context, the operand, the JSON flag and the words after
// the operand (after the sub-command when its row reads none).
struct SubcommandCall {
  CommandContext& context;
  std::optional<std::string_view> operand;
  bool json = false;
  Args rest = {};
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
// Whether "--json" is among the words after the sub-command that the family reads it from.
bool json_requested(Args after, JsonFlag where);

// Parses a command's options; a help word prints `usage` on `err` as it stands and fails with
// the Config error "help requested".
Result<ParsedOptions> parse_command_options(Args args, const OptionRules& rules, std::FILE* err,
                                            std::string_view usage);

// The row of `word`, or null.
template <class Engine>
const Subcommand<Engine>* find_subcommand(std::span<const Subcommand<Engine>> rows, std::string_view word) {
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const Subcommand<Engine>& s) { return s.word == word; });
  return row == rows.end() ? nullptr : &*row;
}

// Runs `row` on the words after its sub-command: the operand and the missing-operand ending
// as the row says, "--json" where `json` says.
template <class Engine>
Result<void> run_subcommand_row(CommandContext& context, const Subcommand<Engine>& row, Args after, JsonFlag json,
                                Engine& engine) {
  SubcommandCall call{context, std::nullopt, false, after};
  if (row.operand != Operand::None && !after.empty()) {
    call.operand = after.front();
    call.rest = after.subspan(1);
  }
  if (row.operand == Operand::Required && !call.operand) return missing_operand(context, row.missing, row.usage);
  call.json = json_requested(after, json);
  return row.run(engine, call);
}

template <class Engine>
Result<void> run_subcommand(CommandContext& context, const SubcommandFamily<Engine>& family, Engine& engine) {
  const Args args = context.args;
  const Subcommand<Engine>* row = args.empty() ? nullptr : find_subcommand(family.subcommands, args.front());
  if (!row) return print_subcommand_listing(context, family.listing);
  return run_subcommand_row(context, *row, args.subspan(1), family.json, engine);
}

}  // namespace kelvanor_core
