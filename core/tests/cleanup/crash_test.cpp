// Crash tests of the cleanup operations. Each case runs the operation in a forked child that
// dies the nth time it reaches one test point (a step of a journal write, or of a move), then
// recovers in the test process and checks that
//   - every planned file's bytes are in exactly one place: its source, its recovery path or
//     the Trash (never two, never none), and where the recovery puts them;
//   - the journal, or the previous copy a reader falls back to, reads and verifies;
//   - a file the plan does not name is never touched;
//   - recovery converges: a second and a third run change nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "cleanup/scene.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/purge.hpp"
#include "disk_analyzer/cleanup/relocation.hpp"
#include "disk_analyzer/cleanup/rollback.hpp"
#include "disk_analyzer/trash.hpp"
#include "platform/files.hpp"
#include "platform/trash.hpp"
#include "support/crash_harness.hpp"
#include "support/faults.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
namespace crash = kelvanor::testing::crash;
namespace faults = kelvanor::faults;
using kelvanor::testing::read_file;
using kelvanor::testing::cleanup::not_detected;
using kelvanor::testing::cleanup::Scene;
using kelvanor::testing::cleanup::write_file;

// Where the child dies: the nth hit of one point.
struct Kill {
  std::string name;
  std::function<void(faults::Action die)> arm;
};

template <class Point>
Kill kill_at(std::string name, Point point, int nth) {
  return {std::move(name), [point, nth](faults::Action die) {
            faults::set_fault(point, [count = std::make_shared<int>(0), nth, die] {
              return ++*count == nth ? die() : 0;
            });
          }};
}

const std::pair<const char*, dc::JournalFaultPoint> kReplaceSteps[] = {
    {"TempWritten", dc::JournalFaultPoint::TempWritten}, {"BackupCopied", dc::JournalFaultPoint::BackupCopied},
    {"Removed", dc::JournalFaultPoint::Removed},         {"Renamed", dc::JournalFaultPoint::Renamed},
    {"Durable", dc::JournalFaultPoint::Durable},
};
const std::pair<const char*, dc::MoveFaultPoint> kMoveSteps[] = {
    {"BeforeRename", dc::MoveFaultPoint::BeforeRename},
    {"Renamed", dc::MoveFaultPoint::Renamed},
    {"Flushed", dc::MoveFaultPoint::Flushed},
};

const std::pair<const char*, kelvanor::platform::trash::FaultPoint> kTrashSteps[] = {
    {"InfoWritten", kelvanor::platform::trash::FaultPoint::InfoWritten},
    {"Checked", kelvanor::platform::trash::FaultPoint::Checked},
    {"Renamed", kelvanor::platform::trash::FaultPoint::Renamed},
    {"Flushed", kelvanor::platform::trash::FaultPoint::Flushed},
};

// Every step of every journal replace numbered 1..writes, every step of each of our moves,
// and every step of each move into the Trash.
std::vector<Kill> kills(int writes, int moves, bool first_write = true, int trash_moves = 0) {
  std::vector<Kill> out;
  if (first_write) out.push_back(kill_at("Created", dc::JournalFaultPoint::Created, 1));
  for (int n = 1; n <= writes; ++n) {
    for (const auto& [name, point] : kReplaceSteps) out.push_back(kill_at(fmt::format("Write{}{}", n, name), point, n));
  }
  for (int n = 1; n <= moves; ++n) {
    for (const auto& [name, point] : kMoveSteps) out.push_back(kill_at(fmt::format("Move{}{}", n, name), point, n));
  }
  for (int n = 1; n <= trash_moves; ++n) {
    for (const auto& [name, point] : kTrashSteps) out.push_back(kill_at(fmt::format("Trash{}{}", n, name), point, n));
  }
  return out;
}

