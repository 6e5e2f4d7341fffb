/*
 * Builds the read-only reconciliation report for a verified cleanup journal.
 * inspect_pending_trash_execution verifies the journal and turns its scope roots into paths. It
 * then runs inspect on each Trash move still marked pending and tallies one of three states per
 * record. inspect compares what now stands at the journaled source path with the journal's
 * snapshot and returns the first failed check as a Verdict. The json Enum and Record
 * specializations supply the field tables that write_pretty_report walks, so serialize and
 * reconciliation_report_to_pretty emit members in table order.
 */
#include "disk_analyzer/cleanup/reconcile.hpp"

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "disk_analyzer/cleanup/report_json.hpp"
#include "disk_analyzer/classifier.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/relocation.hpp"
#include "disk_analyzer/cleanup/support.hpp"
#include "disk_analyzer/cleanup/verify.hpp"
#include "disk_analyzer/pruning.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"

namespace cleanup = kelvanor::disk_analyzer::cleanup;

namespace kelvanor::common::json {

// words is the same array json_name indexes by the enum's value, so its order must follow the
// enum's order: OriginalPresent (0) pairs with "original_present".
template <>
struct Enum<cleanup::TrashReconciliationState> {
  static constexpr std::string_view name = "TrashReconciliationState";
  static constexpr auto& words = cleanup::kTrashReconciliationStateNames;
};

template <>
struct Record<cleanup::TrashReconciliationRecord> {
  using T = cleanup::TrashReconciliationRecord;
  static constexpr std::string_view name = "TrashReconciliationRecord";
  // Every field is required, and this tuple's order is the order the pretty JSON writes them in.
  static constexpr auto fields = std::tuple{
      required("candidate_id", &T::candidate_id),       required("source_path", &T::source_path),
      required("state", &T::state),                     required("logical_bytes", &T::logical_bytes),
      required("allocated_bytes", &T::allocated_bytes), required("message", &T::message)};
};

template <>
struct Record<cleanup::TrashReconciliationReport> {
  using T = cleanup::TrashReconciliationReport;
  static constexpr std::string_view name = "TrashReconciliationReport";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("document_type", &T::document_type),
      required("reconciliation_id", &T::reconciliation_id),
      required("execution_id", &T::execution_id),
      required("checked_at", &T::checked_at),
      required("pending_count", &T::pending_count),
      required("original_present_count", &T::original_present_count),
      required("source_missing_count", &T::source_missing_count),
      required("source_mismatch_count", &T::source_mismatch_count),
      required("records", &T::records),
      required("limitations", &T::limitations),
  };
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::cleanup {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace json = common::json;
using State = TrashReconciliationState;

namespace {

// Copied into every report, including one with no pending records.
constexpr std::string_view kLimitations[] = {
    "This inspection is read-only and never retries a Trash operation",
    "A missing source cannot prove that the operating system Trash still contains the file",
};

struct Verdict {
  State state;
  std::string message;
};

Verdict mismatch(std::string message) { return {State::SourceMismatch, std::move(message)}; }

// Each early return is a SourceMismatch, except a source that is simply not found, which is
// SourceMissing; only a source that passes every check is OriginalPresent.
Verdict inspect(const CleanupActionRecord& record, std::span<const fs::path> roots) {
  const fs::path source(record.source_path);
  const fs::path parent = source.parent_path();
  // parent == source catches a root path such as "/", whose parent_path is itself. The protected
  // policy is applied to the folder as well as the file.
  if (!source.is_absolute() || matching_scope_root(source, roots) == nullptr || classifier::is_protected_path(source) ||
      parent.empty() || parent == source || classifier::is_protected_path(parent)) {
    return mismatch("путь журнала не проходит текущую проверку области и protected policy");
  }
  // Not following links lets a symlink placed at the source show up as Symlink, instead of as
  // whatever it points to.
  auto info = files::stat_no_follow(source);
  if (!info) {
    // Only absence counts as SourceMissing. A permission or I/O error proves nothing either way,
    // so it is reported as a mismatch with the OS text.
    if (files::is_not_found(info.error())) {
      return {State::SourceMissing, "исходный путь отсутствует; проверьте системную Корзину вручную"};
    }
    return mismatch(fmt::format("исходный путь нельзя проверить: {}", os_text(info.error())));
  }
  if (info->kind == files::FileKind::Directory || info->kind == files::FileKind::Symlink) {
    return mismatch("исходный путь занят не исходным обычным файлом");
  }
  auto canonical = platform::paths::canonicalize(source);
  if (!canonical) return mismatch(fmt::format("исходный путь нельзя разрешить: {}", os_text(canonical.error())));
  // Catches an ancestor that became a link: if /data/a is now a link to /other, /data/a/f
  // canonicalizes to /other/f and no longer equals the journaled path.
  if (!paths_equal(*canonical, source)) return mismatch("исходный путь теперь разрешается в другой объект");
  const fs::path canonical_parent = canonical->parent_path();
  if (canonical_parent.empty() || canonical_parent == *canonical) {
    return mismatch("у исходного пути нет проверяемого родительского каталога");
  }
  // The canonical parent contains no links, so following is only resolving the folder itself.
  auto parent_info = files::stat_follow(canonical_parent);
  if (!parent_info) return mismatch(fmt::format("родительский каталог нельзя проверить: {}", os_text(parent_info.error())));
  // The current length must equal both journaled byte counts, and both identities must match their
  // journaled text.
  if (identity_text(*parent_info) != record.parent_identity || identity_text(*info) != record.physical_identity ||
      info->size != record.logical_bytes || info->size != record.allocated_bytes) {
    return mismatch("file ID, каталог или размер не совпадает со снимком журнала");
  }
  // The hash reads the file again through its own open. Comparing that open's identity with the
  // earlier stat ensures the digest belongs to the same file the metadata checks approved; a swap
  // between the two reads is a mismatch.
  auto digest = hash_regular_file(*canonical);
  if (!digest) return mismatch(fmt::format("SHA-256 текущего файла нельзя проверить: {}", digest.error().display()));
  if (digest->info.identity != info->identity) return mismatch("file ID, каталог или размер не совпадает со снимком журнала");
  if (digest->sha256 != record.content_sha256) return mismatch("SHA-256 текущего файла не совпадает со снимком журнала");
  return {State::OriginalPresent, "исходный снимок полностью подтверждён и оставлен на месте; повтор не выполнялся"};
}

}  // namespace

std::string_view display_name(TrashReconciliationState v) {
  switch (v) {
    case State::OriginalPresent: return "OriginalPresent";
    case State::SourceMissing: return "SourceMissing";
    case State::SourceMismatch: return "SourceMismatch";
  }
  // Reached only for a value outside the three enumerators.
  return "SourceMismatch";
}

Result<void> TrashReconciliationReport::serialize(json::Sink& sink) const {
  return write_pretty_report(sink, *this);
}

Result<std::string> reconciliation_report_to_pretty(const TrashReconciliationReport& report) {
  return pretty_report_text(report);
}

// Fails before any record is inspected when verification fails or a scope root is unusable, so no
// partial report is returned.
Result<TrashReconciliationReport> inspect_pending_trash_execution(const CleanupExecutionReport& journal) {
  if (auto verified = verify_execution(journal); !verified) return verified.error();
  std::vector<fs::path> roots;
  for (const std::string& root : journal.scope_roots) {
    roots.emplace_back(root);
    // A single relative root rejects the whole journal.
    if (!roots.back().is_absolute()) return KelvanorError::Config("cleanup journal contains invalid scope roots");
  }
  if (roots.empty()) return KelvanorError::Config("cleanup journal contains invalid scope roots");

  TrashReconciliationReport report;
  // Each call gets a fresh id and one timestamp shared by all records.
  report.reconciliation_id = platform::uuid::new_v4().to_string();
  report.execution_id = journal.execution_id;
  report.checked_at = now_rfc3339();
  report.limitations.assign(std::begin(kLimitations), std::end(kLimitations));
  for (const CleanupActionRecord& record : journal.records) {
    // Records of other actions or statuses are neither counted nor listed. As a result,
    // pending_count equals records.size() and equals the sum of the three state counts.
    if (record.action != CleanupAction::MoveToSystemTrash || record.status != CleanupItemStatus::TrashPending) continue;
    ++report.pending_count;
    Verdict verdict = inspect(record, roots);
    switch (verdict.state) {
      case State::OriginalPresent: ++report.original_present_count; break;
      case State::SourceMissing: ++report.source_missing_count; break;
      case State::SourceMismatch: ++report.source_mismatch_count; break;
    }
    // Byte counts are the journal's, not the file's current size.
    report.records.push_back({record.candidate_id, record.source_path, verdict.state, record.logical_bytes,
                              record.allocated_bytes, std::move(verdict.message)});
  }
  return report;
}

}  // namespace kelvanor::disk_analyzer::cleanup
