#include "platform/anchored.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fault_points.hpp"
#include "platform/utf8.hpp"

namespace kelvanor::platform::anchored {

using common::error::IoError;
using common::error::IoErrorKind;

namespace {

KelvanorError os_error(int code) { return KelvanorError(IoError::from_errno(code)); }
KelvanorError last_os_error() { return os_error(errno); }

KelvanorError link_on_path(const fs::path& path) {
  return KelvanorError(IoError::custom(
      IoErrorKind::InvalidInput, fmt::format("a folder on the path {} is a symbolic link", utf8::path_to_utf8_lossy(path))));
}

// A name is one plain component: never empty, ".", ".." or anything holding a separator.
Result<void> check_name(const fs::path& name) {
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos) {
    return KelvanorError(IoError::custom(
        IoErrorKind::InvalidInput, fmt::format("{} is not a single file name", utf8::path_to_utf8_lossy(name))));
  }
  return ok();
}

// Whether the name in the folder is a symbolic link (to word a refused open).
bool is_link_at(int folder, const char* name) {
  struct stat st {};
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<Folder> Folder::open(const fs::path& path) {
  auto fd = files::open_folder_no_links(path);
  if (!fd) return fd.error();
  return Folder(std::move(*fd), path);
}

Result<Folder> Folder::create_folders(const fs::path& path) {
  if (auto existing = open(path); existing || !files::is_not_found(existing.error())) return existing;

  files::UniqueFd current(::open(path.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return last_os_error();
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (auto plain = check_name(part); !plain) return plain.error();
    for (int attempt = 0;; ++attempt) {
      const int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        current.reset(next);
        break;
      }
      const int code = errno;
      if ((code == ELOOP || code == ENOTDIR) && is_link_at(current.get(), part.c_str())) return link_on_path(path);
      if (code != ENOENT || attempt > 0) return os_error(code);
      // Another process may create it first: EEXIST is as good as our own mkdir.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return last_os_error();
      if (::fsync(current.get()) != 0) return last_os_error();
    }
  }
  return Folder(std::move(current), path);
}

Result<files::FileInfo> Folder::info() const { return files::stat_fd(fd_.get()); }

Result<files::FileInfo> Folder::entry(const fs::path& name) const {
  if (auto plain = check_name(name); !plain) return plain.error();
  // O_PATH opens the name itself (a link included) without reading it, so a FIFO or device
  // is described, never opened for I/O.
  files::UniqueFd handle(::openat(fd_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) return last_os_error();
  return files::stat_fd(handle.get());
}

Result<bool> Folder::holds(const fs::path& name) const {
  if (auto plain = check_name(name); !plain) return plain.error();
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return last_os_error();
}

Result<void> Folder::remove(const fs::path& name) const {
  if (auto plain = check_name(name); !plain) return plain.error();
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return last_os_error();
  return ok();
}

Result<void> Folder::sync() const { return files::sync_fd(fd_.get()); }

Result<void> rename_no_replace(const Folder& from, const fs::path& from_name, const Folder& to,
                               const fs::path& to_name) {
  if (auto plain = check_name(from_name); !plain) return plain.error();
  if (auto plain = check_name(to_name); !plain) return plain.error();
  int code = KELVANOR_FAULT(FaultPoint::Rename);
  if (code == 0) {
    if (::renameat2(from.fd(), from_name.c_str(), to.fd(), to_name.c_str(), RENAME_NOREPLACE) == 0) return ok();
    code = errno;
  }
  // EINVAL also answers a folder moved into itself, which a file move never is.
  if (code == EINVAL || code == ENOSYS) {
    return KelvanorError(
        IoError::custom(IoErrorKind::Unsupported, "the file system cannot rename without replacing the target"));
  }
  return os_error(code);
}

}  // namespace kelvanor::platform::anchored