struct CrashCase {
  std::string name;
  dc::CleanupAction action;
  Kill kill;
  crash::Death death = crash::Death::Exit;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// The four files of a world go in batches of one, one and two: apply makes 4 replaces (the
// intents of each batch with the outcomes of the one before, and the final one) and 4 moves,
// into the recovery area or the Trash. The kills in the third batch fall between the moves
// of one batch.
std::vector<CrashCase> apply_cases() {
  std::vector<CrashCase> out;
  for (Kill& kill : kills(4, 4)) {
    out.push_back({"Recovery" + kill.name, dc::CleanupAction::MoveToRecovery, std::move(kill)});
  }
  for (Kill& kill : kills(4, 0, true, 4)) {
    out.push_back({"Trash" + kill.name, dc::CleanupAction::MoveToSystemTrash, std::move(kill)});
  }
  // A few deaths by abort, as a crash of the process would end it.
  for (CrashCase& c : out) {
    if (c.name.ends_with("Write3Removed") || c.name.ends_with("Move3Renamed")) c.death = crash::Death::Abort;
  }
  return out;
}

// Four files in a scope, a fifth the plan does not name, a Trash inside the same tree, and
// the journals beside the tree (they change with every write, the tree only when files do).
class CrashWorldBase : public ::testing::Test {
 protected:
  CrashWorldBase() : scene("world/scope") {
    env.data_home = world() / "data";
    env.uid = ::geteuid();
  }
  void TearDown() override { faults::clear_faults(); }

  fs::path world() const { return scene.dir / "world"; }

  // The plan of the case's action: every file into the recovery area, or to the Trash.
  dc::CleanupPlan make_plan(dc::CleanupAction action) {
    std::vector<std::string> ids;
    for (const auto& [name, bytes] : contents) ids.push_back(scene.file(name, bytes));
    write_file(scene.root / "d" / "keep.txt", "not in the plan");
    return scene.plan(ids, action);
  }

  kelvanor::Result<dc::CleanupExecutionReport> apply(const dc::CleanupPlan& plan, const fs::path& journal,
                                                      uint64_t retention_days = 7) {
    return dc::execute_cleanup_plan_with_retention_probe_and_trash(
        plan, plan.confirmation_token, journal, retention_days, [](const fs::path&) { return not_detected(); },
        [this](const kelvanor::platform::trash::HeldFile& file) {
          return kelvanor::disk_analyzer::trash::move_to_system_trash(file, env);
        });
  }

  // The journal as rollback and purge read it after a crash; it must verify.
  dc::CleanupExecutionReport journal_after_crash(const fs::path& path) {
    auto journal = dc::read_execution_with_fallback(path, {});
    EXPECT_TRUE(journal) << journal.error().display();
    if (!journal) return {};
    EXPECT_TRUE(dc::verify_execution(*journal));
    return *journal;
  }
  dc::CleanupExecutionReport journal_after_crash() { return journal_after_crash(scene.journal); }

  // The journal at `path` (or its previous copy) verifies and each record says where its
  // file is; returns it.
  dc::CleanupExecutionReport expect_true_journal(const fs::path& path) {
    const dc::CleanupExecutionReport journal = journal_after_crash(path);
    std::map<std::string, std::string> bytes;
    for (const auto& [name, content] : contents) bytes[(scene.root / name).string()] = content;
    kelvanor::testing::cleanup::expect_records_true(journal, bytes, world() / "data" / "Trash" / "files");
    return journal;
  }
  // The same, and every record ended in `status`.
  void expect_every_record(const fs::path& path, dc::CleanupItemStatus status) {
    for (const auto& record : expect_true_journal(path).records) {
      EXPECT_EQ(record.status, status) << record.source_path << ": " << record.message;
    }
  }

  // Each record's status and message, as the journal at `path` says.
  std::vector<std::pair<dc::CleanupItemStatus, std::string>> record_states(const fs::path& path) {
    std::vector<std::pair<dc::CleanupItemStatus, std::string>> out;
    for (const auto& record : journal_after_crash(path).records) out.emplace_back(record.status, record.message);
    return out;
  }

