// Whole analyses over generated trees: a fresh standard run, a quick run, budget stops, a
// missing root, pause and cancel, checkpoints in every phase, and resuming from a stored
// inventory after a file changed.
#include "disk_analyzer/analyzer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "disk_analyzer/analyzer_fixtures.hpp"
#include "disk_analyzer/models_fixtures.hpp"
#include "platform/uuid.hpp"
#include "platform/walk.hpp"
#include "support/faults.hpp"

namespace {

namespace fs = std::filesystem;
namespace dm = kelvanor::disk_analyzer::models;
namespace dc = kelvanor::disk_analyzer::checkpoint;
using namespace kelvanor::disk_analyzer;
using kelvanor::testing::TempDir;
using kelvanor::testing::disk::allocated;
using kelvanor::testing::disk::kDay;
using kelvanor::testing::disk::NeutralDir;
using kelvanor::testing::disk::pattern;
using kelvanor::testing::disk::set_modified;
using kelvanor::disk_analyzer::models::AnalysisPhase;

const std::vector<volumes::DiskEntry> kDisks = {
    {.mount_point = "/", .file_system = "testfs", .total_bytes = 1'000'000'000, .free_bytes = 400'000'000, .disk = true}};

const std::string kOpenFiles = "Open-file state is checked immediately before cleanup, not during read-only analysis";
const std::string kTrash =
    "System Trash is an explicit cleanup destination; adapter availability is checked when the dry-run plan is "
    "created";
const std::string kReadOnly = "Анализ является read-only и не удаляет файлы";
const std::string kLargest =
    "Крупнейшие расположения — диагностическая сводка физически занятого места, а не рекомендации к удалению; "
    "жёсткая ссылка учитывается только в первом найденном расположении";
const std::string kQuickNoDuplicates = "Поиск дубликатов отключён быстрым профилем";
const std::string kPartialSentence =
    "Отчёт partial: в него включены только результаты, полностью проверенные до достижения лимита";
const std::string kDurable =
    "Durable checkpoint использует безопасную границу фазы и никогда не продолжает обход с непроверенного path cursor";

// Collects the events of one analysis and can act on them.
struct Events {
  std::vector<dm::ProgressEvent> all;
  std::function<void(const dm::ProgressEvent&)> also;

  ProgressCallback callback() {
    return [this](const dm::ProgressEvent& e) {
      all.push_back(e);
      if (also) also(e);
    };
  }
  std::vector<AnalysisPhase> phases() const {
    std::vector<AnalysisPhase> out;
    for (const auto& e : all) out.push_back(e.phase);
    return out;
  }
  size_t count(AnalysisPhase phase) const { return std::ranges::count(phases(), phase); }
  // Sequence numbers rise by exactly one from `first`.
  void expect_numbered_from(uint64_t first) const {
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, first + i) << i;
  }
};

// The tree of the fresh run, below `root`, every file last written 30 days ago:
//   docs/report.txt (100), docs/big.bin and docs/copy/big.bin (5000, identical),
//   .cache/app/blob.dat (300), .cache/h1.bin and .cache/h2.bin (400, one file, two names),
//   logs/app.log (200), link-to-docs (a link), locked/secret.txt (its folder cannot be
//   listed), .kelvanor/data.bin (the program's own), excluded/skip.bin (excluded), and a file
//   whose name is not UTF-8.
struct StandardTree {
  NeutralDir dir;
  fs::path root;

  StandardTree() {
    if (!dir.usable()) return;
    root = dir / "scope";
    const int64_t written = kelvanor::platform::time::now().seconds - 30 * kDay - 3'600;
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"docs/report.txt", std::string(100, 'r')},
             {"docs/big.bin", pattern(5'000, 'b')},
             {"docs/copy/big.bin", pattern(5'000, 'b')},
             {".cache/app/blob.dat", std::string(300, 'c')},
             {".cache/h1.bin", std::string(400, 'h')},
             {"logs/app.log", std::string(200, 'l')},
             {"locked/secret.txt", "s"},
             {".kelvanor/data.bin", "own"},
             {"excluded/skip.bin", "x"},
             {"bad\xff.txt", "not utf-8"}}) {
      set_modified(dir.write("scope/" + name, content), written);
    }
    fs::create_hard_link(root / ".cache/h1.bin", root / ".cache/h2.bin");
    fs::create_directory_symlink(root / "docs", root / "link-to-docs");
  }

  fs::path operator/(std::string_view name) const { return root / name; }

  dm::AnalysisConfig config(dm::AnalysisDepth depth = dm::AnalysisDepth::Standard) const {
    dm::AnalysisConfig c;
    c.depth = depth;
    c.paths = {root.string()};
    c.excluded_paths = {(root / "excluded").string()};
    c.duplicate_min_bytes = 1'000;
    c.progress_interval_entries = 0;
    return c;
  }
};

#define REQUIRE_TREE(tree) \
  if (!(tree).dir.usable()) GTEST_SKIP() << "no folder outside the temporary folder to build the tree in"

DiskAnalyzer analyzer_for(const dm::AnalysisConfig& config, SharedFlag cancel = new_flag(),
                          SharedFlag pause = new_flag()) {
  auto analyzer = DiskAnalyzer::with_control(config, std::move(cancel), std::move(pause));
  EXPECT_TRUE(analyzer) << analyzer.error().display();
  analyzer->set_disk_list([] { return kDisks; });
  return std::move(*analyzer);
}

// Refuses the listing of `folder` when the walk gets to it (as a folder without permission
// would be refused, whoever runs the tests).
void lock_folder_when_reached(Events& events, const fs::path& folder, bool& refuse_next) {
  events.also = [&refuse_next, text = folder.string()](const dm::ProgressEvent& e) {
    if (e.current_path == text) refuse_next = true;
  };
  kelvanor::faults::set_fault(kelvanor::platform::walk::FaultPoint::OpenFolder,
                              [&refuse_next] { return std::exchange(refuse_next, false) ? EACCES : 0; });
}

std::set<std::string> issue_codes(const dm::AnalysisReport& r) {
  std::set<std::string> codes;
  for (const auto& issue : r.issues) codes.insert(issue.code);
  return codes;
}

TEST(DiskAnalysis, FreshStandardRun) {
  KELVANOR_REQUIRE_FAULTS();
  StandardTree tree;
  REQUIRE_TREE(tree);
  DiskAnalyzer analyzer = analyzer_for(tree.config());
  Events events;
  bool refuse = false;
  lock_folder_when_reached(events, tree / "locked", refuse);
  auto report = analyzer.analyze_with_checkpoint(nullptr, events.callback());
  kelvanor::faults::clear_faults();
  ASSERT_TRUE(report) << report.error().display();
  const dm::AnalysisReport& r = *report;

  EXPECT_EQ(r.status, dm::AnalysisStatus::Partial) << "issues make a report partial";
  EXPECT_FALSE(r.budget_stop_reason);
  EXPECT_EQ(r.config, analyzer.config());
  EXPECT_EQ(r.config.resource_budget, (dm::AnalysisResourceBudget{1'000'000, 1'800, 21'474'836'480}));
  // 7 folders (the root, docs, docs/copy, .cache, .cache/app, logs, locked) and 7 files. Every
  // byte total counts the files' allocated blocks, each physical file once.
  const uint64_t report_txt = allocated(tree / "docs/report.txt");
  const uint64_t big = allocated(tree / "docs/big.bin");
  const uint64_t copy = allocated(tree / "docs/copy/big.bin");
  const uint64_t blob = allocated(tree / ".cache/app/blob.dat");
  const uint64_t hashed = allocated(tree / ".cache/h1.bin");
  const uint64_t log = allocated(tree / "logs/app.log");
  const uint64_t candidates = copy + blob + hashed + log;
  const dm::AnalysisStats expected{7, 7, 1, 11'400, report_txt + big + copy + blob + hashed + log, 5, candidates,
                                   5, candidates, 2, 1, 1, copy, 25'000};
  EXPECT_EQ(r.stats, expected);
  EXPECT_EQ(r.category_bytes,
            (std::map<std::string, uint64_t>{{"cache", blob + hashed}, {"duplicate", copy}, {"log", log}}));

  ASSERT_EQ(r.issues.size(), 2u);
  EXPECT_EQ(issue_codes(r), (std::set<std::string>{"walk_error", "path_not_utf8"}));
  for (const auto& issue : r.issues) {
    if (issue.code == "walk_error") {
      EXPECT_EQ(issue.path, (tree / "locked").string());
      EXPECT_EQ(issue.message,
                "IO error for operation on " + (tree / "locked").string() + ": Permission denied (os error 13)");
    } else {
      EXPECT_EQ(issue.path, (tree / "bad\xEF\xBF\xBD.txt").string());
    }
  }

  ASSERT_EQ(r.duplicate_groups.size(), 1u);
  EXPECT_EQ(r.duplicate_groups[0].canonical_path, (tree / "docs/big.bin").string());
  EXPECT_EQ(r.duplicate_groups[0].duplicate_paths, std::vector<std::string>{(tree / "docs/copy/big.bin").string()});

  // Largest allocation first, equal ones by path.
  std::vector<std::tuple<uint64_t, std::string, dm::DiskCategory>> sorted = {
      {copy, (tree / "docs/copy/big.bin").string(), dm::DiskCategory::Duplicate},
      {hashed, (tree / ".cache/h1.bin").string(), dm::DiskCategory::Cache},
      {hashed, (tree / ".cache/h2.bin").string(), dm::DiskCategory::Cache},
      {blob, (tree / ".cache/app/blob.dat").string(), dm::DiskCategory::Cache},
      {log, (tree / "logs/app.log").string(), dm::DiskCategory::Log}};
  std::ranges::sort(sorted, [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
  });
  std::vector<std::tuple<uint64_t, std::string, dm::DiskCategory>> listed;
  for (const auto& c : r.candidates) listed.emplace_back(c.allocated_bytes, c.path, c.category);
  EXPECT_EQ(listed, sorted);
  EXPECT_TRUE(std::ranges::all_of(r.candidates, [](const auto& c) { return c.recommended; }));

  std::vector<dm::DirectoryUsageSummary> top = {{(tree / "docs").string(), report_txt + big + copy, 3},
                                                {(tree / ".cache").string(), blob + hashed, 2},
                                                {(tree / "logs").string(), log, 1}};
  std::ranges::stable_sort(top, std::greater{}, &dm::DirectoryUsageSummary::allocated_bytes);
  EXPECT_EQ(r.top_directories, top);
  EXPECT_EQ(r.top_directories_total_count, 3u);
  EXPECT_EQ(r.volumes, (std::vector<dm::DiskVolumeSummary>{{"/", "testfs", 1'000'000'000, 400'000'000, 600'000'000,
                                                            1, 5, 5, candidates}}));
  EXPECT_EQ(r.limitations,
            (std::vector<std::string>{kOpenFiles, kTrash, kReadOnly, kLargest,
                                      "Пользовательских исключений: 1; их содержимое не читалось и не входит в "
                                      "рекомендации"}));

  // One event per folder and counted file, then the phases of assembly, numbered on.
  std::vector<AnalysisPhase> phases = {AnalysisPhase::Preparing};
  phases.insert(phases.end(), 14, AnalysisPhase::Inventory);
  phases.insert(phases.end(), {AnalysisPhase::Duplicates, AnalysisPhase::Finalizing, AnalysisPhase::Complete});
  EXPECT_EQ(events.phases(), phases);
  events.expect_numbered_from(1);
  EXPECT_EQ(events.all.front().session_id, r.session_id);
  EXPECT_TRUE(kelvanor::platform::uuid::parse(r.session_id));
  EXPECT_TRUE(r.started_at.ends_with("+00:00"));
  EXPECT_EQ(r.started_at.size(), std::string("2026-08-01T09:30:00+00:00").size()) << "whole seconds";
}

TEST(DiskAnalysis, QuickRunKeepsRecordsOfCandidatesOnlyAndSearchesNoDuplicates) {
  StandardTree tree;
  REQUIRE_TREE(tree);
  DiskAnalyzer analyzer = analyzer_for(tree.config(dm::AnalysisDepth::Quick));
  TempDir checkpoint_dir;
  auto store = dc::AnalysisCheckpointStore::create(checkpoint_dir / "c.json", analyzer.config());
  ASSERT_TRUE(store);
  std::vector<dc::CheckpointPhase> phases_on_disk;
  Events events;
  events.also = [&](const dm::ProgressEvent&) {
    phases_on_disk.push_back(dc::AnalysisCheckpointStore::open(checkpoint_dir / "c.json")->checkpoint.phase);
  };
  auto report = analyzer.analyze_with_checkpoint(&*store, events.callback());
  ASSERT_TRUE(report) << report.error().display();
  const dm::AnalysisReport& r = *report;

  EXPECT_EQ(r.config.resource_budget, (dm::AnalysisResourceBudget{250'000, 300, 0}));
  EXPECT_EQ(r.stats.files_scanned, 8u) << "locked/secret.txt is listed this time";
  EXPECT_EQ(r.stats.candidate_count, 4u);
  EXPECT_EQ(r.stats.duplicate_groups, 0u);
  EXPECT_EQ(r.stats.duplicate_hash_bytes_read, 0u);
  EXPECT_TRUE(r.duplicate_groups.empty());
  EXPECT_EQ(events.count(AnalysisPhase::Duplicates), 0u);
  EXPECT_EQ(r.limitations, (std::vector<std::string>{kOpenFiles, kTrash, kReadOnly, kLargest, kQuickNoDuplicates,
                                                     kDurable,
                                                     "Пользовательских исключений: 1; их содержимое не читалось и "
                                                     "не входит в рекомендации"}));
  // The checkpoint goes from "prepared" straight to "complete".
  EXPECT_TRUE(std::ranges::none_of(phases_on_disk, [](auto p) { return p == dc::CheckpointPhase::InventoryComplete; }));
  EXPECT_EQ(store->checkpoint.phase, dc::CheckpointPhase::Complete);
  EXPECT_EQ(store->completed_report(), r);
}

TEST(DiskAnalysis, TheFileBudgetTakesExactlyItsFiles) {
  StandardTree tree;
  REQUIRE_TREE(tree);
  dm::AnalysisConfig config = tree.config();
  config.resource_budget.max_files = 3;
  Events events;
  auto stopped = analyzer_for(config).analyze_with_checkpoint(nullptr, events.callback());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->stats.files_scanned, 3u);
  EXPECT_EQ(stopped->budget_stop_reason, dm::AnalysisBudgetStopReason::FileLimit);
  EXPECT_EQ(stopped->status, dm::AnalysisStatus::Partial);
  EXPECT_EQ(stopped->stats.duplicate_hash_bytes_read, 0u);
  EXPECT_EQ(events.count(AnalysisPhase::Duplicates), 0u);
  const auto& limits = stopped->limitations;
  ASSERT_GE(limits.size(), 6u);
  EXPECT_EQ(limits[4], "Инвентаризация остановлена по лимиту файлов: 3");
  EXPECT_EQ(limits[5], kPartialSentence);

  config.resource_budget.max_files = 8;
  auto exact = analyzer_for(config).analyze_with_checkpoint(nullptr, {});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stats.files_scanned, 8u);
  EXPECT_FALSE(exact->budget_stop_reason);
}

TEST(DiskAnalysis, AMissingRootBesideAnExistingOne) {
  StandardTree tree;
  REQUIRE_TREE(tree);
  dm::AnalysisConfig config = tree.config();
  config.paths = {(tree / "logs").string(), (tree / "missing").string()};
  config.excluded_paths.clear();
  auto report = analyzer_for(config).analyze_with_checkpoint(nullptr, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->stats.files_scanned, 1u);
  EXPECT_EQ(report->stats.inaccessible_entries, 1u);
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0],
            (dm::AnalysisIssue{(tree / "missing").string(), "path_not_found", "область анализа не существует"}));
  EXPECT_EQ(report->status, dm::AnalysisStatus::Partial);

  // Nested roots are merged and said so.
  config.paths = {tree.root.string(), (tree / "logs").string(), "  "};
  auto merged = analyzer_for(config).analyze_with_checkpoint(nullptr, {});
  ASSERT_TRUE(merged);
  EXPECT_NE(std::ranges::find(merged->limitations, "Пересекающиеся области анализа объединены: запрошено 2, "
                                                   "эффективных корней 1; файлы не учитывались повторно"),
            merged->limitations.end());
}

TEST(DiskAnalysis, APauseIsOneEventEachWayAndNotActiveTime) {
  StandardTree tree;
  REQUIRE_TREE(tree);
  dm::AnalysisConfig config = tree.config();
  config.paths = {(tree / "logs").string()};
  config.excluded_paths.clear();
  constexpr auto kPause = std::chrono::milliseconds(300);
  SharedFlag pause = new_flag();
  pause->store(true);
  // The pause is lifted only once the analysis has said it is paused, so it lasts at least
  // kPause however slowly the machine runs.
  std::atomic<bool> seen_paused = false;
  std::thread resumer([&] {
    while (!seen_paused.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(kPause);
    pause->store(false);
  });
  Events events;
  events.also = [&](const dm::ProgressEvent& e) {
    if (e.phase == AnalysisPhase::Paused) seen_paused.store(true);
  };
  const auto began = std::chrono::steady_clock::now();
  auto report = analyzer_for(config, new_flag(), pause).analyze_with_checkpoint(nullptr, events.callback());
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  seen_paused.store(true);
  resumer.join();
  ASSERT_TRUE(report);
  EXPECT_EQ(events.count(AnalysisPhase::Paused), 1u);
  EXPECT_EQ(events.count(AnalysisPhase::Resuming), 1u);
  events.expect_numbered_from(1);
  // Active time is the wall time without the pause (less a margin for the moments between
  // the "paused" event and the start of the wait).
  const auto active_bound = static_cast<uint64_t>((wall - kPause + std::chrono::milliseconds(50)).count());
  EXPECT_LE(report->duration_ms, active_bound);
  for (const auto& e : events.all) EXPECT_LE(e.elapsed_ms, active_bound) << dm::json_name(e.phase);
  EXPECT_EQ(report->status, dm::AnalysisStatus::Complete);
}

TEST(DiskAnalysis, ACancelEndsTheWalkAndStillReports) {
  StandardTree tree;
  REQUIRE_TREE(tree);
  SharedFlag cancel = new_flag();
  DiskAnalyzer analyzer = analyzer_for(tree.config(), cancel);
  TempDir checkpoint_dir;
  auto store = dc::AnalysisCheckpointStore::create(checkpoint_dir / "c.json", analyzer.config());
  ASSERT_TRUE(store);
  Events events;
  events.also = [&](const dm::ProgressEvent& e) {
    if (e.phase == AnalysisPhase::Inventory) cancel->store(true);
  };
  auto report = analyzer.analyze_with_checkpoint(&*store, events.callback());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, dm::AnalysisStatus::Cancelled);
  EXPECT_FALSE(report->budget_stop_reason);
  EXPECT_EQ(events.count(AnalysisPhase::Inventory), 1u);
  EXPECT_EQ(events.phases().back(), AnalysisPhase::Cancelled);
  EXPECT_EQ(events.count(AnalysisPhase::Duplicates), 0u);
  EXPECT_EQ(store->checkpoint.phase, dc::CheckpointPhase::Complete);

  // Cancelled while paused: one "paused" event and no "resuming".
  SharedFlag cancel2 = new_flag();
  SharedFlag pause = new_flag();
  pause->store(true);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel2->store(true);
  });
  Events paused;
  auto ended = analyzer_for(tree.config(), cancel2, pause).analyze_with_checkpoint(nullptr, paused.callback());
  canceller.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, dm::AnalysisStatus::Cancelled);
  EXPECT_EQ(paused.phases(), (std::vector<AnalysisPhase>{AnalysisPhase::Preparing, AnalysisPhase::Paused,
                                                       AnalysisPhase::Finalizing, AnalysisPhase::Cancelled}));
}

