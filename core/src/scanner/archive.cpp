// Archive tests, member names, refusals and the choice of inspection. The ZIP, TAR and gzip
// readers live in archive_zip.cpp, archive_tar.cpp and archive_gzip.cpp.

#include "scanner/archive.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "common/digest.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "scanner/archive_detail.hpp"

namespace kelvanor::scanner::filescanner {

namespace {

using common::types::ArchiveFormat;
namespace utf8 = platform::utf8;

// Content shorter than the prefix never matches, so a truncated signature does not count.
bool starts_with(std::span<const uint8_t> content, std::initializer_list<uint8_t> prefix) {
  return content.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), content.begin());
}

// The last component of the path when it is UTF-8, lower-cased in ASCII.
std::optional<std::string> last_component_lower(const std::filesystem::path& path) {
  const auto name = common::text::path_file_name(path.native());
  // A missing or non-UTF-8 last component yields nullopt, so every name test built on it answers
  // false.
  if (!name || !utf8::is_valid(*name)) return std::nullopt;
  return common::ascii::to_lower(*name);
}

// The text after the last dot of the last component, lower-cased; a leading dot counts here
// (".zip" is named as a ZIP file). None without a dot or when the component is not UTF-8.
std::optional<std::string> extension_lower(const std::filesystem::path& path) {
  const auto name = common::text::path_file_name(path.native());
  if (!name || !utf8::is_valid(*name)) return std::nullopt;
  // With LeadingDot::Extension, a component such as ".zip" yields "zip". For "a.tar.gz" only "gz"
  // is returned, which is why tar-gzip names are tested on the whole component instead.
  return common::text::path_extension_lower(*name, common::text::LeadingDot::Extension);
}

// The comparison is on the lower-cased extension, so "REPORT.ZIP" matches "zip". A name without an
// extension matches nothing.
bool has_extension(const std::filesystem::path& path, std::initializer_list<std::string_view> extensions) {
  const auto ext = extension_lower(path);
  return ext && std::find(extensions.begin(), extensions.end(), *ext) != extensions.end();
}

// C0 controls, DEL and the C1 range 0x80–0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// ---- Signature bytes ----

bool has_zip_signature(std::span<const uint8_t> content) {
  // Only the leading bytes are compared.
  return starts_with(content, {0x50, 0x4B, 0x03, 0x04}) || starts_with(content, {0x50, 0x4B, 0x05, 0x06}) ||
         starts_with(content, {0x50, 0x4B, 0x07, 0x08});
}

bool has_gzip_signature(std::span<const uint8_t> content) { return starts_with(content, {0x1F, 0x8B}); }

bool has_tar_signature(std::span<const uint8_t> content) {
  static constexpr std::string_view kMagic = "ustar";
  // The 262-byte minimum is 257 plus the five magic bytes, which keeps the comparison inside the
  // buffer.
  return content.size() >= 262 && std::equal(kMagic.begin(), kMagic.end(), content.begin() + 257);
}

bool has_7z_signature(std::span<const uint8_t> content) {
  return starts_with(content, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C});
}

bool has_rar_signature(std::span<const uint8_t> content) {
  return starts_with(content, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}) ||
         starts_with(content, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00});
}

// ---- Archive tests ----

bool is_zip_container_path(const std::filesystem::path& path) {
  // Besides plain ZIP, these are formats stored as ZIP containers, recognised by name alone.
  return has_extension(path, {"zip", "jar", "apk", "docx", "docm", "xlsx", "xlsm", "pptx", "pptm"});
}

bool is_zip_container(const std::filesystem::path& path, std::span<const uint8_t> content) {
  return is_zip_container_path(path) || has_zip_signature(content);
}

bool is_tar_gzip_path(const std::filesystem::path& path) {
  const auto component = last_component_lower(path);
  return component && (component->ends_with(".tar.gz") || component->ends_with(".tgz"));
}

