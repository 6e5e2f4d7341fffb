#pragma once
// Archive inspection for the file scanner: ZIP (and the Office, jar and apk formats built on
// it), TAR, gzip-compressed TAR and plain gzip files are opened in memory and every regular
// member is handed to the content detection as a virtual file "{path}!{member}" (a gzip
// file's payload as "{path}!gzip-payload").
//
// The inspection is shallow and strict, because the archive is hostile:
// - the member count, member sizes, their running total and the compression ratio are decided
//   from the headers (the ZIP central directory, the TAR headers) before a member is inflated,
//   so a bomb is refused without being expanded;
// - member bytes are read into memory only, never to disk, at most one byte past the member
//   limit;
// - an archive inside an archive is not opened, and every broken limit, unreadable member or
//   unparsable archive fails the whole inspection with a KelvanorError saying so. A returned
//   outcome has therefore seen every member.
//
// Errors: KelvanorError::Scan with the texts below, KelvanorError::Io for a member that cannot
// be read or decompressed, and whatever the member detector returns, unchanged.
//
// How the single-file scan uses this module, after reading the file into memory:
//   1. empty content and !is_recognized_archive_path(path): nothing to inspect;
//   2. reject_unsupported_archive(path, display, content) before the digest (RAR and 7z);
//   3. after the content detection of the whole file:
//        inspect_archive(path, display, content, detector)
//      which chooses ZIP, TAR.GZ, TAR, GZIP or none in that order and runs the inspection;
//      the detector is a callable such as
//        [this](std::string_view name, std::span<const uint8_t> bytes, std::string_view sha256) {
//          return detect_content_threats(name, bytes, sha256);
//        }
// The individual tests and inspections are public for the directory walk's header sniff and
// for callers that choose themselves.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"

namespace kelvanor::scanner::filescanner {

// Fixed safety limits.
inline constexpr uint64_t kArchiveMaxEntries = 512;
inline constexpr uint64_t kArchiveMaxEntryBytes = 16'777'216;   // one member or gzip payload
inline constexpr uint64_t kArchiveMaxTotalBytes = 67'108'864;   // running sum of regular members
inline constexpr uint64_t kArchiveMaxCompressionRatio = 200;    // to 1
inline constexpr size_t kArchiveMaxEntryNameChars = 512;
inline constexpr size_t kTarGzipSniffBytes = 512;

// What one inspection returns.
struct ArchiveScanOutcome {
  std::vector<common::types::Threat> threats;  // all members' threats, in member order
  uint64_t entries_inspected = 0;              // regular members that passed every check
  uint64_t non_regular_entries_skipped = 0;    // directories, links, devices, pipes...

