#pragma once
// The one way cleanup moves a user's file: through the two folders, each opened without
// following a link and kept open, with one rename that never replaces, and both folders
// flushed before anyone may record the move as done. Callers check the identities of the
// opened folder and of the entry (device and inode) against their snapshot between
// opening and moving, so a folder or file swapped after their checks is never acted on.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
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
};

// Renames from.name to to.name without replacing anything (an occupied target fails with
// EEXIST; a file system that cannot refuse it fails with Unsupported), then flushes the
// destination folder and the source folder.
std::expected<void, MoveFailure> move_and_flush(const PlacedPath& from, const PlacedPath& to);

// The journal message of a "recovery_pending" record whose recovery path holds nothing: the
// rename it announced never happened (a crash came first), so the file never left its place.
inline constexpr std::string_view kMoveNeverHappened =
    "the interrupted move never reached the recovery area; the file was not moved";

// The operating system's own text of an error (no "IO error: " prefix), else its display.
std::string os_text(const KelvanorError& error);

}  // namespace kelvanor::disk_analyzer::cleanup
