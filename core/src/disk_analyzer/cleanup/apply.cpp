#include "disk_analyzer/cleanup/apply.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <span>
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

// The file that arrived at an item's recovery name, examined in the folder it arrived in,
// against the plan's snapshot; the texts of validate_moved_file.
TextResult<void> validate_arrived(const CleanupPlanItem& item, const PlacedPath& destination) {
  constexpr std::string_view kIdentity = "recovery file identity does not match the plan snapshot";
  auto info = destination.folder.entry(destination.name);
  if (!info) return std::unexpected(os_text(info.error()));
  if (!info->is_regular() || info->size != item.logical_bytes || identity_text(*info) != item.physical_identity) {
    return std::unexpected(std::string(kIdentity));
  }
  auto opened = destination.folder.open_regular(destination.name);
  if (!opened) return std::unexpected(opened.error().display());
  // What is read must be the file whose identity was just compared.
  if (opened->info.identity != info->identity) return std::unexpected(std::string(kIdentity));
  auto digest = hash_descriptor(opened->fd.get());
  if (!digest) return std::unexpected(digest.error().display());
  if (digest->sha256 != item.content_sha256) {
    return std::unexpected("recovery file content does not match the plan snapshot");
  }
  return {};
}

// The planned file held open since its last check before the move, against the plan's
// snapshot, wherever it stands now; the texts of validate_moved_file.
TextResult<void> validate_held(const CleanupPlanItem& item, const files::OpenedFile& held) {
  auto info = files::stat_fd(held.fd.get());
  if (!info) return std::unexpected(os_text(info.error()));
  if (!info->is_regular() || info->size != item.logical_bytes || identity_text(*info) != item.physical_identity) {
    return std::unexpected("recovery file identity does not match the plan snapshot");
  }
  if (auto start = files::rewind(held.fd.get()); !start) return std::unexpected(start.error().display());
  auto digest = hash_descriptor(held.fd.get());
  if (!digest) return std::unexpected(digest.error().display());
  if (digest->sha256 != item.content_sha256) {
    return std::unexpected("recovery file content does not match the plan snapshot");
  }
  return {};
}

// One apply run: the plan, its journal as held in memory, and where it is written.
class ApplyRun {
 public:
  ApplyRun(const CleanupPlan& plan, CleanupExecutionReport journal, const fs::path& journal_path,
           const OpenFileProbe& probe, const TrashMover& move_to_trash)
      : plan_(plan), journal_(std::move(journal)), path_(journal_path), probe_(probe), move_to_trash_(move_to_trash) {}

  Result<CleanupExecutionReport> run() {
    const size_t total = plan_.items.size();
    for (size_t next = 0; next < total;) {
      const size_t end = next + next_batch_size(next, total);
      for (size_t i = next; i < end; ++i) {
        auto prepared = prepare(i);
        if (!prepared) {
          // Nothing of this batch has moved: its intents are taken back, and what the last
          // batch did is still recorded before apply ends.
          take_back_intents();
          (void)write_or_undo();
          return prepared.error();
        }
      }
      flush_made_folders();
      if (auto written = write_or_undo(); !written) return written.error();
      moved_.clear();
      move_batch();
      next = end;
    }
    settle_status();
    if (auto written = write_or_undo(); !written) return written.error();
    return std::move(journal_);
  }

 private:
  CleanupActionRecord& record(size_t i) { return journal_.records[i]; }

  // Seal and replace the journal file, finished_at renewed.
  Result<void> write() {
    journal_.finished_at = now_rfc3339();
    return seal_and_write_json_synced(path_, journal_);
  }

