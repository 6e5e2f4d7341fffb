#pragma once
// Whether a signed signature-update channel is configured, for the health report: a
// read-only look at the update variables that opens no file they name and contacts no
// server. It has its own rules and texts; configuring the update client is the business
// of start-up and the update command.

#include <string>

namespace kelvanor_core {

struct HealthUpdates {
  bool configured = false;
  std::string transport;  // "not_configured", "invalid", "https" or "local_http"
  bool signed_packages_required = true;
  std::string detail;

  bool operator==(const HealthUpdates&) const = default;
};

// Reads "KELVANOR_UPDATE_URL", the four trust variables and the revoked key list; a
// variable that is unset or not UTF-8 counts as absent. Cannot fail.
HealthUpdates check_update_channel();

}  // namespace kelvanor_core
