#pragma once
// Files as the engine needs them: read only what is a regular file and never through a
// link, create files only when nothing exists under the name, replace documents so that
// a crash leaves either the old or the new version, and move without replacing anything.
//
// The engine runs with the rights of a user who hands it hostile paths: a link planted
// where a document is expected must not redirect a read or a write, and a FIFO or device
// must not hang or disturb the process. Every refusal says what was found, so that each
// caller can word its own message.

#include <sys/types.h>

#include <cerrno>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/pages.hpp"

namespace kelvanor::platform::files {

namespace fs = std::filesystem;

// An owned file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor, ignoring a close error (use close() where it matters).
  void reset(int fd = -1);
  // Closes the descriptor and reports a close error (a late write error on some file systems).
  Result<void> close();

 private:
  int fd_ = -1;
};

enum class FileKind { Regular, Directory, Symlink, Fifo, Socket, CharDevice, BlockDevice, Unknown };

// "regular file", "directory", "symbolic link", "FIFO", "socket", "character device",
// "block device", "unknown file type".
std::string_view file_kind_name(FileKind kind);

// The physical file behind a name: the same pair for two hard links, and a new pair when a
// name was re-pointed at another file. Stands for a volume serial and file index.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::Unknown;
  uint64_t size = 0;
  // The bytes the file occupies on its volume: its allocated blocks (st_blocks x 512, as du
  // counts them), less than `size` for a sparse file, more for one with preallocated space.
  uint64_t allocated_bytes = 0;
  // Last modification time; seconds may be negative (before 1970).
  int64_t modified_seconds = 0;
  uint32_t modified_nanos = 0;
  FileIdentity identity;
  uint32_t mode = 0;  // permission bits (07777)
  uint64_t link_count = 0;
  uint32_t owner = 0;  // the owning user id

  bool is_regular() const { return kind == FileKind::Regular; }
};

// Metadata of the path itself; a final link is described, not followed.
Result<FileInfo> stat_no_follow(const fs::path& path);
// Metadata of what the path leads to, links followed.
Result<FileInfo> stat_follow(const fs::path& path);
Result<FileInfo> stat_fd(int fd);
// Whether anything (a dangling link included) exists under the name. Other failures
// (permission, I/O) are errors, never "absent".
Result<bool> exists_no_follow(const fs::path& path);

// Whether an error carries an operating-system error number (EEXIST, ENOENT, ...).
bool has_os_error(const KelvanorError& error, int code);
inline bool is_already_exists(const KelvanorError& error) { return has_os_error(error, EEXIST); }
inline bool is_not_found(const KelvanorError& error) { return has_os_error(error, ENOENT); }
// Whether an error says that no descriptor could be had: the process's table (EMFILE) or the
// system's (ENFILE) is full. A check that failed so tells nothing about the file.
inline bool is_out_of_descriptors(const KelvanorError& error) {
  return has_os_error(error, EMFILE) || has_os_error(error, ENFILE);
}

// How many more descriptors this process can open now: its soft limit on open files less the
// descriptors open below it. Code that holds a descriptor per file across a group of files
// sizes the group from it, and leaves the limit itself alone (a host program of the library
// owns it). SIZE_MAX without a limit; 0 when the count cannot be made (it needs a descriptor
// of its own).
size_t spare_descriptors();

// ---- Bounded reading of regular files ---------------------------------------------------

// Where a read was stopped.
enum class ReadStep {
  InspectPath,    // lstat of the path
  Open,           // open(2)
  InspectHandle,  // fstat of the opened descriptor
  Read,           // read(2)
};

// Why a file was not opened or read.
struct ReadFailure {
  enum class Reason {
    Io,          // the operating system failed; os_error holds errno
    NotRegular,  // found is what stands there instead of a regular file
    TooLarge,    // observed is the recorded size, or limit + 1 bytes when seen while reading
  };
  Reason reason = Reason::Io;
  ReadStep step = ReadStep::InspectPath;
  int os_error = 0;
  FileKind found = FileKind::Regular;
  uint64_t observed = 0;
  uint64_t limit = 0;

  bool not_found() const { return reason == Reason::Io && os_error == ENOENT; }
  // A plain English description naming the path, e.g. "/x/y is a symbolic link, not a
  // regular file", "/x/y exceeds the 4096 byte limit (observed at least 4097 bytes)".
  std::string describe(const fs::path& path) const;
  // As an I/O error value: the errno itself, or InvalidInput / InvalidData with describe().
  KelvanorError to_error(const fs::path& path) const;
};

