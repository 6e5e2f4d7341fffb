#pragma once
// The file scanner: one file in, one ScanResult out. A scan opens the file without following a
// link, reads it once into memory under a fixed limit, digests it, runs the detection chain
// (SHA-256, MD5, YARA-style rules, byte patterns and, only when none of them matched, the
// heuristic analyzer), looks into Base64 payloads of scripts and into archives as virtual
// files, and assembles the result. The directory walks and the pool scan run many such scans.
//
// A Scanner is built once from the shared signature store and the engine configuration and is
// then only read, so one scanner serves any number of scans on any number of threads.
//
// Errors: KelvanorError::Io for operating-system failures, KelvanorError::Scan for refusals
// and safety limits (texts below); errors of the archive inspection and of the script payload
// search pass through unchanged. A failed archive inspection never hides what the detection
// on the whole file found: such a file is reported infected along with the error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"
#include "heuristics/analyzer.hpp"
#include "platform/files.hpp"
#include "platform/pages.hpp"

namespace kelvanor::signatures::database {
class SignatureDatabase;
}
namespace kelvanor::scanner::yara {
class YaraMatcher;
}

namespace kelvanor::scanner::filescanner {

// The content limit of one scanned file: 100 MiB. A file of exactly this size is scanned.
inline constexpr uint64_t kMaxFileSize = 104'857'600;

// Limits of the Base64 payload search in scripts.
inline constexpr size_t kMinBase64TokenBytes = 80;
inline constexpr size_t kMaxBase64TokenBytes = 1'048'576;
inline constexpr size_t kMaxDecodedPayloadBytes = 1'048'576;
inline constexpr size_t kMaxScriptPayloads = 8;

// The default file selection of the directory walk reads at most this many bytes of a file
// whose extension is not listed.
inline constexpr size_t kScanPrefixBytes = 1024;
// The directory walk keeps at most this many directories open at a time.
inline constexpr size_t kMaxOpenDirectories = 10;

// The 44 extensions (lower case, without the dot) that the default selection scans.
const std::vector<std::string>& default_scan_extensions();

// ---- Script text and payloads ----

// The script text rules are the heuristic analyzer's: one implementation serves both.
using heuristics::analyzer::decode_utf16_source;
using heuristics::analyzer::script_source_text;

// Whether the first line of the script text is "#!" followed by a word that contains one of
// "sh", "bash", "zsh", "dash", "fish", "python", "ruby", "node", "php", "perl", "pwsh",
// "powershell" (so "#!/usr/bin/env python3" and "#!/bin/sh" qualify).
bool has_supported_script_shebang(std::span<const uint8_t> bytes);

// A path (real or virtual) is a script by the extension of its last component: "ps1", "vbs",
// "js", "bat", "cmd", "py", "sh", "zsh", "rb", "php", "lua", "wsf", "hta", in any ASCII case.
// The list is the heuristic analyzer's, so both stages agree on what a script is.
using heuristics::analyzer::has_script_extension;

// One decoded Base64 payload of a script: 1 to 1,048,576 bytes, numbered from 1.
struct DecodedScriptPayload {
  std::vector<uint8_t> bytes;
  uint64_t index = 0;

