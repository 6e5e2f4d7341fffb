// "status" and "doctor": one read-only self-diagnostic, as text or as JSON with "--json".
#include <fmt/format.h>

#include "main/commands.hpp"
#include "main/health_report.hpp"
#include "main/options.hpp"

namespace kelvanor_core {

namespace {
// "--json" is the only option and may be repeated; anything else, a bare word included,
// refuses the whole command before the report is built.
constexpr OptionSpec kHealthOptions[] = {{"--json"}};
constexpr OptionRules kHealthRules{.options = kHealthOptions, .unknown_option = "unknown doctor/status option: {}"};
}  // namespace

Result<void> run_health_command(CommandContext& context) {
  auto parsed = parse_options(context.args, kHealthRules);
  if (!parsed) return parsed.error();
  const HealthReport report = build_health_report(*context.store->db, context.store->packaged_count,
                                                  context.data_dir, std::move(context.activation_error));
  if (parsed->has("--json")) {
    auto json = health_report_json(report);
    if (!json) return KelvanorError::Parse(json.error());
    fmt::print(context.out, "{}", *json);
  } else {
    fmt::print(context.out, "{}", health_report_text(report));
  }
  return kelvanor::ok();
}

}  // namespace kelvanor_core
