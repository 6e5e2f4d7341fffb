#pragma once
// File-change notifications for whole folder trees: the service behind on-access scanning.
//
// A source watches folders recursively and delivers, one at a time, the paths that changed
// (a file written and closed, created, moved in or out, removed; the kind is not kept),
// the errors of the service, and the end of the source. Callers pull: next() waits at most the
// time they give, so a caller can look at its own stop signal between two waits.
//
// On Linux the service is inotify:
//   - every folder of a watched tree gets its own watch; a folder made or moved into the
//     tree later is watched as it appears, and the files already in it are delivered (they
//     may have been written before its watch existed); a folder removed or moved out loses
//     its watches;
//   - links are never followed below a watched folder (a watched folder itself may be named
//     through a link by the caller); no file is opened, so a FIFO or device cannot block;
//   - a file is reported when it is closed after writing, not on every write, so a file
//     being written is judged once it is complete;
//   - the system's limit of watches (fs.inotify.max_user_watches) and a queue overflow
//     (fs.inotify.max_queued_events: changes were lost) are reported as errors, never
//     passed over in silence; so is the removal of a folder the caller asked to watch.
//
// After a queue overflow nothing that happened meanwhile is known: folders may have been made,
// moved in or out, files written. So the source walks every watched tree again as at the
// start (no links followed): it watches the folders that have no watch, drops the watches of
// folders no longer in a tree, and delivers the files changed since the last moment every
// change had been read (by the later of their modification and status-change times, which a
// rename or a copy that keeps the old modification time still moves; every file when that
// moment or a file's times are unknown, and every file of a folder that had no watch). A
// Rescanned notification then says that the trees are watched again. A file written before
// that moment and only closed after it, while changes were being lost, is not found again.
//
// Memory: the kernel queues the changes; the source holds one read batch, the watch table
// (one entry per watched folder, bounded by the system's limit), a list of new folders
// still to list and at most one walk again of the trees, delivered at most
// kMaxPathsPerChange paths at a time.
//
// A source has a single owner; its calls need exclusive access.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::platform::file_notifications {

// Paths that changed, each named under the watched folder it lies in.
struct Change {
  std::vector<std::filesystem::path> paths;
  bool operator==(const Change&) const = default;
};
// The service reported a problem; it goes on.
struct ServiceError {
  std::string message;
  bool operator==(const ServiceError&) const = default;
};
// The watched trees were walked again after changes were lost: the files it found changed were
// delivered before this, every folder in the trees is watched again and watches of folders
// that left them are dropped.
struct Rescanned {
  uint64_t folders_watched = 0;        // folders of the trees, the watched ones included
  uint64_t stale_watches_dropped = 0;  // folders that had left the trees
  uint64_t files_delivered = 0;        // changed (or not yet seen) files handed on
  bool operator==(const Rescanned&) const = default;
};
// Nothing arrived in the time given.
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};
// The source delivers nothing more.
struct Closed {
  bool operator==(const Closed&) const = default;
};
using Notification = std::variant<Change, ServiceError, Rescanned, TimedOut, Closed>;

class NotificationSource {
 public:
  virtual ~NotificationSource() = default;
  // Starts watching the folder and every folder below it. Errors (Io): the folder cannot be
  // watched or listed, or the system's limit of watches is reached; what was watched before
  // the failure stays watched.
  virtual Result<void> watch_recursive(const std::filesystem::path& folder) = 0;
  // The next notification, waiting at most `timeout`.
  virtual Notification next(std::chrono::milliseconds timeout) = 0;
};

// The most paths one Change carries when a new folder's files are delivered.
inline constexpr size_t kMaxPathsPerChange = 1024;
// After changes were lost, files changed up to this long before the last complete read are
// delivered too: some file systems keep times in whole seconds or in two-second steps.
inline constexpr std::chrono::seconds kRescanTimeMargin{2};

// An inotify source. Errors (Io): the system refuses a new inotify instance (its limit of
// instances per user, fs.inotify.max_user_instances).
Result<std::unique_ptr<NotificationSource>> open_inotify_source();

// Test points (base/fault_points.hpp).
enum class FaultPoint {
  AddWatch,  // before a folder's watch is added; an errno makes the system refuse it with that error
};

// The texts of the errors a source reports.
std::string watch_limit_message(const std::filesystem::path& folder);
std::string queue_overflow_message();
std::string watched_folder_removed_message(const std::filesystem::path& folder);

}  // namespace kelvanor::platform::file_notifications