  // The write that carries the outcomes of the batch that moved (and the intents of the next
  // one). When it fails, no file may stay in the recovery area without the journal saying
  // so: each move of that batch is undone where nothing took the source's name meanwhile,
  // the intents of the next batch are taken back, and one more write is tried before apply
  // ends with the error.
  Result<void> write_or_undo() {
    auto written = write();
    if (written) return written;
    for (const size_t i : moved_) {
      if (record(i).status != CleanupItemStatus::MovedToRecovery) continue;
      const auto undone = undo_move(i);
      if (!undone) continue;
      decrement(journal_.moved_count);
      decrement(journal_.moved_to_recovery_count);
      journal_.moved_to_recovery_bytes = saturating_sub(journal_.moved_to_recovery_bytes, plan_.items[i].allocated_bytes);
      constexpr std::string_view kReturned = "journal update failed; file was returned to its original path";
      mark_failed(journal_, i,
                  undone->empty() ? std::string(kReturned)
                                  : fmt::format("{}; another process then renamed it to {}", kReturned, *undone));
    }
    take_back_intents();
    journal_.status = CleanupRunStatus::Partial;  // apply ends early, with the error
    (void)write();
    return written;
  }

  // Revalidation, the probe and the intent of one item, all in memory; the batch's write
  // carries them. Items that end here (stale, or failed to get a recovery folder) are
  // settled; the others wait in `intents_` for their move.
  Result<void> prepare(size_t i) {
    const CleanupPlanItem& item = plan_.items[i];
    if (auto valid = revalidate_source(item, plan_.scope_roots); !valid) {
      mark_stale(journal_, i, std::move(valid.error()));
      return ok();
    }
    record(i).status = CleanupItemStatus::Revalidated;
    record(i).message = "снимок файла повторно подтверждён";
    open_files::OpenFileCheck check = probe_(fs::path(item.canonical_source_path));
    record(i).open_file_check = check;
    switch (check.state) {
      case OpenFileState::NotDetected:
        record(i).message = fmt::format("снимок подтверждён; открытый дескриптор не обнаружен ({})", check.provider);
        break;
      case OpenFileState::Open:
        ++journal_.open_file_count;
        mark_stale(journal_, i,
                   fmt::format("файл открыт другим процессом; перенос пропущен: {} ({})", check.detail, check.provider));
        return ok();
      default:
        ++journal_.open_file_unknown_count;
        mark_stale(journal_, i,
                   fmt::format("состояние открытого файла нельзя надёжно определить; перенос пропущен: {} ({})",
                               check.detail, check.provider));
        return ok();
    }

    if (item.action == CleanupAction::MoveToSystemTrash) {
      ++journal_.trash_pending_count;
      intend(i, CleanupItemStatus::TrashPending, "намерение переноса в системную Корзину записано до вызова адаптера");
      return ok();
    }
    const fs::path recovery(item.recovery_path);
    const fs::path candidate_folder = recovery.parent_path();
    if (candidate_folder.empty() || recovery.filename().empty() || candidate_folder.parent_path().empty()) {
      return refuse("recovery path has no parent directory");
    }
    auto folder = recovery_folder(i, candidate_folder);
    if (!folder) {
      mark_failed(journal_, i, folder.error().display());
      return ok();
    }
    auto taken = folder->holds(recovery.filename());
    if (!taken) {
      // Nothing is known of the destination: the check's own error, not a verdict on it.
      mark_failed(journal_, i, taken.error().display());
      return ok();
    }
    if (*taken) {
      mark_stale(journal_, i, "recovery destination appeared after plan creation");
      return ok();
    }
    // Intent first: the batch's write says the file may be in the recovery area before the
    // rename can happen.
    intend(i, CleanupItemStatus::RecoveryPending, "намерение переноса в Kelvanor Recovery записано до переименования");
    return ok();
  }

  void intend(size_t i, CleanupItemStatus status, std::string_view message) {
    intents_.push_back({i, std::move(record(i).message)});
    record(i).status = status;
    record(i).message = std::string(message);
  }

  // The intents not yet acted on return to "revalidated" with the probe's message.
  void take_back_intents() {
    for (auto& [i, message] : intents_) {
      if (record(i).status == CleanupItemStatus::TrashPending) decrement(journal_.trash_pending_count);
      record(i).status = CleanupItemStatus::Revalidated;
      record(i).message = std::move(message);
    }
    intents_.clear();
  }

