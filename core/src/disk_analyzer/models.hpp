#pragma once
// The records of a disk analysis: its configuration, the candidates it proposes, duplicate
// groups, volume and folder summaries, issues, counters, the report and the progress event.
// Every part of the disk family speaks these records, so they are plain values: copies share
// nothing, equality compares every field, and defaults are the member initialisers.
//
// This header stays free of any JSON machinery so that code which only builds or inspects
// the records compiles cheaply; the JSON forms (compact, pretty, generic value, hashing
// sink, strict readers) are in disk_analyzer/models_json.hpp.
//
// Two vocabularies exist for the enumerations and must not be mixed up:
// - JSON names ("report_only", "crash_report") are the only words documents use; JSON
//   readers accept nothing else (no case folding, no aliases).
// - The command-line word parsers (parse_analysis_depth and friends) fold ASCII letters and
//   accept further words ("fast", "temp", the Russian words); they never read documents.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanor::disk_analyzer::models {

// The fixed texts of every document this engine writes.
inline constexpr std::string_view kSchemaVersion = "1.5";
inline constexpr std::string_view kEngineVersion = "0.1.0";
inline constexpr std::string_view kReportPlatform = "windows";
inline constexpr std::string_view kProgressEventName = "disk_analysis_progress";

// ---- Enumerations ------------------------------------------------------------------------
// Values are declared in the documented order; the order matters (depth and action class
// are compared, and reading errors list the names in this order).

enum class AnalysisDepth : uint8_t { Quick, Standard, Full };
enum class AnalysisGoal : uint8_t { ReportOnly, Safe, Balanced, Maximum, Targeted };
enum class DiskCategory : uint8_t {
  Cache,
  Temporary,
  Log,
  CrashReport,
  Trash,
  Installer,
  Download,
  LargeFile,
  OldFile,
  Duplicate,
  AppLeftover,
  DeveloperArtifact,
  Backup,
  SystemManaged,
};
// Ascending caution: AutoSafe < Review < AdvancedReview < Protected.
enum class ActionClass : uint8_t { AutoSafe, Review, AdvancedReview, Protected };
enum class AnalysisStatus : uint8_t { Complete, Partial, Cancelled, Failed };
enum class AnalysisBudgetStopReason : uint8_t { FileLimit, TimeLimit, DuplicateHashLimit };
enum class AnalysisPhase : uint8_t {
  Preparing,
  Inventory,
  Classifying,
  Duplicates,
  Paused,
  Resuming,
  Finalizing,
  Complete,
  Cancelled,
};

// JSON names, indexed by the enumeration's value.
inline constexpr std::array<std::string_view, 3> kAnalysisDepthNames = {"quick", "standard", "full"};
inline constexpr std::array<std::string_view, 5> kAnalysisGoalNames = {"report_only", "safe", "balanced", "maximum",
                                                                      "targeted"};
inline constexpr std::array<std::string_view, 14> kDiskCategoryNames = {
    "cache",    "temporary", "log",          "crash_report",       "trash",  "installer",     "download",
    "large_file", "old_file", "duplicate", "app_leftover", "developer_artifact", "backup", "system_managed"};
inline constexpr std::array<std::string_view, 4> kActionClassNames = {"auto_safe", "review", "advanced_review",
                                                                     "protected"};
inline constexpr std::array<std::string_view, 4> kAnalysisStatusNames = {"complete", "partial", "cancelled",
                                                                        "failed"};
inline constexpr std::array<std::string_view, 3> kAnalysisBudgetStopReasonNames = {"file_limit", "time_limit",
                                                                                  "duplicate_hash_limit"};
inline constexpr std::array<std::string_view, 9> kAnalysisPhaseNames = {
    "preparing", "inventory", "classifying", "duplicates", "paused", "resuming", "finalizing", "complete", "cancelled"};

inline constexpr std::string_view json_name(AnalysisDepth v) { return kAnalysisDepthNames[static_cast<size_t>(v)]; }
inline constexpr std::string_view json_name(AnalysisGoal v) { return kAnalysisGoalNames[static_cast<size_t>(v)]; }
inline constexpr std::string_view json_name(DiskCategory v) { return kDiskCategoryNames[static_cast<size_t>(v)]; }
inline constexpr std::string_view json_name(ActionClass v) { return kActionClassNames[static_cast<size_t>(v)]; }
inline constexpr std::string_view json_name(AnalysisStatus v) { return kAnalysisStatusNames[static_cast<size_t>(v)]; }
inline constexpr std::string_view json_name(AnalysisBudgetStopReason v) {
  return kAnalysisBudgetStopReasonNames[static_cast<size_t>(v)];
}
inline constexpr std::string_view json_name(AnalysisPhase v) { return kAnalysisPhaseNames[static_cast<size_t>(v)]; }

