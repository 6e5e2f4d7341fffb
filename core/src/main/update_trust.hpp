#pragma once
// The update trust the operator configures in the environment, applied before every command
// that uses the signature store and by the update command.
//
// Exactly one trust mode: "KELVANOR_UPDATE_KEY_ID" with "KELVANOR_UPDATE_PUBLIC_KEY_HEX"
// (a pinned key), or "KELVANOR_UPDATE_ROOT_CHAIN_PATH" with
// "KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH" (threshold-root trust, with an optional
// "KELVANOR_UPDATE_MINIMUM_ROOT_VERSION"). "KELVANOR_UPDATE_REVOKED_KEY_IDS" is checked on
// every call, whether or not a mode is configured, so a malformed list stops every command.
// Text variables that are not UTF-8 count as absent; the two paths count as present with
// any value.

#include <memory>

#include "main/app.hpp"
#include "signatures/database.hpp"
#include "updater/updater.hpp"

namespace kelvanor_core {

// A variable read as text: nothing when it is unset or its value is not UTF-8.
std::optional<std::string> environment_text(const char* name);

// The revoked key list as the environment gives it (nothing when absent or not UTF-8).
std::optional<std::string> revoked_update_key_ids_variable();

// Chooses the trust mode from the environment and configures `updater` with it; that
// re-verifies the local trust material and re-activates the persisted online package.
Result<kelvanor::updater::updater::Updater> configure_update_trust(kelvanor::updater::updater::Updater updater);

// At start-up: applies the revoked list, then, when any trust variable is present,
// configures the trust on a throw-away client, whose effect is the re-activation in `db`.
Result<void> activate_persisted_online_signatures(
    const std::shared_ptr<kelvanor::signatures::database::SignatureDatabase>& db);

}  // namespace kelvanor_core
