// The two read-only disk commands of the cleanup road: "disk reconcile" looks at what an
// execution handed to the system Trash, "disk capabilities" at what the platform offers.
// Neither changes a file or a journal, and neither records history.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "disk_analyzer/capabilities.hpp"
#include "disk_analyzer/cleanup/journal.hpp"
#include "disk_analyzer/cleanup/reconcile.hpp"
#include "disk_analyzer/cleanup_report.hpp"
#include "main/commands.hpp"
#include "main/disk_cleanup.hpp"
#include "main/disk_output.hpp"
#include "main/options.hpp"
#include "main/subcommands.hpp"

namespace kelvanor_core {

namespace {

namespace cleanup = kelvanor::disk_analyzer::cleanup;
namespace capabilities = kelvanor::disk_analyzer::capabilities;
namespace pages = kelvanor::disk_analyzer::cleanup_report;
using kelvanor::common::text::escape_controls;

// Only the two exact words are accepted; anything else gets the invalid-format message with the
// word filled in.
bool is_format(std::string_view value) { return value == "human" || value == "json"; }

// One entry shared by both option tables below, so reconcile and capabilities reject a bad format
// the same way.
constexpr OptionSpec kFormat{
    .name = "--format", .value = Value::Required, .accepts = is_format, .invalid_value = "invalid disk output format: {}"};

// No table entry marks --journal as required; run_disk_reconcile_command refuses its absence after
// parsing.
constexpr OptionSpec kReconcileOptions[] = {
    {.name = "--journal", .value = Value::Required},
    {.name = "--output", .value = Value::Required},
    {.name = "--html-output", .value = Value::Required},
    kFormat,
};
constexpr OptionSpec kCapabilitiesOptions[] = {kFormat};

// Prints the four counts, then two lines per record, its state name with the source path and then
// its message. The output paths printed at the end were already written, because printing happens
// only after both writes succeed.
void print_reconciliation(std::FILE* out, const cleanup::TrashReconciliationReport& report,
                          const DiskReconcileOptions& options) {
  fmt::print(out, "Kelvanor Disk Cleanup — read-only Trash reconciliation\n");
  fmt::print(out, "  Execution:       {}\n", escape_controls(report.execution_id));
  fmt::print(out, "  Pending:         {}\n", report.pending_count);
  fmt::print(out, "  Original present:{}\n", report.original_present_count);
  fmt::print(out, "  Source missing:  {}\n", report.source_missing_count);
  fmt::print(out, "  Source mismatch: {}\n", report.source_mismatch_count);
  for (const auto& record : report.records) {
    fmt::print(out, "  {}: {}\n", cleanup::display_name(record.state), escape_controls(record.source_path));
    fmt::print(out, "      {}\n", escape_controls(record.message));
  }
  if (options.output) fmt::print(out, "  Report:          {}\n", escape_controls(*options.output));
  if (options.html_output) fmt::print(out, "  HTML audit:      {}\n", escape_controls(*options.html_output));
  fmt::print(out, "  No file or cleanup journal was changed.\n");
}

// Turns the boolean into the word shown between the label and the provider.
std::string_view availability(const capabilities::CapabilityStatus& status) {
  return status.available ? "available" : "unavailable";
}

}  // namespace

Result<void> run_disk_reconcile_command(CommandContext& context, Args args) {
  static constexpr OptionRules kRules{
      .options = kReconcileOptions, .unknown_option = "unknown disk reconcile option: {}", .help = true};
  auto parsed = parse_command_options(
      args, kRules, context.err,
      "Usage: kelvanor-core disk reconcile --journal FILE [--output FILE] [--html-output FILE] [--format "
      "human|json]\n"
      "This command is read-only: it never retries, moves, restores, or deletes a file.\n");
  if (!parsed) return parsed.error();
  auto journal = parsed->value("--journal");
  if (!journal) return KelvanorError::Config("disk reconcile requires --journal");
  // The json flag is true only for "--format json"; an absent format means human text.
  return run_disk_reconcile(context, DiskReconcileOptions{std::move(*journal), parsed->value("--output"),
                                                          parsed->value("--html-output"),
                                                          parsed->value("--format") == "json"});
}

// Steps run in a fixed order: read the journal, check each output path, inspect, write JSON, write
// HTML, then print. Every path is checked before inspection, so a refused output ends the command
// with no report written.
Result<void> run_disk_reconcile(CommandContext& context, DiskReconcileOptions options) {
  // The journal as it is: no fallback to its snapshot for a command that only reports.
  auto journal = cleanup::read_cleanup_execution_file(options.journal);
  if (!journal) return journal.error();
  // Outputs are compared with the journal in resolved form rather than as raw strings, so a
  // journal cannot be named as its own report.
  auto journal_path = resolve_path_for_comparison(options.journal);
  if (!journal_path) return journal_path.error();
  std::optional<std::filesystem::path> json_path;
  if (options.output) {
    auto resolved = resolve_path_for_comparison(*options.output);
    if (!resolved) return resolved.error();
    if (*resolved == *journal_path) {
      return KelvanorError::Config("reconciliation JSON output must differ from the execution journal");
    }
    // A path refused here ends the command before any inspection runs.
    if (auto fresh = ensure_new_disk_artifact(*options.output, "reconciliation JSON output"); !fresh) {
      return fresh.error();
    }
    json_path = std::move(*resolved);
  }
  if (options.html_output) {
    auto resolved = resolve_path_for_comparison(*options.html_output);
    if (!resolved) return resolved.error();
    // The HTML path must differ from the journal and, when one is given, from the JSON output too.
    if (*resolved == *journal_path || (json_path && *resolved == *json_path)) {
      return KelvanorError::Config("reconciliation HTML output must differ from the journal and JSON output");
    }
    if (auto fresh = ensure_new_disk_artifact(*options.html_output, "reconciliation HTML output"); !fresh) {
      return fresh.error();
    }
  }

  auto report = cleanup::inspect_pending_trash_execution(*journal);
  if (!report) return report.error();
  if (options.output) {
    // The JSON report is written before the page; a page failure below leaves this file in place.
    if (auto written = write_new_json_file(*options.output, *report); !written) return written.error();
  }
  // Nothing was changed, so a page that cannot be written fails the command; the JSON
  // report already written stays.
  if (options.html_output) {
    if (auto written = write_new_text_file(*options.html_output, pages::render_trash_reconciliation_html(*report));
        !written) {
      return written.error();
    }
  }
  // The files are written whatever the format; the format only chooses what goes to stdout.
  if (options.json) {
    auto text = cleanup::reconciliation_report_to_pretty(*report);
    if (!text) return text.error();
    fmt::print(context.out, "{}\n", *text);
  } else {
    print_reconciliation(context.out, *report, options);
  }
  return kelvanor::ok();
}

Result<void> run_disk_capabilities(CommandContext& context, Args args) {
  static constexpr OptionRules kRules{
      .options = kCapabilitiesOptions, .unknown_option = "unknown disk capabilities option: {}", .help = true};
  auto parsed =
      parse_command_options(args, kRules, context.err, "Usage: kelvanor-core disk capabilities [--format human|json]\n");
  if (!parsed) return parsed.error();
  // Gathered on every run; apart from --format there are no options to change it.
  const capabilities::DiskPlatformCapabilities document = capabilities::disk_platform_capabilities();
  if (parsed->value("--format") == "json") {
    fmt::print(context.out, "{}\n", capabilities::to_pretty_json(document));
    return kelvanor::ok();
  }
  std::FILE* out = context.out;
  fmt::print(out, "Kelvanor Disk — platform capabilities\n");
  fmt::print(out, "  Platform:       {}\n", escape_controls(document.platform));
  // A provider's detail may carry a folder found on this system (a Trash location).
  const auto print_capability = [out](std::string_view label, const capabilities::CapabilityStatus& status) {
    fmt::print(out, "  {}{} ({})\n", label, availability(status), escape_controls(status.provider));
    // Escaped like the provider, since the detail may carry a folder path.
    fmt::print(out, "      {}\n", escape_controls(status.detail));
  };
  print_capability("Recovery:       ", document.kelvanor_recovery);
  print_capability("System Trash:   ", document.system_trash);
  print_capability("Open-file guard:", document.open_file_guard);
  return kelvanor::ok();
}

}  // namespace kelvanor_core