  // Where a file's bytes are now: its source, its recovery path, the Trash.
  std::vector<std::string> places(const dc::CleanupPlanItem& item) const {
    const std::string& bytes = contents.at(fs::relative(item.canonical_source_path, scene.root).string());
    std::vector<std::string> found;
    auto holds = [&](const fs::path& path) {
      return fs::is_regular_file(fs::symlink_status(path)) && read_file(path) == bytes;
    };
    if (holds(item.canonical_source_path)) found.push_back("source");
    if (!item.recovery_path.empty() && holds(item.recovery_path)) found.push_back("recovery");
    const fs::path trashed = world() / "data" / "Trash" / "files";
    if (fs::exists(trashed)) {
      for (const auto& entry : fs::directory_iterator(trashed)) {
        if (holds(entry.path())) found.push_back("trash");
      }
    }
    return found;
  }

  // Each file in exactly one place, one of `allowed`; the unplanned file untouched.
  void expect_placed(const dc::CleanupPlan& plan, std::initializer_list<std::string_view> allowed) {
    for (const dc::CleanupPlanItem& item : plan.items) {
      const auto found = places(item);
      ASSERT_EQ(found.size(), 1u) << item.canonical_source_path << " is in " << found.size() << " places";
      EXPECT_TRUE(std::ranges::find(allowed, found[0]) != allowed.end()) << item.canonical_source_path << ": "
                                                                         << found[0];
    }
    EXPECT_EQ(read_file(scene.root / "d" / "keep.txt"), "not in the plan");
  }

