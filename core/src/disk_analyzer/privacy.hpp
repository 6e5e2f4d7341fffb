#pragma once
// A shareable copy of a disk analysis: the redacted export.
//
// Threat model: the export is meant to leave the machine (sent to support, attached to a
// ticket), so everything that identifies the user, the host or the files is removed while
// the document keeps its shape, counts, sizes, scores and classes:
//   - every path, candidate identifier and duplicate group identifier becomes an opaque
//     alias numbered in order of first appearance, stable within one ReportRedactor, so a
//     candidate still points at its group and one path is one alias everywhere;
//   - the session identifier, the times and the duration get fixed values;
//   - volume sizes are rounded down to whole GiB (exact sizes fingerprint a machine);
//   - content hashes and exact modification times are dropped;
//   - free-text evidence and operating-system error messages (they quote paths and user
//     names) are replaced by fixed wording;
//   - four limitation sentences and a privacy declaration say what was done and that the
//     export is no input for cleanup.
// What stays verbatim and is not inspected: rule identifiers, issue codes, file-system
// names, the report's own limitation sentences and the configuration apart from its paths.
//
// One redactor serves one command: progress events redacted first keep their aliases in the
// export that follows. Nothing here fails, reads a file or a clock. JSON forms of the export:
// disk_analyzer/privacy_json.hpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "disk_analyzer/models.hpp"

namespace kelvanor::disk_analyzer::privacy {

inline constexpr std::string_view kExportSchemaVersion = "1.0";
inline constexpr std::string_view kExportDocumentType = "kelvanor.disk-analysis.redacted";
inline constexpr std::string_view kRedactedProgressEventName = "disk_analysis_progress_redacted";
inline constexpr std::string_view kRedactedSessionId = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view kRedactedTime = "1970-01-01T00:00:00Z";
inline constexpr std::string_view kPathAliasPrefix = "redacted://path/";

// What an export contains; every export carries exactly these values.
struct RedactedExportPrivacy {
  std::string path_policy = "opaque_report_local_aliases";
  bool candidate_identifiers_remapped = true;
  bool duplicate_identifiers_remapped = true;
  bool content_hashes_included = false;
  bool exact_file_timestamps_included = false;
  bool analysis_session_identifier_included = false;
  bool analysis_timestamps_included = false;
  bool analysis_duration_included = false;
  bool os_error_details_included = false;
  bool cleanup_compatible = false;

  bool operator==(const RedactedExportPrivacy&) const = default;
};

struct RedactedAnalysisExport {
  std::string schema_version = std::string(kExportSchemaVersion);
  std::string document_type = std::string(kExportDocumentType);
  RedactedExportPrivacy privacy;
  models::AnalysisReport report;

  bool operator==(const RedactedAnalysisExport&) const = default;
};

// "redacted://path/" and the number, zero-padded to at least six digits.
std::string format_path_alias(uint64_t number);

class ReportRedactor {
 public:
  ReportRedactor() = default;

  // A redacted copy of the report; the report itself is not changed. Registers every new
  // path and identifier, in a fixed order of the report's fields, so the numbering depends
  // only on the report and on what this redactor saw before.
  RedactedAnalysisExport redact_report(const models::AnalysisReport& report);
  // A redacted copy of one progress event; its current path gets (or keeps) a path alias.
  models::ProgressEvent redact_progress_event(const models::ProgressEvent& event);

 private:
  // Unsigned 128-bit, so identifier aliases can never run out before memory does.
  __extension__ using Counter128 = unsigned __int128;

  std::string path_alias(const std::string& path);
  std::string candidate_alias(const std::string& candidate_id);
  std::string duplicate_alias(const std::string& duplicate_group_id);

  // Keys compare byte for byte: "C:\Data" and "c:\data" are two paths with two aliases.
  std::unordered_map<std::string, std::string> path_aliases_;
  std::unordered_map<std::string, std::string> candidate_aliases_;
  std::unordered_map<std::string, std::string> duplicate_aliases_;
  Counter128 candidate_counter_ = 0;
  Counter128 duplicate_counter_ = 0;
  uint64_t path_counter_ = 0;
};

}  // namespace kelvanor::disk_analyzer::privacy
