#pragma once
// Where a path leads and where the process stands: the canonical form of an existing path,
// the current folder, the temporary folder and the environment, each read at the moment
// of the call so that a caller sees the process as it is now.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace kelvanor::platform::paths {

namespace fs = std::filesystem;

// The absolute form of an existing path with every link resolved and no "." or ".."
// left. A missing path, a dangling link or a folder that cannot be searched is the
// operating system's error (Io).
Result<fs::path> canonicalize(const fs::path& path);

// The process's current folder (Io when it was removed or cannot be read).
Result<fs::path> current_directory();

// The folder for temporary files of this user: $TMPDIR when it names a folder, else /tmp.
fs::path temp_directory();

// The raw bytes of an environment variable; nothing when it is unset.
std::optional<std::string> environment_variable(const char* name);

}  // namespace kelvanor::platform::paths
