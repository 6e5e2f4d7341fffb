/*
 * Turns a hash-lookup service's JSON report on a file digest into a threat verdict, and keeps
 * outcomes in a per-digest cache behind one mutex and a sliding request window behind another.
 * get_cached, rate_limit, cache_result and fallback_to_cache share only that state and none calls
 * another, so the order of checking the cache, counting a request, parsing a body and storing its
 * outcome is the caller's. Parsing walks the document through null-tolerant lookups, so a missing
 * or wrongly typed level yields no verdict rather than an error. Engine counts decide whether
 * there is a threat and how severe it is; the most common engine name decides its name and
 * category.
 */
#include "updater/cloud.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "common/log.hpp"
#include "base/text.hpp"

namespace kelvanor::updater::cloud {
namespace {

using common::types::Severity;
using common::types::Threat;
using common::types::ThreatCategory;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "kelvanor::updater::cloud";
// Every body parse goes through this policy, so a response over kResponseMaxBytes or nested deeper
// than kResponseMaxDepth is refused before any field is read.
constexpr common::json_input::JsonInputPolicy kResponsePolicy{"cloud lookup response", kResponseMaxBytes,
                                                              kResponseMaxDepth};
// At least this many malicious engines make a threat Critical; 1 to 9 make it High.
constexpr uint64_t kCriticalEngines = 10;
// With no malicious engine, 4 or more suspicious ones give a Medium suspicious threat; 3 or fewer
// count as clean.
constexpr uint64_t kSuspiciousEngines = 4;
// Length of the digest prefix that goes into a threat id.
constexpr size_t kDigestPrefixBytes = 8;

// The member `key` of `node` when `node` is an object that has it.
const Json* member(const Json* node, std::string_view key) {
  // Every step tolerates null, so calls can be chained, and the first missing or non-object level
  // makes the whole chain null.
  if (node == nullptr || !node->is_object()) return nullptr;
  const auto found = node->find(key);
  return found == node->end() ? nullptr : &*found;
}

const Json* attributes_member(const Json& response, std::string_view key) {
  // Walks data, then attributes, then `key`; a response without "data", or whose "attributes" is
  // an array, gives null here.
  return member(member(member(&response, "data"), "attributes"), key);
}

// Only a whole, non-negative number that fits in 64 bits is a count; anything else is 0.
uint64_t count_of(const Json* stats, std::string_view key) {
  const Json* value = member(stats, key);
  if (value == nullptr) return 0;
  // Tested first because a parsed non-negative integer is stored unsigned and is_number_integer is
  // true for both kinds; the signed branch then sees negatives (-3 gives 0), while floats such as
  // 2.5, strings such as "7", booleans and null fall through to 0.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<int64_t>();
    return signed_value < 0 ? 0 : static_cast<uint64_t>(signed_value);
  }
  return 0;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  // A sum that would wrap is pinned at UINT64_MAX, e.g. UINT64_MAX + 1 stays UINT64_MAX, so huge
  // counts cannot make the logged total small.
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The first 8 bytes, unless they would cut a character in two.
std::string_view digest_prefix(std::string_view digest) {
  // A digest of 8 bytes or fewer is used whole.
  if (digest.size() <= kDigestPrefixBytes) return digest;
  const auto next = static_cast<unsigned char>(digest[kDigestPrefixBytes]);
  // A byte of the form 10xxxxxx at index 8 continues a UTF-8 character begun earlier, so the whole
  // digest is used instead of a broken prefix; a hex digest "e3b0c44298fc..." gives "e3b0c442".
  const bool continuation = (next & 0xC0) == 0x80;
  return continuation ? digest : digest.substr(0, kDigestPrefixBytes);
}

// Each row has room for five words; shorter rows leave the rest as empty views, which
// category_from_name skips because an empty word would match every name.
struct CategoryWords {
  std::array<std::string_view, 5> words;
  ThreatCategory category;
};

// Checked row by row; the first row with a contained word decides.
constexpr std::array<CategoryWords, 7> kCategoryWords{{
    {{"trojan", "troj"}, ThreatCategory::Trojan},
    {{"ransom", "locker"}, ThreatCategory::Ransomware},
    {{"worm"}, ThreatCategory::Worm},
    {{"spy", "keylog"}, ThreatCategory::Spyware},
    {{"adware", "pup", "pua"}, ThreatCategory::Adware},
    {{"rootkit", "bootkit"}, ThreatCategory::Rootkit},
    {{"virus", "infected", "pe", "elf", "macho"}, ThreatCategory::Virus},
}};

}  // namespace

const MonotonicClock& steady_clock() {
  // Built once on first call and returned by reference; the constructor's default argument copies
  // this same callable each time.
  static const MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
  return clock;
}

// ---- CacheInner ---------------------------------------------------------------------------

const CacheEntry* CacheInner::get(std::string_view digest) {
  // The key is moved out, erased and re-appended so `digest` becomes the most recent; a digest
  // absent from `order` leaves it unchanged.
  if (const auto at = std::find(order.begin(), order.end(), digest); at != order.end()) {
    std::string key = std::move(*at);
    order.erase(at);
    order.push_back(std::move(key));
  }
  const auto found = entries.find(std::string(digest));
  return found == entries.end() ? nullptr : &found->second;
}

void CacheInner::remove_expired(MonotonicInstant now) {
  // Digests are collected first and erased after the scan, because erasing from the map inside the
  // range loop would invalidate the iterator in use.
  std::vector<std::string> expired;
  for (const auto& [digest, entry] : entries) {
    if (now - entry.cached_at > kCacheTtl) expired.push_back(digest);
  }
  for (const auto& digest : expired) {
    entries.erase(digest);
    // The recency order is kept in step with the map, so `order` names only digests still cached.
    if (const auto at = std::find(order.begin(), order.end(), digest); at != order.end()) order.erase(at);
  }
}

// ---- CloudLookup --------------------------------------------------------------------------

CloudLookup::CloudLookup(std::optional<std::string> api_key, MonotonicClock monotonic, common::clock::Clock wall)
    : monotonic_(std::move(monotonic)), wall_(std::move(wall)) {
  // A blank key is dropped, so has_api_key reports false and the text is not kept.
  if (api_key && !common::text::is_blank(*api_key)) api_key_ = std::move(api_key);
  if (auto client = http_client::HttpClient::create(kRequestTimeout)) {
    // The client is move-only; it is moved into the optional so has_client becomes true.
    client_.emplace(std::move(*client));
  } else {
    // Construction cannot fail: without a client the lookup still answers from its cache.
    common::log::warn(kTarget, "VirusTotal cloud lookup could not set up its HTTP client: {}",
                      client.error().display());
  }
  // The log says only whether a key exists, never the key.
  if (api_key_) {
    common::log::info(kTarget, "VirusTotal cloud lookup initialized with API key");
  } else {
    common::log::info(kTarget, "VirusTotal cloud lookup: no API key provided, cache-only mode");
  }
}

std::optional<Threat> CloudLookup::get_cached(std::string_view digest) {
  // Sweep, lookup and freshness test run under one lock, so a concurrent cache_result cannot land
  // between them.
  std::lock_guard lock(cache_mutex_);
  const MonotonicInstant now = monotonic_();
  // Sweeping with the same `now` first means get below only finds entries that are still fresh.
  cache_.remove_expired(now);
  const CacheEntry* entry = cache_.get(digest);
  // A hit cached as clean also returns none, the same as a miss: the stored optional is passed
  // through unchanged.
  if (entry == nullptr || now - entry->cached_at > kCacheTtl) return std::nullopt;
  return entry->result;
}

bool CloudLookup::rate_limit() {
  std::lock_guard lock(window_mutex_);
  const MonotonicInstant now = monotonic_();
  while (!request_times_.empty() && now - request_times_.front() > kRateWindow) request_times_.pop_front();
  // A refusal is not recorded, so refused calls do not push the window further out.
  if (request_times_.size() >= kMaxRequestsPerWindow) return false;
  request_times_.push_back(now);
  return true;
}

void CloudLookup::cache_result(std::string_view digest, std::optional<Threat> result) {
  std::lock_guard lock(cache_mutex_);
  const MonotonicInstant cached_at = monotonic_();
  // E.g. with 1000 entries, storing a new digest removes the front (least recently used) one and
  // ends at 1000 again.
  if (cache_.entries.size() >= kMaxCacheEntries && !cache_.order.empty()) {
    cache_.entries.erase(cache_.order.front());
    cache_.order.pop_front();
  }
  // Any earlier place of `digest` in the order is removed so it appears once, at the back.
  if (const auto at = std::find(cache_.order.begin(), cache_.order.end(), digest); at != cache_.order.end()) {
    cache_.order.erase(at);
  }
  cache_.order.emplace_back(digest);
  // insert_or_assign replaces the outcome and timestamp of a digest already present, which
  // restarts its time to live.
  cache_.entries.insert_or_assign(std::string(digest), CacheEntry{std::move(result), cached_at});
}

std::optional<Threat> CloudLookup::fallback_to_cache(std::string_view digest) {
  std::lock_guard lock(cache_mutex_);
  // get has no freshness test and there is no sweep here, so an expired entry still present is
  // returned; the lookup also marks the digest most recent.
  const CacheEntry* entry = cache_.get(digest);
  if (entry == nullptr) {
    // escape_controls keeps control characters in a caller-given digest from reaching the log raw.
    common::log::debug(kTarget, "VT fallback: no cached data for {}", common::text::escape_controls(digest));
    return std::nullopt;
  }
  common::log::debug(kTarget, "VT fallback: returning cached result for {}", common::text::escape_controls(digest));
  return entry->result;
}

std::optional<std::string> CloudLookup::extract_threat_name(const Json& response) {
  // No results member, a non-object one, or an empty object all give none.
  const Json* results = attributes_member(response, "last_analysis_results");
  if (results == nullptr || !results->is_object() || results->empty()) return std::nullopt;
  // Names in the order their first engine appears, so that a tie has one answer.
  std::vector<std::pair<std::string, uint64_t>> tally;
  std::unordered_map<std::string, size_t> index;
  // nlohmann::json keeps object members ordered by key, so iteration, and with it the tie-break,
  // follows the engine keys' order.
  for (const auto& engine : results->items()) {
    const Json* result = member(&engine.value(), "result");
    // Engines whose result is missing, null or not text are skipped.
    if (result == nullptr || !result->is_string()) continue;
    const auto& name = result->get_ref<const std::string&>();
    // Empty, "clean" and "unrated" are not detection names; the comparison is exact and
    // case-sensitive.
    if (name.empty() || name == "clean" || name == "unrated") continue;
    // try_emplace records a name's slot only the first time it is seen; later engines with the
    // same name increment that slot.
    const auto [at, inserted] = index.try_emplace(name, tally.size());
    if (inserted) tally.emplace_back(name, 0);
    ++tally[at->second].second;
  }
  if (tally.empty()) return std::nullopt;
  // max_element returns the first of equal maxima: with X seen before Y and both counted twice, X
  // is returned.
  const auto best = std::max_element(tally.begin(), tally.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return best->first;
}

ThreatCategory category_from_name(std::string_view name) {
  // Lower-casing makes matching case-insensitive, e.g. "Win32.TROJAN.Gen" contains "trojan".
  const std::string lower = common::text::to_lower_unicode(name);
  for (const auto& row : kCategoryWords) {
    for (const std::string_view word : row.words) {
      // Plain substring search in row order: a name containing both "ransom" and "trojan" is
      // Trojan, because that row comes first.
      if (!word.empty() && lower.find(word) != std::string::npos) return row.category;
    }
  }
  return ThreatCategory::Unknown;
}

std::optional<Threat> CloudLookup::parse_vt_response(const Json& response, std::string_view digest) const {
  // Without analysis statistics there is no verdict, the same none a clean report gives.
  const Json* stats = attributes_member(response, "last_analysis_stats");
  if (stats == nullptr) return std::nullopt;
  const uint64_t malicious = count_of(stats, "malicious");
  const uint64_t suspicious = count_of(stats, "suspicious");
  // The total only appears in the log; it does not affect the verdict.
  const uint64_t total = saturating_add(saturating_add(malicious, suspicious),
                                        saturating_add(count_of(stats, "harmless"), count_of(stats, "undetected")));
  // The escaped digest is for the log; the threat's hash keeps the digest exactly as given.
  const std::string shown = common::text::escape_controls(digest);
  const std::string_view prefix = digest_prefix(digest);

  Threat threat;
  // A digest alone gives no path, so file_path is left empty.
  threat.file_path = "";
  threat.hash = std::string(digest);
  threat.detected_by = common::types::DetectionMethod::Cloud;
  // detected_at comes from the wall clock; the monotonic clock serves only cache ages and the
  // request window.
  threat.detected_at = wall_();
  // Any malicious engine takes this branch before the suspicious count is looked at: malicious=1
  // with suspicious=20 is a High malicious threat.
  if (malicious >= 1) {
    const auto name = extract_threat_name(response);
    // E.g. digest "e3b0c44298fc..." with 12 malicious engines gives id "VT.e3b0c442.12", and since
    // 12 >= 10, Critical severity.
    threat.id = fmt::format("VT.{}.{}", prefix, malicious);
    // Without an agreed engine name the threat gets a generic name and category Unknown.
    threat.name = name ? *name : fmt::format("VT:Malicious ({} engines detected)", malicious);
    threat.category = name ? category_from_name(*name) : ThreatCategory::Unknown;
    threat.severity = malicious >= kCriticalEngines ? Severity::Critical : Severity::High;
    common::log::info(kTarget, "VT malicious: {} (malicious={}, suspicious={}, total={})", shown, malicious,
                      suspicious, total);
    return threat;
  }
  if (suspicious >= kSuspiciousEngines) {
    // E.g. malicious=0 and suspicious=4 give id "VT.SUS.<prefix>.4" with Medium severity;
    // suspicious=3 falls through to clean.
    threat.id = fmt::format("VT.SUS.{}.{}", prefix, suspicious);
    threat.name = fmt::format("VT:Suspicious ({} engines flagged as suspicious)", suspicious);
    threat.category = ThreatCategory::Suspicious;
    threat.severity = Severity::Medium;
    common::log::info(kTarget, "VT suspicious: {} (suspicious={}, total={})", shown, suspicious, total);
    return threat;
  }
  // Reached with malicious=0 and fewer than 4 suspicious engines.
  common::log::debug(kTarget, "VT clean: {} (malicious=0, suspicious={})", shown, suspicious);
  return std::nullopt;
}

Result<std::optional<Threat>> CloudLookup::parse_vt_response_text(std::string_view body,
                                                                 std::string_view digest) const {
  // parse_json_slice applies kResponsePolicy, so parse_vt_response only ever sees a document
  // within the byte and depth limits.
  auto response = common::json_input::parse_json_slice<Json>(body, kResponsePolicy);
  if (!response) return response.error();
  return parse_vt_response(*response, digest);
}

}  // namespace kelvanor::updater::cloud
