/*
 * Builds test manifests in three steps: `hash_entry` makes an entry whose digest depends only on
 * its ID, and `provenance_for` makes a matching record from it. `manifest_of` then pairs exactly
 * one record with each entry, in the same order. `manifest_json` turns the result into an
 * `ordered_json` tree, and `write_manifest` puts it on disk. Tests either write a manifest as
 * built or edit the JSON tree first and pass the dumped text to the string overload of
 * `write_manifest`. Every time value is computed when the helper is called, so a manifest built
 * now stays within its validity windows.
 */
#pragma once
// Generates packaged baseline manifests for tests: valid entries and provenance records with
// times relative to now, and their JSON text as an editable document so that a test can
// break exactly one rule. Header-only so that the CLI tests can use it too.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/types.hpp"
#include "platform/time.hpp"
#include "signatures/provenance.hpp"

namespace kelvanor::testing::manifests {

using common::types::SignatureEntry;
using signatures::provenance::BundledSignatureManifest;
using signatures::provenance::FalsePositiveException;
using signatures::provenance::SignatureProvenanceRecord;

// The RFC 3339 text of now shifted by `seconds`.
inline std::string time_from_now(int64_t seconds) {
  return platform::time::format_rfc3339(*platform::time::add_seconds(platform::time::now(), seconds));
}

// Seconds in a day; for example, -30 * kDay is -2,592,000 seconds, which is thirty days back.
inline constexpr int64_t kDay = 86400;

// A rule that the rule engine accepts as a detection rule; it matches "marker-{name}".
inline std::string marker_rule(const std::string& name) {
  return "rule " + name + " {\n  strings:\n    $a = \"marker-" + name + "\"\n  condition:\n    $a\n}";
}

// An entry that detects content by the SHA-256 of the text "content of {id}".
inline SignatureEntry hash_entry(const std::string& id) {
  SignatureEntry e;
  e.id = id;
  e.name = "Test.Threat." + id;
  e.category = common::types::ThreatCategory::Trojan;
  e.severity = common::types::Severity::High;
  // The digest depends only on the ID, so a test can rebuild it later by calling `hash_entry(id)`
  // again. Distinct IDs hash distinct texts.
  e.hash = common::digest::sha256_hex("content of " + id);
  e.version = 1;
  // Taken at call time, so two entries made with the same ID differ in `added_at`.
  e.added_at = common::types::SystemTime::now();
  return e;
}

// A record that passes every provenance rule for `entry`.
inline SignatureProvenanceRecord provenance_for(const SignatureEntry& entry) {
  SignatureProvenanceRecord r;
  r.signature_id = entry.id;
  // The digest is copied from the entry as it stands now, so edits made to the entry afterwards do
  // not show in the record.
  r.content_sha256 = *signatures::provenance::content_sha256(entry);
  r.source_provider = "Kelvanor test corpus";
  r.source_reference = "https://intel.example.org/samples/" + entry.id;
  // Time order of the record: first seen 60 days ago, retrieved 30 days ago, last verified
  // yesterday, and expiring in a year.
  r.retrieved_at = time_from_now(-30 * kDay);
  r.license_id = "CC0-1.0";
  r.redistribution_policy = "redistributable";
  r.first_seen_at = time_from_now(-60 * kDay);
  r.last_verified_at = time_from_now(-kDay);
  r.expires_at = time_from_now(365 * kDay);
  r.confidence_percent = 90;
  r.target_platforms = {"windows", "linux"};
  r.author = "Test Author";
  r.reviewer = "Test Reviewer";
  r.validation_corpus_version = "corpus-2026.1";
  return r;
}

inline BundledSignatureManifest manifest_of(std::vector<SignatureEntry> entries) {
  BundledSignatureManifest m;
  m.schema_version = "2.0";
  m.package_role = "bundled_baseline";
  m.package_version = 7;
  // The package was generated yesterday and expires in 180 days, well before the records' one-year
  // expiry.
  m.generated_at = time_from_now(-kDay);
  m.expires_at = time_from_now(180 * kDay);
  // Records are built before `entries` is moved on the next line, because the move leaves the
  // vector unusable for this loop.
  for (const auto& e : entries) m.provenance.push_back(provenance_for(e));
  m.signatures = std::move(entries);
  return m;
}

// IDs run from KELV.TEST.1 to KELV.TEST.{count}; a count of 0 gives a manifest with no signatures
// and no records.
inline BundledSignatureManifest manifest_of_size(size_t count) {
  std::vector<SignatureEntry> entries;
  for (size_t i = 0; i < count; ++i) entries.push_back(hash_entry("KELV.TEST." + std::to_string(i + 1)));
  return manifest_of(std::move(entries));
}

inline nlohmann::ordered_json entry_json(const SignatureEntry& e) {
  // An empty optional becomes an explicit JSON null, so every key is present in the output even
  // when the field is unset.
  const auto optional = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["category"] = common::types::to_string(e.category);
  j["severity"] = common::types::to_string(e.severity);
  j["hash"] = optional(e.hash);
  j["md5"] = optional(e.md5);
  j["yara_rule"] = optional(e.yara_rule);
  j["pattern"] = optional(e.pattern);
  j["file_size_min"] = optional(e.file_size_min);
  j["file_size_max"] = optional(e.file_size_max);
  j["version"] = e.version;
  // `added_at` is written as a seconds/nanoseconds pair; a time that `unix_secs` cannot express is
  // written as 0 seconds.
  j["added_at"] = {{"secs_since_epoch", e.added_at.unix_secs().value_or(0)},
                   {"nanos_since_epoch", e.added_at.unix_subsec_nanos()}};
  return j;
}

inline nlohmann::ordered_json record_json(const SignatureProvenanceRecord& r) {
  nlohmann::ordered_json j;
  j["signature_id"] = r.signature_id;
  j["content_sha256"] = r.content_sha256;
  j["source_provider"] = r.source_provider;
  j["source_reference"] = r.source_reference;
  j["retrieved_at"] = r.retrieved_at;
  j["license_id"] = r.license_id;
  j["redistribution_policy"] = r.redistribution_policy;
  j["first_seen_at"] = r.first_seen_at ? nlohmann::ordered_json(*r.first_seen_at) : nlohmann::ordered_json(nullptr);
  j["last_verified_at"] = r.last_verified_at;
  j["expires_at"] = r.expires_at;
  j["confidence_percent"] = r.confidence_percent;
  j["target_platforms"] = r.target_platforms;
  j["author"] = r.author;
  j["reviewer"] = r.reviewer;
  j["validation_corpus_version"] = r.validation_corpus_version;
  // The array is written even when there are no exceptions, so the key is always present.
  j["false_positive_exceptions"] = nlohmann::ordered_json::array();
  for (const auto& e : r.false_positive_exceptions) {
    j["false_positive_exceptions"].push_back({{"scope", e.scope}, {"reason", e.reason}, {"expires_at", e.expires_at}});
  }
  return j;
}

// `ordered_json` keeps keys in insertion order, so the dumped text lists fields in exactly the
// order assigned here.
inline nlohmann::ordered_json manifest_json(const BundledSignatureManifest& m) {
  nlohmann::ordered_json j;
  j["schema_version"] = m.schema_version;
  j["package_role"] = m.package_role;
  j["package_version"] = m.package_version;
  j["generated_at"] = m.generated_at;
  j["expires_at"] = m.expires_at;
  j["signatures"] = nlohmann::ordered_json::array();
  for (const auto& e : m.signatures) j["signatures"].push_back(entry_json(e));
  j["provenance"] = nlohmann::ordered_json::array();
  for (const auto& r : m.provenance) j["provenance"].push_back(record_json(r));
  return j;
}

// Writes `text` as "known_malware.json" in `folder` (created) and returns the folder.
inline std::filesystem::path write_manifest(const std::filesystem::path& folder, const std::string& text) {
  std::filesystem::create_directories(folder);
  // Binary mode writes the text byte for byte, and an existing file is truncated. The temporary
  // stream closes at the end of the statement, so the file is complete before the folder is
  // returned.
  std::ofstream(folder / "known_malware.json", std::ios::binary) << text;
  return folder;
}

inline std::filesystem::path write_manifest(const std::filesystem::path& folder, const BundledSignatureManifest& m) {
  // The manifest is dumped with an indent of two spaces.
  return write_manifest(folder, manifest_json(m).dump(2));
}

}  // namespace kelvanor::testing::manifests
