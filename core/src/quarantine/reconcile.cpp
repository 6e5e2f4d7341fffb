#include "quarantine/reconcile.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "platform/anchored.hpp"
#include "platform/files.hpp"
#include "platform/uuid.hpp"
#include "base/utf8.hpp"
#include "quarantine/faults.hpp"
#include "quarantine/journal.hpp"
#include "quarantine/metadata.hpp"
#include "quarantine/store_files.hpp"

namespace kelvanor::common::json {

template <>
struct Record<quarantine::manager::QuarantineReconciliationIssue> {
  using I = quarantine::manager::QuarantineReconciliationIssue;
  static constexpr std::string_view name = "QuarantineReconciliationIssue";
  static constexpr auto fields = std::tuple{required("item_id", &I::item_id), required("location", &I::location),
                                            required("state", &I::state), required("detail", &I::detail)};
};

template <>
struct Record<quarantine::manager::QuarantineReconciliationReport> {
  using R = quarantine::manager::QuarantineReconciliationReport;
  static constexpr std::string_view name = "QuarantineReconciliationReport";
  static constexpr auto fields = std::tuple{required("schema_version", &R::schema_version),
                                            required("report_type", &R::report_type),
                                            required("read_only", &R::read_only),
                                            required("inspected_entries", &R::inspected_entries),
                                            required("committed_entries", &R::committed_entries),
                                            required("legacy_unjournaled_entries", &R::legacy_unjournaled_entries),
                                            required("reconcile_required_entries", &R::reconcile_required_entries),
                                            required("corrupt_entries", &R::corrupt_entries),
                                            required("repaired_entries", &R::repaired_entries),
                                            required("issues", &R::issues)};
};

}  // namespace kelvanor::common::json

namespace kelvanor::quarantine::manager {

namespace files = platform::files;
namespace json = common::json;
using common::error::IoError;
using State = QuarantineTransactionState;

namespace {

constexpr std::string_view kIntegrityFailed = "Recovery artifact or metadata failed integrity validation";

// Whether the folder's metadata and recovery copy agree with its last event. Any failure,
// an I/O error included, is a failed test, never the end of the walk.
bool integrity_holds(const fs::path& folder, const std::string& id, const QuarantineJournalEvent& last) {
  auto expected = normalize_sha256(last.expected_sha256);
  if (!expected) return false;
  auto text = read_private_text(folder / kMetadataName);
  if (!text) return false;
  auto metadata = parse_metadata(*text);
  if (!metadata) return false;
  if (metadata_string(*metadata, "item_id") != id) return false;
  if (metadata_source_path(*metadata) != last.source_path) return false;
  const std::optional<std::string> original_hash = metadata_string(*metadata, "original_hash");
  if (!original_hash) return false;
  auto recorded = normalize_sha256(*original_hash);
  if (!recorded || *recorded != *expected) return false;
  auto digest = sha256_file(folder / kRecoveryCopyName);
  return digest && *digest == *expected;
}

class Walk {
 public:
  Walk(const fs::path& root, bool repair) : root_(root), repair_(repair) { report_.read_only = !repair; }

  Result<QuarantineReconciliationReport> run() {
    if (!files::stat_follow(root_)) return report_;
    auto listing = files::list_folder(root_);
    if (!listing) return listing.error();
    for (const auto& listed : *listing) {
      const fs::path folder = root_ / listed.name;
      auto own = files::stat_no_follow(folder);
      if (!own) return own.error();
      if (own->kind != files::FileKind::Directory) continue;
      if (auto done = entry(folder); !done) return done.error();
    }
    return report_;
  }

 private:
  void issue(const std::string& id, std::string_view location, std::string_view state, std::string detail) {
    report_.issues.push_back({id, std::string(location), std::string(state), std::move(detail)});
  }

