#pragma once
// The "scan" command: options, default target, quarantine of detections, the
// "threat_scan_report" document with its durable write, and the human summary.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/types.hpp"
#include "main/app.hpp"

namespace kelvanor_core {

struct ThreatScanOptions {
  std::optional<std::string> path;
  std::optional<std::filesystem::path> report_output;
  bool quick = false;
  bool json = false;
  bool quarantine = false;
  bool all_files = false;
};

// The seven counters of a directory walk, in report order; all zero for a single file.
struct ScanCoverage {
  uint64_t unsupported_extension_files = 0;
  uint64_t symbolic_links_not_followed = 0;
  uint64_t shebang_scripts_included = 0;
  uint64_t executable_magic_files_included = 0;
  uint64_t zip_container_magic_files_included = 0;
  uint64_t tar_container_magic_files_included = 0;
  uint64_t gzip_container_magic_files_included = 0;
};

Result<ThreatScanOptions> parse_threat_scan_options(Args args);
std::string default_threat_scan_path(bool quick);

// Moves each infected result's file into the quarantine under the data folder.
// (moved, failed). Never fails: each failure is counted and logged as a warning.
std::pair<uint64_t, uint64_t> quarantine_detected_results(const std::filesystem::path& data_dir,
                                                          const std::vector<kelvanor::common::types::ScanResult>& results);

// The report with every object's keys in byte order. Fails only when a result cannot be
// represented (a time before 1970).
Result<nlohmann::json> build_scan_results_json(const std::vector<kelvanor::common::types::ScanResult>& results,
                                               bool is_complete, const std::vector<std::string>& scan_errors,
                                               const ScanCoverage& coverage, bool all_files);

// The report without its results (an empty array in their place).
nlohmann::json scan_report_frame(const std::vector<kelvanor::common::types::ScanResult>& results, bool is_complete,
                                 const std::vector<std::string>& scan_errors, const ScanCoverage& coverage,
                                 bool all_files);
// The report as one compact line, written result by result; the same bytes as
// print_json_value of build_scan_results_json.
Result<void> print_scan_results_json(std::FILE* out, const std::vector<kelvanor::common::types::ScanResult>& results,
                                     bool is_complete, const std::vector<std::string>& scan_errors,
                                     const ScanCoverage& coverage, bool all_files);

// The path-not-found document written instead of a report when the target is missing.
nlohmann::json build_path_not_found_json(const std::string& target);

// Writes the report pretty-printed through a flushed temporary file renamed over the
// output, so a crash or failure leaves the old report or the new one, never neither.
Result<void> write_scan_report_atomic(const std::filesystem::path& output, const nlohmann::json& document);

// One compact line.
Result<void> print_json_value(std::FILE* out, const nlohmann::json& document);

void print_scan_results(std::FILE* out, const std::vector<kelvanor::common::types::ScanResult>& results,
                        const std::vector<std::string>& scan_errors, const ScanCoverage& coverage, bool all_files);

}  // namespace kelvanor_core
