#pragma once
// The user's Trash as desktops on Linux share it (the freedesktop.org Trash layout): a
// "files" folder holding the trashed files under unique names, and an "info" folder with one
// NAME.trashinfo per file recording its original path and deletion date, from which a file
// manager restores it.
//
// Which Trash a file goes to:
// - the home Trash, $XDG_DATA_HOME/Trash (else ~/.local/share/Trash), for files on the same
//   file system and mount as that folder; it is created when missing;
// - else the Trash at the top of the file's own mount: $top/.Trash/$uid when $top/.Trash is
//   a real folder with the sticky bit, else $top/.Trash-$uid, created when missing.
// A file is only ever renamed into a Trash, never copied: a move that would cross file
// systems is refused and the file stays where it was.
//
// Order, so a crash never loses a file: the .trashinfo is created exclusively and flushed
// first, then the file is renamed into files/ without replacing anything, then the folders
// are flushed. A crash in between leaves at worst a .trashinfo without its file, which Trash
// viewers ignore; the file itself is in exactly one place.
//
// What arrives is checked as well as what leaves: a name can be exchanged for another
// file's (rename with RENAME_EXCHANGE) between the last look at it and the rename, and the
// rename then takes the other file. So the name the file takes in files/, which this move
// claimed with its .trashinfo, is examined in the held files/ folder right after the rename;
// when it does not hold the verified file, that other file is put back under the source
// name without replacing anything and its .trashinfo is taken back (AnotherFileReturned).
// When the source name has meanwhile been taken too, the other file is neither replaced
// nor removed: it stays in the Trash with the .trashinfo that records where it came from,
// and the failure names where it is (AnotherFileKept). A move succeeds only for the file
// whose identity the caller verified.
//
// Threat model: the source path is reached through its folders without following any link
// (a link planted in a folder of the path cannot redirect the move), the final name must be
// a regular file, and its identity (device, inode) is checked again just before the rename.
// A caller that has verified a file itself hands over the folder it holds open and the
// identity it verified (HeldFile): the move then acts in that very folder, never on a path
// looked up again, so a folder of the path exchanged for another one (rename with
// RENAME_EXCHANGE) after the caller's checks cannot bring another file into the Trash.
// Top-of-mount Trash folders lie in shared, often world-writable places: they are never
// reached through a link and must be owned by the user. The home Trash is the user's own
// configured location and is used as configured, links included.
//
// Nothing here reads or writes the process environment; Environment::from_process reads it
// once, and tests hand in a temporary data folder instead.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace kelvanor::platform::trash {

namespace fs = std::filesystem;

// One mounted file system: a rename only succeeds within one.
struct Volume {
  uint64_t device = 0;
  uint64_t mount_id = 0;
  // The folder at which the mount begins ("$top").
  fs::path top;
  bool same_as(const Volume& other) const { return device == other.device && mount_id == other.mount_id; }
};

// The volume an existing path (links followed) lies on, with its top found by walking up
// the path's parents while they stay on that volume.
Result<Volume> volume_of(const fs::path& path);

struct Environment {
  // $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (the password
  // database's home when HOME is unset); empty when no home is known.
  fs::path data_home;
  uid_t uid = 0;
  // Which volume a path lies on; tests fabricate volumes inside a temporary folder.
  std::function<Result<Volume>(const fs::path&)> locate = volume_of;

  static Environment from_process();
  fs::path home_trash() const { return data_home / "Trash"; }
};

// Whether the home Trash can take files: its folders exist as writable folders, or can be
// created where they are missing. Creates nothing.
std::expected<void, common::error::IoError> check_home_trash(const Environment& env);

struct Trashed {
  fs::path trash;  // the Trash folder used (holding files/ and info/)
  fs::path file;   // trash/files/NAME
  fs::path info;   // trash/info/NAME.trashinfo
};

// Where a move stopped; the error says why.
enum class Step {
  NotAbsolute,     // the path is relative
  InspectSource,   // the source or one of its folders cannot be reached
  NotRegular,      // the source is not a regular file (`found` says what it is)
  PrepareTrash,    // no usable Trash folder (`where` names it)
  WriteInfo,       // the .trashinfo cannot be written (`where`)
  SourceChanged,   // another file took the source's name before the move; nothing moved
  // Another file than the verified one arrived in the Trash (its name was exchanged at the
  // move); it was put back under the source name, and the verified file was not moved.
  // `where` is the source path.
  AnotherFileReturned,
  // The same, but the source name was taken again meanwhile: the other file stays in the
  // Trash at `where` with its .trashinfo; the verified file was not moved.
  AnotherFileKept,
  // A file was moved to `where` but what arrived there cannot be examined; whether it is the
  // verified one is unknown.
  VerifyArrival,
  CrossDevice,     // the Trash is on another file system (`where`); nothing moved
  Move,            // the rename failed (`where` is the Trash); nothing moved
  Flush,           // the file was moved (`where` is its new path) but not made durable
  VerifyVacant,    // the file was moved but the source name cannot be examined
  StillOccupied,   // the file was moved but something stands under the source name again
};

struct Failure {
  Step step = Step::InspectSource;
  common::error::IoError error;
  fs::path where;
  std::string found;  // NotRegular: "directory", "symbolic link", ...
};

// Moves one regular file into the Trash its volume calls for.
std::expected<Trashed, Failure> move_to_trash(const fs::path& path, const Environment& env);

// A file as its caller verified it: the folder that holds it, opened without links and kept
// open by the caller, the name in that folder, and the identity the name must still lead to.
// `path` is the file's absolute path as the caller knows it; the Trash records it as the
// origin, and the Trash for its volume is chosen from it.
struct HeldFile {
  int folder = -1;
  std::string name;
  files::FileIdentity identity;
  fs::path path;
};

// Moves the held file into the Trash. Another file under the name (or none) is SourceChanged
// and nothing moves; the name is examined again in the held folder right before the rename,
// and what the rename brought into the Trash right after it (AnotherFileReturned,
// AnotherFileKept).
std::expected<Trashed, Failure> move_to_trash(const HeldFile& file, const Environment& env);

// Test points of a move (base/fault_points.hpp); points to stop at only.
enum class FaultPoint {
  InfoWritten,  // the .trashinfo is durable; the file has not moved
  Checked,      // the source name was checked once more; the rename is next
  Renamed,      // a file is in files/, not yet examined there; neither folder is flushed
  Flushed,      // what arrived is the verified file, both folders are flushed; the source
                // name is not yet looked at
};

// The .trashinfo text for an original path and local deletion time: the path's bytes
// URL-escaped (every byte other than letters, digits, "-._~/" as %XX), the date as
// YYYY-MM-DDThh:mm:ss.
std::string trashinfo_text(std::string_view original_path, const struct tm& deletion_time);

// The name a file takes in files/: its own name for an empty tag, else "stem.TAG.ext"
// ("report.2.pdf"), the stem shortened at a character boundary so that NAME.trashinfo still
// fits in one file name.
std::string trash_name(std::string_view base, std::string_view tag);

}  // namespace kelvanor::platform::trash
