/*
 * Builds the read-only health report from the signature database, the quarantine store under the
 * data folder and the update-channel check, then renders it either as pretty JSON or as text. The
 * macro gives each report struct a JSON Record whose fields tuple maps key names to members in
 * declaration order, and to_pretty walks those records. build_health_report fills the sections in
 * a fixed order because later sections read earlier ones. Every failed check goes through one
 * helper that keeps issues and degradations in step, and the overall status is decided only after
 * all checks have run.
 */
#include "main/health_report.hpp"

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "quarantine/manager.hpp"

namespace kelvanor::common::json {

// Specializes Record for a kelvanor_core type: name is the stringified type name, and fields is a
// tuple of required(key, member pointer), written through the alias T; the macro is undefined
// right after use.
#define KELVANOR_HEALTH_RECORD(Type, ...)                                 \
  template <>                                                             \
  struct Record<kelvanor_core::Type> {                                    \
    using T = kelvanor_core::Type;                                        \
    static constexpr std::string_view name = #Type;                       \
    static constexpr auto fields = std::tuple{__VA_ARGS__};               \
  }

KELVANOR_HEALTH_RECORD(HealthPlatform, required("os", &T::os), required("architecture", &T::architecture));
KELVANOR_HEALTH_RECORD(HealthEngine, required("version", &T::version),
                       required("on_demand_scanning", &T::on_demand_scanning),
                       required("real_time_blocking", &T::real_time_blocking),
                       required("network_filtering", &T::network_filtering));
KELVANOR_HEALTH_RECORD(HealthSignatures, required("active", &T::active), required("bundled_loaded", &T::bundled_loaded),
                       required("online_package_version", &T::online_package_version),
                       required("persisted_package_state", &T::persisted_package_state));
KELVANOR_HEALTH_RECORD(HealthQuarantine, required("available", &T::available), required("items", &T::items),
                       required("bytes", &T::bytes), required("data_directory_exists", &T::data_directory_exists));
KELVANOR_HEALTH_RECORD(HealthUpdates, required("configured", &T::configured), required("transport", &T::transport),
                       required("signed_packages_required", &T::signed_packages_required),
                       required("detail", &T::detail));
KELVANOR_HEALTH_RECORD(HealthCapability, required("id", &T::id), required("state", &T::state),
                       required("provider", &T::provider), required("reason", &T::reason),
                       required("last_verified_at", &T::last_verified_at));
KELVANOR_HEALTH_RECORD(HealthSensor, required("id", &T::id), required("provider", &T::provider),
                       required("state", &T::state), required("installed", &T::installed),
                       required("approved", &T::approved), required("connected", &T::connected),
                       required("last_event_at", &T::last_event_at), required("event_lag_ms", &T::event_lag_ms),
                       required("reason", &T::reason));
KELVANOR_HEALTH_RECORD(HealthPolicy, required("id", &T::id), required("mode", &T::mode), required("source", &T::source),
                       required("revision", &T::revision), required("reason", &T::reason));
KELVANOR_HEALTH_RECORD(HealthUpdateFreshness, required("state", &T::state),
                       required("last_success_at", &T::last_success_at),
                       required("metadata_expires_at", &T::metadata_expires_at),
                       required("last_error", &T::last_error));
KELVANOR_HEALTH_RECORD(HealthDegradation, required("code", &T::code), required("severity", &T::severity),
                       required("component_id", &T::component_id), required("detail", &T::detail));
KELVANOR_HEALTH_RECORD(HealthSchemaCompatibility, required("current", &T::current),
                       required("minimum_reader", &T::minimum_reader),
                       required("minimum_writer", &T::minimum_writer));
// The JSON keys appear in this tuple's order, which follows the struct's member order, so
// reordering entries here changes the emitted document.
KELVANOR_HEALTH_RECORD(HealthReport, required("schema_version", &T::schema_version),
                       required("report_type", &T::report_type), required("generated_at", &T::generated_at),
                       required("overall_status", &T::overall_status), required("read_only", &T::read_only),
                       required("platform", &T::platform), required("engine", &T::engine),
                       required("signatures", &T::signatures), required("quarantine", &T::quarantine),
                       required("updates", &T::updates), required("capabilities", &T::capabilities),
                       required("sensors", &T::sensors), required("policies", &T::policies),
                       required("update_freshness", &T::update_freshness),
                       required("degradations", &T::degradations),
                       required("schema_compatibility", &T::schema_compatibility), required("issues", &T::issues),
                       required("limitations", &T::limitations));

#undef KELVANOR_HEALTH_RECORD

}  // namespace kelvanor::common::json