template <class T>
using ReadResult = std::expected<T, ReadFailure>;

struct OpenedFile {
  UniqueFd fd;
  FileInfo info;  // of the opened descriptor
};

// Opens an existing regular file for reading. The path's own metadata is checked first, so
// that a link, folder, FIFO, socket or device is refused without being opened (step
// InspectPath). The open itself does not follow a final link and cannot block on a FIFO
// (O_NOFOLLOW | O_NONBLOCK), and the descriptor is checked again (step InspectHandle) so
// that a name swapped between the two looks is still refused.
ReadResult<OpenedFile> open_regular_no_follow(const fs::path& path);
// The same for a name that a folder listing has just typed as a regular file: the listing
// stands for the look at the path, so the open comes first. Whatever the open finds there
// instead is refused as above (a link: step Open; anything else: step InspectHandle), and
// nothing blocks. Saves one lookup of the whole path for every file a walk scans.
ReadResult<OpenedFile> open_listed_regular_no_follow(const fs::path& path);

// Reads from the descriptor to its end but never more than limit + 1 bytes (saturating), so
// a file that is longer than the limit, or grew past it, is refused with observed = limit + 1.
// size_hint (for example the fstat size) only sizes the first allocation.
ReadResult<std::string> read_limited(int fd, uint64_t limit, uint64_t size_hint = 0);

// Opens an existing regular file for reading with a final link followed, for files whose
// packaging may link them (the baseline manifest). Only a regular file is ever opened: the
// target is checked first and the descriptor again, and the open cannot block on a FIFO.
ReadResult<OpenedFile> open_regular_follow(const fs::path& path);

// open_regular_no_follow + read_limited, with the size checked before opening (recorded
// size of the path), after opening (size of the descriptor) and while reading. The result
// holds the raw bytes.
ReadResult<std::string> read_regular_file(const fs::path& path, uint64_t limit);

// Reads what the descriptor has, up to `size` bytes, retrying a read interrupted by a
// signal; 0 at the end of the input.
std::expected<size_t, common::error::IoError> read_some(int fd, char* buffer, size_t size);
// read_some on the process's standard input.
std::expected<size_t, common::error::IoError> read_standard_input(char* buffer, size_t size);

// The first `limit` bytes (fewer when the file is shorter); reading more is not an error.
Result<std::vector<uint8_t>> read_prefix(int fd, size_t limit);

// Reads the descriptor to its end into `buffer` but never more than limit + 1 bytes, sized
// from `size_hint` (the recorded size) so that an unchanged file is read without growing
// the buffer. Returns whether there was more than `limit` (the buffer then holds limit + 1).
Result<bool> read_into_pages(int fd, pages::PageBuffer& buffer, uint64_t limit, uint64_t size_hint);

// Moves the descriptor back to the start of the file.
Result<void> rewind(int fd);

// Reads up to `size` bytes at `offset` without moving the file position (retrying a read
// interrupted by a signal); 0 at or past the end.
std::expected<size_t, common::error::IoError> read_at(int fd, uint64_t offset, char* buffer, size_t size);

// ---- Reaching a user's path without links ------------------------------------------------
// A path checked and then used again by name can be re-pointed in between. These open every
// folder of the path without passing through a link (openat2 RESOLVE_NO_SYMLINKS; on kernels
// without it, one O_NOFOLLOW folder at a time), so the caller acts on what it checked.

// One name of a folder listing, with the type the listing gave (Unknown when it gave none;
// callers that need certainty read the entry's own metadata).
struct FolderEntry {
  std::string name;
  FileKind kind = FileKind::Unknown;
};

// What opening a folder without links does with a folder of the path that does not exist.
enum class MissingFolders {
  Fail,    // the open fails with ENOENT
  // Each missing folder is made (mode 0777 less the umask) in its opened parent, never
  // through a link, and flushed into that parent before the next step, so a folder that is
  // about to hold a moved file cannot vanish in a crash. One made by someone else first is
  // as good as our own.
  Create,
};

