// ZIP inspection. The central directory is read here, because it alone tells the member
// count and every member's declared and compressed size before anything is inflated, in the
// order extraction tools use. libarchive then decompresses one member at a time: it is handed
// a clean local header built from the central directory, followed by the member's compressed
// bytes straight from the content, so it inflates exactly the data the limits were decided on
// and checks the CRC at the end.

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <expected>
#include <memory>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "scanner/archive.hpp"
#include "scanner/archive_detail.hpp"

namespace kelvanor::scanner::filescanner {

namespace {

using common::error::IoError;
using common::error::IoErrorKind;

// Record signatures as little-endian 32-bit values and the fixed sizes of the records; every field
// offset read below is relative to the start of one of these records.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfDirectorySignature = 0x06054b50;
constexpr uint32_t kZip64EndOfDirectorySignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr size_t kEndOfDirectorySize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndOfDirectorySize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
// The end record's comment length is 16 bits, so the record can start at most this many bytes
// before the last position where its fixed part fits.
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8Name = 0x0800;

// Code page 437, bytes 0x80 to 0xFF: the name encoding of ZIP members without the UTF-8 flag.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// These readers do no bounds check; every caller first checks the range with fits or against a
// record size.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16);
}
uint64_t le64(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint64_t>(le32(b, at)) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
}
void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// [offset, offset + length) lies inside a buffer of `size` bytes.
bool fits(uint64_t offset, uint64_t length, size_t size) { return offset <= size && length <= size - offset; }

// One central-directory record, with its ZIP64 values applied.
struct ZipEntry {
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t mod_time = 0;
  uint16_t mod_date = 0;
  uint32_t crc32 = 0;
  // The three 64-bit values start as the 32-bit directory fields and are replaced by ZIP64 values
  // where the field holds 0xFFFFFFFF; the offset also gets any prefix shift added.
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  // The name bytes exactly as stored, decoded only when the member is shown; a trailing slash
  // marks a directory.
  std::string raw_name;
};

struct ZipDirectory {
  uint64_t entry_count = 0;
  // Left empty when the count is over the member limit: the records are then only checked.
  std::vector<ZipEntry> entries;
};

// Parse failures are plain texts; scan_zip_entries wraps them into a Scan error that names the
// archive.
template <class T>
using Parsed = TextResult<T>;

// The end-of-central-directory record closest to the end whose fixed part fits.
std::optional<size_t> find_end_of_directory(std::span<const uint8_t> content) {
  // Searches backwards from the last position where the 22-byte record fits, so the record nearest
  // the end wins. For a 100,000-byte file the positions 99,978 down to 34,443 are tried, both
  // included.
  if (content.size() < kEndOfDirectorySize) return std::nullopt;
  const size_t last = content.size() - kEndOfDirectorySize;
  const size_t first = last > kMaxCommentSize ? last - kMaxCommentSize : 0;
  for (size_t at = last + 1; at-- > first;) {
    if (le32(content, at) == kEndOfDirectorySignature) return at;
  }
  return std::nullopt;
}

// Applies the ZIP64 extended-information field to the values that the record marks as
// stored there (all bits set), in the order the format defines.
Parsed<void> apply_zip64_extra(std::span<const uint8_t> extra, ZipEntry& entry) {
  // Only the fields that hold 0xFFFFFFFF are looked up; when none does, the extra field is not
  // parsed at all.
  const bool need_size = entry.uncompressed_size == 0xFFFFFFFF;
  const bool need_compressed = entry.compressed_size == 0xFFFFFFFF;
  const bool need_offset = entry.local_header_offset == 0xFFFFFFFF;
  if (!need_size && !need_compressed && !need_offset) return {};
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = le16(extra, at);
    const uint16_t length = le16(extra, at + 2);
    // A block whose declared length runs past the extra field ends the walk, which then reports
    // the field as missing.
    if (!fits(at + 4, length, extra.size())) break;
    if (id == 0x0001) {
      const auto field = extra.subspan(at + 4, length);
      size_t pos = 0;
      const auto take = [&](uint64_t& value) {
        if (pos + 8 > field.size()) return false;
        value = le64(field, pos);
        pos += 8;
        return true;
      };
      // Values appear in the fixed order uncompressed, compressed, offset, each only if needed:
      // when only the offset is marked, the block's first 8 bytes are the offset.
      if ((need_size && !take(entry.uncompressed_size)) || (need_compressed && !take(entry.compressed_size)) ||
          (need_offset && !take(entry.local_header_offset))) {
        return std::unexpected("ZIP64 extended information is too short");
      }
      return {};
    }
    at += 4 + length;
  }
  return std::unexpected("ZIP64 extended information is missing");
}

