#pragma once
// "disk system-cleanup": the command-line face of the allow-listed system cleanup.
//
//   list     the capabilities document              read-only
//   inspect  the read-only inspection document      read-only
//   plan     seal a dry-run plan into a new file    writes the plan and a history row
//   apply    run a saved plan once, with its token, under a new journal
//   status   verify a saved journal; with --record-history also record it
//
// The command decides nothing about adapters, plans or journals: it reads options, reads
// and writes files and calls the library, which verifies every plan, token, expiry and
// journal. Only apply starts the native command. Plan and journal files are read under the
// "disk system cleanup artifact" policy (8 MiB, depth 32, regular files without links).
// History: plan and apply record through record_disk_history_best_effort (a failure is one
// warning line); status --record-history records directly and fails with the error.
//
// Option errors (Config, first offending word wins): "missing value for {option}",
// "invalid disk output format: {value}", "unknown disk system-cleanup {list|inspect} option:
// {word}", "unknown disk system-cleanup {plan|apply|status} option: {word}", "-h"/"--help"
// print the usage to standard error and end with "help requested"; "disk system-cleanup"
// alone or with "help", "-h" or "--help" prints the usage and succeeds.

#include <cstdio>
#include <string_view>

#include "disk_analyzer/system_cleanup/host.hpp"
#include "disk_analyzer/system_cleanup/journal.hpp"
#include "main/app.hpp"

namespace kelvanor_core {

struct CommandContext;

enum class SystemCleanupFormat { Human, Json };

// The words after "system-cleanup", on the operating system's own host.
Result<void> run_disk_system_cleanup(CommandContext& context, Args args);
// The same on a given host (tests hand in a Windows folder of their own).
Result<void> run_disk_system_cleanup(CommandContext& context, Args args,
                                     const kelvanor::disk_analyzer::system_cleanup::Host& host);

// The options of list and inspect (the words after the sub-command).
Result<SystemCleanupFormat> parse_system_cleanup_format(Args args, std::string_view subcommand,
                                                        std::FILE* err = stderr);

// The human execution report of a journal.
void print_system_cleanup_execution(const kelvanor::disk_analyzer::system_cleanup::SystemCleanupExecutionReport& journal,
                                    std::string_view journal_path, std::FILE* out = stdout);

}  // namespace kelvanor_core
