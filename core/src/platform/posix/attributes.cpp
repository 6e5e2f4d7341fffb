#include "platform/attributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files.hpp"

namespace kelvanor::platform::attributes {

using common::error::IoError;

namespace {

constexpr mode_t kAllWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

std::unexpected<AttributeFailure> failure(AttributeFailure::Step step) {
  return std::unexpected(AttributeFailure{step, IoError::last_os_error()});
}

}  // namespace

std::expected<void, AttributeFailure> set_read_only(const fs::path& path, bool read_only) {
  // O_PATH opens nothing for reading (no FIFO blocks, no device reacts) and follows links.
  files::UniqueFd pinned(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!pinned) return failure(AttributeFailure::Step::Read);
  struct stat info {};
  if (::fstat(pinned.get(), &info) != 0) return failure(AttributeFailure::Step::Read);

  const mode_t mode = info.st_mode & 07777;
  const mode_t wanted = read_only ? (mode & ~kAllWriteBits) : (mode | S_IWUSR);
  if (wanted == mode) return {};
  // fchmod refuses an O_PATH descriptor; its /proc entry leads to the pinned file itself.
  const std::string pinned_name = "/proc/self/fd/" + std::to_string(pinned.get());
  if (::chmod(pinned_name.c_str(), wanted) != 0) return failure(AttributeFailure::Step::Write);
  return {};
}

Result<bool> is_read_only(const fs::path& path) {
  auto info = files::stat_follow(path);
  if (!info) return info.error();
  return (info->mode & kAllWriteBits) == 0;
}

}  // namespace kelvanor::platform::attributes