  const std::map<std::string, std::string> contents = {
      {"d/a.log", "alpha bytes"}, {"d/b.log", "bravo bytes"}, {"d/c.log", "charlie bytes"}, {"e/d.log", "delta bytes"}};
  // Before the scene: its trees go to memory, where the many flushes of each case are free.
  std::optional<kelvanor::testing::ScopedEnv> memory_ = kelvanor::testing::cleanup::memory_temp_folder();
  Scene scene;
  kelvanor::platform::trash::Environment env;
};

class CrashWorld : public CrashWorldBase, public ::testing::WithParamInterface<CrashCase> {};

class ApplyCrash : public CrashWorld {};

TEST_P(ApplyCrash, ARunAgainFinishesTheCleanup) {
  KELVANOR_REQUIRE_FAULTS();
  const CrashCase& c = GetParam();
  const dc::CleanupPlan plan = make_plan(c.action);
  int rerun = 0;
  crash::run_crash_case({
      .tree = world(),
      .crashes = {{c.kill.arm, [&] { (void)apply(plan, scene.journal); }, c.death}},
      .recover =
          [&] {
            // The interrupted journal may still hold an intent, never a claim that is false.
            if (rerun == 0) expect_true_journal(scene.journal);
            const fs::path again = scene.dir / "journals" / fmt::format("rerun-{}.json", ++rerun);
            auto report = apply(plan, again);
            ASSERT_TRUE(report) << report.error().display();
          },
      .check =
          [&] {
            expect_placed(plan, {c.action == dc::CleanupAction::MoveToRecovery ? "recovery" : "trash"});
            expect_true_journal(scene.dir / "journals" / "rerun-1.json");
          },
      .second_run_may_change = nullptr,  // a second run finds every item done
  });
}

// The journal an interrupted apply leaves is enough for rollback to bring back every file
// that reached the recovery area, including one moved just before the crash.
TEST_P(ApplyCrash, RollbackBringsEveryFileBack) {
  KELVANOR_REQUIRE_FAULTS();
  const CrashCase& c = GetParam();
  const dc::CleanupPlan plan = make_plan(c.action);
  crash::run_crash_case({
      .tree = world(),
      .crashes = {{c.kill.arm, [&] { (void)apply(plan, scene.journal); }, c.death}},
      .recover =
          [&] {
            dc::CleanupExecutionReport journal = journal_after_crash();
            auto report = dc::rollback_cleanup_execution(journal, journal.rollback_token, scene.journal);
            ASSERT_TRUE(report) << report.error().display();
          },
      // The Trash keeps what it took; rollback restores only from the recovery area.
      .check =
          [&] {
            expect_placed(plan, {"source", "trash"});
            expect_true_journal(scene.journal);
          },
      .second_run_may_change = nullptr,
  });
}

INSTANTIATE_TEST_SUITE_P(Cleanup, ApplyCrash, ::testing::ValuesIn(apply_cases()),
                         [](const auto& info) { return info.param.name; });

// Kills while apply writes its first journal, before the journal has its name: nothing has
// moved, and the journal's name is free (no empty or torn journal that every later command
// would refuse), so a run with the same journal path does the whole cleanup. What the kill
// leaves of the unnamed temporary file stands in no later run's way.
std::vector<CrashCase> first_write_cases() {
  namespace files = kelvanor::platform::files;
  std::vector<CrashCase> out;
  for (const auto action : {dc::CleanupAction::MoveToRecovery, dc::CleanupAction::MoveToSystemTrash}) {
    const std::string prefix = action == dc::CleanupAction::MoveToRecovery ? "Recovery" : "Trash";
    out.push_back({prefix + "WhileWritten", action, kill_at("", files::FaultPoint::PublishWrite, 1)});
    out.push_back({prefix + "WholeNotNamed", action, kill_at("", files::FaultPoint::PublishName, 1),
                   crash::Death::Abort});
  }
  return out;
}

class FirstWriteCrash : public CrashWorld {};

TEST_P(FirstWriteCrash, TheSameJournalPathServesTheNextRun) {
  KELVANOR_REQUIRE_FAULTS();
  const CrashCase& c = GetParam();
  const dc::CleanupPlan plan = make_plan(c.action);
  const auto before = crash::snapshot(world());
  bool first = true;
  crash::run_crash_case({
      .tree = world(),
      .crashes = {{c.kill.arm, [&] { (void)apply(plan, scene.journal); }, c.death}},
      .recover =
          [&] {
            if (!first) return;  // the journal of the run below is the one the check reads
            first = false;
            EXPECT_EQ(crash::snapshot(world()), before) << "a file moved before its intent was journaled";
            ASSERT_FALSE(fs::exists(fs::symlink_status(scene.journal)));
            auto report = apply(plan, scene.journal);
            ASSERT_TRUE(report) << report.error().display();
          },
      .check =
          [&] {
            expect_placed(plan, {c.action == dc::CleanupAction::MoveToRecovery ? "recovery" : "trash"});
            expect_every_record(scene.journal, c.action == dc::CleanupAction::MoveToRecovery
                                                   ? dc::CleanupItemStatus::MovedToRecovery
                                                   : dc::CleanupItemStatus::MovedToSystemTrash);
          },
      .second_run_may_change = nullptr,
  });
}

INSTANTIATE_TEST_SUITE_P(Cleanup, FirstWriteCrash, ::testing::ValuesIn(first_write_cases()),
                         [](const auto& info) { return info.param.name; });

// Rollback of four files goes in the batches of apply: 4 replaces and 4 moves; of a journal
// whose files went to the Trash, only the final replace.
std::vector<CrashCase> rollback_cases() {
  std::vector<CrashCase> out;
  for (Kill& kill : kills(4, 4, false)) {
    out.push_back({"Recovery" + kill.name, dc::CleanupAction::MoveToRecovery, std::move(kill)});
  }
  for (Kill& kill : kills(1, 0, false)) {
    out.push_back({"Trash" + kill.name, dc::CleanupAction::MoveToSystemTrash, std::move(kill)});
  }
  for (CrashCase& c : out) {
    if (c.name.ends_with("Move4Renamed") || c.name.ends_with("Write3Removed")) c.death = crash::Death::Abort;
  }
  return out;
}

class RollbackCrash : public CrashWorld {};

TEST_P(RollbackCrash, ARunAgainConverges) {
  KELVANOR_REQUIRE_FAULTS();
  const CrashCase& c = GetParam();
  const dc::CleanupPlan plan = make_plan(c.action);
  auto applied = apply(plan, scene.journal);
  ASSERT_TRUE(applied) << applied.error().display();
  std::vector<std::pair<dc::CleanupItemStatus, std::string>> settled;
  crash::run_crash_case({
      .tree = world(),
      .crashes = {{c.kill.arm,
                   [&] { (void)dc::rollback_cleanup_execution(*applied, applied->rollback_token, scene.journal); },
                   c.death}},
      .recover =
          [&] {
            dc::CleanupExecutionReport journal = journal_after_crash();
            auto report = dc::rollback_cleanup_execution(journal, journal.rollback_token, scene.journal);
            ASSERT_TRUE(report) << report.error().display();
          },
      // Every file is back (a file moved back just before the crash included), and the
      // journal says so; the Trash keeps what it took.
      .check =
          [&] {
            const bool recovery = c.action == dc::CleanupAction::MoveToRecovery;
            expect_placed(plan, {recovery ? "source" : "trash"});
            expect_every_record(scene.journal, recovery ? dc::CleanupItemStatus::Restored
                                                        : dc::CleanupItemStatus::MovedToSystemTrash);
            settled = record_states(scene.journal);
          },
      .second_run_may_change = nullptr,
  });
  // The journal lies outside the compared tree: the later runs leave its records as well.
  EXPECT_EQ(record_states(scene.journal), settled);
}

INSTANTIATE_TEST_SUITE_P(Cleanup, RollbackCrash, ::testing::ValuesIn(rollback_cases()),
                         [](const auto& info) { return info.param.name; });

// Purge of four files goes in the same batches: 4 replaces and 4 removed names; of a journal
// whose files went to the Trash, only the final replace.
std::vector<CrashCase> purge_cases() {
  std::vector<CrashCase> out;
  for (Kill& kill : kills(4, 0, false)) {
    out.push_back({"Recovery" + kill.name, dc::CleanupAction::MoveToRecovery, std::move(kill)});
  }
  for (int n = 1; n <= 4; ++n) {
    out.push_back({fmt::format("RecoveryDelete{}Before", n), dc::CleanupAction::MoveToRecovery,
                   kill_at("", dc::PurgeFaultPoint::BeforeRemove, n)});
    out.push_back({fmt::format("RecoveryDelete{}Withdrawn", n), dc::CleanupAction::MoveToRecovery,
                   kill_at("", dc::PurgeFaultPoint::Withdrawn, n)});
    out.push_back({fmt::format("RecoveryDelete{}Examined", n), dc::CleanupAction::MoveToRecovery,
                   kill_at("", dc::PurgeFaultPoint::Examined, n)});
    out.push_back({fmt::format("RecoveryDelete{}Removed", n), dc::CleanupAction::MoveToRecovery,
                   kill_at("", dc::PurgeFaultPoint::Removed, n), crash::Death::Abort});
  }
  for (Kill& kill : kills(1, 0, false)) {
    out.push_back({"Trash" + kill.name, dc::CleanupAction::MoveToSystemTrash, std::move(kill)});
  }
  return out;
}

class PurgeCrash : public CrashWorld {};

TEST_P(PurgeCrash, ARunAgainFinishesThePurge) {
  KELVANOR_REQUIRE_FAULTS();
  const CrashCase& c = GetParam();
  const dc::CleanupPlan plan = make_plan(c.action);
  auto applied = apply(plan, scene.journal, 0);
  ASSERT_TRUE(applied) << applied.error().display();
  std::vector<std::pair<dc::CleanupItemStatus, std::string>> settled;
  crash::run_crash_case({
      .tree = world(),
      .crashes = {{c.kill.arm,
                   [&] { (void)dc::purge_cleanup_execution(*applied, applied->purge_token, true, scene.journal); },
                   c.death}},
      .recover =
          [&] {
            dc::CleanupExecutionReport journal = journal_after_crash();
            auto report = dc::purge_cleanup_execution(journal, journal.purge_token, true, scene.journal);
            ASSERT_TRUE(report) << report.error().display();
          },
      .check =
          [&] {
            // Every file of the recovery area is gone for good, and the journal says so; the
            // folders stay. The Trash keeps what it took.
            settled = record_states(scene.journal);
            if (c.action == dc::CleanupAction::MoveToSystemTrash) {
              expect_placed(plan, {"trash"});
              expect_every_record(scene.journal, dc::CleanupItemStatus::MovedToSystemTrash);
              return;
            }
            // The candidate folders stay, empty: no file waits under a private name either.
            for (const dc::CleanupPlanItem& item : plan.items) {
              EXPECT_TRUE(places(item).empty()) << item.canonical_source_path;
              EXPECT_TRUE(fs::is_directory(fs::path(item.recovery_path).parent_path()));
              EXPECT_TRUE(fs::is_empty(fs::path(item.recovery_path).parent_path())) << item.recovery_path;
            }
            expect_every_record(scene.journal, dc::CleanupItemStatus::Purged);
            EXPECT_EQ(read_file(scene.root / "d" / "keep.txt"), "not in the plan");
          },
      .second_run_may_change = nullptr,
  });
  EXPECT_EQ(record_states(scene.journal), settled);
}

INSTANTIATE_TEST_SUITE_P(Cleanup, PurgeCrash, ::testing::ValuesIn(purge_cases()),
                         [](const auto& info) { return info.param.name; });

// A name exchanged for an unrelated file's right before a move, and the process killed
// between that move and its check: what moved is the unrelated file. Whatever the next run
// settles from disk, the unrelated file still exists exactly once, and no record claims a
// move, restore or deletion of a file that is not where the claim says.
struct ExchangeCrashCase {
  std::string name;
  enum Operation { Apply, Rollback, Purge } operation;
  dc::CleanupAction action;
  std::function<void(kelvanor::faults::Action exchange, kelvanor::faults::Action die)> arm;
};

void PrintTo(const ExchangeCrashCase& c, std::ostream* os) { *os << c.name; }

template <class Before, class After>
std::function<void(kelvanor::faults::Action, kelvanor::faults::Action)> exchange_then_die(Before before, After after) {
  return [before, after](kelvanor::faults::Action exchange, kelvanor::faults::Action die) {
    faults::set_fault(before, kelvanor::testing::cleanup::run_at_hit(1, [exchange] { (void)exchange(); }));
    faults::set_fault(after, [count = std::make_shared<int>(0), die] { return ++*count == 1 ? die() : 0; });
  };
}

std::vector<ExchangeCrashCase> exchange_crash_cases() {
  using C = ExchangeCrashCase;
  namespace pt = kelvanor::platform::trash;
  return {
      {"ApplyRecovery", C::Apply, dc::CleanupAction::MoveToRecovery,
       exchange_then_die(dc::MoveFaultPoint::BeforeRename, dc::MoveFaultPoint::Renamed)},
      {"ApplyTrash", C::Apply, dc::CleanupAction::MoveToSystemTrash,
       exchange_then_die(pt::FaultPoint::Checked, pt::FaultPoint::Renamed)},
      {"Rollback", C::Rollback, dc::CleanupAction::MoveToRecovery,
       exchange_then_die(dc::MoveFaultPoint::BeforeRename, dc::MoveFaultPoint::Renamed)},
      {"Purge", C::Purge, dc::CleanupAction::MoveToRecovery,
       exchange_then_die(dc::PurgeFaultPoint::BeforeRemove, dc::PurgeFaultPoint::Withdrawn)},
  };
}

class ExchangeCrash : public CrashWorldBase, public ::testing::WithParamInterface<ExchangeCrashCase> {
 protected:
  // How many files of the world hold these bytes.
  int copies_of(const std::string& bytes) const {
    int found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(world())) {
      if (!entry.is_symlink() && entry.is_regular_file() && read_file(entry.path()) == bytes) ++found;
    }
    return found;
  }

