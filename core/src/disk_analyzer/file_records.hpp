#pragma once
// The inventory record of one regular file, and the identity text that names the physical
// file behind a path.
//
// An identity lets the disk side recognise a second name of the same file (a hard link, a
// symbolic link, another spelling of the path) and notice a file that was replaced under
// the same name: cleanup records the identity of every planned file and its folder and
// refuses to act when the current identity differs. Identities are compared as exact texts.
//
// file_identity never fails. When the file cannot be looked up (missing, no search right on
// a folder, an I/O error) the identity falls back to "path:" and the lowercased path; a file
// that is unreachable now and reachable later therefore compares as changed, which is the
// safe answer for cleanup.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time.hpp"

namespace kelvanor::disk_analyzer {

struct FileRecord {
  std::filesystem::path path;  // as the inventory walk produced it
  std::string identity;        // file_identity(path) when the record was made
  uint64_t logical_bytes = 0;
  // The bytes the file occupies on its volume (its allocated blocks), as the walk read them.
  uint64_t allocated_bytes = 0;
  // Whole seconds since 1970; absent for a last-write time before 1970.
  std::optional<uint64_t> modified_at_unix;
  // Nanoseconds since 1970; absent before 1970 or beyond 64 bits.
  std::optional<uint64_t> modified_at_unix_nanos;
  // Whole days from the last write to the start of the recording session; absent when the
  // last write lies after that start.
  std::optional<uint64_t> age_days;

  bool operator==(const FileRecord&) const = default;
};

// "physical:" and 16 lowercase hexadecimal digits (SipHash-1-3 over the words 1, device and
// inode, little-endian, under the engine's fixed key) for a file or folder that can be
// looked up, links followed; otherwise "path:" and the path as UTF-8 (invalid bytes as
// U+FFFD) with only A to Z lowered.
std::string file_identity(const std::filesystem::path& path);

// The identity text of a known device and inode pair.
std::string physical_identity(uint64_t device, uint64_t inode);
// The number that text shows (its 16 hexadecimal digits), and the text of such a number.
uint64_t physical_identity_number(uint64_t device, uint64_t inode);
std::string physical_identity_text(uint64_t number);
// The number of a "physical:" identity text with exactly 16 lowercase hexadecimal digits.
std::optional<uint64_t> physical_identity_value(std::string_view identity);

// The time fields of a record or candidate, from a last-write instant.
std::optional<uint64_t> unix_seconds_of(platform::time::Instant last_write);
std::optional<uint64_t> unix_nanos_of(platform::time::Instant last_write);
std::optional<uint64_t> age_in_days(platform::time::Instant last_write, platform::time::Instant reference);

// A record of a regular file with its time fields derived as above.
FileRecord make_file_record(std::filesystem::path path, std::string identity, uint64_t logical_bytes,
                            uint64_t allocated_bytes, platform::time::Instant last_write,
                            platform::time::Instant session_started);

}  // namespace kelvanor::disk_analyzer
