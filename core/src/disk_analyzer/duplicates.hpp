#pragma once
// Exact duplicates among the files of one analysis: byte-identical content on different
// physical files. Every copy but one (the canonical copy, chosen by where it lies) becomes a
// cleanup candidate of the category "duplicate".
//
// The work narrows in three steps, so a file is read in full only when another physical file
// of the same size has the same sampled content: equal sizes (at least duplicate_min_bytes),
// then SHA-256 over the size and three 64 KiB samples (start, middle, end), then SHA-256 over
// the whole content. Names of one physical file (hard links) are never copies of each other.
//
// The files belong to the user and may change while they are read. Each is compared with its
// inventory record before it is opened, on the open handle, and by name again after reading;
// a file that changed, was replaced, or became shorter is reported as an issue and left out,
// never grouped by stale data. Reads never go past the recorded size.
//
// Budgets: every read is charged to max_duplicate_hash_bytes before it starts (the planned
// samples, or the whole size), so the hashed bytes never exceed the budget; the time budget,
// cancel and pause are honoured between reads of at most 256 KiB. A stop drops the unfinished
// work of the current size and keeps what was found before it. Nothing is an error: per-file
// failures become issues ("sample_hash_error", "full_hash_error").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/file_records.hpp"
#include "disk_analyzer/models.hpp"
#include "disk_analyzer/run_control.hpp"
#include "platform/files.hpp"

namespace kelvanor::disk_analyzer::duplicates {

using disk_analyzer::FileRecord;

inline constexpr uint64_t kSampleBytes = 65'536;
inline constexpr uint64_t kFullChunkBytes = 262'144;
inline constexpr std::string_view kSampleHashError = "sample_hash_error";
inline constexpr std::string_view kFullHashError = "full_hash_error";
inline constexpr std::string_view kDuplicateRuleId = "exact_duplicate_sha256";

// The run-time state of one search: budgets, hashed bytes, the analysis's flags and clock.
struct HashControl {
  uint64_t time_budget_seconds = 0;  // 0: no limit
  uint64_t hash_budget_bytes = 0;    // 0: no limit
  uint64_t hashed_bytes = 0;
  SharedFlag cancel;
  SharedFlag pause;
  SessionClock* clock = nullptr;  // the session's; pauses here add to its paused time

  struct Outcome {
    enum class Kind { Continue, Cancelled, BudgetStop } kind = Kind::Continue;
    std::optional<models::AnalysisBudgetStopReason> reason;
  };
  // Cancelled; or waits out a pause (cancelled if cancel came meanwhile); then the time budget.
  Outcome check_runtime();
  // Whether reading `planned` more bytes would exceed the hash budget (reaching it is allowed).
  bool over_hash_budget(uint64_t planned) const;
};

struct DuplicateFindings {
  std::vector<models::DuplicateGroup> groups;  // by reclaimable bytes descending, then id
  std::vector<models::DiskCandidate> candidates;
  std::vector<models::AnalysisIssue> issues;
  uint64_t hashed_bytes = 0;
  // "time_limit" or "duplicate_hash_limit"; absent when finished or cancelled.
  std::optional<models::AnalysisBudgetStopReason> stop_reason;
};

// Searches the records (inventory order) under the configuration's duplicate_min_bytes,
// budgets and recommendation rule.
DuplicateFindings find_exact_duplicates(std::span<const FileRecord> records, const models::AnalysisConfig& config,
                                        const SharedFlag& cancel, const SharedFlag& pause, SessionClock& clock);

// The file at the record's path, looked at without following a link, is still the record:
// a regular file of the recorded size, last-write time and identity. Else the look-up's
// error, or "file changed during duplicate analysis".
Result<void> validate_snapshot(const FileRecord& record);
// The same on an open file (identity from the handle); else "opened file no longer matches
// the inventory snapshot".
Result<void> validate_open_snapshot(const FileRecord& record, int fd);
// Checks by name, opens without following a link, checks the handle and the name again.
Result<platform::files::UniqueFd> open_snapshot(const FileRecord& record);

// Sample offsets of a file of `size` bytes (0, the middle, the last 64 KiB, each once,
// ascending) and the bytes they plan to read (overlaps charged each time).
std::vector<uint64_t> sample_offsets(uint64_t size);
uint64_t planned_sample_bytes(uint64_t size);

// How much a copy deserves to be kept, from its path text ("\\" read as "/", ASCII letters
// lowered): 1000 when protected, +100 in a documents, pictures or desktop folder, -100 in a
// trash, downloads, cache or temp folder.
int canonical_score(const std::filesystem::path& path);

// The issue of a file that failed to hash in the pass of `code`.
models::AnalysisIssue hash_issue(const FileRecord& record, std::string_view code, const KelvanorError& error);

}  // namespace kelvanor::disk_analyzer::duplicates