  // The candidate folder of a recovery path, made when missing. Folders above it are made
  // and flushed as they are made; the candidate folders are flushed into their parent once
  // for the whole batch (flush_made_folders), before anything moves into them.
  Result<platform::anchored::Folder> recovery_folder(size_t i, const fs::path& candidate_folder) {
    const fs::path plan_folder = candidate_folder.parent_path();
    auto at = parents_.find(plan_folder.native());
    if (at == parents_.end()) {
      auto opened = platform::anchored::Folder::create_folders(plan_folder);
      if (!opened) return opened.error();
      at = parents_.emplace(plan_folder.native(), MadeFolders{std::move(*opened), {}}).first;
    }
    bool made = false;
    auto folder = at->second.parent.open_or_make(candidate_folder.filename(), made);
    if (folder) at->second.items.push_back(i);
    return folder;
  }

  // Flushes each folder that holds a candidate folder of this batch (one made by an earlier
  // run that stopped may not have been flushed either). Where that fails, nothing may move
  // into those folders: their items fail instead.
  void flush_made_folders() {
    for (auto& [path, made] : parents_) {
      if (auto flushed = made.parent.sync(); !flushed) {
        for (const size_t i : made.items) {
          if (record(i).status != CleanupItemStatus::RecoveryPending) continue;
          std::erase_if(intents_, [i](const auto& intent) { return intent.first == i; });
          mark_failed(journal_, i, flushed.error().display());
        }
      }
    }
    parents_.clear();
  }

  // The moves of the batch whose intents are on disk: Trash items one by one through the
  // adapter, recovery items in groups whose folders are flushed together.
  void move_batch() {
    std::vector<size_t> recovery;
    for (const auto& [i, message] : intents_) {
      if (record(i).status == CleanupItemStatus::TrashPending) {
        send_to_trash(i);
      } else {
        recovery.push_back(i);
      }
      moved_.push_back(i);
    }
    intents_.clear();
    // Each move holds three descriptors until its group is flushed: the two folders and the
    // file. Groups are sized from what the process can still open.
    for (size_t first = 0; first < recovery.size();) {
      const size_t size = std::min(recovery.size() - first, group_size(3));
      first += move_to_recovery(std::span<const size_t>(recovery).subspan(first, size));
    }
  }

  void send_to_trash(size_t i) {
    const CleanupPlanItem& item = plan_.items[i];
    auto origin = open_source(item);
    if (!origin) {
      decrement(journal_.trash_pending_count);
      mark_stale(journal_, i, std::move(origin.error().text));
      return;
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
      return;
    }
    // The adapter knows that nothing of the planned file moved: another file had its name
    // before the move, or took it at the move and was put back (or left where the text says).
    using trash::RefusalKind;
    const trash::TrashRefusal& refusal = sent.error();
    if (refusal.kind != RefusalKind::Other) {
      decrement(journal_.trash_pending_count);
      mark_stale(journal_, i, stale_text(refusal));
    } else if (revalidate_source(item, plan_.scope_roots)) {
      decrement(journal_.trash_pending_count);
      mark_failed(journal_, i,
                  fmt::format("системная Корзина не приняла файл; исходник сохранён: {}", refusal.message));
    } else {
      ++journal_.failed_count;
      record(i).message = fmt::format(
          "адаптер вернул ошибку, а исходный снимок больше не подтверждается; состояние оставлено trash_pending для "
          "ручной сверки пути и Корзины: {}",
          refusal.message);
    }
  }

  static std::string stale_text(const trash::TrashRefusal& refusal) {
    switch (refusal.kind) {
      case trash::RefusalKind::OtherReturned: return returned_text(refusal.message);
      case trash::RefusalKind::OtherKept: return not_returned_text(refusal.message);
      default: return refusal.message;
    }
  }

