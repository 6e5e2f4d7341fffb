#pragma once
// Where a path leads and where the process stands: the canonical form of an existing path,
// the current folder, the temporary folder, the environment and the known folders it
// implies, the executable's own path and the process id, each read at the moment of the
// call so that a caller sees the process as it is now.
//
// Known folders keep the names the engine was defined with. "APPDATA" (roaming data) and
// "LOCALAPPDATA" (machine-local state) are used as they are when set, even when empty; on a
// system where they are unset the freedesktop.org base directories stand in for them:
// $XDG_DATA_HOME, else ~/.local/share, for APPDATA, and $XDG_STATE_HOME, else
// ~/.local/state, for LOCALAPPDATA. An XDG variable that is empty or relative is ignored,
// as that specification asks. Nothing is created here.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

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

// HOME when set, else USERPROFILE; none when neither is set. Used as given (never checked).
std::optional<fs::path> home_directory();
// "APPDATA", else $XDG_DATA_HOME, else <home>/.local/share; none without any of them.
std::optional<fs::path> app_data_directory();
// "LOCALAPPDATA", else $XDG_STATE_HOME, else <home>/.local/state; none without any of them.
std::optional<fs::path> local_app_data_directory();

// The path of the running executable.
Result<fs::path> executable_path();
// The file of the loaded object (the executable or a shared library) that holds `address`,
// code or data of it: how a shared library finds its own folder, as the executable finds
// its own through executable_path(), which is also the answer for an address of the
// executable itself. Links are resolved (when the file can no longer be reached, the name
// the loader opened is given). Io NotFound when no loaded object holds the address.
Result<fs::path> loaded_object_path(const void* address);
// The id of this process.
pid_t process_id();

}  // namespace kelvanor::platform::paths
