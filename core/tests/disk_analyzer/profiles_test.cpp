/*
 * Tests the layer that turns configuration and an Environment into concrete filesystem paths:
 * tilde expansion, the known safe roots, the scan scope for each analysis depth, and the checked
 * list of exclusions. Each test builds its Environment by hand through bare_environment and
 * with_home instead of reading the process environment. Results therefore depend only on the
 * fields set and on real folders and links created under a TempDir. Scope and exclusion results
 * are compared against canonical paths, because links and "./" spellings are expected to collapse
 * onto the same root.
 */
#include "disk_analyzer/profiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "disk_analyzer/pruning.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace profiles = kelvanor::disk_analyzer::profiles;
using kelvanor::disk_analyzer::models::AnalysisConfig;
using kelvanor::disk_analyzer::models::AnalysisDepth;
using kelvanor::testing::TempDir;
using profiles::Environment;
using profiles::KnownSafeRoot;

// An environment with nothing set but the temporary folder.
Environment bare_environment(fs::path temp = "/nonexistent-temp-17") {
  // Every other field keeps its default. The tests that expect an empty scope from
  // bare_environment() rely on the default temporary path not existing.
  Environment environment;
  environment.temp_directory = std::move(temp);
  return environment;
}

// Only home is added. user_profile, local_app_data and xdg_state_home stay unset, so the fallbacks
// that need them are not taken.
Environment with_home(std::string home) {
  Environment environment = bare_environment();
  environment.home = std::move(home);
  return environment;
}

// Only these three fields vary across the tests; every other AnalysisConfig field keeps its
// default.
AnalysisConfig config_with(AnalysisDepth depth, std::vector<std::string> paths,
                           std::vector<std::string> excluded = {}) {
  AnalysisConfig config;
  config.depth = depth;
  config.paths = std::move(paths);
  config.excluded_paths = std::move(excluded);
  return config;
}

// Expansion happens only for a lone "~" or a "~" followed by "/" or "\". A backslash after the
// tilde comes out as "/": "~\\Documents" with home "/home/me" gives "/home/me/Documents". "~user",
// a leading space and a tilde inside the path are returned unchanged.
TEST(ExpandHome, OnlyALeadingTildeWithASeparator) {
  const Environment home = with_home("/home/me");
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/me"},
      {"~/Documents", "/home/me/Documents"},
      {"~\\Documents", "/home/me/Documents"},
      {"~/", "/home/me/"},
      {"~user/x", "~user/x"},
      {" ~/x", " ~/x"},  // untrimmed
      {"", ""},
      {"/abs/~/x", "/abs/~/x"},
  };
  // The input text is streamed on failure, so the message names the case that broke.
  for (const auto& [text, expected] : cases) EXPECT_EQ(profiles::expand_home(text, home), fs::path(expected)) << text;

  // With neither home nor user_profile set, the tilde is kept as literal text instead of producing
  // an error.
  EXPECT_EQ(profiles::expand_home("~", bare_environment()), fs::path("~"));
  EXPECT_EQ(profiles::expand_home("~/x", bare_environment()), fs::path("~/x"));
}

// user_profile is the fallback. It is used while home is unset and ignored once home is set.
TEST(ExpandHome, HomeBeforeUserProfile) {
  Environment environment = bare_environment();
  environment.user_profile = "/profile";
  EXPECT_EQ(profiles::expand_home("~/x", environment), fs::path("/profile/x"));
  environment.home = "/home/me";
  EXPECT_EQ(profiles::expand_home("~/x", environment), fs::path("/home/me/x"));
}

// The temporary folder is always the last root. With local_app_data set, its Temp and CrashDumps
// children come first, in that order, each tagged with its own kind constant.
TEST(KnownSafeRoots, LocalApplicationDataThenTheTemporaryFolder) {
  Environment environment = bare_environment("/tmp-17");
  EXPECT_EQ(profiles::known_safe_roots(environment),
            (std::vector<KnownSafeRoot>{{"/tmp-17", profiles::kKnownSystemTempRoot}}));

  environment.local_app_data = "/la";
  // xdg_state_home and home are set here but do not change the result, because local_app_data
  // takes priority over them.
  environment.xdg_state_home = "/state";
  environment.home = "/home/me";
  const std::vector<KnownSafeRoot> expected = {{"/la/Temp", profiles::kKnownWindowsTempRoot},
                                               {"/la/CrashDumps", profiles::kKnownWindowsCrashRoot},
                                               {"/tmp-17", profiles::kKnownSystemTempRoot}};
  EXPECT_EQ(profiles::known_safe_roots(environment), expected);

  // The local application-data folder, where LOCALAPPDATA is unset, as on any Linux
  // session: $XDG_STATE_HOME when absolute, else ~/.local/state.
  environment.local_app_data.reset();
  // "/state" is absolute, so it is used directly, and the first root is its Temp child.
  EXPECT_EQ(profiles::known_safe_roots(environment).front().path, fs::path("/state/Temp"));
  // A relative XDG_STATE_HOME is ignored. Home plus ".local/state" is used instead, giving
  // "/home/me/.local/state/Temp".
  environment.xdg_state_home = "relative/state";
  EXPECT_EQ(profiles::known_safe_roots(environment).front().path, fs::path("/home/me/.local/state/Temp"));

  // A value that is not text gives no such roots.
  environment.local_app_data = "/la/\xff";
  // Only the temporary root remains. An unusable local_app_data value drops both derived roots
  // rather than falling back to xdg_state_home.
  EXPECT_EQ(profiles::known_safe_roots(environment).size(), 1u);
}