  Result<void> entry(const fs::path& folder) {
    const std::string name = platform::utf8::path_to_utf8_lossy(folder.filename());
    const bool staging = name.size() >= 9 && name.front() == '.' && name.ends_with(kStagingSuffix);
    const std::string id = staging ? name.substr(1, name.size() - 1 - kStagingSuffix.size()) : name;
    const std::string_view location = staging ? "staging" : "published";
    ++report_.inspected_entries;

    if (!is_valid_item_id(id)) {
      ++report_.corrupt_entries;
      issue(id, location, "corrupt", "Directory name is not a valid quarantine item ID");
      return ok();
    }
    auto read = journal_events(folder);
    if (!read) {
      ++report_.corrupt_entries;
      issue(id, location, "corrupt", read.error().display());
      return ok();
    }
    if (read->empty()) {
      auto metadata = files::stat_follow(folder / kMetadataName);
      if (!staging && metadata && metadata->is_regular()) {
        ++report_.legacy_unjournaled_entries;
      } else {
        ++report_.corrupt_entries;
        issue(id, location, "corrupt", "Entry has no durable transaction journal");
      }
      return ok();
    }
    const std::vector<QuarantineJournalEvent> events = std::move(*read);
    QuarantineJournalEvent last = events.back();

    // A restore that journaled its verified, durable destination was cut short while its
    // item folder was being removed. What is left (possibly without its metadata or copy)
    // would fail every later listing and could never be settled; with the destination still
    // holding the recorded bytes, finishing the removal loses nothing.
    if (repair_ && !staging && last.state == State::Restored) {
      auto restored = regular_file_matches(fs::path(last.source_path), last.expected_sha256);
      if (!restored) return restored.error();
      if (*restored) {
        if (auto removed = remove_item_folder(folder); !removed) return removed.error();
        if (auto synced = files::sync_directory(root_); !synced) return synced.error();
        ++report_.repaired_entries;
        return ok();
      }
    }

    // A staging folder never had its source removed: an interrupted one is kept for a
    // decision. Once parked, it goes through the integrity test like every other folder.
    if (staging && (last.state == State::Intent || last.state == State::Staged)) {
      if (repair_) {
        auto parked = append(folder, id, last, State::ReconcileRequired,
                             "Interrupted staging transaction was preserved; source was not removed");
        if (!parked) return parked.error();
        last = std::move(*parked);
        ++report_.repaired_entries;
      }
      ++report_.reconcile_required_entries;
      issue(id, location, state_json_name(last.state), last.detail);
      return ok();
    }

    if (!integrity_holds(folder, id, last)) {
      State state = last.state;
      if (repair_ && state != State::Corrupt) {
        // Attempted once; the entry is reported corrupt whether or not the mark was written.
        if (auto marked = append(folder, id, last, State::Corrupt, kIntegrityFailed); marked) {
          ++report_.repaired_entries;
          state = State::Corrupt;
        } else {
          common::log::warn("kelvanor::quarantine::manager", "Quarantine entry {} could not be marked corrupt: {}", id,
                            marked.error().display());
        }
      }
      ++report_.corrupt_entries;
      issue(id, location, state_json_name(state), std::string(kIntegrityFailed));
      return ok();
    }

    if (repair_) {
      const bool restore_interrupted = !staging && interrupted_restore(events);
      // Swept while the store still holds the verified copy, before the repair may remove it.
      std::vector<std::string> leftovers;
      if (restore_interrupted) {
        auto swept = sweep_restore_copies(last);
        if (!swept) return swept.error();
        leftovers = std::move(*swept);
      }
      auto repaired = repair(folder, id, staging, restore_interrupted, last);
      if (!repaired) return repaired.error();
      for (std::string& note : leftovers) issue(id, location, state_json_name(last.state), std::move(note));
      if (*repaired == Repair::FolderRemoved) return ok();
    }
    switch (last.state) {
      case State::Committed: ++report_.committed_entries; break;
      case State::Corrupt: ++report_.corrupt_entries; break;
      default:
        ++report_.reconcile_required_entries;
        issue(id, location, state_json_name(last.state), last.detail);
        break;
    }
    return ok();
  }

