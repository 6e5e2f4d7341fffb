#pragma once
// The one directory walker of the engine: the file scanner's directory scans and the disk
// analyzer's inventory both walk with it.
//
// Threat model: the tree belongs to someone who may not be trusted. A link planted in it
// must not lead the walk into another tree, a folder swapped for a link between its listing
// and its descent must not be entered, FIFOs, sockets and devices are reported but never
// opened, an unreadable folder must not end the walk, and a deep or wide tree must not
// exhaust descriptors or memory.
//
// Guarantees:
//   - Depth first, pre-order: the root first (depth 0), then each folder's entries in the
//     order the system lists them, a folder directly followed by its contents. No sorting,
//     no depth limit.
//   - No link below the root is followed: a link is yielded as a link and not entered. The
//     root is followed when it is a link to a folder, because the caller named it.
//   - Every folder is opened relative to its open parent with O_NOFOLLOW | O_DIRECTORY (or,
//     when the parent had to be closed, component by component from the nearest open
//     ancestor the same way), so a name swapped for a link is refused, never followed.
//   - At most `max_open_directories` folders are held open between two calls (an open walks
//     through at most two more for a moment). When a descent needs one more, the open folder
//     nearest the root is read to its end and closed; the walk later goes on from the names
//     it kept, so the order is the same as with every folder open. Memory is one path (the
//     folder being listed), a few numbers per level and the names kept from closed folders:
//     linear in the depth, never its square.
//   - The caller decides what is entered: right after a folder entry, skip_children() keeps
//     its contents unlisted (pruned subtrees are never opened).
//   - Problems with single entries never end the walk: a folder that cannot be opened or
//     listed is reported as an error entry right after its own entry, an entry whose
//     metadata cannot be read carries the error, and the walk goes on.
//
// Errors are errno values with the path they concern; each caller words them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace kelvanor::platform::walk {

enum class EntryKind {
  Directory,  // entered next unless the caller skips it (or it lies on another file system)
  File,       // a regular file
  Symlink,    // a link, not followed
  Other,      // a FIFO, socket or device, or an entry whose type could not be read
  Error,      // `error` holds the errno; `path` is the folder (or root) that failed
};

struct Entry {
  EntryKind kind = EntryKind::File;
  // The root joined with the names on the way. Without Options::file_paths only the root,
  // folders and Error entries carry it; the others are Walker::parent_path() joined with
  // `name`.
  std::filesystem::path path;
  std::string name;            // the entry's own name as listed; empty for the root and errors
  size_t depth = 0;            // 0 for the root
  // The entry's own metadata (a link is described, not followed): always for the root, and
  // for every entry when Options::metadata is set or when the listing did not give a type.
  std::optional<files::FileInfo> info;
  // errno of reading the metadata when it was wanted and could not be read (kind then comes
  // from the listing, or is Other), or of the failure of an Error entry; else 0.
  int error = 0;
  // The root was a link to a folder, followed because the caller named it.
  bool followed_link = false;
  // A folder on another file system than the root (known when its metadata was read); with
  // Options::stay_on_filesystem it is yielded but not entered.
  bool other_filesystem = false;
};

struct Options {
  // Folders held open between two calls; 0 counts as 1.
  size_t max_open_directories = 10;
  // Read the metadata of every entry (relative to its open folder, without following a
  // link). Without it only entries the listing did not type are looked at.
  bool metadata = false;
  // Do not enter folders whose device differs from the root's.
  bool stay_on_filesystem = false;
  // Give every entry its path. A walk that needs the path of few entries turns this off
  // and joins Walker::parent_path() with the name where it needs one: building a path per
  // entry costs as much as the path is long, at every depth.
  bool file_paths = true;
};

// Test points (base/fault_points.hpp).
enum class FaultPoint {
  OpenFolder,  // before a folder is opened to be listed; an errno makes the open fail with it
};

class Walker {
 public:
  explicit Walker(std::filesystem::path root, Options options = {});
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The next entry; none at the end of the walk.
  std::optional<Entry> next();
  // Called right after next() returned a folder: its contents are not listed.
  void skip_children();
  // Folders held open right now.
  size_t open_directories() const { return open_count_; }
  // The path of the folder that holds the entry next() returned last (the root's own path
  // text for the root's entries); valid until the next call. Empty after the root itself.
  std::string_view parent_path() const { return current_; }

 private:
  struct Child {
    std::string name;
    unsigned char type = 0;  // the listing's d_type
  };
  struct Frame;
  enum class Step { Entry, End, Error };
  // The folder next() returned last, entered at the following call unless skipped.
  struct Pending {
    std::filesystem::path path;
    size_t depth = 0;
    std::string name;  // empty for the root
  };

  std::optional<Entry> start();
  std::optional<Entry> enter_pending();
  Step next_child(Frame& frame, Child& child, int& error);
  void read_ahead_and_close(Frame& frame);
  void close(Frame& frame);
  void release_one();
  int open_below(size_t parent_index, const std::string& name);
  bool push(const Pending& folder, int fd, int& error);
  void pop();
  std::optional<Entry> entry_of(const Frame& parent, Child child);
  // The path of a level (a prefix of current_) and its own name.
  std::string_view frame_path(const Frame& frame) const;
  std::string_view frame_name(const Frame& frame) const;

  std::filesystem::path root_;
  Options options_;
  size_t open_count_ = 0;
  bool started_ = false;
  bool root_followed_ = false;
  dev_t root_device_ = 0;
  std::optional<Pending> pending_;
  std::vector<Frame> stack_;
  // The path of the innermost level; the path of every level is a prefix of it, so a deep
  // walk holds one path, not one per level.
  std::string current_;
};

}  // namespace kelvanor::platform::walk
