#pragma once
// Microsoft Defender's own account of its protection on this machine, read through the
// bounded PowerShell collector (audit/powershell.hpp) with a fixed script around
// Get-MpComputerStatus, and turned into the report "kelvanor.windows_defender_status".
//
// Read-only twice over: nothing in Windows Security is changed, and nothing is inferred that
// Defender did not say. The report never fails: a collector that cannot run, fails, times
// out or prints too much, and a document that is not the script's, all give the state
// "unavailable" with every protection member absent, and one logged warning that says why.
// The reason never reaches the report itself.
//
// The script's document is read strictly (audit/windows_defender.cpp): member names match
// exactly, unlisted members are skipped, a repeated member, a value of the wrong type, a
// second value after the document or a byte order mark is refused, and the document must
// name its schema "1.0" and its type "kelvanor.windows_defender_status" byte for byte.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "audit/powershell.hpp"

namespace kelvanor::audit::windows_defender {

// The script passed after "-Command". It prints one compact JSON document; with "Stop" as
// the error preference a failing Get-MpComputerStatus ends PowerShell with a non-zero exit
// code and its message on standard error.
inline constexpr std::string_view kDefenderScript =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
    "$OutputEncoding = [Console]::OutputEncoding\n"
    "$status = Get-MpComputerStatus\n"
    "$signatureLastUpdated = if ($null -eq $status.AntivirusSignatureLastUpdated) { $null } else { "
    "$status.AntivirusSignatureLastUpdated.ToUniversalTime().ToString('o') }\n"
    "[pscustomobject]@{\n"
    "    schema_version = '1.0'\n"
    "    report_type = 'kelvanor.windows_defender_status'\n"
    "    service_enabled = [bool]$status.AMServiceEnabled\n"
    "    antivirus_enabled = [bool]$status.AntivirusEnabled\n"
    "    real_time_protection_enabled = [bool]$status.RealTimeProtectionEnabled\n"
    "    behavior_monitor_enabled = [bool]$status.BehaviorMonitorEnabled\n"
    "    ioav_protection_enabled = [bool]$status.IoavProtectionEnabled\n"
    "    network_inspection_enabled = [bool]$status.NISEnabled\n"
    "    on_access_protection_enabled = [bool]$status.OnAccessProtectionEnabled\n"
    "    signature_version = [string]$status.AntivirusSignatureVersion\n"
    "    signature_last_updated = $signatureLastUpdated\n"
    "    quick_scan_age_days = [int64]$status.QuickScanAge\n"
    "    full_scan_age_days = [int64]$status.FullScanAge\n"
    "} | ConvertTo-Json -Compress\n";

inline constexpr std::string_view kSchemaVersion = "1.0";
inline constexpr std::string_view kReportType = "kelvanor.windows_defender_status";

// The document the script prints.
struct MpComputerStatusSnapshot {
  std::string schema_version;
  std::string report_type;
  std::optional<bool> service_enabled;
  std::optional<bool> antivirus_enabled;
  std::optional<bool> real_time_protection_enabled;
  std::optional<bool> behavior_monitor_enabled;
  std::optional<bool> ioav_protection_enabled;
  std::optional<bool> network_inspection_enabled;
  std::optional<bool> on_access_protection_enabled;
  std::optional<std::string> signature_version;
  std::optional<std::string> signature_last_updated;
  std::optional<int64_t> quick_scan_age_days;
  std::optional<int64_t> full_scan_age_days;
};

// What the report says about protection; every member absent when Defender could not be read.
struct DefenderProtectionStatus {
  std::optional<bool> service_enabled;
  std::optional<bool> antivirus_enabled;
  std::optional<bool> real_time_protection_enabled;
  std::optional<bool> behavior_monitor_enabled;
  std::optional<bool> ioav_protection_enabled;
  std::optional<bool> network_inspection_enabled;
  std::optional<bool> on_access_protection_enabled;
  std::optional<std::string> signature_version;
  std::optional<std::string> signature_last_updated;
  std::optional<int64_t> quick_scan_age_days;
  std::optional<int64_t> full_scan_age_days;
};

struct WindowsDefenderStatusReport {
  std::string schema_version = std::string(kSchemaVersion);
  std::string report_type = std::string(kReportType);
  std::string generated_at;  // RFC 3339 UTC, "+00:00"
  bool read_only = true;
  std::string provider = "microsoft_defender";
  // "defender_reports_enabled", "attention_required" or "unavailable"
  std::string state;
  std::string source = "get_mp_computer_status";
  DefenderProtectionStatus protection;
  std::string detail;
};

// The collector of this report: the script above, 8 seconds, 256 KiB caps, a 320-character
// diagnostic.
const powershell::CollectorInstance& defender_collector_instance();

// One run of the collector with the system's PowerShell.
powershell::CollectorResult collect_windows_defender_snapshot();

// Reads the script's document; the error text says why it was refused ("invalid Defender
// status JSON: ..." or "unsupported Defender status snapshot contract").
std::expected<MpComputerStatusSnapshot, std::string> parse_mp_computer_status_snapshot(std::string_view bytes);

// The report from one collector run's outcome; logs the warning when Defender could not be
// read.
WindowsDefenderStatusReport windows_defender_status_from(const powershell::CollectorResult& collected);

// The report for this machine, from a fresh collector run. Never fails.
WindowsDefenderStatusReport current_windows_defender_status();
// The same with PowerShell looked for under the folder `locate` gives (tests).
WindowsDefenderStatusReport current_windows_defender_status(const powershell::SystemDirectoryLocator& locate);

// The report as pretty JSON (two-space indent, members in declaration order, absent values
// as null), without a final line end.
Result<std::string> windows_defender_report_json(const WindowsDefenderStatusReport& report);

}  // namespace kelvanor::audit::windows_defender
