// TAR inspection on libarchive's TAR reader, over the content or over a multi-member gzip
// decoder of it. The reader folds long-name and extended headers into the member they
// describe; every member it yields counts towards the member limit.

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "scanner/archive.hpp"
#include "scanner/archive_detail.hpp"

namespace kelvanor::scanner::filescanner {

namespace {

using common::error::IoError;
using common::error::IoErrorKind;

// Room beyond the members' data for headers, extended headers and padding when the TAR
// stream comes out of a gzip decoder: 8 KiB for each of 512 members.
constexpr uint64_t kTarHeaderAllowance = 4 * 1024 * 1024;

// Feeds the reader from the gzip decoder. The decompressed stream may not grow past what its
// members can account for: without this bound, data that the reader skips (a hard link that
// carries a body, oversized extended headers) would be inflated without any limit.
struct GzipTarSource {
  explicit GzipTarSource(std::span<const uint8_t> content)
      : decoder(content), buffer(64 * 1024), content_size(content.size()) {
    const uint64_t ratio_bound = content_size > kArchiveMaxTotalBytes / kArchiveMaxCompressionRatio
                                     ? kArchiveMaxTotalBytes
                                     : content_size * kArchiveMaxCompressionRatio;
    budget = std::min(ratio_bound, kArchiveMaxTotalBytes) + kTarHeaderAllowance;
  }

  archive_detail::GzipDecoder decoder;
  std::vector<uint8_t> buffer;
  uint64_t content_size = 0;
  uint64_t budget = 0;
  uint64_t produced = 0;
  bool over_budget = false;
  std::optional<IoError> failure;
};

la_ssize_t read_gzip_tar(struct archive* reader, void* client, const void** out) {
  auto* source = static_cast<GzipTarSource*>(client);
  const uint64_t room = source->budget - source->produced + 1;  // one byte past shows an overrun
  const size_t want = static_cast<size_t>(std::min<uint64_t>(source->buffer.size(), room));
  auto got = source->decoder.read(std::span(source->buffer).first(want));
  if (!got) {
    const auto* io = got.error().io_error();
    source->failure = io ? *io : IoError::custom(IoErrorKind::InvalidData, got.error().display());
    archive_set_error(reader, EIO, "%s", source->failure->display().c_str());
    return ARCHIVE_FATAL;
  }
  source->produced += *got;
  if (source->produced > source->budget) {
    source->over_budget = true;
    archive_set_error(reader, EFBIG, "decompressed TAR stream exceeds its safety limit");
    return ARCHIVE_FATAL;
  }
  *out = source->buffer.data();
  return static_cast<la_ssize_t>(*got);
}

class TarInspection {
 public:
  TarInspection(std::string_view display_path, std::span<const uint8_t> content, TarStream stream,
                const MemberDetector& detect)
      : path_(display_path), content_(content), detect_(detect), reader_(archive_read_new(), archive_read_free) {
    if (stream == TarStream::Gzip) gzip_.emplace(content);
  }

  Result<ArchiveScanOutcome> run() {
    if (!reader_) return IoError::custom(IoErrorKind::OutOfMemory, "cannot allocate a TAR reader");
    archive_read_support_format_tar(reader_.get());
    archive_read_support_format_empty(reader_.get());
    static const uint8_t kNothing = 0;
    const int opened = gzip_ ? archive_read_open(reader_.get(), &*gzip_, nullptr, read_gzip_tar, nullptr)
                             : archive_read_open_memory(reader_.get(), content_.empty() ? &kNothing : content_.data(),
                                                        content_.size());
    if (opened != ARCHIVE_OK) {
      if (auto limit = stream_limit_error()) return *limit;
      return KelvanorError::Scan(fmt::format("Invalid TAR archive {}: {}", path_, reader_error()));
    }

    for (uint64_t i = 0;; ++i) {
      struct archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(reader_.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (i >= kArchiveMaxEntries) {
        return KelvanorError::Scan(
            fmt::format("TAR archive has more than the {}-entry safety limit: {}", kArchiveMaxEntries, path_));
      }
      // A warning (a name the locale cannot show) still gives a member; anything else, a
      // request to retry after a damaged header included, does not.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        if (auto limit = stream_limit_error()) return *limit;
        return KelvanorError::Scan(fmt::format("Unable to inspect TAR entry {} in {}: {}", i, path_, reader_error()));
      }
      if (auto inspected = inspect_entry(i, entry); !inspected) return inspected.error();
    }
    return std::move(outcome_);
  }

