// "disk apply", "disk rollback" and "disk purge": the only disk commands that change user
// files, each acting on a sealed document with that document's exact token.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json_writer.hpp"
#include "base/text.hpp"
#include "disk_analyzer/cleanup/apply.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/cleanup/purge.hpp"
#include "disk_analyzer/cleanup/rollback.hpp"
#include "disk_analyzer/cleanup_report.hpp"
#include "main/commands.hpp"
#include "main/disk_cleanup.hpp"
#include "main/disk_history.hpp"
#include "main/disk_output.hpp"
#include "main/options.hpp"
#include "main/subcommands.hpp"

namespace kelvanor_core {

namespace {

namespace fs = std::filesystem;
namespace cleanup = kelvanor::disk_analyzer::cleanup;
namespace history = kelvanor::disk_analyzer::history;
namespace pages = kelvanor::disk_analyzer::cleanup_report;
using kelvanor::common::text::escape_controls;

// Uses parse_decimal's default bound; run_disk_apply parses the text again the same way, so an
// accepted value dereferences there.
bool is_number(std::string_view value) { return parse_decimal(value).has_value(); }
bool is_format(std::string_view value) { return value == "human" || value == "json"; }

constexpr OptionSpec kFormat{
    .name = "--format", .value = Value::Required, .accepts = is_format, .invalid_value = "invalid disk output format: {}"};

// Apply has no --output: its JSON record is the journal, whose path comes from --journal or a
// default.
constexpr OptionSpec kApplyOptions[] = {
    {.name = "--plan", .value = Value::Required},
    {.name = "--confirm", .value = Value::Required},
    {.name = "--journal", .value = Value::Required},
    {.name = "--html-output", .value = Value::Required},
    {.name = "--retention-days",
     .value = Value::Required,
     .accepts = is_number,
     .invalid_value = "invalid --retention-days value: {}"},
    kFormat,
};
constexpr OptionSpec kRollbackOptions[] = {
    {.name = "--journal", .value = Value::Required}, {.name = "--confirm", .value = Value::Required},
    {.name = "--output", .value = Value::Required},  {.name = "--html-output", .value = Value::Required},
    kFormat,
};
// --acknowledge-permanent-delete takes no value; it is read only as present or absent with has.
constexpr OptionSpec kPurgeOptions[] = {
    {.name = "--journal", .value = Value::Required}, {.name = "--confirm", .value = Value::Required},
    {.name = "--acknowledge-permanent-delete"},       {.name = "--output", .value = Value::Required},
    {.name = "--html-output", .value = Value::Required},
    kFormat,
};

// Parses, and prints the usage for a help word.
Result<ParsedOptions> parse(CommandContext& context, Args args, const OptionRules& rules, std::string_view usage) {
  return parse_command_options(args, rules, context.err, usage);
}

// Document needs a serialize(sink) returning a Result, as the journal and both reports do. The
// whole text is built before printing, so a serialize failure prints nothing.
template <class Document>
Result<void> print_pretty(std::FILE* out, const Document& document) {
  std::string text;
  kelvanor::common::json::StringSink sink(text);
  if (auto written = document.serialize(sink); !written) return written.error();
  fmt::print(out, "{}\n", text);
  return kelvanor::ok();
}

// Writes the page of a finished operation; its JSON document is the record, so a page that
// cannot be written only warns. Returns the path when the page was written.
std::optional<std::string> write_page(CommandContext& context, const std::optional<std::string>& path,
                                      const std::string& page, std::string_view warning) {
  // No requested page means no write and no path for the history.
  if (!path) return std::nullopt;
  // A failed write only prints the warning prefix and the escaped error, and returns nullopt, so
  // history records only pages that exist.
  if (auto written = write_new_text_file(*path, page); !written) {
    fmt::print(context.err, "{}{}\n", warning, escape_controls(written.error().display()));
    return std::nullopt;
  }
  return path;
}

// The rollback and purge lines print only when something went to Recovery, and the Trash hint only
// when something went to Trash. For example, 0 to Recovery and 3 to Trash prints the Trash hint
// but no tokens.
void print_execution(std::FILE* out, const cleanup::CleanupExecutionReport& journal, const std::string& journal_path,
                     const std::optional<std::string>& html) {
  fmt::print(out, "Kelvanor Disk Cleanup — execution report\n");
  fmt::print(out, "  Status:        {}\n", cleanup::display_name(journal.status));
  fmt::print(out, "  Planned:       {}\n", journal.planned_count);
  fmt::print(out, "  Moved:         {}\n", journal.moved_count);
  fmt::print(out, "  To Recovery:   {}\n", journal.moved_to_recovery_count);
  fmt::print(out, "  To Trash:      {}\n", journal.moved_to_trash_count);
  fmt::print(out, "  Stale:         {}\n", journal.stale_count);
  fmt::print(out, "  Failed:        {}\n", journal.failed_count);
  fmt::print(out, "  Open files:    {}\n", journal.open_file_count);
  fmt::print(out, "  Open unknown:  {}\n", journal.open_file_unknown_count);
  // Recovery bytes are kept separate from Trash bytes because neither is shown as space already
  // reclaimed.
  fmt::print(out, "  Recovery bytes: {} (space is not reported as reclaimed)\n", journal.moved_to_recovery_bytes);
  fmt::print(out, "  Trash bytes:    {} (space is reclaimed only after the OS Trash is emptied)\n",
             journal.moved_to_trash_bytes);
  fmt::print(out, "  Journal:       {}\n", escape_controls(journal_path));
  if (html) fmt::print(out, "  HTML audit:    {}\n", escape_controls(*html));
  if (journal.moved_to_recovery_count != 0) {
    fmt::print(out, "  Rollback:      {}\n", escape_controls(journal.rollback_token));
    fmt::print(out, "  Purge after:   {}\n", escape_controls(journal.purge_available_at));
    fmt::print(out, "  Purge token:   {}\n", escape_controls(journal.purge_token));
  }
  if (journal.moved_to_trash_count != 0) fmt::print(out, "  Trash restore: use the operating system Trash / Recycle Bin\n");
  fmt::print(out, "  No file was permanently deleted by Kelvanor.\n");
}

// The report path printed is the JSON output, which was written before printing.
void print_rollback(std::FILE* out, const cleanup::CleanupRollbackReport& report, const std::string& path,
                    const std::optional<std::string>& html) {
  fmt::print(out, "Kelvanor Disk Cleanup — rollback report\n");
  fmt::print(out, "  Status:        {}\n", cleanup::display_name(report.status));
  fmt::print(out, "  Restored:      {}\n", report.restored_count);
  fmt::print(out, "  Skipped:       {}\n", report.stale_count);
  fmt::print(out, "  Failed:        {}\n", report.failed_count);
  fmt::print(out, "  Report:        {}\n", escape_controls(path));
  if (html) fmt::print(out, "  HTML audit:    {}\n", escape_controls(*html));
  fmt::print(out, "  Existing files were never overwritten.\n");
}

// Deleted bytes are what the library removed; observed gain is a separate reported figure, so the
// two can differ.
void print_purge(std::FILE* out, const cleanup::CleanupPurgeReport& report, const std::string& path,
                 const std::optional<std::string>& html) {
  fmt::print(out, "Kelvanor Disk Cleanup — permanent purge report\n");
  fmt::print(out, "  Status:        {}\n", cleanup::display_name(report.status));
  fmt::print(out, "  Deleted:       {}\n", report.deleted_count);
  fmt::print(out, "  Reconciled:    {}\n", report.reconciled_count);
  fmt::print(out, "  Stale:         {}\n", report.stale_count);
  fmt::print(out, "  Failed:        {}\n", report.failed_count);
  fmt::print(out, "  Deleted bytes: {}\n", report.permanently_deleted_bytes);
  fmt::print(out, "  Observed gain: {} bytes\n", report.observed_reclaimed_bytes);
  fmt::print(out, "  Report:        {}\n", escape_controls(path));
  if (html) fmt::print(out, "  HTML audit:    {}\n", escape_controls(*html));
  fmt::print(out, "  Successfully purged Recovery files cannot be restored.\n");
}

// What rollback and purge differ in.
struct JournalCommand {
  std::string_view default_suffix;  // of the JSON output, appended to the whole journal path
  // Passed to ensure_new_disk_artifact to name the JSON output in its errors.
  std::string_view json_label;
  std::string_view json_must_differ;
  std::string_view html_label;
  std::string_view html_must_differ;
  // Prefix put before the escaped write error when the page fails; the command still succeeds.
  std::string_view html_warning;
};

// For example, journal "a.execution.json" gets the default report
// "a.execution.json.rollback.json".
constexpr JournalCommand kRollback{
    ".rollback.json",
    "rollback JSON output",
    "rollback JSON output must differ from the execution journal",
    "rollback HTML output",
    "rollback HTML output must differ from the journal and JSON output",
    "warning: rollback completed and its JSON report is authoritative, but HTML output could not be written: ",
};
constexpr JournalCommand kPurge{
    ".purge.json",
    "purge JSON output",
    "purge JSON output must differ from the execution journal",
    "purge HTML output",
    "purge HTML output must differ from the journal and JSON output",
    "warning: permanent purge completed and its JSON report is authoritative, but HTML output could not be written: ",
};

// The outputs of rollback or purge, tested before the library is called.
struct JournalOutputs {
  // Always holds a path: either --output or the journal path plus the default suffix.
  std::string json;
  std::optional<std::string> html;
};

// All checks run before the library acts, so a refused output changes no file. The JSON must
// differ from the journal in resolved form, and the HTML from both the journal and the JSON. Each
// output must also pass ensure_new_disk_artifact.
Result<JournalOutputs> prepare_outputs(const JournalCommand& command, const std::string& journal,
                                       const ParsedOptions& parsed) {
  JournalOutputs outputs{parsed.value("--output").value_or(journal + std::string(command.default_suffix)),
                         parsed.value("--html-output")};
  auto journal_path = resolve_path_for_comparison(journal);
  if (!journal_path) return journal_path.error();
  auto json_path = resolve_path_for_comparison(outputs.json);
  if (!json_path) return json_path.error();
  if (*json_path == *journal_path) return KelvanorError::Config(std::string(command.json_must_differ));
  if (auto fresh = ensure_new_disk_artifact(outputs.json, command.json_label); !fresh) return fresh.error();
  if (outputs.html) {
    auto html_path = resolve_path_for_comparison(*outputs.html);
    if (!html_path) return html_path.error();
    if (*html_path == *journal_path || *html_path == *json_path) {
      return KelvanorError::Config(std::string(command.html_must_differ));
    }
    if (auto fresh = ensure_new_disk_artifact(*outputs.html, command.html_label); !fresh) return fresh.error();
  }
  return outputs;
}

}  // namespace

// Each warning from the fallback read is printed escaped on err as its own line, and the read goes
// on.
Result<cleanup::CleanupExecutionReport> read_cleanup_journal(std::string_view path, std::FILE* err) {
  // A warning names the journal and its snapshot: user paths.
  return cleanup::read_execution_with_fallback(
      fs::path(path), [err](std::string_view warning) { fmt::print(err, "{}\n", escape_controls(warning)); });
}

// Runs in order: require plan and token, read the plan, choose the journal path, check the HTML
// path, execute, write the page, record history, then print. Every refusal before execution leaves
// the files unchanged.
Result<void> run_disk_apply(CommandContext& context, Args args) {
  static constexpr OptionRules kRules{
      .options = kApplyOptions, .unknown_option = "unknown disk apply option: {}", .help = true};
  auto parsed = parse(context, args, kRules,
                      "Usage: kelvanor-core disk apply --plan FILE --confirm TOKEN [--journal FILE] [--html-output "
                      "FILE] [--retention-days N]\n"
                      "This command uses the destination fixed in the plan; it never permanently deletes files.\n");
  if (!parsed) return parsed.error();
  const auto plan_path = parsed->value("--plan");
  if (!plan_path) return KelvanorError::Config("disk apply requires --plan");
  const auto token = parsed->value("--confirm");
  if (!token) return KelvanorError::Config("disk apply requires the plan's exact --confirm token; no files changed");
  // Without the option, the library's kDefaultRetentionDays is used; an accepted value always
  // parses here.
  const uint64_t retention =
      parsed->value("--retention-days") ? *parse_decimal(*parsed->value("--retention-days")) : cleanup::kDefaultRetentionDays;
  const auto html_output = parsed->value("--html-output");

  auto plan = cleanup::read_cleanup_plan_file(*plan_path);
  if (!plan) return plan.error();
  // A fixed default next to the plan: applying the same plan twice meets the first journal
  // and is refused before any file moves.
  const std::string journal_path = parsed->value("--journal").value_or(*plan_path + ".execution.json");
  // The HTML page may not resolve to the plan or to the journal; both comparisons are made before
  // any file moves.
  if (html_output) {
    auto html = resolve_path_for_comparison(*html_output);
    if (!html) return html.error();
    auto plan_comparable = resolve_path_for_comparison(*plan_path);
    if (!plan_comparable) return plan_comparable.error();
    constexpr std::string_view kMustDiffer = "cleanup execution HTML path must differ from the plan and journal";
    if (*html == *plan_comparable) return KelvanorError::Config(std::string(kMustDiffer));
    auto journal_comparable = resolve_path_for_comparison(journal_path);
    if (!journal_comparable) return journal_comparable.error();
    if (*html == *journal_comparable) return KelvanorError::Config(std::string(kMustDiffer));
    // Looked at without following a link: a planted link is refused, never written through.
    if (auto fresh = ensure_new_disk_artifact(*html_output, "cleanup execution HTML output"); !fresh) {
      return fresh.error();
    }
  }

  // The token and journal path go to the library unchanged; a failure returns before any page or
  // history is written.
  auto journal = cleanup::execute_cleanup_plan_with_retention(*plan, *token, journal_path, retention);
  if (!journal) return journal.error();

  std::optional<std::string> html_written;
  if (html_output) {
    html_written = write_page(context, html_output, pages::render_cleanup_execution_html(*journal),
                              "warning: cleanup completed and the JSON journal is authoritative, but HTML output "
                              "could not be written: ");
  }
  // Recorded after the journal is final; the history never decides anything about it.
  record_disk_history_best_effort(
      [&](history::DiskHistoryStore& store) { return store.record_execution(*journal, journal_path, html_written); },
      context.err);
  // In the JSON form the final journal is printed as pretty JSON instead of the human report.
  if (parsed->value("--format") == "json") return print_pretty(context.out, *journal);
  print_execution(context.out, *journal, journal_path, html_output);
  return kelvanor::ok();
}

Result<void> run_disk_rollback(CommandContext& context, Args args) {
  static constexpr OptionRules kRules{
      .options = kRollbackOptions, .unknown_option = "unknown disk rollback option: {}", .help = true};
  auto parsed = parse(context, args, kRules,
                      "Usage: kelvanor-core disk rollback --journal FILE --confirm TOKEN [--output FILE] "
                      "[--html-output FILE]\n"
                      "Rollback never overwrites an occupied original path.\n");
  if (!parsed) return parsed.error();
  const auto journal_path = parsed->value("--journal");
  if (!journal_path) return KelvanorError::Config("disk rollback requires --journal");
  const auto token = parsed->value("--confirm");
  if (!token) return KelvanorError::Config("disk rollback requires --confirm");

  // The journal is read, with its snapshot fallback, before the outputs are checked, so an
  // unreadable journal is reported first.
  auto journal = read_cleanup_journal(*journal_path, context.err);
  if (!journal) return journal.error();
  auto outputs = prepare_outputs(kRollback, *journal_path, *parsed);
  if (!outputs) return outputs.error();

  // Token checking and restoring are done by the library; nothing earlier in this function touches
  // user files.
  auto report = cleanup::rollback_cleanup_execution(*journal, *token, *journal_path);
  if (!report) return report.error();
  // Unlike the page, the JSON report is the record, so failing to write it fails the command.
  if (auto written = write_new_json_file(outputs->json, *report); !written) return written.error();
  std::optional<std::string> html_written;
  if (outputs->html) {
    html_written =
        write_page(context, outputs->html, pages::render_cleanup_rollback_html(*report), kRollback.html_warning);
  }
  // Recorded with the report path and only a page that was actually written.
  record_disk_history_best_effort(
      [&](history::DiskHistoryStore& store) { return store.record_rollback(*report, outputs->json, html_written); },
      context.err);
  if (parsed->value("--format") == "json") return print_pretty(context.out, *report);
  print_rollback(context.out, *report, outputs->json, outputs->html);
  return kelvanor::ok();
}

// Same shape as rollback: read the journal, prepare the outputs, call the library, write JSON,
// write the page, record, print.
Result<void> run_disk_purge(CommandContext& context, Args args) {
  static constexpr OptionRules kRules{
      .options = kPurgeOptions, .unknown_option = "unknown disk purge option: {}", .help = true};
  auto parsed = parse(context, args, kRules,
                      "Usage: kelvanor-core disk purge --journal FILE --confirm PURGE-TOKEN "
                      "--acknowledge-permanent-delete [--output FILE] [--html-output FILE]\n"
                      "Retention must have expired. Purge permanently deletes only revalidated Recovery files.\n");
  if (!parsed) return parsed.error();
  const auto journal_path = parsed->value("--journal");
  if (!journal_path) return KelvanorError::Config("disk purge requires --journal");
  const auto token = parsed->value("--confirm");
  if (!token) return KelvanorError::Config("disk purge requires --confirm");

  auto journal = read_cleanup_journal(*journal_path, context.err);
  if (!journal) return journal.error();
  auto outputs = prepare_outputs(kPurge, *journal_path, *parsed);
  if (!outputs) return outputs.error();

  // The acknowledgement is the library's to judge: without it the purge is refused there and
  // nothing changes.
  auto report = cleanup::purge_cleanup_execution(*journal, *token, parsed->has("--acknowledge-permanent-delete"),
                                                 *journal_path);
  if (!report) return report.error();
  // As with rollback, a JSON report that cannot be written fails the command, while a page only
  // warns.
  if (auto written = write_new_json_file(outputs->json, *report); !written) return written.error();
  std::optional<std::string> html_written;
  if (outputs->html) {
    html_written = write_page(context, outputs->html, pages::render_cleanup_purge_html(*report), kPurge.html_warning);
  }
  // The history row names the purge report and any written page; a history failure only warns.
  record_disk_history_best_effort(
      [&](history::DiskHistoryStore& store) { return store.record_purge(*report, outputs->json, html_written); },
      context.err);
  if (parsed->value("--format") == "json") return print_pretty(context.out, *report);
  print_purge(context.out, *report, outputs->json, outputs->html);
  return kelvanor::ok();
}

}  // namespace kelvanor_core