  // One group of recovery moves: each source checked in its held folder, opened and held,
  // and renamed; the folders flushed together; then each move decided from the file held.
  // Returns how many of the items it took: all, unless the process ran out of descriptors
  // with moves in the group, which then ends there and the rest wait for the next group.
  size_t move_to_recovery(std::span<const size_t> items) {
    MoveGroup group;
    std::vector<size_t> grouped;
    std::vector<files::OpenedFile> held;
    size_t taken = 0;
    for (; taken < items.size(); ++taken) {
      const size_t i = items[taken];
      const CleanupPlanItem& item = plan_.items[i];
      auto verified = open_source(item);
      if (!verified) {
        if (verified.error().out_of_descriptors && group.size() > 0) break;
        mark_stale(journal_, i, std::move(verified.error().text));
        continue;
      }
      auto destination = open_placed(fs::path(item.recovery_path));
      if (!destination) {
        if (files::is_out_of_descriptors(destination.error()) && group.size() > 0) break;
        mark_failed(journal_, i, fmt::format("атомарный перенос не выполнен: {}", os_text(destination.error())));
        continue;
      }
      if (auto renamed = group.rename(std::move(verified->placed), std::move(*destination)); !renamed) {
        mark_failed(journal_, i, fmt::format("атомарный перенос не выполнен: {}", os_text(renamed.error())));
        continue;
      }
      grouped.push_back(i);
      held.push_back(std::move(verified->file));
    }
    const auto flushed = group.flush();
    for (size_t n = 0; n < grouped.size(); ++n) {
      const size_t i = grouped[n];
      const PlacedPath& origin = group.from(n);
      const PlacedPath& destination = group.to(n);
      if (!flushed[n]) {
        const std::string error = os_text(flushed[n].error());
        if (move_and_flush(destination, origin)) {
          mark_failed(journal_, i, fmt::format("атомарный перенос не выполнен: {}", error));
        } else {
          // The file is in the recovery area but its move may not survive a crash; the
          // pending record leads rollback and purge to it.
          ++journal_.failed_count;
          record(i).message = fmt::format(
              "файл перемещён в Kelvanor Recovery, но перенос не удалось сделать надёжным; запись оставлена "
              "recovery_pending для отката: {}",
              error);
        }
        continue;
      }
      settle_move(i, held[n], origin, destination);
    }
    return taken;
  }

  // Records one rename into the recovery area from where the planned file, held open since
  // its check, stands now. The source name may have been exchanged for another file's just
  // before the rename, which then took that file; or the recovery name may have been
  // exchanged just after it, by someone who saw it appear. Neither is told by a name.
  void settle_move(size_t i, const files::OpenedFile& held, const PlacedPath& origin, const PlacedPath& destination) {
    const CleanupPlanItem& item = plan_.items[i];
    using Place = Whereabouts::Place;
    const auto located = locate_held(held, origin, destination);
    if (!located) {
      // Where the planned file went cannot be told (no descriptor for the look, an I/O
      // error): nothing says it is the file that arrived, so it goes back like a file that
      // failed its check, and the record names the error, not a change of the file.
      put_back_arrived(i, origin, destination, os_text(located.error()));
      return;
    }
    const Whereabouts& where = *located;
    if (where.place == Place::Target || where.place == Place::TargetFolder) {
      // The planned file is in the recovery area. Renamed there by someone else since, it
      // stays where they put it, and so does the file that took its name: neither goes
      // anywhere because of apply.
      const bool renamed = where.place == Place::TargetFolder;
      if (auto valid = validate_held(item, held); !valid) {
        if (renamed) {
          mark_stale(journal_, i,
                     not_returned_text(fmt::format("{}; the file that arrived was left at {}", valid.error(),
                                                   shown(where.path))));
        } else {
          put_back_planned(i, held, destination, origin, valid.error());
        }
        return;
      }
      record(i).status = CleanupItemStatus::MovedToRecovery;
      record(i).message =
          renamed ? fmt::format("файл атомарно перемещён в Kelvanor Recovery; затем другой процесс переименовал его: {}",
                                shown(where.path))
                  : "файл атомарно перемещён в Kelvanor Recovery";
      ++journal_.moved_count;
      ++journal_.moved_to_recovery_count;
      journal_.moved_to_recovery_bytes = saturating_add(journal_.moved_to_recovery_bytes, item.allocated_bytes);
      return;
    }
    // The planned file never reached the recovery folder: the rename took another file that
    // stood under the source name. It goes back where it came from, never over anything;
    // where that name is taken again, it stays and the record says where.
    put_back_arrived(i, origin, destination, "recovery file identity does not match the plan snapshot");
  }

