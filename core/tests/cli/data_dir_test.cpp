#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "main/app.hpp"

namespace {

// Sets or removes an environment variable for the life of the object.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct DataDirCase {
  std::optional<std::string> kelvanor_data_dir;
  std::optional<std::string> appdata;
  std::string expected;
};

TEST(DefaultDataDirTest, FollowsTheEnvironmentInOrder) {
  const std::vector<DataDirCase> cases = {
      {"/srv/kelvanor", "/home/u/.config", "/srv/kelvanor"},
      {"", "/home/u/appdata", "/home/u/appdata/Kelvanor"},
      {std::nullopt, "/home/u/appdata", "/home/u/appdata/Kelvanor"},
      {std::nullopt, "", "Kelvanor"},
      {std::nullopt, std::nullopt, ".kelvanor"},
      {" spaced ", std::nullopt, " spaced "},
  };
  for (const auto& c : cases) {
    EnvGuard a("KELVANOR_DATA_DIR", c.kelvanor_data_dir);
    EnvGuard b("APPDATA", c.appdata);
    EXPECT_EQ(kelvanor_core::default_data_dir().string(), c.expected);
  }
}

}  // namespace
