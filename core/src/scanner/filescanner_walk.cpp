/*
 * Keeps the walk as a stack of frames, one per directory still being listed: next() takes the top
 * frame's next entry, yields files, links and errors, and pushes a frame for each subdirectory it
 * opens. A frame either holds an open stream or, after release_one has read it to its end and
 * closed it, a list of kept entries, and next_child serves both alike. open_count_ counts open
 * streams and changes only in push and close. start runs once, on the first call to next(), and
 * decides how the root is treated.
 */
#include "scanner/filescanner_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "platform/utf8.hpp"

namespace kelvanor::scanner::filescanner {

namespace {

namespace fs = std::filesystem;
using common::error::IoError;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

// The message is the path, converted to UTF-8 with unreadable bytes replaced, then the errno's
// display text.
WalkEntry error_entry(const fs::path& path, int code) {
  return {WalkEntry::Kind::Error, path,
          fmt::format("{}: {}", platform::utf8::path_to_utf8_lossy(path), IoError::from_errno(code).display())};
}

// Maps lstat's mode bits onto the dirent type values, so an entry whose type readdir left open is
// sorted the same way; any other kind becomes DT_UNKNOWN, which next() skips.
unsigned char type_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return DT_REG;
    case S_IFDIR: return DT_DIR;
    case S_IFLNK: return DT_LNK;
    default: return DT_UNKNOWN;
  }
}

}  // namespace

// A limit of zero is raised to 1, since a descent needs at least one directory open.
DirectoryWalker::DirectoryWalker(fs::path root, size_t max_open_directories)
    : root_(std::move(root)), max_open_(max_open_directories == 0 ? 1 : max_open_directories) {}

DirectoryWalker::~DirectoryWalker() {
  for (auto& frame : stack_) close(frame);
}

// Closing a closed frame does nothing, so the count never drops twice and the destructor can close
// read-ahead frames too.
void DirectoryWalker::close(Frame& frame) {
  if (frame.stream == nullptr) return;
  ::closedir(frame.stream);
  frame.stream = nullptr;
  --open_count_;
}

// errno is saved before the descriptor is closed, since close may change it; a stream that does
// open owns the descriptor.
bool DirectoryWalker::push(const fs::path& path, int fd, int& error) {
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    error = errno;
    ::close(fd);
    return false;
  }
  ++open_count_;
  stack_.push_back(Frame{path, stream, {}, 0, std::nullopt});
  return true;
}

std::optional<WalkEntry> DirectoryWalker::start() {
  struct stat st {};
  if (::lstat(root_.c_str(), &st) != 0) return error_entry(root_, errno);
  // O_NOFOLLOW makes a root replaced by a link after the lstat fail to open instead of being
  // followed.
  int flags = kDirectoryFlags | O_NOFOLLOW;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(root_.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return WalkEntry{WalkEntry::Kind::Symlink, root_, {}};
    }
    flags = kDirectoryFlags;  // the named root itself: its link is followed
  } else if (S_ISREG(st.st_mode)) {
    return WalkEntry{WalkEntry::Kind::File, root_, {}};
  } else if (!S_ISDIR(st.st_mode)) {
    // FIFOs, devices and sockets as the root yield nothing and push no frame, so the walk ends at
    // once.
    return std::nullopt;
  }
  const int fd = ::open(root_.c_str(), flags);
  int error = 0;
  if (fd < 0) return error_entry(root_, errno);
  if (!push(root_, fd, error)) return error_entry(root_, error);
  return std::nullopt;
}