// Opens a folder; a link anywhere on the path, the folder itself included, is InvalidInput
// "a folder on the path {path} is a symbolic link" (the only failure without an errno).
Result<UniqueFd> open_folder_no_links(const fs::path& folder, MissingFolders missing = MissingFolders::Fail);
// The same for a path below the open folder `base` (AT_FDCWD: the working folder); an
// absolute path starts at the root instead.
Result<UniqueFd> open_folder_no_links_at(int base, const fs::path& folder,
                                         MissingFolders missing = MissingFolders::Fail);

// Opens an existing regular file for reading with no link anywhere on its path. The name's
// own metadata is read in its opened folder first, so a link, folder, FIFO, socket or
// device is refused (InvalidInput "{path} is a FIFO, not a regular file") without ever being
// opened; the open cannot block, and the descriptor must still be that same file (device and
// inode), else InvalidData "{path} was replaced while it was being opened". `info` is the
// descriptor's.
Result<OpenedFile> open_regular_no_links(const fs::path& path);

// A folder reached without links and held open, so that a name is checked and then acted on
// in this very folder even when the path that led to it is changed in between (a folder
// swapped for a link after the check cannot redirect the removal, rename or creation).
// Names are single components; a name with a separator, "." or ".." is refused (EINVAL).
class Folder {
 public:
  // open_folder_no_links; the errors are its errors.
  static Result<Folder> open(const fs::path& folder);
  // The folder the path leads to, links on the way followed: for a folder that the system or
  // the user named (the temporary folder), whose names are then acted on without links.
  static Result<Folder> open_named(const fs::path& folder);

  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Metadata of the opened folder itself.
  Result<FileInfo> info() const;
  // Each name of the folder in the order the system lists them (not "." and ".."), with the
  // type the listing gave; nothing is kept between the calls.
  Result<void> each_entry(const std::function<void(const FolderEntry&)>& visit) const;
  // Makes a new folder `name` with exactly `mode` (the umask plays no part); anything under
  // the name, a folder included, is EEXIST.
  Result<Folder> make_folder(std::string_view name, mode_t mode) const;
  // Opens the folder `name`; a link (ELOOP) or anything but a folder (ENOTDIR) is refused.
  Result<Folder> open_folder(std::string_view name) const;
  // Removes the folder `name` with everything in it (no link followed, inside or at the top)
  // only while it is a folder with the identity `expected`: false, nothing removed, when the
  // name is gone or now leads to another folder, to a link or to a file.
  Result<bool> remove_tree_if(std::string_view name, const FileIdentity& expected) const;

  // The name's own metadata (a link is described, not followed).
  Result<FileInfo> stat(std::string_view name) const;
  // Whether anything, a dangling link included, has the name.
  Result<bool> contains(std::string_view name) const;
  // Opens a regular file of the folder for reading, refused as open_regular_no_links refuses.
  Result<OpenedFile> open_regular(std::string_view name) const;
  // Creates a new file for reading and writing; EEXIST when anything has the name.
  Result<UniqueFd> create_new(std::string_view name, mode_t mode = 0666) const;
  // Removes the name only while it is a regular file with the identity `expected`: false
  // (nothing removed) when the name is gone or now leads to another file or to a link.
  Result<bool> remove_file_if(std::string_view name, const FileIdentity& expected) const;
  // Renames within the folder, never replacing an existing `to` (EEXIST): rename_no_replace_at
  // with LinkThenUnlink.
  Result<void> rename_no_replace(std::string_view from, std::string_view to) const;
  // Flushes the folder's entries to stable storage.
  Result<void> sync() const;

 private:
  Folder(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;
};

// Whether an error of open_folder_no_links says that a folder on the path is a link.
bool is_link_on_path(const KelvanorError& error);

// ---- Writing --------------------------------------------------------------------------

// Creates a new file for writing. Fails with EEXIST when anything exists under the name, a
// dangling link or a folder included: nothing is ever opened through a link or truncated.
// The mode is reduced by the process umask.
Result<UniqueFd> create_new(const fs::path& path, mode_t mode = 0666);

// Sets the permission bits of an open file to exactly `mode` (the umask plays no part).
Result<void> set_mode(int fd, mode_t mode);

// Writes every byte, retrying interrupted and partial writes. A write that accepts no bytes
// is the error "failed to write whole buffer".
Result<void> write_all(int fd, std::string_view bytes);
// Flushes file data and metadata to stable storage.
Result<void> sync_fd(int fd);
// Starts writing a range of the file to its device without waiting for it, so that a later
// sync_fd of a large file waits only for what was written since. Guarantees nothing itself.
Result<void> start_writeback(int fd, uint64_t offset, uint64_t length);
// Flushes a folder's entries (a new, renamed or removed name) to stable storage.
Result<void> sync_directory(const fs::path& folder);
// Copies the rest of `from` to `to`; returns the number of bytes copied.
Result<uint64_t> copy_all(int from, int to);

// create_new, write_all and sync_fd. A file that fails part-way stays on disk as it is, so
// the caller sees what was left; nothing else is touched.
Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode = 0666);

