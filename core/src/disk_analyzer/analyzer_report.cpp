// Report assembly: revalidation of a resumed inventory, the inventory checkpoint, the
// duplicate search and its merge, the recomputed totals, the sort, the status, the
// limitations and the completed checkpoint.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "disk_analyzer/analyzer.hpp"
#include "disk_analyzer/analyzer_session.hpp"
#include "disk_analyzer/duplicates.hpp"
#include "disk_analyzer/inventory.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer {

namespace dm = models;
using Phase = dm::AnalysisPhase;

namespace {

// Text of the issue that `revalidate` adds for each stored record failing
// `checkpoint_record_is_current`; each such issue is counted in `inaccessible_entries` because
// `add_issue` is called with its default.
constexpr std::string_view kSnapshotStaleMessage =
    "файл изменился или исчез после checkpoint; сохранённый candidate отброшен";
// Text of the single issue added when revalidation stops before checking every stored record; it
// is added uncounted, so `inaccessible_entries` does not grow, but it still makes the report
// `Partial`.
constexpr std::string_view kRevalidationIncompleteMessage =
    "непроверенный остаток checkpoint-инвентаря отброшен из отчёта";

}  // namespace

// ---- Steps ------------------------------------------------------------------------------------

bool checkpoint_record_is_current(const FileRecord& record) {
  // The metadata is read without following links, so a folder or a link now standing at the
  // record's path makes the record stale. A path that no longer exists does the same.
  auto info = platform::files::stat_no_follow(record.path);
  if (!info || info->kind == platform::files::FileKind::Directory || info->kind == platform::files::FileKind::Symlink) {
    return false;
  }
  // The stored time is compared as separate seconds and nanoseconds, so the file's time is rebuilt
  // into the same `Instant` form before splitting it. A change in size, in either time part, or in
  // identity makes the record stale.
  const platform::time::Instant modified{info->modified_seconds, info->modified_nanos};
  // The allocated size is not compared: a file system may allocate or release blocks of an
  // unchanged file later (delayed allocation, trimmed preallocation).
  return info->size == record.logical_bytes &&
         unix_seconds_of(modified) == record.modified_at_unix &&
         unix_nanos_of(modified) == record.modified_at_unix_nanos && file_identity(record.path) == record.identity;
}

namespace {

// The merge, keeping each candidate's key beside it when keys are kept. Only the duplicates' paths are
// looked up among the candidates: a tree of many candidates and few copies pays one look-up
// per candidate, never a copy of every candidate's path.
void merge_keyed(std::vector<dm::DiskCandidate>& candidates, std::vector<IdentityKey>* keys,
                 std::vector<dm::DiskCandidate> duplicates, std::span<const IdentityKey> duplicate_keys) {
  // Nothing to merge, so the path map is never built.
  if (duplicates.empty()) return;
  // Marks a duplicate path that no candidate holds yet.
  constexpr size_t kNotYet = SIZE_MAX;
  std::unordered_map<std::string, size_t> position;  // a duplicate's path: the first candidate with it
  // Duplicates with equal paths share one entry, so they all merge into the same candidate.
  for (const dm::DiskCandidate& duplicate : duplicates) position.emplace(duplicate.path, kNotYet);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto found = position.find(candidates[i].path);
    // Only the first candidate with a path is kept: for candidates X at 2 and X at 5, a duplicate
    // X merges into 2.
    if (found != position.end() && found->second == kNotYet) found->second = i;
  }
  for (size_t d = 0; d < duplicates.size(); ++d) {
    dm::DiskCandidate& duplicate = duplicates[d];
    const auto found = position.find(duplicate.path);
    // A duplicate with no candidate is appended, and its position is recorded. A later duplicate
    // with the same path then merges into it instead of appending again: duplicates A, A with no
    // candidate A give one new candidate at index `candidates.size()`.
    if (found->second == kNotYet) {
      found->second = candidates.size();
      candidates.push_back(std::move(duplicate));
      // Keeps `keys` parallel to `candidates`. `duplicate_keys` is indexed by `d`, so it must be
      // as long as `duplicates` whenever `keys` is given.
      if (keys != nullptr) keys->push_back(duplicate_keys[d]);
      continue;
    }
    dm::DiskCandidate& kept = candidates[found->second];
    for (auto& evidence : duplicate.evidence) kept.evidence.push_back(std::move(evidence));
    // The group id is replaced by each merged duplicate in turn, so the last one wins.
    kept.duplicate_group_id = std::move(duplicate.duplicate_group_id);
    // What a rule already marked as protected or safe to remove keeps its verdict.
    if (kept.protected_ || kept.action_class == dm::ActionClass::AutoSafe) continue;
    // Otherwise the merged candidate takes the lower risk, the higher confidence, the lower
    // `action_class` value and either side's recommendation.
    kept.category = dm::DiskCategory::Duplicate;
    kept.risk_score = std::min(kept.risk_score, duplicate.risk_score);
    kept.confidence_score = std::max(kept.confidence_score, duplicate.confidence_score);
    kept.action_class = std::min(kept.action_class, duplicate.action_class);
    kept.recommended = kept.recommended || duplicate.recommended;
  }
}

