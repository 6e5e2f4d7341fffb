/*
 * Checks provenance records against signature entries. validate_provenance_records pairs each
 * entry with the record of the same ID through a map, refusing empty sets, count mismatches,
 * duplicate and unmatched IDs. It then runs one RecordChecker over the pairs in entry order. The
 * checker compares a SHA-256 of a fixed JSON array of the entry, then checks the record's texts,
 * HTTPS source, policy, timeline, confidence, platforms and false-positive exceptions. It
 * remembers the last parsed text of each timestamp kind and the last accepted HTTPS origin, so
 * repeated values are not parsed again. BundledSignatureManifest::validate adds schema, role and
 * package-window checks before the same record checks.
 */
#include "signatures/provenance.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/json_codec.hpp"
#include "common/json_writer.hpp"
#include "base/text.hpp"
#include "common/types_json.hpp"
#include "common/url.hpp"
#include "signatures/provenance_json.hpp"

namespace kelvanor::signatures::provenance {
namespace {

// Every refusal in this file is a Signature error.
KelvanorError refuse(std::string message) { return KelvanorError::Signature(std::move(message)); }


Timestamp plus_skew(Timestamp now) {
  // If the addition fails, the clock skew allowance is dropped and now itself is the limit.
  return platform::time::add_seconds(now, kAllowedClockSkewSeconds).value_or(now);
}

// Only membership in this list matters; its order is not used.
constexpr std::array<std::string_view, 4> kPlatforms = {"any", "macos", "windows", "linux"};

// An absent value is written as null, so a missing hash and an empty one ("") give different
// digests.
void write_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    common::json::append_quoted(out, *text);
  } else {
    out += "null";
  }
}

void write_optional_number(std::string& out, const std::optional<uint64_t>& number) {
  out += number ? std::to_string(*number) : std::string("null");
}

}  // namespace

namespace {

// Bytes that may follow an accepted origin without changing whether the URL parses or what
// its host is: letters, digits and "-._~/" (no percent sign, no separator of a query or
// fragment that could be judged differently, no white space that parsing removes).
bool plain_url_tail(std::string_view tail) {
  // Only ASCII letters, digits and -._~/ pass. An empty tail passes too, but both callers first
  // require a '/'.
  return std::all_of(tail.begin(), tail.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
  });
}

}  // namespace

Result<Timestamp> RecordChecker::time_of(CachedTime& cache, std::string_view label, std::string_view text) {
  // A hit needs exactly the same text. A failed parse returns before the cache is touched, so the
  // previous value stays.
  if (cache.set && cache.text == text) return cache.value;
  auto parsed = parse_timestamp(label, text);
  if (!parsed) return parsed;
  cache.text.assign(text);
  cache.value = *parsed;
  cache.set = true;
  return parsed;
}

bool RecordChecker::https_source(std::string_view reference) {
  // A source whose origin ("https://" and the authority, up to the first "/") is that of the
  // last accepted one, followed by a plain path, parses to the same scheme and host. The
  // authority must not be empty: "https:///x" takes its host from what follows.
  constexpr std::string_view kHttps = "https://";
  const std::string_view origin = accepted_origin_;
  if (!origin.empty() && reference.size() > origin.size() && reference.starts_with(origin) &&
      reference[origin.size()] == '/' && plain_url_tail(reference.substr(origin.size()))) {
    return true;
  }
  const auto source = common::url::parse(reference);
  // A rejected reference returns before the clear, so the cached origin survives it.
  if (!source || source->scheme != "https" || source->host_text().empty()) return false;
  // The origin is cleared first, so a reference that cannot be cached never leaves an older origin
  // behind.
  accepted_origin_.clear();
  if (reference.starts_with(kHttps)) {
    const size_t slash = reference.find('/', kHttps.size());
    // slash > kHttps.size() excludes an empty authority. An origin is cached only when a path
    // follows it and that whole path is plain; without a '/' nothing is cached.
    if (slash != std::string_view::npos && slash > kHttps.size() &&
        plain_url_tail(reference.substr(slash))) {
      accepted_origin_.assign(reference.substr(0, slash));
    }
  }
  return true;
}