// A matching name settles the answer without reading content. Otherwise the gzip signature is
// required, the stream is decompressed up to kTarGzipSniffBytes, and the tar signature is sought
// in the decoded start. A decode failure becomes a Scan error, preferring the underlying I/O
// message, rather than false.
Result<bool> is_tar_gzip_container(const std::filesystem::path& path, std::span<const uint8_t> content) {
  if (is_tar_gzip_path(path)) return true;
  if (!has_gzip_signature(content)) return false;
  archive_detail::GzipDecoder decoder(content);
  auto start = decoder.read_up_to(kTarGzipSniffBytes);
  if (!start) {
    const auto* io = start.error().io_error();
    return KelvanorError::Scan(
        fmt::format("Unable to inspect GZIP header: {}", io ? io->display() : start.error().display()));
  }
  return has_tar_signature(*start);
}

bool is_tar_container(const std::filesystem::path& path, std::span<const uint8_t> content) {
  return has_extension(path, {"tar"}) || has_tar_signature(content);
}

bool is_gzip_container(const std::filesystem::path& path, std::span<const uint8_t> content) {
  // The name test leaves out tar-gzip names, but gzip content still answers true. Callers must
  // therefore test tar-gzip first, as inspect_archive does.
  return (has_extension(path, {"gz"}) && !is_tar_gzip_path(path)) || has_gzip_signature(content);
}

// Judges by name only. It is used for member names, where "x.tar.gz" is already caught by the "gz"
// extension.
bool is_recognized_archive_path(const std::filesystem::path& path) {
  return is_zip_container_path(path) || is_tar_gzip_path(path) || has_extension(path, {"tar", "gz"}) ||
         is_recognized_unsupported_archive_path(path);
}

bool is_recognized_unsupported_archive_path(const std::filesystem::path& path) {
  return has_extension(path, {"rar", "7z"});
}

bool has_recognized_unsupported_archive_magic(std::span<const uint8_t> content) {
  return has_7z_signature(content) || has_rar_signature(content);
}

bool is_recognized_unsupported_archive(const std::filesystem::path& path, std::span<const uint8_t> content) {
  return is_recognized_unsupported_archive_path(path) || has_recognized_unsupported_archive_magic(content);
}

// ---- Names and refusals ----

std::string safe_archive_entry_name(std::string_view name) {
  if (name.empty()) return "(unnamed entry)";
  std::string out;
  // A UTF-8 character takes at most four bytes, so this reservation covers the capped output.
  out.reserve(std::min(name.size(), kArchiveMaxEntryNameChars * 4));
  size_t chars = 0;
  for (size_t i = 0; i < name.size() && chars < kArchiveMaxEntryNameChars; ++chars) {
    const auto code_point = utf8::next_code_point(name, i);
    platform::utf8::append_code_point(out, code_point && !is_control(*code_point) ? *code_point : U'\uFFFD');
  }
  return out;
}

Result<void> reject_unexpanded_nested_archive(std::string_view display_path, std::string_view member_name,
                                              std::span<const uint8_t> bytes) {
  // The name or the content is enough on its own: a member called "x.zip" is refused even if its
  // bytes are text, and so is "data.bin" if it starts with a gzip signature.
  const bool nested = is_recognized_archive_path(std::filesystem::path(member_name)) ||
                      has_zip_signature(bytes) || has_gzip_signature(bytes) || has_tar_signature(bytes) ||
                      has_recognized_unsupported_archive_magic(bytes);
  if (!nested) return ok();
  return KelvanorError::Scan(
      fmt::format("Nested archive is not expanded; scan is incomplete for {}!{}", display_path, member_name));
}

Result<void> reject_unsupported_archive(const std::filesystem::path& path, std::string_view display_path,
                                        std::span<const uint8_t> content) {
  if (!is_recognized_unsupported_archive(path, content)) return ok();
  return KelvanorError::Scan(fmt::format(
      "Archive format is recognized but not supported for content inspection; scan is incomplete: {}",
      display_path));
}

// ---- Choice of inspection ----

