#include "disk_analyzer/cleanup/rollback.hpp"


#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "disk_analyzer/cleanup/report_json.hpp"
#include "disk_analyzer/classifier.hpp"
#include "disk_analyzer/cleanup/enums_json.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/relocation.hpp"
#include "disk_analyzer/cleanup/support.hpp"
#include "disk_analyzer/cleanup/verify.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"

namespace cleanup = kelvanor::disk_analyzer::cleanup;

namespace kelvanor::common::json {

template <>
struct Record<cleanup::CleanupRollbackRecord> {
  using T = cleanup::CleanupRollbackRecord;
  static constexpr std::string_view name = "CleanupRollbackRecord";
  static constexpr auto fields = std::tuple{
      required("candidate_id", &T::candidate_id), required("source_path", &T::source_path),
      required("recovery_path", &T::recovery_path), required("status", &T::status), required("message", &T::message)};
};

template <>
struct Record<cleanup::CleanupRollbackReport> {
  using T = cleanup::CleanupRollbackReport;
  static constexpr std::string_view name = "CleanupRollbackReport";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version), required("document_type", &T::document_type),
      required("rollback_id", &T::rollback_id),       required("execution_id", &T::execution_id),
      required("started_at", &T::started_at),         required("finished_at", &T::finished_at),
      required("status", &T::status),                 required("restored_count", &T::restored_count),
      required("stale_count", &T::stale_count),       required("failed_count", &T::failed_count),
      required("records", &T::records)};
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::cleanup {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace json = common::json;

namespace {

using Reason = TextResult<void>;

std::string shown(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

constexpr std::string_view kAnotherFileLeft =
    "another file reached the original path in place of the recovery file (its name was exchanged at the move "
    "back); its name in the recovery area was taken again, so it was left at {}; nothing of this record was "
    "restored; review both paths";

constexpr std::string_view kUncheckedReturned =
    "the move back could not be checked, so the file was returned to the recovery area: {}";
constexpr std::string_view kUncheckedLeft =
    "the move back could not be checked: {}; its name in the recovery area was taken again, so the file that "
    "reached the original path was left at {}; review both paths";

// The tests before a move back; the reason of the first that fails.
Reason check_restorable(const CleanupActionRecord& record, std::span<const fs::path> roots) {
  using std::unexpected;
  const fs::path source(record.source_path);
  const fs::path recovery(record.recovery_path);
  auto occupied = files::exists_no_follow(source);
  if (!occupied || *occupied) return unexpected("original path is occupied; rollback will not overwrite it");
  if (classifier::is_protected_path(source)) return unexpected("original path is now protected");
  if (!is_plain_absolute_path(record.source_path) || !is_plain_absolute_path(record.recovery_path)) {
    return unexpected("recovery path is not a plain absolute path");
  }
  if (is_protected_recovery_path(recovery, source, roots)) return unexpected("recovery path is protected; rollback skipped");
  const fs::path parent = source.parent_path();
  if (parent.empty() || parent == source) return unexpected("original path has no parent");
  auto canonical_parent = platform::paths::canonicalize(parent);
  if (!canonical_parent) {
    return unexpected(fmt::format("original parent is unavailable: {}", os_text(canonical_parent.error())));
  }
  if (matching_scope_root(*canonical_parent, roots) == nullptr) {
    return unexpected("original parent escaped the analyzed scope");
  }
  auto parent_info = files::stat_follow(*canonical_parent);
  if (!parent_info) {
    return unexpected(fmt::format("original parent metadata unavailable: {}", os_text(parent_info.error())));
  }
  if (identity_text(*parent_info) != record.parent_identity) {
    return unexpected("original parent directory changed; rollback skipped");
  }
  auto info = files::stat_no_follow(recovery);
  if (!info) return unexpected(fmt::format("recovery file unavailable: {}", os_text(info.error())));
  if (info->kind == files::FileKind::Directory || info->kind == files::FileKind::Symlink) {
    return unexpected("recovery item is not a regular file");
  }
  if (identity_text(*info) != record.physical_identity) {
    return unexpected("recovery file identity changed; rollback skipped");
  }
  auto digest = hash_regular_file(recovery);
  if (!digest) return unexpected(fmt::format("recovery hash failed: {}", digest.error().display()));
  if (digest->info.identity != info->identity) return unexpected("recovery file identity changed; rollback skipped");
  if (digest->sha256 != record.content_sha256) return unexpected("recovery content changed; rollback skipped");
  return {};
}

// One rollback: the journal, where it is written, and the report it builds.
class RollbackRun {
 public:
  RollbackRun(CleanupExecutionReport& journal, const fs::path& path) : journal_(journal), path_(path) {
    for (const std::string& root : journal.scope_roots) roots_.emplace_back(root);
  }

  Result<CleanupRollbackReport> run() {
    report_.started_at = now_rfc3339();
    report_.rollback_id = platform::uuid::new_v4().to_string();
    report_.execution_id = journal_.execution_id;
    report_.finished_at = now_rfc3339();
    std::vector<size_t> eligible;
    for (size_t i = 0; i < journal_.records.size(); ++i) {
      const CleanupItemStatus s = journal_.records[i].status;
      if (s == CleanupItemStatus::MovedToRecovery || s == CleanupItemStatus::RecoveryPending ||
          s == CleanupItemStatus::RestorePending) {
        eligible.push_back(i);
      }
    }
    // Each write carries the outcomes of the batch that moved and the intents of the next.
    for (size_t next = 0; next < eligible.size();) {
      const size_t end = next + next_batch_size(next, eligible.size());
      for (size_t k = next; k < end; ++k) prepare(eligible[k]);
      journal_.finished_at = now_rfc3339();
      if (auto written = persist(); !written) return written.error();
      move_batch();
      next = end;
    }
    const uint64_t handled = report_.records.size();
    if (report_.stale_count == 0 && report_.failed_count == 0 && report_.restored_count == handled) {
      report_.status = CleanupRunStatus::Complete;
    } else if (report_.restored_count == 0 && report_.stale_count == 0 && report_.failed_count > 0) {
      report_.status = CleanupRunStatus::Failed;
    } else {
      report_.status = CleanupRunStatus::Partial;
    }
    report_.finished_at = now_rfc3339();
    if (!eligible.empty()) journal_.finished_at = now_rfc3339();  // the last outcomes' time
    if (auto written = persist(); !written) return written.error();
    return std::move(report_);
  }

 private:
  Result<void> persist() { return seal_and_write_json_synced(path_, journal_); }

  // A report record for the journal record, in journal order; its index.
  size_t report_record(const CleanupActionRecord& record) {
    CleanupRollbackRecord& out = report_.records.emplace_back();
    out.candidate_id = record.candidate_id;
    out.source_path = record.source_path;
    out.recovery_path = record.recovery_path;
    out.status = CleanupItemStatus::RestoreFailed;
    return report_.records.size() - 1;
  }

  // The record is passed over: it keeps (or takes back) "moved_to_recovery" with the reason.
  void stale(CleanupActionRecord& record, size_t out, std::string reason) {
    if (record.status == CleanupItemStatus::RestorePending) record.status = CleanupItemStatus::MovedToRecovery;
    record.message = reason;
    report_.records[out].message = std::move(reason);
    ++report_.stale_count;
  }

  // Settles a pending record from what is on disk, runs the tests, and records the intent of
  // a record that may move; all in memory, carried by the batch's write.
  void prepare(size_t i) {
    CleanupActionRecord& record = journal_.records[i];
    if (record.status == CleanupItemStatus::RecoveryPending) {
      auto present = files::exists_no_follow(fs::path(record.recovery_path));
      if (present && !*present) {
        record.status = CleanupItemStatus::Failed;
        record.message = std::string(kMoveNeverHappened);
        return;
      }
      if (auto in_recovery = planned_file_in_recovery(record); in_recovery && *in_recovery) {
        record.status = CleanupItemStatus::MovedToRecovery;
      }
    }
    if (record.status == CleanupItemStatus::RestorePending) {
      // An earlier rollback journaled this move back and stopped before its outcome.
      auto settled = settle_restore(record);
      if (!settled) {
        record.message = fmt::format(kRestoreUnchecked, os_text(settled.error()));
        report_.records[report_record(record)].message = record.message;
        ++report_.stale_count;
        return;
      }
      switch (*settled) {
        case PendingRestore::NeverMoved:
          record.status = CleanupItemStatus::MovedToRecovery;
          record.message = std::string(kRestoreNeverHappened);
          break;
        case PendingRestore::Restored: {
          record.status = CleanupItemStatus::Restored;
          record.message = std::string(kRestoreConfirmed);
          CleanupRollbackRecord& out = report_.records[report_record(record)];
          out.status = CleanupItemStatus::Restored;
          out.message = "reconciled: the file is already back at its original path";
          ++report_.restored_count;
          return;
        }
        case PendingRestore::Unconfirmed:
          record.message = std::string(kRestoreUnconfirmed);
          report_.records[report_record(record)].message = record.message;
          ++report_.stale_count;
          return;
      }
    }
    const size_t out = report_record(record);
    if (auto ready = check_restorable(record, roots_); !ready) return stale(record, out, std::move(ready.error()));
    // Intent first: the batch's write says the file may be back at its source before the
    // rename can happen.
    record.status = CleanupItemStatus::RestorePending;
    record.message = std::string(kRestoreIntent);
    intents_.push_back({i, out});
  }

  // The moves back of the batch whose intents are on disk, in groups whose folders are
  // flushed together. Each move holds three descriptors until its group is flushed (the two
  // folders and the file); groups are sized from what the process can still open.
  void move_batch() {
    for (size_t first = 0; first < intents_.size();) {
      const size_t size = std::min(intents_.size() - first, group_size(3));
      first += move_back(std::span<const Intent>(intents_).subspan(first, size));
    }
    intents_.clear();
  }

  struct Intent {
    size_t record;
    size_t out;
  };

  // One group of moves back. Returns how many of the intents it took: all, unless the
  // process ran out of descriptors with moves in the group, which then ends there and the
  // rest wait for the next group.
  size_t move_back(std::span<const Intent> intents) {
    MoveGroup group;
    std::vector<Intent> grouped;
    std::vector<files::OpenedFile> held;
    size_t taken = 0;
    for (; taken < intents.size(); ++taken) {
      const Intent& intent = intents[taken];
      CleanupActionRecord& record = journal_.records[intent.record];
      // A check that could not be made for want of a descriptor waits for the next group
      // while this one holds some; else the record is passed over with the check's error.
      auto short_of_descriptors = [&](const KelvanorError& error) {
        return files::is_out_of_descriptors(error) && group.size() > 0;
      };
      // The tests looked by path; act in the folders themselves, held open and checked once
      // more, so that a folder exchanged for another since cannot receive or give up a file.
      auto origin = open_placed(fs::path(record.source_path));
      if (!origin) {
        if (short_of_descriptors(origin.error())) break;
        stale(record, intent.out, fmt::format("original parent is unavailable: {}", os_text(origin.error())));
        continue;
      }
      auto folder = origin->folder.info();
      if (!folder) {
        stale(record, intent.out, fmt::format("original parent metadata unavailable: {}", os_text(folder.error())));
        continue;
      }
      if (identity_text(*folder) != record.parent_identity) {
        stale(record, intent.out, "original parent directory changed; rollback skipped");
        continue;
      }
      auto moved = open_placed(fs::path(record.recovery_path));
      if (!moved) {
        if (short_of_descriptors(moved.error())) break;
        stale(record, intent.out, fmt::format("recovery file unavailable: {}", os_text(moved.error())));
        continue;
      }
      // The file is held open from this check on: where it went is told from it, not from a
      // name another process can exchange.
      auto file = moved->folder.open_regular(moved->name);
      if (!file) {
        if (short_of_descriptors(file.error())) break;
        stale(record, intent.out, fmt::format("recovery file unavailable: {}", os_text(file.error())));
        continue;
      }
      if (identity_text(file->info) != record.physical_identity) {
        stale(record, intent.out, "recovery file identity changed; rollback skipped");
        continue;
      }
      if (auto back = group.rename(std::move(*moved), std::move(*origin)); !back) {
        record.status = CleanupItemStatus::MovedToRecovery;
        record.message = fmt::format("restore failed: {}", os_text(back.error()));
        report_.records[intent.out].message = record.message;
        ++report_.failed_count;
        continue;
      }
      grouped.push_back(intent);
      held.push_back(std::move(*file));
    }
    const auto flushed = group.flush();
    for (size_t n = 0; n < grouped.size(); ++n) {
      CleanupActionRecord& record = journal_.records[grouped[n].record];
      CleanupRollbackRecord& out = report_.records[grouped[n].out];
      if (!flushed[n]) {
        // The file is at its source now, but maybe not after a crash: the record stays
        // pending, and the next rollback settles it by what it finds.
        record.message = fmt::format("restore failed: {}", os_text(flushed[n].error()));
        out.message = record.message;
        ++report_.failed_count;
        continue;
      }
      // Where the planned file went is told from the file itself. It reached the source
      // folder: the move back is done, also when someone renamed it there since (the file
      // that took its name is theirs and stays). It did not: the name was exchanged for
      // another file's just before the rename, which took that file; it goes back where it
      // came from, never over anything, and where that name is taken again it stays at the
      // source, the record stays pending and says so.
      using Place = Whereabouts::Place;
      const auto located = locate_held(held[n], group.from(n), group.to(n));
      if (!located) {
        // Where the file went cannot be told (no descriptor for the look, an I/O error):
        // what reached the source name goes back to the recovery name like a file that
        // failed its check, and the record names the error.
        const std::string error = os_text(located.error());
        return_to_recovery(record, grouped[n].out, group.from(n), group.to(n), fmt::format(kUncheckedReturned, error),
                           fmt::format(kUncheckedLeft, error, record.source_path));
        continue;
      }
      const Whereabouts& where = *located;
      if (where.place == Place::TargetFolder) {
        record.status = CleanupItemStatus::Restored;
        record.message =
            fmt::format("файл восстановлен в исходный путь; затем другой процесс переименовал его: {}", shown(where.path));
        out.status = CleanupItemStatus::Restored;
        out.message =
            fmt::format("восстановлен без перезаписи; затем другой процесс переименовал его: {}", shown(where.path));
        ++report_.restored_count;
        continue;
      }
      if (where.place != Place::Target) {
        return_to_recovery(record, grouped[n].out, group.from(n), group.to(n),
                           "recovery file identity changed; rollback skipped",
                           fmt::format(kAnotherFileLeft, record.source_path));
        continue;
      }
      record.status = CleanupItemStatus::Restored;
      record.message = "файл восстановлен в исходный путь";
      out.status = CleanupItemStatus::Restored;
      out.message = "восстановлен без перезаписи";
      ++report_.restored_count;
    }
    return taken;
  }

  // Moves what reached the source name back to the recovery name it was taken from, never
  // over anything: the record is passed over with `returned`. Where that name is taken
  // again, the file stays at the source and the record stays pending, stale with `left`.
  void return_to_recovery(CleanupActionRecord& record, size_t out, const PlacedPath& recovery,
                          const PlacedPath& source, std::string returned, std::string left) {
    if (auto back = move_and_flush(source, recovery); !back && !back.error().moved) {
      record.message = std::move(left);
      report_.records[out].message = record.message;
      ++report_.stale_count;
      return;
    }
    stale(record, out, std::move(returned));
  }

  CleanupExecutionReport& journal_;
  const fs::path& path_;
  std::vector<fs::path> roots_;
  CleanupRollbackReport report_;
  std::vector<Intent> intents_;
};

}  // namespace

Result<void> CleanupRollbackReport::serialize(json::Sink& sink) const {
  return write_pretty_report(sink, *this);
}

Result<std::string> rollback_report_to_pretty(const CleanupRollbackReport& report) {
  return pretty_report_text(report);
}

Result<CleanupRollbackReport> rollback_cleanup_execution(CleanupExecutionReport& journal, std::string_view token,
                                                         const fs::path& journal_path) {
  if (auto verified = verify_execution(journal); !verified) return verified.error();
  if (token.empty() || token != journal.rollback_token) {
    return KelvanorError::Config("rollback confirmation token is missing or incorrect; no files changed");
  }
  return RollbackRun(journal, journal_path).run();
}

}  // namespace kelvanor::disk_analyzer::cleanup
