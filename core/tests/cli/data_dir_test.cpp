/*
 * Checks where the program keeps its data by default. The first test walks a table of environment
 * settings through default_data_dir and compares the folder it returns, one row at a time. The
 * second runs the real CLI with only HOME pointed into a temporary folder: it quarantines a
 * detection from each of two working folders, then lists the quarantine from a third folder. Both
 * detections show up in that list, so every working folder settles on the same store under HOME.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "main/app.hpp"
#include "support/test_support.hpp"

namespace {

using kelvanor::testing::ScopedEnv;

// One row of the table: each optional stands for one environment variable, with nullopt meaning
// unset and an empty string meaning set but empty; expected is the exact string default_data_dir
// must return.
struct DataDirCase {
  std::optional<std::string> kelvanor_data_dir;
  std::optional<std::string> appdata;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::string expected;
};

// Read top to bottom, the rows give a precedence: a non-empty KELVANOR_DATA_DIR is returned as is,
// spaces included; otherwise a non-empty APPDATA gets Kelvanor appended; then an absolute
// XDG_DATA_HOME; then HOME/.local/share; with none set, the relative .kelvanor. A relative
// XDG_DATA_HOME such as "relative" is passed over in favour of HOME.
TEST(DefaultDataDirTest, FollowsTheEnvironmentInOrder) {
  const std::optional<std::string> unset;
  const std::vector<DataDirCase> cases = {
      {"/srv/kelvanor", "/home/u/.config", "/x", "/home/u", "/srv/kelvanor"},
      {"", "/home/u/appdata", "/x", "/home/u", "/home/u/appdata/Kelvanor"},
      {unset, "/home/u/appdata", unset, unset, "/home/u/appdata/Kelvanor"},
      {unset, "", unset, "/home/u", "Kelvanor"},
      // Without APPDATA the user's data folder serves, whatever the working folder.
      {unset, unset, "/x/data", "/home/u", "/x/data/Kelvanor"},
      {unset, unset, unset, "/home/u", "/home/u/.local/share/Kelvanor"},
      {unset, unset, "relative", "/home/u", "/home/u/.local/share/Kelvanor"},
      {unset, unset, unset, unset, ".kelvanor"},
      {" spaced ", unset, unset, unset, " spaced "},
  };
  for (const auto& c : cases) {
    ScopedEnv a("KELVANOR_DATA_DIR", c.kelvanor_data_dir);
    ScopedEnv b("APPDATA", c.appdata);
    ScopedEnv x("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv h("HOME", c.home);
    // USERPROFILE is cleared for every row, so a value in the test runner's own environment cannot
    // change the expected folder.
    ScopedEnv p("USERPROFILE", std::nullopt);
    EXPECT_EQ(kelvanor_core::default_data_dir().string(), c.expected);
  }
}

// With only HOME set, detections quarantined from two working folders land in one store
// under ~/.local/share/Kelvanor, and a third folder lists both.
TEST(DataFolderCliTest, EveryWorkingFolderFindsTheSameQuarantine) {
  namespace fs = std::filesystem;
  kelvanor::testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  fs::create_directories(dir / "three");
  kelvanor::testing::ProcessOptions options;
  // HOME points into the temporary folder, so the shared store is created there and the check at
  // the end can find it.
  options.env = std::map<std::string, std::string>{{"HOME", home.string()}};
  for (const char* folder : {"one", "two"}) {
    dir.write(std::string(folder) + "/eicar.com", kelvanor::testing::eicar_test_string());
    options.working_dir = dir / folder;
    auto scan = kelvanor::testing::run_cli({"scan", "eicar.com", "--quarantine"}, options);
    EXPECT_EQ(scan.exit_code, 0) << folder << "\n" << scan.err;
    EXPECT_FALSE(fs::exists(dir / folder / "eicar.com")) << folder;
    // No .kelvanor appears in the working folder, so the scan did not fall back to the relative
    // default of the first test.
    EXPECT_FALSE(fs::exists(dir / folder / ".kelvanor")) << folder;
  }
  options.working_dir = dir / "three";
  auto listed = kelvanor::testing::run_cli({"quarantine", "list", "--json"}, options);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto items = nlohmann::json::parse(listed.out);
  ASSERT_TRUE(items.is_array());
  std::set<std::string> originals;
  // The expected restoration paths are built from canonical folder paths, so the set comparison
  // still holds when the temporary folder is reached through a link.
  for (const auto& item : items) originals.insert(item.at("restoration_path").get<std::string>());
  EXPECT_EQ(originals, (std::set<std::string>{fs::canonical(dir / "one").string() + "/eicar.com",
                                              fs::canonical(dir / "two").string() + "/eicar.com"}));
  EXPECT_TRUE(fs::is_directory(home / ".local/share/Kelvanor/quarantine"));
}

}  // namespace
