#pragma once
// The disk commands of the cleanup road and its companions: "plan" seals a dry run from a
// saved analysis; "apply", "rollback" and "purge" act on the sealed plan or the execution
// journal, each only with the document's exact token; "redact" makes a shareable copy of an
// analysis; "reconcile" and "capabilities" only read.
//
// The front end decides nothing about individual files: the cleanup library verifies every
// document, token, retention and file. What the front end guarantees is around the library
// call: every option is read before anything is read or written, every output is kept apart
// from the inputs and from the other outputs (comparable paths) and is created new, and
// every refusal that can be made before the library call is made there, so a refused command
// changes nothing. After a successful apply, rollback or purge the JSON document is the
// authoritative record; an HTML page that cannot be written only warns.

#include <cstdint>
#include <optional>
#include <string>

#include "disk_analyzer/cleanup/journal.hpp"
#include "main/app.hpp"

namespace kelvanor_core {

struct CommandContext;

enum class CleanupDestination { Recovery, Trash };

struct DiskPlanOptions {
  std::optional<std::string> report;
  std::optional<std::string> selection;
  bool recommended = false;
  std::optional<uint64_t> target_bytes;
  std::optional<std::string> output;
  std::optional<std::string> html_output;
  std::optional<std::string> recovery_root;
  CleanupDestination destination = CleanupDestination::Recovery;
  bool json = false;
};

struct DiskRedactOptions {
  std::optional<std::string> report;
  std::optional<std::string> output;
  std::optional<std::string> html_output;
  std::optional<std::string> csv_output;
  bool json = false;
};

struct DiskReconcileOptions {
  std::string journal;
  std::optional<std::string> output;
  std::optional<std::string> html_output;
  bool json = false;
};

// "-h"/"--help" print the command's usage on `err` and end with Config "help requested".
Result<DiskPlanOptions> parse_disk_plan_options(Args args, std::FILE* err = stderr);

Result<void> run_disk_plan(CommandContext& context, Args args);
Result<void> run_disk_apply(CommandContext& context, Args args);
Result<void> run_disk_rollback(CommandContext& context, Args args);
Result<void> run_disk_purge(CommandContext& context, Args args);
Result<void> run_disk_redact(CommandContext& context, Args args);
Result<void> run_disk_reconcile_command(CommandContext& context, Args args);
Result<void> run_disk_reconcile(CommandContext& context, DiskReconcileOptions options);
Result<void> run_disk_capabilities(CommandContext& context, Args args);

// The execution journal as rollback and purge read it: when the journal itself cannot be
// read and is neither a folder nor a link, its ".previous" snapshot is read instead, with
// "Primary cleanup journal is unreadable; using previous snapshot: {path}" on `err`.
Result<kelvanor::disk_analyzer::cleanup::CleanupExecutionReport> read_cleanup_journal(std::string_view path,
                                                                                       std::FILE* err = stderr);

}  // namespace kelvanor_core
