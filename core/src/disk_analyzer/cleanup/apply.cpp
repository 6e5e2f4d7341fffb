#include "disk_analyzer/cleanup/apply.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "disk_analyzer/classifier.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/relocation.hpp"
#include "disk_analyzer/cleanup/support.hpp"
#include "disk_analyzer/cleanup/verify.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::disk_analyzer::cleanup {

namespace fs = std::filesystem;
namespace files = platform::files;
using open_files::OpenFileState;

namespace {

constexpr int64_t kSecondsPerDay = 86'400;

KelvanorError refuse(std::string text) { return KelvanorError::Config(std::move(text)); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
void decrement(uint64_t& counter) { counter = saturating_sub(counter, 1); }

std::string shown(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

CleanupActionRecord record_of(const CleanupPlanItem& item) {
  CleanupActionRecord record;
  record.candidate_id = item.candidate_id;
  record.source_path = item.canonical_source_path;
  record.recovery_path = item.recovery_path;
  record.status = CleanupItemStatus::Planned;
  record.action = item.action;
  record.logical_bytes = item.logical_bytes;
  record.allocated_bytes = item.allocated_bytes;
  record.physical_identity = item.physical_identity;
  record.parent_identity = item.parent_identity;
  record.content_sha256 = item.content_sha256;
  record.open_file_check = open_files::OpenFileCheck::pending();
  record.message = "запланирован безопасный перенос";
  return record;
}

Result<CleanupExecutionReport> new_journal(const CleanupPlan& plan, uint64_t retention_days) {
  CleanupExecutionReport journal;
  journal.execution_id = platform::uuid::new_v4().to_string();
  journal.plan_id = plan.plan_id;
  journal.plan_integrity_sha256 = plan.integrity_sha256;
  journal.started_at = now_rfc3339();
  const auto purge_at =
      platform::time::add_seconds(platform::time::now(), static_cast<int64_t>(retention_days) * kSecondsPerDay);
  journal.purge_available_at = platform::time::format_rfc3339(purge_at.value_or(platform::time::now()));
  journal.finished_at = now_rfc3339();
  journal.status = CleanupRunStatus::Partial;
  journal.scope_roots = plan.scope_roots;
  journal.planned_count = plan.items.size();
  journal.potential_bytes = plan.potential_bytes;
  journal.records.reserve(plan.items.size());
  for (const CleanupPlanItem& item : plan.items) journal.records.push_back(record_of(item));
  const auto suffix = execution_token_suffix(journal.execution_id).value_or("");
  journal.rollback_token = std::string(kRollbackTokenPrefix) + suffix;
  journal.purge_token = std::string(kPurgeTokenPrefix) + suffix;
  if (auto sealed = seal_execution(journal); !sealed) return sealed.error();
  return journal;
}

// One apply run: the plan, its journal as held in memory, and where it is written.
class ApplyRun {
 public:
  ApplyRun(const CleanupPlan& plan, CleanupExecutionReport journal, const fs::path& journal_path,
           const OpenFileProbe& probe, const TrashMover& move_to_trash)
      : plan_(plan), journal_(std::move(journal)), path_(journal_path), probe_(probe), move_to_trash_(move_to_trash) {}

  Result<CleanupExecutionReport> run() {
    for (size_t i = 0; i < plan_.items.size(); ++i) {
      if (auto handled = handle(i); !handled) return handled.error();
    }
    settle_status();
    if (auto written = rewrite(); !written) return written.error();
    return std::move(journal_);
  }

 private:
  CleanupActionRecord& record(size_t i) { return journal_.records[i]; }

  // Seal and replace the journal file; `refresh` renews finished_at first.
  Result<void> rewrite(bool refresh = true) {
    if (refresh) journal_.finished_at = now_rfc3339();
    if (auto sealed = seal_execution(journal_); !sealed) return sealed.error();
    return write_json_synced(path_, journal_);
  }

  Result<void> handle(size_t i) {
    const CleanupPlanItem& item = plan_.items[i];
    if (auto valid = revalidate_source(item, plan_.scope_roots); !valid) {
      mark_stale(journal_, i, std::move(valid.error()));
      return close_item(i);
    }
    record(i).status = CleanupItemStatus::Revalidated;
    record(i).message = "снимок файла повторно подтверждён";
    if (auto written = rewrite(); !written) return written;

    const fs::path source(item.canonical_source_path);
    open_files::OpenFileCheck check = probe_(source);
    record(i).open_file_check = check;
    switch (check.state) {
      case OpenFileState::NotDetected:
        record(i).message = fmt::format("снимок подтверждён; открытый дескриптор не обнаружен ({})", check.provider);
        break;
      case OpenFileState::Open:
        ++journal_.open_file_count;
        mark_stale(journal_, i,
                   fmt::format("файл открыт другим процессом; перенос пропущен: {} ({})", check.detail, check.provider));
        break;
      default:
        ++journal_.open_file_unknown_count;
        mark_stale(journal_, i,
                   fmt::format("состояние открытого файла нельзя надёжно определить; перенос пропущен: {} ({})",
                               check.detail, check.provider));
        break;
    }
    if (auto written = rewrite(); !written) return written;
    if (record(i).status == CleanupItemStatus::Stale) return ok();

    if (item.action == CleanupAction::MoveToSystemTrash) {
      if (auto sent = send_to_trash(i); !sent) return sent;
    } else {
      auto moved = move_to_recovery(i);
      if (!moved) return moved.error();
      if (!*moved) return ok();  // recorded and written already
    }
    return close_item(i);
  }

  Result<void> send_to_trash(size_t i) {
    const CleanupPlanItem& item = plan_.items[i];
    ++journal_.trash_pending_count;
    record(i).status = CleanupItemStatus::TrashPending;
    record(i).message = "намерение переноса в системную Корзину записано до вызова адаптера";
    if (auto written = rewrite(); !written) return written;

    auto origin = open_source(item);
    if (!origin) {
      decrement(journal_.trash_pending_count);
      mark_stale(journal_, i, std::move(origin.error()));
      return ok();
    }
    auto sent = move_to_trash_(platform::trash::HeldFile{origin->placed.folder.fd(), origin->placed.name.native(),
                                                         origin->entry.identity, fs::path(item.canonical_source_path)});
    if (sent) {
      decrement(journal_.trash_pending_count);
      record(i).status = CleanupItemStatus::MovedToSystemTrash;
      record(i).trash_provider = sent->provider;
      record(i).message = sent->detail;
      ++journal_.moved_count;
      ++journal_.moved_to_trash_count;
      journal_.moved_to_trash_bytes = saturating_add(journal_.moved_to_trash_bytes, item.allocated_bytes);
    } else if (revalidate_source(item, plan_.scope_roots)) {
      decrement(journal_.trash_pending_count);
      mark_failed(journal_, i, fmt::format("системная Корзина не приняла файл; исходник сохранён: {}", sent.error()));
    } else {
      ++journal_.failed_count;
      record(i).message = fmt::format(
          "адаптер вернул ошибку, а исходный снимок больше не подтверждается; состояние оставлено trash_pending для "
          "ручной сверки пути и Корзины: {}",
          sent.error());
    }
    return ok();
  }

  // True when the item reached the point where close_item writes its outcome; false when
  // the outcome was already written (folders could not be made, destination taken).
  Result<bool> move_to_recovery(size_t i) {
    const CleanupPlanItem& item = plan_.items[i];
    const fs::path recovery(item.recovery_path);
    const fs::path recovery_folder = recovery.parent_path();
    if (recovery_folder.empty() || recovery.filename().empty()) return refuse("recovery path has no parent directory");

    auto folder = platform::anchored::Folder::create_folders(recovery_folder);
    if (!folder) {
      mark_failed(journal_, i, folder.error().display());
      if (auto written = rewrite(false); !written) return written.error();
      return false;
    }
    PlacedPath destination{std::move(*folder), recovery.filename()};
    auto taken = destination.folder.holds(destination.name);
    if (!taken || *taken) {
      mark_stale(journal_, i, "recovery destination appeared after plan creation");
      if (auto written = rewrite(false); !written) return written.error();
      return false;
    }

    // Intent first: from here on the file may be in the recovery area, and the journal on
    // disk says so before the rename can happen.
    record(i).status = CleanupItemStatus::RecoveryPending;
    record(i).message = "намерение переноса в Kelvanor Recovery записано до переименования";
    if (auto written = rewrite(); !written) return written.error();

    auto verified = open_source(item);
    if (!verified) {
      mark_stale(journal_, i, std::move(verified.error()));
      return true;
    }
    const PlacedPath& origin = verified->placed;
    if (auto moved = move_and_flush(origin, destination); !moved) {
      if (!moved.error().moved) {
        mark_failed(journal_, i, fmt::format("атомарный перенос не выполнен: {}", os_text(moved.error().error)));
      } else if (move_and_flush(destination, origin)) {
        mark_failed(journal_, i, fmt::format("атомарный перенос не выполнен: {}", os_text(moved.error().error)));
      } else {
        // The file is in the recovery area but its move may not survive a crash; the
        // pending record leads rollback and purge to it.
        ++journal_.failed_count;
        record(i).message = fmt::format(
            "файл перемещён в Kelvanor Recovery, но перенос не удалось сделать надёжным; запись оставлена "
            "recovery_pending для отката: {}",
            os_text(moved.error().error));
      }
      return true;
    }

    if (auto valid = validate_moved_file(item); !valid) {
      if (move_and_flush(destination, origin)) {
        mark_stale(journal_, i, fmt::format("файл изменился в момент переноса и возвращён: {}", valid.error()));
      } else {
        mark_stale(journal_, i,
                   fmt::format("файл изменился в момент переноса; автоматический возврат не удался: {}", valid.error()));
      }
      return true;
    }
    record(i).status = CleanupItemStatus::MovedToRecovery;
    record(i).message = "файл атомарно перемещён в Kelvanor Recovery";
    ++journal_.moved_count;
    ++journal_.moved_to_recovery_count;
    journal_.moved_to_recovery_bytes = saturating_add(journal_.moved_to_recovery_bytes, item.allocated_bytes);
    return true;
  }

  // The source's folder, held open, and the file's metadata read in it.
  struct VerifiedSource {
    PlacedPath placed;
    files::FileInfo entry;
  };

  // The source folder and file, opened without links and compared with the snapshot just
  // before the move: revalidation looked by path, and the path may have been re-pointed.
  TextResult<VerifiedSource> open_source(const CleanupPlanItem& item) {
    auto origin = open_placed(fs::path(item.canonical_source_path));
    if (!origin) return std::unexpected(fmt::format("source unavailable: {}", os_text(origin.error())));
    auto folder = origin->folder.info();
    if (!folder) return std::unexpected(fmt::format("parent unavailable: {}", os_text(folder.error())));
    if (identity_text(*folder) != item.parent_identity) {
      return std::unexpected("source parent directory changed after plan creation");
    }
    auto entry = origin->folder.entry(origin->name);
    if (!entry) return std::unexpected(fmt::format("source unavailable: {}", os_text(entry.error())));
    if (!entry->is_regular()) return std::unexpected("source is no longer a regular file");
    if (identity_text(*entry) != item.physical_identity || entry->size != item.logical_bytes) {
      return std::unexpected("source metadata changed after plan creation");
    }
    return VerifiedSource{std::move(*origin), *entry};
  }

  // The journal write that ends an item. When it fails after a move into the recovery area,
  // the move is undone first so that the journal on disk does not lose the file.
  Result<void> close_item(size_t i) {
    journal_.finished_at = now_rfc3339();
    if (auto sealed = seal_execution(journal_); !sealed) return sealed;
    auto written = write_json_synced(path_, journal_);
    if (written || record(i).status != CleanupItemStatus::MovedToRecovery) return written;
    if (undo_move(i)) {
      decrement(journal_.moved_count);
      decrement(journal_.moved_to_recovery_count);
      journal_.moved_to_recovery_bytes = saturating_sub(journal_.moved_to_recovery_bytes, plan_.items[i].allocated_bytes);
      mark_failed(journal_, i, "journal update failed; file was returned to its original path");
      journal_.finished_at = now_rfc3339();
      if (seal_execution(journal_)) (void)write_json_synced(path_, journal_);
    }
    return written;
  }

  bool undo_move(size_t i) {
    const CleanupPlanItem& item = plan_.items[i];
    auto origin = open_placed(fs::path(item.canonical_source_path));
    auto moved = open_placed(fs::path(item.recovery_path));
    if (!origin || !moved) return false;
    auto source_taken = origin->folder.holds(origin->name);
    auto recovery_held = moved->folder.holds(moved->name);
    if (!source_taken || *source_taken || !recovery_held || !*recovery_held) return false;
    return move_and_flush(*moved, *origin).has_value();
  }

  void settle_status() {
    const auto& j = journal_;
    if (j.stale_count == 0 && j.failed_count == 0 && j.moved_count == j.planned_count) {
      journal_.status = CleanupRunStatus::Complete;
    } else if (j.moved_count == 0 && j.stale_count == 0 && j.failed_count > 0) {
      journal_.status = CleanupRunStatus::Failed;
    } else {
      journal_.status = CleanupRunStatus::Partial;
    }
  }

  const CleanupPlan& plan_;
  CleanupExecutionReport journal_;
  const fs::path& path_;
  const OpenFileProbe& probe_;
  const TrashMover& move_to_trash_;
};

}  // namespace

void mark_stale(CleanupExecutionReport& journal, size_t index, std::string reason) {
  journal.records[index].status = CleanupItemStatus::Stale;
  journal.records[index].message = std::move(reason);
  ++journal.stale_count;
}

void mark_failed(CleanupExecutionReport& journal, size_t index, std::string reason) {
  journal.records[index].status = CleanupItemStatus::Failed;
  journal.records[index].message = std::move(reason);
  ++journal.failed_count;
}

TextResult<void> revalidate_source(const CleanupPlanItem& item, std::span<const std::string> scope_roots) {
  using std::unexpected;
  const fs::path canonical_planned(item.canonical_source_path);
  if (item.action_class == models::ActionClass::Protected || item.category == models::DiskCategory::SystemManaged ||
      classifier::is_protected_path(canonical_planned)) {
    return unexpected("protected policy rejected the item during execution");
  }
  const fs::path source(item.source_path);
  auto info = files::stat_no_follow(source);
  if (!info) return unexpected(fmt::format("source unavailable: {}", os_text(info.error())));
  if (info->kind == files::FileKind::Directory || info->kind == files::FileKind::Symlink) {
    return unexpected("source is no longer a regular file");
  }
  auto canonical = platform::paths::canonicalize(source);
  if (!canonical) return unexpected(fmt::format("source cannot be resolved: {}", os_text(canonical.error())));
  if (shown(*canonical) != item.canonical_source_path) return unexpected("source path now resolves to a different file");
  std::vector<fs::path> roots(scope_roots.begin(), scope_roots.end());
  if (matching_scope_root(*canonical, roots) == nullptr) return unexpected("source escaped the analyzed scope");
  const fs::path parent = canonical->parent_path();
  if (parent.empty() || parent == *canonical) return unexpected("source has no parent directory");
  auto parent_info = files::stat_follow(parent);
  if (!parent_info) return unexpected(fmt::format("parent unavailable: {}", os_text(parent_info.error())));
  if (identity_text(*parent_info) != item.parent_identity) {
    return unexpected("source parent directory changed after plan creation");
  }
  if (info->size != item.logical_bytes || metadata_modified_unix(*info) != item.modified_at_unix ||
      identity_text(*info) != item.physical_identity) {
    return unexpected("source metadata changed after plan creation");
  }
  auto digest = hash_regular_file(*canonical);
  if (!digest) return unexpected(fmt::format("source hash failed: {}", digest.error().display()));
  // What was read must be the file whose metadata was just compared.
  if (digest->info.identity != info->identity || digest->info.size != info->size ||
      digest->info.modified_seconds != info->modified_seconds) {
    return unexpected("source metadata changed after plan creation");
  }
  if (digest->sha256 != item.content_sha256) return unexpected("source content changed after plan creation");
  return {};
}

TextResult<void> validate_moved_file(const CleanupPlanItem& item) {
  const fs::path recovery(item.recovery_path);
  auto info = files::stat_no_follow(recovery);
  if (!info) return std::unexpected(os_text(info.error()));
  if (!info->is_regular() || info->size != item.logical_bytes || identity_text(*info) != item.physical_identity) {
    return std::unexpected("recovery file identity does not match the plan snapshot");
  }
  auto digest = hash_regular_file(recovery);
  if (!digest) return std::unexpected(digest.error().display());
  if (digest->info.identity != info->identity) {
    return std::unexpected("recovery file identity does not match the plan snapshot");
  }
  if (digest->sha256 != item.content_sha256) {
    return std::unexpected("recovery file content does not match the plan snapshot");
  }
  return {};
}

Result<CleanupExecutionReport> execute_cleanup_plan_with_retention_probe_and_trash(
    const CleanupPlan& plan, std::string_view token, const fs::path& journal_path, uint64_t retention_days,
    const OpenFileProbe& probe, const TrashMover& move_to_trash) {
  if (auto verified = verify_cleanup_plan(plan); !verified) return verified.error();
  if (retention_days > kMaxRetentionDays) return refuse("cleanup recovery retention cannot exceed 3650 days");
  if (token.empty() || token != plan.confirmation_token) {
    return refuse("cleanup confirmation token is missing or incorrect; no files changed");
  }
  auto present = files::exists_no_follow(journal_path);
  if (!present) return present.error();
  if (*present) return refuse(fmt::format("cleanup journal already exists: {}", shown(journal_path)));

  auto journal = new_journal(plan, retention_days);
  if (!journal) return journal.error();
  if (auto created = write_json_synced_new(journal_path, *journal); !created) return created.error();
  return ApplyRun(plan, std::move(*journal), journal_path, probe, move_to_trash).run();
}

Result<CleanupExecutionReport> execute_cleanup_plan_with_retention(const CleanupPlan& plan, std::string_view token,
                                                                   const fs::path& journal_path,
                                                                   uint64_t retention_days) {
  const OpenFileProbe probe = [](const fs::path& path) { return open_files::probe_open_file(path); };
  const TrashMover mover = [](const platform::trash::HeldFile& file) { return trash::move_to_system_trash(file); };
  return execute_cleanup_plan_with_retention_probe_and_trash(plan, token, journal_path, retention_days, probe, mover);
}

Result<CleanupExecutionReport> execute_cleanup_plan(const CleanupPlan& plan, std::string_view token,
                                                    const fs::path& journal_path) {
  return execute_cleanup_plan_with_retention(plan, token, journal_path, kDefaultRetentionDays);
}

}  // namespace kelvanor::disk_analyzer::cleanup
