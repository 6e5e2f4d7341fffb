// The supervisor driving a scripted worker (core/tests/support/fake_disk_worker/main.cpp): progress
// relayed in order, cancel and pause passed on, deadlines, and a report for every way a worker
// can fail. Every test ends with no process of its own left: the test process adopts orphans
// (it is a child subreaper), so a grandchild that escaped a kill would be found too.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk_analyzer/analyzer_fixtures.hpp"
#include "disk_analyzer/models_fixtures.hpp"
#include "disk_analyzer/worker.hpp"
#include "support/test_support.hpp"

namespace {

namespace dm = kelvanor::disk_analyzer::models;
namespace checkpoint = kelvanor::disk_analyzer::checkpoint;
namespace fs = std::filesystem;
using namespace kelvanor::disk_analyzer::worker;
using kelvanor::KelvanorError;
using kelvanor::Result;
using kelvanor::testing::disk::kIsolation;
using std::chrono::milliseconds;


// The supervisor's side of the analyzer and checkpoint store, scripted.
class ScriptedBackend final : public AnalysisBackend {
 public:
  std::optional<KelvanorError> refuse_config;
  std::optional<ResumePoint> resume_point;
  std::vector<std::pair<std::string, dm::AnalysisReport>> recorded;
  int validated = 0;

  Result<ResumePoint> open_resume(const std::string& path) override {
    if (!resume_point) return KelvanorError::Parse("disk analysis checkpoint is missing: " + path);
    return *resume_point;
  }
  Result<void> validate(const dm::AnalysisConfig&) override {
    ++validated;
    if (refuse_config) return *refuse_config;
    return kelvanor::ok();
  }
  Result<void> record_complete(const std::string& path, const dm::AnalysisReport& report) override {
    recorded.emplace_back(path, report);
    return kelvanor::ok();
  }
  Result<void> prepare_checkpoint(const checkpoint::CheckpointControl&, const dm::AnalysisConfig&) override {
    return KelvanorError::Scan("not a worker");
  }
  Result<dm::AnalysisReport> analyze(const dm::AnalysisConfig&, const AnalysisFlags&,
                                     const ProgressCallback&) override {
    return KelvanorError::Scan("not a worker");
  }
};

// Processes whose parent is this process, with their state letter from /proc.
std::vector<std::pair<pid_t, char>> own_children() {
  std::vector<std::pair<pid_t, char>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is looked at: any failure to read counts as gone.
    std::string stat;
    if (FILE* f = std::fopen((entry.path() / "stat").c_str(), "r")) {
      char buffer[1024];
      const size_t n = std::fread(buffer, 1, sizeof buffer, f);
      stat.assign(buffer, n);
      std::fclose(f);
    }
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid()) {
      out.emplace_back(static_cast<pid_t>(std::stol(name)), state);
    }
  }
  return out;
}