// Locates the end record and switches to the ZIP64 record when a locator sits right before it. It
// then requires a single disk and finds the directory, allowing data in front of the archive.
// Finally it walks entry_count records of 46 bytes plus name, extra and comment. A claimed count
// far beyond the content fails at the first record that does not fit, so the loop is bounded by
// the content's length.
Parsed<ZipDirectory> read_central_directory(std::span<const uint8_t> content) {
  const auto end = find_end_of_directory(content);
  if (!end) return std::unexpected("end of central directory record not found");
  const size_t eocd = *end;
  // find_end_of_directory guarantees that the 22-byte fixed part fits, so these reads stay inside
  // the content.
  uint64_t disk = le16(content, eocd + 4);
  uint64_t directory_disk = le16(content, eocd + 6);
  uint64_t entries_on_disk = le16(content, eocd + 8);
  uint64_t entry_count = le16(content, eocd + 10);
  uint64_t directory_size = le32(content, eocd + 12);
  uint64_t directory_offset = le32(content, eocd + 16);
  uint64_t directory_end = eocd;

  if (eocd >= kZip64LocatorSize && le32(content, eocd - kZip64LocatorSize) == kZip64LocatorSignature) {
    const size_t locator = eocd - kZip64LocatorSize;
    const uint64_t record = le64(content, locator + 8);
    // Offset 16 of the locator holds the total number of disks.
    if (le32(content, locator + 16) > 1) return std::unexpected("multi-disk ZIP archives are not supported");
    // The ZIP64 record must lie entirely before the locator, which also keeps the reads below in
    // bounds.
    if (!fits(record, kZip64EndOfDirectorySize, locator) || le32(content, record) != kZip64EndOfDirectorySignature) {
      return std::unexpected("invalid ZIP64 end of central directory record");
    }
    disk = le32(content, record + 16);
    directory_disk = le32(content, record + 20);
    entries_on_disk = le64(content, record + 24);
    entry_count = le64(content, record + 32);
    directory_size = le64(content, record + 40);
    directory_offset = le64(content, record + 48);
    // With ZIP64 the central directory ends where the ZIP64 record starts, not at the classic end
    // record.
    directory_end = record;
  }
  // Any disk number other than 0, or a per-disk count that differs from the total, marks a split
  // archive.
  if (disk != 0 || directory_disk != 0 || entries_on_disk != entry_count) {
    return std::unexpected("multi-disk ZIP archives are not supported");
  }

  ZipDirectory directory;
  directory.entry_count = entry_count;
  // An empty archive needs no directory, so its offset and size are not checked.
  if (entry_count == 0) return directory;

  // The directory is where its offset says, or, when data was put in front of the archive,
  // right before the record that ends it; member offsets then move by the same amount.
  const auto directory_at = [&](uint64_t at) {
    return fits(at, 4, content.size()) && le32(content, at) == kCentralHeaderSignature;
  };
  // Example: an archive whose directory sat at 800 with size 100, its end record at 900, gets 500
  // bytes put in front. The end record is now at 1,400 and offset 800 holds no directory, so start
  // becomes 1,300 and shift becomes 500. Each member's local header offset then moves by 500.
  uint64_t start = directory_offset;
  uint64_t shift = 0;
  if (!directory_at(start)) {
    // The fallback start may not lie before the stated offset, so the shift is never negative.
    if (directory_size > directory_end || directory_end - directory_size < directory_offset ||
        !directory_at(directory_end - directory_size)) {
      return std::unexpected("central directory not found");
    }
    start = directory_end - directory_size;
    shift = start - directory_offset;
  }

  // Over the member limit the records are still walked and checked but not stored, so a broken
  // directory reports as invalid before the caller refuses the count.
  const bool keep = entry_count <= kArchiveMaxEntries;
  if (keep) directory.entries.reserve(entry_count);
  uint64_t at = start;
  for (uint64_t k = 0; k < entry_count; ++k) {
    if (!fits(at, kCentralHeaderSize, content.size()) || le32(content, at) != kCentralHeaderSignature) {
      return std::unexpected(fmt::format("invalid central directory header {}", k));
    }
    const auto header = content.subspan(at, kCentralHeaderSize);
    const size_t name_length = le16(header, 28);
    const size_t extra_length = le16(header, 30);
    const size_t comment_length = le16(header, 32);
    const uint64_t variable_length = name_length + extra_length + comment_length;
    if (!fits(at + kCentralHeaderSize, variable_length, content.size())) {
      return std::unexpected(fmt::format("truncated central directory header {}", k));
    }
    ZipEntry entry;
    entry.version_needed = le16(header, 6);
    entry.flags = le16(header, 8);
    entry.method = le16(header, 10);
    entry.mod_time = le16(header, 12);
    entry.mod_date = le16(header, 14);
    entry.crc32 = le32(header, 16);
    entry.compressed_size = le32(header, 20);
    entry.uncompressed_size = le32(header, 24);
    entry.local_header_offset = le32(header, 42);
    const auto extra = content.subspan(at + kCentralHeaderSize + name_length, extra_length);
    if (auto applied = apply_zip64_extra(extra, entry); !applied) {
      return std::unexpected(fmt::format("{} in central directory header {}", applied.error(), k));
    }
    // The shifted offset must not wrap around 64 bits; an offset outside the content is caught
    // later by open_entry.
    if (entry.local_header_offset > UINT64_MAX - shift) {
      return std::unexpected(fmt::format("invalid local header offset in central directory header {}", k));
    }
    entry.local_header_offset += shift;
    if (keep) {
      const auto name = content.subspan(at + kCentralHeaderSize, name_length);
      entry.raw_name.assign(name.begin(), name.end());
      directory.entries.push_back(std::move(entry));
    }
    // The next record follows the variable part; the sum of three 16-bit lengths held in 64 bits
    // cannot overflow.
    at += kCentralHeaderSize + variable_length;
  }
  return directory;
}

