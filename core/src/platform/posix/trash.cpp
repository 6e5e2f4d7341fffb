#include "platform/trash.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/fault_points.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::platform::trash {

using common::error::IoError;
using common::error::IoErrorKind;
using files::FileIdentity;
using files::open_folder_no_links;
using files::UniqueFd;

namespace {

constexpr mode_t kPrivateFolder = 0700;
// NAME.trashinfo must fit in one file name of 255 bytes.
constexpr size_t kMaxTrashName = 255 - std::string_view(".trashinfo").size();
// Numbered names are tried first, then random ones, before a move gives up.
constexpr unsigned kNumberedAttempts = 99;
constexpr unsigned kRandomAttempts = 100;

KelvanorError os_error(int code) { return KelvanorError::from_errno(code); }
KelvanorError last_os_error() { return os_error(errno); }
KelvanorError custom(IoErrorKind kind, std::string message) {
  return KelvanorError(IoError::custom(kind, std::move(message)));
}

// Every error of this module is an operating-system one; the others never reach here.
IoError io_of(const KelvanorError& error) {
  if (const IoError* io = error.io_error()) return *io;
  return IoError::custom(IoErrorKind::Other, error.display());
}

std::unexpected<Failure> fail(Step step, const KelvanorError& error, fs::path where = {}) {
  return std::unexpected(Failure{step, io_of(error), std::move(where), {}});
}

std::string_view kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return files::file_kind_name(files::FileKind::Regular);
    case S_IFDIR: return files::file_kind_name(files::FileKind::Directory);
    case S_IFLNK: return files::file_kind_name(files::FileKind::Symlink);
    case S_IFIFO: return files::file_kind_name(files::FileKind::Fifo);
    case S_IFSOCK: return files::file_kind_name(files::FileKind::Socket);
    case S_IFCHR: return files::file_kind_name(files::FileKind::CharDevice);
    case S_IFBLK: return files::file_kind_name(files::FileKind::BlockDevice);
    default: return files::file_kind_name(files::FileKind::Unknown);
  }
}

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<void> sync(int fd) {
  if (::fsync(fd) != 0) return last_os_error();
  return ok();
}

// Creates a private folder under `parent` unless something is there already.
Result<void> make_folder(int parent, const char* name) {
  if (::mkdirat(parent, name, kPrivateFolder) == 0 || errno == EEXIST) return ok();
  return last_os_error();
}

// Opens a folder below `parent` without following a link at its name.
Result<UniqueFd> open_subfolder(int parent, const char* name) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int code = errno;
    struct stat st {};
    if ((code == ENOTDIR || code == ELOOP) && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return custom(IoErrorKind::InvalidInput, fmt::format("{} is a {}, not a folder", name, kind_of(st.st_mode)));
    }
    return os_error(code);
  }
  return fd;
}

// A Trash folder with its two subfolders open.
struct TrashFolders {
  fs::path root;
  UniqueFd files;
  UniqueFd info;
};

Result<TrashFolders> open_trash_parts(fs::path root, int root_fd) {
  TrashFolders t{std::move(root), {}, {}};
  for (const char* part : {"files", "info"}) {
    if (auto made = make_folder(root_fd, part); !made) return made.error();
    auto opened = open_subfolder(root_fd, part);
    if (!opened) return opened.error();
    (std::string_view(part) == "files" ? t.files : t.info) = std::move(*opened);
  }
  return t;
}

Result<TrashFolders> prepare_home_trash(const Environment& env) {
  std::error_code ec;
  fs::create_directories(env.data_home, ec);
  if (ec) return os_error(ec.value());
  UniqueFd home(::open(env.data_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home) return last_os_error();
  if (auto made = make_folder(home.get(), "Trash"); !made) return made.error();
  UniqueFd trash(::openat(home.get(), "Trash", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!trash) return last_os_error();
  return open_trash_parts(env.home_trash(), trash.get());
}

// A top-of-mount Trash folder must be a real folder that the user owns; anyone else's
// could be read or emptied by its owner.
Result<UniqueFd> open_owned_folder(int parent, const char* name, uid_t uid) {
  if (auto made = make_folder(parent, name); !made) return made.error();
  auto fd = open_subfolder(parent, name);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return last_os_error();
  if (st.st_uid != uid) {
    return custom(IoErrorKind::PermissionDenied, fmt::format("{} belongs to user {}, not {}", name, st.st_uid, uid));
  }
  return fd;
}

Result<TrashFolders> prepare_top_trash(const fs::path& top, uid_t uid) {
  auto top_fd = open_folder_no_links(top);
  if (!top_fd) return top_fd.error();
  const std::string uid_text = std::to_string(uid);

  // A shared .Trash the administrator prepared (a real folder with the sticky bit, so
  // users cannot remove each other's folders) holds one folder per user.
  struct stat shared {};
  if (::fstatat(top_fd->get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX) != 0) {
    if (auto shared_fd = open_subfolder(top_fd->get(), ".Trash")) {
      if (auto mine = open_owned_folder(shared_fd->get(), uid_text.c_str(), uid)) {
        return open_trash_parts(top / ".Trash" / uid_text, mine->get());
      }
    }
    // Unusable for this user: the per-user folder below is the defined alternative.
  }
  const std::string own = ".Trash-" + uid_text;
  auto mine = open_owned_folder(top_fd->get(), own.c_str(), uid);
  if (!mine) return mine.error();
  return open_trash_parts(top / own, mine->get());
}

// The nearest folder of `path` (itself included) that exists.
fs::path nearest_existing(fs::path path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || !path.has_relative_path()) return path;
    path = path.parent_path();
  }
}

