// A scripted stand-in for the analysis worker, started by the supervisor's tests as
// `fake_disk_worker --disk-analysis-worker SCENARIO`. Scenarios that behave like a worker
// run the real worker side with a scripted analysis; the others misbehave on purpose.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "common/json_input.hpp"
#include "disk_analyzer/worker.hpp"

namespace {

namespace dm = kelvanor::disk_analyzer::models;
namespace wk = kelvanor::disk_analyzer::worker;
using kelvanor::KelvanorError;
using kelvanor::Result;

dm::ProgressEvent event(uint64_t sequence, dm::AnalysisPhase phase = dm::AnalysisPhase::Inventory) {
  dm::ProgressEvent e;
  e.session_id = "fake-session";
  e.sequence = sequence;
  e.phase = phase;
  e.current_path = "/scope/file-" + std::to_string(sequence);
  e.files_scanned = sequence * 10;
  e.directories_scanned = sequence;
  e.processed_bytes = sequence * 4096;
  e.issues = sequence;
  return e;
}

dm::AnalysisReport report(const dm::AnalysisConfig& config, dm::AnalysisStatus status) {
  dm::AnalysisReport r;
  r.session_id = "fake-session";
  r.started_at = "2026-08-01T10:15:30+00:00";
  r.finished_at = "2026-08-01T10:15:31+00:00";
  r.status = status;
  r.config = config;
  r.limitations = {"Анализ только для чтения."};
  return r;
}

void emit(const wk::DiskWorkerMessage& message, std::string_view ending = "\n") {
  auto line = wk::encode_message(message);
  std::fwrite(line->data(), 1, line->size(), stdout);
  std::fwrite(ending.data(), 1, ending.size(), stdout);
  std::fflush(stdout);
}

// The analysis as the scenarios script it.
class ScriptedAnalysis final : public wk::AnalysisBackend {
 public:
  explicit ScriptedAnalysis(std::string scenario) : scenario_(std::move(scenario)) {}

  Result<ResumePoint> open_resume(const std::string&) override { return KelvanorError::Scan("not in a worker"); }
  Result<void> validate(const dm::AnalysisConfig&) override { return kelvanor::ok(); }
  Result<void> record_complete(const std::string&, const dm::AnalysisReport&) override { return kelvanor::ok(); }

  Result<void> prepare_checkpoint(const kelvanor::disk_analyzer::checkpoint::CheckpointControl& control,
                                  const dm::AnalysisConfig&) override {
    if (scenario_ == "checkpoint-fails") return KelvanorError::Config("no checkpoint at " + control.path);
    return kelvanor::ok();
  }

  Result<dm::AnalysisReport> analyze(const dm::AnalysisConfig& config, const wk::AnalysisFlags& flags,
                                     const wk::ProgressCallback& progress) override {
    if (scenario_ == "analysis-fails")
      return KelvanorError::Config("targeted disk analysis requires at least one category");
    if (scenario_ == "flood") {
      for (uint64_t i = 1; i <= 3000; ++i) progress(event(i));
      return report(config, dm::AnalysisStatus::Complete);
    }
    if (scenario_ == "cooperative") return cooperate(config, flags, progress);
    progress(event(1));
    progress(event(2));
    auto r = report(config, dm::AnalysisStatus::Complete);
    if (scenario_ == "candidates") {
      // Texts that need escapes, and optional members present, then absent.
      dm::DiskCandidate c;
      c.id = std::string(32, 'a');
      c.path = "/scope/.cache/\"quoted\"\tимя\x01.bin";
      c.category = dm::DiskCategory::Cache;
      c.logical_bytes = 4096;
      c.allocated_bytes = 8192;
      c.modified_at_unix = 1'700'000'000;
      c.age_days = 400;
      c.risk_score = 10;
      c.confidence_score = 90;
      c.recommended = true;
      c.duplicate_group_id = std::string(32, 'f');
      c.evidence = {{"recreatable_cache", "файл в каталоге кэша"}, {"exact_duplicate_sha256", "a \\ b"}};
      r.candidates.push_back(c);
      c.id = std::string(32, 'b');
      c.path = "/scope/logs/app.log";
      c.modified_at_unix.reset();
      c.age_days.reset();
      c.duplicate_group_id.reset();
      c.evidence = {{"old_log", "журнал"}};
      r.candidates.push_back(c);
      r.stats.candidate_count = r.candidates.size();
    }
    if (scenario_ == "complete-isolated") {
      r.limitations.emplace_back("Анализ выполнен в изолированном worker-процессе под контролем supervisor");
    }
    return r;
  }