  // Each settled claim of the journal holds on disk.
  void expect_claims_hold(const dc::CleanupExecutionReport& journal) {
    using S = dc::CleanupItemStatus;
    const fs::path trash_files = world() / "data" / "Trash" / "files";
    for (const dc::CleanupActionRecord& record : journal.records) {
      SCOPED_TRACE(record.source_path + " " + std::string(dc::json_name(record.status)) + ": " + record.message);
      const std::string& bytes = contents.at(fs::relative(record.source_path, scene.root).string());
      auto holds = [&](const fs::path& path) {
        return fs::is_regular_file(fs::symlink_status(path)) && read_file(path) == bytes;
      };
      switch (record.status) {
        case S::MovedToRecovery: EXPECT_TRUE(holds(record.recovery_path)); break;
        case S::Restored: EXPECT_TRUE(holds(record.source_path)); break;
        case S::Purged: EXPECT_EQ(copies_of(bytes), 0); break;
        case S::MovedToSystemTrash: {
          bool found = false;
          for (const auto& entry : fs::directory_iterator(trash_files)) found = found || holds(entry.path());
          EXPECT_TRUE(found);
          break;
        }
        default: break;  // pending or not moved: no claim of where the file is
      }
    }
  }

  const std::string unrelated_bytes = "unrelated bytes";
};

