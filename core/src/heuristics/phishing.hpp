#pragma once
// The phishing URL engine: judges a URL, a bare domain name or the text of an HTML page by
// local, static rules only. Nothing here touches the network, resolves a name or looks at a
// certificate; "has_valid_cert" only repeats whether the URL asked for https.
//
// Threat model: every input is hostile text (a link from a mail, a page saved from the web,
// a feed file). Any text is accepted and judged; a malformed URL yields an odd or empty host,
// never a failure. Scores are added from independent checks and mapped to four bands:
// 0 to 29 Safe, 30 to 50 Suspicious, 51 to 80 Dangerous, 81 and above Blocked. The engine
// never acts on a verdict: blocking or warning is the caller's business.
//
// Errors: only load_phishfeed can fail (Io: the file cannot be read, or is not UTF-8 text);
// the blocklist is then unchanged.
//
// Cost: the reputation check walks every blocklist entry for wildcard patterns, and the
// brand check computes edit distances between every label and every brand name, so a call
// costs time in proportion to the table sizes and the number of labels. The edit distance
// keeps two rows, so its memory is linear in the shorter text.
//
// Threads: analyze_url and the scorers only read the engine; check_url, check_domain,
// check_page_content and load_phishfeed change it, so one engine serves one thread at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::heuristics::phishing {

// The engine's own severity scale (distinct from the scan engine's, with the same names).
enum class Severity { Info, Low, Medium, High, Critical };

enum class PhishingCheckType {
  DomainReputation,
  HomographAttack,
  BrandImpersonation,
  SslValidation,
  UrlStructure,
  LoginForm,  // reserved: no check produces it
  WhoisAge,
  SuspiciousTld,
  LongUrl,
  SubdomainSpam,
};

std::string_view to_string(Severity severity);
std::string_view to_string(PhishingCheckType type);

// Safe, Suspicious(score), Dangerous(text) or Blocked(text).
class PhishingVerdict {
 public:
  enum class Kind { Safe, Suspicious, Dangerous, Blocked };

  PhishingVerdict() : PhishingVerdict(Kind::Safe, 0, {}) {}  // Safe

  static PhishingVerdict Safe() { return PhishingVerdict(Kind::Safe, 0, {}); }
  static PhishingVerdict Suspicious(uint32_t score) { return PhishingVerdict(Kind::Suspicious, score, {}); }
  static PhishingVerdict Dangerous(std::string text) { return PhishingVerdict(Kind::Dangerous, 0, std::move(text)); }
  static PhishingVerdict Blocked(std::string text) { return PhishingVerdict(Kind::Blocked, 0, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload of Suspicious; 0 for the others.
  uint32_t score() const { return score_; }
  // The payload of Dangerous and Blocked; empty for the others.
  const std::string& text() const { return text_; }

  // "Safe", "Suspicious(42)", "Blocked(\"...\")": the variant name and its payload, a text
  // in double quotes with escapes.
  std::string debug() const;

  bool operator==(const PhishingVerdict&) const = default;

 private:
  PhishingVerdict(Kind kind, uint32_t score, std::string text) : kind_(kind), score_(score), text_(std::move(text)) {}
  Kind kind_;
  uint32_t score_;
  std::string text_;
};

std::string_view to_string(PhishingVerdict::Kind kind);

struct PhishingSignal {
  PhishingCheckType check_type = PhishingCheckType::DomainReputation;
  Severity severity = Severity::Info;
  std::string description;
  uint32_t score = 0;

  bool operator==(const PhishingSignal&) const = default;
};

// The itemised result of analyze_url.
struct PhishingCheck {
  std::string url;
  std::string domain;
  bool is_https = false;
  bool has_valid_cert = false;  // the same as is_https: no certificate is examined
  std::optional<uint64_t> domain_age_days;
  std::vector<PhishingSignal> checks;  // one per check that scored, in check order

  bool operator==(const PhishingCheck&) const = default;
};

struct PhishingStats {
  uint64_t total_checks = 0;
  uint64_t threats_detected = 0;
  uint64_t blocked_count = 0;

  bool operator==(const PhishingStats&) const = default;
};

struct ExtractedDomain {
  std::string host;  // lower-cased with full Unicode case mapping
  std::string path;  // from the first "/" after the host, or empty
};

class PhishingEngine {
 public:
  // The built-in tables, no known domain ages and zero counters.
  PhishingEngine();

  // Phishing domain names matched exactly; an entry holding "*" is also a pattern whose text
  // without its asterisks is searched inside the domain.
  std::unordered_set<std::string> blocklist;
  // Known age in days of a domain; nothing built in fills it.
  std::unordered_map<std::string, uint64_t> domain_ages;
  // Official domain names that are always safe (unless also blocklisted).
  std::unordered_set<std::string> allowlist;
  PhishingStats stats;

  PhishingVerdict check_url(std::string_view url);
  PhishingCheck analyze_url(std::string_view url) const;
  PhishingVerdict check_domain(std::string_view domain);
  PhishingVerdict check_page_content(std::string_view html);
  // Adds the feed's names (one per line; blank lines and lines starting with "#" skipped,
  // each trimmed and lower-cased) to the blocklist; returns how many lines were taken, a
  // name already present counted again. A feed over 256 MiB is refused as InvalidData.
  Result<size_t> load_phishfeed(const std::filesystem::path& path);

  // 80 for an exact blocklist entry, 70 when a wildcard pattern's text occurs in the domain.
  uint32_t check_domain_reputation(std::string_view domain) const;

 private:
  PhishingVerdict verdict_for(const std::string& host, uint32_t sum);
};

// The host and path of a URL by the engine's own simple rules (not a full URL parser): the
// text after the first "://" and, when that holds one, after its first "@"; the host ends at
// the first "/", "?", "#" or ":". Without "://" the whole text is used and "@" is kept.
ExtractedDomain extract_domain(std::string_view url);

// Four dot-separated decimal numbers from 0 to 255 (leading zeros and one leading "+" allowed).
bool is_ip_address(std::string_view host);

// The scorers. Domain scorers lower-case their argument; URL scorers take the URL as given.
uint32_t check_homograph(std::string_view domain);
uint32_t check_brand_impersonation(std::string_view domain);
uint32_t check_ssl(std::string_view url);
uint32_t check_url_structure(std::string_view url);
uint32_t check_suspicious_tld(std::string_view domain);
uint32_t check_long_url(std::string_view url);
uint32_t check_subdomain_spam(std::string_view domain);

// Edit distance over Unicode scalar values (insertion, deletion, substitution each cost 1).
// Bytes that are not UTF-8 count one replacement character per invalid sequence.
size_t levenshtein_distance(std::string_view a, std::string_view b);

}  // namespace kelvanor::heuristics::phishing
