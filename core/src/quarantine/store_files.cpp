/*
 * Path-based reads, copies and hashes go through open_regular_file_no_follow, so a link or
 * non-regular entry is refused before any byte is read. The existence and match tests share
 * reach_name, which opens the folder of the final name without following links and leaves each
 * caller to decide how a link on the way or a missing folder counts. Copy and removal carry
 * KELVANOR_FAULT points between their steps, so crash tests can stop them with the disk
 * half-changed. remove_item_folder takes the recovery copy and the metadata out before the rest of
 * the folder.
 */
#include "quarantine/store_files.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "common/digest.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "quarantine/faults.hpp"

namespace kelvanor::quarantine::manager {

namespace files = platform::files;
using common::error::IoError;
using common::error::IoErrorKind;

namespace {

// Block size for copying and hashing is 65536 bytes; a 200 KiB file is hashed in four data reads
// and one final zero-length read.
constexpr size_t kBlockSize = 64 * 1024;

}  // namespace

bool is_valid_item_id(std::string_view id) {
  // An empty or overlong id fails before any character is checked; "abc.d" fails on its dot.
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> validate_item_id(std::string_view id) {
  if (!is_valid_item_id(id)) return KelvanorError::Quarantine("Invalid quarantine item ID");
  return ok();
}

// For "x1" this gives ".x1-staging"; because valid ids contain no dot, no item id can equal a
// staging folder name.
std::string staging_folder_name(std::string_view item_id) {
  std::string name = ".";
  name += item_id;
  name += kStagingSuffix;
  return name;
}

std::string display_path(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

// Only a NotRegular failure gets the Quarantine refusal texts; its step tells whether the object
// was refused by name or opened and then found not regular on its handle. Every other failure
// keeps its own error with the path.
Result<files::OpenedFile> open_regular_file_no_follow(const fs::path& path) {
  auto opened = files::open_regular_no_follow(path);
  if (opened) return std::move(*opened);
  const files::ReadFailure& failure = opened.error();
  if (failure.reason != files::ReadFailure::Reason::NotRegular) return failure.to_error(path);
  if (failure.step == files::ReadStep::InspectHandle) {
    return KelvanorError::Quarantine(fmt::format("Refusing to access a non-regular file: {}", display_path(path)));
  }
  return KelvanorError::Quarantine(
      fmt::format("Refusing to access a non-regular or symbolic-link file: {}", display_path(path)));
}

Result<std::string> read_private_text(const fs::path& path) {
  auto opened = open_regular_file_no_follow(path);
  if (!opened) return opened.error();
  // No effective size limit (UINT64_MAX) is passed, together with the size seen when opening; the
  // UTF-8 check runs only once the whole file is read.
  auto bytes = files::read_limited(opened->fd.get(), UINT64_MAX, opened->info.size);
  if (!bytes) return bytes.error().to_error(path);
  if (!platform::utf8::is_valid(*bytes)) {
    return KelvanorError(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return std::move(*bytes);
}

Result<void> copy_private_file(const fs::path& source, const fs::path& destination, mode_t mode) {
  auto in = open_regular_file_no_follow(source);
  if (!in) return in.error();
  // The source is opened first, so a refused source never creates a destination.
  auto out = files::create_new(destination, mode);
  if (!out) return out.error();
  return copy_open_file(in->fd.get(), std::move(*out));
}

Result<void> copy_open_file(int source, files::UniqueFd destination) {
  // Rewinding makes the copy start at byte 0 whatever the descriptor's position, e.g. after
  // hashing left it at the end.
  if (auto r = files::rewind(source); !r) return r;
  // The first block goes over in two halves so that a crash test can stop the copy with
  // the destination holding only part of the bytes.
  std::string block(kBlockSize, '\0');
  auto first = files::read_some(source, block.data(), block.size());
  if (!first) return KelvanorError(first.error());
  const std::string_view head(block.data(), *first);
  // With a 10-byte first read, 5 bytes are written before the CopyPartial fault point and 5 after;
  // with a 1-byte read, 0 then 1; an empty source writes nothing in either half.
  if (auto r = files::write_all(destination.get(), head.substr(0, head.size() / 2)); !r) return r;
  if (const int code = KELVANOR_FAULT(faults::Point::CopyPartial)) return KelvanorError::from_errno(code);
  if (auto r = files::write_all(destination.get(), head.substr(head.size() / 2)); !r) return r;
  // A zero first read means the source is empty, so copy_all is skipped; otherwise it continues
  // from where read_some stopped.
  if (*first > 0) {
    if (auto rest = files::copy_all(source, destination.get()); !rest) return rest.error();
  }
  // Syncing before close means the CopyFlushed fault can only fire once the destination is durable
  // and closed.
  if (auto r = files::sync_fd(destination.get()); !r) return r;
  if (auto r = destination.close(); !r) return r;
  if (const int code = KELVANOR_FAULT(faults::Point::CopyFlushed)) return KelvanorError::from_errno(code);
  return ok();
}

Result<std::string> sha256_file(const fs::path& path) {
  auto opened = open_regular_file_no_follow(path);
  if (!opened) return opened.error();
  return sha256_open_file(opened->fd.get());
}

Result<std::string> sha256_open_file(int fd) {
  // The rewind makes the hash cover the whole file; the loop ends on the first zero-length read.
  if (auto r = files::rewind(fd); !r) return r.error();
  common::digest::Hasher hasher(common::digest::Algorithm::Sha256);
  std::string block(kBlockSize, '\0');
  for (;;) {
    auto n = files::read_some(fd, block.data(), block.size());
    if (!n) return KelvanorError(n.error());
    if (*n == 0) break;
    hasher.update(std::string_view(block.data(), *n));
  }
  return hasher.finish_hex();
}

Result<std::string> normalize_sha256(std::string_view text) {
  // " ABC…" with 64 hex digits and a trailing newline trims to the digits and comes back
  // lowercase; 63 or 65 characters, or a "g", fail with the same message.
  const std::string_view trimmed = common::text::trim_unicode_white_space(text);
  if (trimmed.size() != 64) return KelvanorError::Quarantine("Scan result has an invalid SHA-256 hash");
  if (!std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return common::ascii::is_hex_digit(c); })) {
    return KelvanorError::Quarantine("Scan result has an invalid SHA-256 hash");
  }
  const std::string normalized = common::ascii::to_lower(trimmed);
  return normalized;
}

Result<SourceIdentity> source_identity(const fs::path& path) {
  // Not following a final link means a link is reported as non-regular. A negative seconds value
  // leaves modified absent, so two pre-epoch files of equal size compare equal.
  auto info = files::stat_no_follow(path);
  if (!info) return info.error();
  if (!info->is_regular()) {
    return KelvanorError::Quarantine(
        fmt::format("Refusing to identify a non-regular or symbolic-link file: {}", display_path(path)));
  }
  SourceIdentity identity;
  identity.size = info->size;
  if (info->modified_seconds >= 0)
    identity.modified = SourceIdentity::Time{info->modified_seconds, info->modified_nanos};
  return identity;
}

namespace {

// The folder of a path's final name, reached without links; none when a folder on the way is
// missing or is a link (the caller decides what that means).
struct ReachedName {
  std::optional<files::Folder> folder;
  bool link_on_way = false;
  std::string name;
};

// An empty parent means the current folder. Opening the folder decides the outcome: success yields
// the folder, a link on the path sets link_on_way, not-found or ENOTDIR yields neither (absent),
// and any other error propagates. The name itself is not looked up here.
Result<ReachedName> reach_name(const fs::path& path) {
  ReachedName reached;
  reached.name = path.filename().native();
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  auto folder = files::Folder::open(parent);
  if (folder) {
    reached.folder.emplace(std::move(*folder));
    return reached;
  }
  if (files::is_link_on_path(folder.error())) {
    reached.link_on_way = true;
    return reached;
  }
  if (files::is_not_found(folder.error()) || files::has_os_error(folder.error(), ENOTDIR)) return reached;
  return folder.error();
}

}  // namespace

Result<bool> path_entry_exists(const fs::path& path) {
  auto reached = reach_name(path);
  if (!reached) return reached.error();
  if (reached->link_on_way) return true;
  if (!reached->folder) return false;
  // "", "." or ".." name the folder itself, which has just been opened, so it exists.
  if (reached->name.empty() || reached->name == "." || reached->name == "..") return true;
  return reached->folder->contains(reached->name);
}

Result<bool> regular_file_matches(const fs::path& path, std::string_view expected_sha256) {
  auto reached = reach_name(path);
  if (!reached) return reached.error();
  // A missing folder, a link on the way or a name standing for the folder itself is simply false.
  if (!reached->folder || reached->name.empty() || reached->name == "." || reached->name == "..") return false;
  auto info = reached->folder->stat(reached->name);
  if (!info) {
    if (files::is_not_found(info.error())) return false;
    return info.error();
  }
  if (!info->is_regular()) return false;
  auto opened = reached->folder->open_regular(reached->name);
  if (!opened) return opened.error();
  auto actual = sha256_open_file(opened->fd.get());
  if (!actual) return actual.error();
  // The expected hash is normalised only after hashing, so an invalid expected value is an error
  // rather than false.
  auto expected = normalize_sha256(expected_sha256);
  if (!expected) return expected.error();
  return *actual == *expected;
}

Result<void> remove_tree(const fs::path& path) { return files::remove_tree(path); }

Result<void> remove_item_folder(const fs::path& folder) {
  // Each entry is checked first, so an absent copy or metadata is skipped rather than failing;
  // what remains, the journal included, goes with the folder tree.
  if (const int code = KELVANOR_FAULT(faults::Point::ItemRemovalStarted)) return KelvanorError::from_errno(code);
  for (const std::string_view name : {kRecoveryCopyName, kMetadataName}) {
    const fs::path entry = folder / name;
    auto present = path_entry_exists(entry);
    if (!present) return present.error();
    if (!*present) continue;
    // A folder planted under one of these names is removed as a tree, never followed.
    if (auto removed = remove_tree(entry); !removed) return removed;
  }
  if (const int code = KELVANOR_FAULT(faults::Point::ItemRemovalPartial)) return KelvanorError::from_errno(code);
  if (auto removed = remove_tree(folder); !removed) return removed;
  if (const int code = KELVANOR_FAULT(faults::Point::ItemRemoved)) return KelvanorError::from_errno(code);
  return ok();
}

}  // namespace kelvanor::quarantine::manager
