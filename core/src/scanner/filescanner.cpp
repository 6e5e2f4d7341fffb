// Building a scanner and the single-file scan. The detection chain and the script payloads
// are in filescanner_chain.cpp, the directory scans in filescanner_directory.cpp.

#include "scanner/filescanner.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include <fmt/core.h>

#include "common/log.hpp"
#include "platform/pages.hpp"
#include "base/utf8.hpp"
#include "scanner/archive.hpp"
#include "scanner/filescanner_internal.hpp"
#include "rules/yara.hpp"
#include "signatures/database.hpp"

namespace kelvanor::scanner::filescanner {

namespace {

namespace fs = std::filesystem;
namespace files = platform::files;
using common::error::IoError;
using common::error::IoErrorKind;
using common::types::ScanResult;

bool same_content_state(const files::FileInfo& before, const files::FileInfo& after) {
  return before.size == after.size && before.modified_seconds == after.modified_seconds &&
         before.modified_nanos == after.modified_nanos;
}

// Each thread keeps the buffer of its last scan for the next one, so that scanning a file
// does not map, fault in and zero fresh memory each time. A buffer over 16 MiB goes back to
// the system, which bounds what an idle thread holds. A scan started while another runs on
// the same thread (nested work) finds no spare and reads into a buffer of its own.
struct ReusedBuffer {
  static constexpr size_t kKeptBytes = size_t{16} << 20;
  static inline thread_local platform::pages::PageBuffer spare;
  static inline thread_local bool lent = false;

  platform::pages::PageBuffer pages;
  bool borrowed = false;
  ReusedBuffer() {
    if (lent) return;
    pages = std::move(spare);
    lent = borrowed = true;
  }
  ~ReusedBuffer() {
    if (!borrowed) return;
    if (pages.capacity() <= kKeptBytes) spare = std::move(pages);
    lent = false;
  }
  ReusedBuffer(const ReusedBuffer&) = delete;
  ReusedBuffer& operator=(const ReusedBuffer&) = delete;
};

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

const std::vector<std::string>& default_scan_extensions() {
  // Never destroyed: a scanner may be built or used on a host thread while exit() runs.
  static const std::vector<std::string>& extensions = *new std::vector<std::string>{
      "exe",  "dll", "sys",  "scr",   "com", "bin",  "msi",  "vbs", "ps1", "bat", "cmd", "js",  "wsf", "hta", "jar",
      "apk",  "dex", "so",   "dylib", "app", "kext", "py",   "sh",  "zsh", "rb",  "php", "lua", "pdf", "doc", "docx",
      "docm", "xls", "xlsx", "xlsm",  "ppt", "pptx", "pptm", "rtf", "zip", "7z",  "rar", "tar", "tgz", "gz",
  };
  return extensions;
}

Result<files::OpenedFile> open_regular_file_no_follow(const fs::path& path) {
  return open_scan_target(path, ScanOpen::NoFollow);
}

Result<files::OpenedFile> open_scan_target(const fs::path& path, ScanOpen how) {
  auto opened = how == ScanOpen::Follow   ? files::open_regular_follow(path)
                : how == ScanOpen::Listed ? files::open_listed_regular_no_follow(path)
                                          : files::open_regular_no_follow(path);
  if (opened) return std::move(*opened);
  const files::ReadFailure& failure = opened.error();
  if (failure.reason != files::ReadFailure::Reason::NotRegular) return failure.to_error(path);
  const std::string shown = platform::utf8::path_to_utf8_lossy(path);
  // Where links are followed, what stands behind them is the only thing that can be wrong.
  if (how == ScanOpen::Follow || failure.step == files::ReadStep::InspectHandle) {
    return KelvanorError::Scan(fmt::format("Refusing to scan a non-regular file: {}", shown));
  }
  // Found at the path, or at the open itself: a link swapped in after the path was examined,
  // which the open refuses to follow.
  return KelvanorError::Scan(fmt::format("Refusing to scan a non-regular or symbolic-link file: {}", shown));
}

Result<files::FileInfo> read_scan_content_into(const fs::path& path, uint64_t limit, platform::pages::PageBuffer& bytes,
                                               ScanOpen how) {
  auto opened = open_scan_target(path, how);
  if (!opened) return opened.error();
  const files::FileInfo before = opened->info;
  if (before.kind != files::FileKind::Regular) {
    return KelvanorError::Scan(fmt::format("Not a file: {}", platform::utf8::path_to_utf8_lossy(path)));
  }
  // The content goes into pages rather than a zero-filled string: filling a fresh 100 MiB
  // string costs more than scanning it.
  auto too_large = files::read_into_pages(opened->fd.get(), bytes, limit, before.size);
  if (!too_large) return too_large.error();
  if (*too_large) {
    return KelvanorError::Scan(
        fmt::format("File too large ({} > {}): {}", bytes.size(), limit, platform::utf8::path_to_utf8_lossy(path)));
  }
  const auto after = files::stat_fd(opened->fd.get());
  if (!after) return after.error();
  if (!same_content_state(before, *after)) {
    return KelvanorError::Scan(fmt::format("File changed during scanning: {}", platform::utf8::path_to_utf8_lossy(path)));
  }
  return before;
}

Result<ScanContent> read_scan_content(const fs::path& path, uint64_t limit, ScanOpen how) {
  ScanContent read;
  auto info = read_scan_content_into(path, limit, read.bytes, how);
  if (!info) return info.error();
  read.info = *info;
  return read;
}

Scanner::Scanner(std::shared_ptr<signatures::database::SignatureDatabase> signature_db,
                 common::types::KelvanorConfig config)
    : config_(std::move(config)),
      supported_extensions_(default_scan_extensions()),
      signature_db_(std::move(signature_db)),
      pattern_cache_(std::make_unique<PatternCache>()) {
  if (auto analyzer = heuristics::analyzer::HeuristicAnalyzer::from_level(config_.heuristic_level)) {
    heuristic_analyzer_ = std::make_shared<const heuristics::analyzer::HeuristicAnalyzer>(*analyzer);
  }

  auto entries = std::make_shared<RuleEntries>();
  auto matcher = std::make_shared<yara::YaraMatcher>();
  if (signature_db_) {
    for (auto& entry : signature_db_->get_yara_rules()) {
      auto rule = yara::convert_signatures_to_yara(entry);
      if (!rule) {
        common::log::warn(kLogTarget, "Skipping invalid YARA rule from signature {}: {}", entry.id, rule.error());
        continue;
      }
      if (entries->contains(rule->name)) {
        common::log::warn(kLogTarget, "Skipping duplicate YARA rule name '{}' from signature {}", rule->name, entry.id);
        continue;
      }
      if (!entry.file_size_min && !entry.file_size_max) rule_without_size_bounds_ = true;
      const std::string name = rule->name;
      matcher->add_rule(std::move(*rule));
      entries->emplace(name, std::move(entry));
    }
  }
  if (!entries->empty()) {
    // The matcher builds its search structures on its first scan; do that here, while the
    // scanner is not shared yet.
    (void)matcher->scan_file(std::span<const uint8_t>());
    yara_matcher_ = std::move(matcher);
  }
  rule_entries_ = std::move(entries);
}

std::shared_ptr<Scanner> Scanner::create(std::shared_ptr<signatures::database::SignatureDatabase> signature_db,
                                         common::types::KelvanorConfig config) {
  return std::make_shared<Scanner>(std::move(signature_db), std::move(config));
}

Scanner::~Scanner() = default;

Result<ScanResult> Scanner::scan_file(const fs::path& path) const {
  FileScanOutcome outcome = scan_file_opening(path, false);
  if (outcome.result) return std::move(*outcome.result);
  return std::move(*outcome.error);
}

FileScanOutcome Scanner::scan_file_outcome(const fs::path& path) const { return scan_file_opening(path, false); }

FileScanOutcome Scanner::scan_listed_file(const fs::path& path) const { return scan_file_opening(path, true); }

FileScanOutcome Scanner::scan_file_opening(const fs::path& path, bool listed) const {
  // Allocation failures inside the libraries a scan drives surface as exceptions; a scan
  // reports them as its error instead of letting them leave the engine.
  try {
    return scan_file_unchecked(path, listed);
  } catch (const std::bad_alloc&) {
    return {.error = IoError::from_kind(IoErrorKind::OutOfMemory)};
  } catch (const std::exception& e) {
    return {.error = KelvanorError::Scan(fmt::format("{}: {}", platform::utf8::path_to_utf8_lossy(path), e.what()))};
  }
}

FileScanOutcome Scanner::scan_file_unchecked(const fs::path& path, bool listed) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string shown = platform::utf8::path_to_utf8_lossy(path);
  const auto failed = [](KelvanorError error) { return FileScanOutcome{.error = std::move(error)}; };

