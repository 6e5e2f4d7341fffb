/*
 * Turns the update trust variables into a configured Updater. Both the update command and start-up
 * go through configure_update_trust, which picks the pinned-key mode or the root-files mode.
 * Start-up builds a throw-away client on an address that can never be fetched and keeps only the
 * effect on the store.
 */
#include "main/update_trust.hpp"

#include "base/ascii.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"

namespace kelvanor_core {
namespace {

using kelvanor::platform::paths::environment_variable;
using kelvanor::updater::updater::Updater;

constexpr const char* kKeyIdVariable = "KELVANOR_UPDATE_KEY_ID";
constexpr const char* kPublicKeyVariable = "KELVANOR_UPDATE_PUBLIC_KEY_HEX";
constexpr const char* kRootChainVariable = "KELVANOR_UPDATE_ROOT_CHAIN_PATH";
constexpr const char* kRootBootstrapVariable = "KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH";
constexpr const char* kMinimumRootVersionVariable = "KELVANOR_UPDATE_MINIMUM_ROOT_VERSION";
constexpr const char* kRevokedVariable = "KELVANOR_UPDATE_REVOKED_KEY_IDS";

// Start-up never downloads: its client only configures trust, so its address is one that
// can never be fetched (a reserved domain).
constexpr const char* kStartupPlaceholderUrl = "https://updates.kelvanor.invalid/";

}  // namespace

std::optional<std::string> environment_text(const char* name) {
  auto value = environment_variable(name);
  if (value && !kelvanor::platform::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> revoked_update_key_ids_variable() { return environment_text(kRevokedVariable); }

Result<Updater> configure_update_trust(Updater updater) {
  const auto key_id = environment_text(kKeyIdVariable);
  const auto public_key = environment_text(kPublicKeyVariable);
  // Unlike the health check, which reads these paths as UTF-8 text, here any value is present, so
  // a non-UTF-8 path is absent in the report but used here.
  const auto chain = environment_variable(kRootChainVariable);
  const auto bootstrap = environment_variable(kRootBootstrapVariable);
  if (key_id && public_key && !chain && !bootstrap) {
    return std::move(updater).with_trusted_update_key_hex(*key_id, *public_key);
  }
  if (!key_id && !public_key && chain && bootstrap) {
    // The minimum root version is 0 when the variable is unset or not UTF-8; a value that is set
    // but does not parse as an unsigned number stops configuration.
    uint64_t minimum = 0;
    if (const auto configured = environment_text(kMinimumRootVersionVariable)) {
      const auto parsed = kelvanor::common::ascii::parse_decimal(*configured);
      if (!parsed) return KelvanorError::Config("KELVANOR_UPDATE_MINIMUM_ROOT_VERSION must be an unsigned integer");
      minimum = *parsed;
    }
    return std::move(updater).with_trusted_update_root_files(*chain, *bootstrap, minimum);
  }
  return KelvanorError::Config(
      "Configure exactly one update trust mode: root-chain + root-bootstrap, or key-id + public-key");
}

Result<void> activate_persisted_online_signatures(
    const std::shared_ptr<kelvanor::signatures::database::SignatureDatabase>& db) {
  // The revoked list is applied before the presence check, so a malformed list fails start-up even
  // when no trust mode is configured.
  auto updater = Updater(kStartupPlaceholderUrl).with_revoked_update_key_ids_csv(revoked_update_key_ids_variable());
  if (!updater) return updater.error();
  Updater attached = std::move(*updater).with_db(db);
  // Presence is tested on the raw variable, so it can disagree with configure_update_trust. A
  // non-UTF-8 key id beside a valid public key counts as present here, but there only the public
  // key is seen, which fits no mode and gives a Config error.
  const auto present = [](const char* name) { return environment_variable(name).has_value(); };
  if (!present(kKeyIdVariable) && !present(kPublicKeyVariable) && !present(kRootChainVariable) &&
      !present(kRootBootstrapVariable)) {
    return kelvanor::ok();
  }
  // The configured client is dropped; only its effect on db remains.
  auto configured = configure_update_trust(std::move(attached));
  if (!configured) return configured.error();
  return kelvanor::ok();
}

}  // namespace kelvanor_core
