#pragma once
// Files and inventory records for the analyzer, duplicate and volume tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk_analyzer/file_records.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "support/test_support.hpp"

namespace kelvanor::testing::disk {

// The inventory record the walk would make of an existing file.
inline kelvanor::disk_analyzer::FileRecord record_of(const std::filesystem::path& path) {
  auto info = kelvanor::platform::files::stat_no_follow(path);
  EXPECT_TRUE(info) << path;
  return kelvanor::disk_analyzer::make_file_record(path, kelvanor::disk_analyzer::file_identity(path), info->size,
                                                  {info->modified_seconds, info->modified_nanos},
                                                  kelvanor::platform::time::now());
}

// Sets a file's last-write time to `seconds` since 1970 (links not followed).
inline void set_modified(const std::filesystem::path& path, int64_t seconds, long nanos = 0) {
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// `size` bytes of a repeating pattern that starts at `seed`.
inline std::string pattern(size_t size, char seed = 'a') {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return out;
}

}  // namespace kelvanor::testing::disk