// Each candidate's key: the identity of the record with its path (the later of equal paths),
// else its own id.
std::vector<IdentityKey> keys_by_path(std::span<const dm::DiskCandidate> candidates, std::span<const FileRecord> records,
                                      IdentityKeys& texts) {
  // `insert_or_assign` makes the later of equal path texts win. The views point into `records`,
  // which outlive the map within this call.
  std::unordered_map<std::string, std::string_view> identity_of;
  for (const FileRecord& record : records) {
    identity_of.insert_or_assign(platform::utf8::path_to_utf8_lossy(record.path), record.identity);
  }
  std::vector<IdentityKey> keys;
  keys.reserve(candidates.size());
  for (const dm::DiskCandidate& c : candidates) {
    const auto known = identity_of.find(c.path);
    // A candidate with no record under its path counts as its own file, keyed by its id.
    keys.push_back(known != identity_of.end() ? texts.key_of(known->second) : texts.key_of(c.id));
  }
  return keys;
}

}  // namespace

void merge_duplicate_candidates(std::vector<dm::DiskCandidate>& candidates, std::vector<dm::DiskCandidate> duplicates) {
  // No keys are kept, so the empty key span is never indexed.
  merge_keyed(candidates, nullptr, std::move(duplicates), {});
}

void recompute_candidate_totals(dm::AnalysisStats& stats, std::map<std::string, uint64_t>& category_bytes,
                                std::span<const dm::DiskCandidate> candidates, std::span<const FileRecord> records) {
  // The key texts live only for this call, so the keys serve this recomputation alone.
  IdentityKeys texts;
  recompute_candidate_totals_by_key(stats, category_bytes, candidates, keys_by_path(candidates, records, texts));
}

// Requires one key per candidate, in the same order.
void recompute_candidate_totals_by_key(dm::AnalysisStats& stats, std::map<std::string, uint64_t>& category_bytes,
                                       std::span<const dm::DiskCandidate> candidates,
                                       std::span<const IdentityKey> keys) {
  // The count covers every candidate, but bytes count once per key. Two hard-linked candidates of
  // 4096 bytes give `candidate_count` 2 and `candidate_bytes` 4096, and the bytes go to the
  // category of the first of them.
  stats.candidate_count = candidates.size();
  stats.candidate_bytes = 0;
  stats.recommended_count = 0;
  stats.potential_reclaimable_bytes = 0;
  category_bytes.clear();
  // The two sets are separate so that a key first seen on a non-recommended candidate still adds
  // its bytes to the reclaimable total when a later recommended candidate shares it.
  IdentityKeySet counted;
  IdentityKeySet counted_recommended;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const dm::DiskCandidate& c = candidates[i];
    if (counted.insert(keys[i])) {
      stats.candidate_bytes = saturating_add(stats.candidate_bytes, c.allocated_bytes);
      uint64_t& bytes = category_bytes[std::string(dm::json_name(c.category))];
      bytes = saturating_add(bytes, c.allocated_bytes);
    }
    if (!c.recommended) continue;
    // Every recommended candidate is counted, even one sharing a key with an earlier one.
    stats.recommended_count = saturating_add(stats.recommended_count, 1);
    if (counted_recommended.insert(keys[i])) {
      stats.potential_reclaimable_bytes = saturating_add(stats.potential_reclaimable_bytes, c.allocated_bytes);
    }
  }
}

