#pragma once
// The folders whose entries start when a user logs on: first the user's, then the machine's.
//
// "APPDATA" and "PROGRAMDATA", when set (even empty), each joined with
// "Microsoft/Windows/Start Menu/Programs/Startup": the Startup folders of Windows. Where one
// is unset, the folders this system starts programs from in its place: for the user's, the
// XDG autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart); for the
// machine's, "autostart" in each folder of $XDG_CONFIG_DIRS (else /etc/xdg). An XDG variable
// (or folder of the list) that is empty or not absolute is ignored, as the XDG base directory
// rules ask. Nothing is checked or created: a folder that does not exist is still named.

#include <filesystem>
#include <vector>

namespace kelvanor::platform::startup_folders {

namespace fs = std::filesystem;

// The Windows Startup folder below "APPDATA" or "PROGRAMDATA" (forward slashes as written).
inline constexpr const char* kWindowsStartupSuffix = "Microsoft/Windows/Start Menu/Programs/Startup";

std::vector<fs::path> startup_folders();

}  // namespace kelvanor::platform::startup_folders