namespace kelvanor_core {
namespace {

using kelvanor::quarantine::manager::Quarantine;

// These texts are shared by the capability and sensor entries for the same missing component, so
// both report identical reasons.
constexpr const char* kNoMinifilter = "No signed Kelvanor minifilter service is installed";
constexpr const char* kNoNetworkFilter = "No Kelvanor system-wide network filter is installed";

// The build target's names ("windows" / "x86_64" on a 64-bit Windows build).
HealthPlatform build_platform() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "macos";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  // Targets other than x86_64 and aarch64, for example 32-bit ARM, report "unknown"; on the OS
  // side, anything that is neither Windows nor Apple reports "linux".
  std::string architecture = "x86_64";
#elif defined(__aarch64__)
  std::string architecture = "aarch64";
#else
  std::string architecture = "unknown";
#endif
  return {std::move(os), std::move(architecture)};
}

}  // namespace

HealthReport build_health_report(const kelvanor::signatures::database::SignatureDatabase& db, uint64_t bundled_loaded,
                                 const std::filesystem::path& data_dir, std::optional<std::string> activation_error) {
  HealthReport report;
  // detail is copied into issues before it is moved into the degradation; reversing these two
  // lines would push a moved-from string. Each call grows both vectors by one, so their entries
  // correspond index by index.
  const auto degrade = [&](std::string code, std::string severity, std::string component, std::string detail) {
    report.issues.push_back(detail);
    report.degradations.push_back({std::move(code), std::move(severity), std::move(component), std::move(detail)});
  };

  // Quarantine: opening the store creates its folder when missing (the one change a report
  // can make); every failure below makes it unavailable, the last one giving the reason.
  const Quarantine store(data_dir / "quarantine");
  // A reference into the report, so the helper below writes straight into report.quarantine.
  HealthQuarantine& quarantine = report.quarantine;
  std::string quarantine_reason = "Quarantine inventory, integrity journal and size are readable";
  // Each failure overwrites quarantine_reason, so the quarantine capability shows the last failing
  // check, while every failure still adds its own degradation under component "quarantine".
  const auto quarantine_degraded = [&](std::string code, std::string severity, std::string detail) {
    quarantine_reason = detail;
    quarantine.available = false;
    degrade(std::move(code), std::move(severity), "quarantine", std::move(detail));
  };
  // When listing fails, items keeps its default of 0, so an unavailable store also shows zero
  // items.
  if (auto items = store.list()) {
    quarantine.items = items->size();
  } else {
    quarantine_degraded("quarantine.inventory_unavailable", "error",
                        fmt::format("Quarantine inventory failed: {}", items.error().display()));
  }
  // A failed size check leaves bytes at 0, in the same way as items.
  if (auto bytes = store.total_size()) {
    quarantine.bytes = *bytes;
  } else {
    quarantine_degraded("quarantine.size_unavailable", "error",
                        fmt::format("Quarantine size check failed: {}", bytes.error().display()));
  }
  // The else-if chain reports only the most serious journal state: corrupt entries beat
  // reconciliation, which beats legacy entries. For example, 2 corrupt and 3 unreconciled entries
  // give one critical degradation, "2 corrupt quarantine transaction(s) require manual review".
  if (auto inspected = store.inspect_reconciliation(); !inspected) {
    quarantine_degraded("quarantine.journal_unavailable", "error",
                        fmt::format("Quarantine transaction inspection failed: {}", inspected.error().display()));
  } else if (inspected->corrupt_entries > 0) {
    quarantine_degraded("quarantine.corrupt_transaction", "critical",
                        fmt::format("{} corrupt quarantine transaction(s) require manual review",
                                    inspected->corrupt_entries));
  } else if (inspected->reconcile_required_entries > 0) {
    quarantine_degraded("quarantine.reconciliation_required", "error",
                        fmt::format("{} quarantine transaction(s) require reconciliation",
                                    inspected->reconcile_required_entries));
  } else if (inspected->legacy_unjournaled_entries > 0) {
    quarantine_degraded("quarantine.legacy_unjournaled", "warning",
                        fmt::format("{} legacy quarantine entry or entries lack a durable transaction journal",
                                    inspected->legacy_unjournaled_entries));
  }
  // stat_follow follows links; the flag is true only when the stat succeeds and the target is a
  // directory, so a missing path or a regular file gives false without any degradation.
  const auto data_dir_info = kelvanor::platform::files::stat_follow(data_dir);
  quarantine.data_directory_exists =
      data_dir_info && data_dir_info->kind == kelvanor::platform::files::FileKind::Directory;

  // Signatures.
  report.signatures.active = db.count();
  report.signatures.bundled_loaded = bundled_loaded;
  report.signatures.online_package_version = db.version();
  if (report.signatures.active == 0) {
    degrade("signatures.none_loaded", "error", "on_demand_scanning", "No active malware signatures are loaded");
  }
  // Without an activation error, a loaded package cannot be told apart from an absent one, hence
  // the combined "loaded_or_absent" state.
  if (activation_error) {
    report.signatures.persisted_package_state = "invalid";
    degrade("signatures.persisted_package_invalid", "error", "signed_signature_updates",
            fmt::format("Persisted signed signature package could not be activated: {}", *activation_error));
  } else {
    report.signatures.persisted_package_state = "loaded_or_absent";
  }

  // Update channel.
  report.updates = check_update_channel();
  // A transport of "invalid" is the only configuration fault checked here; its detail is reused as
  // the issue text and as the freshness last_error.
  const bool updates_invalid = report.updates.transport == "invalid";
  if (updates_invalid) {
    degrade("updates.configuration_invalid", "error", "signed_signature_updates", report.updates.detail);
  }

  // generated_at must be set before the capabilities are built, because it is copied into each
  // verified capability's last_verified_at.
  report.generated_at = kelvanor::platform::time::format_rfc3339(kelvanor::platform::time::now());
  if (updates_invalid) {
    report.update_freshness = {"invalid", std::nullopt, std::nullopt, report.updates.detail};
  } else {
    // last_success_at and metadata_expires_at stay empty in every branch; a configured channel is
    // reported as "unverified" and an unconfigured one as "not_configured".
    report.update_freshness = {report.updates.configured ? "unverified" : "not_configured", std::nullopt, std::nullopt,
                               std::nullopt};
  }

  const uint64_t active = report.signatures.active;
  const auto verified = std::optional(report.generated_at);
  // States are derived from the checks above: with active = 0, scanning becomes "degraded" with
  // "No active signature records are loaded"; updates are "available_alpha" when configured,
  // otherwise "degraded" if invalid, else "unavailable". The last two entries carry no
  // verification time.
  report.capabilities = {
      {"on_demand_scanning", active > 0 ? "available_alpha" : "degraded", "kelvanor_core",
       active > 0 ? fmt::format("{} active signature record(s) loaded", active)
                  : std::string("No active signature records are loaded"),
       verified},
      {"quarantine", quarantine.available ? "available_alpha" : "degraded", "kelvanor_core", quarantine_reason,
       verified},
      {"signed_signature_updates",
       report.updates.configured ? "available_alpha" : (updates_invalid ? "degraded" : "unavailable"),
       "kelvanor_signed_updates", report.updates.detail, verified},
      {"disk_analysis", "available_alpha", "kelvanor_core", "Read-only user-space disk analysis is compiled into the core",
       verified},
      {"persistence_audit", "audit_only", "platform_inventory",
       "Persistence locations can be inventoried but are not blocked", verified},
      {"real_time_blocking", "unavailable", "windows_minifilter_service", kNoMinifilter, std::nullopt},
      {"network_filtering", "unavailable", "system_network_filter", kNoNetworkFilter, std::nullopt},
  };
  // Only core_process is marked installed, approved and connected; the two system sensors have all
  // three flags false and no event data.
  report.sensors = {
      {"core_process", "kelvanor_core", "connected", true, true, true, std::nullopt, std::nullopt,
       "The core produced this read-only report"},
      {"system_realtime_sensor", "windows_minifilter_service", "unavailable", false, false, false, std::nullopt,
       std::nullopt, kNoMinifilter},
      {"system_network_filter", "system_network_filter", "unavailable", false, false, false, std::nullopt, std::nullopt,
       kNoNetworkFilter},
  };
  report.policies = {
      {"on_demand_scanning", "manual", "user_action_or_schedule", std::nullopt,
       "Scans run only after an explicit action or user-installed schedule"},
      {"execution_control", "off", "kelvanor_core", std::nullopt, "The current build cannot block process execution"},
      {"network_filtering", "off", "kelvanor_core", std::nullopt, "The current build does not enforce network decisions"},
  };
  // Decided after every degrade call, so any single degradation, even a warning such as legacy
  // unjournaled entries, makes the report "degraded"; a check added below this line would not
  // affect the status.
  report.overall_status = report.degradations.empty() ? "ready_with_limitations" : "degraded";
  report.platform = build_platform();
  // Positional order is version, on_demand_scanning, real_time_blocking, network_filtering,
  // matching the HealthEngine members.
  report.engine = {"0.1.0", true, false, false};
  report.limitations = {"On-demand scanning does not prevent a file from executing",
                        "No signed Endpoint Security extension or Windows service is installed",
                        "No system-wide network filtering is active",
                        "A configured signed update channel is required for online signature updates"};
  return report;
}

