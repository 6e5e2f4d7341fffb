#pragma once
// The JSON forms of the disk analysis records: one field table per record and one word list
// per enumeration drive every form through the JSON layer (common/json.hpp).
//
//   json::to_compact(report)             compact text, declaration order, no white space
//   json::to_pretty(report)              two-space indent, [] and {} for empty containers
//   json::write(sink, report, options)   streamed into a file or a hashing sink in 64 KiB
//                                        pieces; the whole text never sits in memory
//   json::to_tree(report)                generic value; printed, every object's keys sorted
//   json::from_text<AnalysisReport>(t)   strict reading, messages end " at line L column C"
//   json::from_tree<AnalysisReport>(n)   the same rules on an already parsed payload
//
// Reading is strict and checks form only: keys match exactly, an unknown or repeated key is
// refused, required keys must be present, null is accepted only where a value may be absent,
// defaults stand in only for absent keys, and enumerations accept only their JSON names
// (or the one-key object {"name": null}). Values are not tested beyond their kind and
// width: the schema version, times and counts are the callers' business.
//
// Documents from outside the process are read through common::json_input with their policy
// (kDiskAnalysisReport and friends), never with a bare json::from_text.

#include "common/json.hpp"
#include "disk_analyzer/models.hpp"

namespace kelvanor::common::json {

namespace dm = kelvanor::disk_analyzer::models;

template <>
struct Enum<dm::AnalysisDepth> {
  static constexpr std::string_view name = "AnalysisDepth";
  static constexpr auto& words = dm::kAnalysisDepthNames;
};
template <>
struct Enum<dm::AnalysisGoal> {
  static constexpr std::string_view name = "AnalysisGoal";
  static constexpr auto& words = dm::kAnalysisGoalNames;
};
template <>
struct Enum<dm::DiskCategory> {
  static constexpr std::string_view name = "DiskCategory";
  static constexpr auto& words = dm::kDiskCategoryNames;
};
template <>
struct Enum<dm::ActionClass> {
  static constexpr std::string_view name = "ActionClass";
  static constexpr auto& words = dm::kActionClassNames;
};
template <>
struct Enum<dm::AnalysisStatus> {
  static constexpr std::string_view name = "AnalysisStatus";
  static constexpr auto& words = dm::kAnalysisStatusNames;
};
template <>
struct Enum<dm::AnalysisBudgetStopReason> {
  static constexpr std::string_view name = "AnalysisBudgetStopReason";
  static constexpr auto& words = dm::kAnalysisBudgetStopReasonNames;
};
template <>
struct Enum<dm::AnalysisPhase> {
  static constexpr std::string_view name = "AnalysisPhase";
  static constexpr auto& words = dm::kAnalysisPhaseNames;
};

template <>
struct Record<dm::AnalysisResourceBudget> {
  using T = dm::AnalysisResourceBudget;
  static constexpr std::string_view name = "AnalysisResourceBudget";
  static constexpr auto fields = std::tuple{
      optional("max_files", &T::max_files),
      optional("max_duration_seconds", &T::max_duration_seconds),
      optional("max_duplicate_hash_bytes", &T::max_duplicate_hash_bytes),
  };
};

template <>
struct Record<dm::AnalysisConfig> {
  using T = dm::AnalysisConfig;
  static constexpr std::string_view name = "AnalysisConfig";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("depth", &T::depth),
      required("goal", &T::goal),
      required("paths", &T::paths),
      defaulted("excluded_paths", &T::excluded_paths),
      required("stay_on_filesystem", &T::stay_on_filesystem),
      required("include_hidden", &T::include_hidden),
      required("min_temp_age_days", &T::min_temp_age_days),
      required("min_log_age_days", &T::min_log_age_days),
      required("old_file_age_days", &T::old_file_age_days),
      required("large_file_bytes", &T::large_file_bytes),
      required("duplicate_min_bytes", &T::duplicate_min_bytes),
      required("progress_interval_entries", &T::progress_interval_entries),
      defaulted("top_directories_limit", &T::top_directories_limit, T::kDefaultTopDirectoriesLimit),
      required("targeted_categories", &T::targeted_categories),
      defaulted("resource_budget", &T::resource_budget),
  };
};

template <>
struct Record<dm::AnalysisStats> {
  using T = dm::AnalysisStats;
  static constexpr std::string_view name = "AnalysisStats";
  static constexpr auto fields = std::tuple{
      required("files_scanned", &T::files_scanned),
      required("directories_scanned", &T::directories_scanned),
      required("symlinks_skipped", &T::symlinks_skipped),
      required("logical_bytes_scanned", &T::logical_bytes_scanned),
      required("allocated_bytes_scanned", &T::allocated_bytes_scanned),
      required("candidate_count", &T::candidate_count),
      required("candidate_bytes", &T::candidate_bytes),
      required("recommended_count", &T::recommended_count),
      required("potential_reclaimable_bytes", &T::potential_reclaimable_bytes),
      required("inaccessible_entries", &T::inaccessible_entries),
      required("duplicate_groups", &T::duplicate_groups),
      required("duplicate_files", &T::duplicate_files),
      required("duplicate_reclaimable_bytes", &T::duplicate_reclaimable_bytes),
      required("duplicate_hash_bytes_read", &T::duplicate_hash_bytes_read),
  };
};

template <>
struct Record<dm::AnalysisIssue> {
  using T = dm::AnalysisIssue;
  static constexpr std::string_view name = "AnalysisIssue";
  static constexpr auto fields = std::tuple{
      optional("path", &T::path),
      required("code", &T::code),
      required("message", &T::message),
  };
};

