#pragma once
// Runs "kelvanor-core disk ..." as a user whose home, state and data folders all lie in the
// test's temporary folder, so the default history database is <dir>/home/.local/state/...

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/test_support.hpp"

namespace kelvanor::testing {

inline ProcessOptions disk_cli_options(const TempDir& dir) {
  ProcessOptions o = cli_options(dir);
  o.extra_env["HOME"] = (dir / "home").string();
  for (const char* name : {"KELVANOR_HISTORY_DB", "LOCALAPPDATA", "APPDATA", "XDG_STATE_HOME", "XDG_DATA_HOME",
                           "USERPROFILE", "KELVANOR_TRASH_PATH"}) {
    o.unset_env.push_back(name);
  }
  return o;
}

// Where the default history database of disk_cli_options lives.
inline std::filesystem::path default_history_db(const TempDir& dir) {
  return dir / "home" / ".local" / "state" / "Kelvanor" / "disk-history.sqlite3";
}

// "disk" and `args` as a user would type them, to tell the cases of a table apart.
inline std::string disk_command_text(const std::vector<std::string>& args) {
  return fmt::format("disk {}", fmt::join(args, " "));
}

inline ProcessResult run_disk(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "disk");
  return run_cli(args, disk_cli_options(dir));
}

}  // namespace kelvanor::testing
