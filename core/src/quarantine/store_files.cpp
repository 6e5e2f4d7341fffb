#include "quarantine/store_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "platform/utf8.hpp"
#include "quarantine/faults.hpp"

namespace kelvanor::quarantine::manager {

namespace files = platform::files;
using common::error::IoError;
using common::error::IoErrorKind;

namespace {

KelvanorError io_error(int code) { return KelvanorError(IoError::from_errno(code)); }

KelvanorError io_error(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return io_error(ec.value());
  return KelvanorError(IoError::custom(IoErrorKind::Other, ec.message()));
}

constexpr size_t kBlockSize = 64 * 1024;

}  // namespace

bool is_valid_item_id(std::string_view id) {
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

std::string staging_folder_name(std::string_view item_id) {
  std::string name = ".";
  name += item_id;
  name += kStagingSuffix;
  return name;
}

std::string display_path(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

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
  auto out = files::create_new(destination, mode);
  if (!out) return out.error();

  // The first block goes over in two halves so that a crash test can stop the copy with
  // the destination holding only part of the bytes.
  std::string block(kBlockSize, '\0');
  ssize_t first = 0;
  do {
    first = ::read(in->fd.get(), block.data(), block.size());
  } while (first < 0 && errno == EINTR);
  if (first < 0) return io_error(errno);
  const std::string_view head(block.data(), static_cast<size_t>(first));
  if (auto r = files::write_all(out->get(), head.substr(0, head.size() / 2)); !r) return r;
  if (const int code = KELVANOR_QUARANTINE_FAULT(CopyPartial)) return io_error(code);
  if (auto r = files::write_all(out->get(), head.substr(head.size() / 2)); !r) return r;
  if (first > 0) {
    if (auto rest = files::copy_all(in->fd.get(), out->get()); !rest) return rest.error();
  }
  if (auto r = files::sync_fd(out->get()); !r) return r;
  if (auto r = out->close(); !r) return r;
  if (const int code = KELVANOR_QUARANTINE_FAULT(CopyFlushed)) return io_error(code);
  return ok();
}

Result<std::string> sha256_file(const fs::path& path) {
  auto opened = open_regular_file_no_follow(path);
  if (!opened) return opened.error();
  common::digest::Hasher hasher(common::digest::Algorithm::Sha256);
  std::string block(kBlockSize, '\0');
  for (;;) {
    const ssize_t n = ::read(opened->fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    hasher.update(std::string_view(block.data(), static_cast<size_t>(n)));
  }
  return hasher.finish_hex();
}

Result<std::string> normalize_sha256(std::string_view text) {
  const std::string_view trimmed = common::text::trim_unicode_white_space(text);
  if (trimmed.size() != 64) return KelvanorError::Quarantine("Scan result has an invalid SHA-256 hash");
  std::string normalized;
  normalized.reserve(64);
  for (const char c : trimmed) {
    if (c >= '0' && c <= '9') {
      normalized += c;
    } else if (c >= 'a' && c <= 'f') {
      normalized += c;
    } else if (c >= 'A' && c <= 'F') {
      normalized += static_cast<char>(c - 'A' + 'a');
    } else {
      return KelvanorError::Quarantine("Scan result has an invalid SHA-256 hash");
    }
  }
  return normalized;
}

Result<SourceIdentity> source_identity(const fs::path& path) {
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

Result<bool> regular_file_matches(const fs::path& path, std::string_view expected_sha256) {
  auto info = files::stat_no_follow(path);
  if (!info) {
    if (files::is_not_found(info.error())) return false;
    return info.error();
  }
  if (!info->is_regular()) return false;
  auto actual = sha256_file(path);
  if (!actual) return actual.error();
  auto expected = normalize_sha256(expected_sha256);
  if (!expected) return expected.error();
  return *actual == *expected;
}

Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return io_error(ec);
  return ok();
}

Result<void> remove_item_folder(const fs::path& folder) {
  if (const int code = KELVANOR_QUARANTINE_FAULT(ItemRemovalStarted)) return io_error(code);
  for (const std::string_view name : {kRecoveryCopyName, kMetadataName}) {
    const fs::path entry = folder / name;
    auto present = path_entry_exists(entry);
    if (!present) return present.error();
    if (!*present) continue;
    // A folder planted under one of these names is removed as a tree, never followed.
    if (auto removed = remove_tree(entry); !removed) return removed;
  }
  if (const int code = KELVANOR_QUARANTINE_FAULT(ItemRemovalPartial)) return io_error(code);
  if (auto removed = remove_tree(folder); !removed) return removed;
  if (const int code = KELVANOR_QUARANTINE_FAULT(ItemRemoved)) return io_error(code);
  return ok();
}

}  // namespace kelvanor::quarantine::manager
