// Cloud hash-lookup: reports turned into threats (counts, severity and suspicion bands,
// the detection-name election and its category), the hour-long cache with its recency
// eviction, the request window, cache-only mode and the bounded reading of a response body.
#include "updater/cloud.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/log.hpp"

namespace {

using namespace kelvanor::updater::cloud;
using kelvanor::KelvanorError;
using kelvanor::common::types::DetectionMethod;
using kelvanor::common::types::Severity;
using kelvanor::common::types::SystemTime;
using kelvanor::common::types::Threat;
using kelvanor::common::types::ThreatCategory;
using Json = nlohmann::json;
using std::chrono::seconds;

// 64 hex characters. Threat IDs built from it show only its first 8 characters, "01234567".
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A fixed wall time that every parsed threat must carry as its detection time.
const SystemTime kNow{SystemTime::kUnixEpochTicks + 1'700'000'000LL * SystemTime::kTicksPerSecond};

// A monotonic clock the test moves by hand.
struct ManualClock {
  // The instant is shared, so the functor handed to CloudLookup reads the same value that
  // advance() moves.
  std::shared_ptr<MonotonicInstant> now = std::make_shared<MonotonicInstant>(MonotonicInstant{} + std::chrono::hours(24));
  MonotonicClock clock() const {
    // The lambda holds its own copy of the shared pointer, so the instant stays alive as long as
    // the lookup keeps the clock.
    return [now = now] { return *now; };
  }
  void advance(seconds by) const { *now += by; }
};

CloudLookup lookup(const ManualClock& clock) {
  // No key is given (cache-only). The manual clock drives the cache and the request window, and
  // the fixed wall clock stamps detections.
  return CloudLookup(std::nullopt, clock.clock(), kelvanor::common::clock::fixed_clock(kNow));
}

Json report(const Json& stats, const Json& results = Json::object()) {
  // Wraps the statistics and per-engine results as data.attributes.last_analysis_stats and
  // last_analysis_results.
  return Json{{"data", {{"attributes", {{"last_analysis_stats", stats}, {"last_analysis_results", results}}}}}};
}

Json engines(std::initializer_list<Json> names) {
  Json results = Json::object();
  int n = 0;
  // Engines are keyed engine0, engine1, … and each one carries its verdict under "result".
  for (const auto& name : names) results["engine" + std::to_string(n++)] = {{"result", name}};
  return results;
}

Threat threat(std::string id) {
  Threat t;
  t.id = std::move(id);
  t.detected_by = DetectionMethod::Cloud;
  return t;
}

// Ten or more malicious engines make a verdict Critical, and 1 to 9 make it High, whatever the
// suspicious count. With no malicious engines, 4 or more suspicious give a Medium "VT.SUS." threat
// and 3 give nothing. Counts that are negative, fractional (even 3.0), text, or past 64 bits are
// taken as zero.
TEST(CloudResponse, CountsDecideTheVerdict) {
  struct Case {
    std::string what;
    Json stats;
    std::optional<std::string> id;  // none: clean
    Severity severity = Severity::Info;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"ten engines are critical", {{"malicious", 10}}, "VT.01234567.10", Severity::Critical,
       "VT:Malicious (10 engines detected)"},
      {"nine engines are high", {{"malicious", 9}, {"suspicious", 7}}, "VT.01234567.9", Severity::High,
       "VT:Malicious (9 engines detected)"},
      {"one engine is enough", {{"malicious", 1}}, "VT.01234567.1", Severity::High,
       "VT:Malicious (1 engines detected)"},
      {"three suspicious stay clean", {{"malicious", 0}, {"suspicious", 3}}, std::nullopt, Severity::Info, ""},
      {"four suspicious are suspicious", {{"malicious", 0}, {"suspicious", 4}, {"harmless", 60}}, "VT.SUS.01234567.4",
       Severity::Medium, "VT:Suspicious (4 engines flagged as suspicious)"},
      {"negative count is zero", {{"malicious", -5}}, std::nullopt, Severity::Info, ""},
      {"fractional count is zero", {{"malicious", 2.5}}, std::nullopt, Severity::Info, ""},
      {"whole number written as a fraction is zero", {{"malicious", 3.0}}, std::nullopt, Severity::Info, ""},
      {"text count is zero", {{"malicious", "12"}}, std::nullopt, Severity::Info, ""},
      {"count past 64 bits is zero", Json::parse(R"({"malicious": 18446744073709551616})"), std::nullopt, Severity::Info, ""},
      {"largest 64-bit count", Json::parse(R"({"malicious": 18446744073709551615, "harmless": 5})"),
       "VT.01234567.18446744073709551615", Severity::Critical, "VT:Malicious (18446744073709551615 engines detected)"},
  };
  ManualClock clock;
  const auto cloud = lookup(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = cloud.parse_vt_response(report(c.stats), kDigest);
    // An empty optional means the hash is judged clean.
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (!found) continue;
    EXPECT_EQ(found->id, *c.id);
    EXPECT_EQ(found->severity, c.severity);
    EXPECT_EQ(found->name, c.name);
    // With no engine results given, no name is elected. The category then follows the verdict
    // alone: Suspicious for a Medium verdict and Unknown for the rest.
    EXPECT_EQ(found->category, c.severity == Severity::Medium ? ThreatCategory::Suspicious : ThreatCategory::Unknown);
    EXPECT_EQ(found->hash, kDigest);
    EXPECT_EQ(found->file_path, "");
    EXPECT_EQ(found->detected_by, DetectionMethod::Cloud);
    EXPECT_EQ(found->detected_at, kNow);
    EXPECT_FALSE(found->action_taken.has_value());
  }
}

// Without a statistics object under data.attributes there is no verdict, even when the engine
// results name a threat.
TEST(CloudResponse, DocumentsWithoutStatisticsAreNotVerdicts) {
  ManualClock clock;
  const auto cloud = lookup(clock);
  for (const Json& doc : {Json::object(), Json::array(), Json{{"data", "x"}}, Json{{"data", {{"attributes", 5}}}},
                          Json{{"data", {{"attributes", {{"last_analysis_results", engines({"Trojan.X"})}}}}}}}) {
    EXPECT_FALSE(cloud.parse_vt_response(doc, kDigest)) << doc.dump();
  }
}

TEST(CloudResponse, DigestPrefixNeverSplitsACharacter) {
  ManualClock clock;
  const auto cloud = lookup(clock);
  const Json doc = report({{"malicious", 2}});
  // The ID uses at most the first 8 bytes of the digest, and a shorter digest is used whole.
  EXPECT_EQ(cloud.parse_vt_response(doc, "abc")->id, "VT.abc.2");
  EXPECT_EQ(cloud.parse_vt_response(doc, "abcdefgh")->id, "VT.abcdefgh.2");
  // Byte 8 is the second byte of "é": cutting there would leave half a character.
  EXPECT_EQ(cloud.parse_vt_response(doc, "abcdefg\xC3\xA9xyz")->id, "VT.abcdefg\xC3\xA9xyz.2");
  // Here byte 8 is the start of "é", so the cut falls on a character boundary. By contrast, the
  // case above, whose cut would split a character, keeps the whole digest.
  EXPECT_EQ(cloud.parse_vt_response(doc, "abcdefgh\xC3\xA9")->id, "VT.abcdefgh.2");
}

TEST(CloudResponse, ElectedNameAndItsCategory) {
  struct Case {
    Json results;
    std::optional<std::string> name;
    ThreatCategory category;
  };
  // The most frequent name wins (A.Trojan twice beats B.Worm once). "clean" and "unrated" are
  // skipped, and so are empty, null and non-string results. The category comes from keywords
  // checked in a fixed order: "trojan" matches before "ransom", and "pe" matches inside "Sleeper".
  // Results given as an array yield no name.
  const std::vector<Case> cases = {
      {engines({"A.Trojan", "A.Trojan", "B.Worm"}), "A.Trojan", ThreatCategory::Trojan},
      {engines({"clean", "unrated", "clean"}), std::nullopt, ThreatCategory::Unknown},
      {engines({"", nullptr, 7, "Clean"}), "Clean", ThreatCategory::Unknown},  // only exact "clean" is skipped
      {engines({"W32.TROJAN.Ransom"}), "W32.TROJAN.Ransom", ThreatCategory::Trojan},  // first row wins
      {engines({"CryptoLocker"}), "CryptoLocker", ThreatCategory::Ransomware},
      {engines({"Net-Worm.Agent"}), "Net-Worm.Agent", ThreatCategory::Worm},
      {engines({"KeyLogger.Gen"}), "KeyLogger.Gen", ThreatCategory::Spyware},
      {engines({"PUA.Bundler"}), "PUA.Bundler", ThreatCategory::Adware},
      {engines({"Bootkit.Mebroot"}), "Bootkit.Mebroot", ThreatCategory::Rootkit},
      {engines({"Sleeper.Gen"}), "Sleeper.Gen", ThreatCategory::Virus},  // "pe" inside a word
      {engines({"Generic.ML"}), "Generic.ML", ThreatCategory::Unknown},
      {Json::object(), std::nullopt, ThreatCategory::Unknown},
      {Json::array({Json{{"result", "Trojan.X"}}}), std::nullopt, ThreatCategory::Unknown},
  };
  ManualClock clock;
  const auto cloud = lookup(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.results.dump());
    const Json doc = report({{"malicious", 3}}, c.results);
    EXPECT_EQ(CloudLookup::extract_threat_name(doc), c.name);
    const auto found = cloud.parse_vt_response(doc, kDigest);
    ASSERT_TRUE(found);
    // When no name is elected, the threat keeps its generic count-based name.
    EXPECT_EQ(found->name, c.name.value_or("VT:Malicious (3 engines detected)"));
    EXPECT_EQ(found->category, c.category);
  }
  // The Kelvin sign lower-cases to an ASCII "k" only under full Unicode lower-casing.
  EXPECT_EQ(category_from_name("\u212AEYLOG.Agent"), ThreatCategory::Spyware);
}

