/*
 * Registers the plan and its nested command with the generic JSON codec, and turns the codec's
 * results into the project's error type. The command's own Record lets the plan's command member
 * be written and read as a nested object under the same strict rules. The compact form is the text
 * the plan's integrity hash is taken over. Reading here only checks shape; verification lives
 * elsewhere.
 */
#include "disk_analyzer/system_cleanup/plan.hpp"

#include "common/json_codec.hpp"
#include "common/json_input.hpp"

namespace sc = kelvanor::disk_analyzer::system_cleanup;

namespace kelvanor::common::json {

// All three command members are required, so a command missing its hash or arguments fails to
// read.
template <>
struct Record<sc::SystemCleanupCommand> {
  using T = sc::SystemCleanupCommand;
  static constexpr std::string_view name = "SystemCleanupCommand";
  static constexpr auto fields = std::tuple{
      required("program", &T::program),
      required("arguments", &T::arguments),
      required("executable_sha256", &T::executable_sha256),
  };
};

template <>
struct Record<sc::SystemCleanupPlan> {
  using T = sc::SystemCleanupPlan;
  static constexpr std::string_view name = "SystemCleanupPlan";
  // This order fixes the compact text and hence the integrity hash and confirmation token.
  // Reordering would invalidate every sealed plan. The estimate is the only optional member.
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("document_type", &T::document_type),
      required("plan_id", &T::plan_id),
      required("created_at", &T::created_at),
      required("expires_at", &T::expires_at),
      required("engine_version", &T::engine_version),
      required("adapter_version", &T::adapter_version),
      required("platform", &T::platform),
      required("adapter_id", &T::adapter_id),
      required("title", &T::title),
      required("provider", &T::provider),
      required("managed_roots", &T::managed_roots),
      optional("estimated_managed_bytes_upper_bound", &T::estimated_managed_bytes_upper_bound),
      required("requires_elevation", &T::requires_elevation),
      required("rollback_supported", &T::rollback_supported),
      required("command", &T::command),
      required("warning", &T::warning),
      required("integrity_sha256", &T::integrity_sha256),
      required("confirmation_token", &T::confirmation_token),
  };
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::system_cleanup {

namespace json = common::json;
namespace json_input = common::json_input;

// A writer failure becomes a Parse error that keeps the writer's message.
Result<void> SystemCleanupPlan::serialize(json::Sink& sink) const {
  if (auto written = json::write(sink, *this, json::WriteOptions{json::Style::Pretty}); !written) {
    return KelvanorError::Parse(written.error().to_string());
  }
  return ok();
}

Result<std::string> plan_to_pretty(const SystemCleanupPlan& plan) {
  auto text = json::to_pretty(plan);
  if (!text) return KelvanorError::Parse(text.error().to_string());
  return std::move(*text);
}

// Must produce the same bytes for the same plan, since any difference changes the integrity hash.
Result<std::string> plan_to_compact(const SystemCleanupPlan& plan) {
  auto text = json::to_compact(plan);
  if (!text) return KelvanorError::Parse(text.error().to_string());
  return std::move(*text);
}

// The single callback shared by the file and slice readers.
bool read_system_cleanup_plan(json::TextReader& reader, SystemCleanupPlan& out) { return reader.read(out); }

Result<SystemCleanupPlan> read_system_cleanup_plan_file(const std::filesystem::path& path) {
  return json_input::read_json_file<SystemCleanupPlan>(path, json_input::kDiskSystemCleanupArtifact,
                                                       read_system_cleanup_plan);
}

// Reads in-memory bytes under the same policy and reader as the file path.
Result<SystemCleanupPlan> parse_system_cleanup_plan(std::string_view bytes) {
  return json_input::parse_json_slice<SystemCleanupPlan>(bytes, json_input::kDiskSystemCleanupArtifact,
                                                         read_system_cleanup_plan);
}

}  // namespace kelvanor::disk_analyzer::system_cleanup
