/*
 * Defines the two manifest readers declared in provenance_json.hpp and compiles the JSON codec
 * entry points of the three provenance types in this one place. The text reader turns a JSON error
 * into its message text, while the chunked reader keeps the reader's own error.
 */
#include "signatures/provenance_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::signatures::provenance {

TextResult<BundledSignatureManifest> read_manifest(std::string_view text) {
  auto manifest = common::json::from_text<BundledSignatureManifest>(text);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  return std::move(*manifest);
}

common::json::JsonResult<BundledSignatureManifest> read_manifest(common::json::ByteSource& source) {
  common::json::TextReader reader(source);
  BundledSignatureManifest manifest;
  // finish() is what refuses anything but white space after the object, matching the text form. A
  // read that succeeds but is followed by stray content still fails here.
  if (!reader.read(manifest) || !reader.finish()) return std::unexpected(reader.take_error());
  return manifest;
}

}  // namespace kelvanor::signatures::provenance

namespace kelvanor::common::json {

template struct Codec<signatures::provenance::FalsePositiveException>;
template struct Codec<signatures::provenance::SignatureProvenanceRecord>;
template struct Codec<signatures::provenance::BundledSignatureManifest>;

}  // namespace kelvanor::common::json