// The loop skips "." and ".." from both sources; for a closed frame, the kept entries come first,
// then the kept error once, then End, the order a live readdir would have given.
DirectoryWalker::Step DirectoryWalker::next_child(Frame& frame, Child& child, int& error) {
  while (true) {
    if (frame.stream == nullptr) {
      if (frame.next_kept < frame.kept.size()) {
        child = std::move(frame.kept[frame.next_kept++]);
      } else if (frame.kept_error) {
        error = *frame.kept_error;
        frame.kept_error.reset();
        return Step::Error;
      } else {
        return Step::End;
      }
    } else {
      // readdir returns null both at the end and on failure; only a nonzero errno tells a failure.
      errno = 0;
      const dirent* entry = ::readdir(frame.stream);
      if (entry == nullptr) {
        if (errno != 0) {
          error = errno;
          return Step::Error;
        }
        return Step::End;
      }
      child.name = entry->d_name;
      child.type = entry->d_type;
    }
    if (child.name != "." && child.name != "..") return Step::Entry;
  }
}

void DirectoryWalker::read_ahead_and_close(Frame& frame) {
  // Kept entries are consumed from next_kept on; reading ahead appends after them.
  while (frame.stream != nullptr) {
    errno = 0;
    const dirent* entry = ::readdir(frame.stream);
    if (entry == nullptr) {
      if (errno != 0) frame.kept_error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    frame.kept.push_back(Child{std::string(name), entry->d_type});
  }
  close(frame);
}

// With a limit of 2 and root and a open, descending into a child of a reads the root ahead and
// closes it, then opens the child from a.
void DirectoryWalker::release_one() {
  // The open directory nearest the root: its parent is closed already or it is the root, so
  // the directories that children are opened from stay open.
  for (auto& frame : stack_) {
    if (frame.stream != nullptr) {
      read_ahead_and_close(frame);
      return;
    }
  }
}

int DirectoryWalker::open_child_directory(const Frame& parent, const Child& child, const fs::path& path) {
  if (parent.stream != nullptr) {
    return ::openat(::dirfd(parent.stream), child.name.c_str(), kDirectoryFlags | O_NOFOLLOW);
  }
  return ::open(path.c_str(), kDirectoryFlags | O_NOFOLLOW);
}

std::optional<WalkEntry> DirectoryWalker::next() {
  if (!started_) {
    started_ = true;
    if (auto entry = start()) return entry;
  }
  while (!stack_.empty()) {
    Child child;
    int error = 0;
    const Step step = next_child(stack_.back(), child, error);
    if (step != Step::Entry) {
      // The path is copied because pop_back destroys the frame that holds it.
      const fs::path path = stack_.back().path;
      close(stack_.back());
      stack_.pop_back();
      if (step == Step::Error) return error_entry(path, error);
      continue;
    }

    const Frame& parent = stack_.back();
    fs::path path = parent.path / child.name;
    unsigned char type = child.type;
    if (type == DT_UNKNOWN) {
      // The file system did not say; look at the entry itself. Unreadable: skip it.
      struct stat st {};
      const int rc = parent.stream != nullptr
                         ? ::fstatat(::dirfd(parent.stream), child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                         : ::lstat(path.c_str(), &st);
      if (rc != 0) continue;
      type = type_of_mode(st.st_mode);
    }
    switch (type) {
      case DT_REG: return WalkEntry{WalkEntry::Kind::File, std::move(path), {}};
      case DT_LNK: return WalkEntry{WalkEntry::Kind::Symlink, std::move(path), {}};
      case DT_DIR: break;
      default: continue;  // FIFOs, sockets, devices
    }

    // Making room before the open keeps the count within the limit; with a limit of 1 this closes
    // the top frame itself, and the open then goes by the full path.
    if (open_count_ >= max_open_) release_one();
    const int fd = open_child_directory(stack_.back(), child, path);
    if (fd < 0) {
      const int code = errno;
      // Replaced by a link since it was listed: a link, not followed.
      if (code == ELOOP) return WalkEntry{WalkEntry::Kind::Symlink, std::move(path), {}};
      return error_entry(path, code);
    }
    // On failure push has already closed the descriptor; the error entry names the child's path.
    if (!push(path, fd, error)) return error_entry(path, error);
  }
  return std::nullopt;
}

}  // namespace kelvanor::scanner::filescanner