struct ReplaceOptions {
  // The unique part of the temporary name "." + file name + "." + unique + ".tmp" in the
  // target's folder; empty: a fresh random UUID in its 36-character form.
  std::string unique;
  mode_t mode = 0666;
  // Flush the folder after the rename so that the new name itself survives a crash.
  bool sync_directory = true;
};

// Replaces the target durably: the bytes go into a new temporary file in the target's
// folder, which is flushed and then renamed over the target in one step, and the folder is
// flushed. A crash leaves either the old or the new file complete under the target's name.
// On any failure before the rename the temporary file is removed and the target is
// untouched. A link at the target is replaced as a name, never written through; a folder
// at the target makes the rename fail.
Result<void> durable_replace(const fs::path& target, std::string_view bytes, const ReplaceOptions& options = {});

// durable_replace with the content written by `write` into the temporary file (a document
// too large to hold whole is streamed into it). An error of `write` fails the replace as a
// failed write does: the temporary file is removed and the target is untouched.
Result<void> durable_replace_with(const fs::path& target, const std::function<Result<void>(int fd)>& write,
                                  const ReplaceOptions& options = {});

// The temporary name durable_replace uses for a target and unique part.
fs::path replace_temp_path(const fs::path& target, std::string_view unique);

struct PublishOptions {
  // The unique part of the temporary name "." + file name + "." + unique + ".tmp" in the
  // target's folder; empty: a fresh random UUID as 32 hexadecimal digits.
  std::string unique;
  mode_t mode = 0666;  // reduced by the umask
};

// Creates a new file that has its name only once it is whole, for a document that must never
// be seen, nor block its name, half written (the first version of a journal). `write` fills a
// temporary file in the target's folder, which is flushed and then given the target's name
// without replacing anything (rename_no_replace_at, LinkThenUnlink), and the folder is
// flushed. The folder is opened once, as the path names it, and every step acts in that
// open folder, so a folder of the path re-pointed meanwhile cannot split the steps.
//
// An occupied name (a file, a folder, a dangling link) fails with EEXIST and keeps what is
// there: at once when it is taken before anything is written, else when the name is given.
// Every failure before the name is given removes the temporary file, so the target then
// does not exist. A crash leaves no name or the whole file under it, and at most the
// temporary file, whose name is new for each call, so it stands in no later call's way.
Result<void> publish_new(const fs::path& target, const std::function<Result<void>(int fd)>& write,
                         const PublishOptions& options = {});

// durable_replace in two steps, for a document whose bytes arrive over time and whose fate is
// known only after them: begin() creates the temporary file, the caller writes into fd(), and
// commit() flushes it and renames it over the target (then flushes the folder). Dropped
// without a commit, or after a failed one, the temporary file is removed and the target is
// untouched.
class PendingReplace {
 public:
  static Result<PendingReplace> begin(const fs::path& target, const ReplaceOptions& options = {});
  PendingReplace(PendingReplace&& other) noexcept;
  PendingReplace& operator=(PendingReplace&&) = delete;
  PendingReplace(const PendingReplace&) = delete;
  PendingReplace& operator=(const PendingReplace&) = delete;
  ~PendingReplace();

  int fd() const { return fd_.get(); }
  Result<void> commit();

 private:
  PendingReplace(fs::path target, fs::path temp, UniqueFd fd, bool sync_directory);
  fs::path target_;
  fs::path temp_;
  UniqueFd fd_;
  bool sync_directory_ = true;
  bool pending_ = true;
};

// ---- Folders ----------------------------------------------------------------------------

// The names of a folder in the order the system lists them, without "." and "..". A link at
// the folder's own path is followed (the caller named it); the entries are not.
Result<std::vector<FolderEntry>> list_folder(const fs::path& folder);
// Each name of the open folder `folder_fd` the same way, one at a time, nothing kept between
// them. The listing reads through a descriptor of its own, so the held one keeps its place.
Result<void> each_entry_at(int folder_fd, const std::function<void(const FolderEntry&)>& visit);