TEST_P(ExchangeCrash, TheUnrelatedFileSurvivesAndNoClaimIsFalse) {
  KELVANOR_REQUIRE_FAULTS();
  const ExchangeCrashCase& c = GetParam();
  const dc::CleanupPlan plan = make_plan(c.action);
  const fs::path unrelated = scene.root / "u" / "a.log";
  write_file(unrelated, unrelated_bytes);
  // The name the operation moves the first file from: its source for apply, its recovery
  // path for rollback and purge.
  const fs::path moved_from =
      c.operation == ExchangeCrashCase::Apply ? scene.path_of(plan, 0) : fs::path(plan.items[0].recovery_path);
  std::optional<dc::CleanupExecutionReport> applied;
  if (c.operation != ExchangeCrashCase::Apply) {
    auto done = apply(plan, scene.journal, 0);
    ASSERT_TRUE(done) << done.error().display();
    applied = *done;
  }
  auto operate = [&] {
    switch (c.operation) {
      case ExchangeCrashCase::Apply: (void)apply(plan, scene.journal); break;
      case ExchangeCrashCase::Rollback:
        (void)dc::rollback_cleanup_execution(*applied, applied->rollback_token, scene.journal);
        break;
      case ExchangeCrashCase::Purge:
        (void)dc::purge_cleanup_execution(*applied, applied->purge_token, true, scene.journal);
        break;
    }
  };
  const auto exchange = [moved_from, unrelated] {
    return kelvanor::testing::cleanup::exchange_names(moved_from, unrelated) ? 0 : EIO;
  };
  crash::run_crash_case({
      .tree = world(),
      .crashes = {crash::Crash{[&](faults::Action die) { c.arm(exchange, die); }, operate}},
      .recover =
          [&] {
            dc::CleanupExecutionReport journal = journal_after_crash();
            if (c.operation == ExchangeCrashCase::Purge) {
              auto settled = dc::purge_cleanup_execution(journal, journal.purge_token, true, scene.journal);
              ASSERT_TRUE(settled) << settled.error().display();
            } else {
              auto settled = dc::rollback_cleanup_execution(journal, journal.rollback_token, scene.journal);
              ASSERT_TRUE(settled) << settled.error().display();
            }
          },
      .check =
          [&] {
            EXPECT_EQ(copies_of(unrelated_bytes), 1);
            // The planned file, where the exchange put it.
            EXPECT_EQ(copies_of(contents.at(fs::relative(plan.items[0].canonical_source_path, scene.root).string())), 1);
            expect_claims_hold(journal_after_crash());
            EXPECT_EQ(read_file(scene.root / "d" / "keep.txt"), "not in the plan");
          },
      .second_run_may_change = nullptr,
  });
}

INSTANTIATE_TEST_SUITE_P(Cleanup, ExchangeCrash, ::testing::ValuesIn(exchange_crash_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
