#include "main/startup.hpp"

#include "common/log.hpp"

namespace kelvanor_core {

uint64_t SignatureStartup::signature_count() const { return 0; }
uint64_t SignatureStartup::database_version() const { return 0; }

Result<SignatureStartup> start_signature_store(const std::filesystem::path& /*data_dir*/,
                                               bool /*report_activation_error*/) {
  SignatureStartup started;
  kelvanor::common::log::warn("kelvanor_core", "No trusted packaged signature manifest found; no definitions are active");
  return started;
}

}  // namespace kelvanor_core
