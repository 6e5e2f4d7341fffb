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
                                                  info->allocated_bytes, {info->modified_seconds, info->modified_nanos},
                                                  kelvanor::platform::time::now());
}

// The bytes a file occupies on its volume, as the walk reads them (its allocated blocks).
inline uint64_t allocated(const std::filesystem::path& path) {
  auto info = kelvanor::platform::files::stat_no_follow(path);
  EXPECT_TRUE(info) << path;
  return info ? info->allocated_bytes : 0;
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

#include <unistd.h>

#include <optional>
#include <random>

#include "disk_analyzer/classifier.hpp"
#include "platform/paths.hpp"

namespace kelvanor::testing::disk {

// A fresh folder for trees that an analysis walks, removed with its contents at the end.
// Classification reads every component of a path, so a folder under the temporary folder
// would make every file "temporary" (its "tmp" component, its safe root); this one lies under
// the first base whose path no rule recognises: /dev/shm, the home folder, the current
// folder. Without one the tests that need it are skipped.
class NeutralDir {
 public:
  NeutralDir() {
    std::vector<std::filesystem::path> bases = {"/dev/shm"};
    if (const char* home = std::getenv("HOME")) bases.emplace_back(home);
    bases.push_back(std::filesystem::current_path());
    std::random_device rd;
    for (const auto& base : bases) {
      auto canonical = kelvanor::platform::paths::canonicalize(base);
      if (!canonical || !neutral(*canonical)) continue;
      const auto candidate = *canonical / ("kelvanor-analysis-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = candidate;
        return;
      }
    }
  }
  ~NeutralDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  NeutralDir(const NeutralDir&) = delete;
  NeutralDir& operator=(const NeutralDir&) = delete;

  bool usable() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  std::filesystem::path write(std::string_view name, std::string_view content) const {
    const auto full = path_ / name;
    std::filesystem::create_directories(full.parent_path());
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << full;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(fd);
    }
    return full;
  }

 private:
  // No rule recognises a recent small file below the base, and it is not protected.
  static bool neutral(const std::filesystem::path& base) {
    kelvanor::platform::files::FileInfo info;
    info.kind = kelvanor::platform::files::FileKind::Regular;
    info.size = 1;
    const auto now = kelvanor::platform::time::now();
    info.modified_seconds = now.seconds;
    kelvanor::disk_analyzer::models::AnalysisConfig config;
    config.depth = kelvanor::disk_analyzer::models::AnalysisDepth::Full;
    const auto probe = base / "kelvanor-analysis-probe" / "file.bin";
    return !kelvanor::disk_analyzer::classifier::classify_file(probe, info, 1, config, now) &&
           !kelvanor::disk_analyzer::classifier::is_protected_path(probe);
  }

  std::filesystem::path path_;
};

}  // namespace kelvanor::testing::disk
