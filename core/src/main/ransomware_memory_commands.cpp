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
#include "main/subcommands.hpp"
#include "scanner/memory.hpp"

namespace kelvanor_core {
namespace {

namespace memory = kelvanor::scanner::memory;
using kelvanor::common::text::escape_controls;

// The folder operand; the working folder when there is none.
std::string folder_operand(const SubcommandCall& call) { return std::string(call.operand.value_or(".")); }

// The folder defaults to "." because both watch and check take an optional operand. A fresh
// detector sees one rename: with operand "/tmp" the new name is "/tmp/test_file.docx.enc", and a
// threat is printed only if the detector returns one.
Result<void> ransomware_watch(NoEngine&, const SubcommandCall& call) {
  std::FILE* out = call.context.out;
  const std::string folder = folder_operand(call);
  // The folder comes from the user, so it is escaped before it reaches the terminal.
  fmt::print(out, "👁️  Monitoring for ransomware activity in: {}\n", escape_controls(folder));
  fmt::print(out, "   (simulation mode — log only)\n");
  // One simulated rename shows the detector at work; nothing is watched or touched.
  kelvanor::heuristics::ransomware::RansomwareDetector detector;
  if (auto threat = detector.record_file_rename("test_file.docx", folder + "/test_file.docx.enc")) {
    fmt::print(out, "⚠️  Ransomware detected: {}\n", threat->name);
  }
  return kelvanor::ok();
}

// Announces the check only: no folder is inspected.
Result<void> ransomware_check(NoEngine&, const SubcommandCall& call) {
  // Same default and escaping as watch; it always succeeds.
  fmt::print(call.context.out, "🔄 Scanning {} for signs of ransomware...\n", escape_controls(folder_operand(call)));
  fmt::print(call.context.out, "   (check file extensions, ransom notes, encryption patterns)\n");
  return kelvanor::ok();
}

constexpr Subcommand<NoEngine> kRansomwareSubcommands[] = {
    {"watch", ransomware_watch, Operand::Optional},
    {"check", ransomware_check, Operand::Optional},
};
constexpr SubcommandFamily<NoEngine> kRansomware{kRansomwareSubcommands,
                                                  "🔴 Ransomware Protection:\n"
                                                  "   watch <path>    — Monitor directory for ransomware\n"
                                                  "   check <path>    — Check directory for ransomware signs\n"};

// Runs one scan over all processes and sums every summary's threat count into a 64-bit total
// before printing the totals. It then lists only the processes with at least one threat, and the
// command succeeds whatever is found.
Result<void> memory_scan(NoEngine&, const SubcommandCall& call) {
  std::FILE* out = call.context.out;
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
  return kelvanor::ok();
}

// Without a process id that reads as a 32-bit decimal number nothing is printed.
Result<void> memory_process(NoEngine&, const SubcommandCall& call) {
  // parse_decimal takes an optional leading "+" then digits up to UINT32_MAX: "+42" gives 42,
  // while "-1", "0x10" or "4294967296" give nothing and the command returns ok silently.
  const auto number = parse_decimal(*call.operand, UINT32_MAX);
  if (!number) return kelvanor::ok();
  // The UINT32_MAX bound means the cast keeps the parsed value unchanged.
  const auto pid = static_cast<uint32_t>(*number);
  std::FILE* out = call.context.out;
  fmt::print(out, "🧠 Scanning PID {} for injection...\n", pid);
  const auto findings = memory::MemoryScanner{}.scan_process(pid);
  // A scan failure is printed with its message and still counts as success for the command.
  if (!findings) {
    fmt::print(out, "   Error scanning PID {}: {}\n", pid, findings.error().display());
    return kelvanor::ok();
  }
  if (findings->empty()) {
    fmt::print(out, "   ✅ No threats detected in PID {}\n", pid);
    return kelvanor::ok();
  }
  // Each finding prints its type, escaped description and severity on one line.
  for (const auto& finding : *findings) {
    fmt::print(out, "   🔴 {} — {} (severity: {})\n", memory::to_string(finding.threat_type),
               escape_controls(finding.description), kelvanor::common::types::to_string(finding.severity));
  }
  return kelvanor::ok();
}

// process declares its operand Required, and memory_process reads *call.operand directly; scan
// takes none.
constexpr Subcommand<NoEngine> kMemorySubcommands[] = {
    {"scan", memory_scan},
    {"process", memory_process, Operand::Required},
};
constexpr SubcommandFamily<NoEngine> kMemory{kMemorySubcommands,
                                              "🧠 Memory Scanner:\n"
                                              "   scan             — Scan all processes\n"
                                              "   process <pid>    — Scan specific process\n"};

}  // namespace

// Both families use NoEngine: the handlers build the detector or scanner they need themselves, so
// nothing is shared between calls.
Result<void> run_ransomware_command(CommandContext& context) {
  NoEngine none;
  return run_subcommand(context, kRansomware, none);
}

Result<void> run_memory_command(CommandContext& context) {
  NoEngine none;
  return run_subcommand(context, kMemory, none);
}

}  // namespace kelvanor_core
