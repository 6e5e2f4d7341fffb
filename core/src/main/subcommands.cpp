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

bool json_requested(Args args, JsonFlag where) {
  switch (where) {
    case JsonFlag::None: return false;
    case JsonFlag::Anywhere: break;
    case JsonFlag::AfterOperand: args = args.size() > 2 ? args.subspan(2) : Args{}; break;
  }
  return std::any_of(args.begin(), args.end(), [](const std::string& word) { return word == "--json"; });
}

}  // namespace kelvanor_core
