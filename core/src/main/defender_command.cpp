// "windows-defender": Microsoft Defender's status as Defender itself reports it, read-only,
// as text or as pretty JSON with "--json".
#include <fmt/format.h>

#include <optional>

#include "audit/windows_defender.hpp"
#include "main/commands.hpp"
#include "main/options.hpp"

namespace kelvanor_core {

namespace wd = kelvanor::audit::windows_defender;

namespace {
// "--json" is the only option and may be repeated; anything else refuses the command before
// PowerShell is started.
constexpr OptionSpec kDefenderOptions[] = {{"--json"}};
constexpr OptionRules kDefenderRules{.options = kDefenderOptions,
                                     .unknown_option = "unknown windows-defender option: {}"};

std::string_view flag_word(const std::optional<bool>& flag) {
  if (!flag) return "unavailable";
  return *flag ? "enabled" : "disabled";
}

std::string defender_text(const wd::WindowsDefenderStatusReport& report) {
  const wd::DefenderProtectionStatus& p = report.protection;
  std::string text = "Windows Defender Status — read-only\n";
  // The labels are padded so that every value starts in the same column.
  const auto line = [&text](std::string_view label, std::string_view value) {
    text += fmt::format("  {:<23}{}\n", label, value);
  };
  line("State:", report.state);
  line("Service:", flag_word(p.service_enabled));
  line("Antivirus:", flag_word(p.antivirus_enabled));
  line("Real-time (Defender):", flag_word(p.real_time_protection_enabled));
  line("Behavior monitor:", flag_word(p.behavior_monitor_enabled));
  line("Signature version:", p.signature_version ? std::string_view(*p.signature_version) : "unavailable");
  line("Note:", report.detail);
  text += "  No Defender setting, scan, exclusion, or signature was changed.\n";
  return text;
}
}  // namespace

Result<void> run_windows_defender_command(CommandContext& context) {
  auto parsed = parse_options(context.args, kDefenderRules);
  if (!parsed) return parsed.error();
  const wd::WindowsDefenderStatusReport report = wd::current_windows_defender_status();
  if (parsed->has("--json")) {
    auto json = wd::windows_defender_report_json(report);
    if (!json) return json.error();
    fmt::print(context.out, "{}\n", *json);
  } else {
    fmt::print(context.out, "{}", defender_text(report));
  }
  return kelvanor::ok();
}

}  // namespace kelvanor_core
