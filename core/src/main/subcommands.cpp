/*
 * Shared endings for sub-command families: printing the listing, ending a missing operand as its
 * row says, stopping on a help word, and finding "--json".
 */
#include "main/subcommands.hpp"

#include <fmt/format.h>

namespace kelvanor_core {

Result<void> print_subcommand_listing(CommandContext& context, std::string_view listing) {
  fmt::print(context.out, "{}", listing);
  return kelvanor::ok();
}

Result<void> missing_operand(CommandContext& context, WhenMissing missing, std::string_view usage) {
  switch (missing) {
    case WhenMissing::Succeed: break;
    case WhenMissing::PrintUsage: fmt::print(context.out, "{}\n", usage); break;
    case WhenMissing::Fail: return KelvanorError::Config(std::string(usage));
  }
  return kelvanor::ok();
}

Result<ParsedOptions> parse_command_options(Args args, const OptionRules& rules, std::FILE* err,
                                            std::string_view usage) {
  auto parsed = parse_options(args, rules);
  if (!parsed) return parsed.error();
  if (parsed->help_requested()) {
    fmt::print(err, "{}", usage);
    return KelvanorError::Config("help requested");
  }
  return parsed;
}

bool json_requested(Args after, JsonFlag where) {
  switch (where) {
    case JsonFlag::None: return false;
    case JsonFlag::Anywhere: break;
    // The operand's place is dropped even when the row reads no operand. ["a.com", "--json"] gives
    // true; a lone ["--json"] gives false.
    case JsonFlag::AfterOperand: after = after.size() > 1 ? after.subspan(1) : Args{}; break;
  }
  return std::any_of(after.begin(), after.end(), [](const std::string& word) { return word == "--json"; });
}

}  // namespace kelvanor_core