TEST(DiskAnalysis, CheckpointFilesInTheScopeAreNotInventoried) {
  StandardTree tree;
  REQUIRE_TREE(tree);
  dm::AnalysisConfig config = tree.config();
  config.paths = {(tree / "logs").string()};
  config.excluded_paths.clear();
  tree.dir.write("scope/logs/analysis.checkpoint.json.previous", "stale");
  tree.dir.write("scope/logs/.analysis.checkpoint.json.5f1c.tmp", "partial");
  tree.dir.write("scope/logs/analysis.checkpoint.json.bak", "a plain file");
  DiskAnalyzer analyzer = analyzer_for(config);
  auto store = dc::AnalysisCheckpointStore::create(tree / "logs/analysis.checkpoint.json", analyzer.config());
  ASSERT_TRUE(store);
  auto report = analyzer.analyze_with_checkpoint(&*store, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->stats.files_scanned, 2u) << "app.log and the .bak file";
}

TEST(DiskAnalysis, ResumesFromAStoredInventoryTrustingOnlyUnchangedFiles) {
  StandardTree tree;
  REQUIRE_TREE(tree);
  DiskAnalyzer analyzer = analyzer_for(tree.config());
  TempDir checkpoint_dir;
  const fs::path path = checkpoint_dir / "c.json";
  auto store = dc::AnalysisCheckpointStore::create(path, analyzer.config());
  ASSERT_TRUE(store);
  // Keep the file as it is when the duplicate search starts: a crash there leaves it so.
  Events first;
  first.also = [&](const dm::ProgressEvent& e) {
    if (e.phase == AnalysisPhase::Duplicates) fs::copy_file(path, checkpoint_dir / "interrupted.json");
  };
  auto finished = analyzer.analyze_with_checkpoint(&*store, first.callback());
  ASSERT_TRUE(finished);

  const fs::path resumed_path = checkpoint_dir / "resumed.json";
  fs::rename(checkpoint_dir / "interrupted.json", resumed_path);
  auto resumed_store = dc::AnalysisCheckpointStore::open(resumed_path);
  ASSERT_TRUE(resumed_store) << resumed_store.error().display();
  ASSERT_EQ(resumed_store->checkpoint.phase, dc::CheckpointPhase::InventoryComplete);
  const dm::AnalysisStats stored_stats = resumed_store->checkpoint.inventory->stats;
  const uint64_t last_sequence = resumed_store->checkpoint.last_progress->sequence;
  set_modified(tree / "logs/app.log", kelvanor::platform::time::now().seconds - 5 * kDay);

  Events events;
  auto report = analyzer_for(tree.config()).analyze_with_checkpoint(&*resumed_store, events.callback());
  ASSERT_TRUE(report) << report.error().display();
  const dm::AnalysisReport& r = *report;
  EXPECT_EQ(r.session_id, finished->session_id);
  EXPECT_EQ(r.started_at, finished->started_at);
  EXPECT_EQ(events.phases(), (std::vector<AnalysisPhase>{AnalysisPhase::Resuming, AnalysisPhase::Duplicates,
                                                       AnalysisPhase::Finalizing, AnalysisPhase::Complete}));
  events.expect_numbered_from(last_sequence + 1);

  ASSERT_EQ(r.issues.size(), 2u);
  EXPECT_EQ(r.issues[0].code, "path_not_utf8");
  EXPECT_EQ(r.issues[1], (dm::AnalysisIssue{(tree / "logs/app.log").string(), "checkpoint_snapshot_stale",
                                            "файл изменился или исчез после checkpoint; сохранённый candidate отброшен"}));
  EXPECT_EQ(r.stats.inaccessible_entries, stored_stats.inaccessible_entries + 1);
  EXPECT_EQ(r.stats.files_scanned, stored_stats.files_scanned) << "walk counters carry over";
  EXPECT_EQ(r.stats.candidate_count, 4u) << "the log file's candidate is dropped";
  EXPECT_EQ(r.stats.candidate_bytes, allocated(tree / "docs/copy/big.bin") + allocated(tree / ".cache/app/blob.dat") +
                                         allocated(tree / ".cache/h1.bin"));
  EXPECT_EQ(r.stats.duplicate_groups, 1u);
  EXPECT_EQ(r.stats.duplicate_hash_bytes_read, 25'000u);
  EXPECT_TRUE(std::ranges::none_of(r.candidates, [&](const auto& c) { return c.path == (tree / "logs/app.log").string(); }));
  EXPECT_EQ(r.top_directories.size(), 3u) << "rebuilt from the records that are still current: no logs";
  EXPECT_EQ(r.status, dm::AnalysisStatus::Partial);
  EXPECT_NE(std::ranges::find(r.limitations, kDurable), r.limitations.end());
  EXPECT_EQ(dc::AnalysisCheckpointStore::open(resumed_path)->completed_report(), r);

  // A completed checkpoint returns its report unchanged, emits nothing and writes nothing.
  const std::string bytes = kelvanor::testing::read_file(resumed_path);
  auto done_store = dc::AnalysisCheckpointStore::open(resumed_path);
  Events none;
  auto again = analyzer_for(tree.config()).analyze_with_checkpoint(&*done_store, none.callback());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, r);
  EXPECT_TRUE(none.all.empty());
  EXPECT_EQ(kelvanor::testing::read_file(resumed_path), bytes);

  // A configuration that differs in any field is refused.
  dm::AnalysisConfig other = tree.config();
  other.progress_interval_entries = 7;
  auto refused = analyzer_for(other).analyze_with_checkpoint(&*done_store, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Configuration error: checkpoint configuration does not match the requested analysis");
}

// A sparse file occupies only the blocks written to it: its allocated size, not its length,
// is what the analysis counts as occupied and as reclaimable.
TEST(DiskAnalysis, ASparseFileCountsItsAllocatedBlocks) {
  NeutralDir dir;
  if (!dir.usable()) GTEST_SKIP() << "no folder outside the temporary folder to build the tree in";
  constexpr uint64_t kLength = 209'715'200;
  const fs::path sparse = dir.write("scope/disk.img", "header");
  fs::resize_file(sparse, kLength);
  set_modified(sparse, kelvanor::platform::time::now().seconds - 30 * kDay);
  const uint64_t occupied = allocated(sparse);
  ASSERT_LT(occupied, uint64_t{1} << 20) << "the file system here keeps no sparse files";

  dm::AnalysisConfig config;
  config.paths = {(dir / "scope").string()};
  config.goal = dm::AnalysisGoal::Maximum;
  config.large_file_bytes = 100 << 20;
  auto report = analyzer_for(config).analyze_with_checkpoint(nullptr, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->stats.logical_bytes_scanned, kLength);
  EXPECT_EQ(report->stats.allocated_bytes_scanned, occupied);
  ASSERT_EQ(report->candidates.size(), 1u);
  const dm::DiskCandidate& image = report->candidates[0];
  EXPECT_EQ(image.category, dm::DiskCategory::LargeFile) << "largeness is the file's length";
  EXPECT_EQ(image.logical_bytes, kLength);
  EXPECT_EQ(image.allocated_bytes, occupied);
  EXPECT_TRUE(image.recommended);
  EXPECT_EQ(report->stats.potential_reclaimable_bytes, occupied);
  EXPECT_EQ(report->top_directories.at(0).allocated_bytes, occupied);
}

}  // namespace
