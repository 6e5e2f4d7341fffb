#pragma once
// The disk commands' side of the operation history: recording after an operation's outputs
// are written, and the "disk history" command that lists and shows rows.

#include <cstdio>
#include <functional>

#include "disk_analyzer/history.hpp"
#include "main/app.hpp"

namespace kelvanor_core {

struct CommandContext;

// Opens the default history database and runs one record operation on it. A history that
// cannot be opened or written never fails the command: the error becomes the one line
// "Disk history warning: {display text}" on `err`.
void record_disk_history_best_effort(
    const std::function<Result<void>(kelvanor::disk_analyzer::history::DiskHistoryStore&)>& action,
    std::FILE* err = stderr);

// The human form of one row (two lines, then the parent and artifact lines that are present).
void print_disk_history_entry(const kelvanor::disk_analyzer::history::DiskHistoryEntry& entry,
                              std::FILE* out = stdout);

// "disk history [list|show ID] [options]": the words after "history".
Result<void> run_disk_history(CommandContext& context, Args args);

}  // namespace kelvanor_core
