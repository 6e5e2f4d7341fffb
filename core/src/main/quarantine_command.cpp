// The "quarantine" command: the operator's window onto the quarantine store.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"
#include "base/text.hpp"
#include "main/commands.hpp"
#include "quarantine/manager.hpp"
#include "quarantine/reconcile.hpp"

namespace kelvanor_core {
namespace {

using kelvanor::quarantine::manager::Quarantine;
using kelvanor::quarantine::manager::QuarantineReconciliationReport;

void print_subcommands(std::FILE* out) {
  fmt::print(out,
      "📦 Quarantine Subcommands:\n"
      "   list [--json]      — List quarantined items\n"
      "   status [--json]    — Read-only transaction inspection\n"
      "   reconcile [--json] — Repair safe interrupted states\n"
      "   restore <item-id>  — Restore an item safely\n"
      "   delete <item-id>   — Permanently delete an item\n"
      "   purge              — Empty quarantine\n");
}

// A member of an item as the list shows it: its string value with control characters
// escaped (names come from the files), "?" when missing or not a string.
std::string member_text(const nlohmann::json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? kelvanor::common::text::escape_controls(it->get<std::string>())
                                             : std::string("?");
}

Result<void> print_list(std::FILE* out, const Quarantine& store, bool json) {
  auto items = store.list();
  if (!items) return items.error();
  if (json) {
    fmt::print(out, "{}\n", kelvanor::common::json::dump(nlohmann::json(std::move(*items))));
    return kelvanor::ok();
  }
  if (items->empty()) {
    fmt::print(out, "📦 Quarantine is empty ✅\n");
    return kelvanor::ok();
  }
  fmt::print(out, "📦 Quarantined items ({}):\n", items->size());
  for (const auto& item : *items) {
    fmt::print(out, "   🔴 [{}] {} — {} (originally: {})\n", member_text(item, "id"), member_text(item, "threat_name"),
               member_text(item, "severity"), member_text(item, "original_path"));
  }
  return kelvanor::ok();
}

Result<void> print_report(std::FILE* out, const Result<QuarantineReconciliationReport>& report, bool json,
                          bool repair) {
  if (!report) return report.error();
  if (json) {
    auto text = kelvanor::quarantine::manager::reconciliation_report_json(*report);
    if (!text) return text.error();
    fmt::print(out, "{}\n", *text);
  } else if (repair) {
    fmt::print(out, "🛠️ Quarantine reconciliation: {} repaired, {} still pending, {} corrupt\n", report->repaired_entries,
               report->reconcile_required_entries, report->corrupt_entries);
  } else {
    fmt::print(out, "📋 Quarantine transaction status: {} committed, {} pending, {} corrupt, {} legacy\n",
               report->committed_entries, report->reconcile_required_entries, report->corrupt_entries,
               report->legacy_unjournaled_entries);
  }
  return kelvanor::ok();
}

}  // namespace

Result<void> run_quarantine_command(CommandContext& context) {
  const Args args = context.args;
  std::FILE* out = context.out;
  Quarantine store(context.data_dir / "quarantine");
  bool json = false;
  for (const auto& arg : args) json = json || arg == "--json";
  const std::string_view sub = args.empty() ? std::string_view{} : std::string_view(args[0]);

  if (sub == "list") return print_list(out, store, json);
  if (sub == "status") return print_report(out, store.inspect_reconciliation(), json, false);
  if (sub == "reconcile") return print_report(out, store.reconcile(), json, true);
  if (sub == "restore" || sub == "delete") {
    if (args.size() < 2) return KelvanorError::Config(fmt::format("Usage: kelvanor-core quarantine {} <item-id>", sub));
    if (sub == "restore") {
      if (auto restored = store.restore_file(args[1]); !restored) return restored.error();
      fmt::print(out, "♻️ Quarantine item restored\n");
    } else {
      if (auto deleted = store.delete_item(args[1]); !deleted) return deleted.error();
      fmt::print(out, "🗑️ Quarantine item deleted\n");
    }
    return kelvanor::ok();
  }
  if (sub == "purge") {
    if (auto purged = store.purge(); !purged) return purged.error();
    fmt::print(out, "🗑️ Quarantine purged\n");
    return kelvanor::ok();
  }
  print_subcommands(out);
  return kelvanor::ok();
}

}  // namespace kelvanor_core