 private:
  // Follows the flags as an analyzer does: one "paused" event when a pause begins, one
  // "resuming" when it ends, a cancelled report once cancel is set. Without a cancel it
  // finishes once a pause has ended.
  Result<dm::AnalysisReport> cooperate(const dm::AnalysisConfig& config, const wk::AnalysisFlags& flags,
                                       const wk::ProgressCallback& progress) {
    uint64_t sequence = 0;
    progress(event(++sequence));
    bool paused = false;
    bool was_paused = false;
    for (;;) {
      if (flags.cancel->load()) return report(config, dm::AnalysisStatus::Cancelled);
      if (flags.pause->load() != paused) {
        paused = !paused;
        was_paused = true;
        progress(event(++sequence, paused ? dm::AnalysisPhase::Paused : dm::AnalysisPhase::Resuming));
      }
      if (!paused && was_paused) return report(config, dm::AnalysisStatus::Complete);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string scenario_;
};

// Reads the request the supervisor sent, for scenarios that do not run the worker side.
std::string read_stdin() {
  std::string all;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) all.append(buffer, n);
  return all;
}

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 2 ? argv[2] : "complete";

  if (scenario == "complete" || scenario == "complete-isolated" || scenario == "candidates" || scenario == "flood" ||
      scenario == "cooperative" || scenario == "checkpoint-fails" || scenario == "analysis-fails") {
    ScriptedAnalysis analysis(scenario);
    auto done = wk::run_worker_stdio(analysis);
    if (!done) {
      std::fprintf(stderr, "Error: %s\n", done.error().debug().c_str());
      return 1;
    }
    return 0;
  }

  const std::string request = read_stdin();
  if (scenario == "version") {
    // A worker that speaks another version: the real request check, as if "1.1" had come.
    std::string old = request;
    const std::string current = R"("protocol_version":"1.2")";
    old.replace(old.find(current), current.size(), R"("protocol_version":"1.1")");
    auto parsed = wk::parse_request(old);
    std::fprintf(stderr, "Error: %s\n", parsed.error().debug().c_str());
    return 1;
  }
  if (scenario == "silent") return 0;

  auto parsed = wk::parse_request(request);
  const dm::AnalysisConfig config = parsed ? parsed->config : dm::AnalysisConfig{};
  emit(event(1), "\r\n");
  if (scenario == "garbage") {
    std::fputs("this is not a message\n", stdout);
    emit(report(config, dm::AnalysisStatus::Complete));
    return 0;
  }
  if (scenario == "crash" || scenario == "crash-noisy") {
    if (scenario == "crash-noisy") std::fputs("walking /scope\n", stderr);
    std::fflush(nullptr);
    ::kill(::getpid(), SIGKILL);
  }
  if (scenario == "result-exit-1") {
    emit(report(config, dm::AnalysisStatus::Complete));
    return 1;
  }
  if (scenario == "stderr-flood") {
    // Only white space apart from the supervisor's own truncation mark.
    const std::string spaces(1 << 20, ' ');
    std::fwrite(spaces.data(), 1, spaces.size(), stderr);
    return 1;
  }
  if (scenario == "escape") {
    // Leaves a process outside its group that holds the output open for a while.
    emit(report(config, dm::AnalysisStatus::Complete));
    if (::fork() == 0) {
      ::setsid();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      return 0;
    }
    return 0;
  }
  if (scenario == "slow-result" || scenario == "stalled-result") {
    // A cancelled report of many candidates, handed over in pieces that keep coming for
    // longer than the tests' cancel grace, or that stop half-way.
    dm::AnalysisReport cancelled = report(config, dm::AnalysisStatus::Cancelled);
    dm::DiskCandidate candidate;
    candidate.id = std::string(32, 'c');
    candidate.evidence.push_back({"recreatable_cache", "файл находится в распознанном каталоге кэша"});
    for (int i = 0; i < 300; ++i) {
      candidate.path = "/scope/.cache/file-" + std::to_string(i);
      cancelled.candidates.push_back(candidate);
    }
    std::string line = *wk::encode_message(cancelled) + "\n";
    // The second event says the report is ready: the tests cancel on it, so the grace starts
    // when the worker has already begun handing over, however slowly the worker started.
    emit(event(2, dm::AnalysisPhase::Finalizing));
    const size_t piece = line.size() / 40 + 1;
    for (size_t at = 0; at < line.size(); at += piece) {
      if (scenario == "stalled-result" && at >= line.size() / 2) hang();
      std::fwrite(line.data() + at, 1, std::min(piece, line.size() - at), stdout);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    return 0;
  }
  if (scenario == "hang") hang();
  if (scenario == "hang-with-child") {
    if (::fork() == 0) hang();
    hang();
  }
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}