 private:
  Result<void> inspect_entry(uint64_t i, struct archive_entry* entry) {
    // Hard links are reported with the type of their target; they carry no member data.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      ++outcome_.non_regular_entries_skipped;
      return ok();
    }
    const int64_t size_field = archive_entry_size(entry);
    const uint64_t size = size_field < 0 ? UINT64_MAX : static_cast<uint64_t>(size_field);
    if (size > kArchiveMaxEntryBytes) {
      return KelvanorError::Scan(
          fmt::format("TAR entry {} exceeds the {}-byte safety limit in {}", i, kArchiveMaxEntryBytes, path_));
    }
    if (size > UINT64_MAX - total_) {
      return KelvanorError::Scan(fmt::format("TAR uncompressed-size counter overflow in {}", path_));
    }
    total_ += size;
    if (total_ > kArchiveMaxTotalBytes) {
      return KelvanorError::Scan(
          fmt::format("TAR entries exceed the {}-byte total safety limit in {}", kArchiveMaxTotalBytes, path_));
    }
    if (gzip_ && archive_detail::exceeds_compression_ratio(total_, content_.size())) return ratio_error();

    const char* pathname = archive_entry_pathname(entry);
    const std::string name = pathname != nullptr && platform::utf8::is_valid(pathname)
                                 ? safe_archive_entry_name(pathname)
                                 : fmt::format("entry-{}", i);
    if (auto read = read_data(size); !read) return read.error();
    if (bytes_.size() != size) {
      return KelvanorError::Scan(fmt::format("TAR entry {} changed size while reading {}", i, path_));
    }
    return archive_detail::inspect_member_bytes(path_, name, bytes_, detect_, outcome_);
  }

  // The member's data into `bytes_`, stopping one byte past its declared size.
  Result<void> read_data(uint64_t size) {
    const uint64_t limit = std::min<uint64_t>(size + 1, archive_detail::kMaxMemberRead);
    std::vector<uint8_t>& bytes = bytes_;
    bytes.clear();
    bytes.reserve(static_cast<size_t>(size));
    constexpr size_t kChunk = 64 * 1024;
    while (bytes.size() < limit) {
      const size_t before = bytes.size();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - before));
      bytes.resize(before + want);
      const la_ssize_t got = archive_read_data(reader_.get(), bytes.data() + before, want);
      if (got < 0) {
        if (auto limit_error = stream_limit_error()) return *limit_error;
        if (gzip_ && gzip_->failure) return *gzip_->failure;
        return IoError::custom(IoErrorKind::InvalidData, reader_error());
      }
      bytes.resize(before + static_cast<size_t>(got));
      if (got == 0) break;
    }
    return ok();
  }

  // The error to report when the gzip source refused to inflate further.
  std::optional<KelvanorError> stream_limit_error() const {
    if (!gzip_ || !gzip_->over_budget) return std::nullopt;
    if (archive_detail::exceeds_compression_ratio(gzip_->produced, content_.size())) return ratio_error();
    return KelvanorError::Scan(
        fmt::format("TAR entries exceed the {}-byte total safety limit in {}", kArchiveMaxTotalBytes, path_));
  }

  KelvanorError ratio_error() const {
    return KelvanorError::Scan(fmt::format("TAR.GZ payload exceeds the {}:1 compression-ratio safety limit in {}",
                                           kArchiveMaxCompressionRatio, path_));
  }

  std::string reader_error() const { return archive_detail::trim_reader_error(archive_error_string(reader_.get())); }

  std::string_view path_;
  std::span<const uint8_t> content_;
  const MemberDetector& detect_;
  std::optional<GzipTarSource> gzip_;
  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader_;
  ArchiveScanOutcome outcome_;
  uint64_t total_ = 0;
  std::vector<uint8_t> bytes_;  // the current member, its capacity reused
};

}  // namespace

Result<ArchiveScanOutcome> scan_tar_entries(std::string_view display_path, std::span<const uint8_t> content,
                                            TarStream stream, const MemberDetector& detect) {
  TarInspection inspection(display_path, content, stream, detect);
  return inspection.run();
}

}  // namespace kelvanor::scanner::filescanner
