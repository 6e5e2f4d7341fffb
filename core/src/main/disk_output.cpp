#include "main/disk_output.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "common/json_writer.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/cleanup/purge.hpp"
#include "disk_analyzer/cleanup/reconcile.hpp"
#include "disk_analyzer/cleanup/rollback.hpp"
#include "disk_analyzer/privacy_json.hpp"
#include "disk_analyzer/system_cleanup/plan.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kelvanor_core {

namespace fs = std::filesystem;
namespace files = kelvanor::platform::files;
namespace paths = kelvanor::platform::paths;

fs::path normalize_absolute_path(const fs::path& path) {
  fs::path result;
  for (const fs::path& part : path) {
    if (part == ".") continue;
    if (part == "..") {
      // The root and an empty start stay: ".." cannot climb above them.
      if (result.has_filename()) result = result.parent_path();
      continue;
    }
    if (part.empty()) continue;  // the empty name after a trailing separator
    result /= part;
  }
  return result;
}

Result<fs::path> resolve_path_for_comparison(std::string_view path) {
  fs::path absolute(path);
  if (!absolute.is_absolute()) {
    auto cwd = paths::current_directory();
    if (!cwd) return cwd.error();
    absolute = *cwd / absolute;
  }
  fs::path existing = normalize_absolute_path(absolute);
  // Innermost first: the names below the deepest part of the path that exists.
  std::vector<fs::path> missing;
  while (!files::stat_no_follow(existing)) {
    if (!existing.has_filename() || !existing.has_parent_path() || existing.parent_path() == existing) break;
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  fs::path resolved = paths::canonicalize(existing).value_or(existing);
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) resolved /= *name;
  return normalize_absolute_path(resolved);
}

Result<void> ensure_new_disk_artifact(std::string_view path, std::string_view label) {
  auto info = files::stat_no_follow(fs::path(path));
  if (info) return KelvanorError::Config(fmt::format("{} already exists: {}", label, path));
  if (files::is_not_found(info.error())) return kelvanor::ok();
  return info.error();
}

namespace {

// Reports, plans and pages list the user's files, wherever the user puts them (a shared
// temporary folder included), so only their owner reads them.
constexpr mode_t kOwnerOnly = 0600;
const files::PublishOptions kPrivateNew{.unique = {}, .mode = kOwnerOnly};
const files::ReplaceOptions kPrivateReplace{.unique = {}, .mode = kOwnerOnly, .sync_directory = true};

}  // namespace

template <class Document>
Result<void> write_new_json_file(std::string_view path, const Document& document) {
  return files::publish_new(fs::path(path), [&](int fd) -> Result<void> {
    // Straight into the file: a large export never sits in memory as one text.
    kelvanor::common::json::FdSink sink(fd);
    if constexpr (requires { document.serialize(sink); }) {
      // Sealed documents write themselves: their field order is part of their digest.
      if (auto written = document.serialize(sink); !written) return written.error();
    } else if (auto written =
                   kelvanor::common::json::write(sink, document, {.style = kelvanor::common::json::Style::Pretty});
               !written) {
      return KelvanorError::Parse(written.error().to_string());
    }
    return files::write_all(fd, "\n");
  }, kPrivateNew);
}

template Result<void> write_new_json_file(std::string_view, const kelvanor::disk_analyzer::privacy::RedactedAnalysisExport&);
template Result<void> write_new_json_file(std::string_view, const kelvanor::disk_analyzer::cleanup::CleanupPlan&);
template Result<void> write_new_json_file(std::string_view, const kelvanor::disk_analyzer::cleanup::CleanupRollbackReport&);
template Result<void> write_new_json_file(std::string_view, const kelvanor::disk_analyzer::cleanup::CleanupPurgeReport&);
template Result<void> write_new_json_file(std::string_view,
                                          const kelvanor::disk_analyzer::cleanup::TrashReconciliationReport&);
template Result<void> write_new_json_file(std::string_view,
                                          const kelvanor::disk_analyzer::system_cleanup::SystemCleanupPlan&);

Result<void> write_new_text_file(std::string_view path, std::string_view text) {
  return files::publish_new(fs::path(path), [&](int fd) { return files::write_all(fd, text); }, kPrivateNew);
}

Result<void> replace_report_file(std::string_view path, std::string_view text, std::string_view label) {
  return replace_report_file_with(path, [&](int fd) { return files::write_all(fd, text); }, label);
}

namespace {

Result<void> refuse_irregular_report(std::string_view path, std::string_view label) {
  if (auto existing = files::stat_no_follow(fs::path(path))) {
    if (!existing->is_regular()) {
      return KelvanorError::Config(fmt::format("{} output must be a regular file: {}", label, path));
    }
  } else if (!files::is_not_found(existing.error())) {
    return existing.error();
  }
  return kelvanor::ok();
}

}  // namespace

// The rename replaces a name, never writes through one: a link planted between the check and
// the rename is replaced by the report, not followed.
Result<void> replace_report_file_with(std::string_view path, const std::function<Result<void>(int fd)>& write,
                                      std::string_view label) {
  if (auto refused = refuse_irregular_report(path, label); !refused) return refused.error();
  return files::durable_replace_with(fs::path(path), write, kPrivateReplace);
}

Result<files::PendingReplace> begin_report_replacement(std::string_view path, std::string_view label) {
  if (auto refused = refuse_irregular_report(path, label); !refused) return refused.error();
  return files::PendingReplace::begin(fs::path(path), kPrivateReplace);
}

}  // namespace kelvanor_core