TEST(CloudResponse, BodyIsReadUnderItsLimits) {
  ManualClock clock;
  const auto cloud = lookup(clock);
  const auto good = cloud.parse_vt_response_text(report({{"malicious", 12}}).dump(), kDigest);
  ASSERT_TRUE(good) << good.error().display();
  ASSERT_TRUE(*good);
  EXPECT_EQ((*good)->severity, Severity::Critical);

  // One level of nesting past kResponseMaxDepth is refused.
  const std::string deep = std::string(kResponseMaxDepth + 1, '[') + std::string(kResponseMaxDepth + 1, ']');
  // The quotes take the body two bytes past kResponseMaxBytes. A truncated body, a non-JSON body,
  // a too-deep body and a too-large body all fail with a Parse error rather than an empty verdict.
  const std::string large = "\"" + std::string(kResponseMaxBytes, 'a') + "\"";
  for (const std::string& body : {std::string("{\"data\":"), std::string("not json"), deep, large}) {
    const auto refused = cloud.parse_vt_response_text(body, kDigest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), KelvanorError::Kind::Parse);
  }
}

TEST(CloudCache, EntryIsFreshForExactlyOneHour) {
  ManualClock clock;
  auto cloud = lookup(clock);
  cloud.cache_result(kDigest, threat("VT.x.3"));
  cloud.cache_result("clean-digest", std::nullopt);

  // An entry is still fresh at exactly kCacheTtl and expires one second later.
  clock.advance(kCacheTtl);
  ASSERT_TRUE(cloud.get_cached(kDigest));
  EXPECT_EQ(cloud.get_cached(kDigest)->id, "VT.x.3");
  EXPECT_FALSE(cloud.get_cached("clean-digest"));  // cached clean
  // Keys are matched byte for byte, with no case folding, so a changed last character misses.
  EXPECT_FALSE(cloud.get_cached(kDigest.substr(0, 63) + "E"));  // keys are taken as given

  clock.advance(seconds(1));
  // Nothing has removed the expired entry yet: the fallback still answers with it.
  ASSERT_TRUE(cloud.fallback_to_cache(kDigest));
  EXPECT_FALSE(cloud.get_cached(kDigest));
  EXPECT_FALSE(cloud.fallback_to_cache(kDigest));  // get_cached removed it
}

