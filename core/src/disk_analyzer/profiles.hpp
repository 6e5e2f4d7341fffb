#pragma once
// The scope of a disk analysis: which folders it walks and which subtrees it leaves out.
//
// Scope roots come from the configured paths ("~" expanded), or, when none is configured,
// from the depth: the home folder for "standard" and "full", the known safe roots that
// exist for "quick". They are canonical where the path exists (absolute, links resolved),
// else kept as configured, sorted by depth and then component by component, and no root
// equals or contains another. The cleanup planner resolves a saved report's scope again
// and relies on getting the same roots for the same configuration, environment and file
// system, so nothing here is cached and nothing depends on the order of the environment.
//
// Exclusions are held to a stricter standard than roots because they decide what the walk
// leaves out: each must be absolute, must exist, must not be a link (a link would make the
// excluded subtree depend on where it points at the moment), and its canonical form must
// lie strictly inside a scope root. The first entry that fails ends the resolution with a
// Config error naming it:
//   "disk analysis exclusion path cannot be empty"
//   "disk analysis exclusion must be absolute: {expanded path}"
//   "disk analysis exclusion is unavailable: {expanded path} ({os error})"
//   "disk analysis exclusion cannot be a symbolic link: {expanded path}"
//   "cannot resolve disk analysis exclusion: {expanded path} ({os error})"
//   "disk analysis exclusion cannot equal a scope root: {canonical path}"
//   "disk analysis exclusion is outside the selected scope: {canonical path}"
// Paths in messages are shown with every byte sequence that is not UTF-8 replaced by U+FFFD.
//
// Nothing here writes to the file system. Scope resolution never fails: a missing
// variable, a missing default root or a path that cannot be canonicalized only shortens
// the list or leaves a path as configured; an empty scope is the caller's to refuse.
//
// What the process environment contributes is passed in as an Environment value; the
// overloads without one take Environment::current() at the moment of the call.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/models.hpp"

namespace kelvanor::disk_analyzer::profiles {

namespace fs = std::filesystem;

// The environment values scope resolution and classification read.
struct Environment {
  std::optional<std::string> home;            // HOME
  std::optional<std::string> user_profile;    // USERPROFILE
  std::optional<std::string> local_app_data;  // LOCALAPPDATA
  std::optional<std::string> xdg_state_home;  // XDG_STATE_HOME, where LOCALAPPDATA is unset
  fs::path temp_directory;                    // the platform's temporary folder

  // The process's values as they are now.
  static Environment current();

  // HOME when set, else USERPROFILE, used as it is (nothing checks that it exists).
  std::optional<fs::path> home_directory() const;
  // LOCALAPPDATA; where it is unset, $XDG_STATE_HOME (absolute) or ~/.local/state. Only a
  // value that is UTF-8 text counts.
  std::optional<fs::path> local_app_data_directory() const;
};

// "~" alone becomes the home folder, "~/rest" and "~\rest" the home folder joined with
// the rest; any other text (and every text when there is no home folder) is taken as it
// is, untrimmed. "~user" is not expanded.
fs::path expand_home(std::string_view text, const Environment& environment);
fs::path expand_home(std::string_view text);

inline constexpr std::string_view kKnownWindowsTempRoot = "known_windows_temp_root";
inline constexpr std::string_view kKnownWindowsCrashRoot = "known_windows_crash_root";
inline constexpr std::string_view kKnownSystemTempRoot = "known_system_temp_root";

struct KnownSafeRoot {
  fs::path path;
  std::string_view label;  // one of the three labels above
  bool operator==(const KnownSafeRoot&) const = default;
};

// Folders whose contents are by nature disposable, in this order: "Temp" and "CrashDumps"
// under the local application-data folder (when there is one), then the temporary folder.
// Built afresh at every call and not canonicalized.
std::vector<KnownSafeRoot> known_safe_roots(const Environment& environment);
std::vector<KnownSafeRoot> known_safe_roots();

// Canonicalizes each path that can be, sorts by depth and component order, and drops every
// path that an earlier one equals or contains.
std::vector<fs::path> deduplicate_roots(std::vector<fs::path> paths);

// The roots of a "quick" analysis without configured paths: the known safe roots that
// exist (links followed), deduplicated.
std::vector<fs::path> default_scope(const Environment& environment);

// The scope roots of a configuration (reads `paths` and `depth`); possibly empty.
std::vector<fs::path> resolve_scope(const models::AnalysisConfig& config, const Environment& environment);
std::vector<fs::path> resolve_scope(const models::AnalysisConfig& config);

// The configured exclusions (`excluded_paths`) checked against the scope roots,
// canonicalized, sorted by depth (configured order among equals) with nested and repeated
// ones dropped.
Result<std::vector<fs::path>> resolve_exclusions(const models::AnalysisConfig& config,
                                                 std::span<const fs::path> scope_roots,
                                                 const Environment& environment);
Result<std::vector<fs::path>> resolve_exclusions(const models::AnalysisConfig& config,
                                                 std::span<const fs::path> scope_roots);

}  // namespace kelvanor::disk_analyzer::profiles
