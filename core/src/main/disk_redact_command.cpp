// "disk redact": a saved analysis becomes shareable outputs that hold no path, name, hash,
// session or time of the user's machine. The source report is only read.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "common/json_writer.hpp"
#include "base/text.hpp"
#include "disk_analyzer/models_json.hpp"
#include "disk_analyzer/privacy.hpp"
#include "disk_analyzer/report.hpp"
#include "main/commands.hpp"
#include "main/disk_cleanup.hpp"
#include "main/disk_history.hpp"
#include "main/disk_output.hpp"
#include "main/options.hpp"
#include "main/subcommands.hpp"

namespace kelvanor_core {

namespace {

namespace fs = std::filesystem;
namespace json = kelvanor::common::json;
namespace json_input = kelvanor::common::json_input;
namespace models = kelvanor::disk_analyzer::models;
namespace privacy = kelvanor::disk_analyzer::privacy;
namespace report_pages = kelvanor::disk_analyzer::report;
namespace history = kelvanor::disk_analyzer::history;
using kelvanor::common::text::escape_controls;

// Only these two words pass; any other --format value is rejected by the parser with the
// invalid_value message, the offending word filling the {}.
bool is_format(std::string_view value) { return value == "human" || value == "json"; }

// Every option needs a value; there is no bare flag, and any word not listed here is reported
// through kRedactRules' unknown_option message.
constexpr OptionSpec kRedactOptions[] = {
    {.name = "--report", .value = Value::Required},
    {.name = "--output", .value = Value::Required},
    {.name = "--html-output", .value = Value::Required},
    {.name = "--csv-output", .value = Value::Required},
    {.name = "--format", .value = Value::Required, .accepts = is_format, .invalid_value = "invalid disk output format: {}"},
};
// With help enabled, -h or --help is handled by parse_command_options using the usage text passed
// in run_disk_redact.
constexpr OptionRules kRedactRules{
    .options = kRedactOptions, .unknown_option = "unknown disk redact option: {}", .help = true};

// One requested output: the label names it in error messages, the path is kept exactly as typed
// for writing and printing.
struct Output {
  std::string_view label;  // "JSON", "HTML", "CSV"
  std::string path;
};

// JSON mode always emits the same seven keys, putting null for an output that was not requested
// instead of dropping the key. Human mode prints only the requested outputs, with control
// characters escaped.
Result<void> print_result(CommandContext& context, const DiskRedactOptions& options, const std::string& session) {
  if (options.json) {
    auto path_or_null = [](const std::optional<std::string>& path) {
      return path ? nlohmann::json(*path) : nlohmann::json(nullptr);
    };
    nlohmann::json document = nlohmann::json::object();
    // Always false, matching the human "Cleanup input: no": a redacted export is never offered as
    // input to cleanup.
    document["cleanup_compatible"] = false;
    document["csv_path"] = path_or_null(options.csv_output);
    document["document_type"] = "kelvanor.disk-analysis.redacted-export-result";
    document["html_path"] = path_or_null(options.html_output);
    document["json_path"] = path_or_null(options.output);
    // This is the session id taken from the redacted export, so the source report's own id never
    // reaches the output.
    document["redacted_session_id"] = session;
    document["schema_version"] = "1.0";
    fmt::print(context.out, "{}\n", json::dump(document, json::Style::Pretty));
    return kelvanor::ok();
  }
  fmt::print(context.out, "Kelvanor Disk Analyzer — privacy-safe export\n");
  fmt::print(context.out, "  Redacted session: {}\n", escape_controls(session));
  if (options.output) fmt::print(context.out, "  JSON:           {}\n", escape_controls(*options.output));
  if (options.html_output) fmt::print(context.out, "  HTML:           {}\n", escape_controls(*options.html_output));
  if (options.csv_output) fmt::print(context.out, "  CSV:            {}\n", escape_controls(*options.csv_output));
  fmt::print(context.out, "  Cleanup input:  no\n");
  return kelvanor::ok();
}

}  // namespace

// Steps run in a fixed order: parse, require a source and at least one output, reject clashing
// paths, read the report, check that every output is new, redact once, write each output, record
// history, print. If a later write fails, files written before it stay on disk and the error is
// returned before history is recorded.
Result<void> run_disk_redact(CommandContext& context, Args args) {
  auto parsed = parse_command_options(
      args, kRedactRules, context.err,
      "Usage: kelvanor-core disk redact --report FULL.json [--output SHARE.json] [--html-output SHARE.html] "
      "[--csv-output SHARE.csv] [--format human|json]\n"
      "The source report is read-only; output files must not already exist.\n");
  if (!parsed) return parsed.error();
  // JSON result output is chosen only when --format is exactly "json"; leaving it out means human
  // text.
  const DiskRedactOptions options{parsed->value("--report"), parsed->value("--output"), parsed->value("--html-output"),
                                  parsed->value("--csv-output"), parsed->value("--format") == "json"};
  if (!options.report) return KelvanorError::Config("disk redact requires --report");
  // Outputs are always collected in JSON, HTML, CSV order, whatever the command-line order, which
  // also fixes which label appears first in a clash message.
  std::vector<Output> outputs;
  if (options.output) outputs.push_back({"JSON", *options.output});
  if (options.html_output) outputs.push_back({"HTML", *options.html_output});
  if (options.csv_output) outputs.push_back({"CSV", *options.csv_output});
  // A redact with no output at all is refused, since it would have nothing to write.
  if (outputs.empty()) return KelvanorError::Config("disk redact requires --output, --html-output, and/or --csv-output");

  // Kept apart before anything is read: a shareable copy must never land on the full report
  // it was made from, nor two outputs on one file.
  auto source = resolve_path_for_comparison(*options.report);
  // If the source path cannot be resolved, the command ends here before any file is read or
  // created.
  if (!source) return source.error();
  // Outputs that already passed the checks, compared by resolved path; with at most three outputs
  // the nested loop stays tiny.
  std::vector<std::pair<std::string_view, fs::path>> accepted;
  for (const Output& output : outputs) {
    auto comparable = resolve_path_for_comparison(output.path);
    if (!comparable) return comparable.error();
    // For example, "--report full.json --output ./full.json" resolves both to one path and fails
    // with the JSON label.
    if (*comparable == *source) {
      return KelvanorError::Config(fmt::format("redacted {} output must not overwrite the source report", output.label));
    }
    // For example, "--output x --csv-output x": the CSV entry meets the accepted JSON entry and
    // the message reads "CSV and JSON redacted outputs must use different paths".
    for (const auto& [label, earlier] : accepted) {
      if (*comparable == earlier) {
        return KelvanorError::Config(
            fmt::format("{} and {} redacted outputs must use different paths", output.label, label));
      }
    }
    // The resolved path is moved because comparable is not used again in this iteration.
    accepted.emplace_back(output.label, std::move(*comparable));
  }

  // The report is read only after the path checks pass, so a clashing command costs no read.
  auto report = json_input::read_json_file<models::AnalysisReport>(*options.report, json_input::kDiskAnalysisReport);
  if (!report) return report.error();
  // Every output is checked before anything is written, so one existing file stops the run with
  // none of the outputs created.
  for (const Output& output : outputs) {
    // Gives messages such as "redacted HTML output".
    const std::string label = fmt::format("redacted {} output", output.label);
    if (auto fresh = ensure_new_disk_artifact(output.path, label); !fresh) return fresh.error();
  }

  // A fresh redactor: aliases are never shared between runs.
  const privacy::RedactedAnalysisExport exported = privacy::ReportRedactor().redact_report(*report);
  // The JSON output serialises the redacted export itself.
  if (options.output) {
    if (auto written = write_new_json_file(*options.output, exported); !written) return written.error();
  }
  if (options.html_output) {
    // The HTML is rendered from the redacted export, not from the source report, so only redacted
    // values reach the page.
    if (auto written = write_new_text_file(*options.html_output, report_pages::render_redacted_html(exported)); !written) {
      return written.error();
    }
  }
  if (options.csv_output) {
    // The CSV table is also built from the redacted export.
    const std::string table = report_pages::render_redacted_candidates_csv(exported);
    if (auto written = write_new_text_file(*options.csv_output, table); !written) return written.error();
  }
  // A history failure is reported on context.err and does not fail the command; the outputs are
  // already written by this point.
  record_disk_history_best_effort(
      [&](history::DiskHistoryStore& store) {
        return store.record_privacy_export(*report, options.output, options.html_output, options.csv_output);
      },
      context.err);
  // The printed session is the redacted one, the same id the written outputs carry.
  return print_result(context, options, exported.report.session_id);
}

}  // namespace kelvanor_core
