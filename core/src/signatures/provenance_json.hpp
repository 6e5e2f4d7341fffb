#pragma once
// The JSON forms of the provenance records and of the packaged baseline manifest, declared
// for the JSON layer: both reading paths (text with positions, parsed tree) and the compact
// writer use these tables. Keys that are none of a record's fields are skipped with their
// values.

#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_source.hpp"
#include "common/types_json.hpp"
#include "signatures/provenance.hpp"

namespace kelvanor::common::json {

template <>
struct Record<signatures::provenance::FalsePositiveException> {
  using T = signatures::provenance::FalsePositiveException;
  static constexpr std::string_view name = "FalsePositiveException";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields = std::tuple{required("scope", &T::scope), required("reason", &T::reason),
                                            required("expires_at", &T::expires_at)};
};

// Absent first_seen_at is none and absent false_positive_exceptions the empty list; every
// other field is required. Null is accepted only for first_seen_at.
template <>
struct Record<signatures::provenance::SignatureProvenanceRecord> {
  using T = signatures::provenance::SignatureProvenanceRecord;
  static constexpr std::string_view name = "SignatureProvenanceRecord";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields = std::tuple{
      required("signature_id", &T::signature_id),
      required("content_sha256", &T::content_sha256),
      required("source_provider", &T::source_provider),
      required("source_reference", &T::source_reference),
      required("retrieved_at", &T::retrieved_at),
      required("license_id", &T::license_id),
      required("redistribution_policy", &T::redistribution_policy),
      optional("first_seen_at", &T::first_seen_at),
      required("last_verified_at", &T::last_verified_at),
      required("expires_at", &T::expires_at),
      required("confidence_percent", &T::confidence_percent),
      required("target_platforms", &T::target_platforms),
      required("author", &T::author),
      required("reviewer", &T::reviewer),
      required("validation_corpus_version", &T::validation_corpus_version),
      defaulted("false_positive_exceptions", &T::false_positive_exceptions)};
};

template <>
struct Record<signatures::provenance::BundledSignatureManifest> {
  using T = signatures::provenance::BundledSignatureManifest;
  static constexpr std::string_view name = "BundledSignatureManifest";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version), required("package_role", &T::package_role),
      required("package_version", &T::package_version), required("generated_at", &T::generated_at),
      required("expires_at", &T::expires_at),         required("signatures", &T::signatures),
      // One record per entry is expected: when the entries came first, room is made for as
      // many records, so that a large manifest is not moved again and again while it grows.
      custom<T>(
          "provenance", Presence::Required,
          [](auto& in, T& manifest) {
            manifest.provenance.reserve(manifest.signatures.size());
            return in.read(manifest.provenance);
          },
          [](auto& out, const T& manifest) { out.value(manifest.provenance); })};
};

// The entry points of these records are compiled once, in provenance_json.cpp.
extern template struct Codec<signatures::provenance::FalsePositiveException>;
extern template struct Codec<signatures::provenance::SignatureProvenanceRecord>;
extern template struct Codec<signatures::provenance::BundledSignatureManifest>;

}  // namespace kelvanor::common::json

namespace kelvanor::signatures::provenance {

// Reads the manifest from its whole text; only white space may follow the object. The error
// is the JSON reader's message, ending with " at line L column C".
TextResult<BundledSignatureManifest> read_manifest(std::string_view text);
// The same, reading the text from `source` in chunks; a failure of the source itself is kept
// as the error's io_error().
common::json::JsonResult<BundledSignatureManifest> read_manifest(common::json::ByteSource& source);

}  // namespace kelvanor::signatures::provenance
