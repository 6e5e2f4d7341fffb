// "update": fetch the newest signed signature package from the configured server and
// install it under the trust the environment configures. Arguments are ignored.
#include <fmt/format.h>

#include "main/commands.hpp"
#include "main/update_trust.hpp"
#include "updater/updater.hpp"

namespace kelvanor_core {

using kelvanor::updater::updater::Updater;

Result<void> run_update_command(CommandContext& context) {
  auto url = environment_text("KELVANOR_UPDATE_URL");
  if (!url) return KelvanorError::Config("KELVANOR_UPDATE_URL is required");
  auto updater = Updater(std::move(*url)).with_revoked_update_key_ids_csv(revoked_update_key_ids_variable());
  if (!updater) return updater.error();
  auto configured = configure_update_trust(std::move(*updater).with_db(context.store->db));
  if (!configured) return configured.error();
  auto installed = configured->update_signatures();
  if (!installed) return installed.error();
  fmt::print(context.out, "✅ Installed {} verified signature(s)\n   Online package version: {}\n", *installed,
             configured->version());
  return kelvanor::ok();
}

}  // namespace kelvanor_core