// Creates a folder; one that already exists as a folder is not an error, anything else under
// the name is (EEXIST).
Result<void> create_directory(const fs::path& folder, mode_t mode = 0777);
// Creates the folder and every missing parent.
Result<void> create_directories(const fs::path& folder);
// The same, each folder it makes given exactly `mode` (the umask plays no part), e.g. 0700
// for a folder of private files; folders that exist keep theirs.
Result<void> create_directories(const fs::path& folder, mode_t mode);

// ---- Moving and linking -----------------------------------------------------------------

// What a no-replace rename does where the file system cannot refuse an occupied target in
// the rename itself (renameat2 answers EINVAL or ENOSYS for RENAME_NOREPLACE).
enum class WithoutNoReplace {
  // Nothing moves: Unsupported "the file system cannot rename without replacing the target".
  // For a user's files, where a crash must never leave a second name behind.
  Fail,
  // A hard link under the new name, then removal of the old one (files only, not folders).
  // After the link both names must lead to the expected file (see rename_no_replace_at);
  // whatever fails before the old name is gone takes the new name back, so the file keeps
  // exactly one name when the call returns.
  LinkThenUnlink,
};

// Renames `from` in the open folder `from_folder` to `to` in `to_folder` (AT_FDCWD: the
// working folder; an absolute path ignores its folder) but never replaces: an occupied
// target, a dangling link included, fails with EEXIST (is_already_exists) and both names
// keep their files. Neither folder is flushed.
// With LinkThenUnlink, `expected` (when given) is the file the old name must lead to; without
// it, what the old name led to right before the link. Another file under either name after
// the link is InvalidData "{from} was replaced during the move" (the only InvalidData
// failure), and nothing has moved.
Result<void> rename_no_replace_at(int from_folder, const fs::path& from, int to_folder, const fs::path& to,
                                  WithoutNoReplace without_flag, const FileIdentity* expected = nullptr);
// rename_no_replace_at for two paths.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to, WithoutNoReplace without_flag);

// Makes `new_name` a second name of the file `existing` (not following a link at
// `existing`); never replaces anything: an occupied `new_name` fails with EEXIST.
Result<void> link_no_replace(const fs::path& existing, const fs::path& new_name);

// Removes a name (not a folder).
Result<void> remove_file(const fs::path& path);

// Creates a new folder; anything already under the name (a folder included) is EEXIST, so
// a folder someone else prepared under a predictable name is never adopted.
Result<void> create_new_directory(const fs::path& folder, mode_t mode = 0777);

// Removes a name and, when it is a folder, everything in it. No link is followed: a link at
// the top or inside is removed itself, and each folder is emptied relative to its handle
// opened without following a link. A missing path is no error.
Result<void> remove_tree(const fs::path& path);

// ---- Identity ---------------------------------------------------------------------------

Result<FileIdentity> identity_of_fd(int fd);
Result<FileIdentity> identity_no_follow(const fs::path& path);
// Identity of what the path leads to, links followed; never opens the file, so a FIFO or
// device cannot block the caller.
Result<FileIdentity> identity_follow(const fs::path& path);

// Test points of this module (base/fault_points.hpp): a test makes the step fail with an
// errno of its choice.
enum class FaultPoint {
  AfterPathCheck,          // open_regular_no_follow, between the path check and the open
  BeforeRead,              // read_regular_file, between the descriptor check and the read
  ReplaceWrite,            // durable_replace, instead of writing the temporary file
  ReplaceSync,             // durable_replace, instead of flushing the temporary file
  ReplaceRename,           // durable_replace, instead of the rename
  ReplaceSyncDirectory,    // durable_replace, instead of the folder flush
  RenameNoReplaceSyscall,  // rename_no_replace_at, instead of renameat2 (EINVAL: a file system without the flag)
  BeforeRemoveAt,          // Folder::remove_file_if, between the identity check and the removal
  PublishWrite,            // publish_new, instead of writing the temporary file (it exists, empty)
  PublishName,             // publish_new, instead of naming the whole, flushed temporary file
  PublishSyncDirectory,    // publish_new, instead of the folder flush (the name is given)
};

}  // namespace kelvanor::platform::files
