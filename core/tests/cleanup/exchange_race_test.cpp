// The exchange race: someone with write access to a folder of the analysed tree swaps a folder
// the cleanup acts in with an unrelated folder that holds files of the same names
// (renameat2 RENAME_EXCHANGE in a tight loop) while apply, rollback and purge run. Whatever
// the timing, no unrelated file may leave its folder (for the Trash, the recovery area, a
// source path or oblivion), and every record must say where its own file is.
#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "cleanup/scene.hpp"
#include "disk_analyzer/cleanup/purge.hpp"
#include "disk_analyzer/cleanup/rollback.hpp"
#include "disk_analyzer/trash.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
using kelvanor::testing::read_file;
using kelvanor::testing::ScopedEnv;
using kelvanor::testing::cleanup::expect_records_true;
using kelvanor::testing::cleanup::not_detected;
using kelvanor::testing::cleanup::Scene;
using kelvanor::testing::cleanup::write_file;

// Short iterations, many of them: each runs one operation over a few files under the race.
constexpr int kIterations = 50;
constexpr int kFiles = 3;

// Exchanges each pair of folders in turn, as fast as it can, until stopped; then exchanges
// back every pair left swapped, so that each path names what it named before.
class Exchanger {
 public:
  explicit Exchanger(std::vector<std::pair<fs::path, fs::path>> pairs)
      : pairs_(std::move(pairs)), swapped_(pairs_.size(), 0) {
    thread_ = std::thread([this] {
      for (size_t i = 0; !stop_.load(std::memory_order_relaxed); i = (i + 1) % pairs_.size()) {
        if (exchange(pairs_[i])) swapped_[i] ^= 1;
      }
    });
  }
  ~Exchanger() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    for (size_t i = 0; i < pairs_.size(); ++i) {
      if (swapped_[i] != 0) {
        EXPECT_TRUE(exchange(pairs_[i]));
      }
    }
  }

  static bool exchange(const std::pair<fs::path, fs::path>& pair) {
    return ::renameat2(AT_FDCWD, pair.first.c_str(), AT_FDCWD, pair.second.c_str(), RENAME_EXCHANGE) == 0;
  }

 private:
  std::vector<std::pair<fs::path, fs::path>> pairs_;
  std::vector<char> swapped_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One iteration's tree: kFiles planned files in scope/d, an unrelated folder scope/u with
// files of the same names, and a Trash in the same file system.
struct Trial {
  Trial() {
    env.data_home = scene.dir / "data";
    env.uid = ::geteuid();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = fmt::format("f{}.log", i);
      ids.push_back(scene.file(fs::path("d") / name, fmt::format("planned {}", i)));
      write_file(scene.root / "u" / name, fmt::format("decoy {}", i));
    }
  }

  dc::CleanupPlan plan(dc::CleanupAction action) {
    dc::CleanupPlan made = scene.plan(ids, action);
    for (const auto& item : made.items) bytes[item.canonical_source_path] = read_file(item.canonical_source_path);
    return made;
  }

  kelvanor::Result<dc::CleanupExecutionReport> apply(const dc::CleanupPlan& plan, uint64_t retention_days = 7) {
    return scene.apply(plan, retention_days, nullptr,
                       [this](const kelvanor::platform::trash::HeldFile& file) {
                         return kelvanor::disk_analyzer::trash::move_to_system_trash(file, env);
                       });
  }

  // An unrelated folder with a file of `name` for each folder the cleanup moves from or into.
  fs::path decoy_beside(const fs::path& folder, const std::string& name, int n) {
    const fs::path decoy = folder.parent_path() / fmt::format("decoy-{}", n);
    write_file(decoy / name, fmt::format("decoy of {}", name));
    return decoy;
  }

  // No unrelated file moved; every record tells the truth.
  void expect_only_planned_moves(const dc::CleanupExecutionReport& journal) {
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(read_file(scene.root / "u" / fmt::format("f{}.log", i)), fmt::format("decoy {}", i));
    }
    for (const auto& [folder, name] : decoys) EXPECT_EQ(read_file(folder / name), "decoy of " + name);
    expect_records_true(journal, bytes, env.data_home / "Trash" / "files");
  }

  Scene scene{"world/scope"};
  kelvanor::platform::trash::Environment env;
  std::vector<std::string> ids;
  std::map<std::string, std::string> bytes;
  std::vector<std::pair<fs::path, std::string>> decoys;
};