// The member name as text: UTF-8 when flagged or when it is valid UTF-8, else code page 437.
std::string decode_entry_name(const ZipEntry& entry) {
  // The UTF-8 flag is taken as given; without it, valid UTF-8 is still read as UTF-8, and only
  // other names go through code page 437, bytes below 0x80 mapping to themselves and the rest
  // through the table.
  if ((entry.flags & kFlagUtf8Name) != 0 || platform::utf8::is_valid(entry.raw_name)) {
    return platform::utf8::to_lossy(entry.raw_name);
  }
  std::string text;
  for (const char c : entry.raw_name) {
    const auto byte = static_cast<uint8_t>(c);
    platform::utf8::append_code_point(text, byte < 0x80 ? char32_t{byte} : char32_t{kCp437High[byte - 0x80]});
  }
  return text;
}

// Only a trailing slash makes a member non-regular here; every other member is read and inspected.
bool is_directory(const ZipEntry& entry) { return !entry.raw_name.empty() && entry.raw_name.back() == '/'; }

// Finds the member's data behind its local header; the local header's own sizes and method
// are not used.
Parsed<uint64_t> open_entry(std::span<const uint8_t> content, const ZipEntry& entry) {
  // Encryption is refused for every member, directories included, because the caller opens each
  // entry before its directory test.
  if ((entry.flags & kFlagEncrypted) != 0) return std::unexpected("encrypted entries are not supported");
  const uint64_t at = entry.local_header_offset;
  if (!fits(at, kLocalHeaderSize, content.size()) || le32(content, at) != kLocalHeaderSignature) {
    return std::unexpected("invalid local file header");
  }
  // Data starts after the 30-byte header, the name (length at offset 26) and the extra field
  // (length at 28): a header at 0 with an 8-byte name and no extra field gives 38.
  const uint64_t data_start = at + kLocalHeaderSize + le16(content, at + 26) + le16(content, at + 28);
  // Only the start is checked here; read_entry checks that the compressed bytes fit.
  if (data_start > content.size()) return std::unexpected("truncated local file header");
  return data_start;
}

