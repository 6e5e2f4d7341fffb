#include "disk_analyzer/cleanup/rollback.hpp"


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
    for (CleanupActionRecord& record : journal_.records) {
      if (record.status != CleanupItemStatus::MovedToRecovery && record.status != CleanupItemStatus::RecoveryPending &&
          record.status != CleanupItemStatus::RestorePending) {
        continue;
      }
      if (auto handled = handle(record); !handled) return handled.error();
      journal_.finished_at = now_rfc3339();
      if (auto written = persist(); !written) return written.error();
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
    if (auto written = persist(); !written) return written.error();
    return std::move(report_);
  }

 private:
  Result<void> persist() {
    if (auto sealed = seal_execution(journal_); !sealed) return sealed;
    return write_json_synced(path_, journal_);
  }

  CleanupRollbackRecord& report_record(const CleanupActionRecord& record) {
    CleanupRollbackRecord& out = report_.records.emplace_back();
    out.candidate_id = record.candidate_id;
    out.source_path = record.source_path;
    out.recovery_path = record.recovery_path;
    out.status = CleanupItemStatus::RestoreFailed;
    return out;
  }

  Result<void> handle(CleanupActionRecord& record) {
    if (record.status == CleanupItemStatus::RecoveryPending) {
      auto present = files::exists_no_follow(fs::path(record.recovery_path));
      if (present && !*present) {
        record.status = CleanupItemStatus::Failed;
        record.message = std::string(kMoveNeverHappened);
        return ok();
      }
      if (planned_file_in_recovery(record)) record.status = CleanupItemStatus::MovedToRecovery;
    }
    if (record.status == CleanupItemStatus::RestorePending) {
      // An earlier rollback journaled this move back and stopped before its outcome.
      switch (settle_restore(record)) {
        case PendingRestore::NeverMoved:
          record.status = CleanupItemStatus::MovedToRecovery;
          record.message = std::string(kRestoreNeverHappened);
          break;
        case PendingRestore::Restored: {
          record.status = CleanupItemStatus::Restored;
          record.message = std::string(kRestoreConfirmed);
          CleanupRollbackRecord& out = report_record(record);
          out.status = CleanupItemStatus::Restored;
          out.message = "reconciled: the file is already back at its original path";
          ++report_.restored_count;
          return ok();
        }
        case PendingRestore::Unconfirmed:
          record.message = std::string(kRestoreUnconfirmed);
          report_record(record).message = record.message;
          ++report_.stale_count;
          return ok();
      }
    }
    CleanupRollbackRecord& out = report_record(record);

    auto stale = [&](std::string reason) {
      record.message = reason;
      out.message = std::move(reason);
      ++report_.stale_count;
      return ok();
    };
    if (auto ready = check_restorable(record, roots_); !ready) return stale(std::move(ready.error()));

    // The tests looked by path; act in the folders themselves, held open and checked once
    // more, so that a folder exchanged for another since cannot receive or give up a file.
    auto origin = open_placed(fs::path(record.source_path));
    if (!origin) return stale(fmt::format("original parent is unavailable: {}", os_text(origin.error())));
    auto folder = origin->folder.info();
    if (!folder || identity_text(*folder) != record.parent_identity) {
      return stale("original parent directory changed; rollback skipped");
    }
    auto moved = open_placed(fs::path(record.recovery_path));
    if (!moved) return stale(fmt::format("recovery file unavailable: {}", os_text(moved.error())));
    auto in_recovery = [&] {
      auto entry = moved->folder.entry(moved->name);
      return entry && entry->is_regular() && identity_text(*entry) == record.physical_identity;
    };
    if (!in_recovery()) return stale("recovery file identity changed; rollback skipped");

    // Intent first: from here on the file may be back at its source, and the journal on disk
    // says so before the rename can happen.
    record.status = CleanupItemStatus::RestorePending;
    record.message = std::string(kRestoreIntent);
    journal_.finished_at = now_rfc3339();
    if (auto written = persist(); !written) return written;

    if (!in_recovery()) {
      record.status = CleanupItemStatus::MovedToRecovery;
      return stale("recovery file identity changed; rollback skipped");
    }
    if (auto back = move_and_flush(*moved, *origin); !back) {
      record.message = fmt::format("restore failed: {}", os_text(back.error().error));
      out.message = record.message;
      ++report_.failed_count;
      // A flush that failed after the rename leaves the record pending: the file is at its
      // source now, but maybe not after a crash; the next rollback settles it by what it finds.
      if (!back.error().moved) record.status = CleanupItemStatus::MovedToRecovery;
      return ok();
    }
    // The name was checked just before the rename; were it swapped within its folder in
    // between, what arrived is not ours to keep at the source.
    auto arrived = origin->folder.entry(origin->name);
    if (!arrived || identity_text(*arrived) != record.physical_identity) {
      if (move_and_flush(*origin, *moved)) record.status = CleanupItemStatus::MovedToRecovery;
      return stale("recovery file identity changed; rollback skipped");
    }
    record.status = CleanupItemStatus::Restored;
    record.message = "файл восстановлен в исходный путь";
    out.status = CleanupItemStatus::Restored;
    out.message = "восстановлен без перезаписи";
    ++report_.restored_count;
    return ok();
  }

  CleanupExecutionReport& journal_;
  const fs::path& path_;
  std::vector<fs::path> roots_;
  CleanupRollbackReport report_;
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