  bool operator==(const DecodedScriptPayload&) const = default;
};

// The payloads of a script text: every maximal run of A-Z, a-z, 0-9, "+", "/", "=", "-", "_"
// of at least 80 bytes that one of the four Base64 variants (standard padded, standard
// unpadded, URL-safe padded, URL-safe unpadded, in that order; canonical padding, no stray
// bits) decodes to at least one byte. Fails with Scan for a token over 1,048,576 bytes, a
// payload over 1,048,576 bytes or a ninth payload, whichever comes first in text order.
Result<std::vector<DecodedScriptPayload>> decode_script_payloads(std::string_view script_text);

// What is scanned for one payload: its bytes, then, for an even length, its reading as strict
// UTF-16 little-endian text in UTF-8 when that succeeds, is not empty and differs.
std::vector<std::vector<uint8_t>> decoded_script_payload_variants(std::span<const uint8_t> payload);

// ---- Opening files ----

// Opens an existing regular file for reading without following a link at the path. Refusals:
// Scan "Refusing to scan a non-regular or symbolic-link file: {path}" for a link, directory,
// FIFO, socket or device at the path (nothing is opened, so nothing blocks), Scan "Refusing to
// scan a non-regular file: {path}" when the opened handle is not a regular file; Io for the
// operating system's failures.
Result<platform::files::OpenedFile> open_regular_file_no_follow(const std::filesystem::path& path);

// How a read reaches the file at a path.
enum class ScanOpen {
  // open_regular_file_no_follow: a link at the path is refused like a folder or a FIFO.
  NoFollow,
  // A name a folder listing has just typed as a regular file: the open comes first
  // (platform::files::open_listed_regular_no_follow), with the same refusals.
  Listed,
  // A final link is followed to what it names, for a file a user names to one command. What
  // it leads to must be a regular file: its type is looked at before anything is opened (so
  // a FIFO or device, also behind a link, is never opened for reading) and again on the
  // opened descriptor. Refusal (Scan): "Refusing to scan a non-regular file: {path}".
  Follow,
};

// A file's bytes read the way a scan reads them: opened as `how` says, never more than
// `limit` bytes, and unchanged (size and modification time) while they were read. Refusals
// (Scan): those of the opening, "Not a file: {path}", "File too large ({read} > {limit}):
// {path}" (read is the limit plus one), "File changed during scanning: {path}"; Io for the
// operating system's failures. Commands that inspect one user-named file read it this way
// too, so a FIFO or a device named by the user gets the scan's answer.
struct ScanContent {
  platform::pages::PageBuffer bytes;
  platform::files::FileInfo info;  // as the file was opened
};
Result<ScanContent> read_scan_content(const std::filesystem::path& path, uint64_t limit = kMaxFileSize,
                                      ScanOpen how = ScanOpen::NoFollow);
// The same into a buffer the caller keeps (and may reuse); returns the metadata as opened.
Result<platform::files::FileInfo> read_scan_content_into(const std::filesystem::path& path, uint64_t limit,
                                                         platform::pages::PageBuffer& bytes,
                                                         ScanOpen how = ScanOpen::NoFollow);
// The opening of a read, with its refusals.
Result<platform::files::OpenedFile> open_scan_target(const std::filesystem::path& path, ScanOpen how);

// ---- Default file selection ----

enum class DefaultScanCandidate {
  ShebangScript = 0,
  ExecutableMagic = 1,  // "MZ", ELF or Mach-O
  ZipMagic = 2,
  TarMagic = 3,
  GzipMagic = 4,
  UnsupportedArchive = 5,  // 7z or RAR: taken, and then refused by the scan
};

// The decision on the first bytes of a file (at most 1024 are looked at).
std::optional<DefaultScanCandidate> classify_scan_prefix(std::span<const uint8_t> prefix);
// Opens the file with open_regular_file_no_follow, reads at most 1024 bytes and classifies them.
Result<std::optional<DefaultScanCandidate>> classify_default_scan_candidate(const std::filesystem::path& path);

// ---- Directory scans ----

struct DirectoryScanReport {
  std::vector<common::types::ScanResult> results;  // files scanned without error, in walk order
  std::vector<std::string> errors;                 // walker, header-sniff and scan errors, in walk order
  uint64_t unsupported_extension_files = 0;        // regular files left out by the default selection
  uint64_t symbolic_links_not_followed = 0;
  uint64_t shebang_scripts_included = 0;
  uint64_t executable_magic_files_included = 0;
  uint64_t zip_container_magic_files_included = 0;
  uint64_t tar_container_magic_files_included = 0;
  uint64_t gzip_container_magic_files_included = 0;

  bool operator==(const DirectoryScanReport&) const = default;
};

// ---- One file's scan ----

// A scan's answer where both halves can matter: a result, an error, or both. Both when the
// detection on the whole file found threats and the archive inspection after it failed: the
// threats stand, so `result` is infected (with no archive inspection), and `error` says why the
// file was not seen completely. A clean file whose inspection fails has only the error: its
// members were not all seen, so it cannot be called clean.
struct FileScanOutcome {
  std::optional<common::types::ScanResult> result = std::nullopt;
  std::optional<KelvanorError> error = std::nullopt;
};

// ---- The scanner ----

class Scanner {
 public:
  using RuleEntries = std::unordered_map<std::string, common::types::SignatureEntry>;

  // Compiles the store's rule-bearing entries (invalid rules and repeated rule names are logged
  // and skipped) and builds the heuristic analyzer of the configured level. Never fails.
  Scanner(std::shared_ptr<signatures::database::SignatureDatabase> signature_db, common::types::KelvanorConfig config);
  static std::shared_ptr<Scanner> create(std::shared_ptr<signatures::database::SignatureDatabase> signature_db,
                                         common::types::KelvanorConfig config);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  const common::types::KelvanorConfig& config() const { return config_; }
  const std::vector<std::string>& supported_extensions() const { return supported_extensions_; }
  const std::shared_ptr<signatures::database::SignatureDatabase>& signature_db() const { return signature_db_; }
  // For every compiled rule, by name, a copy of the entry it came from.
  const RuleEntries& rule_entries() const { return *rule_entries_; }
  // Absent at heuristic level Off.
  const heuristics::analyzer::HeuristicAnalyzer* heuristic_analyzer() const { return heuristic_analyzer_.get(); }
  // Absent when no rule compiled.
  const yara::YaraMatcher* yara_matcher() const { return yara_matcher_.get(); }
  uint64_t max_file_size() const { return max_file_size_; }