class WorkerSupervisor : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // Orphans adopted after a kill are reaped here; anything still running fails the test.
  void TearDown() override {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::vector<pid_t> running;
      for (const auto& [pid, state] : own_children()) {
        if (state == 'Z') {
          ::waitpid(pid, nullptr, WNOHANG);
        } else {
          running.push_back(pid);
        }
      }
      if (running.empty()) return;
      if (std::chrono::steady_clock::now() > give_up) {
        for (pid_t pid : running) {
          ADD_FAILURE() << "process " << pid << " outlived the supervisor";
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
        return;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  struct Options {
    dm::AnalysisConfig config;
    std::optional<checkpoint::CheckpointControl> checkpoint;
    std::optional<fs::path> cancel_file;
    std::optional<fs::path> pause_file;
    SupervisorTiming timing;
    std::function<void(const dm::ProgressEvent&)> on_progress;
  };

  Result<dm::AnalysisReport> run(std::string scenario, Options options = {}) {
    WorkerLaunch launch;
    launch.program = KELVANOR_FAKE_DISK_WORKER;
    launch.arguments = {std::string(kWorkerArgument), std::move(scenario)};
    launch.timing = options.timing;
    auto on_progress = options.on_progress;
    return analyze_isolated(
        options.config, options.checkpoint, options.cancel_file, options.pause_file, cancel,
        [this, on_progress](const dm::ProgressEvent& e) {
          events.push_back(e);
          if (on_progress) on_progress(e);
        },
        backend, launch);
  }

  std::vector<uint64_t> sequences() const {
    std::vector<uint64_t> out;
    for (const auto& e : events) out.push_back(e.sequence);
    return out;
  }

  ScriptedBackend backend;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<dm::ProgressEvent> events;
  kelvanor::testing::TempDir dir;
};

// The run directories of this process that exist now.
std::set<fs::path> run_directories() {
  std::set<fs::path> out;
  const std::string prefix = fmt::format("kelvanor-disk-worker-{}-", ::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) out.insert(entry.path());
  }
  return out;
}

TEST_F(WorkerSupervisor, RelaysProgressInOrderAndReturnsTheReport) {
  for (const std::string scenario : {"complete", "complete-isolated"}) {
    SCOPED_TRACE(scenario);
    events.clear();
    backend.recorded.clear();
    Options options;
    options.config.depth = dm::AnalysisDepth::Quick;
    options.config.paths = {"/scope"};
    options.checkpoint =
        checkpoint::CheckpointControl{checkpoint::CheckpointMode::Create, (dir / "analysis.checkpoint").string()};
    std::set<fs::path> during;
    options.on_progress = [&](const dm::ProgressEvent&) { during = run_directories(); };

    const auto report = run(scenario, options);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(sequences(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(report->status, dm::AnalysisStatus::Complete);
    // The worker was sent the configuration with the depth's budget filled in.
    dm::AnalysisConfig sent = options.config;
    sent.resource_budget = {250'000, 300, 0};
    EXPECT_EQ(report->config, sent);
    // The isolation is said exactly once, and the checkpoint records the same report.
    EXPECT_EQ(report->limitations, (std::vector<std::string>{"Анализ только для чтения.", std::string(kIsolation)}));
    ASSERT_EQ(backend.recorded.size(), 1u);
    EXPECT_EQ(backend.recorded[0].first, options.checkpoint->path);
    EXPECT_EQ(backend.recorded[0].second, *report);
    // The run directory existed while the worker ran and is gone now.
    ASSERT_EQ(during.size(), 1u);
    EXPECT_FALSE(fs::exists(*during.begin()));
  }
}

TEST_F(WorkerSupervisor, HoldsAFloodingWorkerBackWithoutLosingALine) {
  const auto report = run("flood");
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(events.size(), 3000u);
  for (uint64_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].sequence, i + 1);
  EXPECT_EQ(report->status, dm::AnalysisStatus::Complete);
  EXPECT_TRUE(backend.recorded.empty());
}

TEST_F(WorkerSupervisor, ReportsEveryWayAWorkerCanFail) {
  struct Case {
    std::string scenario;
    std::string code;
    std::string detail;
    bool had_progress = true;
  };
  const std::vector<Case> cases = {
      {"version", "worker_crash", R"(worker exited: Error: Config("unsupported disk worker protocol: 1.1"))", false},
      {"silent", "worker_crash", "worker exited with exit code: 0 without a final protocol message", false},
      {"garbage", "worker_protocol_error",
       "invalid worker protocol message: Parse error: invalid disk worker message JSON: expected ident at line 1 "
       "column 2"},
      {"crash", "worker_crash", "worker exited with signal: 9 (SIGKILL) without a final protocol message"},
      {"crash-noisy", "worker_crash", "worker exited with signal: 9 (SIGKILL): walking /scope"},
      {"result-exit-1", "worker_crash", "worker exited with exit code: 1 without a final protocol message"},
      {"stderr-flood", "worker_crash", "worker exited: [worker stderr truncated]"},
      {"analysis-fails", "worker_analysis_error",
       "analysis_error: Configuration error: targeted disk analysis requires at least one category", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    events.clear();
    const auto report = run(c.scenario);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->status, dm::AnalysisStatus::Failed);
    EXPECT_EQ(report->budget_stop_reason, std::nullopt);
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].code, c.code);
    EXPECT_EQ(report->issues[0].message, c.detail);
    EXPECT_TRUE(report->candidates.empty());
    // What the last progress line said survives; a line ending in CR LF counts like any.
    if (c.had_progress) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(report->session_id, "fake-session");
      EXPECT_EQ(report->stats.files_scanned, 10u);
      EXPECT_EQ(report->stats.inaccessible_entries, 2u);
    }
  }
}

