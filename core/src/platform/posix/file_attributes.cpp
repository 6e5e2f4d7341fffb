/*
 * Maps a file's kind and size to attribute flags: a regular file gets none, a folder kDirectory, a
 * symbolic link kReparsePoint with kSymlinkTag, and every other kind kDevice.
 */
#include "platform/file_attributes.hpp"

namespace kelvanor::platform::file_attributes {

FileAttributes from_info(const files::FileInfo& info) {
  FileAttributes out;
  out.size = info.size;
  switch (info.kind) {
    case files::FileKind::Regular:
      break;
    case files::FileKind::Directory:
      out.attributes = kDirectory;
      break;
    case files::FileKind::Symlink:
      out.attributes = kReparsePoint;
      out.reparse_tag = kSymlinkTag;
      break;
    default:
      out.attributes = kDevice;
      break;
  }
  return out;
}

// The link itself is described, not its target.
Result<FileAttributes> read_no_follow(const std::filesystem::path& path) {
  auto info = files::stat_no_follow(path);
  if (!info) return info.error();
  return from_info(*info);
}

Result<FileAttributes> read_in_folder(const files::Folder& folder, std::string_view name) {
  auto info = folder.stat(name);
  if (!info) return info.error();
  return from_info(*info);
}

}  // namespace kelvanor::platform::file_attributes
