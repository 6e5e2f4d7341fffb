#pragma once
// The JSON forms of the provenance records and of the packaged baseline manifest.

#include <expected>
#include <string>
#include <string_view>

#include "signatures/provenance.hpp"

namespace kelvanor::signatures::provenance {

// Reads the manifest from its whole text; only white space may follow the object. The error
// is the JSON reader's message, ending with " at line L column C".
std::expected<BundledSignatureManifest, std::string> read_manifest(std::string_view text);

}  // namespace kelvanor::signatures::provenance
