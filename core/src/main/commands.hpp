#pragma once
// The command table of kelvanor-core: every command word with its family, its banner rule
// and its handler. The dispatch (app.cpp) reads only this table; a handler receives a
// CommandContext with everything the dispatch settled, so no handler works out the data
// folder, opens the signature store or picks its output streams again.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "main/app.hpp"
#include "main/startup.hpp"

namespace kelvanor_core {

enum class CommandFamily {
  // Dispatched before anything is loaded: no data folder, no signature store, no banner.
  SelfContained,
  // Hidden first arguments of the executable itself (the watchdog, the analysis worker);
  // like the self-contained families they load nothing.
  HiddenMode,
  // Everything else: the data folder is settled, the signature store opened and loaded, the
  // banner printed, then the handler runs.
  SignatureStore,
};

enum class BannerRule {
  None,       // the early families
  Text,       // the five-line banner on standard output
  JsonAware,  // one line on standard error when "--json" is among the arguments, else Text
};

// What a handler gets from the dispatch.
struct CommandContext {
  Args args;  // the words after the command word
  // Settled once by the dispatch for the SignatureStore family; empty for the others.
  std::filesystem::path data_dir;
  // The opened and loaded store; null for the early families.
  SignatureStartup* store = nullptr;
  // A failed re-activation of the online package, kept for the health words only.
  std::optional<std::string> activation_error;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

using CommandHandler = Result<void> (*)(CommandContext&);

struct Command {
  std::string_view word;
  CommandFamily family;
  BannerRule banner;
  CommandHandler run;
  // A failed re-activation is reported by the command instead of ending it (status, doctor).
  bool reports_activation_error = false;
};

// The failure of a command whose target path does not exist, returned after the command has
// printed its own message: a mistyped path must not read as a clean result (exit status 1).
inline KelvanorError target_not_found(std::string_view target) {
  return KelvanorError::NotFound("path not found: " + std::string(target));
}

// Every command word, matched exactly (whole word, case-sensitive).
std::span<const Command> command_table();
const Command* find_command(std::string_view word);

Result<void> run_disk_command(CommandContext& context);
Result<void> run_watchdog_mode(CommandContext& context);
Result<void> run_persistence_command(CommandContext& context);
Result<void> run_windows_defender_command(CommandContext& context);
Result<void> run_disk_analysis_worker(CommandContext& context);

Result<void> run_health_command(CommandContext& context);
Result<void> run_scan_command(CommandContext& context);
Result<void> run_update_command(CommandContext& context);
Result<void> run_quarantine_command(CommandContext& context);
Result<void> run_phishing_command(CommandContext& context);
Result<void> run_dns_command(CommandContext& context);
Result<void> run_firewall_command(CommandContext& context);
Result<void> run_heuristic_command(CommandContext& context);
Result<void> run_ransomware_command(CommandContext& context);
Result<void> run_memory_command(CommandContext& context);
Result<void> run_yara_command(CommandContext& context);

}  // namespace kelvanor_core
