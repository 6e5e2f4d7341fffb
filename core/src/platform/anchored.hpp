#pragma once
// Acting on a user's files through folders that were opened without following any link.
//
// A path that was checked and is then used again by name can be re-pointed in between: a
// folder of the path swapped for a link would carry a move or a removal somewhere else. The
// operations here open each folder once (no link anywhere on its path, not even the folder
// itself), keep it open, and act on a single name inside it. The caller compares the
// folder's identity (device and inode) and the entry's identity with what it checked before
// it moves or removes anything.
//
// Durability: a folder that gains or loses a name is flushed by the caller with sync() once
// the change is made (create_folders flushes each folder it creates into its parent itself).
// Moves between two such folders go through files::rename_no_replace_at with their
// descriptors.
//
// Errors: operating-system failures are Io errors carrying the errno; a link on the way to a
// folder is InvalidInput "a folder on the path {path} is a symbolic link"; a name that is not
// one plain component is InvalidInput "{name} is not a single file name".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace kelvanor::platform::anchored {

namespace fs = std::filesystem;

class Folder {
 public:
  // Opens an existing folder; a link anywhere on the path is refused.
  static Result<Folder> open(const fs::path& path);
  // Opens the folder, first creating it and every missing folder above it one component at
  // a time, never through a link. Each folder created is flushed into its parent before the
  // next step, so a folder that holds a moved file cannot vanish in a crash.
  static Result<Folder> create_folders(const fs::path& path);

  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Opens the folder `name` in this one, first making it when it is missing (one made by
  // someone else first is as good as our own); a link under the name is refused like a link
  // on the path. A folder made here is not flushed into this one: the caller flushes this
  // folder once for all the folders it made, before it relies on them. `made` tells whether
  // this call made it.
  Result<Folder> open_or_make(const fs::path& name, bool& made) const;

  // Metadata of the opened folder itself.
  Result<files::FileInfo> info() const;
  // Metadata of a name in the folder; a link is described, not followed. Opens nothing, so it
  // can be read however many descriptors the caller holds.
  Result<files::FileInfo> entry(const fs::path& name) const;
  // Whether anything (a dangling link included) stands under the name. Failures other than
  // absence are errors, never "vacant".
  Result<bool> holds(const fs::path& name) const;
  // Opens a regular file of the folder for reading: a link under the name is refused
  // (ELOOP), anything else that is not a regular file is refused as InvalidInput "{path} is
  // a {kind}, not a regular file" without blocking on it, and `info` is the descriptor's, so
  // what is read is the file whose identity the caller compares.
  Result<files::OpenedFile> open_regular(const fs::path& name) const;
  // The names in the folder that begin with `prefix`, in the order the system lists them.
  // Only the matching names are kept.
  Result<std::vector<std::string>> names_starting_with(std::string_view prefix) const;
  // A name in the folder under which the file `identity` stands, the first the listing
  // gives when it has several; nothing when none of the folder's names leads to it. A link
  // to the file does not count (links are described, not followed). For a caller that holds
  // a file open and must tell where it is after another process may have renamed it. The
  // listing takes one descriptor while it runs; without one it fails (EMFILE), never "none".
  Result<std::optional<std::string>> name_of(const files::FileIdentity& identity) const;
  // Removes a name that is not a folder.
  Result<void> remove(const fs::path& name) const;
  // Flushes the folder's names to stable storage.
  Result<void> sync() const;

 private:
  Folder(files::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  files::UniqueFd fd_;
  fs::path path_;
};

}  // namespace kelvanor::platform::anchored