// A writer error becomes its to_string text; on success exactly one line feed is appended.
std::expected<std::string, std::string> health_report_json(const HealthReport& report) {
  auto text = kelvanor::common::json::to_pretty(report);
  if (!text) return std::unexpected(text.error().to_string());
  return *text + "\n";
}

// Only issues are escaped; the other lines are numbers, fixed words or fields set in
// build_health_report, and the real-time and network lines are constant text rather than values
// read from the report.
std::string health_report_text(const HealthReport& report) {
  std::string out = "Kelvanor Doctor — read-only self-diagnostic\n";
  out += fmt::format("  Overall:             {}\n", report.overall_status);
  out += fmt::format("  Platform:            {} / {}\n", report.platform.os, report.platform.architecture);
  out += fmt::format("  Engine:              v{}\n", report.engine.version);
  out += fmt::format("  Signatures active:   {}\n", report.signatures.active);
  out += fmt::format("  Bundled loaded:      {}\n", report.signatures.bundled_loaded);
  out += fmt::format("  Online package:      {}\n", report.signatures.online_package_version);
  out += fmt::format("  Quarantine:          {} ({} item(s), {} bytes)\n",
                     report.quarantine.available ? "available" : "unavailable", report.quarantine.items,
                     report.quarantine.bytes);
  out += fmt::format("  Signed updates:      {} ({})\n", report.updates.configured ? "configured" : "not configured",
                     report.updates.transport);
  out += "  Real-time blocking:  unavailable in this build\n";
  out += "  Network filtering:   unavailable in this build\n";
  // An issue may quote a data-folder path, an error from a downloaded package or a key ID
  // from the environment.
  for (const auto& issue : report.issues) {
    out += fmt::format("  Warning:              {}\n", kelvanor::common::text::escape_controls(issue));
  }
  out += "  No files, settings, network traffic, or quarantine entries were changed.\n";
  return out;
}

}  // namespace kelvanor_core
