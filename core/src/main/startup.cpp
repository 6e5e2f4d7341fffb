#include "main/startup.hpp"

#include "common/log.hpp"
#include "main/update_trust.hpp"
#include "signatures/builtin.hpp"

namespace kelvanor_core {

using kelvanor::KelvanorError;
using kelvanor::signatures::database::SignatureDatabase;

uint64_t SignatureStartup::signature_count() const { return db ? db->count() : 0; }
uint64_t SignatureStartup::database_version() const { return db ? db->version() : 0; }

Result<SignatureStartup> start_signature_store(const std::filesystem::path& data_dir,
                                               bool report_activation_error) {
  SignatureStartup started;
  started.db = SignatureDatabase::create(data_dir / "signatures");

  // The executable is the file this code is linked into; the build gives the path from the
  // folder it is installed in to the signature set installed with it.
  const kelvanor::signatures::builtin::InstallLayout layout{KELVANOR_BINDIR_TO_SIGNATURES,
                                                            KELVANOR_BINDIR_TO_SIGNATURES};
  auto loaded = kelvanor::signatures::builtin::load_bundled_signatures(*started.db, layout);
  if (!loaded) return loaded.error();
  started.packaged_count = *loaded;
  if (started.packaged_count > 0) {
    kelvanor::common::log::info("kelvanor_core", "Loaded {} packaged signatures", started.packaged_count);
  } else {
    kelvanor::common::log::warn("kelvanor_core",
                                "No trusted packaged signature manifest found; no definitions are active");
  }

  // A failure ends start-up, except for the health words, which report it.
  if (auto activated = activate_persisted_online_signatures(started.db); !activated) {
    if (!report_activation_error) return activated.error();
    started.activation_error = activated.error().display();
  }
  return started;
}

}  // namespace kelvanor_core