  ReusedBuffer buffer;
  auto read = read_scan_content_into(path, max_file_size_, buffer.pages, listed ? ScanOpen::Listed : ScanOpen::NoFollow);
  if (!read) return failed(std::move(read.error()));
  const std::span<const uint8_t> content = buffer.pages.bytes();

  ScanResult result;
  result.file_path = shown;
  result.file_size = content.size();
  if (content.empty() && !is_recognized_archive_path(path)) {
    result.scan_time_ms = elapsed_ms(start);
    return {.result = std::move(result)};
  }
  if (auto refused = reject_unsupported_archive(path, shown, content); !refused) return failed(refused.error());

  result.hash = signatures::database::SignatureDatabase::compute_sha256(content);
  auto threats = detect_content_threats(shown, content, result.hash);
  if (!threats) return failed(std::move(threats.error()));
  result.threats = std::move(*threats);

  const MemberDetector detect = [this](std::string_view name, std::span<const uint8_t> bytes, std::string_view sha256) {
    return detect_content_threats(name, bytes, sha256);
  };
  auto inspected = inspect_archive(path, shown, content, detect);
  FileScanOutcome outcome;
  if (!inspected) {
    // What the whole file's detection found is a finding whatever its archive structure: a
    // known file that merely looks like an archive is reported infected, and the failed
    // inspection goes along as the error that leaves the file's scan incomplete.
    if (result.threats.empty()) return failed(std::move(inspected.error()));
    outcome.error = std::move(inspected.error());
  } else if (*inspected) {
    auto& archive = **inspected;
    result.threats.insert(result.threats.end(), std::make_move_iterator(archive.outcome.threats.begin()),
                          std::make_move_iterator(archive.outcome.threats.end()));
    result.archive_inspection = archive.inspection();
  }

  result.scan_time_ms = elapsed_ms(start);
  result.is_infected = !result.threats.empty();
  outcome.result = std::move(result);
  return outcome;
}

DirectoryScanReport Scanner::scan_directory_report(const fs::path& root) const {
  return scan_directory_with_depth(root, false);
}

DirectoryScanReport Scanner::scan_directory_all_files_report(const fs::path& root) const {
  return scan_directory_with_depth(root, true);
}

}  // namespace kelvanor::scanner::filescanner
