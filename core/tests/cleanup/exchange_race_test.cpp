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
#include "support/name_exchanger.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
using kelvanor::testing::NameExchanger;
using kelvanor::testing::read_file;
using kelvanor::testing::ScopedEnv;
using kelvanor::testing::cleanup::expect_records_say_where;
using kelvanor::testing::cleanup::expect_records_true;
using kelvanor::testing::cleanup::files_holding;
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

// The same user's racer that learns each name the moment it appears (inotify) and at once
// exchanges it with a file of its own beside it: between the operation's move (or its
// withdrawal of a file to a private name) and whatever the operation does next. No check by
// name can see it coming; what the operation decides afterwards must come from the file it
// holds. Its files never move into or out of the folder they live in because of the
// operation, and the journal says where each planned file is. A test point holds the
// operation at the step the racer aims at until the racer has answered (racer_at), so that
// every file is raced, not now and then.
constexpr int kNameRaceIterations = 10;

// Holds the operation at `point` until the racer has answered every name so far.
template <class Point>
void racer_at(Point point, const NameExchanger& racer) {
  kelvanor::faults::set_fault(point, [&racer] {
    racer.settle();
    return 0;
  });
}

// Where each of the racer's files lives: its content and its folder.
using Siblings = std::map<std::string, fs::path>;

// Each of the racer's files is in its own folder, once.
void expect_siblings_at_home(const Trial& trial, const Siblings& siblings) {
  for (const auto& [content, folder] : siblings) {
    const auto found = files_holding(trial.scene.dir.path(), content);
    ASSERT_EQ(found.size(), 1u) << content << " is in " << found.size() << " places";
    EXPECT_EQ(found[0].parent_path(), folder) << content << " was moved out of its folder";
  }
}

TEST_F(ExchangeRace, ApplyLeavesARacersFileInTheRecoveryArea) {
  KELVANOR_REQUIRE_FAULTS();
  for (int n = 0; n < kNameRaceIterations && !HasFailure(); ++n) {
    SCOPED_TRACE(fmt::format("iteration {}", n));
    Trial trial;
    const dc::CleanupPlan plan = trial.plan(dc::CleanupAction::MoveToRecovery);
    Siblings siblings;
    std::vector<NameExchanger::Rule> rules;
    for (const dc::CleanupPlanItem& item : plan.items) {
      const fs::path recovery(item.recovery_path);
      const fs::path sibling = recovery.parent_path() / "sibling.log";
      write_file(sibling, "sibling of " + item.candidate_id);
      siblings["sibling of " + item.candidate_id] = recovery.parent_path();
      rules.push_back({recovery.parent_path(), NameExchanger::exact(recovery.filename()), sibling});
    }
    NameExchanger racer(rules);
    racer_at(dc::MoveFaultPoint::Flushed, racer);
    auto journal = trial.apply(plan);
    racer.stop();
    kelvanor::faults::clear_faults();
    ASSERT_TRUE(journal) << journal.error().display();
    expect_records_say_where(*journal, trial.bytes, trial.scene.dir.path());
    expect_siblings_at_home(trial, siblings);
  }
}

TEST_F(ExchangeRace, RollbackLeavesARacersFileInTheSourceFolder) {
  KELVANOR_REQUIRE_FAULTS();
  for (int n = 0; n < kNameRaceIterations && !HasFailure(); ++n) {
    SCOPED_TRACE(fmt::format("iteration {}", n));
    Trial trial;
    auto journal = trial.apply(trial.plan(dc::CleanupAction::MoveToRecovery));
    ASSERT_TRUE(journal) << journal.error().display();
    Siblings siblings;
    std::vector<NameExchanger::Rule> rules;
    for (const dc::CleanupActionRecord& record : journal->records) {
      const fs::path source(record.source_path);
      const fs::path sibling = source.parent_path() / ("sibling-" + source.filename().string());
      write_file(sibling, "sibling of " + source.filename().string());
      siblings["sibling of " + source.filename().string()] = source.parent_path();
      rules.push_back({source.parent_path(), NameExchanger::exact(source.filename()), sibling});
    }
    NameExchanger racer(rules);
    racer_at(dc::MoveFaultPoint::Flushed, racer);
    auto report = dc::rollback_cleanup_execution(*journal, journal->rollback_token, trial.scene.journal);
    racer.stop();
    kelvanor::faults::clear_faults();
    ASSERT_TRUE(report) << report.error().display();
    expect_records_say_where(*journal, trial.bytes, trial.scene.dir.path());
    expect_siblings_at_home(trial, siblings);
    EXPECT_EQ(dc::read_cleanup_execution_file(trial.scene.journal).value(), *journal);
  }
}

// The racer can make purge remove its own file in place of the recovery file (there is no
// removal that names the file and not just its name); purge must then say so, and never
// claim the recovery file deleted while its bytes survive.
TEST_F(ExchangeRace, PurgeClaimsOnlyWhatItDeleted) {
  KELVANOR_REQUIRE_FAULTS();
  for (int n = 0; n < kNameRaceIterations && !HasFailure(); ++n) {
    SCOPED_TRACE(fmt::format("iteration {}", n));
    Trial trial;
    auto journal = trial.apply(trial.plan(dc::CleanupAction::MoveToRecovery), 0);
    ASSERT_TRUE(journal) << journal.error().display();
    Siblings siblings;
    std::vector<NameExchanger::Rule> rules;
    for (const dc::CleanupActionRecord& record : journal->records) {
      const fs::path folder = fs::path(record.recovery_path).parent_path();
      write_file(folder / "sibling.log", "sibling of " + record.candidate_id);
      siblings["sibling of " + record.candidate_id] = folder;
      rules.push_back({folder, NameExchanger::starting_with(std::string(dc::kWithdrawnPrefix)), folder / "sibling.log"});
    }
    NameExchanger racer(rules);
    racer_at(dc::PurgeFaultPoint::Examined, racer);
    auto report = dc::purge_cleanup_execution(*journal, journal->purge_token, true, trial.scene.journal);
    racer.stop();
    kelvanor::faults::clear_faults();
    ASSERT_TRUE(report) << report.error().display();
    expect_records_say_where(*journal, trial.bytes, trial.scene.dir.path());
    ASSERT_EQ(report->records.size(), journal->records.size());
    for (size_t i = 0; i < journal->records.size(); ++i) {
      const std::string content = "sibling of " + journal->records[i].candidate_id;
      if (!files_holding(trial.scene.dir.path(), content).empty()) continue;
      // Removed in place of the recovery file: the report says so, and nothing claims it purged.
      siblings.erase(content);
      EXPECT_EQ(report->records[i].status, dc::CleanupItemStatus::PurgeFailed) << content;
      EXPECT_NE(report->records[i].message.find("another file was removed in place of the recovery file"),
                std::string::npos)
          << report->records[i].message;
    }
    expect_siblings_at_home(trial, siblings);
    EXPECT_EQ(dc::read_cleanup_execution_file(trial.scene.journal).value(), *journal);
  }
}

}  // namespace
