#pragma once
// The command handlers the dispatch calls. Each receives the arguments after its command
// word; its result becomes the result of the whole command.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "main/app.hpp"
#include "main/startup.hpp"

namespace kelvanor_core {

Result<void> run_disk_command(Args args);
Result<void> run_watchdog_mode();
Result<void> run_persistence_command(Args args);
Result<void> run_windows_defender_command(Args args);
Result<void> run_disk_analysis_worker();

Result<void> run_health_command(Args args, SignatureStartup& store, const std::filesystem::path& data_dir,
                                std::optional<std::string> activation_error);
Result<void> run_scan_command(Args args, SignatureStartup& store);
Result<void> run_update_command(Args args, SignatureStartup& store);
Result<void> run_quarantine_command(Args args, const std::filesystem::path& data_dir);
Result<void> run_phishing_command(Args args);
Result<void> run_dns_command(Args args);
Result<void> run_firewall_command(Args args);
Result<void> run_heuristic_command(Args args);
Result<void> run_ransomware_command(Args args);
Result<void> run_memory_command(Args args);
Result<void> run_yara_command(Args args);

}  // namespace kelvanor_core