namespace {

// Largest allocation first; equal sizes go by ascending path. The stable sort keeps equal paths in
// their input order.
bool sorts_before(const dm::DiskCandidate& a, const dm::DiskCandidate& b) {
  if (a.allocated_bytes != b.allocated_bytes) return a.allocated_bytes > b.allocated_bytes;
  return a.path < b.path;
}

}  // namespace

// The variant without keys, for callers that keep none.
void sort_candidates(std::vector<dm::DiskCandidate>& candidates) { std::ranges::stable_sort(candidates, sorts_before); }

void sort_candidates(std::vector<dm::DiskCandidate>& candidates, std::vector<IdentityKey>& keys) {
  // Sizes and paths sit beside the positions, so a comparison reads no candidate: most files
  // share a size (sizes count whole blocks), so most comparisons go on to the paths.
  struct Place {
    uint64_t bytes;
    std::string_view path;
    size_t index;
  };
  // The path views point into `candidates`. They are read only while sorting, before the moves
  // below empty those strings.
  std::vector<Place> order(candidates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = {candidates[i].allocated_bytes, candidates[i].path, i};
  std::ranges::stable_sort(order, [](const Place& a, const Place& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path < b.path;
  });
  // The vectors are rebuilt in sorted order rather than permuted in place, so `keys` must be as
  // long as `candidates`.
  std::vector<dm::DiskCandidate> sorted;
  std::vector<IdentityKey> sorted_keys;
  sorted.reserve(order.size());
  sorted_keys.reserve(order.size());
  for (const Place& place : order) {
    sorted.push_back(std::move(candidates[place.index]));
    sorted_keys.push_back(keys[place.index]);
  }
  candidates = std::move(sorted);
  keys = std::move(sorted_keys);
}

// ---- Resume -----------------------------------------------------------------------------------

void DiskAnalyzer::revalidate(Session& session) {
  // The stored count, used to tell whether an interruption left records unchecked.
  const size_t stored = session.stored_records.size();
  std::vector<FileRecord> kept;
  std::unordered_set<std::string> kept_paths;
  bool interrupted = false;
  for (FileRecord& record : session.stored_records) {
    // A pause that ends in cancellation, or a cancel seen here, stops the check and leaves the
    // remaining records unchecked.
    if (wait_if_paused(session.state, session.progress, session.stats, session.clock) || cancel_->load()) {
      interrupted = true;
      break;
    }
    if (time_budget_reached(session.clock, session.time_limit)) {
      session.stop_reason = dm::AnalysisBudgetStopReason::TimeLimit;
      interrupted = true;
      break;
    }
    std::string text = platform::utf8::path_to_utf8_lossy(record.path);
    // Only current records are kept, and their path texts decide which candidates survive.
    if (checkpoint_record_is_current(record)) {
      kept_paths.insert(std::move(text));
      kept.push_back(std::move(record));
    } else {
      session.add_issue({std::move(text), std::string(kSnapshotStaleCode), std::string(kSnapshotStaleMessage)});
    }
  }
  // Added at most once, uncounted, and only when the check stopped early.
  if (interrupted && kept.size() < stored) {
    session.add_issue({std::nullopt, std::string(kRevalidationIncompleteCode), std::string(kRevalidationIncompleteMessage)},
                      false);
  }
  // Drops candidates of stale records and of the unchecked remainder, along with any candidate
  // whose path no kept record holds.
  std::erase_if(session.candidates, [&](const dm::DiskCandidate& c) { return !kept_paths.contains(c.path); });
  // Both stale and unchecked records are discarded from here on.
  session.stored_records = std::move(kept);
}

void DiskAnalyzer::take_stored_records(Session& session) {
  // The keys are looked up while the records still exist, before they are released below.
  session.candidate_keys = keys_by_path(session.candidates, session.stored_records, session.identity_texts);
  for (const FileRecord& record : session.stored_records) session.inventory.add_record(record, session.started);
  session.stored_records = {};
}

// ---- Assembly ---------------------------------------------------------------------------------

Result<dm::AnalysisReport> DiskAnalyzer::assemble(Session& session) {
  // The quick profile skips both the inventory checkpoint and the duplicate search.
  const bool quick = config_.depth == dm::AnalysisDepth::Quick;
  // The buckets are consumed here; `session.buckets` is not read again.
  TopDirectorySummary top = summarize_top_directories(std::move(session.buckets), config_.top_directories_limit);

  // The inventory is checkpointed only for a fresh, non-quick run whose walk ended without a
  // budget stop or cancel. A resumed session already holds this checkpoint.
  if (session.store != nullptr && !session.resumed && !quick && !session.stop_reason && !cancel_->load()) {
    checkpoint::InventoryCheckpoint inventory{session.stats,
                                              session.candidates,
                                              session.issues,
                                              session.category_bytes,
                                              session.inventory.records(session.started),
                                              top.rows,
                                              top.total_count};
    // A failed write ends assembly with its error, and no report is returned.
    if (auto recorded = session.store->record_inventory(std::move(inventory), active_millis(session.clock));
        !recorded) {
      return recorded.error();
    }
  }

  std::vector<dm::DuplicateGroup> groups;
  if (!quick && !session.stop_reason && !cancel_->load()) {
    session.emit(Phase::Duplicates);
    // Only files that share their size with another can have copies: the others are never
    // made into records.
    const std::vector<FileRecord> sized =
        session.inventory.same_size_records(config_.duplicate_min_bytes, session.started);
    // The search may stop early on cancel, pause or budget; its `stop_reason` is adopted further
    // below.
    duplicates::DuplicateFindings found = duplicates::find_exact_duplicates(sized, config_, cancel_, pause_, session.clock);
    dm::AnalysisStats& stats = session.stats;
    // Duplicate statistics are set afresh from these findings, not added to earlier values.
    stats.duplicate_groups = found.groups.size();
    stats.duplicate_files = 0;
    stats.duplicate_reclaimable_bytes = 0;
    for (const auto& group : found.groups) {
      stats.duplicate_files = saturating_add(stats.duplicate_files, group.duplicate_paths.size());
      stats.duplicate_reclaimable_bytes = saturating_add(stats.duplicate_reclaimable_bytes, group.reclaimable_allocated_bytes);
    }
    stats.duplicate_hash_bytes_read = found.hashed_bytes;
    for (auto& issue : found.issues) session.add_issue(std::move(issue));
    // The keys come from the same `identity_texts` as `candidate_keys`, so a duplicate and a
    // walked candidate of one file share a key.
    const std::vector<IdentityKey> found_keys = keys_by_path(found.candidates, sized, session.identity_texts);
    merge_keyed(session.candidates, &session.candidate_keys, std::move(found.candidates), found_keys);
    groups = std::move(found.groups);
    // A stop during hashing replaces any earlier reason; with no stop, the earlier value stays.
    if (found.stop_reason) session.stop_reason = found.stop_reason;
  }

  // Totals are recomputed after the merge, so merged duplicates count once per identity.
  recompute_candidate_totals_by_key(session.stats, session.category_bytes, session.candidates, session.candidate_keys);
  // The sort moves keys in step with candidates, which the volume summary below reads together.
  sort_candidates(session.candidates, session.candidate_keys);
  session.emit(Phase::Finalizing);

  dm::AnalysisStatus status = dm::AnalysisStatus::Complete;
  // Cancellation takes precedence. Otherwise any stop reason or any issue, uncounted ones
  // included, makes the report `Partial`.
  if (cancel_->load()) {
    status = dm::AnalysisStatus::Cancelled;
  } else if (session.stop_reason || !session.issues.empty()) {
    status = dm::AnalysisStatus::Partial;
  }
  // A `Partial` report still ends with the `Complete` phase.
  session.emit(status == dm::AnalysisStatus::Cancelled ? Phase::Cancelled : Phase::Complete);

  dm::AnalysisReport report;
  report.session_id = session.state.session_id;
  report.started_at = format_system_time(session.started);
  report.finished_at = platform::time::format_rfc3339(platform::time::now(), platform::time::Fraction::Shortest);
  report.duration_ms = active_millis(session.clock);
  report.status = status;
  report.budget_stop_reason = session.stop_reason;
  report.config = config_;
  // Reads candidates and keys together, so it must run before the candidates are moved into the
  // report. Without a disk list callback, an empty list is passed.
  report.volumes =
      volumes::summarize_scope_volumes_by_key(session.roots, session.candidates, session.candidate_keys,
                                              disk_list_ ? disk_list_() : std::vector<volumes::DiskEntry>{});
  // Copied after the recomputation, so the report carries the merged totals.
  report.stats = session.stats;
  report.top_directories = std::move(top.rows);
  report.top_directories_total_count = top.total_count;
  report.category_bytes = std::move(session.category_bytes);
  report.duplicate_groups = std::move(groups);
  report.candidates = std::move(session.candidates);
  report.issues = std::move(session.issues);

  auto& limits = report.limitations;
  limits.emplace_back("Open-file state is checked immediately before cleanup, not during read-only analysis");
  limits.emplace_back(
      "System Trash is an explicit cleanup destination; adapter availability is checked when the dry-run plan is "
      "created");
  limits.emplace_back("Анализ является read-only и не удаляет файлы");
  limits.emplace_back(
      "Крупнейшие расположения — диагностическая сводка физически занятого места, а не рекомендации к удалению; "
      "жёсткая ссылка учитывается только в первом найденном расположении");
  // Explains why the report has no duplicate groups.
  if (quick) limits.emplace_back("Поиск дубликатов отключён быстрым профилем");
  if (session.stop_reason) {
    // The budget text is built from the stop reason and the configured budget.
    limits.push_back(budget_stop_limitation(*session.stop_reason, config_.resource_budget));
    limits.emplace_back(
        "Отчёт partial: в него включены только результаты, полностью проверенные до достижения лимита");
  }
  if (session.store != nullptr) {
    limits.emplace_back(
        "Durable checkpoint использует безопасную границу фазы и никогда не продолжает обход с непроверенного path "
        "cursor");
  }
  if (!exclusions_.empty()) {
    limits.push_back(fmt::format(
        "Пользовательских исключений: {}; их содержимое не читалось и не входит в рекомендации", exclusions_.size()));
  }
  // Fewer effective roots than requested means overlapping scopes were merged.
  if (session.roots.size() < session.requested_roots) {
    limits.push_back(fmt::format(
        "Пересекающиеся области анализа объединены: запрошено {}, эффективных корней {}; файлы не учитывались повторно",
        session.requested_roots, session.roots.size()));
  }

  if (session.store != nullptr) {
    // The completed report is checkpointed last. If writing fails, the error is returned in place
    // of the report.
    if (auto recorded = session.store->record_complete(report); !recorded) return recorded.error();
  }
  return report;
}

}  // namespace kelvanor::disk_analyzer
