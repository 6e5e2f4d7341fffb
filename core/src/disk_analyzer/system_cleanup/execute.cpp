#include "disk_analyzer/system_cleanup/execute.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/fault_points.hpp"
#include "common/json_writer.hpp"
#include "disk_analyzer/system_cleanup/runner.hpp"
#include "disk_analyzer/system_cleanup/seal.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::disk_analyzer::system_cleanup {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace json = common::json;
namespace time = platform::time;

namespace {

constexpr mode_t kPrivateMode = 0600;

KelvanorError os_error(int code) { return KelvanorError(common::error::IoError::from_errno(code)); }

std::string now_text(const Host& host) { return time::format_rfc3339(host.clock ? host.clock() : time::now()); }

// The outcome of a run that produced one.
void record_outcome(SystemCleanupExecutionReport& journal, NativeCommandOutput output) {
  journal.exit_code = output.exit_code;
  journal.stdout_excerpt = std::move(output.stdout);
  journal.stderr_excerpt = std::move(output.stderr);
  if (output.timed_out) {
    journal.status = SystemCleanupExecutionStatus::TimedOut;
    journal.message =
        "Native command exceeded the 30 minute timeout and was terminated; inspect OS state before creating another "
        "plan";
  } else if (output.exit_code == 0) {
    journal.status = SystemCleanupExecutionStatus::Complete;
    journal.message = "Native system cleanup command completed successfully";
  } else {
    journal.status = SystemCleanupExecutionStatus::Failed;
    journal.message = "Native system cleanup command failed; inspect the bounded diagnostic output";
  }
}

}  // namespace

Result<void> write_private_json_new(const fs::path& path, const SystemCleanupExecutionReport& journal) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = files::create_directories(parent); !made) return made;
  }
  // The journal has its name only once it is whole and flushed, and the name is flushed
  // before the native command may start: a stop while it is written leaves the name free,
  // never an empty or torn journal in the way of the next execution.
  auto published = files::publish_new(
      path,
      [&](int fd) -> Result<void> {
        json::FdSink sink(fd);
        if (auto written = journal.serialize(sink); !written) return written;
        return files::write_all(fd, "\n");
      },
      {.unique = {}, .mode = kPrivateMode});
  if (!published) return published;
  if (const int code = KELVANOR_FAULT(ExecutionFaultPoint::IntentCreated)) return os_error(code);
  return ok();
}

Result<void> write_private_json_atomic(const fs::path& path, const SystemCleanupExecutionReport& journal) {
  auto info = files::stat_no_follow(path);
  if (!info) return info.error();
  if (!info->is_regular()) return KelvanorError::Config("system cleanup journal is not a regular file");
  std::string text;
  json::StringSink sink(text);
  if (auto written = journal.serialize(sink); !written) return written;
  text += '\n';
  // A new flushed temporary file renamed over the journal in one step: the name holds the
  // whole intent journal or the whole outcome journal at every moment. A link planted at the
  // name after the look above is replaced as a name, never written through.
  files::ReplaceOptions options;
  options.unique = platform::uuid::new_v4().to_simple();
  options.mode = kPrivateMode;
  return files::durable_replace(path, text, options);
}

Result<SystemCleanupExecutionReport> execute_system_cleanup_plan(const SystemCleanupPlan& plan,
                                                                 std::string_view confirmation_token,
                                                                 const fs::path& journal_path, const Host& host) {
  if (auto verified = verify_system_cleanup_plan(plan, host); !verified) return verified.error();
  auto definition = find_adapter(plan.adapter_id, host);
  if (!definition) return definition.error();
  if (auto verified = verify_plan_against_definition(plan, *definition); !verified) return verified.error();
  if (confirmation_token != plan.confirmation_token) {
    return KelvanorError::Permission("system cleanup confirmation token mismatch; no command was started");
  }
  auto expires = time::parse_rfc3339(plan.expires_at);
  if (!expires) return KelvanorError::Config("system cleanup plan expiry is invalid");
  if (!((host.clock ? host.clock() : time::now()) < *expires)) {
    return KelvanorError::Config("system cleanup plan expired; create and review a new dry-run plan");
  }

  SystemCleanupExecutionReport journal;
  journal.schema_version = std::string(kExecutionSchemaVersion);
  journal.document_type = std::string(kExecutionDocumentType);
  journal.execution_id = platform::uuid::new_v4().to_string();
  journal.plan_id = plan.plan_id;
  journal.plan_integrity_sha256 = plan.integrity_sha256;
  journal.adapter_id = plan.adapter_id;
  journal.provider = plan.provider;
  journal.started_at = now_text(host);
  journal.status = SystemCleanupExecutionStatus::Running;
  journal.estimated_managed_bytes_upper_bound = plan.estimated_managed_bytes_upper_bound;
  journal.message = "Intent journaled before starting the native cleanup command";
  journal.limitations = execution_limitations();
  if (auto sealed = seal_execution(journal); !sealed) return sealed.error();
  if (auto written = write_private_json_new(journal_path, journal); !written) return written.error();
  if (const int code = KELVANOR_FAULT(ExecutionFaultPoint::IntentDurable)) return os_error(code);

  Result<NativeCommandOutput> output = run_adapter_command(*definition, host.runner);
  journal.finished_at = now_text(host);
  if (output) {
    record_outcome(journal, std::move(*output));
  } else {
    // The runner has killed and reaped whatever it started before returning its error, so
    // "failed" is final: no native command is left running behind this journal.
    journal.status = SystemCleanupExecutionStatus::Failed;
    journal.message = fmt::format("Native command could not be started or monitored: {}", output.error().display());
  }
  if (const int code = KELVANOR_FAULT(ExecutionFaultPoint::CommandEnded)) return os_error(code);
  if (auto sealed = seal_execution(journal); !sealed) return sealed.error();
  if (auto written = write_private_json_atomic(journal_path, journal); !written) return written.error();
  return journal;
}

}  // namespace kelvanor::disk_analyzer::system_cleanup
