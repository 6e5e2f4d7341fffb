#include "platform/file_notifications.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fault_points.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "platform/walk.hpp"

namespace kelvanor::platform::file_notifications {
namespace {

namespace fs = std::filesystem;
using common::error::IoError;
using common::error::IoErrorKind;

// What a watched folder reports: files closed after writing, names made, moved in or out and
// removed, and the folder's own end. IN_EXCL_UNLINK: nothing more from a child once unlinked.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// Entries of a new folder's listing looked at per call of next(), so that a huge new tree
// does not hold the caller away from its stop signal.
constexpr size_t kMaxEntriesPerStep = 4096;
constexpr int64_t kChangeTimeMarginNs = std::chrono::nanoseconds(kRescanTimeMargin).count();
// A wall clock that moved this much more or less than the elapsed time was set meanwhile;
// file times then say nothing about what changed since, and every file is delivered.
constexpr int64_t kClockStepToleranceNs = 2'000'000'000;

int64_t clock_ns(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A moment on the wall clock the file systems stamp files with (the coarse one, so that a
// file changed after it never carries an earlier time), with the elapsed time beside it.
struct Moment {
  int64_t wall_ns = 0;
  int64_t elapsed_ns = 0;
  static Moment now() { return {clock_ns(CLOCK_REALTIME_COARSE), clock_ns(CLOCK_MONOTONIC)}; }
};

int64_t timespec_ns(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

// Whether the entry changed at or after `since_ns` by the later of its modification and
// status-change times (a rename or a copy that keeps the old modification time still changes
// the second); true when that cannot be told.
bool changed_since(const fs::path& path, std::optional<int64_t> since_ns) {
  if (!since_ns) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  return std::max(timespec_ns(st.st_mtim), timespec_ns(st.st_ctim)) >= *since_ns;
}

std::string display(const fs::path& path) { return utf8::path_to_utf8_lossy(path); }

KelvanorError service_error(std::string message) {
  return KelvanorError::Io(IoError::custom(IoErrorKind::Other, std::move(message)));
}

// Whether `path` is `folder` or lies below it.
bool is_within(const std::string& path, const std::string& folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || (!folder.empty() && folder.back() == '/');
}

class InotifySource final : public NotificationSource {
 public:
  explicit InotifySource(files::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<void> watch_recursive(const fs::path& folder) override {
    // Changes from here on are queued; nothing before was ours to report.
    if (!drained_) drained_ = Moment::now();
    // The folder the caller named may be reached through a link; nothing below it is.
    if (const int error = add_watch(folder, /*root=*/true); error != 0) return service_error(refusal(folder, error));
    roots_.push_back(Root{folder});
    walk::Walker walker(folder);
    while (auto entry = walker.next()) {
      if (entry->kind == walk::EntryKind::Error) {
        pending_.push_back(ServiceError{listing_error(entry->path, entry->error)});
        continue;
      }
      if (entry->depth == 0 || entry->kind != walk::EntryKind::Directory) continue;
      const int error = add_watch(entry->path, /*root=*/false);
      if (error == ENOSPC) return service_error(watch_limit_message(entry->path));
      if (error != 0) {
        // A folder that may not be watched (no right to read it): the rest goes on, and the
        // caller hears of it among the notifications.
        pending_.push_back(ServiceError{refusal(entry->path, error)});
        walker.skip_children();
      }
    }
    return ok();
  }

  Notification next(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (!pending_.empty()) {
        Notification item = std::move(pending_.front());
        pending_.pop_front();
        return item;
      }
      if (closed_) return Closed{};
      read_events();
      if (!pending_.empty() || closed_) continue;
      if (!walks_.empty() || rescan_) {
        if (!walks_.empty()) {
          list_new_folders();
        } else {
          rescan_step();
        }
        if (pending_.empty() && std::chrono::steady_clock::now() >= deadline) return TimedOut{};
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return TimedOut{};
      pollfd poll_fd{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) {
        const int error = errno;
        pending_.push_back(ServiceError{fmt::format("Waiting for file changes failed: {}", IoError::from_errno(error).display())});
        closed_ = true;
      }
    }
  }

 private:
  struct Watch {
    fs::path path;
    bool root = false;  // a folder the caller asked for
    // The walk of the trees that last found the folder in them (see rescan_).
    uint64_t generation = 0;
  };
  struct Root {
    fs::path path;
    bool removed = false;  // reported as removed or moved away; not watched again
  };
  // One walk again of the watched trees after changes were lost.
  struct Rescan {
    uint64_t generation = 0;
    std::optional<int64_t> since_ns;  // deliver files changed from here; every file when unknown
    size_t root = 0;                  // the tree being walked
    std::optional<walk::Walker> walker;
    // The depth of the folder without a watch that the walk is in: all of it is new.
    std::optional<size_t> new_folder_depth;
    bool limit_reported = false;
    Rescanned summary;
  };

  // Adds or renews the watch of one folder; the errno of a refusal, 0 when it is watched.
  // `is_new`: the folder had no watch before (the system gives a folder it already watches
  // its old watch back).
  int add_watch(const fs::path& folder, bool root, bool* is_new = nullptr) {
    const uint32_t mask = kWatchMask | (root ? 0 : IN_DONT_FOLLOW);
    int wd = -1;
    if (const int code = KELVANOR_FAULT(FaultPoint::AddWatch)) {
      errno = code;
    } else {
      wd = ::inotify_add_watch(fd_.get(), folder.c_str(), mask);
    }
    if (wd < 0) return errno;
    if (is_new) *is_new = !watches_.contains(wd);
    Watch& watch = watches_[wd];
    watch.path = folder;
    watch.root = watch.root || root;
    watch.generation = generation_;
    return 0;
  }

  // The text of a refused watch: ENOSPC is the system's limit of watches.
  static std::string refusal(const fs::path& folder, int error) {
    if (error == ENOSPC) return watch_limit_message(folder);
    return fmt::format("Cannot watch {}: {}", display(folder), IoError::from_errno(error).display());
  }

  // Watches a folder met below a watched one. A folder gone again (or replaced by a file or a
  // link) before its watch was added is no error: there is nothing left to watch. Returns
  // whether it is watched.
  bool watch_below(const fs::path& folder) {
    const int error = add_watch(folder, /*root=*/false);
    if (error == 0) return true;
    if (error != ENOENT && error != ENOTDIR && error != ELOOP) pending_.push_back(ServiceError{refusal(folder, error)});
    return false;
  }

  // Removes the watches of a folder and of every folder below it.
  void drop_tree(const fs::path& folder) {
    const std::string prefix = folder.native();
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (is_within(it->second.path.native(), prefix)) {
        (void)::inotify_rm_watch(fd_.get(), it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static std::string listing_error(const fs::path& folder, int error) {
    return fmt::format("Cannot list {}: {}", display(folder), IoError::from_errno(error).display());
  }

  // Reads what the kernel has queued, without waiting, into `pending_`: the changed paths of
  // one read as one Change, errors in their place among them.
  void read_events() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    // A read that finds the queue empty has had every change made before it.
    const Moment before = Moment::now();
    ssize_t length = 0;
    do {
      length = ::read(fd_.get(), buffer.data(), buffer.size());
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_ = before;
        return;
      }
      const int error = errno;
      pending_.push_back(ServiceError{fmt::format("Reading file changes failed: {}", IoError::from_errno(error).display())});
      closed_ = true;
      return;
    }
    Change change;
    auto flush = [&] {
      if (!change.paths.empty()) pending_.push_back(std::exchange(change, Change{}));
    };
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        flush();
        pending_.push_back(ServiceError{queue_overflow_message()});
        begin_rescan();
        continue;
      }
      const auto found = watches_.find(event->wd);
      if (found == watches_.end()) continue;  // a watch already dropped
      if (event->mask & IN_IGNORED) {
        watches_.erase(found);
        continue;
      }
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (found->second.root) {
          flush();
          const fs::path root = found->second.path;
          pending_.push_back(ServiceError{watched_folder_removed_message(root)});
          mark_root_removed(root);
          drop_tree(root);
        }
        continue;
      }
      if (event->len == 0) continue;
      const fs::path path = found->second.path / std::string(event->name, ::strnlen(event->name, event->len));
      if (event->mask & IN_ISDIR) {
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          // Watch it at once, so that nothing written in it from now on is missed; what is
          // already in it (and folders below it) is listed afterwards.
          flush();
          if (watch_below(path)) walks_.push_back(path);
        } else if (event->mask & (IN_MOVED_FROM | IN_DELETE)) {
          drop_tree(path);
        }
        continue;
      }
      change.paths.push_back(path);
    }
    flush();
  }

  // Lists the new folder at the front of `walks_` a step further: watches its folders and
  // delivers its other entries.
  void list_new_folders() {
    if (!walker_) walker_.emplace(walks_.front());
    Change change;
    size_t examined = 0;
    bool finished = true;
    while (auto entry = walker_->next()) {
      if (entry->kind == walk::EntryKind::Error) {
        // A folder removed before it was listed is no error: nothing is left to see.
        if (entry->error != ENOENT) {
          pending_.push_back(ServiceError{listing_error(entry->path, entry->error)});
        }
      } else if (entry->depth == 0) {
        // A new folder swapped for a link before it was listed: not ours to enter.
        if (entry->followed_link || entry->kind != walk::EntryKind::Directory) walker_->skip_children();
      } else if (entry->kind == walk::EntryKind::Directory) {
        if (!watch_below(entry->path)) walker_->skip_children();
      } else {
        change.paths.push_back(entry->path);
      }
      if (change.paths.size() >= kMaxPathsPerChange || ++examined >= kMaxEntriesPerStep) {
        finished = false;
        break;
      }
    }
    if (!change.paths.empty()) pending_.push_back(std::move(change));
    if (finished) {
      walker_.reset();
      walks_.pop_front();
    }
  }

  void mark_root_removed(const fs::path& folder) {
    for (Root& root : roots_) {
      if (root.path == folder) root.removed = true;
    }
  }

  // Starts walking the trees again, or over again when a walk is under way: then the files
  // it has not reached yet may have changed since its own starting point.
  void begin_rescan() {
    std::optional<int64_t> since;
    if (drained_) {
      const Moment now = Moment::now();
      const int64_t wall = now.wall_ns - drained_->wall_ns;
      const int64_t elapsed = now.elapsed_ns - drained_->elapsed_ns;
      if (wall - elapsed <= kClockStepToleranceNs && elapsed - wall <= kClockStepToleranceNs) {
        since = drained_->wall_ns - kChangeTimeMarginNs;
      }
    }
    if (rescan_) {
      since = since && rescan_->since_ns ? std::optional(std::min(*since, *rescan_->since_ns)) : std::nullopt;
    }
    rescan_.emplace();
    rescan_->generation = ++generation_;
    rescan_->since_ns = since;
  }

  // One step of the walk again, like one step of listing a new folder: watches every folder
  // it meets, delivers the files changed since the walk's starting point and every file of a
  // folder that had no watch, and at the end drops the watches it did not meet.
  void rescan_step() {
    Rescan& rescan = *rescan_;
    Change change;
    size_t examined = 0;
    while (change.paths.size() < kMaxPathsPerChange && examined++ < kMaxEntriesPerStep) {
      if (!rescan.walker) {
        while (rescan.root < roots_.size() && roots_[rescan.root].removed) ++rescan.root;
        if (rescan.root == roots_.size()) {
          if (!change.paths.empty()) pending_.push_back(std::move(change));
          finish_rescan();
          return;
        }
        rescan.walker.emplace(roots_[rescan.root].path);
        rescan.new_folder_depth.reset();
      }
      auto entry = rescan.walker->next();
      if (!entry) {
        rescan.walker.reset();
        ++rescan.root;
        continue;
      }
      if (entry->depth == 0) {
        rescan_root(rescan, *entry);
        continue;
      }
      if (rescan.new_folder_depth && entry->depth <= *rescan.new_folder_depth) rescan.new_folder_depth.reset();
      if (entry->kind == walk::EntryKind::Error) {
        // A folder removed before it was listed is no error: nothing is left to see.
        if (entry->error != ENOENT) pending_.push_back(ServiceError{listing_error(entry->path, entry->error)});
      } else if (entry->kind == walk::EntryKind::Directory) {
        bool is_new = false;
        const int error = add_watch(entry->path, /*root=*/false, &is_new);
        if (error == 0) {
          ++rescan.summary.folders_watched;
          if (is_new && !rescan.new_folder_depth) rescan.new_folder_depth = entry->depth;
        } else {
          rescan.walker->skip_children();
          if (error == ENOSPC) {
            if (!std::exchange(rescan.limit_reported, true)) {
              pending_.push_back(ServiceError{watch_limit_message(entry->path)});
            }
          } else if (error != ENOENT && error != ENOTDIR && error != ELOOP) {
            pending_.push_back(ServiceError{refusal(entry->path, error)});
          }
        }
      } else if (rescan.new_folder_depth || changed_since(entry->path, rescan.since_ns)) {
        change.paths.push_back(entry->path);
        ++rescan.summary.files_delivered;
      }
    }
    if (!change.paths.empty()) pending_.push_back(std::move(change));
  }

  // The root of a tree walked again: watched again as at the start (through a link the
  // caller named), or reported once when it is gone.
  void rescan_root(Rescan& rescan, const walk::Entry& entry) {
    Root& root = roots_[rescan.root];
    const auto gone = [&] {
      rescan.walker->skip_children();
      if (std::exchange(root.removed, true)) return;
      pending_.push_back(ServiceError{watched_folder_removed_message(root.path)});
    };
    if (entry.kind == walk::EntryKind::Error) {
      if (entry.error == ENOENT || entry.error == ENOTDIR) return gone();
      pending_.push_back(ServiceError{listing_error(root.path, entry.error)});
      return;
    }
    if (entry.kind != walk::EntryKind::Directory) return gone();
    bool is_new = false;
    const int error = add_watch(root.path, /*root=*/true, &is_new);
    if (error == ENOENT || error == ENOTDIR) return gone();
    if (error != 0) {
      rescan.walker->skip_children();
      pending_.push_back(ServiceError{refusal(root.path, error)});
      return;
    }
    ++rescan.summary.folders_watched;
    if (is_new) rescan.new_folder_depth = 0;
  }

  void finish_rescan() {
    Rescanned summary = rescan_->summary;
    const uint64_t generation = rescan_->generation;
    rescan_.reset();
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second.generation < generation) {
        (void)::inotify_rm_watch(fd_.get(), it->first);
        it = watches_.erase(it);
        ++summary.stale_watches_dropped;
      } else {
        ++it;
      }
    }
    pending_.push_back(summary);
  }

