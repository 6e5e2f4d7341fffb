/*
 * Holds indicators of compromise in memory, with per-type and per-feed counts, and copies them to
 * and from one SQLite table. Saving writes each entry as a row: feed as its display text, times as
 * fractional Unix seconds, tags as compact JSON. Loading reads rows back through entry_from_row,
 * skips rows whose columns do not hold what saving writes, and appends the rest under the same
 * mutex that the searches and snapshot take. Free functions map type and feed words both ways and
 * normalise indicator text per type; to_string and ioc_type_from_string index kTypeWords by the
 * enum value, so that array's order is the enum's order.
 */
#include "updater/threat_intel.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "base/ascii.hpp"
#include "common/json_codec.hpp"
#include "common/sqlite.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kelvanor::updater::threat_intel {
namespace {

using common::sqlite::Connection;
using common::sqlite::Statement;

// Word i is IOCType i in both directions: to_string indexes by the enum value and
// ioc_type_from_string casts the index back.
constexpr std::array<std::string_view, 8> kTypeWords = {"Domain", "IP",    "URL",   "SHA256",
                                                         "MD5",    "Email", "Mutex", "Registry"};
// Indexed by IntelSource's kind in display; from_display matches every word but the last bare, so
// "Custom" is only read with a quoted name.
constexpr std::array<std::string_view, 7> kSourceWords = {"URLhaus", "AbuseIPDB", "OpenPhish", "PhishTank",
                                                          "AlienVaultOTX", "MISP", "Custom"};

// The table and its statements are fixed text: values only ever travel as parameters.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS ioc_entries (\n"
    "                id TEXT PRIMARY KEY,\n"
    "                ioc TEXT NOT NULL,\n"
    "                ioc_type TEXT NOT NULL,\n"
    "                source TEXT NOT NULL,\n"
    "                severity TEXT NOT NULL,\n"
    "                description TEXT,\n"
    "                reference TEXT,\n"
    "                first_seen REAL,\n"
    "                last_seen REAL,\n"
    "                tags TEXT\n"
    "            );";
// id is the primary key, so saving an entry whose id is already stored replaces that row instead
// of adding another.
constexpr std::string_view kInsertRow =
    "INSERT OR REPLACE INTO ioc_entries\n"
    "                (id, ioc, ioc_type, source, severity, description, reference, first_seen, last_seen, tags)\n"
    "                VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// Column order matches the indexes entry_from_row reads, 0 to 9.
constexpr std::string_view kSelectRows =
    "SELECT id, ioc, ioc_type, source, severity, description, reference, first_seen, last_seen, tags\n"
    "             FROM ioc_entries";

// Seconds since 1970 with the fraction; 0 for a time before 1970.
double to_epoch_seconds(SystemTime at) {
  const auto secs = at.unix_secs();
  // A time before 1970 has no Unix seconds and is written as 0.0.
  if (!secs) return 0.0;
  return static_cast<double>(*secs) + static_cast<double>(at.unix_subsec_nanos()) / 1e9;
}

// Only a finite, non-negative count of seconds inside our time range is a time; saving never
// writes anything else, so another value marks a row written by someone else.
std::optional<SystemTime> from_epoch_seconds(double seconds) {
  // 2^63 ticks of 100 ns is about 9.2e11 seconds; anything near that is out of range.
  constexpr double kMaxSeconds = 9.0e11;
  // NaN, infinities, negatives and values above kMaxSeconds are refused, which makes
  // entry_from_row drop the row.
  if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxSeconds) return std::nullopt;
  const double whole = std::floor(seconds);
  // E.g. 12.25 gives whole=12 and nanos=250000000.
  const auto nanos = static_cast<uint32_t>(std::llround((seconds - whole) * 1e9));
  return SystemTime::from_unix(static_cast<uint64_t>(whole), nanos);
}

std::string tags_to_text(const std::vector<std::string>& tags) {
  auto text = common::json::to_compact(tags);
  // A tag list that cannot be encoded is stored as empty text, which tags_from_text reads back as
  // no tags.
  return text ? std::move(*text) : std::string();
}

std::vector<std::string> tags_from_text(std::string_view text) {
  auto tags = common::json::from_text<std::vector<std::string>>(text);
  // Empty or malformed text, or JSON that is not an array of strings, gives an empty list instead
  // of failing the row.
  return tags ? std::move(*tags) : std::vector<std::string>();
}