// Serves libarchive the built local header, then the member's compressed bytes.
struct MemberSource {
  // parts[0] is the built local header and parts[1] the member's compressed bytes; next counts the
  // parts already served.
  std::array<std::span<const uint8_t>, 2> parts;
  size_t next = 0;
};

// Each part is served whole in one call; empty parts are skipped, and 0 then tells libarchive that
// the input has ended.
la_ssize_t read_member_source(struct archive*, void* client, const void** buffer) {
  auto* source = static_cast<MemberSource*>(client);
  while (source->next < source->parts.size()) {
    const auto part = source->parts[source->next++];
    if (!part.empty()) {
      *buffer = part.data();
      return static_cast<la_ssize_t>(part.size());
    }
  }
  return 0;
}

IoError reader_failure(struct archive* reader) {
  return IoError::custom(IoErrorKind::InvalidData, archive_detail::trim_reader_error(archive_error_string(reader)));
}

// Inflates one member into `bytes` (reused from member to member), stopping one byte past its
// declared size (never more than one byte past the member limit), so a longer member shows as
// a size change.
Result<void> read_entry(std::span<const uint8_t> content, const ZipEntry& entry, uint64_t data_start,
                        std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (!fits(data_start, entry.compressed_size, content.size())) {
    return IoError::custom(IoErrorKind::UnexpectedEof, "ZIP entry data extends beyond the end of the archive");
  }
  // The built header has only 32-bit size fields, in which 0xFFFFFFFF would mean ZIP64, so such
  // sizes are refused.
  if (entry.compressed_size >= 0xFFFFFFFF || entry.uncompressed_size >= 0xFFFFFFFF) {
    return IoError::custom(IoErrorKind::InvalidData, "ZIP entry is too large to decompress");
  }
  // A fixed placeholder name: the member's real name, from the central directory, is used only for
  // the virtual file name.
  static constexpr std::string_view kName = "member";
  std::array<uint8_t, kLocalHeaderSize + kName.size()> header{};
  const std::span<uint8_t> h(header);
  put32(h, 0, kLocalHeaderSignature);
  put16(h, 4, entry.version_needed);
  // The data-descriptor flag is cleared so the reader takes the CRC and sizes from this header
  // rather than expecting a descriptor after the data, which is never served.
  put16(h, 6, static_cast<uint16_t>(entry.flags & ~kFlagDataDescriptor));
  put16(h, 8, entry.method);
  put16(h, 10, entry.mod_time);
  put16(h, 12, entry.mod_date);
  put32(h, 14, entry.crc32);
  put32(h, 18, static_cast<uint32_t>(entry.compressed_size));
  put32(h, 22, static_cast<uint32_t>(entry.uncompressed_size));
  put16(h, 26, static_cast<uint16_t>(kName.size()));
  put16(h, 28, 0);
  std::copy(kName.begin(), kName.end(), header.begin() + kLocalHeaderSize);

  MemberSource source{{std::span<const uint8_t>(header), content.subspan(data_start, entry.compressed_size)}};
  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  if (!reader) return IoError::custom(IoErrorKind::OutOfMemory, "cannot allocate a ZIP reader");
  // The streaming ZIP reader reads the local header at the start of its input and needs no central
  // directory, so it sees only this one built member.
  archive_read_support_format_zip_streamable(reader.get());
  struct archive_entry* ignored = nullptr;
  if (archive_read_open(reader.get(), &source, nullptr, read_member_source, nullptr) != ARCHIVE_OK) {
    return reader_failure(reader.get());
  }
  // ARCHIVE_WARN still yields the member header, so reading goes on.
  if (const int rc = archive_read_next_header(reader.get(), &ignored); rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return reader_failure(reader.get());
  }

  // Reading to one byte past the declared size shows a member that inflates longer: 1,000 declared
  // bytes are read up to 1,001, and a 16,777,216-byte member up to 16,777,217.
  const uint64_t limit = std::min<uint64_t>(entry.uncompressed_size + 1, archive_detail::kMaxMemberRead);
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(limit, entry.uncompressed_size)));
  constexpr size_t kChunk = 64 * 1024;
  while (bytes.size() < limit) {
    const size_t before = bytes.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - before));
    bytes.resize(before + want);
    const la_ssize_t got = archive_read_data(reader.get(), bytes.data() + before, want);
    // A negative count is a decompression or CRC failure whose text comes from the reader.
    if (got < 0) return reader_failure(reader.get());
    bytes.resize(before + static_cast<size_t>(got));
    if (got == 0) break;
  }
  return ok();
}

}  // namespace

