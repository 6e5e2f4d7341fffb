// Known folders from the environment: the defined variables first, the freedesktop.org base
// directories where they are unset.
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

namespace paths = kelvanor::platform::paths;

// Sets the given variables (nullopt: unset) for the life of the object and restores them.
class ScopedEnvironment {
 public:
  // For each name, records the current value or its absence before applying the new one; names are
  // map keys, so each is saved once and restored once.
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      // getenv gives null for an unset variable, and that is stored as nullopt so the destructor
      // unsets it again instead of setting it to an empty string.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      apply(name, value);
    }
  }
  // Puts back every saved value and unsets the names that were absent at construction, walking the
  // map in sorted name order.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

 private:
  // A present value, even an empty string, is set with overwrite on; nullopt removes the variable.
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// One row: the environment to apply and the text expected from each lookup, where nullopt expects
// no folder at all.
struct FolderCase {
  std::string name;
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> app_data;
  std::optional<std::string> local_app_data;
};

TEST(KnownFolders, DefinedVariablesThenBaseDirectoriesThenHome) {
  const std::optional<std::string> unset;
  // Read together, the rows give the order: APPDATA or LOCALAPPDATA when defined, even as "";
  // otherwise an absolute XDG_DATA_HOME or XDG_STATE_HOME; otherwise HOME, or USERPROFILE when
  // HOME is unset, plus .local/share or .local/state; otherwise nothing. A relative or empty base
  // directory falls through to HOME.
  const std::vector<FolderCase> cases = {
      {"only HOME",
       {{"HOME", "/home/u"}, {"USERPROFILE", unset}, {"APPDATA", unset}, {"LOCALAPPDATA", unset},
        {"XDG_DATA_HOME", unset}, {"XDG_STATE_HOME", unset}},
       "/home/u/.local/share", "/home/u/.local/state"},
      {"defined variables win, even empty",
       {{"HOME", "/home/u"}, {"APPDATA", "/w/roaming"}, {"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x/data"},
        {"XDG_STATE_HOME", "/x/state"}},
       "/w/roaming", ""},
      {"base directories before HOME",
       {{"HOME", "/home/u"}, {"APPDATA", unset}, {"LOCALAPPDATA", unset}, {"XDG_DATA_HOME", "/x/data"},
        {"XDG_STATE_HOME", "/x/state"}},
       "/x/data", "/x/state"},
      {"relative or empty base directories are ignored",
       {{"HOME", "/home/u"}, {"APPDATA", unset}, {"LOCALAPPDATA", unset}, {"XDG_DATA_HOME", "rel/data"},
        {"XDG_STATE_HOME", ""}},
       "/home/u/.local/share", "/home/u/.local/state"},
      {"USERPROFILE stands in for HOME",
       {{"HOME", unset}, {"USERPROFILE", "/profile"}, {"APPDATA", unset}, {"LOCALAPPDATA", unset},
        {"XDG_DATA_HOME", unset}, {"XDG_STATE_HOME", unset}},
       "/profile/.local/share", "/profile/.local/state"},
      {"nothing at all",
       {{"HOME", unset}, {"USERPROFILE", unset}, {"APPDATA", unset}, {"LOCALAPPDATA", unset},
        {"XDG_DATA_HOME", unset}, {"XDG_STATE_HOME", unset}},
       unset, unset},
  };
  // Each row gets its own ScopedEnvironment, so one row's variables are restored before the next
  // row applies its own.
  for (const auto& c : cases) {
    ScopedEnvironment scoped(c.env);
    // Turns the returned path into text so it compares directly with the expected optional string.
    const auto as_text = [](const std::optional<std::filesystem::path>& p) {
      return p ? std::optional<std::string>(p->string()) : std::nullopt;
    };
    EXPECT_EQ(as_text(paths::app_data_directory()), c.app_data) << c.name;
    EXPECT_EQ(as_text(paths::local_app_data_directory()), c.local_app_data) << c.name;
  }
}

}  // namespace
