/*
 * Works out which folders a disk analysis walks and which subtrees it skips, from a configuration
 * and a snapshot of environment variables. Environment supplies the home and local
 * application-data folders, and expand_home and known_safe_roots build candidate paths from them.
 * resolve_scope takes the configured paths, the home folder or the existing known safe roots, and
 * deduplicate_roots canonicalizes them, sorts them by depth and keeps only the outermost.
 * resolve_exclusions needs the resolved roots, so it runs after resolve_scope and returns the
 * first failing entry as a Config error.
 */
#include "disk_analyzer/profiles.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "disk_analyzer/pruning.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer::profiles {

namespace {

// Lossy, so an error message can still be built for a path that is not UTF-8.
std::string display(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

// The operating system's text of an error: "No such file or directory (os error 2)".
std::string os_error_text(const KelvanorError& error) {
  // An I/O error shows its own operating-system text; any other error falls back to the error's
  // general display.
  if (const auto* io = error.io_error()) return io->display();
  return error.display();
}

// Every exclusion failure is reported as a Config error.
KelvanorError exclusion_error(std::string message) { return KelvanorError::Config(std::move(message)); }

}  // namespace

Environment Environment::current() {
  using platform::paths::environment_variable;
  // Each variable is read once here; the other methods read only this snapshot, never the process.
  return Environment{
      .home = environment_variable("HOME"),
      .user_profile = environment_variable("USERPROFILE"),
      .local_app_data = environment_variable("LOCALAPPDATA"),
      .xdg_state_home = environment_variable("XDG_STATE_HOME"),
      .temp_directory = platform::paths::temp_directory(),
  };
}

std::optional<fs::path> Environment::home_directory() const {
  // HOME takes precedence over USERPROFILE whenever it is set.
  if (home) return fs::path(*home);
  if (user_profile) return fs::path(*user_profile);
  return std::nullopt;
}

std::optional<fs::path> Environment::local_app_data_directory() const {
  std::optional<fs::path> folder;
  if (local_app_data) {
    folder = fs::path(*local_app_data);
  } else if (xdg_state_home && !xdg_state_home->empty() && xdg_state_home->front() == '/') {
    folder = fs::path(*xdg_state_home);
  } else if (auto home_dir = home_directory()) {
    folder = *home_dir / ".local" / "state";
  }
  // Whichever source won, a folder whose native bytes are not valid UTF-8 yields nothing; no other
  // source is tried.
  if (!folder || !platform::utf8::is_valid(folder->native())) return std::nullopt;
  return folder;
}

fs::path expand_home(std::string_view text, const Environment& environment) {
  const std::optional<fs::path> home = environment.home_directory();
  // Without a home folder even "~" stays a literal relative path.
  if (!home) return fs::path(text);
  if (text == "~") return *home;
  // Both separators are accepted; with home /home/u, "~/docs" becomes /home/u/docs.
  if (text.starts_with("~/") || text.starts_with("~\\")) return *home / fs::path(text.substr(2));
  return fs::path(text);
}

fs::path expand_home(std::string_view text) { return expand_home(text, Environment::current()); }

std::vector<KnownSafeRoot> known_safe_roots(const Environment& environment) {
  std::vector<KnownSafeRoot> roots;
  // Without a local application-data folder, only the temporary folder is returned.
  if (auto local = environment.local_app_data_directory()) {
    roots.push_back({*local / "Temp", kKnownWindowsTempRoot});
    roots.push_back({*local / "CrashDumps", kKnownWindowsCrashRoot});
  }
  roots.push_back({environment.temp_directory, kKnownSystemTempRoot});
  return roots;
}

std::vector<KnownSafeRoot> known_safe_roots() { return known_safe_roots(Environment::current()); }

std::vector<fs::path> deduplicate_roots(std::vector<fs::path> paths) {
  for (fs::path& path : paths) {
    // A path that cannot be canonicalized is kept as given and still takes part in the
    // deduplication.
    if (auto canonical = platform::paths::canonicalize(path)) path = std::move(*canonical);
  }
  // Shallower paths sort first, so retain_outermost sees ancestors before their descendants:
  // [/home/u/a, /home/u] becomes [/home/u].
  std::ranges::sort(paths, [](const fs::path& a, const fs::path& b) { return compare_paths_by_depth(a, b) < 0; });
  return retain_outermost(std::move(paths));
}

std::vector<fs::path> default_scope(const Environment& environment) {
  std::vector<fs::path> existing;
  for (KnownSafeRoot& root : known_safe_roots(environment)) {
    // Existence is checked with links followed, so a link to a live folder counts; the link itself
    // is resolved later, by canonicalization in deduplicate_roots.
    if (platform::files::stat_follow(root.path)) existing.push_back(std::move(root.path));
  }
  return deduplicate_roots(std::move(existing));
}

std::vector<fs::path> resolve_scope(const models::AnalysisConfig& config, const Environment& environment) {
  std::vector<fs::path> configured;
  for (const std::string& entry : config.paths) {
    // Blank entries are skipped silently here, whereas resolve_exclusions rejects them.
    if (common::text::is_blank(entry)) continue;
    configured.push_back(expand_home(entry, environment));
  }
  // Configured paths win over the depth: a single non-blank entry means neither the home folder
  // nor the default roots are used.
  if (!configured.empty()) return deduplicate_roots(std::move(configured));
  if (config.depth != models::AnalysisDepth::Quick) {
    std::vector<fs::path> home;
    if (auto dir = environment.home_directory()) home.push_back(std::move(*dir));
    // With no home folder this returns an empty scope.
    return deduplicate_roots(std::move(home));
  }
  return default_scope(environment);
}

std::vector<fs::path> resolve_scope(const models::AnalysisConfig& config) {
  return resolve_scope(config, Environment::current());
}

Result<std::vector<fs::path>> resolve_exclusions(const models::AnalysisConfig& config,
                                                 std::span<const fs::path> scope_roots,
                                                 const Environment& environment) {
  std::vector<fs::path> collected;
  for (const std::string& entry : config.excluded_paths) {
    // Checks run in a fixed order and the first failure returns at once, so later entries are not
    // examined.
    if (common::text::is_blank(entry)) return exclusion_error("disk analysis exclusion path cannot be empty");
    const fs::path expanded = expand_home(entry, environment);
    if (!expanded.is_absolute()) {
      return exclusion_error(fmt::format("disk analysis exclusion must be absolute: {}", display(expanded)));
    }
    // Not following links is what lets the next check see a link as a link rather than report its
    // target.
    auto info = platform::files::stat_no_follow(expanded);
    if (!info) {
      return exclusion_error(fmt::format("disk analysis exclusion is unavailable: {} ({})", display(expanded),
                                         os_error_text(info.error())));
    }
    if (info->kind == platform::files::FileKind::Symlink) {
      return exclusion_error(fmt::format("disk analysis exclusion cannot be a symbolic link: {}", display(expanded)));
    }
    // Canonicalization still resolves links among the ancestors, so the comparison with the scope
    // roots uses the real location.
    auto canonical = platform::paths::canonicalize(expanded);
    if (!canonical) {
      return exclusion_error(fmt::format("cannot resolve disk analysis exclusion: {} ({})", display(expanded),
                                         os_error_text(canonical.error())));
    }
    // Equality is tested first because path_starts_with also holds for equal paths; without this
    // check, the containment test would accept an exclusion that is a whole root.
    if (std::ranges::any_of(scope_roots, [&](const fs::path& root) { return paths_equal(*canonical, root); })) {
      return exclusion_error(
          fmt::format("disk analysis exclusion cannot equal a scope root: {}", display(*canonical)));
    }
    if (std::ranges::none_of(scope_roots,
                             [&](const fs::path& root) { return path_starts_with(*canonical, root); })) {
      return exclusion_error(
          fmt::format("disk analysis exclusion is outside the selected scope: {}", display(*canonical)));
    }
    collected.push_back(std::move(*canonical));
  }
  // Sorting by component count alone keeps the configured order among exclusions of equal depth
  // and still puts ancestors first, so retain_outermost drops nested and repeated exclusions.
  std::ranges::stable_sort(collected, {}, [](const fs::path& p) { return component_count(p); });
  return retain_outermost(std::move(collected));
}

Result<std::vector<fs::path>> resolve_exclusions(const models::AnalysisConfig& config,
                                                 std::span<const fs::path> scope_roots) {
  return resolve_exclusions(config, scope_roots, Environment::current());
}

}  // namespace kelvanor::disk_analyzer::profiles