  files::UniqueFd fd_;
  std::unordered_map<int, Watch> watches_;
  std::deque<Notification> pending_;
  // New folders whose contents are still to be listed; the front one is being listed.
  std::deque<fs::path> walks_;
  std::optional<walk::Walker> walker_;
  bool closed_ = false;
  // The folders the caller asked for, in order.
  std::vector<Root> roots_;
  // The last moment every change before it had been read.
  std::optional<Moment> drained_;
  // Bumped by every walk again of the trees; a watch carries the walk that last found it.
  uint64_t generation_ = 0;
  std::optional<Rescan> rescan_;
};

}  // namespace

std::string watch_limit_message(const std::filesystem::path& folder) {
  return fmt::format(
      "Cannot watch {}: the system's limit of inotify watches is reached (fs.inotify.max_user_watches); changes "
      "below it are not seen",
      display(folder));
}

std::string queue_overflow_message() {
  return "The file-change queue overflowed (fs.inotify.max_queued_events); changes were lost, so the watched folders "
         "are walked again and the files changed meanwhile are reported";
}

std::string watched_folder_removed_message(const std::filesystem::path& folder) {
  return fmt::format("Watched folder {} was removed or moved away; it is no longer watched", display(folder));
}

Result<std::unique_ptr<NotificationSource>> open_inotify_source() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return service_error(fmt::format("Cannot start watching for file changes: {}", IoError::from_errno(error).display()));
  }
  return std::unique_ptr<NotificationSource>(std::make_unique<InotifySource>(files::UniqueFd(fd)));
}

}  // namespace kelvanor::platform::file_notifications