// Names for people, printed by renderings and summaries: "Quick", "ReportOnly", "Partial".
std::string_view display_name(AnalysisDepth v);
std::string_view display_name(AnalysisGoal v);
std::string_view display_name(AnalysisStatus v);

// Command-line words. An empty or unknown word gives nothing. Only the ASCII letters A to Z
// are folded; nothing is trimmed; whole words are compared byte for byte, so "Быстрый"
// (capital Cyrillic letter) and " quick" give nothing.
std::optional<AnalysisDepth> parse_analysis_depth(std::string_view word);
std::optional<AnalysisGoal> parse_analysis_goal(std::string_view word);
std::optional<DiskCategory> parse_disk_category(std::string_view word);

// ---- Configuration -----------------------------------------------------------------------

// Optional limits of one run; an absent limit sets none. Before a run, every absent limit
// is replaced by its depth's default; a present 0 then means "no limit".
struct AnalysisResourceBudget {
  std::optional<uint64_t> max_files;
  std::optional<uint64_t> max_duration_seconds;
  std::optional<uint64_t> max_duplicate_hash_bytes;

  bool operator==(const AnalysisResourceBudget&) const = default;
};

// The complete settings of one analysis; equality compares all sixteen fields exactly
// (paths byte for byte, lists in order), because a checkpoint is continued only under an
// equal configuration. Whether a configuration is acceptable is the analyzer's decision.
struct AnalysisConfig {
  std::string schema_version = std::string(kSchemaVersion);
  AnalysisDepth depth = AnalysisDepth::Standard;
  AnalysisGoal goal = AnalysisGoal::Balanced;
  std::vector<std::string> paths;
  std::vector<std::string> excluded_paths;
  bool stay_on_filesystem = true;
  bool include_hidden = true;
  uint64_t min_temp_age_days = 2;
  uint64_t min_log_age_days = 14;
  uint64_t old_file_age_days = 365;
  uint64_t large_file_bytes = 1'073'741'824;
  uint64_t duplicate_min_bytes = 1'048'576;
  uint64_t progress_interval_entries = 250;
  uint64_t top_directories_limit = 20;
  std::vector<DiskCategory> targeted_categories;
  AnalysisResourceBudget resource_budget;

  static constexpr uint64_t kDefaultTopDirectoriesLimit = 20;

  // The configuration every analysis starts from before options overwrite single fields.
  static AnalysisConfig default_config() { return {}; }
  bool operator==(const AnalysisConfig&) const = default;
};

// ---- Statistics and issues ---------------------------------------------------------------

struct AnalysisStats {
  uint64_t files_scanned = 0;
  uint64_t directories_scanned = 0;
  uint64_t symlinks_skipped = 0;
  uint64_t logical_bytes_scanned = 0;
  uint64_t allocated_bytes_scanned = 0;
  uint64_t candidate_count = 0;
  uint64_t candidate_bytes = 0;
  uint64_t recommended_count = 0;
  uint64_t potential_reclaimable_bytes = 0;
  uint64_t inaccessible_entries = 0;
  uint64_t duplicate_groups = 0;
  uint64_t duplicate_files = 0;
  uint64_t duplicate_reclaimable_bytes = 0;
  uint64_t duplicate_hash_bytes_read = 0;

  bool operator==(const AnalysisStats&) const = default;
};

// One diagnostic of an analysis, in the order it arose.
struct AnalysisIssue {
  std::optional<std::string> path;  // absent when the issue is not tied to one path
  std::string code;                 // English snake_case, for programs
  std::string message;              // for people

  bool operator==(const AnalysisIssue&) const = default;
};

// ---- Candidates --------------------------------------------------------------------------

struct CandidateEvidence {
  std::string rule_id;
  std::string reason;

  bool operator==(const CandidateEvidence&) const = default;
};

// One file proposed for review or removal. Producers keep: protected_ goes with
// ActionClass::Protected, risk 100 and not recommended; scores lie in 0..100; at least one
// evidence entry. Readers do not test any of this.
struct DiskCandidate {
  std::string id;
  std::string path;
  DiskCategory category = DiskCategory::Cache;
  uint64_t logical_bytes = 0;
  uint64_t allocated_bytes = 0;
  std::optional<uint64_t> modified_at_unix;
  std::optional<uint64_t> age_days;
  uint8_t risk_score = 0;
  uint8_t confidence_score = 0;
  ActionClass action_class = ActionClass::Review;
  bool recommended = false;
  bool protected_ = false;  // JSON key "protected"
  std::optional<std::string> duplicate_group_id;
  std::vector<CandidateEvidence> evidence;

