#pragma once
// The JSON forms of the redacted export, through the JSON layer (common/json.hpp):
// json::to_pretty(export) for standard output, json::write(sink, export, options) straight
// into a file, json::to_tree(export) for embedding in a generic document (keys then print
// sorted). The report inside keeps the report's own form (disk_analyzer/models_json.hpp).
// A reader exists for completeness and tests; the engine never reads an export back.

#include "common/json.hpp"
#include "disk_analyzer/models_json.hpp"
#include "disk_analyzer/privacy.hpp"

namespace kelvanor::common::json {

template <>
struct Record<disk_analyzer::privacy::RedactedExportPrivacy> {
  using T = disk_analyzer::privacy::RedactedExportPrivacy;
  static constexpr std::string_view name = "RedactedExportPrivacy";
  static constexpr auto fields = std::tuple{
      required("path_policy", &T::path_policy),
      required("candidate_identifiers_remapped", &T::candidate_identifiers_remapped),
      required("duplicate_identifiers_remapped", &T::duplicate_identifiers_remapped),
      required("content_hashes_included", &T::content_hashes_included),
      required("exact_file_timestamps_included", &T::exact_file_timestamps_included),
      required("analysis_session_identifier_included", &T::analysis_session_identifier_included),
      required("analysis_timestamps_included", &T::analysis_timestamps_included),
      required("analysis_duration_included", &T::analysis_duration_included),
      required("os_error_details_included", &T::os_error_details_included),
      required("cleanup_compatible", &T::cleanup_compatible),
  };
};

template <>
struct Record<disk_analyzer::privacy::RedactedAnalysisExport> {
  using T = disk_analyzer::privacy::RedactedAnalysisExport;
  static constexpr std::string_view name = "RedactedAnalysisExport";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("document_type", &T::document_type),
      required("privacy", &T::privacy),
      required("report", &T::report),
  };
};

// The entry points of these records are compiled once, in privacy_json.cpp.
extern template struct Codec<disk_analyzer::privacy::RedactedExportPrivacy>;
extern template struct Codec<disk_analyzer::privacy::RedactedAnalysisExport>;

}  // namespace kelvanor::common::json
