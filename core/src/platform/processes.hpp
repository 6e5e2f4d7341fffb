#pragma once
// The running processes, as the system's process table lists them.
//
// On Linux the table is the numeric folders of /proc, one per process (threads are not
// listed at the top level). A listing reads only the names: no process's own files are
// opened, and an entry that is not a folder (a link or file planted in a look-alike tree
// handed in by a test) is not taken for a process. A look at one process reads its status
// line (under a bound) and the link to its program.
//
// Errors: the listing's own failure (Io), e.g. /proc not mounted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::platform::processes {

// The process ids of the running processes, in ascending order.
Result<std::vector<uint32_t>> list_process_ids();

// The same from a table at `root` laid out like /proc.
Result<std::vector<uint32_t>> list_process_ids_in(const std::filesystem::path& root);

// A process id as /proc names its folder: decimal digits without sign or leading zero, within
// 32 bits; nothing for any other name ("self", "1a", "01", an overflow).
std::optional<uint32_t> parse_process_folder_name(std::string_view name);

// One process of the process table.
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;  // 0 for a process without a parent (the first process, kernel threads)
  // The kernel's short name of the process (at most 15 bytes on Linux), as the bytes it holds.
  std::string name;
  // The path of the running program; empty when it cannot be read (a kernel thread, or a
  // process of another user without the right to look).
  std::string executable;

  bool operator==(const ProcessEntry&) const = default;
};

// A fresh look at one process: its status line and the link to its program. Nothing when no
// process has the id, when it ends meanwhile, or when its status cannot be read.
std::optional<ProcessEntry> read_process(uint32_t pid);
// The same from a table at `root` laid out like /proc: "<pid>/stat" holds "pid (name) state
// ppid ..." and "<pid>/exe" is a link to the program.
std::optional<ProcessEntry> read_process_in(const std::filesystem::path& root, uint32_t pid);

// The name and parent id of a process status line "pid (name) state ppid ..."; the name is
// everything between the first "(" and the last ")", so a name holding ")" or spaces is
// read whole. Nothing for a line without that form.
std::optional<ProcessEntry> parse_process_status(std::string_view line);

}  // namespace kelvanor::platform::processes
