#pragma once
// The health report of "status" and "doctor": a read-only self-diagnostic of the signature
// store, the quarantine store and the signed-update configuration ("kelvanor_health_report",
// schema "2.0"). Building it cannot fail: every failing check becomes a degradation with an
// issue text, and the report is "degraded". It changes nothing, except that opening the
// quarantine store creates its folder when it is missing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/update_channel.hpp"
#include "signatures/database.hpp"

namespace kelvanor_core {

struct HealthPlatform {
  std::string os;
  std::string architecture;
};

struct HealthEngine {
  std::string version;
  bool on_demand_scanning = true;
  bool real_time_blocking = false;
  bool network_filtering = false;
};

struct HealthSignatures {
  uint64_t active = 0;
  uint64_t bundled_loaded = 0;
  uint64_t online_package_version = 0;
  std::string persisted_package_state;  // "loaded_or_absent" or "invalid"
};

struct HealthQuarantine {
  bool available = true;
  uint64_t items = 0;
  uint64_t bytes = 0;
  bool data_directory_exists = false;
};

struct HealthCapability {
  std::string id;
  std::string state;
  std::string provider;
  std::string reason;
  std::optional<std::string> last_verified_at;
};

struct HealthSensor {
  std::string id;
  std::string provider;
  std::string state;
  bool installed = false;
  bool approved = false;
  bool connected = false;
  std::optional<std::string> last_event_at;
  std::optional<uint64_t> event_lag_ms;
  std::string reason;
};

struct HealthPolicy {
  std::string id;
  std::string mode;
  std::string source;
  std::optional<std::string> revision;
  std::string reason;
};

struct HealthUpdateFreshness {
  std::string state;  // "not_configured", "unverified" or "invalid"
  std::optional<std::string> last_success_at;
  std::optional<std::string> metadata_expires_at;
  std::optional<std::string> last_error;
};

struct HealthDegradation {
  std::string code;
  std::string severity;  // "critical", "error" or "warning"
  std::string component_id;
  std::string detail;
};

struct HealthSchemaCompatibility {
  std::string current = "2.0";
  std::string minimum_reader = "1.0";
  std::string minimum_writer = "1.0";
};

struct HealthReport {
  std::string schema_version = "2.0";
  std::string report_type = "kelvanor_health_report";
  std::string generated_at;
  std::string overall_status;  // "degraded" or "ready_with_limitations"
  bool read_only = true;
  HealthPlatform platform;
  HealthEngine engine;
  HealthSignatures signatures;
  HealthQuarantine quarantine;
  HealthUpdates updates;
  std::vector<HealthCapability> capabilities;
  std::vector<HealthSensor> sensors;
  std::vector<HealthPolicy> policies;
  HealthUpdateFreshness update_freshness;
  std::vector<HealthDegradation> degradations;
  HealthSchemaCompatibility schema_compatibility;
  std::vector<std::string> issues;
  std::vector<std::string> limitations;
};

// `activation_error` is the display text of a failed re-activation of the online package.
HealthReport build_health_report(const kelvanor::signatures::database::SignatureDatabase& db, uint64_t bundled_loaded,
                                 const std::filesystem::path& data_dir, std::optional<std::string> activation_error);

// The report as the JSON document (two-space indentation, keys in field order, one line
// feed after it), or the JSON writer's error text.
std::expected<std::string, std::string> health_report_json(const HealthReport& report);
// The report for a person, every line ending with a line feed.
std::string health_report_text(const HealthReport& report);

}  // namespace kelvanor_core
