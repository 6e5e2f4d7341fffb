// The exchange race: someone with write access to a folder of the analysed tree swaps what
// the cleanup acts on with something unrelated of the same name (renameat2 RENAME_EXCHANGE
// in a tight loop, no delay) while apply, rollback and purge run: either a folder the cleanup
// acts in, exchanged with an unrelated folder holding files of the same names, or the very
// file on a planned path, exchanged with an unrelated file. Whatever the timing, no unrelated
// file may leave its place (for the Trash, the recovery area, a source path or oblivion), and
// every record must say where its own file is.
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
    return kelvanor::testing::cleanup::exchange_names(pair.first, pair.second);
  }

 private:
  std::vector<std::pair<fs::path, fs::path>> pairs_;
  std::vector<char> swapped_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the exchanger swaps: the folders the cleanup acts in, or the planned files themselves.
enum class Swap { Folders, Files };
constexpr Swap kSwaps[] = {Swap::Folders, Swap::Files};
const char* swap_name(Swap swap) { return swap == Swap::Folders ? "folders" : "files"; }

// One iteration's tree: kFiles planned files in scope/d, an unrelated folder scope/u with
// files of the same names, and a Trash in the same file system.
struct Trial {
  Trial() {
    env.data_home = scene.dir / "data";
    env.uid = ::geteuid();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = fmt::format("f{}.log", i);
      ids.push_back(scene.file(fs::path("d") / name, fmt::format("planned {}", i)));
      unrelated[fmt::format("decoy {}", i)] = scene.root / "u" / name;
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

  // The pairs that swap the planned sources: scope/d with scope/u, or each file with its
  // namesake there.
  std::vector<std::pair<fs::path, fs::path>> source_pairs(Swap swap) const {
    if (swap == Swap::Folders) return {{scene.root / "d", scene.root / "u"}};
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = fmt::format("f{}.log", i);
      pairs.emplace_back(scene.root / "d" / name, scene.root / "u" / name);
    }
    return pairs;
  }

  // The pairs that swap the journal's recovery files: each candidate folder with an
  // unrelated folder beside it holding a file of the same name, or each recovery file with
  // that file.
  std::vector<std::pair<fs::path, fs::path>> recovery_pairs(const dc::CleanupExecutionReport& journal, Swap swap) {
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path recovery(journal.records[i].recovery_path);
      const std::string name = recovery.filename().string();
      const fs::path decoy = recovery.parent_path().parent_path() / fmt::format("decoy-{}", i);
      write_file(decoy / name, "decoy of " + name);
      unrelated["decoy of " + name] = decoy / name;
      if (swap == Swap::Folders) {
        pairs.emplace_back(recovery.parent_path(), decoy);
      } else {
        pairs.emplace_back(recovery, decoy / name);
      }
    }
    return pairs;
  }

  // Every unrelated file is where it was, and nowhere else (not in the Trash, not in the
  // recovery area, not on a planned path); every record tells the truth.
  void expect_only_planned_moves(const dc::CleanupExecutionReport& journal) {
    for (const auto& [content, home] : unrelated) {
      EXPECT_EQ(fs::is_regular_file(fs::symlink_status(home)) ? read_file(home) : "(missing)", content) << home;
    }
    for (const auto& entry : fs::recursive_directory_iterator(scene.dir.path())) {
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      const auto found = unrelated.find(read_file(entry.path()));
      if (found != unrelated.end()) {
        EXPECT_EQ(entry.path(), found->second) << "an unrelated file was moved";
      }
    }
    expect_records_true(journal, bytes, env.data_home / "Trash" / "files");
  }

  Scene scene{"world/scope"};
  kelvanor::platform::trash::Environment env;
  std::vector<std::string> ids;
  std::map<std::string, std::string> bytes;
  // The content of each unrelated file and its place.
  std::map<std::string, fs::path> unrelated;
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
    for (const Swap swap : kSwaps) {
      for (int n = 0; n < kIterations && !HasFailure(); ++n) {
        SCOPED_TRACE(fmt::format("{}, swapping {}, iteration {}", dc::json_name(action), swap_name(swap), n));
        Trial trial;
        const dc::CleanupPlan plan = trial.plan(action);
        Exchanger swapper(trial.source_pairs(swap));
        auto journal = trial.apply(plan);
        swapper.stop();
        ASSERT_TRUE(journal) << journal.error().display();
        trial.expect_only_planned_moves(*journal);
      }
    }
  }
}

// Rollback moves out of the recovery area into the source folder. Swapping folders, both
// ends are swapped: the source folder's namesake holds the same names, so a source path
// swapped for it is occupied and nothing may be moved into it.
TEST_F(ExchangeRace, RollbackBringsBackOnlyPlannedFiles) {
  for (const Swap swap : kSwaps) {
    for (int n = 0; n < kIterations && !HasFailure(); ++n) {
      SCOPED_TRACE(fmt::format("swapping {}, iteration {}", swap_name(swap), n));
      Trial trial;
      const dc::CleanupPlan plan = trial.plan(dc::CleanupAction::MoveToRecovery);
      auto journal = trial.apply(plan);
      ASSERT_TRUE(journal) << journal.error().display();
      auto pairs = trial.recovery_pairs(*journal, swap);
      if (swap == Swap::Folders) pairs.emplace_back(trial.scene.root / "d", trial.scene.root / "u");
      Exchanger swapper(pairs);
      auto report = dc::rollback_cleanup_execution(*journal, journal->rollback_token, trial.scene.journal);
      swapper.stop();
      ASSERT_TRUE(report) << report.error().display();
      trial.expect_only_planned_moves(*journal);
    }
  }
}

TEST_F(ExchangeRace, PurgeDeletesOnlyPlannedFiles) {
  for (const Swap swap : kSwaps) {
    for (int n = 0; n < kIterations && !HasFailure(); ++n) {
      SCOPED_TRACE(fmt::format("swapping {}, iteration {}", swap_name(swap), n));
      Trial trial;
      const dc::CleanupPlan plan = trial.plan(dc::CleanupAction::MoveToRecovery);
      auto journal = trial.apply(plan, 0);
      ASSERT_TRUE(journal) << journal.error().display();
      Exchanger swapper(trial.recovery_pairs(*journal, swap));
      auto report = dc::purge_cleanup_execution(*journal, journal->purge_token, true, trial.scene.journal);
      swapper.stop();
      ASSERT_TRUE(report) << report.error().display();
      trial.expect_only_planned_moves(*journal);
    }
  }
}

}  // namespace
