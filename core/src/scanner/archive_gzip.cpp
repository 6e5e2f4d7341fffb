// Multi-member gzip decoding on zlib, and the inspection of a gzip file's payload.

#include <algorithm>
#include <climits>

#include <fmt/core.h>

#include "scanner/archive.hpp"
#include "scanner/archive_detail.hpp"

namespace kelvanor::scanner::filescanner {

namespace archive_detail {

using common::error::IoError;
using common::error::IoErrorKind;

// A failed inflateInit2 leaves initialised_ false, so the destructor skips inflateEnd. It also
// stores an OutOfMemory failure, which every read then returns without touching the stream.
GzipDecoder::GzipDecoder(std::span<const uint8_t> input) : input_(input) {
  // 16 + 15: a gzip wrapper with the largest window; zlib checks each member's CRC and length.
  if (inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK) {
    initialised_ = true;
  } else {
    failure_ = IoError::custom(IoErrorKind::OutOfMemory, "cannot start gzip decompression");
  }
}

GzipDecoder::~GzipDecoder() {
  if (initialised_) inflateEnd(&stream_);
}

// Runs inflate until `out` is full or the stream is over, carrying on across member boundaries, so
// one call can return bytes from two members. Once failure_ is set it stays set: the call that hit
// it still returns the bytes it already produced, and every later call returns the error.
Result<size_t> GzipDecoder::read(std::span<uint8_t> out) {
  if (failure_) return *failure_;
  size_t produced = 0;
  while (produced < out.size() && !finished_) {
    if (member_finished_) {
      // Another member follows only when input is left; it must be a whole gzip member.
      if (position_ == input_.size()) {
        finished_ = true;
        break;
      }
      inflateReset(&stream_);
      member_finished_ = false;
    }
    // zlib's avail_in and avail_out are uInt, so each pass offers at most UINT_MAX bytes; larger
    // spans are finished by further passes of the loop.
    const size_t in_available = std::min<size_t>(input_.size() - position_, UINT_MAX);
    const size_t out_available = std::min<size_t>(out.size() - produced, UINT_MAX);
    stream_.next_in = const_cast<Bytef*>(input_.data() + position_);
    stream_.avail_in = static_cast<uInt>(in_available);
    stream_.next_out = out.data() + produced;
    stream_.avail_out = static_cast<uInt>(out_available);
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    position_ += in_available - stream_.avail_in;
    produced += out_available - stream_.avail_out;
    const bool progressed = stream_.avail_in != in_available || stream_.avail_out != out_available;
    if (rc == Z_STREAM_END) {
      member_finished_ = true;
    } else if ((rc == Z_OK || rc == Z_BUF_ERROR) && !progressed && position_ == input_.size()) {
      failure_ = IoError::custom(IoErrorKind::UnexpectedEof, "unexpected end of gzip stream");
    } else if (rc != Z_OK || !progressed) {
      failure_ = IoError::custom(IoErrorKind::InvalidData,
                                 fmt::format("corrupt gzip stream: {}", stream_.msg ? stream_.msg : "invalid data"));
    }
    // What came out before the failure is delivered first, like any stream reader.
    if (failure_) return produced > 0 ? Result<size_t>(produced) : Result<size_t>(*failure_);
  }
  return produced;
}

// Grows `out` in 64 KiB steps and trims each step to what read produced, stopping at `max_bytes`
// or at a read of 0. For max_bytes 16,777,217 that is 256 full steps and a last step of 1 byte.
Result<std::vector<uint8_t>> GzipDecoder::read_up_to(size_t max_bytes) {
  std::vector<uint8_t> out;
  constexpr size_t kChunk = 64 * 1024;
  while (out.size() < max_bytes) {
    const size_t before = out.size();
    const size_t want = std::min(kChunk, max_bytes - before);
    out.resize(before + want);
    auto got = read(std::span(out).subspan(before, want));
    if (!got) return got.error();
    out.resize(before + *got);
    if (*got == 0) break;
  }
  return out;
}

}  // namespace archive_detail

Result<ArchiveScanOutcome> scan_gzip_payload(std::string_view display_path, std::span<const uint8_t> content,
                                             const MemberDetector& detect) {
  archive_detail::GzipDecoder decoder(content);
  // Asking for one byte past the limit shows an oversized payload without inflating further; a
  // payload of exactly 16,777,216 bytes passes the next check.
  auto payload = decoder.read_up_to(archive_detail::kMaxMemberRead);
  if (!payload) return payload.error();
  if (payload->size() > kArchiveMaxEntryBytes) {
    return KelvanorError::Scan(fmt::format("GZIP payload exceeds the {}-byte safety limit in {}",
                                           kArchiveMaxEntryBytes, display_path));
  }
  // The payload is held against the whole compressed file: a 1,000-byte file may yield about
  // 200,000 bytes.
  if (archive_detail::exceeds_compression_ratio(payload->size(), content.size())) {
    return KelvanorError::Scan(fmt::format("GZIP payload exceeds the {}:1 compression-ratio safety limit in {}",
                                           kArchiveMaxCompressionRatio, display_path));
  }
  ArchiveScanOutcome outcome;
  if (auto inspected = archive_detail::inspect_member_bytes(display_path, "gzip-payload", *payload, detect, outcome);
      !inspected) {
    return inspected.error();
  }
  return outcome;
}

}  // namespace kelvanor::scanner::filescanner