// Seven configured entries reduce to four roots. "Data/Sub" is absorbed by Data, "alias" and
// "./Data/" canonicalise to Data, the blank entry is dropped, and the two missing paths are kept.
TEST(ResolveScope, ConfiguredRootsAreCanonicalOutermostAndOrdered) {
  TempDir dir;
  fs::create_directories(dir / "Data/Sub");
  fs::create_directories(dir / "b");
  // The link checks that a root reached through a symbolic link collapses onto its canonical
  // target.
  fs::create_symlink(dir / "Data", dir / "alias");
  const fs::path data = fs::canonical(dir / "Data");
  const fs::path b = fs::canonical(dir / "b");
  // Home names a folder that is never created. Paths are configured, so home plays no part here.
  const Environment environment = with_home((dir / "home").string());

  const auto roots = profiles::resolve_scope(
      config_with(AnalysisDepth::Standard,
                  {(dir / "Data/Sub").string(), (dir / "b").string(), (dir / "alias").string(),
                   (dir / "./Data/").string(), "  ", (dir / "missing/x").string(), "relative-missing-17"}),
      environment);
  // The missing root stays as written; a relative one sorts after the absolute ones of
  // its depth and before deeper ones.
  std::vector<fs::path> expected = {data, b, dir / "missing/x"};
  // The expected order comes from the same depth comparator rather than being written out, because
  // the location of the TempDir decides how these absolute paths compare.
  std::ranges::sort(expected, [](const fs::path& x, const fs::path& y) {
    return kelvanor::disk_analyzer::compare_paths_by_depth(x, y) < 0;
  });
  // The relative root has one component, while every absolute path here lies deeper, so it goes
  // first.
  expected.insert(expected.begin(), "relative-missing-17");
  EXPECT_EQ(roots, expected);
}

TEST(ResolveScope, DefaultsByDepthWhenNoPathIsConfigured) {
  TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "local/Temp");
  const fs::path home = fs::canonical(dir / "home");
  Environment environment = with_home((dir / "home").string());
  environment.local_app_data = (dir / "local").string();
  environment.temp_directory = dir / "local/Temp";  // the system folder is the same folder

  // Empty and whitespace-only entries, including an ideographic space (U+3000), count as no path
  // at all, so the default for the depth applies.
  const std::vector<std::string> blank = {"", " \t", "\u3000"};
  // Standard and Full both default to the canonical home folder.
  EXPECT_EQ(profiles::resolve_scope(config_with(AnalysisDepth::Standard, blank), environment),
            std::vector<fs::path>{home});
  EXPECT_EQ(profiles::resolve_scope(config_with(AnalysisDepth::Full, {}), environment), std::vector<fs::path>{home});
  // Without a home in the environment, the default scope is empty rather than an error.
  EXPECT_TRUE(profiles::resolve_scope(config_with(AnalysisDepth::Standard, {}), bare_environment()).empty());

  // Quick: the existing safe roots, the shared folder once, CrashDumps only once it exists.
  const fs::path temp = fs::canonical(dir / "local/Temp");
  EXPECT_EQ(profiles::resolve_scope(config_with(AnalysisDepth::Quick, blank), environment),
            std::vector<fs::path>{temp});
  // Once CrashDumps exists it comes before Temp, even though known_safe_roots lists Temp first.
  // Both have the same depth and "C" sorts before "T" by bytes, so the scope is ordered rather
  // than kept in list order.
  fs::create_directories(dir / "local/CrashDumps");
  EXPECT_EQ(profiles::resolve_scope(config_with(AnalysisDepth::Quick, {}), environment),
            (std::vector<fs::path>{fs::canonical(dir / "local/CrashDumps"), temp}));
  // The default temporary folder of bare_environment does not exist, and no local folder is set,
  // so Quick finds nothing.
  EXPECT_TRUE(profiles::resolve_scope(config_with(AnalysisDepth::Quick, {}), bare_environment()).empty());
}

