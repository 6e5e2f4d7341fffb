#pragma once
// The one way cleanup moves a user's file: through the two folders, each opened without
// following a link and kept open, with one rename that never replaces, and both folders
// flushed before anyone may record the move as done. Callers check the identities of the
// opened folder and of the entry (device and inode) against their snapshot between
// opening and moving, so a folder or file swapped after their checks is never acted on.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/cleanup/journal.hpp"
#include "platform/anchored.hpp"
#include "platform/files.hpp"

namespace kelvanor::disk_analyzer::cleanup {

// A path as its opened folder and the single name in it.
struct PlacedPath {
  platform::anchored::Folder folder;
  std::filesystem::path name;
};

// Opens the folder of a path without following links. A path without a folder or a plain
// file name is InvalidInput.
Result<PlacedPath> open_placed(const std::filesystem::path& path);

// The identity text (disk_analyzer::file_identity's form) of metadata already read.
std::string identity_text(const platform::files::FileInfo& info);

// Why a move did not complete. `moved` tells whether the rename happened (only the flush
// failed), so the caller knows where the file is.
struct MoveFailure {
  bool moved = false;
  KelvanorError error;
};

// Test points of a move (base/fault_points.hpp); an errno returned there fails the step.
enum class MoveFaultPoint {
  BeforeRename,  // both folders are open and checked; the rename is next
  Renamed,       // the file has its new name; neither folder is flushed
  Flushed,       // both folders are flushed; the move is complete
  Locating,      // locate_held is about to look for the file held; an errno here fails the look
};

// Renames from.name to to.name without replacing anything (an occupied target fails with
// EEXIST; a file system that cannot refuse it fails with Unsupported), then flushes the
// destination folder and the source folder.
std::expected<void, MoveFailure> move_and_flush(const PlacedPath& from, const PlacedPath& to);

// Moves made together: each rename happens at once (as move_and_flush's, never replacing),
// and the folders involved are flushed once each afterwards, so a group of moves costs one
// flush per distinct folder instead of two per move. A group holds two open folders per
// move until it is flushed, and its callers the moved file as well: they keep groups to
// group_size() moves, at most kMovesPerFlush.
inline constexpr size_t kMovesPerFlush = 128;

// Descriptors left free while a group is held, for the checks made meanwhile (a folder
// listed to find a file, the next item's opens before it joins).
inline constexpr size_t kDescriptorsForChecks = 16;

// How many items a group may take now, when each holds `per_item` descriptors until the
// group ends: what the process can still open (files::spare_descriptors) less
// kDescriptorsForChecks, shared out; at least 1 and at most kMovesPerFlush. A process near
// its limit (a small `ulimit -n`, a host program with many files open) thus works in smaller
// groups instead of failing items. Should an open still fail for want of a descriptor in a
// group (someone else opened more meanwhile), the caller ends the group there and the item
// begins the next one; only an item that finds no descriptor in a group of its own reports
// the error.
size_t group_size(size_t per_item);

class MoveGroup {
 public:
  // Renames from.name to to.name. On success the move joins the group, which keeps both
  // folders; a failed rename moved nothing and leaves the group as it was.
  Result<void> rename(PlacedPath from, PlacedPath to);
  // Flushes each distinct folder once. Per move, in the order they joined: nothing, or the
  // first failure among its two folders (the file has moved, maybe not durably).
  std::vector<Result<void>> flush();

  size_t size() const { return moves_.size(); }
  const PlacedPath& from(size_t n) const { return moves_[n].from; }
  const PlacedPath& to(size_t n) const { return moves_[n].to; }

 private:
  struct Move {
    PlacedPath from;
    PlacedPath to;
    std::optional<KelvanorError> failure;  // a failure met right after the rename
  };
  std::vector<Move> moves_;
};

// Where a file held open stands after it was renamed from `from` to `to`. A name can be
// exchanged for another file's (rename with RENAME_EXCHANGE) right after the rename by a
// process that learns it the moment it appears, so what a name shows proves nothing; the
// file itself does: its identity under the target name, else a listing of the two held
// folders for its identity. A look that cannot be made (the target name cannot be read, the
// file held cannot be examined, a folder cannot be listed: EMFILE, EIO...) is that error,
// never a place: the file is then not known to be anywhere else.
struct Whereabouts {
  enum class Place {
    Target,        // under to.name: the move is done
    TargetFolder,  // under another name of to's folder: it arrived and was renamed since
    OriginFolder,  // in from's folder: it never left, so the rename took another file
    Unknown,       // in neither folder, or it has no name left; which file the rename took
                   // cannot be told
  };
  Place place = Place::Unknown;
  std::filesystem::path path;  // where it was found (TargetFolder, OriginFolder)
};
Result<Whereabouts> locate_held(const platform::files::OpenedFile& held, const PlacedPath& from,
                                const PlacedPath& to);

// The journal message of a "recovery_pending" record whose recovery path holds nothing: the
// rename it announced never happened (a crash came first), so the file never left its place.
inline constexpr std::string_view kMoveNeverHappened =
    "the interrupted move never reached the recovery area; the file was not moved";

// What stands on disk for a "restore_pending" record: rollback journaled the move back of
// its file, and the outcome never reached the journal.
enum class PendingRestore {
  NeverMoved,   // the planned file (its identity) is still at the recovery path
  Restored,     // the planned file, with its identity and content, is at the source path
  Unconfirmed,  // neither: someone changed one of the paths since; nothing may act on it
};
// A path that cannot be examined (an error other than its absence, a link or another kind of
// file under the name: no descriptor, no permission, I/O) is that error, not a verdict.
Result<PendingRestore> settle_restore(const CleanupActionRecord& record);

// The journal message of a "restore_pending" record, written before the rename back.
inline constexpr std::string_view kRestoreIntent = "намерение вернуть файл в исходный путь записано до переименования";
// Journal messages of a settled "restore_pending" record.
inline constexpr std::string_view kRestoreNeverHappened =
    "the interrupted rollback never moved the file back; it is still in the recovery area";
inline constexpr std::string_view kRestoreConfirmed = "подтверждено завершение отката после прерванной записи журнала";
inline constexpr std::string_view kRestoreUnconfirmed =
    "the interrupted rollback left the file neither in the recovery area nor at its original path with its recorded "
    "identity and content; review both paths";
// The report's text for a "restore_pending" record that settle_restore could not examine; the
// record stays pending for a later run.
inline constexpr std::string_view kRestoreUnchecked = "the interrupted rollback could not be checked: {}";

// Whether the planned file itself (a regular file, no link, its recorded identity) stands at
// the record's recovery path; the error when the path cannot be examined (not its absence).
Result<bool> planned_file_in_recovery(const CleanupActionRecord& record);

// The operating system's own text of an error (no "IO error: " prefix), else its display.
std::string os_text(const KelvanorError& error);

}  // namespace kelvanor::disk_analyzer::cleanup
