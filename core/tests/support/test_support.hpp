#pragma once
// Helpers shared by the test executables: a fresh temporary folder per test and a runner
// for the built kelvanor-core.

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanor::testing {

// Sets or removes an environment variable for one test and puts it back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A new empty folder under the system temporary directory, removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `content` to `name` (folders created), returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// The message of a failed result; empty when it succeeded.
template <class R>
std::string error_message(const R& result) {
  return result ? std::string() : result.error().message();
}

// The names in a folder, sorted; none when the folder does not exist.
std::set<std::string> names_in_folder(const std::filesystem::path& folder);

// Fills the kernel's file-change queue of the folder's watchers past its limit while nobody
// reads it: the kernel then queues an overflow and drops every later change until the queue
// is read. False when the limit cannot be read or is too large to reach in a test.
bool overflow_notification_queue(const std::filesystem::path& folder);

// The harmless industry antivirus test string, assembled at run time.
std::string eicar_test_string();

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::filesystem::path working_dir;
  // Replaces the environment when set; PATH is kept unless given.
  std::optional<std::map<std::string, std::string>> env;
  std::map<std::string, std::string> extra_env;  // added to the inherited or given environment
  std::vector<std::string> unset_env;
  std::string stdin_data;
  int timeout_seconds = 60;
  // Called whenever standard output grew, with the process id and everything it printed so
  // far: a test can signal the process when it reaches a point of its work.
  std::function<void(pid_t, const std::string& out)> on_output;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// Standard output after the five-line text banner (the whole text when there is none).
std::string after_text_banner(const std::string& out);

// Options for a command run in `dir`: the data directory inside it, the packaged manifest
// found beside the executable, the log filter unset.
ProcessOptions cli_options(const TempDir& dir);

// cli_options with `env` set (each name also taken off the list of variables to unset).
ProcessOptions cli_options(const TempDir& dir, const std::map<std::string, std::string>& env);

// The five-line text banner for a signature count and database version.
std::string text_banner(uint64_t signatures, uint64_t version);

// Runs the built kelvanor-core.
ProcessResult run_cli(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace kelvanor::testing
