/*
 * Carries out file operations relative to the open descriptor of one folder, so each step names a
 * single entry of that folder instead of a whole path that could lead somewhere else between two
 * steps. A Folder comes from open or create_folders and keeps its descriptor with the path it was
 * reached by; that path only builds error texts and the path of a child Folder. Every method that
 * takes a file name first passes it through check_name, and none of them follows a link at that
 * name: openat uses O_NOFOLLOW, fstatat uses AT_SYMLINK_NOFOLLOW, and unlinkat removes the name
 * itself.
 */
#include "platform/anchored.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/posix/stat_info.hpp"

namespace kelvanor::platform::anchored {

using common::error::IoError;
using common::error::IoErrorKind;

namespace {

KelvanorError os_error(int code) { return KelvanorError(IoError::from_errno(code)); }
KelvanorError last_os_error() { return os_error(errno); }

// A name is one plain component: never empty, ".", ".." or anything holding a separator.
Result<void> check_name(const fs::path& name) {
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos) {
    return KelvanorError(IoError::custom(
        IoErrorKind::InvalidInput, fmt::format("{} is not a single file name", utf8::path_to_utf8_lossy(name))));
  }
  return ok();
}

}  // namespace

Result<Folder> Folder::open(const fs::path& path) {
  auto fd = files::open_folder_no_links(path);
  if (!fd) return fd.error();
  return Folder(std::move(*fd), path);
}

Result<Folder> Folder::create_folders(const fs::path& path) {
  auto fd = files::open_folder_no_links(path, files::MissingFolders::Create);
  if (!fd) return fd.error();
  return Folder(std::move(*fd), path);
}

// At most two passes: the first tries to open the folder, and on ENOENT makes it and loops; a
// mkdirat that fails with EEXIST (the folder appeared meanwhile) also loops, with made left false.
// On the second pass any failure to open is returned as it is.
Result<Folder> Folder::open_or_make(const fs::path& name, bool& made) const {
  made = false;
  if (auto plain = check_name(name); !plain) return plain.error();
  for (bool tried = false;; tried = true) {
    files::UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return Folder(std::move(fd), path_ / name);
    const int code = errno;
    struct stat st {};
    // O_NOFOLLOW with O_DIRECTORY reports a link as ELOOP or ENOTDIR, as it does a plain file;
    // fstatat tells the two apart, so only a link gets this message and a file gets the system's
    // error.
    if ((code == ELOOP || code == ENOTDIR) && ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return KelvanorError(IoError::custom(IoErrorKind::InvalidInput,
                                           fmt::format("a folder on the path {} is a symbolic link",
                                                       utf8::path_to_utf8_lossy(path_ / name))));
    }
    if (code != ENOENT || tried) return os_error(code);
    if (::mkdirat(fd_.get(), name.c_str(), 0777) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return last_os_error();
    }
  }
}

Result<files::FileInfo> Folder::info() const { return files::stat_fd(fd_.get()); }

Result<files::FileInfo> Folder::entry(const fs::path& name) const {
  if (auto plain = check_name(name); !plain) return plain.error();
  // The name itself is described (a link included) and nothing is opened: a FIFO or device
  // is never opened for I/O, and the check costs no descriptor, so a caller that holds many
  // can still make it.
  struct stat st {};
  // AT_NO_AUTOMOUNT: an automount point is described as it stands, without mounting anything under
  // it.
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) return last_os_error();
  return files::info_of_stat(st);
}

Result<bool> Folder::holds(const fs::path& name) const {
  if (auto plain = check_name(name); !plain) return plain.error();
  struct stat st {};
  // Any entry counts, a dangling link included; only ENOENT means absent, and another error such
  // as EACCES is returned rather than read as false.
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return last_os_error();
}

Result<files::OpenedFile> Folder::open_regular(const fs::path& name) const {
  if (auto plain = check_name(name); !plain) return plain.error();
  // O_NONBLOCK: a FIFO under the name opens at once instead of waiting for a writer, and is
  // then refused by its type; O_NOFOLLOW: a link is refused (ELOOP).
  files::UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return last_os_error();
  auto info = files::stat_fd(fd.get());
  if (!info) return info.error();
  if (!info->is_regular()) {
    return KelvanorError(IoError::custom(
        IoErrorKind::InvalidInput, fmt::format("{} is a {}, not a regular file", utf8::path_to_utf8_lossy(path_ / name),
                                               files::file_kind_name(info->kind))));
  }
  // Reads of the regular file wait for the disk as usual.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
  return files::OpenedFile{std::move(fd), *info};
}

Result<std::vector<std::string>> Folder::names_starting_with(std::string_view prefix) const {
  std::vector<std::string> names;
  // An empty prefix matches every name; names come in the order the listing gives them.
  auto listed = files::each_entry_at(fd_.get(), [&](const files::FolderEntry& entry) {
    if (entry.name.starts_with(prefix)) names.push_back(entry.name);
  });
  if (!listed) return listed.error();
  return names;
}

Result<std::optional<std::string>> Folder::name_of(const files::FileIdentity& identity) const {
  std::optional<std::string> found;
  std::optional<KelvanorError> failure;
  auto listed = files::each_entry_at(fd_.get(), [&](const files::FolderEntry& entry) {
    // The listing cannot be stopped from the callback, so after a match or a failure the remaining
    // entries are passed over.
    if (found || failure) return;
    // Entries of Unknown kind are described too, since the listing alone does not tell whether
    // they are regular files.
    if (entry.kind != files::FileKind::Regular && entry.kind != files::FileKind::Unknown) return;
    struct stat st {};
    if (::fstatat(fd_.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failure = last_os_error();  // a name gone since the listing is no answer
      return;
    }
    // With several names for one file (hard links), the first one the listing meets is the answer.
    if (files::info_of_stat(st).identity == identity) found = entry.name;
  });
  if (!listed) return listed.error();
  if (failure) return *failure;
  return found;
}

Result<void> Folder::remove(const fs::path& name) const {
  if (auto plain = check_name(name); !plain) return plain.error();
  // Flags 0: a folder under the name is not removed and the system's error is returned.
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return last_os_error();
  return ok();
}

Result<void> Folder::sync() const { return files::sync_fd(fd_.get()); }

}  // namespace kelvanor::platform::anchored