TEST(CloudCache, StoringAgainRestartsTheHourAndReplaces) {
  ManualClock clock;
  auto cloud = lookup(clock);
  cloud.cache_result(kDigest, threat("old"));
  // Storing again at 3000 s restarts the hour, so at 6000 s the entry is only 3000 s old and
  // returns the new threat.
  clock.advance(seconds(3000));
  cloud.cache_result(kDigest, threat("new"));
  clock.advance(seconds(3000));
  ASSERT_TRUE(cloud.get_cached(kDigest));
  EXPECT_EQ(cloud.get_cached(kDigest)->id, "new");
  // Caching a clean result replaces the stored threat, so even the fallback no longer returns it.
  cloud.cache_result(kDigest, std::nullopt);
  EXPECT_FALSE(cloud.fallback_to_cache(kDigest));
}

TEST(CloudCache, FullCacheEvictsTheLeastRecentlyUsed) {
  // The cache is filled with d0 … d(kMaxCacheEntries − 1) in order, so d0 is the least recently
  // used until a read touches it.
  const auto digest = [](size_t i) { return "d" + std::to_string(i); };
  struct Case {
    std::string what;
    std::function<void(CloudLookup&)> before;
    std::string evicted;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"oldest goes", [](CloudLookup&) {}, "d0", "d1"},
      {"a read keeps it", [&](CloudLookup& c) { c.get_cached(digest(0)); }, "d1", "d0"},
      {"a fallback read keeps it", [&](CloudLookup& c) { c.fallback_to_cache(digest(0)); }, "d1", "d0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    auto cloud = lookup(clock);
    for (size_t i = 0; i < kMaxCacheEntries; ++i) cloud.cache_result(digest(i), threat(digest(i)));
    c.before(cloud);
    cloud.cache_result("new", threat("new"));
    // The oldest entry is evicted, or d1 when d0 was read with either get_cached or
    // fallback_to_cache, since both refresh recency.
    EXPECT_FALSE(cloud.fallback_to_cache(c.evicted));
    EXPECT_TRUE(cloud.fallback_to_cache(c.kept));
    EXPECT_TRUE(cloud.fallback_to_cache("new"));
  }

  // Storing a digest that is already cached into a full cache still evicts the oldest one.
  ManualClock clock;
  auto cloud = lookup(clock);
  for (size_t i = 0; i < kMaxCacheEntries; ++i) cloud.cache_result(digest(i), threat(digest(i)));
  // Re-storing d500 into the full cache evicts d0 and then replaces d500, so the cache ends one
  // entry short of its maximum.
  cloud.cache_result(digest(500), threat("again"));
  EXPECT_FALSE(cloud.fallback_to_cache(digest(0)));
  EXPECT_EQ(cloud.fallback_to_cache(digest(500))->id, "again");
  cloud.cache_result("next", threat("next"));  // 999 held: no eviction
  // d1 survives because inserting into a cache that is not full evicts nothing.
  EXPECT_TRUE(cloud.fallback_to_cache(digest(1)));
}

