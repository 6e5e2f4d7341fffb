#pragma once
// Reputation reports of a file digest from the outside hash-lookup service, turned into
// threats, cached per digest and rate-limited.
//
// Threat model: a response is written by a remote service, or whoever sits between it and
// us. Its text is read only under a byte and nesting limit (parse_vt_response_text); after
// that every value is checked for its kind before it is used: a count is taken only when it
// is a non-negative whole number that fits in 64 bits (anything else counts as 0), and an
// engine's detection name only when it is a text. A hostile report can therefore make us
// believe a file is bad or clean, but cannot make us crash, allocate without bound or read
// past what we were sent. The API key is a secret: it is kept only in memory, never logged,
// printed or stored.
//
// Cache: at most 1000 digests, least recently used evicted first; an outcome is fresh for
// 3600 seconds (exactly 3600 is still fresh). A clean outcome is cached as well, as "no
// threat". Expired entries leave only when get_cached runs, so fallback_to_cache may still
// answer with an older outcome when the service cannot be asked. Digests are keys exactly as
// given: no case folding or trimming.
//
// Rate limit: at most 4 requests in any 60 seconds; an instant exactly 60 seconds old still
// counts against the window.
//
// Time comes from injected clocks (a monotonic one for ages and the window, the wall clock for
// a threat's detected_at), so both limits are testable without sleeping.
//
// Threads: the cache and the request window each sit behind their own mutex; no operation
// holds both, so one CloudLookup may be shared between threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "base/error.hpp"
#include "common/types.hpp"
#include "updater/http_client.hpp"

namespace kelvanor::updater::cloud {

using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicInstant()>;

inline constexpr size_t kMaxCacheEntries = 1000;
inline constexpr std::chrono::seconds kCacheTtl{3600};
inline constexpr size_t kMaxRequestsPerWindow = 4;
inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::chrono::seconds kRequestTimeout{10};
// Limits on a response document's text: a file report runs to a few hundred kilobytes.
inline constexpr uint64_t kResponseMaxBytes = 8 * 1024 * 1024;
inline constexpr uint64_t kResponseMaxDepth = 64;

// The monotonic clock of the process.
const MonotonicClock& steady_clock();

struct CacheEntry {
  std::optional<common::types::Threat> result;  // none: the digest was found clean
  MonotonicInstant cached_at;
};

struct CacheInner {
  std::deque<std::string> order;  // least recently used at the front
  std::unordered_map<std::string, CacheEntry> entries;

  // The entry under `digest`, moved to the back of the recency order; expiry is not tested.
  // The pointer is valid until the cache changes.
  const CacheEntry* get(std::string_view digest);
  // Removes every entry older than the time to live at `now`.
  void remove_expired(MonotonicInstant now);
};

class CloudLookup {
 public:
  // A key that is absent, empty or only white space gives cache-only mode. The HTTP client is
  // built here with a 10-second time-out; when it cannot be set up the lookup still works
  // from its cache and says so in the log.
  explicit CloudLookup(std::optional<std::string> api_key,
                       MonotonicClock monotonic = steady_clock(),
                       common::clock::Clock wall = common::clock::system_clock());

  CloudLookup(const CloudLookup&) = delete;
  CloudLookup& operator=(const CloudLookup&) = delete;

  // Whether a usable API key was given (false: cache-only mode).
  bool has_api_key() const { return api_key_.has_value(); }
  bool has_client() const { return client_.has_value(); }

  // The cached threat when one is fresh; none when not cached, expired or cached clean.
  // Removes every expired entry first.
  std::optional<common::types::Threat> get_cached(std::string_view digest);
  // True, and the request is counted, when one more request fits in the window.
  bool rate_limit();
  // Stores an outcome (none: clean). When the cache is full the least recently used digest
  // goes first, even when `digest` itself is already cached.
  void cache_result(std::string_view digest, std::optional<common::types::Threat> result);
  // The cached outcome whatever its age; none when not cached or cached clean.
  std::optional<common::types::Threat> fallback_to_cache(std::string_view digest);

  // The threat a report describes, or none when it is clean or has no analysis statistics.
  std::optional<common::types::Threat> parse_vt_response(const nlohmann::json& response,
                                                         std::string_view digest) const;
  // The detection name most engines agree on, or none. Ties go to the engine listed first.
  static std::optional<std::string> extract_threat_name(const nlohmann::json& response);
  // A response body read under the byte and nesting limits, then parse_vt_response. A body
  // over the limits or not JSON is a Parse error, never a verdict.
  Result<std::optional<common::types::Threat>> parse_vt_response_text(std::string_view body,
                                                                      std::string_view digest) const;

 private:
  std::optional<std::string> api_key_;
  std::optional<http_client::HttpClient> client_;
  MonotonicClock monotonic_;
  common::clock::Clock wall_;

  std::mutex cache_mutex_;
  CacheInner cache_;
  std::mutex window_mutex_;
  std::deque<MonotonicInstant> request_times_;
};

// The category a detection name suggests, by the words it contains (lower-cased).
common::types::ThreatCategory category_from_name(std::string_view name);

}  // namespace kelvanor::updater::cloud