TEST_F(WorkerSupervisor, ReportsACheckpointThatCannotBeOpened) {
  Options options;
  options.checkpoint =
      checkpoint::CheckpointControl{checkpoint::CheckpointMode::Create, "/nowhere/analysis.checkpoint"};
  const auto report = run("checkpoint-fails", options);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].code, "worker_analysis_error");
  EXPECT_EQ(report->issues[0].message,
            "checkpoint_error: Configuration error: no checkpoint at /nowhere/analysis.checkpoint");
  EXPECT_TRUE(backend.recorded.empty());
}

TEST_F(WorkerSupervisor, KillsAWorkerAndItsChildrenAtTheDeadline) {
  Options options;
  options.config.resource_budget.max_duration_seconds = 1;
  options.timing.deadline_grace = milliseconds(0);
  const auto started = std::chrono::steady_clock::now();
  const auto report = run("hang-with-child", options);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(report->status, dm::AnalysisStatus::Failed);
  EXPECT_EQ(report->budget_stop_reason, dm::AnalysisBudgetStopReason::TimeLimit);
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].code, "worker_timeout");
  EXPECT_EQ(report->issues[0].message,
            "worker did not finish within the 1 second analysis budget and supervisor grace period");
  EXPECT_GE(report->duration_ms, 1'000u);
  // TearDown finds the worker's own child if it survived.
}

TEST_F(WorkerSupervisor, DoesNotWaitForOutputHeldOpenOutsideTheWorkersGroup) {
  Options options;
  options.timing.output_end_grace = milliseconds(200);
  // Waiting for the end of the output would end the run cleanly after two seconds.
  const auto report = run("escape", options);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].code, "worker_protocol_error");
  EXPECT_EQ(report->issues[0].message, "worker output did not end after the worker exited");
  // The escaped process ends by itself within TearDown's patience.
}

TEST_F(WorkerSupervisor, CancelReachesACooperatingWorker) {
  Options options;
  options.on_progress = [&](const dm::ProgressEvent&) { cancel->store(true); };
  const auto report = run("cooperative", options);
  ASSERT_TRUE(report) << report.error().display();
  // The worker's own cancelled report, not a diagnostic one.
  EXPECT_EQ(report->status, dm::AnalysisStatus::Cancelled);
  EXPECT_TRUE(report->issues.empty());
  EXPECT_EQ(report->limitations.back(), kIsolation);
}

TEST_F(WorkerSupervisor, CancelFileSeenBeforeTheStart) {
  const fs::path cancel_file = dir.write("cancel-request", "");
  Options options;
  options.cancel_file = cancel_file;

  // A cooperating worker sees the marker at its first look.
  auto report = run("cooperative", options);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->status, dm::AnalysisStatus::Cancelled);
  EXPECT_TRUE(report->issues.empty());

  // One that ignores it is killed after the grace period.
  options.timing.cancel_grace = milliseconds(300);
  report = run("hang", options);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->status, dm::AnalysisStatus::Cancelled);
  EXPECT_EQ(report->budget_stop_reason, std::nullopt);
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].code, "worker_cancel_timeout");
  EXPECT_EQ(report->issues[0].message, "worker did not stop during the cancellation grace period");
}

