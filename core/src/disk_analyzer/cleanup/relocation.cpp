#include "disk_analyzer/cleanup/relocation.hpp"

#include "base/fault_points.hpp"
#include "disk_analyzer/cleanup/support.hpp"
#include "disk_analyzer/file_records.hpp"

namespace kelvanor::disk_analyzer::cleanup {

namespace fs = std::filesystem;

Result<PlacedPath> open_placed(const fs::path& path) {
  const fs::path name = path.filename();
  const fs::path parent = path.parent_path();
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

namespace {
KelvanorError os_error(int code) { return KelvanorError(common::error::IoError::from_errno(code)); }
}  // namespace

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
  if (auto synced = to.folder.sync(); !synced) return std::unexpected(MoveFailure{true, synced.error()});
  if (auto synced = from.folder.sync(); !synced) return std::unexpected(MoveFailure{true, synced.error()});
  if (const int code = KELVANOR_FAULT(MoveFaultPoint::Flushed)) return std::unexpected(MoveFailure{true, os_error(code)});
  return {};
}

bool planned_file_in_recovery(const CleanupActionRecord& record) {
  auto info = platform::files::stat_no_follow(fs::path(record.recovery_path));
  return info && info->is_regular() && identity_text(*info) == record.physical_identity;
}

PendingRestore settle_restore(const CleanupActionRecord& record) {
  if (planned_file_in_recovery(record)) return PendingRestore::NeverMoved;
  // Read without links; the metadata is the descriptor's, so identity and content are of
  // one file.
  auto digest = hash_regular_file(fs::path(record.source_path));
  if (digest && identity_text(digest->info) == record.physical_identity && digest->sha256 == record.content_sha256) {
    return PendingRestore::Restored;
  }
  return PendingRestore::Unconfirmed;
}

std::string os_text(const KelvanorError& error) {
  if (const auto* io = error.io_error()) return io->display();
  return error.display();
}

}  // namespace kelvanor::disk_analyzer::cleanup
