#include "disk_analyzer/cleanup/purge.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fault_points.hpp"
#include "common/json_codec.hpp"
#include "disk_analyzer/cleanup/report_json.hpp"
#include "disk_analyzer/cleanup/enums_json.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/relocation.hpp"
#include "disk_analyzer/cleanup/support.hpp"
#include "disk_analyzer/cleanup/verify.hpp"
#include "disk_analyzer/open_files.hpp"
#include "disk_analyzer/pruning.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"
#include "platform/volumes.hpp"

namespace cleanup = kelvanor::disk_analyzer::cleanup;

namespace kelvanor::common::json {

template <>
struct Record<cleanup::CleanupPurgeRecord> {
  using T = cleanup::CleanupPurgeRecord;
  static constexpr std::string_view name = "CleanupPurgeRecord";
  static constexpr auto fields =
      std::tuple{required("candidate_id", &T::candidate_id), required("recovery_path", &T::recovery_path),
                 required("status", &T::status), required("allocated_bytes", &T::allocated_bytes),
                 required("message", &T::message)};
};

template <>
struct Record<cleanup::CleanupPurgeReport> {
  using T = cleanup::CleanupPurgeReport;
  static constexpr std::string_view name = "CleanupPurgeReport";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("document_type", &T::document_type),
      required("purge_id", &T::purge_id),
      required("execution_id", &T::execution_id),
      required("started_at", &T::started_at),
      required("finished_at", &T::finished_at),
      required("status", &T::status),
      required("deleted_count", &T::deleted_count),
      required("reconciled_count", &T::reconciled_count),
      required("stale_count", &T::stale_count),
      required("failed_count", &T::failed_count),
      required("permanently_deleted_bytes", &T::permanently_deleted_bytes),
      optional("free_space_before_bytes", &T::free_space_before_bytes),
      optional("free_space_after_bytes", &T::free_space_after_bytes),
      required("observed_reclaimed_bytes", &T::observed_reclaimed_bytes),
      required("records", &T::records),
      required("limitations", &T::limitations),
  };
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::cleanup {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace json = common::json;
using Status = CleanupItemStatus;

namespace {

constexpr std::string_view kLimitations[] = {
    "Наблюдаемая дельта свободного места может включать фоновые операции ОС",
    "Удаление выполняется только для проверенных обычных файлов; каталоги рекурсивно не удаляются",
    "Открытый recovery-файл или неизвестное open-file состояние никогда не удаляются",
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string shown(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

std::optional<std::string> folder_name(const fs::path& folder) {
  return platform::utf8::path_to_utf8(folder.filename());
}

// One purge: the journal, where it is written, and the report it builds.
class PurgeRun {
 public:
  PurgeRun(CleanupExecutionReport& journal, const fs::path& path) : journal_(journal), path_(path) {}

  Result<CleanupPurgeReport> run() {
    report_.started_at = now_rfc3339();
    std::vector<size_t> eligible;
    std::vector<fs::path> recovery_paths;
    for (size_t i = 0; i < journal_.records.size(); ++i) {
      const Status s = journal_.records[i].status;
      if (s == Status::MovedToRecovery || s == Status::PurgePending || s == Status::RecoveryPending ||
          s == Status::RestorePending) {
        eligible.push_back(i);
        recovery_paths.emplace_back(journal_.records[i].recovery_path);
      }
    }
    report_.free_space_before_bytes = total_available_space(recovery_paths);
    report_.purge_id = platform::uuid::new_v4().to_string();
    report_.execution_id = journal_.execution_id;
    report_.limitations.assign(std::begin(kLimitations), std::end(kLimitations));

    // Each write carries the outcomes of the batch that was deleted and the intents of the
    // next; no file is deleted before the write that carries its intent.
    for (size_t next = 0; next < eligible.size();) {
      const size_t end = next + next_batch_size(next, eligible.size());
      for (size_t k = next; k < end; ++k) prepare(eligible[k]);
      journal_.finished_at = now_rfc3339();
      if (auto written = seal_and_write_json_synced(path_, journal_); !written) return written.error();
      delete_batch();
      next = end;
    }

    report_.free_space_after_bytes = total_available_space(recovery_paths);
    if (report_.free_space_before_bytes && report_.free_space_after_bytes &&
        *report_.free_space_after_bytes >= *report_.free_space_before_bytes) {
      report_.observed_reclaimed_bytes = *report_.free_space_after_bytes - *report_.free_space_before_bytes;
    }
    if (report_.stale_count == 0 && report_.failed_count == 0) {
      report_.status = CleanupRunStatus::Complete;
    } else if (report_.failed_count > 0 && report_.stale_count == 0 &&
               report_.deleted_count + report_.reconciled_count == 0) {
      report_.status = CleanupRunStatus::Failed;
    } else {
      report_.status = CleanupRunStatus::Partial;
    }
    report_.finished_at = now_rfc3339();
    if (!eligible.empty()) journal_.finished_at = now_rfc3339();  // the last outcomes' time
    if (auto written = seal_and_write_json_synced(path_, journal_); !written) return written.error();
    return std::move(report_);
  }

 private:
  size_t add(const CleanupActionRecord& record, Status status, std::string message) {
    report_.records.push_back({record.candidate_id, record.recovery_path, status, record.allocated_bytes,
                               std::move(message)});
    return report_.records.size() - 1;
  }

  void stale(const CleanupActionRecord& record, std::string reason) {
    ++report_.stale_count;
    add(record, Status::Stale, std::move(reason));
  }

  // Settles a pending record from what is on disk, revalidates, and records the intent of a
  // record whose file may be deleted; all in memory, carried by the batch's write.
  void prepare(size_t i) {
    CleanupActionRecord& record = journal_.records[i];
    const fs::path recovery(record.recovery_path);
    if (record.status == Status::RecoveryPending) {
      auto present = files::exists_no_follow(recovery);
      if (present && !*present) {
        record.status = Status::Failed;
        record.message = std::string(kMoveNeverHappened);
        return;
      }
    }
    if (record.status == Status::RestorePending) {
      // A rollback stopped between journaling a move back and its outcome.
      auto settled = settle_restore(record);
      if (!settled) {
        stale(record, fmt::format(kRestoreUnchecked, os_text(settled.error())));
        return;
      }
      switch (*settled) {
        case PendingRestore::NeverMoved:
          record.status = Status::MovedToRecovery;
          record.message = std::string(kRestoreNeverHappened);
          break;
        case PendingRestore::Restored:
          record.status = Status::Restored;
          record.message = std::string(kRestoreConfirmed);
          return;
        case PendingRestore::Unconfirmed:
          stale(record, std::string(kRestoreUnconfirmed));
          return;
      }
    }
    if (record.status == Status::PurgePending) {
      // A purge that stopped after withdrawing the file to a private name left it there.
      if (auto returned = return_withdrawn(record); !returned) {
        stale(record, std::move(returned.error()));
        return;
      }
      auto info = files::stat_follow(recovery);
      if (!info && files::is_not_found(info.error())) {
        record.status = Status::Purged;
        record.message = "подтверждено завершение purge после прерванной записи журнала";
        ++report_.reconciled_count;
        add(record, Status::Purged, "reconciled: recovery file is already absent");
        return;
      }
      // Anything but absence proves nothing about a deletion: the file may still be there.
      if (!info) {
        stale(record, fmt::format("recovery file unavailable: {}", os_text(info.error())));
        return;
      }
    }
    if (auto refusal = revalidate_purge(record, journal_.plan_id, journal_.scope_roots)) {
      stale(record, std::move(*refusal));
      return;
    }
    record.status = Status::PurgePending;
    record.message = "purge подтверждён и записан в журнал до удаления файла";
    intents_.push_back({i, add(record, Status::Purged, "")});
  }

  struct Intent {
    size_t record;
    size_t out;
  };

  // The deletions of the batch whose intents are on disk, each folder flushed once per group.
  // A group keeps the folder of each deletion open until its flush, and a deletion opens two
  // more descriptors while it runs: groups are sized from what the process can still open,
  // and one that runs short of descriptors is flushed there, the deletion retried after it.
  void delete_batch() {
    for (size_t first = 0; first < intents_.size();) {
      const size_t last = std::min(intents_.size(), first + group_size(1));
      std::vector<platform::anchored::Folder> emptied;
      size_t k = first;
      for (; k < last; ++k) {
        CleanupActionRecord& record = journal_.records[intents_[k].record];
        CleanupPurgeRecord& out = report_.records[intents_[k].out];
        auto removed = remove_recovery_file(record);
        if (!removed && removed.error().out_of_descriptors && !emptied.empty()) break;
        if (!removed) {
          NotDeleted& why = removed.error();
          if (why.outcome == NotDeleted::AnotherFile || why.outcome == NotDeleted::AnotherRemoved) {
            // Nothing of the planned file was deleted: it was never under the name we took
            // (stale), or another file was removed in its place (a failed deletion; the text
            // says where the recovery file is). Not "purge_pending" either way: a later purge
            // must not take the vacant recovery name for a finished deletion.
            const bool removed_another = why.outcome == NotDeleted::AnotherRemoved;
            record.status = Status::MovedToRecovery;
            record.message = why.text;
            ++(removed_another ? report_.failed_count : report_.stale_count);
            out.status = removed_another ? Status::PurgeFailed : Status::Stale;
            out.message = std::move(why.text);
            continue;
          }
          // A failed deletion returns the record to "moved_to_recovery", unless its file could
          // not even be put back (Withdrawn): then it stays pending, and the next purge puts
          // the file back first.
          if (why.outcome == NotDeleted::Failed) record.status = Status::MovedToRecovery;
          record.message = fmt::format("purge failed and can be retried: {}", why.text);
          ++report_.failed_count;
          out.status = Status::PurgeFailed;
          out.message = std::move(why.text);
          continue;
        }
        emptied.push_back(std::move(*removed));
        record.status = Status::Purged;
        record.message = "recovery-файл окончательно удалён после повторной проверки";
        ++report_.deleted_count;
        report_.permanently_deleted_bytes = saturating_add(report_.permanently_deleted_bytes, record.allocated_bytes);
        out.message = "окончательно удалён";
      }
      // The names are gone; a failed flush only risks that a crash brings a file back, which
      // the next purge then finds purged and leaves alone.
      std::set<platform::files::FileIdentity> flushed;
      for (const platform::anchored::Folder& folder : emptied) {
        auto info = folder.info();
        if (info && !flushed.insert(info->identity).second) continue;
        (void)folder.sync();
      }
      first = k;
    }
    intents_.clear();
  }

  // Why a verified recovery file was not deleted.
  struct NotDeleted {
    enum Outcome {
      Failed,       // nothing was moved or deleted; the text is the error
      AnotherFile,     // another file had taken the name; it was put back or left where the text says
      Withdrawn,       // the file waits under its private name (the text says where)
      AnotherRemoved,  // another file was removed in place of the recovery file, which the text locates
    };
    Outcome outcome = Failed;
    std::string text;
    bool out_of_descriptors = false;  // Failed only because no descriptor could be had
  };

  // Deletes the one name in its folder, opened without links, checked before and after the
  // act: the name must lead to the verified file, which is opened there and held; it is
  // renamed to a private name in that folder, and what arrived there must be the held file
  // before that name is removed. Another file under the name at the rename (exchanged for
  // ours) is put back, never over anything. The private name can still be exchanged for
  // another file's between that check and the removal, by a process that saw it appear; the
  // removal then takes that file instead. So the deletion counts only when the held file shows
  // it lost a name (its link count fell by one; other hard links it has keep it); else the
  // item fails, saying that another file was removed in its place and where the recovery file
  // is now. Returns the folder, to be flushed.
  std::expected<platform::anchored::Folder, NotDeleted> remove_recovery_file(const CleanupActionRecord& record) {
    auto failed = [](std::string text) { return std::unexpected(NotDeleted{NotDeleted::Failed, std::move(text)}); };
    auto unopened = [](const KelvanorError& error) {
      return std::unexpected(NotDeleted{NotDeleted::Failed, os_text(error), files::is_out_of_descriptors(error)});
    };
    auto placed = open_placed(fs::path(record.recovery_path));
    if (!placed) return unopened(placed.error());
    const platform::anchored::Folder& folder = placed->folder;
    auto entry = folder.entry(placed->name);
    if (!entry) return failed(os_text(entry.error()));
    if (!entry->is_regular() || identity_text(*entry) != record.physical_identity) {
      return failed("recovery metadata or physical identity changed");
    }
    auto held = folder.open_regular(placed->name);
    if (!held) return unopened(held.error());
    if (held->info.identity != entry->identity) return failed("recovery metadata or physical identity changed");
    if (const int code = KELVANOR_FAULT(PurgeFaultPoint::BeforeRemove)) {
      return failed(common::error::IoError::from_errno(code).display());
    }
    const fs::path hidden = fmt::format("{}{}", kWithdrawnPrefix, platform::uuid::new_v4().to_simple());
    if (auto withdrawn = files::rename_no_replace_at(folder.fd(), placed->name, folder.fd(), hidden,
                                                     files::WithoutNoReplace::Fail);
        !withdrawn) {
      return failed(os_text(withdrawn.error()));
    }
    const int look_fault = KELVANOR_FAULT(PurgeFaultPoint::Withdrawn);
    auto arrived =
        look_fault != 0 ? Result<files::FileInfo>(KelvanorError::from_errno(look_fault)) : folder.entry(hidden);
    if (!arrived) {
      // What has the private name cannot be told: it goes back, and nothing is deleted.
      const std::string error = os_text(arrived.error());
      if (put_back(folder, hidden, placed->name)) return failed(error);
      return std::unexpected(NotDeleted{NotDeleted::Withdrawn,
                                        fmt::format("{}; the file waits at {}", error, shown(folder.path() / hidden))});
    }
    if (!arrived->is_regular() || arrived->identity != held->info.identity) {
      const bool returned = put_back(folder, hidden, placed->name);
      std::string text =
          returned ? "another file took the recovery file's name at the deletion (its name was exchanged); it was put "
                     "back, and nothing was deleted"
                   : fmt::format("another file took the recovery file's name at the deletion (its name was exchanged); "
                                 "its name was taken again, so it was left at {}, and nothing was deleted",
                                 shown(folder.path() / hidden));
      if (auto now = held_in(folder, *held); now && *now != placed->name.native() && *now != hidden.native()) {
        text += fmt::format("; the recovery file is now at {}", shown(folder.path() / *now));
      }
      return std::unexpected(NotDeleted{NotDeleted::AnotherFile, std::move(text)});
    }
    (void)KELVANOR_FAULT(PurgeFaultPoint::Examined);  // a point to stop at only
    auto before = files::stat_fd(held->fd.get());
    if (!before) {
      const std::string error = os_text(before.error());
      if (put_back(folder, hidden, placed->name)) return failed(error);
      return std::unexpected(NotDeleted{NotDeleted::Withdrawn,
                                        fmt::format("{}; the file waits at {}", error, shown(folder.path() / hidden))});
    }
    if (auto removed = folder.remove(hidden); !removed) {
      const std::string error = os_text(removed.error());
      if (put_back(folder, hidden, placed->name)) return failed(error);
      return std::unexpected(NotDeleted{NotDeleted::Withdrawn,
                                        fmt::format("{}; the file waits at {}", error, shown(folder.path() / hidden))});
    }
    (void)KELVANOR_FAULT(PurgeFaultPoint::Removed);  // a point to stop at only: a name is gone
    auto after = files::stat_fd(held->fd.get());
    if (after && after->link_count + 1 == before->link_count) return std::move(placed->folder);
    if (!after) {
      // The name is gone, and the file held cannot tell whether it was its own: no deletion
      // is claimed, and the text says what is known.
      return std::unexpected(NotDeleted{
          NotDeleted::AnotherRemoved,
          fmt::format("the private name {} was removed, but whether the recovery file lost it could not be checked: "
                      "{}; review {}",
                      shown(folder.path() / hidden), os_text(after.error()), shown(folder.path()))});
    }
    // The name removed was not the recovery file's: another file had taken it. Nothing of
    // the recovery file was deleted; where it is now is named when this folder still holds it.
    const std::string removed = fmt::format(
        "another file was removed in place of the recovery file: the private name {} was exchanged for that file's "
        "right before the removal; the recovery file was not deleted",
        shown(folder.path() / hidden));
    auto now = held_in(folder, *held);
    return std::unexpected(NotDeleted{
        NotDeleted::AnotherRemoved,
        now ? fmt::format("{} and is now at {}", removed, shown(folder.path() / *now))
            : fmt::format("{} and is no longer in {}", removed, shown(folder.path()))});
  }

  // The name under which the held file stands in the folder, if any.
  static std::optional<std::string> held_in(const platform::anchored::Folder& folder, const files::OpenedFile& held) {
    auto name = folder.name_of(held.info.identity);
    return name ? *name : std::nullopt;
  }

  // Renames `from` back to `to` in the folder without replacing anything; flushes the folder.
  static bool put_back(const platform::anchored::Folder& folder, const fs::path& from, const fs::path& to) {
    auto back = files::rename_no_replace_at(folder.fd(), from, folder.fd(), to, files::WithoutNoReplace::Fail);
    (void)folder.sync();
    return back.has_value();
  }

  // Files an interrupted purge withdrew to private names go back under the recovery name
  // while it is vacant, so that the record is settled from what stands there. Any left (the
  // name is taken) make the record stale, with their places named; nothing is deleted then.
  TextResult<void> return_withdrawn(const CleanupActionRecord& record) {
    auto placed = open_placed(fs::path(record.recovery_path));
    if (!placed) return {};  // no folder, nothing withdrawn into it; the checks below say more
    auto names = placed->folder.names_starting_with(kWithdrawnPrefix);
    if (!names) return std::unexpected(fmt::format("recovery file unavailable: {}", os_text(names.error())));
    std::vector<std::string> left;
    for (const std::string& name : *names) {
      auto taken = placed->folder.holds(placed->name);
      if (taken && !*taken && put_back(placed->folder, name, placed->name)) continue;
      left.push_back(shown(placed->folder.path() / name));
    }
    if (left.empty()) return {};
    return std::unexpected(fmt::format(
        "an interrupted purge left {} under a private name and the recovery file's name is taken; nothing was deleted",
        fmt::join(left, ", ")));
  }

  CleanupExecutionReport& journal_;
  const fs::path& path_;
  CleanupPurgeReport report_;
  std::vector<Intent> intents_;
};

}  // namespace

Result<void> CleanupPurgeReport::serialize(json::Sink& sink) const {
  return write_pretty_report(sink, *this);
}

Result<std::string> purge_report_to_pretty(const CleanupPurgeReport& report) {
  return pretty_report_text(report);
}

std::optional<std::string> revalidate_purge(const CleanupActionRecord& record, std::string_view plan_id,
                                            std::span<const std::string> scope_roots) {
  if (auto valid = validate_candidate_id(record.candidate_id); !valid) return valid.error().display();
  if (files::stat_follow(fs::path(record.source_path))) {
    return "original path is occupied; permanent deletion requires review";
  }
  const fs::path recovery(record.recovery_path);
  const fs::path candidate_folder = recovery.parent_path();
  if (candidate_folder.empty() || candidate_folder == recovery || !recovery.has_filename()) {
    return "recovery path has no candidate directory";
  }
  const fs::path plan_folder = candidate_folder.parent_path();
  if (plan_folder.empty() || plan_folder == candidate_folder) return "recovery path has no plan directory";
  if (folder_name(candidate_folder) != record.candidate_id || folder_name(plan_folder) != plan_id) {
    return "recovery path does not match plan/candidate containment";
  }
  if (!is_plain_absolute_path(record.recovery_path) || !is_plain_absolute_path(record.source_path)) {
    return "recovery path is not a plain absolute path";
  }
  const std::vector<fs::path> roots(scope_roots.begin(), scope_roots.end());
  if (is_protected_recovery_path(recovery, fs::path(record.source_path), roots)) {
    return "recovery path is protected; permanent deletion refused";
  }
  auto info = files::stat_no_follow(recovery);
  if (!info) return fmt::format("recovery file unavailable: {}", os_text(info.error()));
  if (info->kind == files::FileKind::Directory || info->kind == files::FileKind::Symlink) {
    return "recovery item is not a regular file";
  }
  if (info->size != record.logical_bytes || info->size != record.allocated_bytes ||
      identity_text(*info) != record.physical_identity) {
    return "recovery metadata or physical identity changed";
  }
  if (auto open = require_no_open_descriptor(recovery)) return open;
  auto digest = hash_regular_file(recovery);
  if (!digest) return fmt::format("recovery hash failed: {}", digest.error().display());
  if (digest->info.identity != info->identity) return "recovery metadata or physical identity changed";
  if (digest->sha256 != record.content_sha256) return "recovery content changed; permanent deletion skipped";
  return std::nullopt;
}

std::optional<std::string> require_no_open_descriptor(const fs::path& path) {
  const open_files::OpenFileCheck check = open_files::probe_open_file(path);
  switch (check.state) {
    case open_files::OpenFileState::NotDetected: return std::nullopt;
    case open_files::OpenFileState::Open:
      return fmt::format("{} skipped because the file is open: {} ({})", "permanent purge", check.detail,
                         check.provider);
    default:
      return fmt::format("{} skipped because open-file state is unknown: {} ({})", "permanent purge", check.detail,
                         check.provider);
  }
}

std::optional<uint64_t> total_available_space(std::span<const fs::path> paths) {
  if (paths.empty()) return std::nullopt;
  auto volumes = platform::volumes::list_volumes();
  if (!volumes) return std::nullopt;
  return total_available_space(paths, *volumes);
}

std::optional<uint64_t> total_available_space(std::span<const fs::path> paths,
                                              std::span<const platform::volumes::MountedVolume> volumes) {
  std::map<std::string, uint64_t> chosen;
  for (const fs::path& path : paths) {
    const platform::volumes::MountedVolume* best = nullptr;
    size_t best_depth = 0;
    for (const auto& volume : volumes) {
      if (!path_starts_with(path, volume.mount_point)) continue;
      const size_t depth = component_count(volume.mount_point);
      if (best == nullptr || depth >= best_depth) {
        best = &volume;
        best_depth = depth;
      }
    }
    if (best != nullptr) chosen.insert_or_assign(best->mount_point.native(), best->available_bytes);
  }
  if (chosen.empty()) return std::nullopt;
  uint64_t total = 0;
  for (const auto& [mount, available] : chosen) total = saturating_add(total, available);
  return total;
}

Result<CleanupPurgeReport> purge_cleanup_execution(CleanupExecutionReport& journal, std::string_view token,
                                                   bool acknowledge_permanent_delete, const fs::path& journal_path) {
  if (auto verified = verify_execution(journal); !verified) return verified.error();
  if (!acknowledge_permanent_delete || token.empty() || token != journal.purge_token) {
    return KelvanorError::Config(
        "purge requires the exact token and explicit permanent-delete acknowledgement; no files changed");
  }
  const auto available_at = platform::time::parse_rfc3339(journal.purge_available_at);
  if (!available_at || platform::time::now() < *available_at) {
    return KelvanorError::Config(
        fmt::format("recovery retention is active until {}; no files changed", journal.purge_available_at));
  }
  return PurgeRun(journal, journal_path).run();
}

}  // namespace kelvanor::disk_analyzer::cleanup