// Reads the escapes that IntelSource::display writes; none for anything else.
std::optional<std::string> unescape_quoted(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A bare quote cannot occur inside what display writes, so its presence rejects the text.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape and is rejected.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'u': {
        if (++i == text.size() || text[i] != '{') return std::nullopt;
        const size_t close = text.find('}', i);
        if (close == std::string_view::npos || close == i + 1 || close - i - 1 > 6) return std::nullopt;
        uint32_t code_point = 0;
        for (size_t k = i + 1; k < close; ++k) {
          const int digit = common::ascii::hex_value(text[k]);
          if (digit < 0) return std::nullopt;
          code_point = code_point * 16 + static_cast<uint32_t>(digit);
        }
        if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return std::nullopt;
        platform::utf8::append_code_point(out, static_cast<char32_t>(code_point));
        i = close;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// One row as an entry; none when a column does not hold what saving writes there.
std::optional<IOCEntry> entry_from_row(const Statement& row) {
  auto id = row.text(0);
  auto ioc = row.text(1);
  auto type_word = row.text(2);
  auto source_text = row.text(3);
  auto severity = row.text(4);
  auto description = row.text(5);
  auto reference = row.text(6);
  auto first_seen = row.real(7);
  auto last_seen = row.real(8);
  auto tags = row.text(9);
  // Type and feed are not required here; a missing one falls back further down rather than
  // dropping the row.
  if (!id || !ioc || !severity || !description || !reference || !first_seen || !last_seen || !tags) {
    return std::nullopt;
  }
  const auto first = from_epoch_seconds(*first_seen);
  const auto last = from_epoch_seconds(*last_seen);
  // A time outside what saving writes drops the row instead of loading a wrong date.
  if (!first || !last) return std::nullopt;

  IOCEntry entry;
  entry.id = std::move(*id);
  entry.ioc = std::move(*ioc);
  // The stored type and feed are what saving wrote; a row from elsewhere whose words we do
  // not know still loads, as a domain from the feed "db".
  const auto type = type_word ? ioc_type_from_string(*type_word) : std::nullopt;
  entry.ioc_type = type.value_or(IOCType::Domain);
  auto source = source_text ? IntelSource::from_display(*source_text) : std::nullopt;
  entry.source = source ? std::move(*source) : IntelSource::custom("db");
  entry.severity = std::move(*severity);
  entry.description = std::move(*description);
  entry.reference = std::move(*reference);
  entry.first_seen = *first;
  entry.last_seen = *last;
  // Tags that do not decode load as an empty list; the row itself is kept.
  entry.tags = tags_from_text(*tags);
  return entry;
}

std::string_view strip_repeated_prefix(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

// ---- Types and feeds --------------------------------------------------------------------

std::string_view to_string(IOCType type) { return kTypeWords[static_cast<size_t>(type)]; }

std::optional<IOCType> ioc_type_from_string(std::string_view word) {
  for (size_t i = 0; i < kTypeWords.size(); ++i) {
    // Exact, case-sensitive match: "domain" gives none, "Domain" gives IOCType::Domain.
    if (kTypeWords[i] == word) return static_cast<IOCType>(i);
  }
  return std::nullopt;
}

// The name is kept as given; display escapes it when written out.
IntelSource IntelSource::custom(std::string name) {
  IntelSource source(Kind::Custom);
  source.name_ = std::move(name);
  return source;
}

std::string IntelSource::display() const {
  std::string out(kSourceWords[static_cast<size_t>(kind_)]);
  // Only Custom carries a name; it is written as Custom("...") with escaping, which from_display
  // and unescape_quoted read back.
  if (kind_ == Kind::Custom) {
    out += "(\"";
    common::text::append_escaped(out, name_, common::text::EscapeSet::Quoted);
    out += "\")";
  }
  return out;
}

std::optional<IntelSource> IntelSource::from_display(std::string_view text) {
  for (size_t i = 0; i + 1 < kSourceWords.size(); ++i) {
    if (kSourceWords[i] == text) return IntelSource(static_cast<Kind>(i));
  }
  constexpr std::string_view kOpen = "Custom(\"";
  constexpr std::string_view kClose = "\")";
  // The length test stops the opening and closing marks from overlapping: Custom(") is 9
  // characters and rejected, while Custom("") is 10 and yields an empty name.
  if (text.size() < kOpen.size() + kClose.size() || !text.starts_with(kOpen) || !text.ends_with(kClose)) {
    return std::nullopt;
  }
  auto name = unescape_quoted(text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size()));
  if (!name) return std::nullopt;
  return custom(std::move(*name));
}

size_t IntelSourceHash::operator()(const IntelSource& source) const {
  // Kind and name hashes are combined with the golden-ratio constant and shifts, so sources with
  // equal kind and name hash equally.
  const size_t kind = std::hash<int>{}(static_cast<int>(source.kind()));
  return kind ^ (std::hash<std::string>{}(source.name()) + 0x9e3779b97f4a7c15ULL + (kind << 6) + (kind >> 2));
}

void IntelStats::record_entry(const IOCEntry& entry) {
  // Counts one entry under the total, its type and its feed.
  ++total_entries;
  ++by_type[entry.ioc_type];
  ++by_source[entry.source];
}

// ---- The store ----------------------------------------------------------------------------

ThreatIntelUpdater::ThreatIntelUpdater(common::clock::Clock clock) : clock_(std::move(clock)) {}

Result<void> ThreatIntelUpdater::save_to_db(std::string_view path) {
  // The lock is held for the whole write, so the rows match one state of the entries.
  std::lock_guard lock(mutex_);
  auto db = Connection::open(path);
  if (!db) return db.error();
  if (auto created = db->execute_batch(kCreateTable); !created) return created.error();
  for (const IOCEntry& entry : intel_.entries) {
    // One statement per row: each runs on its own in auto-commit mode, so a later failure
    // leaves the rows before it written.
    auto insert = db->prepare(kInsertRow);
    if (!insert) return insert.error();
    // The display text and tags are held in named locals so the views bound below point at live
    // text until run().
    const std::string source = entry.source.display();
    const std::string tags = tags_to_text(entry.tags);
    insert->bind(1, std::string_view(entry.id));
    insert->bind(2, std::string_view(entry.ioc));
    // The type is stored as its word, which ioc_type_from_string reads back on load.
    insert->bind(3, to_string(entry.ioc_type));
    insert->bind(4, std::string_view(source));
    insert->bind(5, std::string_view(entry.severity));
    insert->bind(6, std::string_view(entry.description));
    insert->bind(7, std::string_view(entry.reference));
    // Times become fractional seconds; from_epoch_seconds reverses this on load.
    insert->bind_real(8, to_epoch_seconds(entry.first_seen));
    insert->bind_real(9, to_epoch_seconds(entry.last_seen));
    insert->bind(10, std::string_view(tags));
    if (auto written = insert->run(); !written) return written.error();
  }
  return kelvanor::ok();
}

Result<uint64_t> ThreatIntelUpdater::load_from_db(std::string_view path) {
  std::vector<IOCEntry> loaded;
  {
    auto db = Connection::open(path);
    if (!db) return db.error();
    auto select = db->prepare(kSelectRows);
    if (!select) return select.error();
    while (true) {
      auto row = select->step();
      // A failure part-way keeps the rows read so far: what was read is sound.
      if (!row || !*row) break;
      // Rows that entry_from_row rejects are skipped silently and are not in the returned count.
      if (auto entry = entry_from_row(*select)) loaded.push_back(std::move(*entry));
    }
  }
  std::lock_guard lock(mutex_);
  // Loaded entries are appended to what is already held, and their counts are added to the
  // existing stats.
  for (IOCEntry& entry : loaded) {
    intel_.stats.record_entry(entry);
    intel_.entries.push_back(std::move(entry));
  }
  // last_update is set even when no row loaded.
  intel_.last_update = clock_();
  return static_cast<uint64_t>(loaded.size());
}

std::optional<IOCEntry> ThreatIntelUpdater::search_ioc(std::string_view ioc) const {
  std::lock_guard lock(mutex_);
  // Linear scan with exact comparison; the first match in held order is returned as a copy.
  for (const IOCEntry& entry : intel_.entries) {
    if (entry.ioc == ioc) return entry;
  }
  return std::nullopt;
}

std::vector<IOCEntry> ThreatIntelUpdater::search_by_type(IOCType type) const {
  std::lock_guard lock(mutex_);
  std::vector<IOCEntry> found;
  for (const IOCEntry& entry : intel_.entries) {
    // Every matching entry is copied into the result.
    if (entry.ioc_type == type) found.push_back(entry);
  }
  return found;
}

ThreatIntel ThreatIntelUpdater::snapshot() const {
  std::lock_guard lock(mutex_);
  // The whole state is copied under the lock, so the caller gets one consistent view.
  return intel_;
}

// ---- Feed words and normalisation ----------------------------------------------------------

IOCType map_otx_type(std::string_view word) {
  struct Mapping {
    std::string_view word;
    IOCType type;
  };
  static constexpr std::array<Mapping, 11> kMappings{{
      {"ip", IOCType::IP},
      {"ipv4", IOCType::IP},
      {"ipv6", IOCType::IP},
      {"url", IOCType::URL},
      {"md5", IOCType::MD5},
      {"sha256", IOCType::SHA256},
      {"email", IOCType::Email},
      {"mutex", IOCType::Mutex},
      {"regkey", IOCType::Registry},
      {"registry", IOCType::Registry},
      {"domain", IOCType::Domain},
  }};
  // Matching ignores case, so "IPv4" maps to IP.
  const std::string lower = common::text::to_lower_unicode(word);
  for (const auto& mapping : kMappings) {
    if (mapping.word == lower) return mapping.type;
  }
  // Any word not in the table, such as "hostname", is read as a domain.
  return IOCType::Domain;
}

std::string normalize_ioc(std::string_view ioc, IOCType type) {
  // Every type is trimmed and lower-cased first, so an upper-case hex hash becomes lower-case.
  const std::string lower = common::text::to_lower_unicode(common::text::trim_unicode_white_space(ioc));
  std::string_view text = lower;
  switch (type) {
    case IOCType::Domain:
      text = strip_repeated_prefix(text, "http://");
      text = strip_repeated_prefix(text, "https://");
      text = strip_repeated_prefix(text, "www.");
      break;
    case IOCType::URL:
      text = text.substr(0, text.find('#'));
      break;
    default:
      break;
  }
  return std::string(text);
}

}  // namespace kelvanor::updater::threat_intel
