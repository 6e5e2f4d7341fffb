// Commands whose engines are not part of this build yet: each refuses by name.
#include <fmt/format.h>

#include "disk_analyzer/worker.hpp"
#include "main/commands.hpp"
#include "main/disk_analyze.hpp"

namespace kelvanor_core {
namespace {
KelvanorError not_built(std::string_view word) {
  return KelvanorError::Unsupported(fmt::format("the \"{}\" command is not available in this build", word));
}

// The analyzer is not bound to the worker yet: every analysis is refused before a worker
// starts, after its options were read.
class UnavailableAnalysis final : public kelvanor::disk_analyzer::worker::AnalysisBackend {
 public:
  Result<ResumePoint> open_resume(const std::string&) override { return refusal(); }
  Result<void> validate(const kelvanor::disk_analyzer::models::AnalysisConfig&) override { return refusal(); }
  Result<void> record_complete(const std::string&, const kelvanor::disk_analyzer::models::AnalysisReport&) override {
    return refusal();
  }
  Result<void> prepare_checkpoint(const kelvanor::disk_analyzer::checkpoint::CheckpointControl&,
                                  const kelvanor::disk_analyzer::models::AnalysisConfig&) override {
    return refusal();
  }
  Result<kelvanor::disk_analyzer::models::AnalysisReport> analyze(
      const kelvanor::disk_analyzer::models::AnalysisConfig&, const kelvanor::disk_analyzer::worker::AnalysisFlags&,
      const kelvanor::disk_analyzer::worker::ProgressCallback&) override {
    return refusal();
  }

 private:
  static KelvanorError refusal() { return not_built("disk analyze"); }
};
}  // namespace

Result<void> run_disk_analyze(CommandContext& context, Args args) {
  UnavailableAnalysis backend;
  return run_disk_analyze_with(context, args, backend, {});
}
Result<void> run_watchdog_mode(CommandContext&) { return not_built("--watchdog"); }
Result<void> run_persistence_command(CommandContext&) { return not_built("persistence"); }
Result<void> run_windows_defender_command(CommandContext&) { return not_built("windows-defender"); }
Result<void> run_disk_analysis_worker(CommandContext&) { return not_built("--disk-analysis-worker"); }
Result<void> run_phishing_command(CommandContext&) { return not_built("phishing"); }
Result<void> run_dns_command(CommandContext&) { return not_built("dns"); }
Result<void> run_firewall_command(CommandContext&) { return not_built("firewall"); }
Result<void> run_ransomware_command(CommandContext&) { return not_built("ransomware"); }
Result<void> run_memory_command(CommandContext&) { return not_built("memory"); }

}  // namespace kelvanor_core
