/*
 * Implements the "disk history" command and the history recording that the other disk commands
 * call. run_disk_history picks a sub-command word from a two-row table, using "list" when no word
 * is given. The list and show handlers parse the same option table and open the database named by
 * --db, or the default one. They then print rows as human text or as one pretty JSON document
 * carrying schema_version "1.0" and a type. record_disk_history_best_effort is the write side: it
 * always opens the default database and turns any failure into one warning line, so recording can
 * never fail a command.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_codec.hpp"
#include "common/json_writer.hpp"
#include "base/text.hpp"
#include "disk_analyzer/history_json.hpp"
#include "main/commands.hpp"
#include "main/disk_history.hpp"
#include "main/options.hpp"
#include "main/subcommands.hpp"

namespace kelvanor_core {

namespace {

namespace history = kelvanor::disk_analyzer::history;
namespace json = kelvanor::common::json;
using kelvanor::common::text::escape_controls;

// Row count passed to the store's list when --limit is absent.
constexpr size_t kDefaultLimit = 50;

// The same parse_decimal call with the same SIZE_MAX bound is repeated in list, so an accepted
// value there always parses and can be dereferenced.
bool is_limit(std::string_view value) { return parse_decimal(value, SIZE_MAX).has_value(); }
// The kind word is parsed again in list; accepting it here means that second parse yields a value.
bool is_kind(std::string_view value) { return history::parse_disk_history_kind(value).has_value(); }
bool is_format(std::string_view value) { return value == "human" || value == "json"; }

// Shared by list and show; show parses --limit and --kind too, but only --db and --format decide
// anything there.
constexpr OptionSpec kHistoryOptions[] = {
    {.name = "--db", .value = Value::Required},
    {.name = "--kind", .value = Value::Required, .accepts = is_kind, .invalid_value = "invalid history kind: {}"},
    {.name = "--limit", .value = Value::Required, .accepts = is_limit, .invalid_value = "invalid history limit: {}"},
    {.name = "--format", .value = Value::Required, .accepts = is_format, .invalid_value = "invalid disk output format: {}"},
};

constexpr OptionRules kHistoryRules{
    .options = kHistoryOptions,
    .unknown_option = "unknown disk history option: {}",
    .help = true,
};

// A codec failure is turned into a Parse error that carries the codec's own text.
Result<nlohmann::json> entry_tree(const history::DiskHistoryEntry& entry) {
  auto tree = json::to_tree(entry);
  if (!tree) return KelvanorError::Parse(tree.error().to_string());
  return std::move(*tree);
}

// In the JSON form, one entry that fails conversion ends the command before anything is printed,
// because the document is printed only after every entry is added.
Result<void> print_list(CommandContext& context, history::DiskHistoryStore& store, size_t limit,
                        std::optional<history::DiskHistoryKind> kind, bool as_json) {
  auto entries = store.list(limit, kind);
  if (!entries) return entries.error();
  if (as_json) {
    nlohmann::json document = nlohmann::json::object();
    document["entries"] = nlohmann::json::array();
    for (const auto& entry : *entries) {
      auto tree = entry_tree(entry);
      if (!tree) return tree.error();
      document["entries"].push_back(std::move(*tree));
    }
    document["schema_version"] = "1.0";
    document["type"] = "disk_history_list";
    fmt::print(context.out, "{}\n", json::dump(document, json::Style::Pretty));
    return kelvanor::ok();
  }
  fmt::print(context.out, "Kelvanor Disk History — {} entries\n", entries->size());
  // Escaped because --db lets the path be any file name the user gave.
  fmt::print(context.out, "  Database: {}\n", escape_controls(store.path()));
  for (const auto& entry : *entries) print_disk_history_entry(entry, context.out);
  return kelvanor::ok();
}

// store.get has two ways to come up empty: an error means the store failed, while an empty
// optional means no row has that ID, which becomes NotFound naming the ID.
Result<void> print_one(CommandContext& context, history::DiskHistoryStore& store, const std::string& id,
                       bool as_json) {
  auto entry = store.get(id);
  if (!entry) return entry.error();
  if (!*entry) return KelvanorError::NotFound(fmt::format("history entry not found: {}", id));
  if (!as_json) {
    print_disk_history_entry(**entry, context.out);
    return kelvanor::ok();
  }
  auto tree = entry_tree(**entry);
  if (!tree) return tree.error();
  nlohmann::json document = nlohmann::json::object();
  document["entry"] = std::move(*tree);
  document["schema_version"] = "1.0";
  document["type"] = "disk_history_entry";
  fmt::print(context.out, "{}\n", json::dump(document, json::Style::Pretty));
  return kelvanor::ok();
}

}  // namespace

void record_disk_history_best_effort(const std::function<Result<void>(history::DiskHistoryStore&)>& action,
                                     std::FILE* err) {
  // Always the default database: a file named on a command line is for reading the history,
  // never a place the other commands write to.
  auto store = history::DiskHistoryStore::open_default();
  // A store that cannot be opened is treated like a failed action, so both reach the single
  // warning line and the action never runs without a store.
  Result<void> recorded = store ? action(*store) : Result<void>(store.error());
  // Returns nothing, so callers have no failure to pass on; the error text is escaped before it
  // reaches the terminal.
  if (!recorded) fmt::print(err, "Disk history warning: {}\n", escape_controls(recorded.error().display()));
}

void print_disk_history_entry(const history::DiskHistoryEntry& entry, std::FILE* out) {
  // Every text comes from the history database, which "--db" lets the user point anywhere.
  fmt::print(out, "  {}  {:<18} {:<9} items={} bytes={}  {}\n", escape_controls(entry.created_at),
             history::kind_name(entry.kind), escape_controls(entry.status), entry.item_count, entry.bytes,
             escape_controls(entry.id));
  fmt::print(out, "      {}\n", escape_controls(entry.summary));
  // Pointers into the entry keep the fixed print order without copying strings; each line appears
  // only when its optional holds a value.
  const std::pair<std::string_view, const std::optional<std::string>*> links[] = {
      {"parent", &entry.parent_id},
      {"artifact", &entry.artifact_path},
      {"secondary artifact", &entry.secondary_artifact_path},
      {"tertiary artifact", &entry.tertiary_artifact_path},
  };
  for (const auto& [label, value] : links) {
    if (*value) fmt::print(out, "      {}: {}\n", label, escape_controls(**value));
  }
}

namespace {

constexpr std::string_view kHistoryUsage =
    "Usage: kelvanor-core disk history list [--limit N] [--kind KIND] [--db FILE] [--format human|json]\n"
    "       kelvanor-core disk history show ID [--db FILE] [--format human|json]\n";
// Used both by show's own check and by the table's missing-operand rule, so the two cases read the
// same.
constexpr std::string_view kShowNeedsId = "disk history show requires an ID";

// An absent --format compares unequal to "json", so human output is the default.
bool wants_json(const ParsedOptions& parsed) { return parsed.value("--format") == "json"; }

// Only the read side honours --db; recording never comes through here.
Result<history::DiskHistoryStore> open_store(const ParsedOptions& parsed) {
  return parsed.value("--db") ? history::DiskHistoryStore::open(*parsed.value("--db"))
                              : history::DiskHistoryStore::open_default();
}

Result<void> list(NoEngine&, const SubcommandCall& call) {
  auto parsed = parse_command_options(call.rest, kHistoryRules, call.context.err, kHistoryUsage);
  if (!parsed) return parsed.error();
  // Safe to dereference because is_limit already accepted the same text with the same bound.
  const size_t limit = parsed->value("--limit") ? *parse_decimal(*parsed->value("--limit"), SIZE_MAX) : kDefaultLimit;
  std::optional<history::DiskHistoryKind> kind;
  if (auto word = parsed->value("--kind")) kind = history::parse_disk_history_kind(*word);
  auto store = open_store(*parsed);
  if (!store) return store.error();
  return print_list(call.context, *store, limit, kind, wants_json(*parsed));
}

Result<void> show(NoEngine&, const SubcommandCall& call) {
  // An option in the ID's place is a forgotten ID, not an ID.
  if (call.operand->starts_with("-")) return KelvanorError::Config(std::string(kShowNeedsId));
  auto parsed = parse_command_options(call.rest, kHistoryRules, call.context.err, kHistoryUsage);
  if (!parsed) return parsed.error();
  auto store = open_store(*parsed);
  if (!store) return store.error();
  return print_one(call.context, *store, std::string(*call.operand), wants_json(*parsed));
}

constexpr Subcommand<NoEngine> kHistorySubcommands[] = {
    {"list", list},
    {"show", show, Operand::Required, WhenMissing::Fail, kShowNeedsId},
};

}  // namespace

// Without a sub-command the history is listed; an unknown one is refused by name.
Result<void> run_disk_history(CommandContext& context, Args args) {
  // With no words, "list" is chosen and the empty args are passed on whole; otherwise the first
  // word is the sub-command and is dropped from what the handler sees.
  const std::string_view word = args.empty() ? std::string_view("list") : std::string_view(args.front());
  const auto* row = find_subcommand<NoEngine>(kHistorySubcommands, word);
  // The word is echoed unescaped in this error.
  if (!row) return KelvanorError::Config(fmt::format("unknown disk history command: {}", word));
  NoEngine none;
  return run_subcommand_row(context, *row, args.empty() ? args : args.subspan(1), JsonFlag::None, none);
}

}  // namespace kelvanor_core