  bool operator==(const DiskCandidate&) const = default;
};

// The candidate identifier of a classified file: 32 lowercase hexadecimal characters, the
// first 16 bytes of SHA-256(path text, size as 8 bytes little-endian, last-write seconds
// since 1970 as 8 bytes little-endian, 0 when unknown or earlier).
std::string candidate_id(std::string_view path, uint64_t size, std::optional<uint64_t> modified_at_unix);
// The identifier of a redundant duplicate copy that no rule classified:
// SHA-256(path text, group identifier), truncated the same way.
std::string duplicate_candidate_id(std::string_view path, std::string_view duplicate_group_id);

// ---- Duplicate groups and volumes --------------------------------------------------------

struct DuplicateGroup {
  std::string id;  // the first 32 characters of full_hash_sha256
  std::string full_hash_sha256;
  uint64_t logical_bytes_each = 0;
  uint64_t reclaimable_allocated_bytes = 0;  // the copies other than the canonical one
  std::string canonical_path;
  std::vector<std::string> duplicate_paths;

  bool operator==(const DuplicateGroup&) const = default;
};

struct DiskVolumeSummary {
  std::string mount_point;
  std::string file_system;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t scope_root_count = 0;
  uint64_t candidate_count = 0;
  uint64_t recommended_count = 0;
  uint64_t potential_reclaimable_bytes = 0;

  bool operator==(const DiskVolumeSummary&) const = default;
};

// ---- Report ------------------------------------------------------------------------------

// The rule set that classified a report's files. The default is the legacy descriptor, the
// value of an old report that named none; equality is byte for byte.
struct RuleSetDescriptor {
  std::string id = "legacy.unversioned";
  std::string version = "0";
  std::string platform = "unknown";

  // The rule set of every report, checkpoint and diagnostic report this engine writes.
  static RuleSetDescriptor current() { return {"kelvanor.disk-analysis", "2026.08.1", "windows"}; }
  static RuleSetDescriptor legacy_unversioned() { return {}; }
  bool operator==(const RuleSetDescriptor&) const = default;
};

// One of the largest top-level locations of the scope.
struct DirectoryUsageSummary {
  std::string path;
  uint64_t allocated_bytes = 0;
  uint64_t physical_file_count = 0;

  bool operator==(const DirectoryUsageSummary&) const = default;
};

// The result document of one analysis. A copy (the copy constructor is the deep clone) owns
// everything and writes the same bytes as its source.
struct AnalysisReport {
  std::string schema_version = std::string(kSchemaVersion);
  std::string session_id;
  std::string engine_version = std::string(kEngineVersion);
  RuleSetDescriptor rule_set = RuleSetDescriptor::current();
  std::string platform = std::string(kReportPlatform);
  std::string started_at;
  std::string finished_at;
  uint64_t duration_ms = 0;
  AnalysisStatus status = AnalysisStatus::Complete;
  std::optional<AnalysisBudgetStopReason> budget_stop_reason;
  AnalysisConfig config;
  AnalysisStats stats;
  std::vector<DiskVolumeSummary> volumes;
  std::vector<DirectoryUsageSummary> top_directories;
  uint64_t top_directories_total_count = 0;
  // Allocated bytes per category JSON name; kept sorted by key bytes.
  std::map<std::string, uint64_t> category_bytes;
  std::vector<DuplicateGroup> duplicate_groups;
  std::vector<DiskCandidate> candidates;
  std::vector<AnalysisIssue> issues;
  std::vector<std::string> limitations;

  bool operator==(const AnalysisReport&) const = default;
};

// ---- Progress ----------------------------------------------------------------------------

struct ProgressEvent {
  std::string schema_version = std::string(kSchemaVersion);
  std::string event = std::string(kProgressEventName);
  std::string session_id;
  uint64_t sequence = 0;
  AnalysisPhase phase = AnalysisPhase::Preparing;
  std::optional<std::string> current_path;  // only in inventory events
  uint64_t files_scanned = 0;
  uint64_t directories_scanned = 0;
  uint64_t processed_bytes = 0;
  uint64_t candidates_found = 0;
  uint64_t duplicate_groups_found = 0;
  uint64_t potential_reclaimable_bytes = 0;
  uint64_t issues = 0;
  uint64_t elapsed_ms = 0;

  bool operator==(const ProgressEvent&) const = default;
};

}  // namespace kelvanor::disk_analyzer::models
