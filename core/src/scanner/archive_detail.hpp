#pragma once
// Pieces shared by the archive inspection sources; not for other modules.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "scanner/archive.hpp"

namespace kelvanor::scanner::filescanner::archive_detail {

// Reads stop here, one byte past the member limit.
inline constexpr uint64_t kMaxMemberRead = kArchiveMaxEntryBytes + 1;

// `expanded` bytes from `compressed` bytes break the 200:1 limit: any expansion of nothing
// does; a limit product that overflows 64 bits cannot be reached.
bool exceeds_compression_ratio(uint64_t expanded, uint64_t compressed);

// The member's virtual file name: "{path}!{printable name}".
std::string virtual_member_name(std::string_view display_path, std::string_view printable_name);

// Everything after a member's bytes were read: the nested-archive refusal, the count, and for
// a non-empty member its digest and content detection, whose threats are appended.
Result<void> inspect_member_bytes(std::string_view display_path, std::string_view printable_name,
                                  std::span<const uint8_t> bytes, const MemberDetector& detect,
                                  ArchiveScanOutcome& outcome);


// A libarchive error text without the line break some of its messages end with.
std::string trim_reader_error(const char* text);

// Decompresses concatenated gzip members (a multi-member stream) from memory, on demand, so
// that a caller reading a bounded amount inflates no more than that. Every member's header,
// CRC and length are checked; bytes after a member that do not start another member are an
// error, as is a stream that ends inside a member (an empty input included).
class GzipDecoder {
 public:
  explicit GzipDecoder(std::span<const uint8_t> input);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Fills `out` as far as the stream goes: fewer bytes at its end or before a failure, which
  // the next call reports; 0 at the end.
  Result<size_t> read(std::span<uint8_t> out);
  // Reads until `max_bytes` or the end of the stream.
  Result<std::vector<uint8_t>> read_up_to(size_t max_bytes);

 private:
  std::span<const uint8_t> input_;
  size_t position_ = 0;
  z_stream stream_{};
  bool initialised_ = false;
  bool member_finished_ = false;
  bool finished_ = false;
  std::optional<common::error::IoError> failure_;
};

}  // namespace kelvanor::scanner::filescanner::archive_detail
