// Scanning many files: the directory walks with the default file selection and the coverage
// counters, and the pool scan of a list of paths.
//
// A walk runs on an ordered pool (common/ordered_pool.hpp): the walker yields entries one at
// a time in walk order on the calling thread; selection and scanning of files run on worker
// threads; the calling thread takes the outcomes back in walk order and builds the report,
// the counters and the log lines exactly as a walk on one thread does. The pool holds a
// bounded number of entries at a time, so memory follows the number of threads, not the
// number of files.

#include <algorithm>
#include <array>
#include <new>

#include <fmt/core.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "base/ascii.hpp"
#include "common/log.hpp"
#include "common/ordered_pool.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"
#include "platform/walk.hpp"
#include "scanner/archive.hpp"
#include "scanner/filescanner.hpp"
#include "scanner/filescanner_internal.hpp"

namespace kelvanor::scanner::filescanner {

namespace {

namespace fs = std::filesystem;
using common::error::IoError;
using common::error::IoErrorKind;
using common::types::ScanResult;

bool starts_with(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool has_executable_signature(std::span<const uint8_t> bytes) {
  static constexpr std::array<std::array<uint8_t, 4>, 9> kSignatures = {{
      {0x7F, 0x45, 0x4C, 0x46},  // ELF
      {0xFE, 0xED, 0xFA, 0xCE},
      {0xFE, 0xED, 0xFA, 0xCF},
      {0xCE, 0xFA, 0xED, 0xFE},
      {0xCF, 0xFA, 0xED, 0xFE},
      {0xCA, 0xFE, 0xBA, 0xBE},
      {0xCA, 0xFE, 0xBA, 0xBF},
      {0xBE, 0xBA, 0xFE, 0xCA},
      {0xBF, 0xBA, 0xFE, 0xCA},
  }};
  if (bytes.size() < 4) return false;
  return std::any_of(kSignatures.begin(), kSignatures.end(), [&](const auto& signature) {
    return std::equal(signature.begin(), signature.end(), bytes.begin());
  });
}

bool has_listed_extension(const fs::path& path, const std::vector<std::string>& extensions) {
  const auto ext = common::text::path_extension_lower(path.native());
  return ext && std::find(extensions.begin(), extensions.end(), *ext) != extensions.end();
}

// What the scan takes from the walk: regular files, links it did not follow, and folders it
// could not list. Folders and special files pass without a word.
struct WalkEntry {
  enum class Kind { File, Symlink, Error };
  Kind kind = Kind::File;
  fs::path path;
  std::string error;  // "{path}: {reason}"
};

std::string display(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

std::optional<WalkEntry> next_scan_entry(platform::walk::Walker& walker) {
  using platform::walk::EntryKind;
  while (auto entry = walker.next()) {
    switch (entry->kind) {
      case EntryKind::File: return WalkEntry{WalkEntry::Kind::File, std::move(entry->path), {}};
      case EntryKind::Symlink: return WalkEntry{WalkEntry::Kind::Symlink, std::move(entry->path), {}};
      case EntryKind::Error: {
        std::string text = fmt::format("{}: {}", display(entry->path), IoError::from_errno(entry->error).display());
        return WalkEntry{WalkEntry::Kind::Error, std::move(entry->path), std::move(text)};
      }
      case EntryKind::Directory:
      case EntryKind::Other: break;
    }
  }
  return std::nullopt;
}

// One walk entry on its way through the pipeline.
struct WalkTask {
  WalkEntry entry;
  bool selected = true;
  std::optional<DefaultScanCandidate> candidate;
  std::optional<KelvanorError> sniff_error;
  std::optional<FileScanOutcome> outcome;
};

constexpr size_t kEntriesInFlightPerThread = 64;

// What the default selection counts and logs for each kind of file it takes by its first
// bytes.
struct CandidateRow {
  DefaultScanCandidate candidate;
  uint64_t DirectoryScanReport::*counter;  // none: logged only
  common::log::Level level;
  std::string_view message;  // followed by ": " and the path
};
constexpr std::array<CandidateRow, 6> kCandidateRows = {{
    {DefaultScanCandidate::ShebangScript, &DirectoryScanReport::shebang_scripts_included, common::log::Level::Debug,
     "Including shebang script in default scan"},
    {DefaultScanCandidate::ExecutableMagic, &DirectoryScanReport::executable_magic_files_included,
     common::log::Level::Debug, "Including executable magic candidate in default scan"},
    {DefaultScanCandidate::ZipMagic, &DirectoryScanReport::zip_container_magic_files_included,
     common::log::Level::Debug, "Including ZIP magic candidate in default scan"},
    {DefaultScanCandidate::TarMagic, &DirectoryScanReport::tar_container_magic_files_included,
     common::log::Level::Debug, "Including TAR magic candidate in default scan"},
    {DefaultScanCandidate::GzipMagic, &DirectoryScanReport::gzip_container_magic_files_included,
     common::log::Level::Debug, "Including GZIP magic candidate in default scan"},
    {DefaultScanCandidate::UnsupportedArchive, nullptr, common::log::Level::Warn,
     "Recognized unsupported archive format during default scan"},
}};
// Row i is the candidate numbered i.
static_assert(std::ranges::all_of(kCandidateRows, [](const CandidateRow& row) {
  return &row - kCandidateRows.data() == static_cast<std::ptrdiff_t>(row.candidate);
}));

}  // namespace

std::optional<DefaultScanCandidate> classify_scan_prefix(std::span<const uint8_t> prefix) {
  const auto bytes = prefix.first(std::min(prefix.size(), kScanPrefixBytes));
  if (has_supported_script_shebang(bytes)) return DefaultScanCandidate::ShebangScript;
  if (bytes.size() < 2) return std::nullopt;
  if (starts_with(bytes, {'M', 'Z'})) return DefaultScanCandidate::ExecutableMagic;
  if (bytes.size() < 4) {
    if (has_gzip_signature(bytes)) return DefaultScanCandidate::GzipMagic;
    return std::nullopt;
  }
  if (has_executable_signature(bytes)) return DefaultScanCandidate::ExecutableMagic;
  if (has_zip_signature(bytes)) return DefaultScanCandidate::ZipMagic;
  if (has_tar_signature(bytes)) return DefaultScanCandidate::TarMagic;
  if (has_gzip_signature(bytes)) return DefaultScanCandidate::GzipMagic;
  if (has_recognized_unsupported_archive_magic(bytes)) return DefaultScanCandidate::UnsupportedArchive;
  return std::nullopt;
}

Result<std::optional<DefaultScanCandidate>> classify_default_scan_candidate(const fs::path& path) {
  auto opened = open_regular_file_no_follow(path);
  if (!opened) return opened.error();
  auto prefix = platform::files::read_prefix(opened->fd.get(), kScanPrefixBytes);
  if (!prefix) return prefix.error();
  return classify_scan_prefix(*prefix);
}

DirectoryScanReport Scanner::scan_directory_with_depth(const fs::path& root, bool all_files) const {
  return walk(root, all_files, true);
}

Result<std::vector<ScanResult>> Scanner::scan_directory(std::string_view root) const {
  return std::move(walk(fs::path(root), false, false).results);
}

DirectoryScanReport Scanner::walk(const fs::path& root, bool all_files, bool keep_walker_errors) const {
  DirectoryScanReport report;
  platform::walk::Walker walker(root, platform::walk::Options{kMaxOpenDirectories});
  const bool select = !all_files && !supported_extensions_.empty();

  // Parallel: choose and scan one file. Reads the scanner and the file only.
  const auto process = [&](WalkTask& task) {
    if (task.entry.kind != WalkEntry::Kind::File) return;
    try {
      if (select && !has_listed_extension(task.entry.path, supported_extensions_)) {
        auto sniffed = classify_default_scan_candidate(task.entry.path);
        if (!sniffed) {
          task.sniff_error = std::move(sniffed.error());
          task.selected = false;
        } else {
          task.candidate = *sniffed;
          task.selected = task.candidate.has_value();
        }
      }
      if (task.selected) task.outcome.emplace(scan_listed_file(task.entry.path));
    } catch (const std::bad_alloc&) {
      task.outcome.emplace(FileScanOutcome{.error = IoError::from_kind(IoErrorKind::OutOfMemory)});
    }
  };

  // In walk order: the report, the counters and the log lines.
  const auto record = [&](WalkTask& task) {
    const WalkEntry& entry = task.entry;
    switch (entry.kind) {
      case WalkEntry::Kind::Error:
        if (keep_walker_errors) report.errors.push_back(entry.error);
        return;
      case WalkEntry::Kind::Symlink:
        common::log::debug(kLogTarget, "Skipping symbolic link during scan: {}", display(entry.path));
        ++report.symbolic_links_not_followed;
        return;
      case WalkEntry::Kind::File: break;
    }
    const std::string shown = display(entry.path);
    if (task.sniff_error) {
      std::string text = fmt::format("{}: could not inspect safe scan prefix: {}", shown, task.sniff_error->display());
      common::log::warn(kLogTarget, "Scan error: {}", text);
      if (keep_walker_errors) report.errors.push_back(std::move(text));
      return;
    }
    if (!task.selected) {
      ++report.unsupported_extension_files;
      return;
    }
    if (task.candidate) {
      const CandidateRow& row = kCandidateRows[static_cast<size_t>(*task.candidate)];
      if (row.counter) ++(report.*row.counter);
      common::log::log(row.level, kLogTarget, "{}: {}", row.message, shown);
    }
    if (!task.outcome) return;
    // An infected file whose archive inspection failed has both: it is counted and handed on
    // as a finding, and its error still says that the scan is incomplete.
    if (task.outcome->result) report.results.push_back(std::move(*task.outcome->result));
    if (!task.outcome->error) return;
    std::string text = fmt::format("{}: {}", shown, task.outcome->error->display());
    common::log::warn(kLogTarget, "Scan error: {}", text);
    if (keep_walker_errors) report.errors.push_back(std::move(text));
  };

  // Entries in flight. The in-order recording waits for the oldest entry, so one large file
  // would idle every other thread once the entries behind it are done: many small results may
  // queue behind it. Only entries being scanned hold a file's content, one per thread; the
  // others hold a finished result or nothing, so the bound costs little memory.
  const size_t threads = static_cast<size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  const auto next = [&]() -> std::optional<WalkTask> {
    auto entry = next_scan_entry(walker);
    if (!entry) return std::nullopt;
    std::optional<WalkTask> task(std::in_place);
    task->entry = std::move(*entry);
    return task;
  };
  try {
    common::ordered_pool::run({.threads = threads, .window = kEntriesInFlightPerThread * threads}, next, process,
                              record);
  } catch (const std::exception& e) {
    // Only a failure of the pool itself (threads, memory) gets here; the report then says
    // that the walk did not finish instead of looking complete.
    std::string text = fmt::format("{}: directory scan stopped: {}", display(root), e.what());
    common::log::warn(kLogTarget, "Scan error: {}", text);
    report.errors.push_back(std::move(text));
  }
  return report;
}

std::vector<Result<ScanResult>> Scanner::scan_files(std::span<const fs::path> paths) const {
  std::vector<std::optional<Result<ScanResult>>> slots(paths.size());
  try {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<size_t>(0, paths.size(), 1),
                              [&](const oneapi::tbb::blocked_range<size_t>& range) {
                                for (size_t i = range.begin(); i != range.end(); ++i) {
                                  slots[i].emplace(scan_file(paths[i]));
                                }
                              });
  } catch (const std::exception&) {
    // The pool failed: what it did not scan is scanned here, in order.
  }
  std::vector<Result<ScanResult>> outcomes;
  outcomes.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    outcomes.push_back(slots[i] ? std::move(*slots[i]) : scan_file(paths[i]));
  }
  return outcomes;
}

}  // namespace kelvanor::scanner::filescanner