// A worker that has stopped and is handing over its report is not killed when the grace runs
// out meanwhile, however long the report takes to arrive; one whose output stops in the
// middle of its report is, once nothing came for the grace.
TEST_F(WorkerSupervisor, AWorkerHandingOverItsReportIsLeftToFinish) {
  Options options;
  // Cancelled as the report starts on its way, which then takes longer than the grace.
  options.on_progress = [&](const dm::ProgressEvent& e) {
    if (e.phase == dm::AnalysisPhase::Finalizing) cancel->store(true);
  };
  // The grace leaves a worker under the sanitizers time to end once its report is out.
  options.timing.cancel_grace = milliseconds(1000);
  auto report = run("slow-result", options);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->status, dm::AnalysisStatus::Cancelled);
  ASSERT_TRUE(report->issues.empty()) << report->issues[0].code << ": " << report->issues[0].message;
  EXPECT_EQ(report->candidates.size(), 300u) << "what the worker found is kept";

  report = run("stalled-result", options);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].code, "worker_cancel_timeout");
  EXPECT_TRUE(report->candidates.empty());
}

TEST_F(WorkerSupervisor, PauseComesAndGoesWithThePauseFile) {
  const fs::path pause_file = dir.write("pause-request", "");
  Options options;
  options.pause_file = pause_file;
  options.on_progress = [&](const dm::ProgressEvent& e) {
    if (e.phase == dm::AnalysisPhase::Paused) fs::remove(pause_file);
  };
  const auto report = run("cooperative", options);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].phase, dm::AnalysisPhase::Paused);
  EXPECT_EQ(events[2].phase, dm::AnalysisPhase::Resuming);
  EXPECT_EQ(report->status, dm::AnalysisStatus::Complete);
}

TEST_F(WorkerSupervisor, PausedTimeDoesNotCountAgainstTheBudget) {
  const fs::path pause_file = dir.write("pause-request", "");
  Options options;
  options.pause_file = pause_file;
  options.config.resource_budget.max_duration_seconds = 1;
  options.timing.deadline_grace = milliseconds(0);
  // Paused for longer than the whole budget, counted from the worker's own "paused" event.
  std::thread resume_later;
  options.on_progress = [&](const dm::ProgressEvent& e) {
    if (e.phase != dm::AnalysisPhase::Paused) return;
    resume_later = std::thread([&] {
      std::this_thread::sleep_for(milliseconds(1'500));
      fs::remove(pause_file);
    });
  };
  const auto report = run("cooperative", options);
  if (resume_later.joinable()) resume_later.join();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->status, dm::AnalysisStatus::Complete);
  EXPECT_TRUE(report->issues.empty());
}

TEST_F(WorkerSupervisor, ResumeContinuesTheCheckpointsRunAndClock) {
  ScriptedBackend::ResumePoint point;
  point.config.paths = {"/resumed"};
  point.config.resource_budget.max_duration_seconds = 60;
  point.active_elapsed_ms = 70'000;
  point.started_at = "2026-08-01T09:00:00+00:00";
  backend.resume_point = point;
  Options options;
  options.config.paths = {"/ignored"};
  options.checkpoint =
      checkpoint::CheckpointControl{checkpoint::CheckpointMode::Resume, (dir / "analysis.checkpoint").string()};
  options.timing.deadline_grace = milliseconds(300);

  // 70 of 60 seconds are used up: only the grace is left.
  const auto report = run("hang", options);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].code, "worker_timeout");
  EXPECT_EQ(report->issues[0].message,
            "worker did not finish within the 60 second analysis budget and supervisor grace period");
  EXPECT_EQ(report->config.paths, point.config.paths);
  EXPECT_EQ(report->started_at, point.started_at);
  EXPECT_GE(report->duration_ms, 70'300u);
  EXPECT_LT(report->duration_ms, 80'000u);
  EXPECT_TRUE(backend.recorded.empty());
}

TEST_F(WorkerSupervisor, RunsThatCannotBeSetUpAreErrors) {
  backend.refuse_config = KelvanorError::Config("top_directories_limit must be between 1 and 1000");
  auto refused = run("complete");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Configuration error: top_directories_limit must be between 1 and 1000");
  backend.refuse_config.reset();

  Options resume;
  resume.checkpoint = checkpoint::CheckpointControl{checkpoint::CheckpointMode::Resume, "/missing.checkpoint"};
  auto unopened = run("complete", resume);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().display(), "Parse error: disk analysis checkpoint is missing: /missing.checkpoint");

  WorkerLaunch launch;
  launch.program = dir / "no-such-worker";
  auto unstarted = analyze_isolated({}, std::nullopt, std::nullopt, std::nullopt, cancel, {}, backend, launch);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().display(),
            "Scan error: cannot start disk worker: No such file or directory (os error 2)");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(run_directories().empty());
}