// Each test gets a root holding A/B, Z, a regular file and a link "link" to A, plus a sibling
// "outside". Home is the canonical root, so "~" resolves to the scope root itself.
class ResolveExclusions : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "root/A/B");
    fs::create_directories(dir_ / "root/Z");
    fs::create_directories(dir_ / "outside");
    dir_.write("root/file.bin", "x");
    fs::create_symlink(dir_ / "root/A", dir_ / "root/link");
    root_ = fs::canonical(dir_ / "root");
    environment_ = with_home(root_.string());
  }

  // The canonical root is the only scope root; only the exclusion list varies.
  kelvanor::Result<std::vector<fs::path>> resolve(std::vector<std::string> excluded) {
    const std::vector<fs::path> roots = {root_};
    return profiles::resolve_exclusions(config_with(AnalysisDepth::Standard, {}, std::move(excluded)), roots,
                                        environment_);
  }

  // Returns "<resolved>" on success, so an unexpected success shows up as a mismatched string. On
  // failure it also checks that the error kind is Config.
  std::string error_of(std::vector<std::string> excluded) {
    auto result = resolve(std::move(excluded));
    if (result) return "<resolved>";
    EXPECT_EQ(result.error().kind(), kelvanor::KelvanorError::Kind::Config);
    return result.error().message();
  }

  TempDir dir_;
  fs::path root_;
  Environment environment_;
};

TEST_F(ResolveExclusions, EachRefusalNamesThePath) {
  const std::string root = root_.string();
  EXPECT_EQ(error_of({""}), "disk analysis exclusion path cannot be empty");
  EXPECT_EQ(error_of({" \n"}), "disk analysis exclusion path cannot be empty");
  EXPECT_EQ(error_of({"relative/dir"}), "disk analysis exclusion must be absolute: relative/dir");
  environment_.home.reset();
  // With home unset, "~" is not expanded and is reported as written.
  EXPECT_EQ(error_of({"~"}), "disk analysis exclusion must be absolute: ~");
  environment_.home = root;
  EXPECT_EQ(error_of({root + "/missing"}),
            "disk analysis exclusion is unavailable: " + root + "/missing (No such file or directory (os error 2))");
  // The final component is itself a link, so the entry is refused before canonicalisation could
  // turn it into root/A.
  EXPECT_EQ(error_of({root + "/link"}), "disk analysis exclusion cannot be a symbolic link: " + root + "/link");
  // "A/../." resolves to the root itself. The message quotes the canonical root, not the
  // configured text.
  EXPECT_EQ(error_of({root + "/A/../."}), "disk analysis exclusion cannot equal a scope root: " + root);
  // "~" expands to home, which is the scope root here.
  EXPECT_EQ(error_of({"~"}), "disk analysis exclusion cannot equal a scope root: " + root);
  // The message quotes the canonical form of the outside folder rather than the configured
  // spelling.
  const std::string outside = fs::canonical(dir_ / "outside").string();
  EXPECT_EQ(error_of({(dir_ / "outside").string()}),
            "disk analysis exclusion is outside the selected scope: " + outside);
  // A path inside a link below the root is no link itself; its canonical form decides.
  EXPECT_EQ(error_of({root + "/link/B", (dir_ / "outside").string()}),
            "disk analysis exclusion is outside the selected scope: " + outside);
  // The first failing entry in configured order decides.
  EXPECT_EQ(error_of({root + "/A", root + "/missing", "relative"}),
            "disk analysis exclusion is unavailable: " + root + "/missing (No such file or directory (os error 2))");
  // Paths that are not text are shown with U+FFFD.
  EXPECT_EQ(error_of({"rel/\xff"}), "disk analysis exclusion must be absolute: rel/\xef\xbf\xbd");
}

// Six entries reduce to three. "~/A/B" and "link/B" resolve below A, "A/" duplicates A, and a
// regular file is an allowed exclusion. Z stays before A although A sorts first, so the survivors
// keep their configured order.
TEST_F(ResolveExclusions, OutermostByDepthInConfiguredOrder) {
  auto result = resolve({root_.string() + "/Z", "~/A/B", root_.string() + "/A", root_.string() + "/file.bin",
                         root_.string() + "/A/", root_.string() + "/link/B"});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, (std::vector<fs::path>{root_ / "Z", root_ / "A", root_ / "file.bin"}));
  // An empty list resolves successfully to no exclusions.
  EXPECT_EQ(resolve({})->size(), 0u);
}

}  // namespace