Result<void> RecordChecker::check(const SignatureEntry& entry, const SignatureProvenanceRecord& record) {
  const Timestamp now = now_;
  const std::string& id = entry.id;

  // The hash check comes first; every later check runs only for content that matches its record.
  // The first failure ends the check.
  auto digest = content_sha256(entry);
  if (!digest) return digest.error();
  if (*digest != record.content_sha256) {
    return refuse(fmt::format("Signature {} content hash does not match its provenance", id));
  }

  // Pairs of label and value let the refusal name the blank field, for example "has an empty
  // reviewer".
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"source_provider", &record.source_provider},
      {"source_reference", &record.source_reference},
      {"license_id", &record.license_id},
      {"author", &record.author},
      {"reviewer", &record.reviewer},
      {"validation_corpus_version", &record.validation_corpus_version},
  };
  for (const auto& [label, value] : texts) {
    if (auto present = require_text(id, label, *value); !present) return present;
  }

  if (!https_source(record.source_reference)) {
    // Parsed again only to tell the two refusals apart.
    if (!common::url::parse(record.source_reference)) {
      return refuse(fmt::format("Signature {} source_reference is not a URL", id));
    }
    return refuse(fmt::format("Signature {} source_reference must use HTTPS", id));
  }

  // The match is exact and case-sensitive; no other policy is accepted.
  if (record.redistribution_policy != "redistributable" && record.redistribution_policy != "security_testing") {
    return refuse(fmt::format("Signature {} is not approved for redistribution", id));
  }

  // Each timestamp kind has its own cache, so records that alternate between values of different
  // kinds do not evict one another.
  auto retrieved = time_of(retrieved_, "retrieved_at", record.retrieved_at);
  if (!retrieved) return retrieved.error();
  auto verified = time_of(verified_, "last_verified_at", record.last_verified_at);
  if (!verified) return verified.error();
  auto expires = time_of(expires_, "record expires_at", record.expires_at);
  if (!expires) return expires.error();
  std::optional<Timestamp> first_seen;
  if (record.first_seen_at) {
    auto parsed = time_of(first_seen_, "first_seen_at", *record.first_seen_at);
    if (!parsed) return parsed.error();
    first_seen = *parsed;
  }

  // first_seen_at is optional and checked only when present. It may equal retrieved_at.
  if (first_seen && *first_seen > *retrieved) {
    return refuse(fmt::format("Signature {} was retrieved before first_seen_at", id));
  }
  // The order must be retrieved <= verified <= now plus skew, so a verification slightly ahead of
  // the local clock passes.
  if (*retrieved > *verified || *verified > plus_skew(now)) {
    return refuse(fmt::format("Signature {} has an invalid verification timeline", id));
  }
  // The expiry must be strictly later than both the verification time and now.
  if (*expires <= *verified || *expires <= now) {
    return refuse(fmt::format("Signature {} provenance has expired", id));
  }
  if (record.confidence_percent == 0 || record.confidence_percent > 100) {
    return refuse(fmt::format("Signature {} confidence must be between 1 and 100", id));
  }
  if (record.target_platforms.empty()) return refuse(fmt::format("Signature {} has no target platform", id));
  // Unknown names and repeated names are refused, so at most four platforms can pass.
  std::vector<std::string_view> seen;
  for (const auto& platform : record.target_platforms) {
    const bool known = std::find(kPlatforms.begin(), kPlatforms.end(), platform) != kPlatforms.end();
    if (!known || std::find(seen.begin(), seen.end(), platform) != seen.end()) {
      return refuse(fmt::format("Signature {} has an invalid or duplicate target platform", id));
    }
    seen.push_back(platform);
  }

  // An empty exception list passes. All exceptions share one expiry cache.
  for (const auto& exception : record.false_positive_exceptions) {
    if (auto present = require_text(id, "false-positive scope", exception.scope); !present) return present;
    if (auto present = require_text(id, "false-positive reason", exception.reason); !present) return present;
    auto until = time_of(exception_expires_, "false-positive expires_at", exception.expires_at);
    if (!until) return until.error();
    if (*until <= now) return refuse(fmt::format("Signature {} has an expired false-positive exception", id));
  }
  return ok();
}

