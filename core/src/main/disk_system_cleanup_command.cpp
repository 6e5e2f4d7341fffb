// "disk system-cleanup": list, inspect, plan, apply and status of the allow-listed system
// cleanup (main/disk_system_cleanup.hpp).
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "disk_analyzer/history.hpp"
#include "disk_analyzer/system_cleanup/adapters.hpp"
#include "disk_analyzer/system_cleanup/execute.hpp"
#include "disk_analyzer/system_cleanup/seal.hpp"
#include "main/commands.hpp"
#include "main/disk_history.hpp"
#include "main/disk_output.hpp"
#include "main/disk_system_cleanup.hpp"
#include "main/options.hpp"
#include "main/subcommands.hpp"

namespace kelvanor_core {

namespace {

namespace sc = kelvanor::disk_analyzer::system_cleanup;
namespace history = kelvanor::disk_analyzer::history;
using kelvanor::common::text::escape_controls;

// Shared usage text: top-level help prints it and succeeds, while each sub-command's -h or --help
// prints it through parse.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  kelvanor-core disk system-cleanup list [--format human|json]\n"
    "  kelvanor-core disk system-cleanup inspect [--format human|json]\n"
    "  kelvanor-core disk system-cleanup plan --adapter ID --output PLAN [--format human|json]\n"
    "  kelvanor-core disk system-cleanup apply --plan PLAN --confirm TOKEN --journal JOURNAL [--format human|json]\n"
    "  kelvanor-core disk system-cleanup status --journal JOURNAL [--record-history] [--format human|json]\n"
    "list, inspect, plan and plain status are read-only; apply alone invokes the fixed native provider command.\n"
    "status --record-history only verifies and records an existing journal; it never runs or retries the provider.\n";

// Used by both list and inspect when there is nothing to show; the loops that follow then print
// nothing.
constexpr std::string_view kNoAdapters = "  No allowlisted adapters are defined for this platform.\n";

bool is_format(std::string_view value) { return value == "human" || value == "json"; }

// One --format spec shared by all five sub-commands; list and inspect accept nothing else.
constexpr OptionSpec kFormat{
    .name = "--format", .value = Value::Required, .accepts = is_format, .invalid_value = "invalid disk output format: {}"};
constexpr OptionSpec kFormatOnly[] = {kFormat};
constexpr OptionSpec kPlanOptions[] = {{.name = "--adapter", .value = Value::Required},
                                       {.name = "--output", .value = Value::Required},
                                       kFormat};
constexpr OptionSpec kApplyOptions[] = {{.name = "--plan", .value = Value::Required},
                                        {.name = "--confirm", .value = Value::Required},
                                        {.name = "--journal", .value = Value::Required},
                                        kFormat};
// --record-history has no value setting, so it is a bare flag that run_status tests with has().
constexpr OptionSpec kStatusOptions[] = {{.name = "--journal", .value = Value::Required},
                                         {.name = "--record-history"},
                                         kFormat};

// The options of one sub-command; help prints the usage and ends with "help requested".
Result<ParsedOptions> parse(Args args, std::span<const OptionSpec> options, std::string_view unknown,
                            std::FILE* err) {
  // unknown is a format string whose {} the parser fills with the offending word; help always uses
  // the shared kUsage.
  return parse_command_options(args, OptionRules{.options = options, .unknown_option = unknown, .help = true}, err,
                               kUsage);
}

// A missing --format means human output.
bool wants_json(const ParsedOptions& parsed) { return parsed.value("--format") == "json"; }

// Joins with single spaces and adds no quoting, so {"a", "b c"} and {"a", "b", "c"} both print as
// "a b c".
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Takes the serialiser's Result so a failure becomes the command's error and nothing is printed.
Result<void> print_pretty(std::FILE* out, const Result<std::string>& text) {
  if (!text) return text.error();
  fmt::print(out, "{}\n", *text);
  return kelvanor::ok();
}

// Builds the capabilities document from the host and prints it either as JSON or as one block per
// adapter, with the detail and command preview escaped.
Result<void> run_list(const sc::Host& host, const SubcommandCall& call) {
  CommandContext& context = call.context;
  const Args args = call.rest;
  auto format = parse_system_cleanup_format(args, "list", context.err);
  if (!format) return format.error();
  // Discovery only: this path never runs a provider command, which the closing line states.
  const sc::SystemCleanupCapabilities document = sc::system_cleanup_capabilities(host);
  std::FILE* out = context.out;
  if (*format == SystemCleanupFormat::Json) {
    fmt::print(out, "{}\n", sc::capabilities_to_pretty(document));
    return kelvanor::ok();
  }
  fmt::print(out, "Kelvanor Disk System Cleanup — built-in adapters\n");
  fmt::print(out, "  Platform:       {}\n", document.platform);
  if (document.adapters.empty()) fmt::print(out, "{}", kNoAdapters);
  for (const sc::SystemCleanupAdapterCapability& adapter : document.adapters) {
    fmt::print(out, "  {}: {} ({})\n", adapter.adapter_id, adapter.available ? "available" : "unavailable",
               adapter.provider);
    fmt::print(out, "      {}\n", escape_controls(adapter.detail));
    fmt::print(out, "      command: {}\n", escape_controls(joined(adapter.command_preview)));
  }
  fmt::print(out, "  Discovery is read-only; no native provider was executed.\n");
  return kelvanor::ok();
}

// Same shape as run_list, but over the read-only inspection items; the managed upper bound is
// shown only when the inspection produced one.
Result<void> run_inspect(const sc::Host& host, const SubcommandCall& call) {
  CommandContext& context = call.context;
  const Args args = call.rest;
  auto format = parse_system_cleanup_format(args, "inspect", context.err);
  if (!format) return format.error();
  const sc::SystemCleanupInspectionReport document = sc::inspect_system_cleanup(host);
  std::FILE* out = context.out;
  if (*format == SystemCleanupFormat::Json) {
    fmt::print(out, "{}\n", sc::inspection_to_pretty(document));
    return kelvanor::ok();
  }
  fmt::print(out, "Kelvanor Disk System Cleanup — read-only inspection\n");
  if (document.items.empty()) fmt::print(out, "{}", kNoAdapters);
  for (const sc::SystemCleanupInspectionItem& item : document.items) {
    fmt::print(out, "  {}: {}\n", item.adapter_id, sc::display_name(item.status));
    if (item.managed_bytes_upper_bound) {
      fmt::print(out, "      Managed upper bound: {} bytes\n", *item.managed_bytes_upper_bound);
    }
    fmt::print(out, "      {}\n", escape_controls(item.detail));
  }
  fmt::print(out, "  No system-managed data was changed.\n");
  return kelvanor::ok();
}

// A bare "plan" fails with the missing --adapter message without going through the parser.
Result<void> run_plan(const sc::Host& host, const SubcommandCall& call) {
  CommandContext& context = call.context;
  const Args args = call.rest;
  if (args.empty()) return KelvanorError::Config("system-cleanup plan requires --adapter");
  auto parsed = parse(args, kPlanOptions, "unknown disk system-cleanup plan option: {}", context.err);
  if (!parsed) return parsed.error();
  const auto adapter = parsed->value("--adapter");
  if (!adapter) return KelvanorError::Config("system-cleanup plan requires --adapter");
  const auto output = parsed->value("--output");
  if (!output) return KelvanorError::Config("system-cleanup plan requires --output");

  // The new plan is verified against the same host before it is written, so a plan that fails
  // verification never reaches a file.
  auto plan = sc::create_system_cleanup_plan(*adapter, host);
  if (!plan) return plan.error();
  if (auto verified = sc::verify_system_cleanup_plan(*plan, host); !verified) return verified.error();
  // The plan is written before history is recorded and before printing, so a later print failure
  // leaves the file in place.
  if (auto written = write_new_json_file(*output, *plan); !written) return written.error();
  record_disk_history_best_effort(
      [&](history::DiskHistoryStore& store) { return store.record_system_cleanup_plan(*plan, *output); },
      context.err);

  std::FILE* out = context.out;
  // In JSON mode the command's result is the serialiser's result.
  if (wants_json(*parsed)) return print_pretty(out, sc::plan_to_pretty(*plan));
  fmt::print(out, "Kelvanor Disk System Cleanup — immutable dry-run plan\n");
  fmt::print(out, "  Plan:          {}\n", plan->plan_id);
  fmt::print(out, "  Adapter:       {} ({})\n", plan->adapter_id, plan->provider);
  fmt::print(out, "  Expires:       {}\n", plan->expires_at);
  fmt::print(out, "  Command:       {} {}\n", escape_controls(plan->command.program),
             escape_controls(joined(plan->command.arguments)));
  fmt::print(out, "  Output:        {}\n", escape_controls(*output));
  // This token must be passed back unchanged as apply's --confirm.
  fmt::print(out, "  Confirmation:  {}\n", plan->confirmation_token);
  fmt::print(out, "  Warning:       {}\n", plan->warning);
  fmt::print(out, "  No system-managed data was changed.\n");
  return kelvanor::ok();
}

// Shared by apply and status so that both report a journal in the same way.
Result<void> print_journal(CommandContext& context, const sc::SystemCleanupExecutionReport& journal,
                           const std::string& journal_path, bool json) {
  if (json) return print_pretty(context.out, sc::execution_to_pretty(journal));
  print_system_cleanup_execution(journal, journal_path, context.out);
  return kelvanor::ok();
}

// Checks every option before touching a file, then reads the saved plan, verifies it again against
// the current host and hands it with the token and journal path to the executor. The executor is
// the only place a native command can start. History is recorded best-effort afterwards.
Result<void> run_apply(const sc::Host& host, const SubcommandCall& call) {
  CommandContext& context = call.context;
  const Args args = call.rest;
  if (args.empty()) return KelvanorError::Config("system-cleanup apply requires --plan");
  auto parsed = parse(args, kApplyOptions, "unknown disk system-cleanup apply option: {}", context.err);
  if (!parsed) return parsed.error();
  const auto plan_path = parsed->value("--plan");
  if (!plan_path) return KelvanorError::Config("system-cleanup apply requires --plan");
  const auto token = parsed->value("--confirm");
  if (!token) return KelvanorError::Config("system-cleanup apply requires the exact sealed --confirm token");
  const auto journal_path = parsed->value("--journal");
  // No plan has been read or run at this point, which the message promises.
  if (!journal_path) {
    return KelvanorError::Config("system-cleanup apply requires a new --journal path; no command was started");
  }

  auto plan = sc::read_system_cleanup_plan_file(*plan_path);
  if (!plan) return plan.error();
  // A saved plan is checked again at apply time against the host it will run on, not trusted from
  // when it was made.
  if (auto verified = sc::verify_system_cleanup_plan(*plan, host); !verified) return verified.error();
  // Checking the token, writing the journal and running the provider all happen inside the library
  // call.
  auto journal = sc::execute_system_cleanup_plan(*plan, *token, *journal_path, host);
  if (!journal) return journal.error();
  record_disk_history_best_effort(
      [&](history::DiskHistoryStore& store) { return store.record_system_cleanup_execution(*journal, *journal_path); },
      context.err);
  return print_journal(context, *journal, *journal_path, wants_json(*parsed));
}

// The host goes unused; the parameter only matches the signature of the sub-command table.
Result<void> run_status(const sc::Host&, const SubcommandCall& call) {
  CommandContext& context = call.context;
  const Args args = call.rest;
  if (args.empty()) return KelvanorError::Config("system-cleanup status requires --journal");
  auto parsed = parse(args, kStatusOptions, "unknown disk system-cleanup status option: {}", context.err);
  if (!parsed) return parsed.error();
  const auto journal_path = parsed->value("--journal");
  if (!journal_path) return KelvanorError::Config("system-cleanup status requires --journal");

  // The journal is read and verified before any history write, so a journal that fails
  // verification is never recorded.
  auto journal = sc::read_system_cleanup_execution_file(*journal_path);
  if (!journal) return journal.error();
  if (auto verified = sc::verify_system_cleanup_execution(*journal); !verified) return verified.error();
  // Unlike plan and apply, this opens the default store directly, so a failure to open or record
  // is returned as the command's error.
  if (parsed->has("--record-history")) {
    // Asked for explicitly, so a history that cannot take the row fails the command.
    auto store = history::DiskHistoryStore::open_default();
    if (!store) return store.error();
    if (auto recorded = store->record_system_cleanup_execution(*journal, *journal_path); !recorded) {
      return recorded.error();
    }
  }
  return print_journal(context, *journal, *journal_path, wants_json(*parsed));
}

// Every sub-command reads its own options; "apply" alone runs the native provider.
constexpr Subcommand<const sc::Host> kSubcommands[] = {
    {"list", run_list}, {"inspect", run_inspect}, {"plan", run_plan}, {"apply", run_apply}, {"status", run_status},
};

}  // namespace

// The doubled braces leave a literal {} for the parser to fill: "list" gives "unknown disk
// system-cleanup list option: {}".
Result<SystemCleanupFormat> parse_system_cleanup_format(Args args, std::string_view subcommand, std::FILE* err) {
  const std::string unknown = fmt::format("unknown disk system-cleanup {} option: {{}}", subcommand);
  auto parsed = parse(args, kFormatOnly, unknown, err);
  if (!parsed) return parsed.error();
  return wants_json(*parsed) ? SystemCleanupFormat::Json : SystemCleanupFormat::Human;
}

// Only the status word comes from code; the adapter, provider, path and message are escaped before
// printing.
void print_system_cleanup_execution(const sc::SystemCleanupExecutionReport& journal, std::string_view journal_path,
                                    std::FILE* out) {
  // Every text but the status word comes from a journal file that a user can edit.
  fmt::print(out, "Kelvanor Disk System Cleanup — execution report\n");
  fmt::print(out, "  Status:        {}\n", sc::display_name(journal.status));
  fmt::print(out, "  Adapter:       {} ({})\n", escape_controls(journal.adapter_id), escape_controls(journal.provider));
  fmt::print(out, "  Journal:       {}\n", escape_controls(journal_path));
  fmt::print(out, "  Message:       {}\n", escape_controls(journal.message));
  // The exit code line is printed only when the journal carries one.
  if (journal.exit_code) fmt::print(out, "  Exit code:     {}\n", *journal.exit_code);
  fmt::print(out, "  Rollback:      unavailable; the native provider owns its state\n");
}

// Runs against the operating system's own host.
Result<void> run_disk_system_cleanup(CommandContext& context, Args args) {
  return run_disk_system_cleanup(context, args, sc::Host::system());
}

Result<void> run_disk_system_cleanup(CommandContext& context, Args args, const sc::Host& host) {
  // Bare, "help", "-h" and "--help" at this level print the usage to standard error and succeed,
  // unlike help inside a sub-command.
  if (args.empty() || args.front() == "help" || args.front() == "-h" || args.front() == "--help") {
    fmt::print(context.err, "{}", kUsage);
    return kelvanor::ok();
  }
  // The first word selects the row; an unknown word becomes a Config error that names it.
  const auto* row = find_subcommand<const sc::Host>(kSubcommands, args.front());
  if (!row) return KelvanorError::Config(fmt::format("unknown disk system-cleanup command: {}", args.front()));
  // Only the words after the sub-command name are passed on, and each sub-command reads --format
  // through its own options.
  return run_subcommand_row(context, *row, args.subspan(1), JsonFlag::None, host);
}

}  // namespace kelvanor_core
