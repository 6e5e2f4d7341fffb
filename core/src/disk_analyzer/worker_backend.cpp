// The worker and its supervisor bound to the real disk analyzer and checkpoint store.
#include "disk_analyzer/analyzer.hpp"
#include "disk_analyzer/worker.hpp"

namespace kelvanor::disk_analyzer::worker {

using checkpoint::AnalysisCheckpointStore;
using checkpoint::CheckpointMode;

// Opens the checkpoint at the path and moves out its stored configuration, carried active time and
// start text. The store is a local, so it is closed again on return.
Result<AnalysisBackend::ResumePoint> AnalyzerBackend::open_resume(const std::string& path) {
  auto store = AnalysisCheckpointStore::open(fs::path(path));
  if (!store) return store.error();
  return ResumePoint{std::move(store->checkpoint.config), store->checkpoint.active_elapsed_ms,
                     std::move(store->checkpoint.started_at)};
}

// Builds a DiskAnalyzer only to see whether creation succeeds. The analyzer is discarded, and a
// refusal is passed on unchanged.
Result<void> AnalyzerBackend::validate(const models::AnalysisConfig& config) {
  auto analyzer = DiskAnalyzer::create(config);
  if (!analyzer) return analyzer.error();
  return ok();
}

// Opens the store afresh from the path rather than using store_. The supervisor calls this, and
// store_ is only filled by prepare_checkpoint in the worker.
Result<void> AnalyzerBackend::record_complete(const std::string& path, const models::AnalysisReport& report) {
  auto store = AnalysisCheckpointStore::open(fs::path(path));
  if (!store) return store.error();
  return store->record_complete(report);
}

// Resume opens the existing store, and any other mode creates one for this configuration at the
// path. Only on success does the store replace store_, which analyze then uses.
Result<void> AnalyzerBackend::prepare_checkpoint(const checkpoint::CheckpointControl& control,
                                                 const models::AnalysisConfig& config) {
  auto store = control.mode == CheckpointMode::Resume ? AnalysisCheckpointStore::open(fs::path(control.path))
                                                      : AnalysisCheckpointStore::create(fs::path(control.path), config);
  if (!store) return store.error();
  store_ = std::move(*store);
  return ok();
}

// Runs with the store from prepare_checkpoint when there is one, otherwise with null (no
// checkpoint). The shared flags let the marker-watching thread cancel or pause the analysis.
Result<models::AnalysisReport> AnalyzerBackend::analyze(const models::AnalysisConfig& config,
                                                        const AnalysisFlags& flags, const ProgressCallback& progress) {
  auto analyzer = DiskAnalyzer::with_control(config, flags.cancel, flags.pause);
  if (!analyzer) return analyzer.error();
  return analyzer->analyze_with_checkpoint(store_ ? &*store_ : nullptr, progress);
}

// Passing true for end_process lets a run without a checkpoint end the process with status 0 once
// its last line is written.
Result<void> run_worker_stdio() {
  AnalyzerBackend backend;
  return run_worker_stdio(backend, true);
}

// Uses a local AnalyzerBackend and the default WorkerLaunch, whose empty program means the running
// executable is started with the worker argument.
Result<models::AnalysisReport> analyze_isolated(models::AnalysisConfig config,
                                                std::optional<checkpoint::CheckpointControl> checkpoint,
                                                std::optional<fs::path> cancel_file, std::optional<fs::path> pause_file,
                                                std::shared_ptr<std::atomic<bool>> cancel_flag,
                                                ProgressCallback progress, ResultDelivery* delivery) {
  AnalyzerBackend backend;
  return analyze_isolated(std::move(config), std::move(checkpoint), std::move(cancel_file), std::move(pause_file),
                          std::move(cancel_flag), std::move(progress), backend, {}, delivery);
}

}  // namespace kelvanor::disk_analyzer::worker
