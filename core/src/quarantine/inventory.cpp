/*
 * Reports and removes what the quarantine store root holds. list_items walks the root and skips
 * dot-named and non-directory entries. It passes each item folder to list_one, which checks the
 * metadata, recomputes the recovery copy's digest and reads the latest journal event.
 * item_condition then turns that state and the digest result into the three status words added to
 * the listed object. Deletion, purge and size each reread the root and share no state with one
 * another. Removals flush the root afterwards so the removal is made durable.
 */
#include "quarantine/inventory.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "base/utf8.hpp"
#include "quarantine/journal.hpp"
#include "quarantine/metadata.hpp"
#include "quarantine/store_files.hpp"

namespace kelvanor::quarantine::manager {

namespace files = platform::files;
using common::error::IoError;
using State = QuarantineTransactionState;

namespace {

// The listed object of one published folder.
Result<nlohmann::json> list_one(const fs::path& folder, const std::string& id) {
  // The metadata is stat'ed with links followed, so a link to a regular file is accepted, while a
  // missing or unreadable entry is reported as no metadata.
  const fs::path metadata_path = folder / kMetadataName;
  auto metadata_info = files::stat_follow(metadata_path);
  if (!metadata_info || !metadata_info->is_regular()) {
    return KelvanorError::Quarantine(fmt::format("Quarantine entry {} has no metadata", id));
  }
  auto text = read_private_text(metadata_path);
  if (!text) return text.error();
  auto metadata = parse_metadata(*text);
  if (!metadata) {
    return KelvanorError::Quarantine(fmt::format("Invalid metadata for quarantine entry {}: {}", id, metadata.error()));
  }
  // Fields are read by key and the listed object is built on this value, so arrays and scalars are
  // rejected here.
  if (!metadata->is_object()) {
    return KelvanorError::Quarantine(fmt::format("Metadata for quarantine entry {} is not an object", id));
  }
  const std::optional<std::string> original_hash = metadata_string(*metadata, "original_hash");
  if (!original_hash) return KelvanorError::Quarantine(fmt::format("Quarantine entry {} has no recorded hash", id));
  // The recorded hash is normalized before it is compared with the recomputed digest and with the
  // journal's hash, which append_journal_event also stores normalized.
  auto expected = normalize_sha256(*original_hash);
  if (!expected) return expected.error();
  // A failed digest, for example when the recovery copy cannot be read, fails the whole listing
  // rather than marking this item corrupt.
  auto digest = sha256_file(folder / kRecoveryCopyName);
  if (!digest) return digest.error();
  auto last = latest_journal_event(folder);
  if (!last) return last.error();

  // This stays empty for an item with no journal folder, which item_condition reports as
  // legacy_unjournaled.
  std::optional<State> last_state;
  if (*last) {
    const QuarantineJournalEvent& event = **last;
    const std::optional<std::string> source_path = metadata_source_path(*metadata);
    // A journal that names another id, hash or source path makes the item unlistable rather than
    // lending it a state.
    if (event.item_id != id || event.expected_sha256 != *expected || !source_path ||
        *source_path != event.source_path) {
      return KelvanorError::Quarantine(fmt::format("Journal mismatch for quarantine entry {}", id));
    }
    last_state = event.state;
  }
  const ItemCondition condition = item_condition(last_state, *digest == *expected);
  // The metadata keys are kept as they are. The four keys added below overwrite any keys of the
  // same names that came from the metadata.
  nlohmann::json item = std::move(*metadata);
  item["id"] = id;
  item["transaction_state"] = condition.transaction_state;
  item["integrity_state"] = condition.integrity_state;
  item["recovery_action"] = condition.recovery_action;
  return item;
}

// Any successful stat counts, even when the root is a file; list_folder then reports the error.
bool root_readable(const fs::path& root) { return files::stat_follow(root).has_value(); }

// Delete may run on a root that is missing or is not a folder; flushing is skipped there instead
// of failing.
Result<void> sync_root_if_directory(const fs::path& root) {
  auto info = files::stat_follow(root);
  if (!info || info->kind != files::FileKind::Directory) return ok();
  return files::sync_directory(root);
}

}  // namespace

ItemCondition item_condition(std::optional<State> last_state, bool digest_matches) {
  // A digest mismatch outranks the journal: a last state of Committed with a bad digest still
  // gives corrupt / corrupt / manual_review_only.
  if (!digest_matches) return {"corrupt", "corrupt", "manual_review_only"};
  if (!last_state) return {"legacy_unjournaled", "verified", "restore_or_delete_after_integrity_check"};
  switch (*last_state) {
    case State::Committed: return {"committed", "verified", "restore_or_delete"};
    case State::Corrupt: return {"corrupt", "verified", "manual_review_only"};
    // Every other state is reported under its JSON word. For example, Staged gives "staged",
    // "verified", "run_reconciliation", and so do ReconcileRequired, RestoreIntent and Restored
    // under their own words.
    default: return {state_json_name(*last_state), "verified", "run_reconciliation"};
  }
}

Result<std::vector<nlohmann::json>> list_items(const fs::path& root) {
  std::vector<nlohmann::json> items;
  if (!root_readable(root)) return items;
  auto listing = files::list_folder(root);
  if (!listing) return listing.error();
  for (const auto& listed : *listing) {
    const fs::path entry = root / listed.name;
    const std::string name = platform::utf8::to_lossy(listed.name);
    // Dot-named entries, such as the ".id-staging" folders, are not published items.
    if (!name.empty() && name.front() == '.') continue;
    // The entry's own type is checked, so a link to a directory is skipped rather than listed.
    auto own = files::stat_no_follow(entry);
    if (!own) return own.error();
    if (own->kind != files::FileKind::Directory) continue;
    // A directory whose name fails id validation fails the whole listing instead of being skipped.
    if (auto valid = validate_item_id(name); !valid) return valid.error();
    auto item = list_one(entry, name);
    if (!item) return item.error();
    items.push_back(std::move(*item));
  }
  return items;
}

Result<void> delete_store_item(const fs::path& root, std::string_view item_id) {
  if (auto valid = validate_item_id(item_id); !valid) return valid;
  const fs::path item_folder = root / item_id;
  const fs::path staging = root / staging_folder_name(item_id);
  // The published folder is tried first, and staging only when no published folder exists. When
  // neither exists, only the root flush below happens.
  if (files::stat_follow(item_folder)) {
    if (auto removed = remove_tree(item_folder); !removed) return removed;
  } else if (files::stat_follow(staging)) {
    if (auto removed = remove_tree(staging); !removed) return removed;
  }
  return sync_root_if_directory(root);
}

Result<void> purge_store(const fs::path& root) {
  if (!root_readable(root)) return ok();
  auto listing = files::list_folder(root);
  if (!listing) return listing.error();
  for (const auto& listed : *listing) {
    const fs::path entry = root / listed.name;
    auto info = files::stat_follow(entry);
    // Entries that are not directories, and links whose target cannot be stat'ed, are left in
    // place.
    if (!info || info->kind != files::FileKind::Directory) continue;
    if (auto removed = remove_tree(entry); !removed) return removed;
  }
  // Unlike delete, a failed flush is returned here, because the root was just listed as a folder.
  return files::sync_directory(root);
}

Result<uint64_t> store_total_size(const fs::path& root) {
  if (!root_readable(root)) return uint64_t{0};
  uint64_t total = 0;
  auto listing = files::list_folder(root);
  if (!listing) return listing.error();
  for (const auto& listed : *listing) {
    // Every entry is probed, including staging folders and plain files. A path under a file fails
    // its stat and adds 0.
    auto info = files::stat_follow(root / listed.name / kRecoveryCopyName);
    const uint64_t size = info ? info->size : 0;
    // The addition saturates: a running total of UINT64_MAX-10 plus a size of 20 yields UINT64_MAX
    // instead of wrapping.
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  return total;
}

}  // namespace kelvanor::quarantine::manager