template <>
struct Record<dm::CandidateEvidence> {
  using T = dm::CandidateEvidence;
  static constexpr std::string_view name = "CandidateEvidence";
  static constexpr auto fields = std::tuple{
      required("rule_id", &T::rule_id),
      required("reason", &T::reason),
  };
};

template <>
struct Record<dm::DiskCandidate> {
  using T = dm::DiskCandidate;
  static constexpr std::string_view name = "DiskCandidate";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("path", &T::path),
      required("category", &T::category),
      required("logical_bytes", &T::logical_bytes),
      required("allocated_bytes", &T::allocated_bytes),
      optional("modified_at_unix", &T::modified_at_unix),
      optional("age_days", &T::age_days),
      required("risk_score", &T::risk_score),
      required("confidence_score", &T::confidence_score),
      required("action_class", &T::action_class),
      required("recommended", &T::recommended),
      required("protected", &T::protected_),
      optional("duplicate_group_id", &T::duplicate_group_id),
      required("evidence", &T::evidence),
  };
};

template <>
struct Record<dm::DuplicateGroup> {
  using T = dm::DuplicateGroup;
  static constexpr std::string_view name = "DuplicateGroup";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("full_hash_sha256", &T::full_hash_sha256),
      required("logical_bytes_each", &T::logical_bytes_each),
      required("reclaimable_allocated_bytes", &T::reclaimable_allocated_bytes),
      required("canonical_path", &T::canonical_path),
      required("duplicate_paths", &T::duplicate_paths),
  };
};

template <>
struct Record<dm::DiskVolumeSummary> {
  using T = dm::DiskVolumeSummary;
  static constexpr std::string_view name = "DiskVolumeSummary";
  static constexpr auto fields = std::tuple{
      required("mount_point", &T::mount_point),
      required("file_system", &T::file_system),
      required("total_bytes", &T::total_bytes),
      required("available_bytes", &T::available_bytes),
      required("used_bytes", &T::used_bytes),
      required("scope_root_count", &T::scope_root_count),
      defaulted("candidate_count", &T::candidate_count),
      defaulted("recommended_count", &T::recommended_count),
      defaulted("potential_reclaimable_bytes", &T::potential_reclaimable_bytes),
  };
};

template <>
struct Record<dm::RuleSetDescriptor> {
  using T = dm::RuleSetDescriptor;
  static constexpr std::string_view name = "RuleSetDescriptor";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("version", &T::version),
      required("platform", &T::platform),
  };
};

template <>
struct Record<dm::DirectoryUsageSummary> {
  using T = dm::DirectoryUsageSummary;
  static constexpr std::string_view name = "DirectoryUsageSummary";
  static constexpr auto fields = std::tuple{
      required("path", &T::path),
      required("allocated_bytes", &T::allocated_bytes),
      required("physical_file_count", &T::physical_file_count),
  };
};

template <>
struct Record<dm::AnalysisReport> {
  using T = dm::AnalysisReport;
  static constexpr std::string_view name = "AnalysisReport";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("session_id", &T::session_id),
      required("engine_version", &T::engine_version),
      // An old report that names no rule set was made by an unversioned one, never by the
      // current rules.
      defaulted("rule_set", &T::rule_set, &dm::RuleSetDescriptor::legacy_unversioned),
      required("platform", &T::platform),
      required("started_at", &T::started_at),
      required("finished_at", &T::finished_at),
      required("duration_ms", &T::duration_ms),
      required("status", &T::status),
      // Absent, null and an array form that ends before it all mean no budget stopped the run.
      defaulted("budget_stop_reason", &T::budget_stop_reason),
      required("config", &T::config),
      required("stats", &T::stats),
      defaulted("volumes", &T::volumes),
      defaulted("top_directories", &T::top_directories),
      defaulted("top_directories_total_count", &T::top_directories_total_count),
      required("category_bytes", &T::category_bytes),
      required("duplicate_groups", &T::duplicate_groups),
      required("candidates", &T::candidates),
      required("issues", &T::issues),
      required("limitations", &T::limitations),
  };
};

template <>
struct Record<dm::ProgressEvent> {
  using T = dm::ProgressEvent;
  static constexpr std::string_view name = "ProgressEvent";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("event", &T::event),
      required("session_id", &T::session_id),
      required("sequence", &T::sequence),
      required("phase", &T::phase),
      optional("current_path", &T::current_path),
      required("files_scanned", &T::files_scanned),
      required("directories_scanned", &T::directories_scanned),
      required("processed_bytes", &T::processed_bytes),
      required("candidates_found", &T::candidates_found),
      required("duplicate_groups_found", &T::duplicate_groups_found),
      required("potential_reclaimable_bytes", &T::potential_reclaimable_bytes),
      required("issues", &T::issues),
      required("elapsed_ms", &T::elapsed_ms),
  };
};

// The entry points of these records are compiled once, in models_json.cpp.
extern template struct Codec<dm::AnalysisResourceBudget>;
extern template struct Codec<dm::AnalysisConfig>;
extern template struct Codec<dm::AnalysisStats>;
extern template struct Codec<dm::AnalysisIssue>;
extern template struct Codec<dm::CandidateEvidence>;
extern template struct Codec<dm::DiskCandidate>;
extern template struct Codec<dm::DuplicateGroup>;
extern template struct Codec<dm::DiskVolumeSummary>;
extern template struct Codec<dm::RuleSetDescriptor>;
extern template struct Codec<dm::DirectoryUsageSummary>;
extern template struct Codec<dm::AnalysisReport>;
extern template struct Codec<dm::ProgressEvent>;

}  // namespace kelvanor::common::json
