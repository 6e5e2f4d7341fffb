/*
 * Builds the autostart folders to scan: first one per-user folder, then the system-wide ones.
 * APPDATA and PROGRAMDATA, when set, choose the Windows startup layout over the XDG one.
 */
#include "platform/startup_folders.hpp"

#include <string_view>

#include "platform/paths.hpp"

namespace kelvanor::platform::startup_folders {

std::vector<fs::path> startup_folders() {
  std::vector<fs::path> folders;
  if (auto app_data = paths::environment_variable("APPDATA")) {
    folders.push_back(fs::path(*app_data) / kWindowsStartupSuffix);
  } else if (auto config = paths::environment_variable("XDG_CONFIG_HOME"); config && config->starts_with('/')) {
    folders.push_back(fs::path(*config) / "autostart");
  } else if (auto home = paths::home_directory()) {
    folders.push_back(*home / ".config" / "autostart");
  }

  if (auto program_data = paths::environment_variable("PROGRAMDATA")) {
    folders.push_back(fs::path(*program_data) / kWindowsStartupSuffix);
    // PROGRAMDATA makes the XDG system folders irrelevant, so they are not added.
    return folders;
  }
  bool any = false;
  if (auto dirs = paths::environment_variable("XDG_CONFIG_DIRS")) {
    std::string_view rest = *dirs;
    while (true) {
      const size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // Empty and relative entries are skipped: "/etc/xdg:rel::/opt/x" yields /etc/xdg/autostart
      // and /opt/x/autostart.
      if (dir.starts_with('/')) {
        folders.push_back(fs::path(dir) / "autostart");
        any = true;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The default applies both when XDG_CONFIG_DIRS is unset and when none of its entries is
  // absolute.
  if (!any) folders.push_back(fs::path("/etc/xdg/autostart"));
  return folders;
}

}  // namespace kelvanor::platform::startup_folders
