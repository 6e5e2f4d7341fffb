// The run folders of supervised analyses: the owner record each one carries, its removal only
// while it is the folder made, and the removal of folders whose supervisor is gone, never of
// one in use or of anything that is not unmistakably a run folder of this user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "disk_analyzer/worker.hpp"
#include "platform/process.hpp"
#include "platform/uuid.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = kelvanor::platform::process;
namespace worker = kelvanor::disk_analyzer::worker;
using kelvanor::testing::names_in_folder;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;

// A process id that names no process: a child that has ended and been reaped.
uint32_t run_folder_dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<uint32_t>(child);
}

std::string run_folder_name(uint32_t pid) {
  return fmt::format("kelvanor-disk-worker-{}-{}", pid, kelvanor::platform::uuid::new_v4().to_string());
}

TEST(WorkerRunFolder, CarriesItsOwnerAndIsRemovedOnlyWhileItIsTheFolderMade) {
  TempDir root;
  auto run = worker::WorkerRunDirectory::create(root.path());
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->directory.parent_path(), root.path());
  struct stat st {};
  ASSERT_EQ(::stat(run->directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto self = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(read_file(run->directory / "owner"),
            fmt::format("{} {} {}\n", self, process::process_start_time(self).value().value(),
                        process::pid_namespace().value()));
  // A running supervisor's folder stays.
  EXPECT_EQ(worker::remove_stale_run_directories(root.path()), 0u);
  EXPECT_TRUE(fs::is_directory(run->directory));

  // Another folder put in its place under its name is not the run's to remove.
  const fs::path aside = root / "aside";
  fs::rename(run->directory, aside);
  fs::create_directory(run->directory);
  root.write(run->directory.filename().string() + "/theirs", "kept");
  ASSERT_TRUE(run->remove());
  EXPECT_EQ(read_file(run->directory / "theirs"), "kept");
  fs::remove_all(run->directory);
  fs::rename(aside, run->directory);
  ASSERT_TRUE(worker::write_cancel_marker(run->cancel_marker));
  ASSERT_TRUE(run->remove());
  EXPECT_FALSE(fs::exists(fs::symlink_status(run->directory)));
}

TEST(WorkerRunFolder, OnlyFoldersWhoseSupervisorIsGoneAreRemoved) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const uint64_t start = process::process_start_time(self).value().value();
  const uint64_t pidns = process::pid_namespace().value();
  const uint32_t dead = run_folder_dead_pid();
  // A supervisor that has ended but is not reaped yet (its parent is slow, or gone too).
  const pid_t zombie = ::fork();
  if (zombie == 0) {
    ::pause();
    ::_exit(0);
  }
  const uint64_t zombie_start = process::process_start_time(static_cast<uint32_t>(zombie)).value().value();
  ::kill(zombie, SIGKILL);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT), 0);
  auto record = [](uint64_t pid, uint64_t started, uint64_t ns) { return fmt::format("{} {} {}\n", pid, started, ns); };
  struct Case {
    std::string what;
    std::function<std::string(const TempDir&)> make;  // makes the entry, returns its name
    bool removed;
  };
  // A run folder named for `pid`, holding a marker and a folder of its own, and `owner` as
  // its record when given.
  auto folder = [&](uint32_t pid, std::optional<std::string> owner) {
    return [=](const TempDir& root) {
      const std::string name = run_folder_name(pid);
      root.write(name + "/cancel", "cancel\n");
      root.write(name + "/inner/file", "x");
      if (owner) root.write(name + "/owner", *owner);
      return name;
    };
  };
  const Case cases[] = {
      {"its supervisor is gone", folder(dead, record(dead, start, pidns)), true},
      {"its supervisor runs", folder(self, record(self, start, pidns)), false},
      {"its supervisor has ended but is not reaped",
       folder(static_cast<uint32_t>(zombie), record(static_cast<uint64_t>(zombie), zombie_start, pidns)), true},
      {"its process id now names a process started at another time", folder(self, record(self, start + 1, pidns)),
       true},
      {"its supervisor lived in another process id namespace", folder(self, record(self, start + 1, pidns + 1)),
       false},
      {"no record, and no process has the id", folder(dead, std::nullopt), true},
      {"no record, and the id is in use", folder(self, std::nullopt), false},
      {"a record cut short, and the id is in use", folder(self, fmt::format("{} {}", self, start)), false},
      {"a record of another process than the name's", folder(dead, record(self, start, pidns)), true},
      {"a link named like a run folder",
       [&](const TempDir& root) {
         const std::string target = folder(dead, record(dead, start, pidns))(root);
         fs::rename(root / target, root / "target");
         fs::create_directory_symlink(root / "target", root / target);
         return target;
       },
       false},
      {"a file named like a run folder",
       [&](const TempDir& root) {
         const std::string name = run_folder_name(dead);
         root.write(name, "x");
         return name;
       },
       false},
      {"a process id with a leading zero",
       [&](const TempDir& root) {
         const std::string name = "kelvanor-disk-worker-0" + run_folder_name(dead).substr(21);
         root.write(name + "/owner", record(dead, start, pidns));
         return name;
       },
       false},
      {"an upper-case identifier",
       [&](const TempDir& root) {
         std::string name = run_folder_name(dead);
         for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         name.replace(0, 21, "kelvanor-disk-worker-");
         root.write(name + "/owner", record(dead, start, pidns));
         return name;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const std::string name = c.make(root);
    const std::set<std::string> before = names_in_folder(root.path());
    EXPECT_EQ(worker::remove_stale_run_directories(root.path()), c.removed ? 1u : 0u);
    std::set<std::string> expected = before;
    if (c.removed) expected.erase(name);
    EXPECT_EQ(names_in_folder(root.path()), expected);
  }
  ::waitpid(zombie, nullptr, 0);
}

// Only a folder of this user goes, whoever may write the temporary folder.
TEST(WorkerRunFolder, AFolderOfAnotherUserStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  TempDir root;
  const std::string name = run_folder_name(run_folder_dead_pid());
  root.write(name + "/cancel", "cancel\n");
  ASSERT_EQ(::chown((root / name).c_str(), 65534, 65534), 0);
  EXPECT_EQ(worker::remove_stale_run_directories(root.path()), 0u);
  EXPECT_TRUE(fs::is_directory(root / name));
}

}  // namespace