// The executable itself as the worker, with the real analyzer and checkpoint store on both
// sides: a tree with one old log file and one duplicate pair.
TEST_F(WorkerSupervisor, ARealAnalysisRunsInTheExecutableAsItsWorker) {
  namespace disk = kelvanor::testing::disk;
  disk::NeutralDir tree;
  if (!tree.usable()) GTEST_SKIP() << "no folder outside the temporary folder to build the tree in";
  const int64_t month_ago = kelvanor::platform::time::now().seconds - 40 * 86'400;
  disk::set_modified(tree.write("scope/logs/app.log", std::string(300, 'l')), month_ago);
  tree.write("scope/a/one.bin", disk::pattern(2'000, 'd'));
  tree.write("scope/b/two.bin", disk::pattern(2'000, 'd'));
  tree.write("scope/notes.txt", "n");
  dm::AnalysisConfig config;
  config.paths = {(tree / "scope").string()};
  config.duplicate_min_bytes = 1'000;
  config.progress_interval_entries = 1;
  const fs::path checkpoint_path = dir / "analysis.checkpoint.json";

  AnalyzerBackend real;
  WorkerLaunch launch;
  launch.program = KELVANOR_CORE_EXE;
  auto report = analyze_isolated(
      config, checkpoint::CheckpointControl{checkpoint::CheckpointMode::Create, checkpoint_path.string()},
      std::nullopt, std::nullopt, cancel, [this](const dm::ProgressEvent& e) { events.push_back(e); }, real, launch);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->status, dm::AnalysisStatus::Complete);

  // Every event of the child, in its order: "preparing", one per folder and file (four of
  // each), the phases of assembly.
  ASSERT_EQ(events.size(), 12u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sequence, i + 1);
    EXPECT_EQ(events[i].session_id, report->session_id);
  }
  EXPECT_EQ(events.front().phase, dm::AnalysisPhase::Preparing);
  EXPECT_EQ(events.back().phase, dm::AnalysisPhase::Complete);
  EXPECT_EQ(events.back().files_scanned, 4u);

  EXPECT_EQ(report->stats.files_scanned, 4u);
  EXPECT_EQ(report->stats.duplicate_groups, 1u);
  std::vector<std::string> candidates;
  for (const auto& c : report->candidates) candidates.push_back(c.path);
  EXPECT_EQ(candidates, (std::vector<std::string>{(tree / "scope/b/two.bin").string(),
                                                  (tree / "scope/logs/app.log").string()}));
  EXPECT_EQ(report->limitations.back(), kIsolation);
  // The checkpoint the child created holds the report the supervisor returned.
  auto store = checkpoint::AnalysisCheckpointStore::open(checkpoint_path);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store->completed_report(), *report);

  // The analyzer's refusal comes back before any child starts.
  config.top_directories_limit = 0;
  auto refused = analyze_isolated(config, std::nullopt, std::nullopt, std::nullopt, cancel, {}, real, launch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Configuration error: top_directories_limit must be between 1 and 1000");
}

}  // namespace