  // Appends to the folder's journal with the last event's path and digest.
  Result<QuarantineJournalEvent> append(const fs::path& folder, const std::string& id,
                                        const QuarantineJournalEvent& last, State state, std::string_view detail) {
    return append_journal_event(folder, id, state, fs::path(last.source_path), last.expected_sha256, detail);
  }

  // Whether the journal ends in a restore that did not finish: restore_intent, or parked
  // right after it.
  static bool interrupted_restore(const std::vector<QuarantineJournalEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->state == State::ReconcileRequired) continue;
      return it->state == State::RestoreIntent;
    }
    return false;
  }

  // A restore cut short after it began its temporary copy leaves ".kelvanor-restore-<uuid>"
  // beside the destination: the detected bytes once more, hidden in the user's folder, where
  // the next scan finds them again. Those that hold exactly the item's bytes (which the store
  // still holds, verified) are removed; everything else under such a name, a partial copy
  // included, cannot be told from the user's own file and stays. The destination's own name
  // is never one of them, even when it has that form (a file quarantined under such a name):
  // what stands there is the restored file, which the repair then settles. Returns one note
  // for the report per name it removed or left.
  Result<std::vector<std::string>> sweep_restore_copies(const QuarantineJournalEvent& intent) {
    std::vector<std::string> notes;
    auto expected = normalize_sha256(intent.expected_sha256);
    if (!expected) return notes;
    const fs::path destination(intent.source_path);
    // The restore wrote only in a folder it reached without links; a folder that is gone, or
    // now lies behind a link, holds nothing it wrote.
    auto folder = platform::anchored::Folder::open(destination.parent_path());
    if (!folder) {
      const KelvanorError& error = folder.error();
      if (files::is_not_found(error) || files::has_os_error(error, ENOTDIR) || files::is_link_on_path(error)) {
        return notes;
      }
      return error;
    }
    auto names = folder->names_starting_with(kRestoreTempPrefix);
    if (!names) return names.error();

    bool removed_any = false;
    for (const std::string& name : *names) {
      if (!is_restore_copy_name(name) || fs::path(name) == destination.filename()) continue;
      const std::string shown = display_path(folder->path() / name);
      auto own = folder->entry(name);
      if (!own || !own->is_regular()) continue;  // gone, a link, a folder: not a copy it wrote
      auto opened = folder->open_regular(name);
      if (!opened) {
        if (files::is_not_found(opened.error())) continue;
        notes.push_back(fmt::format("Temporary restore file could not be examined and was left in place: {}: {}", shown,
                                    opened.error().display()));
        continue;
      }
      auto digest = sha256_open_file(opened->fd.get());
      if (!digest || *digest != *expected) {
        notes.push_back(fmt::format(
            "Temporary restore file does not hold the quarantined file and was left in place: {}", shown));
        continue;
      }
      // The name must still lead to the copy examined, right before it is removed.
      auto now = folder->entry(name);
      if (!now || now->identity != opened->info.identity) continue;  // moved on; what has the name is not ours
      auto before = files::stat_fd(opened->fd.get());
      if (!before) return before.error();
      (void)KELVANOR_FAULT(faults::Point::RestoreCopyExamined);  // a point to stop at only
      if (auto removed = folder->remove(name); !removed) return removed.error();
      removed_any = true;
      // Another process may exchange the name for another file's between the look and the
      // removal, which then takes that file: decided from the copy held open, never from the
      // name, only a copy that lost a link was removed.
      auto after = files::stat_fd(opened->fd.get());
      if (after && after->link_count + 1 == before->link_count) {
        notes.push_back(fmt::format("Removed a temporary restore copy of the quarantined file: {}", shown));
        continue;
      }
      auto moved = folder->name_of(opened->info.identity);
      notes.push_back(moved && *moved ? fmt::format("Another file was removed in place of a temporary restore copy, "
                                                    "which was not removed and is now at {}",
                                                    display_path(folder->path() / **moved))
                                      : fmt::format("Another file was removed in place of a temporary restore copy, "
                                                    "which was not removed and is no longer in {}",
                                                    display_path(folder->path())));
    }
    if (removed_any) {
      if (auto synced = folder->sync(); !synced) return synced.error();
    }
    return notes;
  }

