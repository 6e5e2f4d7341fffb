#pragma once
// The options of "disk analyze": the analysis configuration the isolated run uses and the
// outputs of the command.
//
// Besides reading the words, parsing refuses before anything runs what cannot work: scope
// or profile options beside a resumed checkpoint (the sealed checkpoint's configuration is
// the one that counts), two outputs on one file, and an output or marker on the checkpoint
// or its ".previous" backup, which the analysis rewrites while it runs. Paths are compared
// in their comparable form (main/disk_output.hpp).
//
// Errors are Config with the exact texts below, the first refusal in word order winning; an
// Io error of resolve_path_for_comparison passes through. Values that parse but that the
// analysis does not take (a zero size, a top-directories limit outside 1..1000, a targeted
// goal without a category) are refused when the run starts, not here.

#include <cstdio>
#include <optional>
#include <string>

#include "disk_analyzer/checkpoint.hpp"
#include "disk_analyzer/models.hpp"
#include "main/app.hpp"

namespace kelvanor_core {

enum class DiskEventStream { None, Ndjson, RedactedNdjson };

struct DiskAnalyzeOptions {
  kelvanor::disk_analyzer::models::AnalysisConfig config;
  std::optional<std::string> cancel_file;
  std::optional<std::string> pause_file;
  std::optional<kelvanor::disk_analyzer::checkpoint::CheckpointControl> checkpoint;
  std::optional<std::string> report;
  std::optional<std::string> html_report;
  std::optional<std::string> csv_report;
  std::optional<std::string> redacted_report;
  std::optional<std::string> redacted_html_report;
  std::optional<std::string> redacted_csv_report;
  bool json = false;
  // Once set by "--format redacted-json", no later "--format" clears it.
  bool redacted = false;
  DiskEventStream events = DiskEventStream::None;
};

// Parses the words after "analyze". "-h" or "--help" writes the usage to `err` and ends with
// Config "help requested".
Result<DiskAnalyzeOptions> parse_disk_analyze_options(Args args, std::FILE* err = stderr);

}  // namespace kelvanor_core
