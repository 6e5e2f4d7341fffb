#pragma once
// Where every accepted signature comes from. Each entry of the packaged baseline manifest or
// of a signed online package travels with one provenance record: supplier, source, licence
// and redistribution policy, verification timeline, confidence, platforms, author and
// reviewer, and excepted false positives. The record is bound to the entry's exact detection
// content by content_sha256. The rules here refuse a whole manifest or package at the first
// broken one. The JSON forms of these records are in signatures/provenance_json.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"
#include "platform/time.hpp"

namespace kelvanor::signatures::provenance {

using common::types::SignatureEntry;
using Timestamp = platform::time::Instant;

struct FalsePositiveException {
  std::string scope;
  std::string reason;
  std::string expires_at;  // RFC 3339, kept as read

  bool operator==(const FalsePositiveException&) const = default;
};

// Texts are kept exactly as read (times included); validation parses them.
struct SignatureProvenanceRecord {
  std::string signature_id;
  std::string content_sha256;
  std::string source_provider;
  std::string source_reference;
  std::string retrieved_at;
  std::string license_id;
  std::string redistribution_policy;
  std::optional<std::string> first_seen_at;
  std::string last_verified_at;
  std::string expires_at;
  uint8_t confidence_percent = 0;
  std::vector<std::string> target_platforms;
  std::string author;
  std::string reviewer;
  std::string validation_corpus_version;
  std::vector<FalsePositiveException> false_positive_exceptions;

  bool operator==(const SignatureProvenanceRecord&) const = default;
};

// The packaged baseline manifest "known_malware.json".
struct BundledSignatureManifest {
  std::string schema_version;
  std::string package_role;
  uint64_t package_version = 0;
  std::string generated_at;
  std::string expires_at;
  std::vector<SignatureEntry> signatures;
  std::vector<SignatureProvenanceRecord> provenance;

  // Schema and role words, the package window, then every provenance rule. The entries
  // themselves are checked by the loader afterwards.
  Result<void> validate(Timestamp now) const;

  bool operator==(const BundledSignatureManifest&) const = default;
};

inline constexpr const char* kBundledSchemaVersion = "2.0";
inline constexpr const char* kBundledPackageRole = "bundled_baseline";
// How far in the future a package's generated_at or a record's last_verified_at may lie.
inline constexpr int64_t kAllowedClockSkewSeconds = 300;

// Version at least 1; generated_at not after now + 300 s and before expires_at; expires_at
// after now.
Result<void> validate_package_window(uint64_t package_version, std::string_view generated_at,
                                     std::string_view expires_at, Timestamp now);

// One record per entry, bound to the entry's content, from an HTTPS source, redistributable,
// with a sound and unexpired timeline, a confidence of 1 to 100, known target platforms and
// unexpired false-positive exceptions.
Result<void> validate_provenance_records(std::span<const SignatureEntry> signatures,
                                         std::span<const SignatureProvenanceRecord> records, Timestamp now);

// The rules of validate_provenance_records for one entry and its record, applied record by
// record (the caller pairs them and checks the counts and IDs). The records of one package
// mostly repeat their times and their source's origin, so the checker keeps the last time
// parsed for each field and the origin of the last source accepted: a repeated text is
// judged as it was before, without parsing it again. The answers are those of the full
// check.
class RecordChecker {
 public:
  explicit RecordChecker(Timestamp now) : now_(now) {}
  Result<void> check(const SignatureEntry& entry, const SignatureProvenanceRecord& record);

 private:
  struct CachedTime {
    std::string text;
    Timestamp value{};
    bool set = false;
  };
  Result<Timestamp> time_of(CachedTime& cache, std::string_view label, std::string_view text);
  bool https_source(std::string_view reference);

  Timestamp now_;
  CachedTime retrieved_, verified_, expires_, first_seen_, exception_expires_;
  // "https://" and the authority of the last source accepted ("" before the first).
  std::string accepted_origin_;
};

// "Signature {id} has an empty {label}" when the value is blank.
Result<void> require_text(std::string_view signature_id, std::string_view label, std::string_view value);

// An RFC 3339 date-time with its offset; "Invalid {label} timestamp" otherwise.
Result<Timestamp> parse_timestamp(std::string_view label, std::string_view value);

// SHA-256 (64 lowercase hex digits) of the compact JSON array of the entry's ten detection
// fields: id, name, category, severity, hash, md5, yara_rule, pattern, file_size_min,
// file_size_max. version and added_at are not covered.
Result<std::string> content_sha256(const SignatureEntry& entry);

// Appends `key` and the records as a compact JSON member of an object being written (a comma
// first when the object already has a member); every field is always written.
void write_records_member(std::string& out, bool has_member, std::string_view key,
                          std::span<const SignatureProvenanceRecord> records);

}  // namespace kelvanor::signatures::provenance
