// The "disk" command family: the command word, its usage, and the dispatch to each command.
// Nothing here loads signatures or prints the banner: the family is dispatched before the
// data folder is settled.
#include <string_view>

#include <fmt/format.h>

#include "main/commands.hpp"
#include "main/disk_analyze.hpp"
#include "main/disk_cleanup.hpp"
#include "main/disk_history.hpp"
#include "main/disk_system_cleanup.hpp"

namespace kelvanor_core {

namespace {

// The usage text, printed on standard error when no command word is given or none matches; it
// lists the same ten words as kDiskCommands.
constexpr std::string_view kDiskUsage =
    "Disk analyzer commands:\n"
    "  analyze --depth <quick|standard|full>\n"
    "          --goal <report|safe|balanced|maximum|targeted>\n"
    "          [--path <path>]... [--format <human|json>]\n"
    "          [--events ndjson] [--report <file>] [--csv-report <file>]\n"
    "          [--redacted-report <file>] [--redacted-html-report <file>]\n"
    "          [--redacted-csv-report <file>]\n"
    "  redact --report <analysis.json> [--output <share.json>]\n"
    "         [--html-output <share.html>] [--csv-output <share.csv>]\n"
    "         [--format human|json]\n"
    "  plan --report <analysis.json> (--selection <json>|--recommended|--target-bytes N)\n"
    "       --output <plan.json> [--html-output <plan.html>]\n"
    "       [--destination recovery|trash]\n"
    "       [--recovery-root <absolute-path>]\n"
    "  apply --plan <plan.json> --confirm <token> [--journal <json>]\n"
    "        [--html-output <execution.html>]\n"
    "  rollback --journal <json> --confirm <token> [--output <json>]\n"
    "           [--html-output <rollback.html>]\n"
    "  purge --journal <json> --confirm <token>\n"
    "        --acknowledge-permanent-delete [--output <json>]\n"
    "        [--html-output <purge.html>]\n"
    "  reconcile --journal <json> [--output <json>]\n"
    "            [--html-output <reconciliation.html>] [--format human|json]\n"
    "  capabilities [--format human|json]\n"
    "  system-cleanup <list|inspect|plan|apply|status> [options]\n"
    "  history <list|show> [--limit N] [--kind KIND] [--format human|json]\n";

using DiskHandler = Result<void> (*)(CommandContext&, Args);

// One dispatch entry: a command word and the handler that receives the words after it.
struct DiskCommand {
  // Compared whole and byte for byte with the first argument, so "Analyze" or "analyse" matches
  // nothing and falls through to the usage.
  std::string_view word;
  DiskHandler run;
};

// The ten command words, matched whole and case-sensitively.
constexpr DiskCommand kDiskCommands[] = {
    {"analyze", run_disk_analyze},
    {"redact", run_disk_redact},
    {"plan", run_disk_plan},
    {"apply", run_disk_apply},
    {"rollback", run_disk_rollback},
    {"purge", run_disk_purge},
    {"reconcile", run_disk_reconcile_command},
    {"capabilities", run_disk_capabilities},
    {"system-cleanup", run_disk_system_cleanup},
    {"history", run_disk_history},
};

}  // namespace

// Dispatches on the first word and hands the handler the remaining words, without that word. For
// example, "plan --report a.json" passes "--report a.json" to run_disk_plan. The handler's result
// is returned unchanged.
Result<void> run_disk_command(CommandContext& context) {
  // With no words at all the loop is skipped, so front() is never called on an empty argument
  // list.
  if (!context.args.empty()) {
    for (const DiskCommand& command : kDiskCommands) {
      if (command.word == context.args.front()) return command.run(context, context.args.subspan(1));
    }
  }
  // A missing or unknown command word prints the usage and still returns success rather than an
  // error.
  fmt::print(context.err, "{}", kDiskUsage);
  return kelvanor::ok();
}

}  // namespace kelvanor_core