  // Moves what arrived under the recovery name back to the source name, never over anything;
  // where that name is taken again, it stays and the record says where.
  void put_back_arrived(size_t i, const PlacedPath& origin, const PlacedPath& destination, const std::string& reason) {
    if (put_back(destination, origin)) {
      mark_stale(journal_, i, returned_text(reason));
    } else {
      mark_stale(journal_, i,
                 not_returned_text(fmt::format("{}; the file that arrived was left at {}", reason,
                                               plan_.items[i].recovery_path)));
    }
  }

  // Puts the planned file, which arrived but no longer matches its snapshot, back to its
  // source; decided from the file held, like the move itself. Should the rename back have
  // taken another file (the recovery name exchanged just before it), that file returns to
  // the recovery name it was taken from, never over anything.
  void put_back_planned(size_t i, const files::OpenedFile& held, const PlacedPath& moved, const PlacedPath& origin,
                        const std::string& reason) {
    using Place = Whereabouts::Place;
    if (!put_back(moved, origin)) {
      mark_stale(journal_, i,
                 not_returned_text(fmt::format("{}; the file that arrived was left at {}", reason,
                                               plan_.items[i].recovery_path)));
      return;
    }
    const auto located = locate_held(held, moved, origin);
    if (!located) {
      // The rename back happened; where it left the planned file cannot be told.
      mark_stale(journal_, i,
                 returned_text(fmt::format("{}; the file put back could not be looked for: {}", reason,
                                           os_text(located.error()))));
      return;
    }
    const Whereabouts& where = *located;
    if (where.place == Place::Target) {
      mark_stale(journal_, i, returned_text(reason));
    } else if (where.place == Place::TargetFolder) {
      mark_stale(journal_, i,
                 returned_text(fmt::format("{}; another process then renamed it to {}", reason, shown(where.path))));
    } else {
      (void)move_and_flush(origin, moved);
      mark_stale(journal_, i,
                 not_returned_text(where.place == Place::OriginFolder
                                       ? fmt::format("{}; the file that arrived was left at {}", reason,
                                                     shown(where.path))
                                       : fmt::format("{}; the file that arrived is no longer in {} or {}", reason,
                                                     shown(moved.folder.path()), shown(origin.folder.path()))));
    }
  }

  // Moves a file back; true once it has its former name again, flushed or not.
  static bool put_back(const PlacedPath& from, const PlacedPath& to) {
    auto moved = move_and_flush(from, to);
    return moved || moved.error().moved;
  }

  static std::string returned_text(std::string_view reason) {
    return fmt::format("файл изменился в момент переноса и возвращён: {}", reason);
  }
  static std::string not_returned_text(std::string_view reason) {
    return fmt::format("файл изменился в момент переноса; автоматический возврат не удался: {}", reason);
  }

  // The source's folder, held open, the file's metadata read in it, and the file itself,
  // held open, so that what happens to it can be told after the move.
  struct VerifiedSource {
    PlacedPath placed;
    files::FileInfo entry;
    files::OpenedFile file;
  };

  // Why a source cannot be moved: revalidation's text, and whether it is only that no
  // descriptor was left to open it with (a larger group may have taken them).
  struct SourceRefusal {
    std::string text;
    bool out_of_descriptors = false;
  };