  bool operator==(const ArchiveScanOutcome&) const = default;
};

// The content detection of one virtual file: the scanner passes a callable that runs
// Scanner::detect_content_threats(virtual_name, bytes, sha256_hex). `sha256_hex` is the
// lowercase hexadecimal SHA-256 of `bytes`. An error ends the inspection and is returned as is.
using MemberDetector = std::function<Result<std::vector<common::types::Threat>>(
    std::string_view virtual_name, std::span<const uint8_t> bytes, std::string_view sha256_hex)>;

// ---- Signature bytes (each needs its minimum length) ----

bool has_zip_signature(std::span<const uint8_t> content);   // PK 03 04, PK 05 06 or PK 07 08
bool has_gzip_signature(std::span<const uint8_t> content);  // 1F 8B
bool has_tar_signature(std::span<const uint8_t> content);   // "ustar" at offsets 257 to 261
bool has_7z_signature(std::span<const uint8_t> content);    // 37 7A BC AF 27 1C
bool has_rar_signature(std::span<const uint8_t> content);   // RAR 1.5 to 4, or RAR 5

// ---- Archive tests ----
// Name tests look at the last component of the path (its extension is the text after its last
// dot), compared after ASCII lower-casing; a component that is not UTF-8 never matches.

bool is_zip_container_path(const std::filesystem::path& path);  // zip jar apk docx docm xlsx...
bool is_zip_container(const std::filesystem::path& path, std::span<const uint8_t> content);
bool is_tar_gzip_path(const std::filesystem::path& path);  // ends with ".tar.gz" or ".tgz"
// The name, or gzip content whose first 512 decompressed bytes hold a TAR header. Fails with
// Scan "Unable to inspect GZIP header: {error}" when that start cannot be decompressed.
Result<bool> is_tar_gzip_container(const std::filesystem::path& path, std::span<const uint8_t> content);
bool is_tar_container(const std::filesystem::path& path, std::span<const uint8_t> content);
bool is_gzip_container(const std::filesystem::path& path, std::span<const uint8_t> content);
// Any name the inspection handles or refuses (zip family, tar.gz, tgz, tar, gz, rar, 7z).
bool is_recognized_archive_path(const std::filesystem::path& path);
bool is_recognized_unsupported_archive_path(const std::filesystem::path& path);  // rar, 7z
bool has_recognized_unsupported_archive_magic(std::span<const uint8_t> content);
bool is_recognized_unsupported_archive(const std::filesystem::path& path, std::span<const uint8_t> content);

// ---- Names and refusals ----

// A member name as shown to people: its first 512 characters, control characters
// (U+0000..U+001F, U+007F..U+009F) and bytes that are not UTF-8 replaced by U+FFFD; an empty
// name becomes "(unnamed entry)".
std::string safe_archive_entry_name(std::string_view name);

// Scan "Nested archive is not expanded; scan is incomplete for {path}!{name}" when the member
// is itself an archive, by its (printable) name or by its signature bytes.
Result<void> reject_unexpanded_nested_archive(std::string_view display_path, std::string_view member_name,
                                              std::span<const uint8_t> bytes);

// Scan "Archive format is recognized but not supported for content inspection; scan is
// incomplete: {path}" for RAR and 7z, by name or by signature; success otherwise.
Result<void> reject_unsupported_archive(const std::filesystem::path& path, std::string_view display_path,
                                        std::span<const uint8_t> content);

// ---- Inspections ----
// `display_path` is the archive's path as shown in messages and virtual names; `content` is
// the whole file, already read under the scanner's size limit.

Result<ArchiveScanOutcome> scan_zip_entries(std::string_view display_path, std::span<const uint8_t> content,
                                            const MemberDetector& detect);

// Plain: the content is the TAR stream. Gzip: the TAR stream is the content decompressed as a
// multi-member gzip stream, and the members' running total is also held to 200:1 against the
// content's length.
enum class TarStream { Plain, Gzip };
Result<ArchiveScanOutcome> scan_tar_entries(std::string_view display_path, std::span<const uint8_t> content,
                                            TarStream stream, const MemberDetector& detect);

// The decompressed payload of a (multi-member) gzip file as the one member "gzip-payload".
Result<ArchiveScanOutcome> scan_gzip_payload(std::string_view display_path, std::span<const uint8_t> content,
                                             const MemberDetector& detect);

// An inspection that ran, with the format it ran for (the result's `archive_inspection`).
struct ArchiveInspectionOutcome {
  common::types::ArchiveFormat format = common::types::ArchiveFormat::Zip;
  ArchiveScanOutcome outcome;

  common::types::ArchiveInspection inspection() const {
    return {format, outcome.entries_inspected, outcome.non_regular_entries_skipped};
  }
};

// Chooses the first that applies: a ZIP container (format Zip), a TAR.GZ container (TarGzip;
// the test itself can fail), a TAR container (Tar), a gzip container (Gzip), and runs its
// inspection; nullopt when the content is none of them.
Result<std::optional<ArchiveInspectionOutcome>> inspect_archive(const std::filesystem::path& path,
                                                                 std::string_view display_path,
                                                                 std::span<const uint8_t> content,
                                                                 const MemberDetector& detect);

}  // namespace kelvanor::scanner::filescanner