// The entry becomes a JSON array in a fixed field order before hashing, with null for each absent
// field. A pattern of {77, 90} is written as [77,90]. An entry with no pattern and no size bounds
// ends in ",null,null,null]".
Result<std::string> content_sha256(const SignatureEntry& entry) {
  std::string out;
  out.reserve(128);
  out += '[';
  common::json::append_quoted(out, entry.id);
  out += ',';
  common::json::append_quoted(out, entry.name);
  out += ',';
  common::types::serialize(entry.category, out);
  out += ',';
  common::types::serialize(entry.severity, out);
  out += ',';
  write_optional_string(out, entry.hash);
  out += ',';
  write_optional_string(out, entry.md5);
  out += ',';
  write_optional_string(out, entry.yara_rule);
  out += ',';
  if (entry.pattern) {
    out += '[';
    for (size_t i = 0; i < entry.pattern->size(); ++i) {
      if (i) out += ',';
      out += std::to_string((*entry.pattern)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ',';
  write_optional_number(out, entry.file_size_min);
  out += ',';
  write_optional_number(out, entry.file_size_max);
  out += ']';
  return common::digest::sha256_hex(out);
}

// has_member adds the leading comma when the object being built already has members. For key
// "provenance" and two records, this appends ,"provenance":[{...},{...}].
void write_records_member(std::string& out, bool has_member, std::string_view key,
                          std::span<const SignatureProvenanceRecord> records) {
  if (has_member) out += ',';
  common::json::append_quoted(out, key);
  out += ":[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    // Records hold only texts and numbers, so the compact writer has nothing to refuse.
    (void)common::json::append_compact(out, records[i]);
  }
  out += ']';
}

Result<void> require_text(std::string_view signature_id, std::string_view label, std::string_view value) {
  // Text made only of white space, such as "   ", counts as empty.
  if (common::text::is_blank(value)) return refuse(fmt::format("Signature {} has an empty {}", signature_id, label));
  return ok();
}

Result<Timestamp> parse_timestamp(std::string_view label, std::string_view value) {
  auto parsed = platform::time::parse_rfc3339(value);
  // The message names only the label, never the offending text.
  if (!parsed) return refuse(fmt::format("Invalid {} timestamp", label));
  return *parsed;
}

Result<void> validate_package_window(uint64_t package_version, std::string_view generated_at,
                                     std::string_view expires_at, Timestamp now) {
  // The version is checked before either timestamp is parsed, and the generation time before the
  // expiry comparisons.
  if (package_version == 0) return refuse("Signature package version must be positive");
  auto generated = parse_timestamp("package generated_at", generated_at);
  if (!generated) return generated.error();
  auto expires = parse_timestamp("package expires_at", expires_at);
  if (!expires) return expires.error();
  if (*generated > plus_skew(now)) return refuse("Signature package is dated in the future");
  // Equal generation and expiry times are refused.
  if (*generated >= *expires) return refuse("Signature package expiry must follow its generation time");
  if (*expires <= now) return refuse("Signature package metadata has expired");
  return ok();
}

Result<void> validate_provenance_records(std::span<const SignatureEntry> signatures,
                                         std::span<const SignatureProvenanceRecord> records, Timestamp now) {
  // An empty set is refused before the counts are compared, so empty entries with empty records
  // still fail.
  if (signatures.empty()) return refuse("Signature package cannot be empty");
  if (signatures.size() != records.size()) {
    return refuse(fmt::format("Signature package has {} rule(s) but {} provenance record(s)", signatures.size(),
                              records.size()));
  }
  // The keys view the records' own strings, so the records must outlive this map.
  std::unordered_map<std::string_view, size_t> by_id;
  by_id.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (!by_id.emplace(records[i].signature_id, i).second) {
      return refuse(fmt::format("Duplicate provenance record for {}", records[i].signature_id));
    }
  }
  // A record is matched when some entry carries its ID.
  std::vector<bool> matched(records.size(), false);
  // A new checker per call keeps its caches from carrying over between packages.
  RecordChecker checker(now);
  for (const auto& entry : signatures) {
    const auto it = by_id.find(entry.id);
    if (it == by_id.end()) return refuse(fmt::format("Signature {} has no provenance record", entry.id));
    // Entries are checked in order and the first failing entry decides the result.
    if (auto valid = checker.check(entry, records[it->second]); !valid) return valid;
    // A second entry with the same ID reuses this record, which leaves another record unmatched
    // below.
    matched[it->second] = true;
  }
  // With equal counts and unique record IDs, a record is left over exactly when two entries
  // share an ID.
  for (size_t i = 0; i < records.size(); ++i) {
    if (!matched[i]) {
      return refuse(fmt::format("Provenance record {} has no matching signature", records[i].signature_id));
    }
  }
  return ok();
}

Result<void> BundledSignatureManifest::validate(Timestamp now) const {
  // Schema and role come first; the window is checked with the manifest's timestamp texts, and the
  // records are checked last at the same now.
  if (schema_version != kBundledSchemaVersion) {
    return refuse(fmt::format("Unsupported bundled signature schema {}", schema_version));
  }
  if (package_role != kBundledPackageRole) {
    return refuse(fmt::format("Bundled signature package has invalid role '{}'", package_role));
  }
  if (auto window = validate_package_window(package_version, generated_at, expires_at, now); !window) return window;
  return validate_provenance_records(signatures, provenance, now);
}

}  // namespace kelvanor::signatures::provenance
