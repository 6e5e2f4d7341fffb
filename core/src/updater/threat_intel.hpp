#pragma once
// The threat-intelligence store: indicators of compromise (domains, addresses, URLs, file
// digests, mail addresses, mutex and registry names) with their feed, severity and tags, kept
// in memory, counted by type and by feed, saved into the SQLite table "ioc_entries" and
// loaded back, and looked up by exact indicator or by type.
//
// Threat model: indicators and every other field come from outside feeds and from a database
// file the caller names. They reach SQLite only as parameters bound to fixed statements,
// never as SQL text. A row that a load cannot use (a missing text, a time that is not a
// finite, non-negative number of seconds that fits our time range) is skipped, never fatal
// and never half-read. The tags column is read as a JSON array of strings and nothing else.
//
// Errors: the database operations return KelvanorError::Database with SQLite's own message
// ("no such table: ioc_entries", "unable to open database file"); nothing else fails.
//
// Durability: a save writes one row per statement in SQLite's auto-commit mode, in store
// order; when it fails part-way the rows written before the failure stay. A row whose id is
// already in the table is replaced; rows the store does not hold are left alone.
//
// Threads: one mutex guards the store. Saving holds it for the whole call; loading reads the
// database without it and takes it only to append; the searches hold it while they copy.
// Each database operation opens its own connection and closes it before returning.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "base/error.hpp"
#include "common/types.hpp"

namespace kelvanor::updater::threat_intel {

using common::types::SystemTime;

enum class IOCType { Domain, IP, URL, SHA256, MD5, Email, Mutex, Registry };

// The variant name ("SHA256"), which is also the text stored in the database.
std::string_view to_string(IOCType type);
// The type a stored variant name stands for; none for any other text.
std::optional<IOCType> ioc_type_from_string(std::string_view word);

// The feed an indicator came from.
class IntelSource {
 public:
  enum class Kind { URLhaus, AbuseIPDB, OpenPhish, PhishTank, AlienVaultOTX, MISP, Custom };

  IntelSource(Kind kind = Kind::Custom) : kind_(kind) {}  // NOLINT: a feed reads as its kind
  static IntelSource custom(std::string name);

  Kind kind() const { return kind_; }
  // The name of a Custom feed; empty for every other kind.
  const std::string& name() const { return name_; }

  // The variant name; for a Custom feed `Custom("name")`, with a backslash, a double quote or
  // a character that is not printable inside the name written as a backslash escape. This is
  // the text stored in the database.
  std::string display() const;
  // The feed a display text stands for; none for any other text.
  static std::optional<IntelSource> from_display(std::string_view text);

  // Same kind and, for Custom feeds, the same name byte for byte.
  bool operator==(const IntelSource& other) const = default;

 private:
  Kind kind_;
  std::string name_;
};

struct IntelSourceHash {
  size_t operator()(const IntelSource& source) const;
};

struct IOCEntry {
  std::string id;  // the row's key in the table
  std::string ioc;
  IOCType ioc_type = IOCType::Domain;
  IntelSource source;
  std::string severity;
  std::string description;
  std::string reference;
  SystemTime first_seen;
  SystemTime last_seen;
  std::vector<std::string> tags;

  bool operator==(const IOCEntry&) const = default;
};

struct IntelStats {
  uint64_t total_entries = 0;
  std::unordered_map<IOCType, uint64_t> by_type;  // a type is present once counted
  std::unordered_map<IntelSource, uint64_t, IntelSourceHash> by_source;

  void record_entry(const IOCEntry& entry);

  bool operator==(const IntelStats&) const = default;
};

struct ThreatIntel {
  std::vector<IOCEntry> entries;  // insertion order; the same indicator may appear twice
  IntelStats stats;
  std::optional<SystemTime> last_update;  // the time of the latest successful load

  bool operator==(const ThreatIntel&) const = default;
};

class ThreatIntelUpdater {
 public:
  // `clock` stamps last_update on each load.
  explicit ThreatIntelUpdater(common::clock::Clock clock = common::clock::system_clock());

  ThreatIntelUpdater(const ThreatIntelUpdater&) = delete;
  ThreatIntelUpdater& operator=(const ThreatIntelUpdater&) = delete;

  // Creates the table when missing and writes every entry, one auto-committed row each.
  Result<void> save_to_db(std::string_view path);
  // Appends every usable row of the table and returns how many were appended. A database
  // without the table fails (it is not created). Loading a file twice holds its rows twice.
  Result<uint64_t> load_from_db(std::string_view path);

  // The first entry whose indicator equals `ioc` byte for byte (no trimming or case folding).
  std::optional<IOCEntry> search_ioc(std::string_view ioc) const;
  // Every entry of the type, in store order.
  std::vector<IOCEntry> search_by_type(IOCType type) const;

  // A copy of the whole store: entries, counters and the time of the last load.
  ThreatIntel snapshot() const;

 private:
  common::clock::Clock clock_;
  mutable std::mutex mutex_;
  ThreatIntel intel_;
};

// The store's type for an outside feed's type word, compared whole after lower-casing:
// "ip", "ipv4", "ipv6", "url", "md5", "sha256", "email", "mutex", "regkey", "registry",
// "domain"; every other word (a prefixed or suffixed form too) is a Domain.
IOCType map_otx_type(std::string_view word);

// The indicator trimmed of white space and lower-cased; a domain also loses every leading
// "http://", then every leading "https://", then every leading "www."; a URL loses its
// fragment (from the first "#").
std::string normalize_ioc(std::string_view ioc, IOCType type);

}  // namespace kelvanor::updater::threat_intel