// Up to four granted requests are allowed within a 60-second window counted from the current
// instant, and refused attempts are not recorded.
TEST(CloudRateLimit, FourRequestsInAnySixtySeconds) {
  ManualClock clock;
  auto cloud = lookup(clock);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(cloud.rate_limit()) << i;
    clock.advance(seconds(10));
  }
  // Requests at 0, 10, 20 and 30 s; now 40 s.
  EXPECT_FALSE(cloud.rate_limit());
  // At 60 s the request from 0 s is exactly 60 s old and still counts.
  clock.advance(seconds(20));
  EXPECT_FALSE(cloud.rate_limit());  // the first is exactly 60 s old and still counts
  // At 61 s the request from 0 s drops out, leaving 10, 20 and 30, so one request is granted.
  clock.advance(seconds(1));
  EXPECT_TRUE(cloud.rate_limit());   // refusals were not recorded: only the first left
  EXPECT_FALSE(cloud.rate_limit());
  // At 71 s the request from 10 s is 61 s old and drops out, freeing one slot.
  clock.advance(seconds(10));
  EXPECT_TRUE(cloud.rate_limit());
}

TEST(CloudLookupSetup, BlankKeyMeansCacheOnlyAndKeysNeverReachTheLog) {
  kelvanor::common::log::init_from_env();
  kelvanor::common::log::set_filter("kelvanor::updater::cloud=info");
  const std::string secret = "k3y-that-must-stay-secret";
  struct Case {
    std::optional<std::string> key;
    bool has_key;
    std::string message;
  };
  // Blank keys include empty strings and whitespace (tab and the ideographic space U+3000); these
  // count as no key. A client exists in every mode, and the key text must never appear in the log.
  const std::vector<Case> cases = {
      {std::nullopt, false, "VirusTotal cloud lookup: no API key provided, cache-only mode"},
      {"", false, "VirusTotal cloud lookup: no API key provided, cache-only mode"},
      {" \t\u3000", false, "VirusTotal cloud lookup: no API key provided, cache-only mode"},
      {secret, true, "VirusTotal cloud lookup initialized with API key"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The constructor logs which mode it chose to stderr, which is captured around it.
    CloudLookup cloud(c.key);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cloud.has_api_key(), c.has_key);
    EXPECT_TRUE(cloud.has_client());
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
  kelvanor::common::log::set_filter("error");
}

}  // namespace
