/*
 * Teaches the generic JSON codec the journal's shape through two trait specializations, and builds
 * sealing, verification and reading on top of that codec. calculate_execution_integrity hashes a
 * copy with the digest member cleared, so seal_execution and verify_system_cleanup_execution share
 * one definition of the digest. Sealing must therefore come after every other member has its final
 * value: any later change makes verification refuse the journal. Both readers go through
 * read_system_cleanup_execution, so a file and a byte slice accept exactly the members the Record
 * lists.
 */
#include "disk_analyzer/system_cleanup/journal.hpp"

#include "common/digest.hpp"
#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "disk_analyzer/system_cleanup/adapters.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace sc = kelvanor::disk_analyzer::system_cleanup;

namespace kelvanor::common::json {

template <>
struct Enum<sc::SystemCleanupExecutionStatus> {
  static constexpr std::string_view name = "SystemCleanupExecutionStatus";
  // A status is written as the word at its enumerator's position, so the enum and this array must
  // keep the same order.
  static constexpr auto& words = sc::kExecutionStatusNames;
};

template <>
struct Record<sc::SystemCleanupExecutionReport> {
  using T = sc::SystemCleanupExecutionReport;
  static constexpr std::string_view name = "SystemCleanupExecutionReport";
  // This tuple's order fixes the member order of every written form, and with it the digest input.
  // Reordering it changes every digest, and journals sealed earlier would then fail verification.
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("document_type", &T::document_type),
      required("execution_id", &T::execution_id),
      required("plan_id", &T::plan_id),
      required("plan_integrity_sha256", &T::plan_integrity_sha256),
      required("adapter_id", &T::adapter_id),
      required("provider", &T::provider),
      required("started_at", &T::started_at),
      optional("finished_at", &T::finished_at),
      required("status", &T::status),
      optional("exit_code", &T::exit_code),
      required("stdout_excerpt", &T::stdout_excerpt),
      required("stderr_excerpt", &T::stderr_excerpt),
      optional("estimated_managed_bytes_upper_bound", &T::estimated_managed_bytes_upper_bound),
      optional("actual_reclaimed_bytes", &T::actual_reclaimed_bytes),
      required("message", &T::message),
      required("limitations", &T::limitations),
      required("integrity_sha256", &T::integrity_sha256),
  };
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::system_cleanup {

namespace json = common::json;
namespace json_input = common::json_input;

namespace {

// Every refusal from verification is a Config error carrying a fixed sentence.
KelvanorError refuse(std::string_view text) { return KelvanorError::Config(std::string(text)); }

// Checks only form, not content: the provider just has to be non-empty, and finished_at is parsed
// only when present. Exit code, excerpts and message are left to the later checks.
bool metadata_valid(const SystemCleanupExecutionReport& j) {
  return j.schema_version == kExecutionSchemaVersion && j.document_type == kExecutionDocumentType &&
         platform::uuid::parse(j.execution_id) && platform::uuid::parse(j.plan_id) &&
         platform::time::parse_rfc3339(j.started_at) && validate_adapter_id(j.adapter_id) && !j.provider.empty() &&
         common::digest::is_lower_hex(j.plan_integrity_sha256, 64) &&
         (!j.finished_at || platform::time::parse_rfc3339(*j.finished_at));
}

}  // namespace

// Text for people, distinct from json_name: TimedOut shows as "timed out" here but is written as
// "timed_out".
std::string_view display_name(SystemCleanupExecutionStatus s) {
  switch (s) {
    case SystemCleanupExecutionStatus::Running: return "running / requires manual inspection";
    case SystemCleanupExecutionStatus::Complete: return "complete";
    case SystemCleanupExecutionStatus::Failed: return "failed";
    case SystemCleanupExecutionStatus::TimedOut: return "timed out";
  }
  // Reached only by a value outside the four enumerators, which is shown as failed.
  return "failed";
}

std::vector<std::string> execution_limitations() {
  return {
      "A running journal after interruption is ambiguous and is never retried automatically",
      "Native providers do not expose a reliable cross-platform reclaimed-byte value",
      "Rollback is delegated to the operating system and is not available in Kelvanor",
  };
}

Result<void> SystemCleanupExecutionReport::serialize(json::Sink& sink) const {
  if (auto written = json::write(sink, *this, json::WriteOptions{json::Style::Pretty}); !written) {
    return KelvanorError::Parse(written.error().to_string());
  }
  return ok();
}

Result<std::string> execution_to_pretty(const SystemCleanupExecutionReport& journal) {
  auto text = json::to_pretty(journal);
  if (!text) return KelvanorError::Parse(text.error().to_string());
  return std::move(*text);
}

// Works on a copy, so the caller's journal is untouched. Clearing the digest first makes the
// result independent of what was stored: a journal sealed with digest D recomputes to D.
Result<std::string> calculate_execution_integrity(const SystemCleanupExecutionReport& journal) {
  SystemCleanupExecutionReport unsealed = journal;
  unsealed.integrity_sha256.clear();
  auto digest = json::compact_sha256(unsealed);
  if (!digest) return KelvanorError::Parse(digest.error().to_string());
  return std::move(*digest);
}

Result<void> seal_execution(SystemCleanupExecutionReport& journal) {
  auto digest = calculate_execution_integrity(journal);
  if (!digest) return digest.error();
  journal.integrity_sha256 = std::move(*digest);
  return ok();
}

Result<void> verify_system_cleanup_execution(const SystemCleanupExecutionReport& journal) {
  if (!metadata_valid(journal)) return refuse("system cleanup execution journal metadata is invalid");
  const bool running = journal.status == SystemCleanupExecutionStatus::Running;
  // Running with finished_at set gives true == true, and Complete without it gives false == false;
  // both are refused.
  if (journal.finished_at.has_value() == running) return refuse("system cleanup execution status is inconsistent");
  if (running && (journal.exit_code || !journal.stdout_excerpt.empty() || !journal.stderr_excerpt.empty())) {
    return refuse("running system cleanup journal contains impossible command output");
  }
  // An absent exit_code also compares unequal to 0, so a complete journal with no exit code is
  // refused here.
  if (journal.status == SystemCleanupExecutionStatus::Complete && journal.exit_code != 0) {
    return refuse("completed system cleanup journal has a non-success exit code");
  }
  auto digest = calculate_execution_integrity(journal);
  if (!digest) return digest.error();
  // The digest is checked last, so a journal that is structurally wrong gets its specific message
  // even when its digest matches. The comparison is exact text, so the same digest in upper case
  // fails.
  if (*digest != journal.integrity_sha256) return refuse("system cleanup execution integrity check failed");
  return ok();
}

bool read_system_cleanup_execution(json::TextReader& reader, SystemCleanupExecutionReport& out) {
  return reader.read(out);
}

// Reading does not verify: the caller must pass the result to verify_system_cleanup_execution.
Result<SystemCleanupExecutionReport> read_system_cleanup_execution_file(const std::filesystem::path& path) {
  return json_input::read_json_file<SystemCleanupExecutionReport>(path, json_input::kDiskSystemCleanupArtifact,
                                                                  read_system_cleanup_execution);
}

// Applies the same artifact policy and reader to bytes already in memory, so it accepts the same
// documents as the file path.
Result<SystemCleanupExecutionReport> parse_system_cleanup_execution(std::string_view bytes) {
  return json_input::parse_json_slice<SystemCleanupExecutionReport>(bytes, json_input::kDiskSystemCleanupArtifact,
                                                                    read_system_cleanup_execution);
}

}  // namespace kelvanor::disk_analyzer::system_cleanup
