#include "signatures/loader.hpp"

#include "signatures/database.hpp"

namespace kelvanor::signatures::loader {

Result<uint64_t> SignatureLoader::load_from_dir(database::SignatureDatabase&, const std::filesystem::path&) {
  return KelvanorError::Unsupported("reading the packaged manifest is not available yet");
}

}  // namespace kelvanor::signatures::loader