class ExchangeRace : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvanor::testing::TempDir probe;
    fs::create_directory(probe / "a");
    fs::create_directory(probe / "b");
    if (!Exchanger::exchange({probe / "a", probe / "b"})) GTEST_SKIP() << "no RENAME_EXCHANGE here";
  }

  // The race needs many iterations; a memory file system keeps the journal's flushes free.
  std::optional<ScopedEnv> memory_ = kelvanor::testing::cleanup::memory_temp_folder();
};

TEST_F(ExchangeRace, ApplyMovesOnlyPlannedFiles) {
  for (const dc::CleanupAction action : {dc::CleanupAction::MoveToSystemTrash, dc::CleanupAction::MoveToRecovery}) {
    for (int n = 0; n < kIterations && !HasFailure(); ++n) {
      SCOPED_TRACE(fmt::format("{} iteration {}", dc::json_name(action), n));
      Trial trial;
      const dc::CleanupPlan plan = trial.plan(action);
      Exchanger swapper({{trial.scene.root / "d", trial.scene.root / "u"}});
      auto journal = trial.apply(plan);
      swapper.stop();
      ASSERT_TRUE(journal) << journal.error().display();
      trial.expect_only_planned_moves(*journal);
    }
  }
}

// Rollback moves out of candidate folders into the source folder; both are swapped with
// folders that hold a file of the same name.
TEST_F(ExchangeRace, RollbackBringsBackOnlyPlannedFiles) {
  for (int n = 0; n < kIterations && !HasFailure(); ++n) {
    SCOPED_TRACE(fmt::format("iteration {}", n));
    Trial trial;
    const dc::CleanupPlan plan = trial.plan(dc::CleanupAction::MoveToRecovery);
    auto journal = trial.apply(plan);
    ASSERT_TRUE(journal) << journal.error().display();
    std::vector<std::pair<fs::path, fs::path>> pairs = {{trial.scene.root / "d", trial.scene.root / "u"}};
    for (int i = 0; i < kFiles; ++i) {
      const fs::path recovery(journal->records[i].recovery_path);
      const std::string name = recovery.filename().string();
      pairs.emplace_back(recovery.parent_path(), trial.decoy_beside(recovery.parent_path(), name, i));
      trial.decoys.emplace_back(pairs.back().second, name);
    }
    // The source folder's decoy holds the same names: a source path swapped for it is
    // occupied, and nothing may be moved into it.
    Exchanger swapper(pairs);
    auto report = dc::rollback_cleanup_execution(*journal, journal->rollback_token, trial.scene.journal);
    swapper.stop();
    ASSERT_TRUE(report) << report.error().display();
    trial.expect_only_planned_moves(*journal);
  }
}

TEST_F(ExchangeRace, PurgeDeletesOnlyPlannedFiles) {
  for (int n = 0; n < kIterations && !HasFailure(); ++n) {
    SCOPED_TRACE(fmt::format("iteration {}", n));
    Trial trial;
    const dc::CleanupPlan plan = trial.plan(dc::CleanupAction::MoveToRecovery);
    auto journal = trial.apply(plan, 0);
    ASSERT_TRUE(journal) << journal.error().display();
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path recovery(journal->records[i].recovery_path);
      const std::string name = recovery.filename().string();
      pairs.emplace_back(recovery.parent_path(), trial.decoy_beside(recovery.parent_path(), name, i));
      trial.decoys.emplace_back(pairs.back().second, name);
    }
    Exchanger swapper(pairs);
    auto report = dc::purge_cleanup_execution(*journal, journal->purge_token, true, trial.scene.journal);
    swapper.stop();
    ASSERT_TRUE(report) << report.error().display();
    trial.expect_only_planned_moves(*journal);
  }
}

}  // namespace