Result<struct stat> stat_at(int folder, const std::string& name, int flags) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, flags) != 0) return last_os_error();
  return st;
}

// Writes NAME.trashinfo exclusively and flushes it with its folder. EEXIST means the name
// is taken; nothing was created then.
Result<void> write_info(int info_folder, const std::string& info_name, std::string_view text) {
  UniqueFd fd(::openat(info_folder, info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return last_os_error();
  auto written = files::write_all(fd.get(), text);
  if (written) written = sync(fd.get());
  if (written) written = fd.close();
  if (written) written = sync(info_folder);
  if (!written) {
    fd.reset();
    ::unlinkat(info_folder, info_name.c_str(), 0);
  }
  return written;
}

std::string random_tag() { return uuid::new_v4().to_simple().substr(0, 12); }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Result<Volume> volume_of(const fs::path& path) {
  auto look = [](const fs::path& p) -> Result<Volume> {
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), 0, STATX_MNT_ID, &sx) != 0) return last_os_error();
    Volume v;
    v.device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    // Without a mount id (kernels before 5.8) the device alone decides.
    v.mount_id = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
    return v;
  };
  const fs::path normal = path.lexically_normal();
  auto volume = look(normal);
  if (!volume) return volume.error();
  fs::path top = normal;
  while (top.has_relative_path()) {
    fs::path parent = top.parent_path();
    if (!top.has_filename()) {  // "/a/b/": drop the empty last part first
      top = parent;
      continue;
    }
    auto above = look(parent);
    if (!above) return above.error();
    if (!above->same_as(*volume)) break;
    top = std::move(parent);
  }
  volume->top = top;
  return volume;
}

Environment Environment::from_process() {
  Environment env;
  env.uid = ::geteuid();
  const auto xdg = paths::environment_variable("XDG_DATA_HOME");
  if (xdg && fs::path(*xdg).is_absolute()) {
    env.data_home = *xdg;
    return env;
  }
  fs::path home;
  if (const auto h = paths::environment_variable("HOME"); h && fs::path(*h).is_absolute()) {
    home = *h;
  } else {
    std::vector<char> buffer(16 * 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute()) {
      home = found->pw_dir;
    }
  }
  if (!home.empty()) env.data_home = home / ".local" / "share";
  return env;
}