  // Scans one file. Refusals (Scan): the opening refusals of open_regular_file_no_follow,
  // "Not a file: {path}", "File too large ({read} > {limit}): {path}" (read is the limit plus
  // one), "File changed during scanning: {path}", and for RAR and 7z files "Archive format is
  // recognized but not supported for content inspection; scan is incomplete: {path}".
  // Every error of the archive inspection, and of the tests that choose it, is an error of the
  // scan, except after the detection on the whole file found threats (see FileScanOutcome).
  FileScanOutcome scan_file_outcome(const std::filesystem::path& path) const;
  // scan_file_outcome for a caller that takes one answer: the result when there is one (an
  // infected file whose archive inspection failed is reported infected), else the error.
  Result<common::types::ScanResult> scan_file(const std::filesystem::path& path) const;

  // The detection chain on one buffer: the first of SHA-256, MD5, rules, byte patterns that
  // matches ends it; the heuristic analyzer runs only when none did. `path` is the real or
  // virtual name as text; `sha256` the buffer's lowercase hexadecimal digest. Never fails.
  std::vector<common::types::Threat> detect_threats(std::string_view path, std::span<const uint8_t> bytes,
                                                    std::string_view sha256) const;
  // The chain, and for a script the chain on each decoded Base64 payload as
  // "{path}!base64-payload-{n}". Fails only on a payload limit.
  Result<std::vector<common::types::Threat>> detect_content_threats(std::string_view path,
                                                                    std::span<const uint8_t> bytes,
                                                                    std::string_view sha256) const;

  // Walks the tree depth first in listing order without following links, scans every regular
  // file (all_files) or the default selection, and reports results, errors and coverage
  // counters in walk order. Files are scanned on the shared thread pool while the walk goes on;
  // the report is the one a walk on one thread gives. Never fails.
  DirectoryScanReport scan_directory_with_depth(const std::filesystem::path& root, bool all_files) const;
  DirectoryScanReport scan_directory_report(const std::filesystem::path& root) const;
  DirectoryScanReport scan_directory_all_files_report(const std::filesystem::path& root) const;
  // The default selection's results only: scan errors are logged and dropped, walker errors
  // and counters dropped. No step fails.
  Result<std::vector<common::types::ScanResult>> scan_directory(std::string_view root) const;

  // Scans the paths on the shared thread pool; one scan_file answer per path, in input order.
  std::vector<Result<common::types::ScanResult>> scan_files(std::span<const std::filesystem::path> paths) const;

 private:
  struct PatternCache;

  std::vector<common::types::Threat> match_rules(std::string_view path, std::span<const uint8_t> bytes,
                                                 std::string_view sha256) const;
  std::optional<common::types::Threat> match_byte_patterns(std::string_view path, std::span<const uint8_t> bytes,
                                                           std::string_view sha256) const;
  // scan_file_outcome for a name the walk has just listed as a regular file.
  FileScanOutcome scan_listed_file(const std::filesystem::path& path) const;
  FileScanOutcome scan_file_opening(const std::filesystem::path& path, bool listed) const;
  FileScanOutcome scan_file_unchecked(const std::filesystem::path& path, bool listed) const;
  DirectoryScanReport walk(const std::filesystem::path& root, bool all_files, bool keep_walker_errors) const;

  common::types::KelvanorConfig config_;
  std::vector<std::string> supported_extensions_;
  std::shared_ptr<signatures::database::SignatureDatabase> signature_db_;
  std::shared_ptr<const RuleEntries> rule_entries_;
  std::shared_ptr<const heuristics::analyzer::HeuristicAnalyzer> heuristic_analyzer_;
  std::shared_ptr<const yara::YaraMatcher> yara_matcher_;
  uint64_t max_file_size_ = kMaxFileSize;
  // Whether some compiled rule applies to a buffer of any size (no size bounds); otherwise the
  // bounds decide per buffer whether running the matcher can add anything.
  bool rule_without_size_bounds_ = false;
  std::unique_ptr<PatternCache> pattern_cache_;
};

}  // namespace kelvanor::scanner::filescanner
