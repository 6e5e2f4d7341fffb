/*
 * Finds byte-identical regular files and turns every copy but one into a duplicate candidate.
 * find_exact_duplicates builds one HashControl from the configured budgets and puts the records
 * into buckets of equal non-zero size. It hands each bucket, smallest size first, to one Search.
 * The Search narrows each bucket by a sample hash and then a full hash, and writes groups,
 * candidates and issues into the shared DuplicateFindings. The HashControl's hashed_bytes counts
 * up across all buckets and is checked against the byte budget before each file is opened, and
 * open_snapshot and the validate functions reject a file that no longer matches its record.
 */
#include "disk_analyzer/duplicates.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "common/digest.hpp"
#include "disk_analyzer/classifier.hpp"
#include "disk_analyzer/pruning.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer::duplicates {

namespace dm = models;
namespace files = platform::files;
using common::error::IoError;
using common::error::IoErrorKind;
using Kind = HashControl::Outcome::Kind;

namespace {

constexpr std::string_view kChanged = "file changed during duplicate analysis";
constexpr std::string_view kOpenChanged = "opened file no longer matches the inventory snapshot";
constexpr std::string_view kShorter = "file became shorter during duplicate analysis";
constexpr uint8_t kDuplicateRisk = 32;
constexpr uint8_t kProtectedRisk = 100;
constexpr uint8_t kDuplicateConfidence = 100;

// The message is wrapped as an InvalidData I/O error, so hash_issue shows it through the io_error
// branch like any real read failure.
KelvanorError snapshot_error(std::string_view text) {
  return KelvanorError(IoError::custom(IoErrorKind::InvalidData, std::string(text)));
}

// Whether metadata still describes the record (identity compared by the caller).
bool matches_record(const files::FileInfo& info, const FileRecord& record) {
  // Both time fields are optionals, so a record with no time (before 1970) matches metadata that
  // also yields none.
  const platform::time::Instant modified{info.modified_seconds, info.modified_nanos};
  return info.is_regular() && info.size == record.logical_bytes && unix_seconds_of(modified) == record.modified_at_unix &&
         unix_nanos_of(modified) == record.modified_at_unix_nanos;
}

// Least significant byte first, so the digest input does not depend on the host's byte order:
// 0x0102 feeds 02 01 and then six zero bytes.
void feed_le64(common::digest::Hasher& hasher, uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

std::string path_text(const FileRecord& record) { return platform::utf8::path_to_utf8_lossy(record.path); }

using Records = std::vector<const FileRecord*>;
using DigestMap = std::map<std::string, Records>;

// What hashing one file came to.
enum class Hashed { Keyed, Skipped, Halted };

// Holds references to the configuration, the shared HashControl and the output, so it must not
// outlive any of them. run_bucket is called once per size bucket.
class Search {
 public:
  Search(const dm::AnalysisConfig& config, HashControl& control, DuplicateFindings& out)
      : config_(config), control_(control), out_(out) {}

  // False when a stop ended the search.
  bool run_bucket(uint64_t size, const Records& bucket) {
    // Checked before any work, so a pause, cancel or time stop also takes effect between buckets.
    if (halted(control_.check_runtime())) return false;
    // Hard links share one identity, and only the first record per identity stays, so one physical
    // file is never grouped with itself. Fewer than two physical files cannot hold a duplicate.
    const Records unique = unique_physical_records(bucket);
    if (unique.size() < 2) return true;

    // The maps are ordered, so sample groups and full groups are visited in ascending key order
    // and the output is the same from run to run.
    DigestMap samples;
    for (const FileRecord* record : unique) {
      std::string key;
      const Hashed result = sample_hash(*record, size, key);
      if (result == Hashed::Halted) return false;
      // A skipped record just drops out here; skip already recorded its issue.
      if (result == Hashed::Keyed) samples[key].push_back(record);
    }
    for (const auto& [sample_key, group] : samples) {
      // A sample key shared by no other file cannot be a duplicate, so that file is never read in
      // full.
      if (group.size() < 2) continue;
      if (halted(control_.check_runtime())) return false;
      DigestMap fulls;
      for (const FileRecord* record : group) {
        std::string key;
        const Hashed result = full_hash(*record, key);
        if (result == Hashed::Halted) return false;
        if (result == Hashed::Keyed) fulls[key].push_back(record);
      }
      for (auto& [full_key, copies] : fulls) {
        if (copies.size() >= 2) add_group(full_key, copies);
      }
    }
    return true;
  }

 private:
  static Records unique_physical_records(const Records& bucket) {
    Records unique;
    // Holds views into each record's identity string, which the records keep alive for the whole
    // call.
    std::unordered_set<std::string_view> seen;
    for (const FileRecord* record : bucket) {
      if (seen.insert(record->identity).second) unique.push_back(record);
    }
    return unique;
  }

  // Records a budget stop; true for any stop.
  bool halted(const HashControl::Outcome& outcome) {
    if (outcome.kind == Kind::BudgetStop) out_.stop_reason = outcome.reason;
    return outcome.kind != Kind::Continue;
  }

  void skip(const FileRecord& record, std::string_view code, const KelvanorError& error) {
    out_.issues.push_back(hash_issue(record, code, error));
  }

  // The key covers the size and each offset together with its bytes. The whole planned sample is
  // charged before the file is opened: for size 100000 the offsets are 0, 34464 and 50000, which
  // charges 65536 + 65536 + 50000 = 181072 bytes.
  Hashed sample_hash(const FileRecord& record, uint64_t size, std::string& key) {
    const std::vector<uint64_t> offsets = sample_offsets(size);
    if (halted(control_.check_runtime())) return Hashed::Halted;
    if (control_.over_hash_budget(planned_sample_bytes(size))) {
      out_.stop_reason = dm::AnalysisBudgetStopReason::DuplicateHashLimit;
      return Hashed::Halted;
    }
    auto file = open_snapshot(record);
    if (!file) {
      skip(record, kSampleHashError, file.error());
      return Hashed::Skipped;
    }
    common::digest::Hasher hasher(common::digest::Algorithm::Sha256);
    feed_le64(hasher, size);
    std::vector<char> buffer(kSampleBytes, '\0');
    for (const uint64_t offset : offsets) {
      if (halted(control_.check_runtime())) return Hashed::Halted;
      // Each read stops at the recorded size. Offsets are always below size, which the bucket
      // filter keeps above zero, so size - offset cannot underflow.
      const size_t want = static_cast<size_t>(std::min(kSampleBytes, size - offset));
      auto read = files::read_at(file->get(), offset, buffer.data(), want);
      if (!read) {
        skip(record, kSampleHashError, KelvanorError(read.error()));
        return Hashed::Skipped;
      }
      feed_le64(hasher, offset);
      // Only the bytes actually returned are hashed.
      hasher.update(std::string_view(buffer.data(), *read));
      control_.hashed_bytes = saturating_add(control_.hashed_bytes, *read);
    }
    // Checking the handle and the name after reading means a file that changed while it was read
    // is skipped, not keyed by mixed content.
    if (auto valid = validate_after_reading(record, file->get()); !valid) {
      skip(record, kSampleHashError, valid.error());
      return Hashed::Skipped;
    }
    key = hasher.finish_hex();
    return Hashed::Keyed;
  }

  Hashed full_hash(const FileRecord& record, std::string& key) {
    if (halted(control_.check_runtime())) return Hashed::Halted;
    // The whole recorded size is charged before opening, even if reading later ends early.
    if (control_.over_hash_budget(record.logical_bytes)) {
      out_.stop_reason = dm::AnalysisBudgetStopReason::DuplicateHashLimit;
      return Hashed::Halted;
    }
    auto file = open_snapshot(record);
    if (!file) {
      skip(record, kFullHashError, file.error());
      return Hashed::Skipped;
    }
    common::digest::Hasher hasher(common::digest::Algorithm::Sha256);
    std::vector<char> buffer(kFullChunkBytes, '\0');
    uint64_t read_total = 0;
    // Bounded by the recorded size, so a file that grew is never read past it. The size check in
    // validation rejects a grown file.
    while (read_total < record.logical_bytes) {
      if (halted(control_.check_runtime())) return Hashed::Halted;
      const size_t want = static_cast<size_t>(std::min(kFullChunkBytes, record.logical_bytes - read_total));
      auto read = files::read_some(file->get(), buffer.data(), want);
      if (!read) {
        skip(record, kFullHashError, KelvanorError(read.error()));
        return Hashed::Skipped;
      }
      // A zero-byte read means end of file before the recorded size. The loop leaves and lets the
      // check below decide.
      if (*read == 0) break;
      hasher.update(std::string_view(buffer.data(), *read));
      read_total += *read;
      control_.hashed_bytes = saturating_add(control_.hashed_bytes, *read);
    }
    auto valid = validate_after_reading(record, file->get());
    // A short total is reported as kShorter only when validation passed; a validation error takes
    // precedence.
    if (valid && read_total < record.logical_bytes) valid = snapshot_error(kShorter);
    if (!valid) {
      skip(record, kFullHashError, valid.error());
      return Hashed::Skipped;
    }
    key = hasher.finish_hex();
    return Hashed::Keyed;
  }

  static Result<void> validate_after_reading(const FileRecord& record, int fd) {
    // The handle is checked first, then the name, so a path that now names another file is also
    // caught.
    if (auto open = validate_open_snapshot(record, fd); !open) return open;
    return validate_snapshot(record);
  }

  void add_group(const std::string& full_key, Records copies) {
    // Copies are sorted by canonical_score, highest first, with ties broken by ascending path, and
    // the first copy is kept. For example, a copy under /home/u/Documents/ (100) is kept over one
    // under /home/u/Downloads/ (-100).
    std::ranges::stable_sort(copies, [](const FileRecord* a, const FileRecord* b) {
      const int score_a = canonical_score(a->path);
      const int score_b = canonical_score(b->path);
      if (score_a != score_b) return score_a > score_b;
      return compare_paths(a->path, b->path) < 0;
    });
    const FileRecord& kept = *copies.front();
    dm::DuplicateGroup group;
    // The group id is the first 32 hex digits of the SHA-256 text.
    group.id = full_key.substr(0, 32);
    group.full_hash_sha256 = full_key;
    // Every copy came from one size bucket, so every copy has this size.
    group.logical_bytes_each = kept.logical_bytes;
    group.canonical_path = path_text(kept);
    const std::string reason = fmt::format("точная копия; сохранить канонический файл {}", group.canonical_path);
    for (auto it = copies.begin() + 1; it != copies.end(); ++it) {
      const FileRecord& copy = **it;
      // Only the copies that are not kept add to the reclaimable bytes, counted in allocated
      // blocks and saturating rather than wrapping.
      group.reclaimable_allocated_bytes = saturating_add(group.reclaimable_allocated_bytes, copy.allocated_bytes);
      group.duplicate_paths.push_back(path_text(copy));

      // A protected copy still becomes a candidate, but as Protected with risk 100. is_recommended
      // decides from the configuration.
      const bool is_protected = classifier::is_protected_path(copy.path);
      dm::DiskCandidate candidate;
      candidate.path = group.duplicate_paths.back();
      candidate.id = dm::duplicate_candidate_id(candidate.path, group.id);
      candidate.category = dm::DiskCategory::Duplicate;
      candidate.logical_bytes = copy.logical_bytes;
      candidate.allocated_bytes = copy.allocated_bytes;
      candidate.modified_at_unix = copy.modified_at_unix;
      candidate.age_days = copy.age_days;
      candidate.risk_score = is_protected ? kProtectedRisk : kDuplicateRisk;
      candidate.confidence_score = kDuplicateConfidence;
      candidate.action_class = is_protected ? dm::ActionClass::Protected : dm::ActionClass::Review;
      candidate.recommended =
          classifier::is_recommended(config_, candidate.category, candidate.action_class, candidate.risk_score);
      candidate.protected_ = is_protected;
      candidate.duplicate_group_id = group.id;
      candidate.evidence.push_back({std::string(kDuplicateRuleId), reason});
      out_.candidates.push_back(std::move(candidate));
    }
    out_.groups.push_back(std::move(group));
  }

  const dm::AnalysisConfig& config_;
  HashControl& control_;
  DuplicateFindings& out_;
};

}  // namespace

HashControl::Outcome HashControl::check_runtime() {
  // Cancel is tested first, so it beats a pending budget stop. A cancel that arrives during the
  // pause wait also ends as Cancelled.
  if (cancel->load()) return {Kind::Cancelled, std::nullopt};
  if (pause->load() && sleep_while_paused(pause, cancel, *clock)) return {Kind::Cancelled, std::nullopt};
  if (time_budget_reached(*clock, time_budget_seconds)) {
    return {Kind::BudgetStop, dm::AnalysisBudgetStopReason::TimeLimit};
  }
  return {};
}

bool HashControl::over_hash_budget(uint64_t planned) const {
  // Zero means no limit, and reaching the budget exactly is allowed: with a budget of 1000 and 800
  // bytes hashed, a plan of 200 passes and a plan of 201 stops.
  return hash_budget_bytes != 0 && saturating_add(hashed_bytes, planned) > hash_budget_bytes;
}

DuplicateFindings find_exact_duplicates(std::span<const FileRecord> records, const dm::AnalysisConfig& config,
                                        const SharedFlag& cancel, const SharedFlag& pause, SessionClock& clock) {
  HashControl control;
  // An absent limit becomes 0, which HashControl reads as no limit.
  control.time_budget_seconds = config.resource_budget.max_duration_seconds.value_or(0);
  control.hash_budget_bytes = config.resource_budget.max_duplicate_hash_bytes.value_or(0);
  control.cancel = cancel;
  control.pause = pause;
  control.clock = &clock;

  // Ordered by size, so with a byte budget the smaller sizes are hashed first. Buckets point into
  // `records`.
  std::map<uint64_t, Records> buckets;
  for (const FileRecord& record : records) {
    // Empty files are never compared, even when duplicate_min_bytes is 0.
    if (record.logical_bytes > 0 && record.logical_bytes >= config.duplicate_min_bytes) {
      buckets[record.logical_bytes].push_back(&record);
    }
  }
  DuplicateFindings out;
  Search search(config, control, out);
  for (const auto& [size, bucket] : buckets) {
    // Groups completed before the stop are kept, including earlier groups of the same size; later
    // sizes are not touched.
    if (!search.run_bucket(size, bucket)) break;
  }
  // This includes bytes read from files that were skipped or interrupted.
  out.hashed_bytes = control.hashed_bytes;
  std::ranges::stable_sort(out.groups, [](const dm::DuplicateGroup& a, const dm::DuplicateGroup& b) {
    if (a.reclaimable_allocated_bytes != b.reclaimable_allocated_bytes) {
      return a.reclaimable_allocated_bytes > b.reclaimable_allocated_bytes;
    }
    return a.id < b.id;
  });
  return out;
}

// ---- Snapshots -----------------------------------------------------------------------------

Result<void> validate_snapshot(const FileRecord& record) {
  // Stat does not follow links, so a symbolic link now at the path fails the regular-file test.
  // file_identity then follows links to compare the identity.
  auto info = files::stat_no_follow(record.path);
  if (!info) return info.error();
  if (!matches_record(*info, record) || file_identity(record.path) != record.identity) return snapshot_error(kChanged);
  return ok();
}

Result<void> validate_open_snapshot(const FileRecord& record, int fd) {
  auto info = files::stat_fd(fd);
  if (!info) return info.error();
  // The identity here always comes from device and inode, so a record whose identity fell back to
  // "path:" never matches an open handle.
  if (!matches_record(*info, record) ||
      physical_identity(info->identity.device, info->identity.inode) != record.identity) {
    return snapshot_error(kOpenChanged);
  }
  return ok();
}

Result<files::UniqueFd> open_snapshot(const FileRecord& record) {
  // The name is checked both before and after the open and handle check, so a swap at the path
  // during the open is rejected.
  if (auto valid = validate_snapshot(record); !valid) return valid.error();
  auto opened = files::open_regular_no_follow(record.path);
  if (!opened) return opened.error().to_error(record.path);
  if (auto valid = validate_open_snapshot(record, opened->fd.get()); !valid) return valid.error();
  if (auto valid = validate_snapshot(record); !valid) return valid.error();
  return std::move(opened->fd);
}

// ---- Helpers ---------------------------------------------------------------------------------

std::vector<uint64_t> sample_offsets(uint64_t size) {
  // The set removes repeats and sorts. Files of at most 65536 bytes lose the end offset to 0: size
  // 1000 gives {0, 500}, and size 1 gives {0}.
  std::set<uint64_t> offsets{0, size / 2, size > kSampleBytes ? size - kSampleBytes : 0};
  return {offsets.begin(), offsets.end()};
}

uint64_t planned_sample_bytes(uint64_t size) {
  uint64_t planned = 0;
  // Each offset is charged only the bytes left from it: size 1000 plans 1000 + 500 = 1500.
  for (const uint64_t offset : sample_offsets(size)) planned += std::min(kSampleBytes, size - offset);
  return planned;
}

int canonical_score(const std::filesystem::path& path) {
  std::string text = platform::utf8::path_to_utf8_lossy(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  common::ascii::lower_in_place(text);
  const auto contains_any = [&](std::initializer_list<std::string_view> parts) {
    return std::ranges::any_of(parts, [&](std::string_view part) { return text.find(part) != std::string::npos; });
  };
  // The 1000 for a protected path outweighs both folder adjustments combined.
  int score = classifier::is_protected_path(path) ? 1000 : 0;
  if (contains_any({"/documents/", "/pictures/", "/desktop/"})) score += 100;
  if (contains_any({"/.trash/", "/$recycle.bin/", "/downloads/", "/.cache/", "/temp/"})) score -= 100;
  return score;
}

dm::AnalysisIssue hash_issue(const FileRecord& record, std::string_view code, const KelvanorError& error) {
  const auto* io = error.io_error();
  // An I/O error's own display is used when present; otherwise the general error display.
  return {path_text(record), std::string(code), io != nullptr ? io->display() : error.display()};
}

}  // namespace kelvanor::disk_analyzer::duplicates
