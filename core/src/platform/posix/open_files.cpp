#include "platform/open_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "platform/files.hpp"

namespace kelvanor::platform::open_files {

using common::error::IoError;
using common::error::IoErrorKind;
using files::FileIdentity;
using files::UniqueFd;

namespace {

ProbeFailure failure(Method method, IoError error) { return ProbeFailure{method, std::move(error)}; }

// A process that exited while it was being looked at holds nothing.
bool is_gone(int code) { return code == ENOENT || code == ESRCH; }

struct DirCloser {
  void operator()(DIR* dir) const {
    if (dir != nullptr) ::closedir(dir);
  }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Takes ownership of a folder descriptor as a stream; nothing when that fails.
DirStream stream_of(UniqueFd fd) {
  DIR* dir = ::fdopendir(fd.get());
  if (dir != nullptr) fd.release();
  return DirStream(dir);
}

// What looking into one process found; `code` is the errno of an unreadable table.
enum class Look { Clear, Holds, Unreadable };

// Each entry of /proc/PID/fd is a link to what the descriptor refers to; stat follows it to
// that file without opening anything.
Look unreadable_unless_gone(int& code) {
  if (is_gone(errno)) return Look::Clear;
  code = errno;
  return Look::Unreadable;
}

Look look_at_descriptors(int process_dir, const FileIdentity& target, int& code) {
  UniqueFd fd_dir(::openat(process_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_dir) return unreadable_unless_gone(code);
  const int fd_dir_fd = fd_dir.get();
  DirStream stream = stream_of(std::move(fd_dir));
  if (!stream) return unreadable_unless_gone(code);
  Look result = Look::Clear;
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    if (!common::ascii::is_digits(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd_dir_fd, entry->d_name, &st, 0) != 0) {
      // A descriptor closed in the meantime is simply gone; one we may not follow leaves
      // this process undecided unless another descriptor settles it.
      if (unreadable_unless_gone(code) == Look::Unreadable) result = Look::Unreadable;
      errno = 0;
      continue;
    }
    if (static_cast<uint64_t>(st.st_dev) == target.device && static_cast<uint64_t>(st.st_ino) == target.inode) {
      return Look::Holds;
    }
    errno = 0;
  }
  if (errno != 0) return unreadable_unless_gone(code);
  return result;
}

// One line of /proc/PID/maps: "start-end perms offset major:minor inode [path]", the device
// numbers in hexadecimal and the inode in decimal.
bool line_maps(std::string_view line, const FileIdentity& target) {
  auto field = [&line]() {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const size_t end = line.find(' ');
    std::string_view f = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return f;
  };
  field();  // addresses
  field();  // permissions
  field();  // offset
  const std::string_view device = field();
  const std::string_view inode_text = field();
  const size_t colon = device.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned major_number = 0, minor_number = 0;
  uint64_t inode = 0;
  const std::string_view major_text = device.substr(0, colon), minor_text = device.substr(colon + 1);
  if (std::from_chars(major_text.data(), major_text.data() + major_text.size(), major_number, 16).ec != std::errc{} ||
      std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), minor_number, 16).ec != std::errc{} ||
      std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode).ec != std::errc{}) {
    return false;
  }
  // Anonymous mappings carry inode 0.
  return inode != 0 && inode == target.inode &&
         static_cast<uint64_t>(::makedev(major_number, minor_number)) == target.device;
}

// A mapping keeps a file in use after its descriptor was closed. The table is read in
// fixed chunks and only the head of each line is kept, so memory does not grow with it.
Look look_at_mappings(int process_dir, const FileIdentity& target, int& code) {
  UniqueFd maps(::openat(process_dir, "maps", O_RDONLY | O_CLOEXEC));
  if (!maps) return unreadable_unless_gone(code);
  constexpr size_t kHead = 128;  // the fields before the path fit easily
  std::string head;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(maps.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable_unless_gone(code);
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        if (line_maps(head, target)) return Look::Holds;
        head.clear();
      } else if (head.size() < kHead) {
        head.push_back(buffer[i]);
      }
    }
  }
  return !head.empty() && line_maps(head, target) ? Look::Holds : Look::Clear;
}

ProbeResult scan_processes(const FileIdentity& target, const fs::path& proc_root) {
  UniqueFd root(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(failure(Method::ProcScan, IoError::last_os_error()));
  const int root_fd = root.get();
  DirStream stream = stream_of(std::move(root));
  if (!stream) return std::unexpected(failure(Method::ProcScan, IoError::last_os_error()));

  uint64_t unreadable = 0;
  int unreadable_code = EACCES;
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    if (!common::ascii::is_digits(entry->d_name)) continue;
    UniqueFd process(::openat(root_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Look look = Look::Clear;
    if (!process) {
      look = unreadable_unless_gone(unreadable_code);
    } else {
      const Look descriptors = look_at_descriptors(process.get(), target, unreadable_code);
      const Look mappings =
          descriptors == Look::Holds ? Look::Holds : look_at_mappings(process.get(), target, unreadable_code);
      look = mappings == Look::Holds ? Look::Holds
             : (descriptors == Look::Unreadable || mappings == Look::Unreadable) ? Look::Unreadable
                                                                                  : Look::Clear;
    }
    if (look == Look::Holds) {
      int pid = 0;
      const std::string_view name(entry->d_name);
      std::from_chars(name.data(), name.data() + name.size(), pid);
      return ProbeAnswer{Method::ProcScan, true, pid};
    }
    if (look == Look::Unreadable) ++unreadable;
    errno = 0;
  }
  if (errno != 0) return std::unexpected(failure(Method::ProcScan, IoError::last_os_error()));
  if (unreadable > 0) {
    // Claiming "not held" while some tables stayed closed would let cleanup remove a file
    // that one of those processes is using.
    const IoError reason = IoError::from_errno(unreadable_code);
    return std::unexpected(failure(
        Method::ProcScan,
        IoError::custom(IoErrorKind::PermissionDenied,
                        fmt::format("the open files of {} {} could not be inspected: {}", unreadable,
                                    unreadable == 1 ? "process" : "processes", reason.display()))));
  }
  return ProbeAnswer{Method::ProcScan, false, std::nullopt};
}

}  // namespace

std::string_view method_id(Method method) {
  switch (method) {
    case Method::WriteLease: return "linux_write_lease";
    case Method::ProcScan: return "linux_proc_scan";
  }
  return "linux_write_lease";
}

ProbeResult probe(const fs::path& path, const ProbeOptions& options) {
  const Method first = options.try_lease ? Method::WriteLease : Method::ProcScan;
  auto opened = files::open_regular_no_follow(path);
  if (!opened) {
    const KelvanorError error = opened.error().to_error(path);
    return std::unexpected(failure(first, *error.io_error()));
  }
  const FileIdentity target = opened->info.identity;
  UniqueFd fd = std::move(opened->fd);

  if (options.try_lease && ::fcntl(fd.get(), F_SETSIG, SIGURG) == 0) {
    if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0) {
      (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);  // closing releases it as well
      return ProbeAnswer{Method::WriteLease, false, std::nullopt};
    }
    if (errno == EAGAIN) return ProbeAnswer{Method::WriteLease, true, std::nullopt};
    // EACCES (another owner), EINVAL (no lease support or leases disabled), ...: the
    // process tables still answer.
  }
  // Our own descriptor would count as a holder.
  fd.reset();
  return scan_processes(target, options.proc_root);
}

}  // namespace kelvanor::platform::open_files
