#pragma once
// File attributes in the words the autostart audits were defined with: a directory, a
// reparse point, and whether a reparse point is a name surrogate (a link that stands for
// another name). On Linux a symbolic link is the one name-surrogate reparse point; a FIFO,
// socket or device, which has no counterpart there, is marked as a device so that nothing
// takes it for a regular file. Attributes are always read without following a final link.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace kelvanor::platform::file_attributes {

inline constexpr uint32_t kDirectory = 0x10;
inline constexpr uint32_t kDevice = 0x40;
inline constexpr uint32_t kReparsePoint = 0x400;
// The tag bit of reparse points that stand for another name (links and junctions).
inline constexpr uint32_t kNameSurrogateTag = 0x20000000;
// The tag a symbolic link carries.
inline constexpr uint32_t kSymlinkTag = 0xA000000C;

struct FileAttributes {
  uint32_t attributes = 0;
  uint32_t reparse_tag = 0;  // 0 unless kReparsePoint is set
  uint64_t size = 0;

  bool is_directory() const { return (attributes & kDirectory) != 0; }
  bool is_reparse_point() const { return (attributes & kReparsePoint) != 0; }
  bool is_name_surrogate() const { return is_reparse_point() && (reparse_tag & kNameSurrogateTag) != 0; }
};

FileAttributes from_info(const files::FileInfo& info);
// The path's own attributes; a final link is described, not followed.
Result<FileAttributes> read_no_follow(const std::filesystem::path& path);
// The attributes of a name in an open folder, not following it.
Result<FileAttributes> read_in_folder(const files::Folder& folder, std::string_view name);

}  // namespace kelvanor::platform::file_attributes
