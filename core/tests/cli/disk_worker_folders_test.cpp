// The run folder of "disk analyze" in the temporary folder: an analysis asked to stop by a
// signal still removes it, and one killed outright leaves it for the next analysis to remove.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>

#include "cli/disk_cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::testing::ProcessOptions;
using kelvanor::testing::ProcessResult;
using kelvanor::testing::TempDir;

class DiskWorkerFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("scope/notes.txt", "n");
    fs::create_directory(dir_ / "tmp");
    dir_.write("pause", "");  // the analysis waits, paused, until it is stopped
  }

  // "disk analyze" paused from its start; `sig` is sent once its first progress line is out.
  ProcessResult analyze_and_signal(int sig) const {
    ProcessOptions o = kelvanor::testing::disk_cli_options(dir_);
    o.extra_env["TMPDIR"] = (dir_ / "tmp").string();
    bool sent = false;
    o.on_output = [&](pid_t pid, const std::string& out) {
      if (!sent && out.find(R"("phase":"paused")") != std::string::npos) sent = ::kill(pid, sig) == 0;
    };
    const ProcessResult r = kelvanor::testing::run_cli(
        {"disk", "analyze", (dir_ / "scope").string(), "--events", "ndjson", "--pause-file", (dir_ / "pause").string()},
        o);
    EXPECT_TRUE(sent) << r.out << r.err;
    return r;
  }

  std::set<std::string> run_folders() const {
    std::set<std::string> out;
    for (const std::string& name : kelvanor::testing::names_in_folder(dir_ / "tmp")) {
      if (name.starts_with("kelvanor-disk-worker-")) out.insert(name);
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(DiskWorkerFolders, AStopAskedBySignalEndsTheRunAndRemovesItsFolder) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    const ProcessResult r = analyze_and_signal(sig);
    // Asked to stop, the run ends as a cancelled analysis, reported and recorded.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(R"("status":"cancelled")"), std::string::npos) << r.out;
    EXPECT_TRUE(run_folders().empty());
  }
}

TEST_F(DiskWorkerFolders, AFolderLeftByAKilledRunIsRemovedByTheNextAnalysis) {
  analyze_and_signal(SIGKILL);
  ASSERT_EQ(run_folders().size(), 1u) << "a supervisor killed outright cannot remove its folder";
  fs::remove(dir_ / "pause");
  ProcessOptions o = kelvanor::testing::disk_cli_options(dir_);
  o.extra_env["TMPDIR"] = (dir_ / "tmp").string();
  const ProcessResult r = kelvanor::testing::run_cli({"disk", "analyze", (dir_ / "scope").string()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(run_folders().empty());
}

}  // namespace
