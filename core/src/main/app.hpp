#pragma once
// Start-up, dispatch, banner, usage and exit status of kelvanor-core.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvanor_core {

using kelvanor::KelvanorError;
using kelvanor::Result;

// The arguments a handler receives: everything after the command word.
using Args = std::span<const std::string>;

// Process entry: runs the command body and turns its result into the exit status.
int main(int argc, char** argv);

// The command body over an already collected argument vector (position 0 is the program).
Result<void> run_command_body(const std::vector<std::string>& argv);

void print_usage();

// The one place that decides the data directory; never fails and creates nothing:
// "KELVANOR_DATA_DIR" when set and not empty; else "Kelvanor" in the known data folder
// ("APPDATA", else $XDG_DATA_HOME, else ~/.local/share); ".kelvanor" in the working folder
// only for a process with none of them.
std::filesystem::path default_data_dir();

// The example domain the usage text offers to "dns check": a name on the built-in block list,
// so that the example shows a refusal.
inline constexpr const char* kUsageDnsExampleDomain = "emotet.c2-relay.test";

}  // namespace kelvanor_core
