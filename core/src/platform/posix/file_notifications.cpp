#include "platform/file_notifications.hpp"

#include <poll.h>
#include <sys/inotify.h>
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
    // The folder the caller named may be reached through a link; nothing below it is.
    if (const int error = add_watch(folder, /*root=*/true); error != 0) return service_error(refusal(folder, error));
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
      if (!walks_.empty()) {
        list_new_folders();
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
  };

  // Adds or renews the watch of one folder; the errno of a refusal, 0 when it is watched.
  int add_watch(const fs::path& folder, bool root) {
    const uint32_t mask = kWatchMask | (root ? 0 : IN_DONT_FOLLOW);
    int wd = -1;
    if (const int code = KELVANOR_FAULT(FaultPoint::AddWatch)) {
      errno = code;
    } else {
      wd = ::inotify_add_watch(fd_.get(), folder.c_str(), mask);
    }
    if (wd < 0) return errno;
    Watch& watch = watches_[wd];
    watch.path = folder;
    watch.root = watch.root || root;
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
    ssize_t length = 0;
    do {
      length = ::read(fd_.get(), buffer.data(), buffer.size());
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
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
          pending_.push_back(ServiceError{watched_folder_removed_message(found->second.path)});
          drop_tree(found->second.path);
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

  files::UniqueFd fd_;
  std::unordered_map<int, Watch> watches_;
  std::deque<Notification> pending_;
  // New folders whose contents are still to be listed; the front one is being listed.
  std::deque<fs::path> walks_;
  std::optional<walk::Walker> walker_;
  bool closed_ = false;
};

}  // namespace

std::string watch_limit_message(const std::filesystem::path& folder) {
  return fmt::format(
      "Cannot watch {}: the system's limit of inotify watches is reached (fs.inotify.max_user_watches); changes "
      "below it are not seen",
      display(folder));
}

std::string queue_overflow_message() {
  return "The file-change queue overflowed (fs.inotify.max_queued_events); changes were lost and the files they "
         "concern were not scanned";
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