Result<std::optional<ArchiveInspectionOutcome>> inspect_archive(const std::filesystem::path& path,
                                                                 std::string_view display_path,
                                                                 std::span<const uint8_t> content,
                                                                 const MemberDetector& detect) {
  // A reader error is passed through as is. Otherwise the outcome is wrapped together with the
  // format that was chosen.
  const auto finish = [](ArchiveFormat format,
                         Result<ArchiveScanOutcome> outcome) -> Result<std::optional<ArchiveInspectionOutcome>> {
    if (!outcome) return outcome.error();
    return ArchiveInspectionOutcome{format, std::move(*outcome)};
  };

  // ZIP is tested first. Tar-gzip comes before plain tar and gzip because its content also carries
  // the gzip signature; a failed tar-gzip probe stops inspection with its error.
  if (is_zip_container(path, content)) return finish(ArchiveFormat::Zip, scan_zip_entries(display_path, content, detect));
  const auto tar_gzip = is_tar_gzip_container(path, content);
  if (!tar_gzip) return tar_gzip.error();
  if (*tar_gzip) {
    return finish(ArchiveFormat::TarGzip, scan_tar_entries(display_path, content, TarStream::Gzip, detect));
  }
  if (is_tar_container(path, content)) {
    return finish(ArchiveFormat::Tar, scan_tar_entries(display_path, content, TarStream::Plain, detect));
  }
  if (is_gzip_container(path, content)) return finish(ArchiveFormat::Gzip, scan_gzip_payload(display_path, content, detect));
  // An empty optional means no supported reader claimed the content.
  return std::optional<ArchiveInspectionOutcome>{};
}

// ---- Shared by the readers ----

namespace archive_detail {

// With limit factor R, compressed 10 allows up to 10R expanded bytes. Zero compressed bytes allow
// no output at all. When compressed * R would overflow, no 64-bit expanded size can exceed the
// product, so the answer is false.
bool exceeds_compression_ratio(uint64_t expanded, uint64_t compressed) {
  if (compressed == 0) return expanded > 0;
  if (compressed > UINT64_MAX / kArchiveMaxCompressionRatio) return false;
  return expanded > compressed * kArchiveMaxCompressionRatio;
}

// Joins the two parts as "outer.zip!dir/a.txt", the form used in threat reports and refusal
// messages.
std::string virtual_member_name(std::string_view display_path, std::string_view printable_name) {
  std::string name;
  name.reserve(display_path.size() + 1 + printable_name.size());
  name.append(display_path).append("!").append(printable_name);
  return name;
}

Result<void> inspect_member_bytes(std::string_view display_path, std::string_view printable_name,
                                  std::span<const uint8_t> bytes, const MemberDetector& detect,
                                  ArchiveScanOutcome& outcome) {
  // The nested-archive refusal comes before the count, so a refused member is not counted as
  // inspected.
  if (auto nested = reject_unexpanded_nested_archive(display_path, printable_name, bytes); !nested) {
    return nested.error();
  }
  ++outcome.entries_inspected;
  // Empty members are counted but never reach the detector, so a missing detector is an error only
  // when there are bytes to inspect.
  if (bytes.empty()) return ok();
  if (!detect) return KelvanorError::Scan("Archive member detection is not configured");
  // The detector receives the virtual name, the bytes and their SHA-256 hex digest. Its threats
  // are moved onto the end of the outcome list.
  const std::string digest = common::digest::sha256_hex(bytes);
  auto threats = detect(virtual_member_name(display_path, printable_name), bytes, digest);
  if (!threats) return threats.error();
  outcome.threats.insert(outcome.threats.end(), std::make_move_iterator(threats->begin()),
                         std::make_move_iterator(threats->end()));
  return ok();
}

// Strips trailing newlines, carriage returns and spaces from a reader's message; leading
// characters are left as they are. A null pointer yields "unknown error".
std::string trim_reader_error(const char* text) {
  if (text == nullptr) return "unknown error";
  std::string_view view(text);
  while (!view.empty() && (view.back() == '\n' || view.back() == '\r' || view.back() == ' ')) view.remove_suffix(1);
  return std::string(view);
}

}  // namespace archive_detail

}  // namespace kelvanor::scanner::filescanner
