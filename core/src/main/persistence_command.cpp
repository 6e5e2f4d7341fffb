// "persistence": the read-only autostart audit of the folders named with "--path".
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "audit/persistence.hpp"
#include "base/text.hpp"
#include "main/commands.hpp"
#include "main/options.hpp"

namespace kelvanor_core {
namespace {

namespace persistence = kelvanor::audit::persistence;
using kelvanor::common::text::escape_controls;

constexpr OptionSpec kAuditOptions[] = {{"--json"}, {"--path", Value::Required, Repeat::Append}};
constexpr OptionRules kAuditRules{.options = kAuditOptions, .unknown_option = "Unknown persistence audit option: {}"};

// The severities are ASCII words.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void print_text(std::FILE* out, const persistence::PersistenceAuditReport& report) {
  fmt::print(out, "🔎 Persistence audit — read only\n");
  fmt::print(out, "   Inspected entries: {}\n", report.inspected_items);
  fmt::print(out, "   Findings for review: {}\n", report.findings.size());
  for (const auto& finding : report.findings) {
    // Paths and texts come from the audited folders: a name must not drive the terminal.
    fmt::print(out, "   [{}] {} — {}\n", upper(finding.severity),
               escape_controls(finding.path), escape_controls(finding.reason));
  }
  if (report.findings.empty()) fmt::print(out, "   No configured review rules matched.\n");
  if (!report.is_complete) {
    fmt::print(out, "   Partial audit: {} item(s) were skipped.\n", report.errors.size());
    for (const auto& error : report.errors) fmt::print(out, "   ⚠️  {}\n", escape_controls(error));
  }
  fmt::print(out, "   No files, settings, or startup entries were changed.\n");
}

}  // namespace

Result<void> run_persistence_command(CommandContext& context) {
  if (context.args.empty() || context.args.front() != "audit") {
    fmt::print(context.out,
               "Persistence audit commands:\n"
               "  audit [--path <directory>]... [--json]\n"
               "  Reads conventional autostart folders by default; it never changes them.\n");
    return kelvanor::ok();
  }
  auto parsed = parse_options(context.args.subspan(1), kAuditRules);
  if (!parsed) return parsed.error();

  std::vector<std::filesystem::path> folders;
  for (const auto& value : parsed->values("--path")) folders.emplace_back(value);
  if (folders.empty()) {
    // The registry, service, WMI and Defender readers behind the default audit are not part
    // of this build; an audit of only some of its locations would look complete when it is not.
    return KelvanorError::Unsupported("the default persistence audit is not available in this build");
  }
  const auto report = persistence::PersistenceAuditor::audit_paths(folders);

  if (parsed->has("--json")) {
    auto json = persistence::to_compact_json(report);
    if (!json) return json.error();
    fmt::print(context.out, "{}\n", *json);
  } else {
    print_text(context.out, report);
  }
  return kelvanor::ok();
}

}  // namespace kelvanor_core