  // The source folder and file, opened without links and compared with the snapshot just
  // before the move: revalidation looked by path, and the path may have been re-pointed.
  std::expected<VerifiedSource, SourceRefusal> open_source(const CleanupPlanItem& item) {
    auto refused = [](std::string text) { return std::unexpected(SourceRefusal{std::move(text)}); };
    auto unavailable = [](std::string_view what, const KelvanorError& error) {
      return std::unexpected(SourceRefusal{fmt::format("{} unavailable: {}", what, os_text(error)),
                                           files::is_out_of_descriptors(error)});
    };
    auto origin = open_placed(fs::path(item.canonical_source_path));
    if (!origin) return unavailable("source", origin.error());
    auto folder = origin->folder.info();
    if (!folder) return unavailable("parent", folder.error());
    if (identity_text(*folder) != item.parent_identity) {
      return refused("source parent directory changed after plan creation");
    }
    auto entry = origin->folder.entry(origin->name);
    if (!entry) return unavailable("source", entry.error());
    if (!entry->is_regular()) return refused("source is no longer a regular file");
    if (identity_text(*entry) != item.physical_identity || entry->size != item.logical_bytes) {
      return refused("source metadata changed after plan creation");
    }
    auto file = origin->folder.open_regular(origin->name);
    if (!file) return unavailable("source", file.error());
    if (file->info.identity != entry->identity) return refused("source metadata changed after plan creation");
    return VerifiedSource{std::move(*origin), *entry, std::move(*file)};
  }

  // Moves a verified file back to its source, checked before and after like every move.
  // Once the planned file is back in its source folder: an empty text when it has its source
  // name, else the path another process renamed it to since; nothing when it is not back.
  // The file is held open from its check on, and the outcome is told from it: should the
  // rename have taken another file (the recovery name exchanged just before it), that file
  // returns to the recovery name, never over anything; should the planned file have arrived
  // and been renamed since, the file that took its name stays where it is.
  std::optional<std::string> undo_move(size_t i) {
    const CleanupPlanItem& item = plan_.items[i];
    auto origin = open_placed(fs::path(item.canonical_source_path));
    auto moved = open_placed(fs::path(item.recovery_path));
    if (!origin || !moved) return std::nullopt;
    auto source_taken = origin->folder.holds(origin->name);
    if (!source_taken || *source_taken) return std::nullopt;
    auto held = moved->folder.open_regular(moved->name);
    if (!held || identity_text(held->info) != item.physical_identity) return std::nullopt;
    if (!put_back(*moved, *origin)) return std::nullopt;
    using Place = Whereabouts::Place;
    const auto located = locate_held(*held, *moved, *origin);
    // The file checked at the recovery name a moment ago went back under the source name; a
    // look that cannot be made afterwards does not make it less so.
    if (!located) return std::string();
    const Whereabouts& where = *located;
    if (where.place == Place::Target) return std::string();
    if (where.place == Place::TargetFolder) return shown(where.path);
    (void)move_and_flush(*origin, *moved);
    return std::nullopt;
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

  // A folder that holds candidate folders of this batch, and the items whose folders they are.
  struct MadeFolders {
    platform::anchored::Folder parent;
    std::vector<size_t> items;
  };

  const CleanupPlan& plan_;
  CleanupExecutionReport journal_;
  const fs::path& path_;
  const OpenFileProbe& probe_;
  const TrashMover& move_to_trash_;
  // Items whose intent the next write carries, with the message the intent replaced.
  std::vector<std::pair<size_t, std::string>> intents_;
  // Items of the batch that moved, whose outcomes the next write carries.
  std::vector<size_t> moved_;
  std::map<std::string, MadeFolders> parents_;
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
  auto destination = open_placed(fs::path(item.recovery_path));
  if (!destination) return std::unexpected(os_text(destination.error()));
  return validate_arrived(item, *destination);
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
