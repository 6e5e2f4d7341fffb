// "persistence": the read-only autostart audit of this machine, or of the folders named with
// "--path".
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "audit/persistence.hpp"
#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "main/commands.hpp"
#include "main/options.hpp"
#include "main/subcommands.hpp"

namespace kelvanor_core {
namespace {

namespace persistence = kelvanor::audit::persistence;
using kelvanor::common::text::escape_controls;
using kelvanor::platform::utf8::path_to_utf8_lossy;

constexpr OptionSpec kAuditOptions[] = {{"--json"}, {"--path", Value::Required, Repeat::Append}};
constexpr OptionRules kAuditRules{.options = kAuditOptions, .unknown_option = "Unknown persistence audit option: {}"};

// Nothing is found under that name, following links (a dangling link counts as missing).
bool does_not_exist(const std::filesystem::path& folder) {
  auto info = kelvanor::platform::files::stat_follow(folder);
  if (info) return false;
  const auto* io = info.error().io_error();
  return io != nullptr && (io->kind() == kelvanor::common::error::IoErrorKind::NotFound ||
                           io->kind() == kelvanor::common::error::IoErrorKind::NotADirectory);
}

void print_text(std::FILE* out, const persistence::PersistenceAuditReport& report) {
  fmt::print(out, "🔎 Persistence audit — read only\n");
  fmt::print(out, "   Inspected entries: {}\n", report.inspected_items);
  fmt::print(out, "   Findings for review: {}\n", report.findings.size());
  for (const auto& finding : report.findings) {
    // Paths and texts come from the audited folders: a name must not drive the terminal.
    fmt::print(out, "   [{}] {} — {}\n", kelvanor::common::ascii::to_upper(finding.severity),
               escape_controls(finding.path), escape_controls(finding.reason));
  }
  if (report.findings.empty()) fmt::print(out, "   No configured review rules matched.\n");
  if (!report.is_complete) {
    fmt::print(out, "   Partial audit: {} item(s) were skipped.\n", report.errors.size());
    for (const auto& error : report.errors) fmt::print(out, "   ⚠️  {}\n", escape_controls(error));
  }
  fmt::print(out, "   No files, settings, or startup entries were changed.\n");
}

Result<void> audit(NoEngine&, const SubcommandCall& call) {
  auto parsed = parse_options(call.rest, kAuditRules);
  if (!parsed) return parsed.error();

  std::vector<std::filesystem::path> folders;
  for (const auto& value : parsed->values("--path")) folders.emplace_back(value);
  // A folder the user named that is not there is a mistake to report, not an audit that
  // found nothing: the report is printed as for any folder, and the command fails after it.
  std::optional<std::filesystem::path> missing;
  for (const auto& folder : folders) {
    if (!missing && does_not_exist(folder)) missing = folder;
  }
  const auto report = folders.empty() ? persistence::PersistenceAuditor::audit_default()
                                      : persistence::PersistenceAuditor::audit_paths(folders);

  if (parsed->has("--json")) {
    auto json = persistence::to_compact_json(report);
    if (!json) return json.error();
    fmt::print(call.context.out, "{}\n", *json);
  } else {
    print_text(call.context.out, report);
  }
  if (missing) {
    return target_not_found(path_to_utf8_lossy(*missing));
  }
  return kelvanor::ok();
}

constexpr Subcommand<NoEngine> kPersistenceSubcommands[] = {{"audit", audit}};
constexpr SubcommandFamily<NoEngine> kPersistence{
    kPersistenceSubcommands,
    "Persistence audit commands:\n"
    "  audit [--path <directory>]... [--json]\n"
    "  Reads conventional autostart folders by default; it never changes them.\n"};

}  // namespace

Result<void> run_persistence_command(CommandContext& context) {
  NoEngine none;
  return run_subcommand(context, kPersistence, none);
}

}  // namespace kelvanor_core
