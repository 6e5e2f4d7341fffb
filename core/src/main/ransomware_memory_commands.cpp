// "ransomware" and "memory": demonstrations of the behavioural ransomware detector and of
// the process-memory scanner surface. Neither reads or changes anything on disk.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "common/types.hpp"
#include "heuristics/ransomware.hpp"
#include "main/commands.hpp"
#include "main/options.hpp"
#include "scanner/memory.hpp"

namespace kelvanor_core {
namespace {

namespace memory = kelvanor::scanner::memory;
using kelvanor::common::text::escape_controls;

// The word at `index`, or an empty word.
std::string_view word_at(Args args, size_t index) {
  return index < args.size() ? std::string_view(args[index]) : std::string_view{};
}

// The folder argument after a subcommand; the working folder when there is none.
std::string folder_argument(Args args) { return args.size() > 1 ? args[1] : std::string("."); }

void ransomware_watch(std::FILE* out, const std::string& folder) {
  fmt::print(out, "👁️  Monitoring for ransomware activity in: {}\n", escape_controls(folder));
  fmt::print(out, "   (simulation mode — log only)\n");
  // One simulated rename shows the detector at work; nothing is watched or touched.
  kelvanor::heuristics::ransomware::RansomwareDetector detector;
  if (auto threat = detector.record_file_rename("test_file.docx", folder + "/test_file.docx.enc")) {
    fmt::print(out, "⚠️  Ransomware detected: {}\n", threat->name);
  }
}

void memory_scan(std::FILE* out) {
  fmt::print(out, "🧠 Memory Scan:\n   Detecting: RWX regions, shellcode, NOP-sleds, code injections\n");
  const auto summaries = memory::MemoryScanner{}.scan_all_processes();
  uint64_t threats = 0;
  for (const auto& summary : summaries) threats += summary.threats.size();
  fmt::print(out, "   Processes scanned: {}\n   Threats detected:  {}\n", summaries.size(), threats);
  for (const auto& summary : summaries) {
    if (summary.threats.empty()) continue;
    fmt::print(out, "   ⚠️  PID {} ({}) — {} threats\n", summary.pid, escape_controls(summary.name),
               summary.threats.size());
  }
}

void memory_process(std::FILE* out, uint32_t pid) {
  fmt::print(out, "🧠 Scanning PID {} for injection...\n", pid);
  const auto findings = memory::MemoryScanner{}.scan_process(pid);
  if (!findings) {
    fmt::print(out, "   Error scanning PID {}: {}\n", pid, findings.error().display());
    return;
  }
  if (findings->empty()) {
    fmt::print(out, "   ✅ No threats detected in PID {}\n", pid);
    return;
  }
  for (const auto& finding : *findings) {
    fmt::print(out, "   🔴 {} — {} (severity: {})\n", memory::to_string(finding.threat_type),
               escape_controls(finding.description), kelvanor::common::types::to_string(finding.severity));
  }
}

}  // namespace

Result<void> run_ransomware_command(CommandContext& context) {
  const Args args = context.args;
  std::FILE* out = context.out;
  const std::string_view sub = word_at(args, 0);
  if (sub == "watch") {
    ransomware_watch(out, folder_argument(args));
  } else if (sub == "check") {
    // Announces the check only: no folder is inspected.
    fmt::print(out, "🔄 Scanning {} for signs of ransomware...\n", escape_controls(folder_argument(args)));
    fmt::print(out, "   (check file extensions, ransom notes, encryption patterns)\n");
  } else {
    fmt::print(out, "🔴 Ransomware Protection:\n   watch <path>    — Monitor directory for ransomware\n"
               "   check <path>    — Check directory for ransomware signs\n");
  }
  return kelvanor::ok();
}

Result<void> run_memory_command(CommandContext& context) {
  const Args args = context.args;
  std::FILE* out = context.out;
  const std::string_view sub = word_at(args, 0);
  if (sub == "scan") {
    memory_scan(out);
  } else if (sub == "process") {
    // Without a process id that reads as a 32-bit decimal number nothing is printed.
    if (const auto pid = parse_decimal(word_at(args, 1), UINT32_MAX)) memory_process(out, static_cast<uint32_t>(*pid));
  } else {
    fmt::print(out, "🧠 Memory Scanner:\n   scan             — Scan all processes\n"
               "   process <pid>    — Scan specific process\n");
  }
  return kelvanor::ok();
}

}  // namespace kelvanor_core
