#include "signatures/provenance_json.hpp"

namespace kelvanor::signatures::provenance {

// PENDING-JSON-LAYER
std::expected<BundledSignatureManifest, std::string> read_manifest(std::string_view) {
  return std::unexpected(std::string("manifest reading needs the JSON layer"));
}

}  // namespace kelvanor::signatures::provenance