std::expected<void, IoError> check_home_trash(const Environment& env) {
  if (env.data_home.empty() || !env.data_home.is_absolute()) {
    return std::unexpected(IoError::custom(IoErrorKind::NotFound, "no home folder is known for the Trash"));
  }
  const fs::path trash = env.home_trash();
  struct stat st {};
  if (::stat(trash.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(IoError::last_os_error());
    // Created on first use: the nearest existing folder above must take it.
    const fs::path above = nearest_existing(trash);
    if (::access(above.c_str(), W_OK | X_OK) != 0) return std::unexpected(IoError::last_os_error());
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, fmt::format("{} is not a folder", trash.native())));
  }
  for (const char* part : {"files", "info"}) {
    const fs::path sub = trash / part;
    if (::lstat(sub.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(IoError::custom(IoErrorKind::InvalidInput,
                                             fmt::format("{} is a {}, not a folder", sub.native(), kind_of(st.st_mode))));
    }
  }
  for (const char* part : {"", "files", "info"}) {
    const fs::path sub = *part == '\0' ? trash : trash / part;
    if (::access(sub.c_str(), W_OK | X_OK) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::string trashinfo_text(std::string_view original_path, const struct tm& t) {
  std::string escaped;
  escaped.reserve(original_path.size());
  for (const char ch : original_path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      escaped.push_back(ch);
    } else {
      fmt::format_to(std::back_inserter(escaped), "%{:02X}", c);
    }
  }
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04}-{:02}-{:02}T{:02}:{:02}:{:02}\n", escaped,
                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string trash_name(std::string_view base, std::string_view tag) {
  std::string_view stem = base, extension;
  if (!tag.empty()) {
    // A dot that starts the name (".profile") begins no extension.
    const size_t dot = base.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && base.size() - dot <= 16) {
      stem = base.substr(0, dot);
      extension = base.substr(dot);
    }
  }
  const std::string suffix = tag.empty() ? std::string() : "." + std::string(tag);
  const size_t fixed = suffix.size() + extension.size();
  if (stem.size() + fixed > kMaxTrashName) {
    size_t keep = fixed < kMaxTrashName ? kMaxTrashName - fixed : 0;
    while (keep > 0 && is_continuation(static_cast<unsigned char>(stem[keep]))) --keep;
    stem = stem.substr(0, keep);
  }
  std::string name(stem);
  name += suffix;
  name += extension;
  if (name.size() > kMaxTrashName) name.resize(kMaxTrashName);  // only an absurd extension gets here
  return name;
}

std::expected<Trashed, Failure> move_to_trash(const fs::path& path, const Environment& env) {
  if (!path.is_absolute()) return fail(Step::NotAbsolute, custom(IoErrorKind::InvalidInput, "path is not absolute"));
  // Without links on the way the lexical form is the real one, except that ".." after a
  // link would lead elsewhere than its lexical parent: such a path is refused rather than
  // guessed at.
  for (const auto& part : path) {
    if (part == "..") {
      return fail(Step::InspectSource, custom(IoErrorKind::InvalidInput, "path contains a .. component"), path);
    }
  }
  const fs::path source = path.lexically_normal();
  if (!source.has_filename()) {
    return std::unexpected(Failure{Step::NotRegular, IoError::custom(IoErrorKind::InvalidInput, "path names a folder"),
                                   source, std::string(files::file_kind_name(files::FileKind::Directory))});
  }
  const std::string name = source.filename().native();

  // ---- The source: its folder held open, its name a regular file.
  auto parent = open_folder_no_links(source.parent_path());
  if (!parent) return fail(Step::InspectSource, parent.error(), source);
  auto found = stat_at(parent->get(), name, AT_SYMLINK_NOFOLLOW);
  if (!found) return fail(Step::InspectSource, found.error(), source);
  if (!S_ISREG(found->st_mode)) {
    return std::unexpected(Failure{Step::NotRegular, IoError::custom(IoErrorKind::InvalidInput, "not a regular file"),
                                   source, std::string(kind_of(found->st_mode))});
  }
  return move_to_trash(HeldFile{parent->get(), name, identity_of(*found), source}, env);
}

std::expected<Trashed, Failure> move_to_trash(const HeldFile& held, const Environment& env) {
  if (!held.path.is_absolute()) {
    return fail(Step::NotAbsolute, custom(IoErrorKind::InvalidInput, "path is not absolute"));
  }
  const fs::path source = held.path.lexically_normal();
  const fs::path folder = source.parent_path();
  const std::string& name = held.name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(Step::InspectSource, custom(IoErrorKind::InvalidInput, "not a single file name"), source);
  }
  // The name must still be the file the caller verified.
  auto still = [&]() -> std::expected<void, Failure> {
    auto current = stat_at(held.folder, name, AT_SYMLINK_NOFOLLOW);
    if (!current) return fail(Step::SourceChanged, current.error(), source);
    if (!S_ISREG(current->st_mode) || identity_of(*current) != held.identity) {
      return fail(Step::SourceChanged, custom(IoErrorKind::Other, "another file took the name"), source);
    }
    return {};
  };
  if (auto same = still(); !same) return std::unexpected(same.error());

  // ---- The Trash its volume calls for.
  if (env.data_home.empty() || !env.data_home.is_absolute()) {
    return fail(Step::PrepareTrash, custom(IoErrorKind::NotFound, "no home folder is known for the Trash"));
  }
  // Chosen from the path, which may lead elsewhere by now: a wrong choice only makes the
  // rename below cross file systems, which it refuses.
  auto source_volume = env.locate(folder);
  if (!source_volume) return fail(Step::InspectSource, source_volume.error(), source);
  const fs::path home_trash = env.home_trash();
  auto home_volume = env.locate(nearest_existing(home_trash));
  if (!home_volume) return fail(Step::PrepareTrash, home_volume.error(), home_trash);
  const bool at_home = home_volume->same_as(*source_volume);
  const fs::path top = source_volume->top;
  auto trash = at_home ? prepare_home_trash(env) : prepare_top_trash(top, env.uid);
  if (!trash) return fail(Step::PrepareTrash, trash.error(), at_home ? home_trash : top);

  // A top-of-mount Trash records paths relative to the top, so that they stay right
  // wherever the file system is mounted next.
  const fs::path recorded = at_home ? source : source.lexically_relative(top);
  struct tm local {};
  const time_t now = ::time(nullptr);
  ::localtime_r(&now, &local);
  const std::string info_text = trashinfo_text(recorded.native(), local);

  // ---- Claim a name with the .trashinfo, then move the file under it.
  for (unsigned attempt = 0; attempt < kNumberedAttempts + kRandomAttempts; ++attempt) {
    const std::string tag =
        attempt == 0 ? std::string() : attempt < kNumberedAttempts ? std::to_string(attempt + 1) : random_tag();
    const std::string trashed = trash_name(name, tag);
    const std::string info_name = trashed + ".trashinfo";
    const fs::path info_path = trash->root / "info" / info_name;
    if (auto written = write_info(trash->info.get(), info_name, info_text); !written) {
      if (files::is_already_exists(written.error())) continue;
      return fail(Step::WriteInfo, written.error(), info_path);
    }
    (void)KELVANOR_FAULT(FaultPoint::InfoWritten);
    // Everything before the rename leaves the source in place; a failure takes back the
    // .trashinfo so the Trash does not list a file it does not hold.
    auto take_back = [&] { ::unlinkat(trash->info.get(), info_name.c_str(), 0); };

    if (auto same = still(); !same) {
      take_back();
      return std::unexpected(same.error());
    }
    (void)KELVANOR_FAULT(FaultPoint::Checked);
    // A file system without the no-replace flag still gets the file into the Trash through a
    // hard link, checked against the identity the caller verified.
    auto moved = files::rename_no_replace_at(held.folder, name, trash->files.get(), trashed,
                                             files::WithoutNoReplace::LinkThenUnlink, &held.identity);
    if (!moved && files::is_already_exists(moved.error())) {
      take_back();
      continue;
    }
    if (!moved) {
      take_back();
      if (files::has_os_error(moved.error(), EXDEV)) return fail(Step::CrossDevice, moved.error(), trash->root);
      if (const IoError* io = moved.error().io_error(); io != nullptr && io->kind() == IoErrorKind::InvalidData) {
        return fail(Step::SourceChanged, custom(IoErrorKind::Other, "another file took the name"), source);
      }
      return fail(Step::Move, moved.error(), trash->root);
    }
    (void)KELVANOR_FAULT(FaultPoint::Renamed);

    Trashed result{trash->root, trash->root / "files" / trashed, info_path};
    // ---- What arrived must be the verified file: the source name may have been exchanged
    // for another file's between the look above and the rename.
    auto arrived = stat_at(trash->files.get(), trashed, AT_SYMLINK_NOFOLLOW);
    if (!arrived) return fail(Step::VerifyArrival, arrived.error(), result.file);
    if (!S_ISREG(arrived->st_mode) || identity_of(*arrived) != held.identity) {
      // Not ours to keep: back where it came from, never over anything.
      const FileIdentity other = identity_of(*arrived);
      auto back = files::rename_no_replace_at(trash->files.get(), trashed, held.folder, name,
                                              files::WithoutNoReplace::LinkThenUnlink, &other);
      (void)sync(held.folder);
      (void)sync(trash->files.get());
      if (!back) {
        // Its name is taken again: it stays in the Trash, whose record says where it came from.
        return fail(Step::AnotherFileKept, back.error(), result.file);
      }
      take_back();
      (void)sync(trash->info.get());
      return fail(Step::AnotherFileReturned, custom(IoErrorKind::Other, "another file took the name at the move"),
                  source);
    }
    // ---- Make both names durable, then confirm the source name is vacant.
    if (auto flushed = sync(trash->files.get()); !flushed) return fail(Step::Flush, flushed.error(), result.file);
    if (auto flushed = sync(held.folder); !flushed) return fail(Step::Flush, flushed.error(), result.file);
    (void)KELVANOR_FAULT(FaultPoint::Flushed);
    struct stat after {};
    if (::fstatat(held.folder, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0) {
      return fail(Step::StillOccupied, custom(IoErrorKind::AlreadyExists, "the source name is in use again"), source);
    }
    // Only "no such file" proves the name vacant; any other answer proves nothing.
    if (errno != ENOENT) return fail(Step::VerifyVacant, last_os_error(), source);
    return result;
  }
  return fail(Step::WriteInfo,
              custom(IoErrorKind::AlreadyExists, fmt::format("every name tried for {} is taken", name)),
              trash->root / "info");
}

}  // namespace kelvanor::platform::trash
