#pragma once
// The directory walk of the file scanner: depth first, in the order the directories list
// their entries, with no depth limit and without following links, yielding the regular
// files, the links it did not follow and its errors.
//
// At most a fixed number of directories are open at a time. When a descent needs one more,
// the open directory nearest the root is read to its end and closed; the walk later goes on
// from the entries it kept, so the order is the same as with every directory open. A
// directory is opened relative to its open parent (openat) without following a link, so a
// name swapped for a link while the walk runs is not entered.
//
// The root is the one place where a link is followed: a root that is a link to a directory
// is walked, because the caller named it. A root that is a regular file is yielded itself.

#include <dirent.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scanner/filescanner.hpp"

namespace kelvanor::scanner::filescanner {

struct WalkEntry {
  enum class Kind {
    File,     // a regular file
    Symlink,  // a link, not followed
    Error,    // `error` holds "{path}: {reason}"
  };
  Kind kind = Kind::File;
  std::filesystem::path path;
  std::string error;

  bool operator==(const WalkEntry&) const = default;
};

class DirectoryWalker {
 public:
  explicit DirectoryWalker(std::filesystem::path root, size_t max_open_directories = kMaxOpenDirectories);
  ~DirectoryWalker();
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;

  // The next file, link or error; none at the end of the walk.
  std::optional<WalkEntry> next();

  // Directory handles open right now; never more than max_open_directories.
  size_t open_directories() const { return open_count_; }

 private:
  struct Child {
    std::string name;
    unsigned char type = DT_UNKNOWN;
  };
  struct Frame {
    std::filesystem::path path;
    DIR* stream = nullptr;    // open, or null once read ahead and closed
    std::vector<Child> kept;  // entries read ahead before the stream was closed
    size_t next_kept = 0;
    std::optional<int> kept_error;  // a listing error met while reading ahead, reported in its place
  };
  enum class Step { Entry, End, Error };

  std::optional<WalkEntry> start();
  Step next_child(Frame& frame, Child& child, int& error);
  void read_ahead_and_close(Frame& frame);
  void close(Frame& frame);
  // Makes room for one more open directory.
  void release_one();
  // Opens a directory below the top frame without following a link; -1 with errno set.
  int open_child_directory(const Frame& parent, const Child& child, const std::filesystem::path& path);
  bool push(const std::filesystem::path& path, int fd, int& error);

  std::filesystem::path root_;
  size_t max_open_;
  size_t open_count_ = 0;
  bool started_ = false;
  std::vector<Frame> stack_;
};

}  // namespace kelvanor::scanner::filescanner
