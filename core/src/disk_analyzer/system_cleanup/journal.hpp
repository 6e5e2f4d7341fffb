#pragma once
// The execution journal of one system cleanup run: written first as the intent journal
// (status "running", before the native command is started) and then replaced once by the
// outcome journal ("complete", "failed" or "timed_out"); execute.hpp performs both writes.
// A journal that still says "running" after its process is gone means that no outcome was
// ever journaled: the native command may or may not have run, and nothing resumes or
// retries it.
//
// Sealing: `integrity_sha256` is the SHA-256 of the compact form written with that member
// empty; it covers every other member, the excerpts and the message included.
//
// Text forms: all 18 members in declaration order in every form, an absent value as null;
// the file holds the pretty form (two-space indent) and one line feed.
//
// Reading is strict: every member but the four optional ones (`finished_at`, `exit_code`
// and the two byte counts, which read as null when absent) is required; an unknown or
// repeated key is refused; `status` must be one of the four names; `exit_code` must fit a
// signed 32-bit and the byte counts an unsigned 64-bit integer; only white space may follow.
//
// Verification (verify_system_cleanup_execution), first failure wins, all Config:
//   schema "1.0", type, execution_id and plan_id UUIDs (any standard form), started_at
//   RFC 3339, adapter_id form, provider not empty, plan_integrity_sha256 64 lowercase hex
//   digits, finished_at (when present) RFC 3339
//                                   "system cleanup execution journal metadata is invalid"
//   finished_at null exactly when running
//                                   "system cleanup execution status is inconsistent"
//   running: no exit code, empty excerpts
//                                   "running system cleanup journal contains impossible command output"
//   complete: exit code 0           "completed system cleanup journal has a non-success exit code"
//   recomputed digest               "system cleanup execution integrity check failed"
// It reads nothing from disk and does not look at the plan or the adapter.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::common::json {
class Sink;
class TextReader;
}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::system_cleanup {

inline constexpr std::string_view kExecutionSchemaVersion = "1.0";
inline constexpr std::string_view kExecutionDocumentType = "kelvanor.disk-system-cleanup.execution";

enum class SystemCleanupExecutionStatus : uint8_t { Running, Complete, Failed, TimedOut };
inline constexpr std::array<std::string_view, 4> kExecutionStatusNames = {"running", "complete", "failed",
                                                                          "timed_out"};
inline constexpr std::string_view json_name(SystemCleanupExecutionStatus s) {
  return kExecutionStatusNames[static_cast<size_t>(s)];
}
// "running / requires manual inspection", "complete", "failed", "timed out".
std::string_view display_name(SystemCleanupExecutionStatus s);

// The execution journal ("kelvanor.disk-system-cleanup.execution"), 18 members.
struct SystemCleanupExecutionReport {
  std::string schema_version;
  std::string document_type;
  std::string execution_id;
  std::string plan_id;
  std::string plan_integrity_sha256;
  std::string adapter_id;
  std::string provider;
  std::string started_at;
  std::optional<std::string> finished_at;  // null while running
  SystemCleanupExecutionStatus status = SystemCleanupExecutionStatus::Running;
  std::optional<int32_t> exit_code;
  std::string stdout_excerpt;
  std::string stderr_excerpt;
  std::optional<uint64_t> estimated_managed_bytes_upper_bound;
  std::optional<uint64_t> actual_reclaimed_bytes;  // always null as written
  std::string message;
  std::vector<std::string> limitations;
  std::string integrity_sha256;

  // The pretty form without a final line feed into a sink; Parse with the writer's message.
  Result<void> serialize(common::json::Sink& sink) const;
  bool operator==(const SystemCleanupExecutionReport&) const = default;
};

// The three limitation sentences of every journal, in order.
std::vector<std::string> execution_limitations();

Result<std::string> calculate_execution_integrity(const SystemCleanupExecutionReport& journal);
// Stores a fresh digest; on an error the journal is unchanged.
Result<void> seal_execution(SystemCleanupExecutionReport& journal);
Result<void> verify_system_cleanup_execution(const SystemCleanupExecutionReport& journal);

Result<std::string> execution_to_pretty(const SystemCleanupExecutionReport& journal);

bool read_system_cleanup_execution(common::json::TextReader& reader, SystemCleanupExecutionReport& out);
// A journal file under the "disk system cleanup artifact" policy.
Result<SystemCleanupExecutionReport> read_system_cleanup_execution_file(const std::filesystem::path& path);
Result<SystemCleanupExecutionReport> parse_system_cleanup_execution(std::string_view bytes);

}  // namespace kelvanor::disk_analyzer::system_cleanup
