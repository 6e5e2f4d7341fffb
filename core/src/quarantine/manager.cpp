#include "quarantine/manager.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"
#include "quarantine/faults.hpp"
#include "quarantine/inventory.hpp"

namespace kelvanor::quarantine::manager {

namespace files = platform::files;
using common::error::IoError;
using State = QuarantineTransactionState;

namespace {

constexpr std::string_view kLogTarget = "kelvanor::quarantine::manager";

uint64_t unix_seconds_now() {
  const int64_t seconds = platform::time::now().seconds;
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

Result<void> hash_must_match(const fs::path& path, const std::string& expected, std::string_view refusal) {
  auto actual = sha256_file(path);
  if (!actual) return actual.error();
  if (*actual != expected) return KelvanorError::Quarantine(std::string(refusal));
  return ok();
}

}  // namespace

Quarantine::Quarantine(fs::path root) : root_(std::move(root)) {
  (void)files::create_directories(root_);  // a failure shows in the operations that need the root
}

// ---- Quarantine ----------------------------------------------------------------------------

Result<std::string> Quarantine::quarantine_file(const common::types::ScanResult& result) {
  if (result.threats.empty()) return KelvanorError::Quarantine("No threat in scan result");
  const common::types::Threat& threat = result.threats.front();
  const fs::path source(result.file_path);

  auto source_info = files::stat_no_follow(source);
  if (!source_info) return source_info.error();
  if (!source_info->is_regular()) {
    return KelvanorError::Quarantine(
        fmt::format("Refusing to quarantine a non-regular or symbolic-link file: {}", display_path(source)));
  }
  auto resolved = platform::paths::canonicalize(source);
  if (!resolved) return resolved.error();
  const fs::path canonical = std::move(*resolved);
  // The canonical path is the restore destination and is journaled as text; a name that is
  // not UTF-8 could not be written back byte for byte, so such a file stays where it is.
  const std::optional<std::string> canonical_text = platform::utf8::path_to_utf8(canonical);
  if (!canonical_text) {
    return KelvanorError::Quarantine(
        fmt::format("Refusing to quarantine a file whose path is not valid Unicode; original was not removed: {}",
                    display_path(canonical)));
  }

  // From here the source is reached only through its folder, opened without passing a link
  // and held open, and through the one descriptor of the file itself: a folder on the way
  // swapped for a link afterwards cannot lead the copy or the removal to another file.
  const std::string source_name = canonical.filename().native();
  auto folder = files::Folder::open(canonical.parent_path());
  if (!folder) return folder.error();
  auto opened = folder->open_regular(source_name);
  if (!opened) {
    if (files::has_os_error(opened.error(), ENOENT)) return opened.error();
    return KelvanorError::Quarantine(
        fmt::format("Refusing to quarantine a non-regular or symbolic-link file: {}", display_path(source)));
  }
  const int source_fd = opened->fd.get();
  const files::FileIdentity copied_file = opened->info.identity;
  const auto identity_of = [](const files::FileInfo& info) {
    SourceIdentity identity;
    identity.size = info.size;
    if (info.modified_seconds >= 0) identity.modified = SourceIdentity::Time{info.modified_seconds, info.modified_nanos};
    return identity;
  };
  const SourceIdentity identity = identity_of(opened->info);
  // The name the scan reported must be the file that is copied and later removed.
  if (source_info->identity != copied_file) {
    return KelvanorError::Quarantine("File changed after scanning; original was not removed");
  }

  auto expected = normalize_sha256(result.hash);
  if (!expected) return expected.error();
  const auto source_must_match = [&](std::string_view refusal) -> Result<void> {
    auto actual = sha256_open_file(source_fd);
    if (!actual) return actual.error();
    if (*actual != *expected) return KelvanorError::Quarantine(std::string(refusal));
    return ok();
  };
  if (auto same = source_must_match("File changed after scanning; original was not removed"); !same) {
    return same.error();
  }

  if (auto created = files::create_directories(root_); !created) return created.error();
  const std::string item_id = std::string(kItemPrefix) + platform::uuid::new_v4().to_string();
  const fs::path item_folder = root_ / item_id;
  const fs::path staging = root_ / staging_folder_name(item_id);

  if (auto created = files::create_directory(staging); !created) return created.error();
  if (const int code = KELVANOR_FAULT(faults::Point::StagingCreated)) return KelvanorError::from_errno(code);
  if (auto synced = files::sync_directory(root_); !synced) return synced.error();

  auto append = [&](const fs::path& item, State state, std::string_view detail) -> Result<void> {
    auto event = append_journal_event(item, item_id, state, canonical, *expected, detail);
    if (!event) return event.error();
    return ok();
  };

  // Everything up to publication happens in the staging folder; a failure removes it and
  // leaves the source untouched.
  auto stage_and_publish = [&]() -> Result<void> {
    if (auto r = append(staging, State::Intent, "Quarantine transaction created before copying source data"); !r)
      return r;
    const fs::path staged_copy = staging / kRecoveryCopyName;
    auto out = files::create_new(staged_copy, 0600);
    if (!out) return out.error();
    if (auto r = copy_open_file(source_fd, std::move(*out)); !r) return r;
    if (auto r = append(staging, State::Staged, "Private recovery copy was flushed to storage"); !r) return r;
    if (auto r = hash_must_match(staged_copy, *expected, "Quarantine copy did not match the scanned file"); !r)
      return r;

    ItemMetadataFacts facts;
    facts.item_id = item_id;
    facts.original_path = result.file_path;
    facts.original_hash = *expected;
    facts.restoration_path = *canonical_text;
    facts.file_size = source_info->size;
    facts.quarantined_at = unix_seconds_now();
    if (auto r = write_private_metadata(staging / kMetadataName, build_item_metadata(threat, facts)); !r) return r;
    if (const int code = KELVANOR_FAULT(faults::Point::MetadataWritten)) return KelvanorError::from_errno(code);
    if (auto r = files::sync_directory(staging); !r) return r;
    if (auto r = append(staging, State::Verified, "Recovery copy and metadata passed integrity verification"); !r) {
      return r;
    }

    // The name must still lead to the copied file, unchanged.
    constexpr std::string_view kChanged = "File changed while it was being quarantined; original was not removed";
    auto again = folder->stat(source_name);
    if (!again) return again.error();
    if (!again->is_regular() || again->identity != copied_file || !(identity_of(*again) == identity)) {
      return KelvanorError::Quarantine(std::string(kChanged));
    }
    if (auto r = source_must_match(kChanged); !r) return r;

    if (const int code = KELVANOR_FAULT(faults::Point::BeforePublish)) return KelvanorError::from_errno(code);
    // Never onto an existing name: a folder already there keeps its contents.
    return files::rename_no_replace(staging, item_folder, files::WithoutNoReplace::LinkThenUnlink);
  };
  if (auto published = stage_and_publish(); !published) {
    if (auto removed = remove_tree(staging); !removed) {
      common::log::warn(kLogTarget, "The staging folder {} could not be removed: {}", display_path(staging),
                        removed.error().display());
    }
    (void)files::sync_directory(root_);
    return published.error();
  }

  // Published: from here on nothing is undone; the item keeps the last event written and
  // reconciliation settles it from whether the source still exists.
  if (const int code = KELVANOR_FAULT(faults::Point::Published)) return KelvanorError::from_errno(code);
  if (auto synced = files::sync_directory(root_); !synced) return synced.error();
  if (const int code = KELVANOR_FAULT(faults::Point::BeforeSourceRemoval)) return KelvanorError::from_errno(code);
  // Only the file that was copied is removed, and only in the folder it was found in.
  auto removed = folder->remove_file_if(source_name, copied_file);
  if (!removed) return removed.error();
  if (!*removed) {
    return KelvanorError::Quarantine(fmt::format(
        "File was replaced before it could be removed; original was not removed: {}", display_path(canonical)));
  }
  if (const int code = KELVANOR_FAULT(faults::Point::SourceRemoved)) return KelvanorError::from_errno(code);
  if (auto synced = folder->sync(); !synced) return synced.error();
  if (auto r = append(item_folder, State::SourceRemoved,
                      "Original directory entry was removed after recovery copy publication");
      !r) {
    return r.error();
  }
  if (auto r = append(item_folder, State::Committed, "Quarantine transaction committed"); !r) return r.error();
  return item_id;
}

// ---- Restore -------------------------------------------------------------------------------

Result<void> Quarantine::restore_file(std::string_view item_id) {
  if (auto valid = validate_item_id(item_id); !valid) return valid;
  const fs::path item_folder = root_ / item_id;
  const fs::path metadata_path = item_folder / kMetadataName;
  if (!files::stat_follow(metadata_path)) {
    return KelvanorError::NotFound(fmt::format("Quarantine entry not found: {}", item_id));
  }
  auto text = read_private_text(metadata_path);
  if (!text) return text.error();
  auto metadata = parse_metadata(*text);
  if (!metadata) return KelvanorError::Quarantine(metadata.error());

  const std::optional<std::string> original_path = metadata_string(*metadata, "original_path");
  if (!original_path) return KelvanorError::Quarantine("Invalid meta: missing original_path");
  const std::optional<std::string> original_hash = metadata_string(*metadata, "original_hash");
  if (!original_hash) return KelvanorError::Quarantine("Invalid meta: missing original_hash");
  auto expected = normalize_sha256(*original_hash);
  if (!expected) return expected.error();

  auto last = latest_journal_event(item_folder);
  if (!last) return last.error();
  if (*last) {
    const QuarantineJournalEvent& event = **last;
    const std::optional<std::string> recorded_path = metadata_source_path(*metadata);
    if (event.item_id != item_id || event.expected_sha256 != *expected || !recorded_path ||
        event.source_path != *recorded_path) {
      return KelvanorError::Quarantine("Quarantine journal does not match entry metadata");
    }
    if (event.state != State::Committed) {
      return KelvanorError::Quarantine(fmt::format(
          "Quarantine entry is in '{}' state; run reconciliation before restore", state_json_name(event.state)));
    }
  }

  const fs::path destination(metadata_string(*metadata, "restoration_path").value_or(*original_path));
  const fs::path parent = destination.parent_path();
  const std::string name = destination.filename().native();
  // The destination's folder is reached without passing a link and held open: the check that
  // the name is vacant, the temporary copy and the final rename all happen in that folder,
  // so a folder on the way swapped for a link cannot send the bytes anywhere else.
  if (parent.empty() || name.empty() || name == "." || name == "..") {
    return KelvanorError::Quarantine("Original path has no parent directory");
  }
  auto folder = files::Folder::open(parent);
  if (!folder) {
    if (files::is_link_on_path(folder.error()) || files::has_os_error(folder.error(), ENOTDIR)) {
      return KelvanorError::Quarantine(
          fmt::format("Original directory is missing, non-directory, or a symbolic link: {}", display_path(parent)));
    }
    return folder.error();
  }
  const auto refuse_occupied = [&] {
    return KelvanorError::Quarantine(fmt::format("Refusing to overwrite existing file: {}", display_path(destination)));
  };
  auto occupied = folder->contains(name);
  if (!occupied) return occupied.error();
  if (*occupied) return refuse_occupied();

  const fs::path recovery_copy = item_folder / kRecoveryCopyName;
  if (auto same = hash_must_match(recovery_copy, *expected, "Quarantined file no longer matches its recorded hash");
      !same) {
    return same.error();
  }

  auto journal = latest_journal_event(item_folder);
  if (!journal) return journal.error();
  const bool journaled = journal->has_value();
  if (journaled) {
    auto event = append_journal_event(item_folder, item_id, State::RestoreIntent, destination, *expected,
                                      "User-requested restore started; destination was confirmed absent");
    if (!event) return event.error();
  }

  const std::string temp = std::string(kRestoreTempPrefix) + platform::uuid::new_v4().to_string();
  std::optional<files::FileIdentity> temp_identity;
  auto put_back = [&]() -> Result<void> {
    auto in = open_regular_file_no_follow(recovery_copy);
    if (!in) return in.error();
    auto out = folder->create_new(temp, 0666);
    if (!out) return out.error();
    auto created = files::identity_of_fd(out->get());
    if (!created) return created.error();
    temp_identity = *created;
    // A second descriptor to read the copy back: the first is closed by the copy.
    auto reread = folder->open_regular(temp);
    if (!reread) return reread.error();
    if (reread->info.identity != *temp_identity) {
      return KelvanorError::Quarantine("Restored copy did not match the quarantined file");
    }
    if (auto r = copy_open_file(in->fd.get(), std::move(*out)); !r) return r;
    auto copied = sha256_open_file(reread->fd.get());
    if (!copied) return copied.error();
    if (*copied != *expected) return KelvanorError::Quarantine("Restored copy did not match the quarantined file");
    if (const int code = KELVANOR_FAULT(faults::Point::BeforeRestoreRename)) return KelvanorError::from_errno(code);
    // Something may have appeared at the destination since it was found absent; a plain
    // rename would silently replace it, so the move refuses an occupied name instead.
    if (auto moved = folder->rename_no_replace(temp, name); !moved) {
      if (files::is_already_exists(moved.error())) return refuse_occupied();
      return moved;
    }
    temp_identity.reset();
    if (const int code = KELVANOR_FAULT(faults::Point::RestoreRenamed)) return KelvanorError::from_errno(code);
    if (auto r = folder->sync(); !r) return r;
    if (journaled) {
      auto event = append_journal_event(item_folder, item_id, State::Restored, destination, *expected,
                                        "Restored destination was flushed and matched the recovery copy");
      if (!event) return event.error();
    }
    return ok();
  };
  if (auto restored = put_back(); !restored) {
    // Only the temporary file this restore created, and only while the name still leads to it.
    if (temp_identity) {
      if (auto removed = folder->remove_file_if(temp, *temp_identity); !removed) {
        common::log::warn(kLogTarget, "The temporary restore copy {} could not be removed: {}",
                          display_path(parent / temp), removed.error().display());
      }
    }
    return restored.error();
  }

  if (auto removed = remove_item_folder(item_folder); !removed) return removed;
  return files::sync_directory(root_);
}

// ---- Inventory and reconciliation ----------------------------------------------------------

Result<std::vector<nlohmann::json>> Quarantine::list() const { return list_items(root_); }
Result<void> Quarantine::delete_item(std::string_view item_id) { return delete_store_item(root_, item_id); }
Result<void> Quarantine::purge() { return purge_store(root_); }
Result<uint64_t> Quarantine::total_size() const { return store_total_size(root_); }

Result<QuarantineReconciliationReport> Quarantine::inspect_reconciliation() const {
  return run_reconciliation(root_, false);
}
Result<QuarantineReconciliationReport> Quarantine::reconcile() { return run_reconciliation(root_, true); }
Result<QuarantineReconciliationReport> Quarantine::reconciliation_report(bool repair) {
  return run_reconciliation(root_, repair);
}

}  // namespace kelvanor::quarantine::manager
