#pragma once
// Trash reconciliation: a read-only look at the Trash moves an apply journaled as pending
// ("trash_pending" records of Trash items) and never confirmed. For each it tells whether
// the original file is still at its recorded path and unchanged ("original_present"),
// whether nothing is there ("source_missing": the file may be in the Trash, which cannot be
// proven), or anything else ("source_mismatch"). It never retries a move, never calls the
// Trash, and changes neither the journal nor any file.
//
// Checks per pending record, in order; the first that fails decides:
//   absolute, inside a scope root, neither it nor its folder protected
//       source_mismatch "путь журнала не проходит текущую проверку области и protected policy"
//   metadata readable (no link followed)
//       not found: source_missing "исходный путь отсутствует; проверьте системную Корзину вручную"
//       else:      source_mismatch "исходный путь нельзя проверить: {os error}"
//   a regular file          source_mismatch "исходный путь занят не исходным обычным файлом"
//   canonical path          source_mismatch "исходный путь нельзя разрешить: {os error}"
//   ... equal by components source_mismatch "исходный путь теперь разрешается в другой объект"
//   a parent folder         source_mismatch "у исходного пути нет проверяемого родительского каталога"
//   its metadata            source_mismatch "родительский каталог нельзя проверить: {os error}"
//   parent and file identity, length = logical = allocated
//                           source_mismatch "file ID, каталог или размер не совпадает со снимком журнала"
//   SHA-256 computed        source_mismatch "SHA-256 текущего файла нельзя проверить: {error display}"
//   SHA-256 equal           source_mismatch "SHA-256 текущего файла не совпадает со снимком журнала"
//   all passed              original_present "исходный снимок полностью подтверждён и оставлен на месте; повтор не выполнялся"
//
// Errors: verification's error, and Config "cleanup journal contains invalid scope roots"
// (none, or one that is not absolute), even when nothing is pending.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/cleanup/journal.hpp"

namespace kelvanor::common::json {
class Sink;
}

namespace kelvanor::disk_analyzer::cleanup {

inline constexpr std::string_view kReconciliationDocumentType = "cleanup_reconciliation";

enum class TrashReconciliationState : uint8_t { OriginalPresent, SourceMissing, SourceMismatch };
inline constexpr std::array<std::string_view, 3> kTrashReconciliationStateNames = {"original_present",
                                                                                  "source_missing", "source_mismatch"};
inline constexpr std::string_view json_name(TrashReconciliationState v) {
  return kTrashReconciliationStateNames[static_cast<size_t>(v)];
}
// "OriginalPresent", "SourceMissing", "SourceMismatch": the human summary.
std::string_view display_name(TrashReconciliationState v);

struct TrashReconciliationRecord {
  std::string candidate_id;
  std::string source_path;
  TrashReconciliationState state = TrashReconciliationState::SourceMismatch;
  uint64_t logical_bytes = 0;    // as journaled, not measured again
  uint64_t allocated_bytes = 0;
  std::string message;

  bool operator==(const TrashReconciliationRecord&) const = default;
};

// The reconciliation report ("cleanup_reconciliation"); never read back.
struct TrashReconciliationReport {
  std::string schema_version = std::string(kExecutionSchemaVersion);
  std::string document_type = std::string(kReconciliationDocumentType);
  std::string reconciliation_id;
  std::string execution_id;
  std::string checked_at;
  uint64_t pending_count = 0;
  uint64_t original_present_count = 0;
  uint64_t source_missing_count = 0;
  uint64_t source_mismatch_count = 0;
  std::vector<TrashReconciliationRecord> records;
  std::vector<std::string> limitations;

  // The pretty form, without a final line feed; Parse with the writer's message on failure.
  Result<void> serialize(common::json::Sink& sink) const;
  bool operator==(const TrashReconciliationReport&) const = default;
};

Result<std::string> reconciliation_report_to_pretty(const TrashReconciliationReport& report);

Result<TrashReconciliationReport> inspect_pending_trash_execution(const CleanupExecutionReport& journal);

}  // namespace kelvanor::disk_analyzer::cleanup
