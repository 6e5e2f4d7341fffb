/*
 * Linux file layer for the rest of the program. It turns stat records into FileInfo, and opens and
 * reads regular files under a byte limit while refusing links, FIFOs and devices. It opens folders
 * with no link on their path, through openat2 or a step-by-step walk, and its Folder type works by
 * names relative to an open folder descriptor. Writes are made durable by writing a temporary
 * file, fsyncing it, renaming it without or with replacement, then fsyncing the folder. Failures
 * come back as Result or ReadResult values: ReadFailure records the step that failed and becomes a
 * KelvanorError through to_error. KELVANOR_FAULT points can inject an errno at chosen steps.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>  // renameat2
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fault_points.hpp"
#include "platform/posix/stat_info.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::platform::files {

using common::error::IoError;
using common::error::IoErrorKind;

namespace {


// os_error takes an errno that was saved before later calls could overwrite it; last_os_error is
// used only where the failing call was the last one made.
KelvanorError os_error(int code) { return KelvanorError::from_errno(code); }
KelvanorError last_os_error() { return KelvanorError::last_os_error(); }

// Only reason, step and os_error are set; the other fields keep their defaults.
ReadFailure io_failure(ReadStep step, int code) {
  ReadFailure f;
  f.reason = ReadFailure::Reason::Io;
  f.step = step;
  f.os_error = code;
  return f;
}

// The kind recorded here is the one that describe names in its message.
ReadFailure not_regular(ReadStep step, FileKind found) {
  ReadFailure f;
  f.reason = ReadFailure::Reason::NotRegular;
  f.step = step;
  f.found = found;
  return f;
}

// observed is either the size stat reported or the count read_limited actually reached, which is
// at most limit + 1.
ReadFailure too_large(ReadStep step, uint64_t observed, uint64_t limit) {
  ReadFailure f;
  f.reason = ReadFailure::Reason::TooLarge;
  f.step = step;
  f.observed = observed;
  f.limit = limit;
  return f;
}

// The descriptor of an open that could not block (O_NONBLOCK) must be a regular file; its
// reads then wait for the disk as usual.
ReadResult<OpenedFile> check_opened(UniqueFd fd) {
  // fstat checks the descriptor itself, so the test covers what was really opened and not whatever
  // the path names by now.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_failure(ReadStep::InspectHandle, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(ReadStep::InspectHandle, kind_of_mode(st.st_mode)));
  // O_NONBLOCK stays set: it changes nothing for a regular file (reads wait for the disk
  // either way), and clearing it would cost two more system calls for every file scanned.
  return OpenedFile{std::move(fd), info_of_stat(st)};
}

// The folder that holds a path's final name ("." for a bare name).
fs::path parent_folder(const fs::path& path) {
  // For example, "notes.txt" has an empty parent and gives "."; "/var/log/a" gives "/var/log".
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Errors are ignored; this is only cleanup on a path that is already failing.
void unlink_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Declared ahead because Folder and PendingReplace use them before their definitions further down.
Result<void> visit_listing(DIR* stream, const std::function<void(const FolderEntry&)>& visit);
Result<void> empty_folder(UniqueFd dir);
Result<void> remove_folder_at(int parent, const char* name);

}  // namespace

// ---- Metadata records ----

FileKind kind_of_mode(mode_t mode) {
  // Masking with S_IFMT keeps only the type bits, so 0100644 (a file with rw-r--r--) gives
  // S_IFREG.
  switch (mode & S_IFMT) {
    case S_IFREG: return FileKind::Regular;
    case S_IFDIR: return FileKind::Directory;
    case S_IFLNK: return FileKind::Symlink;
    case S_IFIFO: return FileKind::Fifo;
    case S_IFSOCK: return FileKind::Socket;
    case S_IFCHR: return FileKind::CharDevice;
    case S_IFBLK: return FileKind::BlockDevice;
    default: return FileKind::Unknown;
  }
}

FileInfo info_of_stat(const struct stat& st) {
  FileInfo info;
  info.kind = kind_of_mode(st.st_mode);
  // A negative st_size is clamped to 0. st_blocks always counts 512-byte units whatever the file
  // system's block size, so 8 blocks give 4096 allocated bytes.
  info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  info.allocated_bytes = st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  info.modified_seconds = st.st_mtim.tv_sec;
  info.modified_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  info.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the type bits
  // already held in kind.
  info.mode = st.st_mode & 07777;
  info.link_count = st.st_nlink;
  info.owner = static_cast<uint32_t>(st.st_uid);
  return info;
}

// ---- UniqueFd ----------------------------------------------------------------------------

void UniqueFd::reset(int fd) {
  // A close interrupted by a signal has still released the descriptor on Linux: never retry.
  if (fd_ >= 0) ::close(fd_);
  // Takes ownership of fd after closing the old one; a negative fd leaves the object empty.
  fd_ = fd;
}

// The descriptor is released first, so the object is empty whatever close answers. EINTR counts as
// success because the descriptor is already gone.
Result<void> UniqueFd::close() {
  if (fd_ < 0) return ok();
  const int fd = release();
  if (::close(fd) != 0 && errno != EINTR) return last_os_error();
  return ok();
}

std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::Regular: return "regular file";
    case FileKind::Directory: return "directory";
    case FileKind::Symlink: return "symbolic link";
    case FileKind::Fifo: return "FIFO";
    case FileKind::Socket: return "socket";
    case FileKind::CharDevice: return "character device";
    case FileKind::BlockDevice: return "block device";
    case FileKind::Unknown: return "unknown file type";
  }
  // Reached only for a value outside the enumerators.
  return "unknown file type";
}

// ---- Metadata ---------------------------------------------------------------------------

Result<FileInfo> stat_no_follow(const fs::path& path) {
  struct stat st {};
  // lstat describes a final link itself; stat_follow below describes its target.
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  return info_of_stat(st);
}

Result<FileInfo> stat_follow(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_os_error();
  return info_of_stat(st);
}

Result<FileInfo> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  return info_of_stat(st);
}

// Returns how many more descriptors the process could open, or 0 when that cannot be found out.
// For example, a limit of 1024 with descriptors 0, 1, 2 and 7 open (plus the listing's own) counts
// 4 and gives 1020. The listing's own descriptor is left out because it is closed before the
// function returns.
size_t spare_descriptors() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
  // Only descriptors below the limit take a place a new one could have: the system hands out
  // the lowest free number, and refuses one at the limit or above.
  DIR* stream = ::opendir("/proc/self/fd");
  if (stream == nullptr) return 0;
  const int own = ::dirfd(stream);
  size_t open_below = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const auto number = common::ascii::parse_decimal(entry->d_name);  // "." and ".." are none
    if (number && *number != static_cast<uint64_t>(own) && *number < limit.rlim_cur) ++open_below;
  }
  ::closedir(stream);
  // Never wraps: the result is 0 when every number below the limit is taken.
  return limit.rlim_cur > open_below ? static_cast<size_t>(limit.rlim_cur - open_below) : 0;
}

// lstat is used, so a dangling link counts as existing. Errors other than ENOENT, such as EACCES,
// are returned rather than read as absence.
Result<bool> exists_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return last_os_error();
}

// False for an error that carries no IoError.
bool has_os_error(const KelvanorError& error, int code) {
  const IoError* io = error.io_error();
  return io != nullptr && io->raw_os_error() == code;
}

// ---- Bounded reading --------------------------------------------------------------------

std::string ReadFailure::describe(const fs::path& path) const {
  // The lossy conversion lets names that are not UTF-8 still appear in the message, as in "/tmp/x
  // is a directory, not a regular file".
  const std::string shown = utf8::path_to_utf8_lossy(path);
  switch (reason) {
    case Reason::Io: return fmt::format("{}: {}", shown, IoError::from_errno(os_error).display());
    case Reason::NotRegular: return fmt::format("{} is a {}, not a regular file", shown, file_kind_name(found));
    case Reason::TooLarge:
      return fmt::format("{} exceeds the {} byte limit (observed at least {} bytes)", shown, limit, observed);
  }
  return shown;
}

// Io keeps the original errno, so callers can still test it with has_os_error. The other two
// reasons become custom errors that carry describe's text.
KelvanorError ReadFailure::to_error(const fs::path& path) const {
  switch (reason) {
    case Reason::Io: return KelvanorError(IoError::from_errno(os_error));
    case Reason::NotRegular: return KelvanorError(IoError::custom(IoErrorKind::InvalidInput, describe(path)));
    case Reason::TooLarge: return KelvanorError(IoError::custom(IoErrorKind::InvalidData, describe(path)));
  }
  return KelvanorError(IoError::from_errno(os_error));
}

// The lstat of the path gives an exact reason (for example Directory) without opening anything.
// Because the name can change after that look, open_listed_regular_no_follow checks again on the
// handle. The fault point sits in that window.
ReadResult<OpenedFile> open_regular_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_failure(ReadStep::InspectPath, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(ReadStep::InspectPath, kind_of_mode(st.st_mode)));

  if (const int code = KELVANOR_FAULT(FaultPoint::AfterPathCheck)) return std::unexpected(io_failure(ReadStep::Open, code));
  return open_listed_regular_no_follow(path);
}

// Used directly when a folder listing has already said the name is a regular file, which saves the
// lstat.
ReadResult<OpenedFile> open_listed_regular_no_follow(const fs::path& path) {
  // O_NONBLOCK: a FIFO swapped in after the look (or the listing) opens at once instead of
  // waiting for a writer; O_NOCTTY: a terminal never becomes the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // O_NOFOLLOW answers ELOOP for a final link that appeared after the lstat.
    struct stat again {};
    // ELOOP is reported as a Symlink only when the final name is a link now; otherwise it stays an
    // Io failure with ELOOP.
    if (code == ELOOP && ::lstat(path.c_str(), &again) == 0 && S_ISLNK(again.st_mode)) {
      return std::unexpected(not_regular(ReadStep::Open, FileKind::Symlink));
    }
    return std::unexpected(io_failure(ReadStep::Open, code));
  }
  return check_opened(UniqueFd(fd));
}

// Links anywhere on the path are followed, and stat describes the target. The opened handle is
// still checked to be a regular file.
ReadResult<OpenedFile> open_regular_follow(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_failure(ReadStep::InspectPath, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(ReadStep::InspectPath, kind_of_mode(st.st_mode)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_failure(ReadStep::Open, errno));
  return check_opened(UniqueFd(fd));
}

// Reads at most limit + 1 bytes, so a file over the limit shows up by the one extra byte instead
// of by trusting its size. With limit 10 and a 15-byte file, cap is 11, reading stops at 11, and
// the result is TooLarge with observed 11. When limit is the maximum value, cap stays there so
// that limit + 1 cannot wrap.
ReadResult<std::string> read_limited(int fd, uint64_t limit, uint64_t size_hint) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cap = limit == kMax ? kMax : limit + 1;  // bytes we may take at most
  constexpr uint64_t kFirstChunk = 64 * 1024;

  // A limit or size the memory cannot hold is an error value, never an exception.
  auto resize = [](std::string& buffer, uint64_t size) -> bool {
    try {
      buffer.resize(static_cast<size_t>(size));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::string buffer;
  // The hint plus one lets a file of exactly hint bytes leave room to spare, so the next read
  // returns 0 without the buffer growing. With hint 100 and limit 1000, the buffer is 101 bytes:
  // the first read gets 100 and the second gets 0. The max with 1 keeps the buffer non-empty, so a
  // 0 from read always means end of file.
  const uint64_t first = size_hint > 0 && size_hint < kMax ? size_hint + 1 : kFirstChunk;
  if (!resize(buffer, std::max<uint64_t>(std::min(cap, first), 1))) {
    return std::unexpected(io_failure(ReadStep::Read, ENOMEM));
  }
  uint64_t total = 0;
  while (total < cap) {
    if (total == buffer.size()) {
      // Doubles, but never below 64 KiB and never past cap: a 101-byte buffer grows to 65536.
      const uint64_t grown = std::min(cap, std::max<uint64_t>(buffer.size() * 2, kFirstChunk));
      if (!resize(buffer, grown)) return std::unexpected(io_failure(ReadStep::Read, ENOMEM));
    }
    // Bounded both by the space left in the buffer and by the bytes cap still allows.
    const uint64_t room = std::min<uint64_t>(buffer.size() - total, cap - total);
    const ssize_t n = ::read(fd, buffer.data() + total, static_cast<size_t>(room));
    if (n < 0) {
      // Interrupted reads are retried.
      if (errno == EINTR) continue;
      return std::unexpected(io_failure(ReadStep::Read, errno));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
  }
  // total can pass limit only when the file had more than limit bytes; observed is then limit + 1,
  // hence "at least" in the message.
  if (total > limit) return std::unexpected(too_large(ReadStep::Read, total, limit));
  buffer.resize(static_cast<size_t>(total));
  return buffer;
}

// Size is checked three times: on the path's lstat (a file too large is never opened), on the
// opened handle (the name may now lead elsewhere, or the file may have grown), and by read_limited
// on the bytes actually read (the file may grow during the read).
ReadResult<std::string> read_regular_file(const fs::path& path, uint64_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_failure(ReadStep::InspectPath, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(ReadStep::InspectPath, kind_of_mode(st.st_mode)));
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return std::unexpected(too_large(ReadStep::InspectPath, static_cast<uint64_t>(st.st_size), limit));
  }

  auto opened = open_regular_no_follow(path);
  if (!opened) return std::unexpected(opened.error());
  if (opened->info.size > limit) return std::unexpected(too_large(ReadStep::InspectHandle, opened->info.size, limit));
  if (const int code = KELVANOR_FAULT(FaultPoint::BeforeRead)) return std::unexpected(io_failure(ReadStep::Read, code));
  return read_limited(opened->fd.get(), limit, opened->info.size);
}

// One read, retried only on EINTR. It may return fewer bytes than asked for, and 0 means end of
// input.
std::expected<size_t, IoError> read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

// Descriptor 0 is borrowed and never closed here.
std::expected<size_t, IoError> read_standard_input(char* buffer, size_t size) {
  return read_some(STDIN_FILENO, buffer, size);
}

// Repeats reads until limit bytes are in or the input ends, so a shorter result always means the
// end came first. A limit of 0 returns an empty vector without reading.
Result<std::vector<uint8_t>> read_prefix(int fd, size_t limit) {
  std::vector<uint8_t> bytes(limit);
  size_t total = 0;
  while (total < limit) {
    auto n = read_some(fd, reinterpret_cast<char*>(bytes.data()) + total, limit - total);
    if (!n) return KelvanorError(n.error());
    if (*n == 0) break;
    total += *n;
  }
  bytes.resize(total);
  return bytes;
}

// Unlike read_limited, going over the limit is not an error: the result is true when more than
// limit bytes exist (the buffer then holds limit + 1) and false when the whole file fit. The size
// is set to the bytes read so far before each reserve, and to the final count at the end.
Result<bool> read_into_pages(int fd, pages::PageBuffer& buffer, uint64_t limit, uint64_t size_hint) {
  constexpr uint64_t kFirstChunk = 64 * 1024;
  const uint64_t cap = limit + 1;
  // With hint 4096 and a 1 MiB limit, first is 4097; with no hint it is 64 KiB, or cap if that is
  // smaller.
  const uint64_t first = size_hint > 0 ? std::min(cap, size_hint + 1) : std::min(cap, kFirstChunk);
  buffer.set_size(0);
  if (auto reserved = buffer.reserve(static_cast<size_t>(first)); !reserved) return reserved.error();
  uint64_t total = 0;
  while (total < cap) {
    if (total == buffer.capacity()) {
      const uint64_t grown = std::min(cap, std::max<uint64_t>(buffer.capacity() * 2, kFirstChunk));
      buffer.set_size(static_cast<size_t>(total));
      if (auto reserved = buffer.reserve(static_cast<size_t>(grown)); !reserved) return reserved.error();
    }
    // The space left under both the capacity and cap.
    const uint64_t room = std::min<uint64_t>(buffer.capacity(), cap) - total;
    auto n = read_some(fd, reinterpret_cast<char*>(buffer.data()) + total, static_cast<size_t>(room));
    if (!n) return KelvanorError(n.error());
    if (*n == 0) break;
    total += *n;
    // Fewer bytes than asked for, ending exactly at the recorded size: the file ended there,
    // so a small file is read in one call. (A file that grows meanwhile shows another size
    // to the caller's second look at its metadata.)
    if (size_hint > 0 && total == size_hint && *n < room) break;
  }
  buffer.set_size(static_cast<size_t>(total));
  // total reaches limit + 1 only when the file had more bytes than the limit.
  return total > limit;
}

Result<void> rewind(int fd) {
  // lseek returns the new offset, so anything other than 0 is a failure.
  if (::lseek(fd, 0, SEEK_SET) != 0) return last_os_error();
  return ok();
}

// pread leaves the descriptor's file offset where it is. Offsets past off_t's maximum are refused
// with EINVAL before the cast could turn them negative. The result may be shorter than size.
std::expected<size_t, IoError> read_at(int fd, uint64_t offset, char* buffer, size_t size) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

// ---- Reaching a user's path without links -----------------------------------------------

namespace {

// A custom InvalidInput error with no errno whose text contains "is a symbolic link";
// is_link_on_path recognises it by exactly these traits, so the three must stay in step.
KelvanorError link_on_path(const fs::path& folder) {
  return KelvanorError(IoError::custom(
      IoErrorKind::InvalidInput, fmt::format("a folder on the path {} is a symbolic link", utf8::path_to_utf8_lossy(folder))));
}

// One folder at a time from `base`, none of them a link: for kernels without openat2, and
// to make the folders that are missing.
Result<UniqueFd> open_folder_step_by_step(int base, const fs::path& folder, MissingFolders missing) {
  // An absolute folder starts from "/" and walks its relative part. A relative one reopens base's
  // "." so that current owns its descriptor and base is never closed. "a/b" from AT_FDCWD opens
  // ".", then "a", then "b".
  UniqueFd current(folder.is_absolute() ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                        : ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return last_os_error();
  for (const auto& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;
    // Each part gets at most two tries: open, and if the part is missing, make it and open once
    // more. A second failure is returned.
    for (bool made = false;;) {
      const int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        current.reset(next);
        break;
      }
      const int code = errno;
      struct stat st {};
      // With O_NOFOLLOW, a link where a folder is expected answers ENOTDIR or ELOOP. fstatat
      // confirms it is a link; otherwise, say for a plain file, the errno itself is returned.
      if ((code == ENOTDIR || code == ELOOP) && ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return link_on_path(folder);
      }
      if (code != ENOENT || missing != MissingFolders::Create || made) return os_error(code);
      // EEXIST means the folder appeared in between, and the retry then opens it. 0777 is reduced
      // by the umask. Fsyncing the parent makes the new name durable before the walk goes deeper.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return last_os_error();
      if (::fsync(current.get()) != 0) return last_os_error();
      made = true;
    }
  }
  return current;
}

}  // namespace

// openat2 with RESOLVE_NO_SYMLINKS refuses a link in any part of the path, the last included, in
// one call, and answers ELOOP. The walk is used when the kernel lacks openat2 (ENOSYS) or when
// missing folders must be made, which openat2 cannot do. A relative folder is resolved from base.
Result<UniqueFd> open_folder_no_links_at(int base, const fs::path& folder, MissingFolders missing) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, base, folder.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  const int code = errno;
  if (code == ENOSYS || (code == ENOENT && missing == MissingFolders::Create)) {
    return open_folder_step_by_step(base, folder, missing);
  }
  if (code == ELOOP) return link_on_path(folder);
  return os_error(code);
}

Result<UniqueFd> open_folder_no_links(const fs::path& folder, MissingFolders missing) {
  // Relative folders are resolved from the current working directory.
  return open_folder_no_links_at(AT_FDCWD, folder, missing);
}

// A path whose final name is empty (it ends in "/"), "." or ".." is refused as a Directory before
// any system call. The folder part is opened without links, and the final name is opened relative
// to that descriptor by Folder::open_regular.
Result<OpenedFile> open_regular_no_links(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return not_regular(ReadStep::InspectPath, FileKind::Directory).to_error(path);
  }
  auto folder = Folder::open(parent_folder(path));
  if (!folder) return folder.error();
  return folder->open_regular(name.native());
}

// Also matches the NotRegular Symlink errors made by to_error, whose text reads "... is a symbolic
// link, not a regular file", so a link as the final name counts too.
bool is_link_on_path(const KelvanorError& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind() == IoErrorKind::InvalidInput && !io->raw_os_error() &&
         error.display().find("is a symbolic link") != std::string::npos;
}

// ---- Folder -------------------------------------------------------------------------------

namespace {

// A single name of the folder itself: no separator, not "." or "..", not empty.
bool is_plain_name(std::string_view name) {
  // The NUL test matters because c_str would cut the name short there: "a\0b" would act as "a".
  // "a/b" is refused because it names a deeper entry.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Refuses a link anywhere on the path; open_named below uses a plain open, which follows links.
Result<Folder> Folder::open(const fs::path& folder) {
  auto fd = open_folder_no_links(folder);
  if (!fd) return fd.error();
  return Folder(folder, std::move(*fd));
}

Result<Folder> Folder::open_named(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_os_error();
  return Folder(folder, std::move(fd));
}

// Describes the open folder itself through its descriptor, not through its path.
Result<FileInfo> Folder::info() const { return stat_fd(fd_.get()); }

Result<void> Folder::each_entry(const std::function<void(const FolderEntry&)>& visit) const {
  return each_entry_at(fd_.get(), visit);
}

// The mkdirat mode is reduced by the umask, so the folder is reopened without following links and
// given exactly mode: 0750 under umask 077 would otherwise end up 0700. An existing name fails
// with EEXIST.
Result<Folder> Folder::make_folder(std::string_view name, mode_t mode) const {
  if (!is_plain_name(name)) return os_error(EINVAL);
  const std::string n(name);
  if (::mkdirat(fd_.get(), n.c_str(), mode) != 0) return last_os_error();
  auto made = open_folder(name);
  if (!made) return made.error();
  if (::fchmod(made->fd(), mode) != 0) return last_os_error();
  return made;
}

// O_NOFOLLOW makes a link at name fail with ELOOP. The child's path is the parent's path joined
// with name.
Result<Folder> Folder::open_folder(std::string_view name) const {
  if (!is_plain_name(name)) return os_error(EINVAL);
  const std::string n(name);
  UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return last_os_error();
  return Folder(path_ / n, std::move(fd));
}

// Removes the subfolder only while it is still the folder with identity expected, and answers
// false when it is missing, is not a folder, is a link, or is a different folder. Its contents are
// removed through the verified descriptor, so they belong to that folder even if the name is
// swapped meanwhile. The name is then checked again before the final rmdir.
Result<bool> Folder::remove_tree_if(std::string_view name, const FileIdentity& expected) const {
  auto folder = open_folder(name);
  if (!folder) {
    const KelvanorError& error = folder.error();
    if (has_os_error(error, ENOENT) || has_os_error(error, ENOTDIR) || has_os_error(error, ELOOP)) return false;
    return error;
  }
  auto held = folder->info();
  if (!held) return held.error();
  if (held->identity != expected) return false;
  // Moves the descriptor out; folder is no longer usable after this.
  if (auto emptied = empty_folder(std::move(folder->fd_)); !emptied) return emptied.error();
  // Only an empty folder goes with AT_REMOVEDIR; the name must still be the one emptied.
  auto now = stat(name);
  // A name that vanished after the emptying answers false rather than an error.
  if (!now) return is_not_found(now.error()) ? Result<bool>(false) : Result<bool>(now.error());
  if (now->kind != FileKind::Directory || now->identity != expected) return false;
  const std::string n(name);
  if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) != 0) return last_os_error();
  return true;
}

Result<FileInfo> Folder::stat(std::string_view name) const {
  if (!is_plain_name(name)) return os_error(EINVAL);
  const std::string n(name);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW describes a final link itself.
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  return info_of_stat(st);
}

// A dangling link counts as present, since stat does not follow it.
Result<bool> Folder::contains(std::string_view name) const {
  auto info = stat(name);
  if (info) return true;
  if (is_not_found(info.error())) return false;
  return info.error();
}

// Looks at the name, opens it, then compares the two: the open must give the same regular file
// that was seen. shown serves only in messages.
Result<OpenedFile> Folder::open_regular(std::string_view name) const {
  const fs::path shown = path_ / fs::path(std::string(name));
  // A name that is not plain is reported as a non-regular Directory, the same answer
  // open_regular_no_links gives for "." and "..".
  if (!is_plain_name(name)) return not_regular(ReadStep::InspectPath, FileKind::Directory).to_error(shown);
  const std::string n(name);
  struct stat seen {};
  if (::fstatat(fd_.get(), n.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  if (!S_ISREG(seen.st_mode)) return not_regular(ReadStep::InspectPath, kind_of_mode(seen.st_mode)).to_error(shown);

  if (const int code = KELVANOR_FAULT(FaultPoint::AfterPathCheck)) return os_error(code);
  // O_NONBLOCK: a FIFO swapped in after the look opens at once instead of waiting for a
  // writer; O_NOFOLLOW: a link swapped in is refused (ELOOP).
  const int fd = ::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return not_regular(ReadStep::Open, FileKind::Symlink).to_error(shown);
    return last_os_error();
  }
  // From here opened owns the descriptor, so every early return below closes it.
  OpenedFile opened{UniqueFd(fd), {}};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return not_regular(ReadStep::InspectHandle, kind_of_mode(st.st_mode)).to_error(shown);
  // Device and inode from before and after the open must agree. A mismatch means the name was
  // switched to another regular file in between, and that file is refused instead of read.
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    return KelvanorError(IoError::custom(
        IoErrorKind::InvalidData,
        fmt::format("{} was replaced while it was being opened", utf8::path_to_utf8_lossy(shown))));
  }
  // Reads of the regular file should wait for the disk as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
  opened.info = info_of_stat(st);
  return opened;
}

// O_EXCL together with O_NOFOLLOW fails with EEXIST for any existing name, a dangling link
// included. The file is opened for reading and writing.
Result<UniqueFd> Folder::create_new(std::string_view name, mode_t mode) const {
  if (!is_plain_name(name)) return os_error(EINVAL);
  const std::string n(name);
  const int fd = ::openat(fd_.get(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return last_os_error();
  return UniqueFd(fd);
}

// False when the name is missing, is not a regular file, or is another file than expected. The
// fault point sits between the check and the unlinkat.
Result<bool> Folder::remove_file_if(std::string_view name, const FileIdentity& expected) const {
  auto info = stat(name);
  if (!info) {
    if (is_not_found(info.error())) return false;
    return info.error();
  }
  if (!info->is_regular() || info->identity != expected) return false;
  if (const int code = KELVANOR_FAULT(FaultPoint::BeforeRemoveAt)) return os_error(code);
  const std::string n(name);
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return last_os_error();
  return true;
}

// Both names lie in this folder. The fallback for file systems without RENAME_NOREPLACE is a link
// followed by an unlink.
Result<void> Folder::rename_no_replace(std::string_view from, std::string_view to) const {
  if (!is_plain_name(from) || !is_plain_name(to)) return os_error(EINVAL);
  return rename_no_replace_at(fd_.get(), std::string(from), fd_.get(), std::string(to),
                              WithoutNoReplace::LinkThenUnlink);
}

// Makes earlier changes to this folder's entries (new, renamed or removed names) durable.
Result<void> Folder::sync() const {
  if (::fsync(fd_.get()) != 0) return last_os_error();
  return ok();
}

// ---- Writing ----------------------------------------------------------------------------

Result<UniqueFd> create_new(const fs::path& path, mode_t mode) {
  // O_NOFOLLOW applies only to the final name; folders on the way may still be links.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return last_os_error();
  return UniqueFd(fd);
}

Result<void> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return last_os_error();
  return ok();
}

// Loops over partial writes: 10 bytes with a write of 4 leaves 6 to go. A write of 0 with bytes
// left would loop forever, so it becomes an error.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return KelvanorError(IoError::custom(IoErrorKind::Other, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Result<void> sync_fd(int fd) {
  if (::fsync(fd) != 0) return last_os_error();
  return ok();
}

Result<void> start_writeback(int fd, uint64_t offset, uint64_t length) {
  // Only starts writeback of dirty pages in the range and does not wait; nothing is durable until
  // an fsync. A length of 0 means to the end of the file.
  if (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0) {
    return last_os_error();
  }
  return ok();
}

// Opens the folder by path for the fsync. The close result is returned, so a failing close is
// reported.
Result<void> sync_directory(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  UniqueFd owned(fd);
  if (::fsync(fd) != 0) return last_os_error();
  return owned.close();
}

// Uses one 64 KiB buffer and returns the number of bytes copied. Both descriptors' offsets move
// forward.
Result<uint64_t> copy_all(int from, int to) {
  std::string buffer(64 * 1024, '\0');
  uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return copied;
    if (auto written = write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n))); !written) {
      return written.error();
    }
    copied += static_cast<uint64_t>(n);
  }
}

// Exclusive create, write, fsync, then close, in that order.
Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto fd = create_new(path, mode);
  if (!fd) return fd.error();
  if (auto r = write_all(fd->get(), bytes); !r) return r;
  if (auto r = sync_fd(fd->get()); !r) return r;
  return fd->close();
}

// A target of "/data/cfg.json" with unique "abc" gives "/data/.cfg.json.abc.tmp". Keeping it in
// the same folder keeps the later rename within one file system.
fs::path replace_temp_path(const fs::path& target, std::string_view unique) {
  std::string name = ".";
  name += target.filename().native();
  name += '.';
  name += unique;
  name += ".tmp";
  return parent_folder(target) / name;
}

Result<void> durable_replace(const fs::path& target, std::string_view bytes, const ReplaceOptions& options) {
  return durable_replace_with(target, [&](int fd) { return write_all(fd, bytes); }, options);
}

Result<void> durable_replace_with(const fs::path& target, const std::function<Result<void>(int fd)>& write,
                                  const ReplaceOptions& options) {
  // begin makes the temporary file, write fills it, and commit puts it in place.
  auto pending = PendingReplace::begin(target, options);
  if (!pending) return pending.error();  // nothing was created, nothing to clean up
  // Everything up to the rename leaves the target untouched; a failure removes the
  // temporary file (the pending replace's destructor) so no stray copy stays behind.
  if (const int code = KELVANOR_FAULT(FaultPoint::ReplaceWrite)) return os_error(code);
  if (auto r = write(pending->fd()); !r) return r.error();
  return pending->commit();
}

PendingReplace::PendingReplace(fs::path target, fs::path temp, UniqueFd fd, bool sync_directory)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)), sync_directory_(sync_directory) {}

// pending_ is taken and cleared in other, so only one object's destructor can remove the temporary
// file.
PendingReplace::PendingReplace(PendingReplace&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      sync_directory_(other.sync_directory_),
      pending_(std::exchange(other.pending_, false)) {}

// Only while the replace is pending: the descriptor is closed, then the temporary name removed.
PendingReplace::~PendingReplace() {
  if (!pending_) return;
  fd_.reset();
  unlink_quietly(temp_);
}

Result<PendingReplace> PendingReplace::begin(const fs::path& target, const ReplaceOptions& options) {
  if (!target.has_filename()) {
    return KelvanorError(IoError::custom(IoErrorKind::InvalidInput, "the target of a replace must name a file"));
  }
  // The suffix is the caller's or a fresh UUID. Because create_new is exclusive, a leftover file
  // with the same name fails with EEXIST instead of being overwritten.
  const std::string unique = options.unique.empty() ? uuid::new_v4().to_string() : options.unique;
  fs::path temp = replace_temp_path(target, unique);
  auto fd = create_new(temp, options.mode);
  if (!fd) return fd.error();
  return PendingReplace(target, std::move(temp), std::move(*fd), options.sync_directory);
}

// Order: fsync the data, close, rename over the target, then fsync the folder. pending_ is cleared
// only after the rename, so a failure before it lets the destructor remove the temporary file. A
// second call is refused.
Result<void> PendingReplace::commit() {
  if (!pending_) return KelvanorError(IoError::custom(IoErrorKind::InvalidInput, "the replace is already over"));
  if (const int code = KELVANOR_FAULT(FaultPoint::ReplaceSync)) return os_error(code);
  if (auto r = sync_fd(fd_.get()); !r) return r.error();
  if (auto r = fd_.close(); !r) return r.error();
  if (const int code = KELVANOR_FAULT(FaultPoint::ReplaceRename)) return os_error(code);
  // rename replaces an existing target in one step, so readers see either the old content or the
  // new.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return last_os_error();
  pending_ = false;

  // The new content is in place; only the durability of the name is left.
  if (!sync_directory_) return ok();
  if (const int code = KELVANOR_FAULT(FaultPoint::ReplaceSyncDirectory)) return os_error(code);
  // The target's folder holds the name that changed.
  return sync_directory(parent_folder(target_));
}

namespace {

// The temporary file of one publish, removed on every way out until the file has its name.
class PublishTemp {
 public:
  // The folder descriptor is borrowed, not owned. identity is filled in by publish_new once the
  // file exists.
  PublishTemp(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  PublishTemp(const PublishTemp&) = delete;
  PublishTemp& operator=(const PublishTemp&) = delete;
  ~PublishTemp() {
    if (!armed_) return;
    // Only the file made here: a name taken over by someone else in the meantime stays.
    struct stat st {};
    if (::fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && info_of_stat(st).identity == identity) {
      ::unlinkat(folder_, name_.c_str(), 0);
    }
  }
  const std::string& name() const { return name_; }
  void disarm() { armed_ = false; }
  // Compared in the destructor, so only the file made here is removed.
  FileIdentity identity;

 private:
  int folder_;
  std::string name_;
  bool armed_ = true;
};

}  // namespace

// Gives target content only if the name is free, and never replaces it. The content is written and
// synced under a temporary name first, so the name appears only with the complete file.
// rename_no_replace_at is the real guard; the early check only saves the writing.
Result<void> publish_new(const fs::path& target, const std::function<Result<void>(int fd)>& write,
                         const PublishOptions& options) {
  const std::string name = target.filename().native();
  if (!is_plain_name(name)) {
    return KelvanorError(IoError::custom(IoErrorKind::InvalidInput, "the target of a publish must name a file"));
  }
  UniqueFd folder(::open(parent_folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return last_os_error();
  // A name that is taken already costs no write; one taken later is refused by the naming.
  struct stat st {};
  // Does not follow links, so a dangling link also counts as taken.
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return os_error(EEXIST);
  // errno still holds fstatat's answer here.
  if (errno != ENOENT) return last_os_error();

  const std::string unique = options.unique.empty() ? uuid::new_v4().to_simple() : options.unique;
  PublishTemp temp(folder.get(), "." + name + "." + unique + ".tmp");
  UniqueFd fd(::openat(folder.get(), temp.name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       options.mode));
  if (!fd) return last_os_error();
  auto identity = identity_of_fd(fd.get());
  if (!identity) {
    ::unlinkat(folder.get(), temp.name().c_str(), 0);
    return identity.error();
  }
  temp.identity = *identity;

  if (const int code = KELVANOR_FAULT(FaultPoint::PublishWrite)) return os_error(code);
  if (auto r = write(fd.get()); !r) return r.error();
  if (auto r = sync_fd(fd.get()); !r) return r.error();
  if (auto r = fd.close(); !r) return r.error();
  if (const int code = KELVANOR_FAULT(FaultPoint::PublishName)) return os_error(code);
  // Passing the identity makes the link fallback check the file written here, not whatever the
  // temporary name holds at that moment.
  if (auto r = rename_no_replace_at(folder.get(), temp.name(), folder.get(), name, WithoutNoReplace::LinkThenUnlink,
                                    &temp.identity);
      !r) {
    return r.error();
  }
  // From here the file has its final name, and the destructor leaves the names alone.
  temp.disarm();

  if (const int code = KELVANOR_FAULT(FaultPoint::PublishSyncDirectory)) return os_error(code);
  // The fsync makes the new name durable. The folder's close result is returned.
  if (::fsync(folder.get()) != 0) return last_os_error();
  return folder.close();
}

// ---- Folders ----------------------------------------------------------------------------

namespace {

// Every name of an open folder listing, then the listing closed.
Result<void> visit_listing(DIR* stream, const std::function<void(const FolderEntry&)>& visit) {
  // readdir returns null both at the end and on error; only the errno reset before each call tells
  // them apart. A file system that gives DT_UNKNOWN leaves kind as Unknown, and callers must look
  // the name up themselves.
  for (;;) {
    errno = 0;
    const dirent* listed = ::readdir(stream);
    if (listed == nullptr) break;
    const std::string_view name = listed->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry{std::string(name), FileKind::Unknown};
    switch (listed->d_type) {
      case DT_REG: entry.kind = FileKind::Regular; break;
      case DT_DIR: entry.kind = FileKind::Directory; break;
      case DT_LNK: entry.kind = FileKind::Symlink; break;
      case DT_FIFO: entry.kind = FileKind::Fifo; break;
      case DT_SOCK: entry.kind = FileKind::Socket; break;
      case DT_CHR: entry.kind = FileKind::CharDevice; break;
      case DT_BLK: entry.kind = FileKind::BlockDevice; break;
      default: break;
    }
    visit(entry);
  }
  // Saved before closedir can change errno.
  const int code = errno;
  ::closedir(stream);
  if (code != 0) return os_error(code);
  return ok();
}

}  // namespace

// Reopening "." gives the listing its own descriptor and read position, so closedir never closes
// folder_fd. If fdopendir fails, listing still owns and closes the new descriptor.
Result<void> each_entry_at(int folder_fd, const std::function<void(const FolderEntry&)>& visit) {
  UniqueFd listing(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return last_os_error();
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return last_os_error();
  listing.release();  // owned by the stream from here
  return visit_listing(stream, visit);
}

// Entries come in the order readdir gives them, not sorted.
Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  DIR* stream = ::opendir(folder.c_str());
  if (stream == nullptr) return last_os_error();
  std::vector<FolderEntry> entries;
  if (auto listed = visit_listing(stream, [&](const FolderEntry& e) { entries.push_back(e); }); !listed) {
    return listed.error();
  }
  return entries;
}

// An existing folder counts as success. lstat is used, so a link to a folder, or a file, under the
// name returns EEXIST.
Result<void> create_directory(const fs::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) == 0) return ok();
  const int code = errno;
  struct stat st {};
  if (code == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
  return os_error(code);
}

Result<void> create_directories(const fs::path& folder) {
  std::error_code ec;
  // Uses default permissions, unlike the overload below.
  std::filesystem::create_directories(folder, ec);
  if (ec) return KelvanorError::from_error_code(ec);
  return ok();
}

// Makes each prefix in turn: "a/b/c" tries "a", "a/b", "a/b/c". For an absolute path the first
// part is "/", whose mkdir fails and whose stat shows a folder, so it is skipped over.
Result<void> create_directories(const fs::path& folder, mode_t mode) {
  fs::path made;
  for (const fs::path& part : folder) {
    made /= part;
    if (part.empty() || part == ".") continue;
    if (::mkdir(made.c_str(), mode) == 0) {
      // Exactly `mode`, set on the folder just made (never through a link put in its place).
      UniqueFd fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || ::fchmod(fd.get(), mode) != 0) return last_os_error();
      continue;
    }
    const int code = errno;
    // An existing folder is fine, whatever mkdir said of it (EEXIST, or EROFS, EACCES above it).
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as an existing folder.
    if (::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something else under the name: a file where a folder should be.
    return os_error(code == EEXIST ? ENOTDIR : code);
  }
  return ok();
}

// ---- Moving and linking -----------------------------------------------------------------

Result<void> rename_no_replace_at(int from_folder, const fs::path& from, int to_folder, const fs::path& to,
                                  WithoutNoReplace without_flag, const FileIdentity* expected) {
  // A non-zero injected code stands in for renameat2's errno, for example EINVAL to drive the
  // fallback.
  int code = KELVANOR_FAULT(FaultPoint::RenameNoReplaceSyscall);
  if (code == 0) {
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
    code = errno;
  }
  // Only a file system or kernel without the flag gets here; every other error (an
  // occupied target above all) is the answer. EINVAL also answers a folder moved into
  // itself, which the fallback below refuses in turn (no hard link to a folder).
  if (code != EINVAL && code != ENOSYS) return os_error(code);
  if (without_flag == WithoutNoReplace::Fail) {
    return KelvanorError(
        IoError::custom(IoErrorKind::Unsupported, "the file system cannot rename without replacing the target"));
  }

  // linkat never replaces either. The old name is looked at first so that a file swapped
  // in while both names exist is noticed and the new name taken back.
  struct stat seen {};
  if (::fstatat(from_folder, from.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  // With expected given, the check is against the caller's file; otherwise against whatever from
  // named when it was looked at.
  const FileIdentity wanted = expected != nullptr ? *expected : info_of_stat(seen).identity;
  if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0) return last_os_error();
  auto leads_to_wanted = [&](int folder, const fs::path& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && info_of_stat(st).identity == wanted;
  };
  // After the link, both names must still lead to the wanted file; otherwise the new name is taken
  // back.
  if (!leads_to_wanted(to_folder, to) || !leads_to_wanted(from_folder, from)) {
    ::unlinkat(to_folder, to.c_str(), 0);
    return KelvanorError(IoError::custom(
        IoErrorKind::InvalidData, fmt::format("{} was replaced during the move", utf8::path_to_utf8_lossy(from))));
  }
  // If the old name cannot be removed, the new one is taken back as well and unlinkat's errno
  // returned.
  if (::unlinkat(from_folder, from.c_str(), 0) != 0) {
    const int unlink_code = errno;
    ::unlinkat(to_folder, to.c_str(), 0);
    return os_error(unlink_code);
  }
  return ok();
}

// Both paths are resolved from the current working directory.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to, WithoutNoReplace without_flag) {
  return rename_no_replace_at(AT_FDCWD, from, AT_FDCWD, to, without_flag);
}

Result<void> link_no_replace(const fs::path& existing, const fs::path& new_name) {
  // With flags 0, linkat does not follow existing if it is a link, and fails with EEXIST if
  // new_name is taken.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_name.c_str(), 0) != 0) return last_os_error();
  return ok();
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return ok();
}

// Unlike create_directory, an existing name, folder or not, is an error.
Result<void> create_new_directory(const fs::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0) return last_os_error();
  return ok();
}

namespace {

// Removes everything in the open folder `dir`, which it takes.
Result<void> empty_folder(UniqueFd dir) {
  // The whole listing is read before anything is removed, since removing entries while reading can
  // make readdir skip or repeat names. Removal stops at the first failure, and the stream is still
  // closed.
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return last_os_error();
  const int fd = dir.release();  // owned by the stream from here
  std::vector<std::pair<std::string, bool>> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view n = entry->d_name;
    // A DT_DIR entry is removed with AT_REMOVEDIR, anything else with a plain unlink.
    if (n != "." && n != "..") entries.emplace_back(n, entry->d_type == DT_DIR);
  }
  const int listing_error = errno;
  Result<void> outcome = listing_error == 0 ? ok() : os_error(listing_error);
  for (const auto& [entry_name, is_folder] : entries) {
    if (!outcome) break;
    // ENOENT means the entry is already gone, which is fine.
    if (::unlinkat(fd, entry_name.c_str(), is_folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) continue;
    // A folder with content, or an entry whose type the listing did not give.
    if (errno == ENOTEMPTY || errno == EEXIST || errno == EISDIR) {
      outcome = remove_folder_at(fd, entry_name.c_str());
    } else {
      outcome = last_os_error();
    }
  }
  ::closedir(stream);
  return outcome;
}

// Removes everything in the folder `name` of `parent`, then the folder itself.
Result<void> remove_folder_at(int parent, const char* name) {
  // O_NOFOLLOW keeps a link at name from being entered (ELOOP). The recursion goes as deep as the
  // folders are nested.
  UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return last_os_error();
  if (auto emptied = empty_folder(std::move(dir)); !emptied) return emptied;
  // ENOENT means someone else removed the emptied folder first.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return last_os_error();
  return ok();
}

}  // namespace

// A missing path is success. Anything not a folder, a link to a folder included, is unlinked
// itself and its target left alone. A folder is removed through its parent's descriptor.
Result<void> remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ok() : last_os_error();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_os_error();
    return ok();
  }
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return last_os_error();
  return remove_folder_at(parent_fd.get(), path.filename().c_str());
}

// ---- Identity ---------------------------------------------------------------------------

Result<FileIdentity> identity_of_fd(int fd) {
  // These three return only the (device, inode) pair of the matching stat call.
  auto info = stat_fd(fd);
  if (!info) return info.error();
  return info->identity;
}

Result<FileIdentity> identity_no_follow(const fs::path& path) {
  auto info = stat_no_follow(path);
  if (!info) return info.error();
  return info->identity;
}

Result<FileIdentity> identity_follow(const fs::path& path) {
  auto info = stat_follow(path);
  if (!info) return info.error();
  return info->identity;
}


}  // namespace kelvanor::platform::files
