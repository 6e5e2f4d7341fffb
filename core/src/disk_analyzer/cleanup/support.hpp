#pragma once
// Helpers every cleanup operation shares: the content digest of a file and the one clock
// text of the cleanup documents.
//
// Threat model of hash_file: the path comes from a report or a plan that a user can edit,
// and the file may be swapped while the cleanup runs. The file is reached through its
// folders without following any link, only a regular file is opened (a FIFO, socket or
// device is refused before any open, so it can neither block nor be disturbed), and the
// digest comes with the metadata of the very descriptor that was read, so a caller can
// prove that what it hashed is the file it checked.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace kelvanor::disk_analyzer::cleanup {

// Files are read in chunks of this size through one buffer.
inline constexpr size_t kHashChunkBytes = 262'144;

struct FileDigest {
  std::string sha256;                // 64 lowercase hexadecimal characters
  platform::files::FileInfo info;    // of the descriptor, read after its last byte
};

// SHA-256 of a regular file's content with the metadata of what was read. A link on the
// path, a non-regular file, and failures to open or read are Io errors.
Result<FileDigest> hash_regular_file(const std::filesystem::path& path);
// The same for a file already opened (a regular file reached in a held folder): its content
// from the descriptor's position on, and the descriptor's metadata after the last byte.
Result<FileDigest> hash_descriptor(int fd);
// The digest alone, as 64 lowercase hexadecimal characters.
Result<std::string> hash_file(const std::filesystem::path& path);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS+00:00", the fraction dropped; a clock
// before 1970 reads as 1970-01-01T00:00:00+00:00.
std::string now_rfc3339();

}  // namespace kelvanor::disk_analyzer::cleanup