  // ".kelvanor-restore-" and a UUID in the form the restore writes.
  static bool is_restore_copy_name(std::string_view name) {
    if (!name.starts_with(kRestoreTempPrefix)) return false;
    const std::string_view rest = name.substr(kRestoreTempPrefix.size());
    const auto uuid = platform::uuid::parse(rest);
    return uuid && uuid->to_string() == rest;
  }

  enum class Repair { Kept, Appended, FolderRemoved };

  // The repair table for a folder whose integrity test passed; `last` follows the appends.
  Result<Repair> repair(const fs::path& folder, const std::string& id, bool staging, bool restore_interrupted,
                        QuarantineJournalEvent& last) {
    std::vector<std::pair<State, std::string_view>> steps;
    const fs::path source(last.source_path);
    if (staging) {
      if (last.state != State::ReconcileRequired && last.state != State::Corrupt) {
        steps.emplace_back(State::ReconcileRequired, "Interrupted staging transaction was preserved for manual review");
      }
    } else if (last.state == State::Verified) {
      auto present = path_entry_exists(source);
      if (!present) return present.error();
      if (*present) {
        steps.emplace_back(State::ReconcileRequired,
                           "Both source and verified recovery copy exist; no file was removed");
      } else {
        steps.emplace_back(State::SourceRemoved, "Reconciliation confirmed the original path is absent");
        steps.emplace_back(State::Committed, "Recovered an interrupted commit after source removal");
      }
    } else if (last.state == State::SourceRemoved) {
      steps.emplace_back(State::Committed, "Recovered an interrupted commit");
    } else if (restore_interrupted && (last.state == State::RestoreIntent || last.state == State::ReconcileRequired)) {
      // Cut short before its destination was written (a full disk, a kill): the item is
      // whole and nothing is at the destination, so it can simply be restored again.
      auto occupied = path_entry_exists(source);
      if (!occupied) return occupied.error();
      if (!*occupied) {
        steps.emplace_back(State::Committed,
                           "Interrupted restore left the destination absent; the item can be restored again");
      }
    }
    if (steps.empty() && last.state == State::RestoreIntent) {
      auto restored = regular_file_matches(source, last.expected_sha256);
      if (!restored) return restored.error();
      if (*restored) {
        auto event = append(folder, id, last, State::Restored, "Reconciliation confirmed the restored destination");
        if (!event) return event.error();
        last = std::move(*event);
        if (auto removed = remove_item_folder(folder); !removed) return removed.error();
        if (auto synced = files::sync_directory(root_); !synced) return synced.error();
        ++report_.repaired_entries;
        return Repair::FolderRemoved;
      }
      steps.emplace_back(State::ReconcileRequired, "Restore intent could not be completed without a user decision");
    }
    if (steps.empty()) return Repair::Kept;
    for (const auto& [state, detail] : steps) {
      auto event = append(folder, id, last, state, detail);
      if (!event) return event.error();
      last = std::move(*event);
    }
    ++report_.repaired_entries;
    return Repair::Appended;
  }

  const fs::path& root_;
  bool repair_;
  QuarantineReconciliationReport report_;
};

}  // namespace

Result<std::string> reconciliation_report_json(const QuarantineReconciliationReport& report) {
  auto text = json::to_compact(report);
  if (!text) return KelvanorError::Parse(text.error().to_string());
  return std::move(*text);
}

Result<QuarantineReconciliationReport> run_reconciliation(const fs::path& root, bool repair) {
  return Walk(root, repair).run();
}

}  // namespace kelvanor::quarantine::manager
