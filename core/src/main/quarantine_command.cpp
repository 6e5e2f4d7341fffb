// The "quarantine" command: the operator's window onto the quarantine store.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"
#include "base/text.hpp"
#include "main/commands.hpp"
#include "main/subcommands.hpp"
#include "quarantine/manager.hpp"
#include "quarantine/reconcile.hpp"

namespace kelvanor_core {
namespace {

using kelvanor::quarantine::manager::Quarantine;
using kelvanor::quarantine::manager::QuarantineReconciliationReport;

// The family listing for the quarantine commands, handed to kQuarantine below; it names the same
// six words as kSubcommands.
constexpr std::string_view kListing =
    "📦 Quarantine Subcommands:\n"
    "   list [--json]      — List quarantined items\n"
    "   status [--json]    — Read-only transaction inspection\n"
    "   reconcile [--json] — Repair safe interrupted states\n"
    "   restore <item-id>  — Restore an item safely\n"
    "   delete <item-id>   — Permanently delete an item\n"
    "   purge              — Empty quarantine\n";

// A member of an item as the list shows it: its string value with control characters
// escaped (names come from the files), "?" when missing or not a string.
std::string member_text(const nlohmann::json& item, const char* key) {
  // A member that is absent or not a string, such as a numeric id 7, shows as "?" rather than
  // failing the listing.
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? kelvanor::common::text::escape_controls(it->get<std::string>())
                                             : std::string("?");
}

// A listing error returns before any output. With --json the whole item list is dumped as one JSON
// value, so an empty store prints its JSON form rather than the empty banner.
Result<void> print_list(Quarantine& store, const SubcommandCall& call) {
  std::FILE* out = call.context.out;
  auto items = store.list();
  if (!items) return items.error();
  if (call.json) {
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

// Shared by status and reconcile: the store call has already run and its Result is passed in, so
// an error returns here before any output. The JSON document is the same for both, and only the
// text line depends on repair.
Result<void> print_report(const SubcommandCall& call, const Result<QuarantineReconciliationReport>& report,
                          bool repair) {
  std::FILE* out = call.context.out;
  if (!report) return report.error();
  if (call.json) {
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

// Passes repair false so the text line shows committed, pending, corrupt and legacy counts.
Result<void> print_status(Quarantine& store, const SubcommandCall& call) {
  return print_report(call, store.inspect_reconciliation(), false);
}

// Passes repair true so the text line reports repaired, still-pending and corrupt counts from the
// store's reconcile run.
Result<void> reconcile(Quarantine& store, const SubcommandCall& call) {
  return print_report(call, store.reconcile(), true);
}

// The operand is the item id, declared Required with a usage text in kSubcommands. The success
// line is printed only after restore_file succeeds; otherwise its error is returned with nothing
// printed here.
Result<void> restore(Quarantine& store, const SubcommandCall& call) {
  if (auto restored = store.restore_file(*call.operand); !restored) return restored.error();
  fmt::print(call.context.out, "♻️ Quarantine item restored\n");
  return kelvanor::ok();
}

// Same pattern as restore: the line is printed only after delete_item succeeds.
Result<void> delete_item(Quarantine& store, const SubcommandCall& call) {
  if (auto deleted = store.delete_item(*call.operand); !deleted) return deleted.error();
  fmt::print(call.context.out, "🗑️ Quarantine item deleted\n");
  return kelvanor::ok();
}

// Takes no operand; the line is printed only when purge succeeds.
Result<void> purge(Quarantine& store, const SubcommandCall& call) {
  if (auto purged = store.purge(); !purged) return purged.error();
  fmt::print(call.context.out, "🗑️ Quarantine purged\n");
  return kelvanor::ok();
}

constexpr Subcommand<Quarantine> kSubcommands[] = {
    {"list", print_list},
    {"status", print_status},
    {"reconcile", reconcile},
    {"restore", restore, Operand::Required, WhenMissing::Fail, "Usage: kelvanor-core quarantine restore <item-id>"},
    {"delete", delete_item, Operand::Required, WhenMissing::Fail, "Usage: kelvanor-core quarantine delete <item-id>"},
    {"purge", purge},
};
constexpr SubcommandFamily<Quarantine> kQuarantine{kSubcommands, kListing, JsonFlag::Anywhere};

}  // namespace

Result<void> run_quarantine_command(CommandContext& context) {
  // Opened (its folder created when it can) before the sub-command is looked at.
  Quarantine store(context.data_dir / "quarantine");
  // The store lives only for this call and is handed by reference to whichever handler the table
  // selects.
  return run_subcommand(context, kQuarantine, store);
}

}  // namespace kelvanor_core
