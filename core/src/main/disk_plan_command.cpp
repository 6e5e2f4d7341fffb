// "disk plan": a saved analysis becomes a sealed, immutable dry-run cleanup plan.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "base/text.hpp"
#include "disk_analyzer/cleanup/create.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/cleanup_report.hpp"
#include "disk_analyzer/models_json.hpp"
#include "disk_analyzer/trash.hpp"
#include "main/commands.hpp"
#include "main/disk_cleanup.hpp"
#include "main/disk_history.hpp"
#include "main/disk_output.hpp"
#include "main/options.hpp"
#include "main/subcommands.hpp"

namespace kelvanor_core {

namespace {

namespace cleanup = kelvanor::disk_analyzer::cleanup;
namespace models = kelvanor::disk_analyzer::models;
namespace json_input = kelvanor::common::json_input;
namespace history = kelvanor::disk_analyzer::history;
using kelvanor::common::text::escape_controls;

// 2^34 GiB is the first GiB count whose bytes do not fit 64 bits.
constexpr uint64_t kGibTooLarge = uint64_t{1} << 34;
// The shared exclusive group of --target-bytes and --target-gib.
constexpr std::string_view kTargetChoice = "choose only one target size option";

bool is_number(std::string_view value) { return parse_decimal(value).has_value(); }
// Returns the refusal text for 0 and an empty text otherwise: "0" is refused and "5" passes.
std::string_view zero_bytes(std::string_view value) {
  return *parse_decimal(value) == 0 ? "--target-bytes must be greater than zero" : "";
}
// Values from 1 to 2^34 - 1 pass. The largest gives (2^34 - 1) × 2^30 = 2^64 - 2^30 bytes, so the
// shift in parse_disk_plan_options cannot overflow.
std::string_view zero_or_huge_gib(std::string_view value) {
  const uint64_t gib = *parse_decimal(value);
  return gib == 0 || gib >= kGibTooLarge ? "--target-gib is zero or too large" : "";
}
bool is_destination(std::string_view value) { return value == "recovery" || value == "trash"; }
bool is_format(std::string_view value) { return value == "human" || value == "json"; }

// The three sources are --selection, --recommended and one target option. The target options
// exclude each other here, but the rule of exactly one source is enforced in run_disk_plan.
constexpr OptionSpec kPlanOptions[] = {
    {.name = "--report", .value = Value::Required},
    {.name = "--selection", .value = Value::Required},
    {.name = "--recommended"},
    {.name = "--target-bytes",
     .value = Value::Required,
     .accepts = is_number,
     .invalid_value = "invalid --target-bytes value: {}",
     .refuse = zero_bytes,
     .exclusive = kTargetChoice},
    {.name = "--target-gib",
     .value = Value::Required,
     .accepts = is_number,
     .invalid_value = "invalid --target-gib value: {}",
     .refuse = zero_or_huge_gib,
     .exclusive = kTargetChoice},
    {.name = "--output", .value = Value::Required},
    {.name = "--html-output", .value = Value::Required},
    {.name = "--recovery-root", .value = Value::Required},
    {.name = "--destination",
     .value = Value::Required,
     .accepts = is_destination,
     .invalid_value = "unknown cleanup destination: {}; expected recovery or trash"},
    {.name = "--format", .value = Value::Required, .accepts = is_format, .invalid_value = "invalid disk output format: {}"},
};

constexpr OptionRules kPlanRules{.options = kPlanOptions, .unknown_option = "unknown disk plan option: {}", .help = true};

constexpr std::string_view kPlanUsage =
    "Usage: kelvanor-core disk plan --report FILE (--selection FILE|--recommended|--target-bytes N|--target-gib N) "
    "--output FILE [--html-output FILE] [--destination recovery|trash]\n"
    "  Selection JSON: {\"candidate_ids\":[\"<candidate-id>\"]}\n"
    "  --recovery-root must be absolute; default is <scope>/.kelvanor-recovery\n"
    "  recovery is the default and supports Kelvanor rollback; trash delegates restore to the OS\n";

// Every recommended, unprotected candidate once, the first of a path winning, in report order.
std::vector<std::string> recommended_selection(const models::AnalysisReport& report) {
  // The set holds views into report.candidates' paths, so it is valid only while the report lives.
  std::vector<std::string> ids;
  std::set<std::string_view> paths;
  for (const auto& candidate : report.candidates) {
    if (!candidate.recommended || candidate.protected_) continue;
    // A path already taken skips the candidate. Two recommended candidates on one path give only
    // the first one's id.
    if (!paths.insert(candidate.path).second) continue;
    ids.push_back(candidate.id);
  }
  return ids;
}

// Plan id, paths and token go through escape_controls before printing. options.output is
// dereferenced because run_disk_plan has already required it.
void print_plan(std::FILE* out, const cleanup::CleanupPlan& plan, const DiskPlanOptions& options) {
  fmt::print(out, "Kelvanor Disk Cleanup — immutable dry-run plan\n");
  fmt::print(out, "  Plan:          {}\n", escape_controls(plan.plan_id));
  fmt::print(out, "  Items:         {}\n", plan.items.size());
  fmt::print(out, "  Potential:     {} bytes\n", plan.potential_bytes);
  fmt::print(out, "  Selection:     {}\n", cleanup::display_name(plan.selection_mode));
  if (plan.target_bytes) fmt::print(out, "  Target:        {} bytes (reached by dry-run)\n", *plan.target_bytes);
  fmt::print(out, "  Destination:   {}\n", options.destination == CleanupDestination::Recovery
                                               ? "Kelvanor Recovery (rollback by Kelvanor)"
                                               : "system Trash / Recycle Bin (restore is managed by the OS)");
  fmt::print(out, "  Plan file:     {}\n", escape_controls(*options.output));
  if (options.html_output) fmt::print(out, "  HTML review:   {}\n", escape_controls(*options.html_output));
  fmt::print(out, "  Confirmation:  {}\n", escape_controls(plan.confirmation_token));
  fmt::print(out, "  No files were changed. Review the plan before applying it.\n");
}

}  // namespace

Result<DiskPlanOptions> parse_disk_plan_options(Args args, std::FILE* err) {
  auto parsed = parse_command_options(args, kPlanRules, err, kPlanUsage);
  if (!parsed) return parsed.error();
  DiskPlanOptions options;
  options.report = parsed->value("--report");
  options.selection = parsed->value("--selection");
  options.recommended = parsed->has("--recommended");
  // A failed parse would leave target_bytes empty, but the option table has already required a
  // decimal value.
  if (auto bytes = parsed->value("--target-bytes")) options.target_bytes = parse_decimal(*bytes);
  // GiB to bytes by a shift of 30, bounded by zero_or_huge_gib; for example, 2 becomes
  // 2,147,483,648. This assignment follows the --target-bytes one.
  if (auto gib = parsed->value("--target-gib")) options.target_bytes = *parse_decimal(*gib) << 30;
  options.output = parsed->value("--output");
  options.html_output = parsed->value("--html-output");
  options.recovery_root = parsed->value("--recovery-root");
  // Only "trash" changes the destination; "recovery" or no option leaves the struct's own value.
  if (parsed->value("--destination") == "trash") options.destination = CleanupDestination::Trash;
  // Comparing the optional with "json" is false when --format is absent.
  options.json = parsed->value("--format") == "json";
  return options;
}

Result<void> run_disk_plan(CommandContext& context, Args args) {
  auto parsed = parse_disk_plan_options(args, context.err);
  if (!parsed) return parsed.error();
  const DiskPlanOptions& options = *parsed;

  // Zero sources, or two such as --recommended with --selection, are refused with the same
  // message.
  const int sources = (options.selection ? 1 : 0) + (options.recommended ? 1 : 0) + (options.target_bytes ? 1 : 0);
  if (sources != 1) {
    return KelvanorError::Config("choose exactly one of --selection, --recommended, or --target-bytes/--target-gib");
  }
  if (!options.output) return KelvanorError::Config("disk plan requires --output");
  // The two plan outputs are compared in comparable form, so "./p.json" and an absolute spelling
  // of it count as equal.
  if (options.html_output) {
    auto html = resolve_path_for_comparison(*options.html_output);
    if (!html) return html.error();
    auto output = resolve_path_for_comparison(*options.output);
    if (!output) return output.error();
    if (*html == *output) return KelvanorError::Config("cleanup JSON and HTML output paths must be different");
  }
  if (!options.report) return KelvanorError::Config("disk plan requires --report");
  const cleanup::CleanupAction action = options.destination == CleanupDestination::Trash
                                            ? cleanup::CleanupAction::MoveToSystemTrash
                                            : cleanup::CleanupAction::MoveToRecovery;
  // Trash availability is checked before the report is read, so an unusable destination fails
  // before any file is opened.
  if (action == cleanup::CleanupAction::MoveToSystemTrash) {
    const auto trash = kelvanor::disk_analyzer::trash::trash_capability();
    if (!trash.available) {
      return KelvanorError::Config(fmt::format("system Trash is unavailable: {} ({})", trash.detail, trash.provider));
    }
  }

  auto report = json_input::read_json_file<models::AnalysisReport>(*options.report, json_input::kDiskAnalysisReport);
  if (!report) return report.error();
  // A Failed analysis is refused for planning whichever selection source is used.
  if (report->status == models::AnalysisStatus::Failed) {
    return KelvanorError::Config("failed diagnostic analysis reports cannot be used for cleanup planning");
  }

  std::vector<std::string> ids;
  cleanup::CleanupSelectionMode mode = cleanup::CleanupSelectionMode::Explicit;
  if (options.recommended) {
    ids = recommended_selection(*report);
    mode = cleanup::CleanupSelectionMode::RecommendedAll;
  } else if (options.target_bytes) {
    // In this mode the candidate ids come from the cleanup module's own choice for the target.
    auto selected = cleanup::select_recommended_candidates_for_target(*report, *options.target_bytes);
    if (!selected) return selected.error();
    ids = std::move(selected->candidate_ids);
    mode = cleanup::CleanupSelectionMode::TargetBytes;
  } else {
    // The selection file supplies explicit candidate ids, and mode stays Explicit.
    auto selected = cleanup::read_cleanup_selection_file(*options.selection);
    if (!selected) return selected.error();
    ids = std::move(*selected);
  }

  std::optional<std::filesystem::path> recovery_root;
  if (options.recovery_root) recovery_root = std::filesystem::path(*options.recovery_root);
  // The target reaches the plan only in TargetBytes mode, and is passed as nullopt otherwise.
  auto plan = cleanup::create_cleanup_plan_with_intent(*report, ids, recovery_root, action, mode,
                                                       mode == cleanup::CleanupSelectionMode::TargetBytes
                                                           ? options.target_bytes
                                                           : std::nullopt);
  if (!plan) return plan.error();

  // Rendered before anything is written, so a page that cannot be made leaves no plan file.
  std::optional<std::string> page;
  if (options.html_output) page = kelvanor::disk_analyzer::cleanup_report::render_cleanup_plan_html(*plan);
  // The JSON plan is written first, so a failed HTML write leaves the plan file in place.
  if (auto written = write_new_json_file(*options.output, *plan); !written) return written.error();
  if (page) {
    if (auto written = write_new_text_file(*options.html_output, *page); !written) return written.error();
  }
  // Recorded only after both files exist. The call's own outcome is not checked by this function.
  record_disk_history_best_effort(
      [&](history::DiskHistoryStore& store) { return store.record_plan(*plan, options.output, options.html_output); },
      context.err);

  // --format json prints the plan as pretty JSON; otherwise the human summary is printed.
  if (options.json) {
    auto text = cleanup::plan_to_pretty(*plan);
    if (!text) return text.error();
    fmt::print(context.out, "{}\n", *text);
  } else {
    print_plan(context.out, *plan, options);
  }
  return kelvanor::ok();
}

}  // namespace kelvanor_core
