#include "platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "base/fault_points.hpp"
#include "platform/posix/stat_info.hpp"

namespace kelvanor::platform::walk {

namespace fs = std::filesystem;

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

EntryKind kind_of_type(unsigned char type) {
  switch (type) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Directory;
    case DT_LNK: return EntryKind::Symlink;
    default: return EntryKind::Other;
  }
}

EntryKind kind_of_info(const files::FileInfo& info) {
  switch (info.kind) {
    case files::FileKind::Regular: return EntryKind::File;
    case files::FileKind::Directory: return EntryKind::Directory;
    case files::FileKind::Symlink: return EntryKind::Symlink;
    default: return EntryKind::Other;
  }
}

Entry error_entry(const fs::path& path, size_t depth, int code) {
  Entry entry;
  entry.kind = EntryKind::Error;
  entry.path = path;
  entry.depth = depth;
  entry.error = code;
  return entry;
}

// An open folder, listed with getdents64 into a buffer of its own: a folder costs its open, its
// reads and its close, without the metadata and flag calls a directory stream adds to each.
// The descriptor was opened with O_DIRECTORY (and O_CLOEXEC) by the walker, which is all those
// calls would check.
class Listing {
 public:
  Listing() = default;
  explicit Listing(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(kBufferBytes)) {}
  ~Listing() { close(); }
  Listing(Listing&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        buffer_(std::move(other.buffer_)),
        pos_(std::exchange(other.pos_, 0)),
        len_(std::exchange(other.len_, 0)) {}
  Listing& operator=(Listing&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      buffer_ = std::move(other.buffer_);
      pos_ = std::exchange(other.pos_, 0);
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.reset();
    pos_ = len_ = 0;
  }
  // The next record of the listing; null at its end (errno 0) or on a failure (errno set).
  const dirent64* next() {
    if (pos_ >= len_) {
      const ssize_t read = ::getdents64(fd_, buffer_.get(), kBufferBytes);
      if (read <= 0) {
        if (read == 0) errno = 0;
        return nullptr;
      }
      len_ = static_cast<size_t>(read);
      pos_ = 0;
    }
    const auto* record = reinterpret_cast<const dirent64*>(buffer_.get() + pos_);
    pos_ += record->d_reclen;
    return record;
  }

 private:
  static constexpr size_t kBufferBytes = 32 << 10;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

struct Walker::Frame {
  size_t path_size = 0;   // its path is current_ up to here
  size_t name_begin = 0;  // where its own name starts in current_
  size_t depth = 0;
  Listing listing;          // open, or closed once read ahead
  std::vector<Child> kept;  // names read ahead before the folder was closed
  size_t next_kept = 0;
  std::optional<int> kept_error;  // a listing error met while reading ahead, reported in its place
};

Walker::Walker(fs::path root, Options options) : root_(std::move(root)), options_(options) {
  if (options_.max_open_directories == 0) options_.max_open_directories = 1;
}

Walker::~Walker() {
  for (auto& frame : stack_) close(frame);
}

void Walker::skip_children() { pending_.reset(); }

void Walker::close(Frame& frame) {
  if (!frame.listing.is_open()) return;
  frame.listing.close();
  --open_count_;
}

std::string_view Walker::frame_path(const Frame& frame) const {
  return std::string_view(current_).substr(0, frame.path_size);
}

std::string_view Walker::frame_name(const Frame& frame) const {
  return std::string_view(current_).substr(frame.name_begin, frame.path_size - frame.name_begin);
}

namespace {

// Appends a name as the path operator does: a separator unless there is one already.
void join(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
}

}  // namespace

bool Walker::push(const Pending& folder, int fd, int& error) {
  Listing listing;
  try {
    listing = Listing(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    error = ENOMEM;
    return false;
  }
  ++open_count_;
  size_t name_begin = 0;
  if (stack_.empty()) {
    current_ = folder.path.native();
  } else {
    join(current_, "");
    name_begin = current_.size();
    current_.append(folder.name);
  }
  stack_.push_back(Frame{current_.size(), name_begin, folder.depth, std::move(listing), {}, 0, std::nullopt});
  return true;
}

void Walker::pop() {
  close(stack_.back());
  stack_.pop_back();
  if (stack_.empty()) {
    current_.clear();
  } else {
    current_.resize(stack_.back().path_size);
  }
}

std::optional<Entry> Walker::start() {
  Entry entry;
  entry.path = root_;
  auto own = files::stat_no_follow(root_);
  if (!own) {
    const auto* io = own.error().io_error();
    return error_entry(root_, 0, io && io->raw_os_error() ? *io->raw_os_error() : EIO);
  }
  entry.info = *own;
  entry.kind = kind_of_info(*own);
  files::FileInfo target = *own;
  if (entry.kind == EntryKind::Symlink) {
    auto followed = files::stat_follow(root_);
    if (!followed || followed->kind != files::FileKind::Directory) return entry;  // yielded as a link
    entry.kind = EntryKind::Directory;
    entry.followed_link = true;
    root_followed_ = true;
    target = *followed;
  }
  if (entry.kind == EntryKind::Directory) {
    root_device_ = static_cast<dev_t>(target.identity.device);
    pending_ = Pending{root_, 0, {}};
  }
  return entry;
}

Walker::Step Walker::next_child(Frame& frame, Child& child, int& error) {
  while (true) {
    if (!frame.listing.is_open()) {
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
      errno = 0;
      const dirent64* listed = frame.listing.next();
      if (listed == nullptr) {
        if (errno != 0) {
          error = errno;
          return Step::Error;
        }
        return Step::End;
      }
      child.name = listed->d_name;
      child.type = listed->d_type;
    }
    if (child.name != "." && child.name != "..") return Step::Entry;
  }
}

void Walker::read_ahead_and_close(Frame& frame) {
  // Kept names are consumed from next_kept on; reading ahead appends after them.
  while (frame.listing.is_open()) {
    errno = 0;
    const dirent64* listed = frame.listing.next();
    if (listed == nullptr) {
      if (errno != 0) frame.kept_error = errno;
      break;
    }
    const std::string_view name = listed->d_name;
    if (name == "." || name == "..") continue;
    frame.kept.push_back(Child{std::string(name), listed->d_type});
  }
  close(frame);
}

void Walker::release_one() {
  // The open folder nearest the root: the folders below it, which children are opened
  // from, stay open.
  for (auto& frame : stack_) {
    if (frame.listing.is_open()) {
      read_ahead_and_close(frame);
      return;
    }
  }
}

int Walker::open_below(size_t parent_index, const std::string& name) {
  const int no_follow = kDirectoryFlags | O_NOFOLLOW;
  const Frame& parent = stack_[parent_index];
  if (parent.listing.is_open()) return ::openat(parent.listing.fd(), name.c_str(), no_follow);

  // The parent was closed to stay within the budget: reach it again from the nearest open
  // ancestor (or the root), none of the names on the way followed if it is a link.
  size_t base = parent_index;
  while (base > 0 && !stack_[base].listing.is_open()) --base;
  files::UniqueFd root;
  int from_fd = -1;
  size_t from = base + 1;
  if (stack_[base].listing.is_open()) {
    from_fd = stack_[base].listing.fd();
  } else {
    root.reset(::open(root_.c_str(), root_followed_ ? kDirectoryFlags : no_follow));
    if (!root) return -1;
    from_fd = root.get();
    from = 1;
  }
  fs::path below;
  for (size_t i = from; i <= parent_index; ++i) below /= frame_name(stack_[i]);
  below /= name;
  auto opened = files::open_folder_no_links_at(from_fd, below);
  if (!opened) {
    // The one failure without an errno is a link on the way: a name swapped for a link.
    const common::error::IoError* io = opened.error().io_error();
    const int code = io != nullptr && io->raw_os_error() ? *io->raw_os_error() : ELOOP;
    root.reset();
    errno = code;
    return -1;
  }
  return opened->release();
}

std::optional<Entry> Walker::enter_pending() {
  const Pending folder = std::move(*pending_);
  pending_.reset();
  int fd = -1;
  if (const int code = KELVANOR_FAULT(FaultPoint::OpenFolder)) return error_entry(folder.path, folder.depth, code);
  if (stack_.empty()) {
    fd = ::open(folder.path.c_str(), root_followed_ ? kDirectoryFlags : kDirectoryFlags | O_NOFOLLOW);
  } else {
    if (open_count_ >= options_.max_open_directories) release_one();
    fd = open_below(stack_.size() - 1, folder.name);
  }
  if (fd < 0) {
    const int code = errno;
    // Replaced by a link since it was listed: a link, not followed.
    if (code == ELOOP && !stack_.empty()) {
      Entry entry;
      entry.kind = EntryKind::Symlink;
      entry.path = folder.path;
      entry.depth = folder.depth;
      return entry;
    }
    return error_entry(folder.path, folder.depth, code);
  }
  int error = 0;
  if (!push(folder, fd, error)) return error_entry(folder.path, folder.depth, error);
  return std::nullopt;
}

std::optional<Entry> Walker::entry_of(const Frame& parent, Child child) {
  Entry entry;
  entry.depth = parent.depth + 1;
  entry.kind = kind_of_type(child.type);
  // Folders always get their path: they are entered by it if they cannot be reached from an
  // open parent.
  if (options_.file_paths || entry.kind == EntryKind::Directory) {
    std::string path(frame_path(parent));
    join(path, child.name);
    entry.path = std::move(path);
  }
  const bool untyped = child.type == DT_UNKNOWN;
  const bool folder_check = options_.stay_on_filesystem && child.type == DT_DIR;
  if (untyped || options_.metadata || folder_check) {
    struct stat st {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
    int rc = 0;
    if (parent.listing.is_open()) {
      rc = ::fstatat(parent.listing.fd(), child.name.c_str(), &st, flags);
    } else {
      std::string path(frame_path(parent));
      join(path, child.name);
      rc = ::fstatat(AT_FDCWD, path.c_str(), &st, flags);
    }
    if (rc == 0) {
      entry.info = files::info_of_stat(st);
      entry.kind = kind_of_info(*entry.info);
    } else {
      entry.error = errno;
      if (untyped) entry.kind = EntryKind::Other;
    }
  }
  if (entry.kind == EntryKind::Directory) {
    if (entry.path.empty()) {  // typed by its metadata only: the listing did not say
      std::string path(frame_path(parent));
      join(path, child.name);
      entry.path = std::move(path);
    }
    if (entry.info) entry.other_filesystem = static_cast<dev_t>(entry.info->identity.device) != root_device_;
    // Staying on the root's file system, a folder whose device is unknown (entry.error set)
    // is not entered either: it might be elsewhere.
    const bool enter = !options_.stay_on_filesystem || (entry.info && !entry.other_filesystem);
    entry.name = child.name;
    if (enter) pending_ = Pending{entry.path, entry.depth, std::move(child.name)};
    return entry;
  }
  entry.name = std::move(child.name);
  return entry;
}

std::optional<Entry> Walker::next() {
  if (!started_) {
    started_ = true;
    return start();
  }
  if (pending_) {
    if (auto failed = enter_pending()) return failed;
  }
  while (!stack_.empty()) {
    Child child;
    int error = 0;
    const Step step = next_child(stack_.back(), child, error);
    if (step != Step::Entry) {
      const fs::path path(frame_path(stack_.back()));
      const size_t depth = stack_.back().depth;
      pop();
      if (step == Step::Error) return error_entry(path, depth, error);
      continue;
    }
    return entry_of(stack_.back(), std::move(child));
  }
  return std::nullopt;
}

}  // namespace kelvanor::platform::walk
