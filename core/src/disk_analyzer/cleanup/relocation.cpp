/*
 * Carries out cleanup's file moves and the disk checks that settle interrupted ones. open_placed
 * anchors a path as an opened folder plus one name. move_and_flush and MoveGroup::rename rename
 * between two such folders without replacing, then flush the folders, either at once or in one
 * later flush() per group. locate_held tells from a held descriptor where a moved file ended up.
 * planned_file_in_recovery and settle_restore read the disk to find a journal record's outcome.
 * KELVANOR_FAULT test points can inject an errno before and after each step.
 */
#include "disk_analyzer/cleanup/relocation.hpp"

#include <algorithm>
#include <map>

#include "base/fault_points.hpp"
#include "disk_analyzer/cleanup/support.hpp"
#include "disk_analyzer/file_records.hpp"

namespace kelvanor::disk_analyzer::cleanup {

namespace fs = std::filesystem;

namespace {
KelvanorError os_error(int code) { return KelvanorError(common::error::IoError::from_errno(code)); }
}  // namespace

Result<PlacedPath> open_placed(const fs::path& path) {
  const fs::path name = path.filename();
  const fs::path parent = path.parent_path();
  // "/a/b/" has an empty file name and "f" has no parent; both are rejected before anything is
  // opened.
  if (name.empty() || name == "." || name == ".." || parent.empty()) {
    return KelvanorError(common::error::IoError::custom(common::error::IoErrorKind::InvalidInput,
                                                        "the path has no folder and file name"));
  }
  auto folder = platform::anchored::Folder::open(parent);
  if (!folder) return folder.error();
  return PlacedPath{std::move(*folder), name};
}

std::string identity_text(const platform::files::FileInfo& info) {
  return physical_identity(info.identity.device, info.identity.inode);
}

// MoveFailure.moved is false for failures up to and including the rename, and true for every
// failure after it.
std::expected<void, MoveFailure> move_and_flush(const PlacedPath& from, const PlacedPath& to) {
  if (const int code = KELVANOR_FAULT(MoveFaultPoint::BeforeRename)) {
    return std::unexpected(MoveFailure{false, os_error(code)});
  }
  // Strict: a second name left behind by a crash would be a copy the user never asked for.
  if (auto renamed = platform::files::rename_no_replace_at(from.folder.fd(), from.name, to.folder.fd(), to.name,
                                                           platform::files::WithoutNoReplace::Fail);
      !renamed) {
    return std::unexpected(MoveFailure{false, renamed.error()});
  }
  if (const int code = KELVANOR_FAULT(MoveFaultPoint::Renamed)) return std::unexpected(MoveFailure{true, os_error(code)});
  // The destination folder is synced before the source, and the first sync failure stops the move
  // with moved = true.
  if (auto synced = to.folder.sync(); !synced) return std::unexpected(MoveFailure{true, synced.error()});
  if (auto synced = from.folder.sync(); !synced) return std::unexpected(MoveFailure{true, synced.error()});
  if (const int code = KELVANOR_FAULT(MoveFaultPoint::Flushed)) return std::unexpected(MoveFailure{true, os_error(code)});
  return {};
}

Result<void> MoveGroup::rename(PlacedPath from, PlacedPath to) {
  if (const int code = KELVANOR_FAULT(MoveFaultPoint::BeforeRename)) return os_error(code);
  if (auto renamed = platform::files::rename_no_replace_at(from.folder.fd(), from.name, to.folder.fd(), to.name,
                                                           platform::files::WithoutNoReplace::Fail);
      !renamed) {
    return renamed.error();
  }
  Move& move = moves_.emplace_back(std::move(from), std::move(to), std::nullopt);
  // An injected failure does not undo the rename: the move stays in the group and flush() reports
  // this stored error in place of syncing.
  if (const int code = KELVANOR_FAULT(MoveFaultPoint::Renamed)) move.failure = os_error(code);
  return ok();
}

std::vector<Result<void>> MoveGroup::flush() {
  // Each folder once, known by its identity; one that cannot tell it is flushed anyway.
  std::map<platform::files::FileIdentity, Result<void>> flushed;
  auto flush_folder = [&](const platform::anchored::Folder& folder) -> Result<void> {
    auto info = folder.info();
    // A folder whose identity cannot be read is synced on every call and never cached.
    if (!info) return folder.sync();
    auto [at, fresh] = flushed.try_emplace(info->identity, ok());
    if (fresh) at->second = folder.sync();
    return at->second;
  };
  std::vector<Result<void>> out;
  out.reserve(moves_.size());
  for (Move& move : moves_) {
    if (move.failure) {
      out.emplace_back(std::move(*move.failure));
      continue;
    }
    auto done = flush_folder(move.to.folder);
    // The source folder is tried only when the destination succeeded, so each move reports its
    // first failure.
    if (done) done = flush_folder(move.from.folder);
    out.push_back(std::move(done));
  }
  // The Flushed fault point can only turn a success into a failure.
  for (auto& result : out) {
    if (!result) continue;
    if (const int code = KELVANOR_FAULT(MoveFaultPoint::Flushed)) result = os_error(code);
  }
  return out;
}

size_t group_size(size_t per_item) {
  const size_t spare = platform::files::spare_descriptors();
  if (spare <= kDescriptorsForChecks) return 1;
  // Example with per_item 3: 400 spare gives (400-16)/3 = 128, which is also the cap; 100 spare
  // gives 28; 16 or fewer gives 1. A per_item of 0 is treated as 1.
  return std::clamp<size_t>((spare - kDescriptorsForChecks) / std::max<size_t>(per_item, 1), 1, kMovesPerFlush);
}

Result<Whereabouts> locate_held(const platform::files::OpenedFile& held, const PlacedPath& from,
                                const PlacedPath& to) {
  using Place = Whereabouts::Place;
  if (const int code = KELVANOR_FAULT(MoveFaultPoint::Locating)) return os_error(code);
  const platform::files::FileIdentity& identity = held.info.identity;
  auto entry = to.folder.entry(to.name);
  if (entry && entry->identity == identity) return Whereabouts{Place::Target, {}};
  // A missing target name, or one holding another file, moves on to the next checks; any other
  // read error ends the look.
  if (!entry && !platform::files::is_not_found(entry.error())) return entry.error();
  auto now = platform::files::stat_fd(held.fd.get());
  if (!now) return now.error();
  // No links left means the file was deleted, so no folder is listed.
  if (now->link_count == 0) return Whereabouts{};
  // The target folder is searched before the origin folder.
  for (const auto& [folder, place] : {std::pair{&to, Place::TargetFolder}, std::pair{&from, Place::OriginFolder}}) {
    auto name = folder->folder.name_of(identity);
    if (!name) return name.error();
    if (*name) return Whereabouts{place, folder->folder.path() / **name};
  }
  return Whereabouts{};
}

Result<bool> planned_file_in_recovery(const CleanupActionRecord& record) {
  auto info = platform::files::stat_no_follow(fs::path(record.recovery_path));
  if (!info) {
    // Absence is a plain false, not an error.
    if (platform::files::is_not_found(info.error())) return false;
    return info.error();
  }
  return info->is_regular() && identity_text(*info) == record.physical_identity;
}

Result<PendingRestore> settle_restore(const CleanupActionRecord& record) {
  auto in_recovery = planned_file_in_recovery(record);
  if (!in_recovery) return in_recovery.error();
  // The recovery path is checked first; when the planned file is still there, the source path is
  // never read.
  if (*in_recovery) return PendingRestore::NeverMoved;
  // Read without links; the metadata is the descriptor's, so identity and content are of
  // one file.
  auto digest = hash_regular_file(fs::path(record.source_path));
  if (!digest) {
    // Nothing there, a link or not a regular file: not the planned file. Anything else
    // tells nothing about what is there.
    const KelvanorError& error = digest.error();
    const auto* io = error.io_error();
    const bool verdict = platform::files::is_not_found(error) || platform::files::has_os_error(error, ELOOP) ||
                         platform::files::has_os_error(error, ENOTDIR) || (io != nullptr && !io->raw_os_error());
    if (!verdict) return error;
    return PendingRestore::Unconfirmed;
  }
  // Both identity and content must match: a copy with equal content but a different inode is
  // Unconfirmed.
  if (identity_text(digest->info) == record.physical_identity && digest->sha256 == record.content_sha256) {
    return PendingRestore::Restored;
  }
  return PendingRestore::Unconfirmed;
}

std::string os_text(const KelvanorError& error) {
  if (const auto* io = error.io_error()) return io->display();
  return error.display();
}

}  // namespace kelvanor::disk_analyzer::cleanup
