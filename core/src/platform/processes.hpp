#pragma once
// The running processes, as the system's process table lists them.
//
// On Linux the table is the numeric folders of /proc, one per process (threads are not
// listed at the top level). Only the names are read: no process's own files are opened, and
// an entry that is not a folder (a link or file planted in a look-alike tree handed in by a
// test) is not taken for a process.
//
// Errors: the listing's own failure (Io), e.g. /proc not mounted.

#include <cstdint>
#include <filesystem>
#include <optional>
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

}  // namespace kelvanor::platform::processes
