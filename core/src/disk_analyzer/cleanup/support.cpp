/*
 * Computes SHA-256 digests of regular files and the timestamp text of the cleanup documents.
 * hash_regular_file opens the path without following links and passes the descriptor to
 * hash_descriptor, which reads it to the end in fixed chunks and only then reads its metadata;
 * hash_file keeps just the hex digest.
 */
#include "disk_analyzer/cleanup/support.hpp"

#include <memory>

#include "common/digest.hpp"
#include "platform/time.hpp"

namespace kelvanor::disk_analyzer::cleanup {

namespace files = platform::files;

Result<FileDigest> hash_regular_file(const std::filesystem::path& path) {
  auto opened = files::open_regular_no_links(path);
  if (!opened) return opened.error();
  return hash_descriptor(opened->fd.get());
}

Result<FileDigest> hash_descriptor(int fd) {
  common::digest::Hasher hasher(common::digest::Algorithm::Sha256);
  const auto buffer = std::make_unique_for_overwrite<char[]>(kHashChunkBytes);
  for (;;) {
    auto n = files::read_some(fd, buffer.get(), kHashChunkBytes);
    if (!n) return n.error();
    // A read of zero bytes is end of file; any read error ends the digest with that error.
    if (*n == 0) break;
    hasher.update(std::string_view(buffer.get(), *n));
  }
  // The metadata is read after the last byte, so it describes the descriptor as it stood once
  // fully hashed.
  auto info = files::stat_fd(fd);
  if (!info) return info.error();
  return FileDigest{hasher.finish_hex(), *info};
}

Result<std::string> hash_file(const std::filesystem::path& path) {
  auto digest = hash_regular_file(path);
  if (!digest) return digest.error();
  return std::move(digest->sha256);
}

std::string now_rfc3339() {
  const platform::time::Instant now = platform::time::now();
  // Negative seconds clamp to the epoch, and the fraction is passed as zero so only whole seconds
  // show.
  return platform::time::format_rfc3339({now.seconds < 0 ? 0 : now.seconds, 0}, platform::time::Fraction::None);
}

}  // namespace kelvanor::disk_analyzer::cleanup