// Members are handled in central-directory order. The local header is located first, and
// directories are then counted and skipped. The size, running-total and ratio limits are decided
// from the directory's values before read_entry inflates anything.
Result<ArchiveScanOutcome> scan_zip_entries(std::string_view display_path, std::span<const uint8_t> content,
                                            const MemberDetector& detect) {
  auto directory = read_central_directory(content);
  if (!directory) return KelvanorError::Scan(fmt::format("Invalid ZIP archive {}: {}", display_path, directory.error()));
  if (directory->entry_count > kArchiveMaxEntries) {
    return KelvanorError::Scan(
        fmt::format("ZIP archive has more than the {}-entry safety limit: {}", kArchiveMaxEntries, display_path));
  }

  ArchiveScanOutcome outcome;
  uint64_t total = 0;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < directory->entries.size(); ++i) {
    const ZipEntry& entry = directory->entries[i];
    const auto data_start = open_entry(content, entry);
    if (!data_start) {
      return KelvanorError::Scan(
          fmt::format("Unable to inspect ZIP entry {} in {}: {}", i, display_path, data_start.error()));
    }
    if (is_directory(entry)) {
      ++outcome.non_regular_entries_skipped;
      continue;
    }
    if (entry.uncompressed_size > kArchiveMaxEntryBytes) {
      return KelvanorError::Scan(fmt::format("ZIP entry {} exceeds the {}-byte safety limit in {}", i,
                                             kArchiveMaxEntryBytes, display_path));
    }
    // Checked before adding, so the running sum cannot wrap.
    if (entry.uncompressed_size > UINT64_MAX - total) {
      return KelvanorError::Scan(fmt::format("ZIP uncompressed-size counter overflow in {}", display_path));
    }
    total += entry.uncompressed_size;
    // Only regular members count: four 16 MiB members reach exactly 67,108,864 and pass, and a
    // fifth brings 83,886,080 and is refused.
    if (total > kArchiveMaxTotalBytes) {
      return KelvanorError::Scan(fmt::format("ZIP entries exceed the {}-byte total safety limit in {}",
                                             kArchiveMaxTotalBytes, display_path));
    }
    // The ratio is per member against its own compressed size: 1,000 compressed bytes allow about
    // 200,000, and any declared content from 0 compressed bytes is refused.
    if (archive_detail::exceeds_compression_ratio(entry.uncompressed_size, entry.compressed_size)) {
      return KelvanorError::Scan(fmt::format("ZIP entry {} exceeds the {}:1 compression-ratio safety limit in {}", i,
                                             kArchiveMaxCompressionRatio, display_path));
    }
    // The name is decoded and made printable before reading, ready for the virtual file name.
    const std::string name = safe_archive_entry_name(decode_entry_name(entry));
    if (auto read = read_entry(content, entry, *data_start, bytes); !read) return read.error();
    // Catches data that inflates shorter or longer than the central directory declared.
    if (bytes.size() != entry.uncompressed_size) {
      return KelvanorError::Scan(fmt::format("ZIP entry {} changed size while reading {}", i, display_path));
    }
    if (auto inspected = archive_detail::inspect_member_bytes(display_path, name, bytes, detect, outcome);
        !inspected) {
      return inspected.error();
    }
  }
  return outcome;
}

}  // namespace kelvanor::scanner::filescanner
