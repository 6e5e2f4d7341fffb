/*
 * Pins the phishing heuristics from the smallest helpers up to the engine and its JSON forms.
 * extract_domain yields the host that the domain scorers read, while the URL scorers read the
 * whole text. check_url and check_domain add those scores, consult the blocklist before the
 * allowlist, map the sum to a verdict band and count each non-empty host in stats. analyze_url
 * itemises the same scores as signals without counting, check_page_content scores HTML on its own,
 * and load_phishfeed grows the blocklist from a file. The table-driven engine tests build a fresh
 * PhishingEngine per case so no case inherits another's counters or entries.
 */
#include "heuristics/phishing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"
#include "base/text.hpp"
#include "heuristics/phishing_json.hpp"
#include "support/test_support.hpp"

namespace kelvanor::heuristics::phishing {
// Readable failures instead of byte dumps.
void PrintTo(const PhishingSignal& s, std::ostream* os) {
  *os << to_string(s.check_type) << "/" << to_string(s.severity) << "/" << s.score << "/" << s.description;
}
// Verdicts reuse debug(), whose quoting and escaping is pinned in DebugFormQuotesAndEscapesText.
void PrintTo(const PhishingVerdict& v, std::ostream* os) { *os << v.debug(); }
}  // namespace kelvanor::heuristics::phishing

namespace {

using namespace std::string_literals;
namespace phishing = kelvanor::heuristics::phishing;
using phishing::PhishingCheckType;
using phishing::PhishingEngine;
using phishing::PhishingSignal;
using phishing::PhishingStats;
using phishing::PhishingVerdict;

// "https://" + host + "/" padded with "a" to exactly `length` bytes.
std::string url_of_length(std::string_view scheme_and_host, size_t length) {
  std::string url = std::string(scheme_and_host) + "/";
  url.resize(std::max(length, url.size()), 'a');
  return url;
}

// The host is lower-cased and stops before a port, query or fragment, and the path starts at the
// next '/' after the host, so "?q=/x" gives the path "/x" while "#frag" gives none. Without "://",
// as in "mailto:", the host stops at the first ':'. An empty URL and a bare scheme both yield an
// empty host.
TEST(PhishingHostTest, ExtractsHostAndPathByTheEngineRules) {
  struct Case {
    std::string url, host, path;
  };
  const std::vector<Case> cases = {
      {"https://Example.COM/Login?x=1", "example.com", "/Login?x=1"},
      {"http://example.com?q=/x", "example.com", "/x"},
      {"http://example.com#frag", "example.com", ""},
      {"http://example.com:8080/a", "example.com", "/a"},
      // Everything up to the first "@" after "://" is dropped, even an "@" in the path.
      {"https://bank.com@evil.test/pay", "evil.test", "/pay"},
      {"https://example.com/a@b.test/c", "b.test", "/c"},
      // Without "://" the whole text is the host's source and "@" stays.
      {"user@example.com/x", "user@example.com", "/x"},
      {"example.com:443", "example.com", ""},
      {"mailto:someone@example.com", "mailto", ""},
      // Full Unicode lower-casing, not only ASCII.
      {"https://ÄPFEL.DE/", "äpfel.de", "/"},
      {"", "", ""},
      {"https://", "", ""},
  };
  for (const auto& c : cases) {
    const auto extracted = phishing::extract_domain(c.url);
    EXPECT_EQ(extracted.host, c.host) << c.url;
    EXPECT_EQ(extracted.path, c.path) << c.url;
  }
}

TEST(PhishingHostTest, RecognisesDottedQuadsUpTo255) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.1", true},  {"255.255.255.255", true}, {"0.0.0.0", true},   {"010.001.000.255", true},
      {"+1.2.3.4", true},     {"256.1.1.1", false},       {"1.2.3.256", false}, {"1..3.4", false},
      {"1.2.3", false},       {"1.2.3.4.5", false},       {"1.2.3.a", false},   {"+.2.3.4", false},
      {"-1.2.3.4", false},    {"1.2.3.4 ", false},        {"", false},          {"00000000001.2.3.4", true},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(phishing::is_ip_address(host), expected) << host;
}

// Distance is counted in Unicode characters: the Cyrillic 'а' and 'ä' each take two bytes in UTF-8
// yet cost one substitution. Against an empty string the distance is the other side's length, and
// "kitten" to "sitting" needs two substitutions and one insertion, giving 3.
TEST(PhishingHostTest, EditDistanceCountsCharactersNotBytes) {
  const std::vector<std::tuple<std::string, std::string, size_t>> cases = {
      {"kitten", "sitting", 3}, {"", "google", 6},        {"google", "", 6},      {"google", "google", 0},
      {"gooogle", "google", 1}, {"paypa1", "paypal", 1},   {"pаypal", "paypal", 1},  // Cyrillic a: one character
      {"äbc", "abc", 1},        {"flaw", "lawn", 2},
  };
  for (const auto& [a, b, d] : cases) EXPECT_EQ(phishing::levenshtein_distance(a, b), d) << a << " / " << b;
}

TEST(PhishingScoreTest, UrlScorersPinTheirBoundaries) {
  struct Case {
    std::string name;
    uint32_t (*scorer)(std::string_view);
    std::string input;
    uint32_t score;
  };
  // "%zz" has no hex digits and the trailing "%4" lacks its second one, so neither counts toward
  // the escape share.
  const std::vector<Case> cases = {
      {"https", phishing::check_ssl, "https://example.com", 0},
      {"http", phishing::check_ssl, "http://example.com", 25},
      {"capital scheme", phishing::check_ssl, "HTTPS://example.com", 25},
      {"self-signed over https", phishing::check_ssl, "https://self-signed.example.com", 40},
      {"selfsigned over http", phishing::check_ssl, "http://selfsigned.example.com", 65},
      {"marker is case-sensitive", phishing::check_ssl, "https://SELF-SIGNED.example.com", 0},
      {"100 bytes", phishing::check_long_url, url_of_length("https://example.com", 100), 0},
      {"101 bytes", phishing::check_long_url, url_of_length("https://example.com", 101), 10},
      {"200 bytes", phishing::check_long_url, url_of_length("https://example.com", 200), 10},
      {"201 bytes", phishing::check_long_url, url_of_length("https://example.com", 201), 20},
      {"500 bytes", phishing::check_long_url, url_of_length("https://example.com", 500), 20},
      {"501 bytes", phishing::check_long_url, url_of_length("https://example.com", 501), 35},
      {"plain", phishing::check_url_structure, "https://example.com/a", 0},
      {"user info", phishing::check_url_structure, "https://bank.com@evil.test/", 50},
      // The "@" lies after a second "://", outside the first authority stretch.
      {"@ behind a nested url", phishing::check_url_structure, "https://example.com/?u=https://a@b", 0},
      {"@ without scheme", phishing::check_url_structure, "user@example.com", 0},
      {"ip host", phishing::check_url_structure, "http://10.0.0.1/x", 30},
      {"user info and ip", phishing::check_url_structure, "http://a@10.0.0.1/", 80},
      // 1 escape in 20 bytes is exactly five percent; 2 in 21 is more.
      {"five percent escapes", phishing::check_url_structure, "https://ex.com/ab%4F", 0},
      {"over five percent", phishing::check_url_structure, "https://ex.com/%4f%4F", 10},
      {"not an escape", phishing::check_url_structure, "https://ex.com/%zz%4", 0},
  };
  // Each scorer is a plain function pointer over the text, so one loop drives all three.
  for (const auto& c : cases) EXPECT_EQ(c.scorer(c.input), c.score) << c.name;
}

// check_suspicious_tld reads the lower-cased last label and needs at least one dot.
// check_subdomain_spam adds 15 above five labels and 40 for a brand word in a label left of the
// last two, with 80 for two brands in one label. check_homograph gives 70 for one Cyrillic
// look-alike inside a Latin label, 80 for two such labels, and 15 for non-ASCII text without
// look-alikes.
TEST(PhishingScoreTest, DomainScorersPinTheirBoundaries) {
  struct Case {
    std::string name;
    uint32_t (*scorer)(std::string_view);
    std::string domain;
    uint32_t score;
  };
  // Digits must pass 30 percent strictly: "1234.com" has 4 of 8 characters as digits and scores
  // 15, "123abcdefg" has 3 of 10 and scores 0. check_brand_impersonation gives 80 within one edit
  // of a brand and 70 within two ("gooogl.net" needs one deletion and one insertion), while
  // official names, their subdomains and listed suffix variants score 0.
  const std::vector<Case> cases = {
      {"suspicious tld", phishing::check_suspicious_tld, "login.xyz", 10},
      {"tld compared lower-cased", phishing::check_suspicious_tld, "login.XYZ", 10},
      {"a lone label is no tld", phishing::check_suspicious_tld, "xyz", 0},
      {"ordinary tld", phishing::check_suspicious_tld, "example.com", 0},
      {"two labels", phishing::check_subdomain_spam, "paypal.com", 0},
      {"five labels", phishing::check_subdomain_spam, "a.b.c.d.com", 0},
      {"six labels", phishing::check_subdomain_spam, "a.b.c.d.e.com", 15},
      {"brand in a subdomain", phishing::check_subdomain_spam, "paypal.secure.example.com", 40},
      {"two brands in one label", phishing::check_subdomain_spam, "paypal-apple.example.com", 80},
      // Only labels left of the last two count.
      {"brand in the registered name", phishing::check_subdomain_spam, "www.paypal.com", 0},
      {"cyrillic a in a latin label", phishing::check_homograph, "p\u0430ypal.com", 70},
      {"non-ascii without look-alike", phishing::check_homograph, "\u00fc\u00f6\u00e4.\u00df\u00fc", 15},
      {"two mixed labels, two look-alikes", phishing::check_homograph, "\u0430b.c\u043e.com", 80},
      {"ascii digits over 30 percent", phishing::check_homograph, "1234.com", 15},
      {"digits at 30 percent", phishing::check_homograph, "123abcdefg", 0},
      {"plain ascii", phishing::check_homograph, "example.com", 0},
      {"one edit from a brand", phishing::check_brand_impersonation, "gooogle.com", 80},
      {"digit for a letter", phishing::check_brand_impersonation, "paypa1.com", 80},
      {"two edits", phishing::check_brand_impersonation, "gooogl.net", 70},
      {"three edits", phishing::check_brand_impersonation, "goooooogle.com", 0},
      {"official name", phishing::check_brand_impersonation, "google.com", 0},
      {"official subdomain", phishing::check_brand_impersonation, "mail.google.com", 0},
      {"legitimate suffix", phishing::check_brand_impersonation, "paypal.de", 0},
      {"second legitimate name", phishing::check_brand_impersonation, "steampowered.com", 0},
      {"near the second name", phishing::check_brand_impersonation, "steampowerd.com", 80},
      // A brand word joined to other words is not within two edits of it.
      {"brand joined by hyphen", phishing::check_brand_impersonation, "paypal-login-help.com", 0},
      // "apple" comes before "paypal": its edit distance decides before paypal's
      // official-subdomain rule is reached.
      {"earlier brand scores first", phishing::check_brand_impersonation, "appie.paypal.com", 80},
      {"later official subdomain", phishing::check_brand_impersonation, "login.paypal.com", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.scorer(c.domain), c.score) << c.name;
}

// check_domain_reputation lower-cases its input; an exact blocklist hit scores 80, and the
// wildcard entry scores 70 when its text without asterisks is a substring of the domain, which the
// shorter fifth name lacks.
TEST(PhishingScoreTest, ReputationMatchesEntriesAndWildcardText) {
  PhishingEngine engine;
  EXPECT_EQ(engine.check_domain_reputation("paypal-verify.com"), 80u);
  EXPECT_EQ(engine.check_domain_reputation("PAYPAL-VERIFY.COM"), 80u);
  // The wildcard entry's text without asterisks occurs inside the domain.
  EXPECT_EQ(engine.check_domain_reputation("secure-paypal.xyz"), 70u);
  EXPECT_EQ(engine.check_domain_reputation("paypal.xyz"), 70u);
  EXPECT_EQ(engine.check_domain_reputation("paypal.xy"), 0u);
  EXPECT_EQ(engine.check_domain_reputation("example.com"), 0u);
  // Clearing the blocklist removes the wildcard match too, since the wildcard entry lives in that
  // same set.
  engine.blocklist.clear();
  EXPECT_EQ(engine.check_domain_reputation("secure-paypal.xyz"), 0u);
}

// The built-in blocklist holds 210 lower-case entries with exactly one dot each, one of them a
// wildcard and none also allowlisted; the TLD tally sums to 210. Of the 37 allowlist entries, 22
// have a single dot and 15 have more. Editing either table means updating these counts.
TEST(PhishingEngineTest, BuiltInTablesHaveTheirShape) {
  const PhishingEngine engine;
  EXPECT_EQ(engine.blocklist.size(), 210u);
  EXPECT_EQ(engine.allowlist.size(), 37u);
  EXPECT_TRUE(engine.domain_ages.empty());
  EXPECT_EQ(engine.stats, PhishingStats{});
  std::map<std::string, int> tlds;
  int wildcards = 0;
  for (const auto& entry : engine.blocklist) {
    EXPECT_EQ(entry, kelvanor::common::text::to_lower_unicode(entry));
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '.'), 1) << entry;
    // With exactly one dot, the text after it is the whole TLD.
    tlds[entry.substr(entry.find('.') + 1)]++;
    if (entry.find('*') != std::string::npos) ++wildcards;
    EXPECT_FALSE(engine.allowlist.contains(entry)) << entry;
  }
  EXPECT_EQ(wildcards, 1);
  EXPECT_EQ(tlds, (std::map<std::string, int>{
                      {"com", 178}, {"net", 16}, {"xyz", 6}, {"top", 3}, {"org", 3}, {"gq", 1}, {"ml", 1}, {"cf", 1}, {"tk", 1}}));
  int two_labels = 0;
  for (const auto& entry : engine.allowlist) {
    if (std::count(entry.begin(), entry.end(), '.') == 1) ++two_labels;
  }
  EXPECT_EQ(two_labels, 22);
}

// check_url maps the summed score to a band: 20 and 25 stay Safe, 30 and 50 are Suspicious, 60 and
// 80 are Dangerous with a "Suspicious domain" message, and 90 or more is Blocked with a "Phishing
// domain" message. A blocklisted host is Blocked with its own message and an allowlisted one is
// Safe outright.
TEST(PhishingEngineTest, CheckUrlMapsSumsToBands) {
  struct Case {
    std::string url;
    PhishingVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"https://example.com", PhishingVerdict::Safe()},
      {"http://example.com", PhishingVerdict::Safe()},  // 25
      // 10 for the top-level domain and 20 for more than 200 bytes.
      {url_of_length("https://example.xyz", 200), PhishingVerdict::Safe()},  // 20
      {url_of_length("https://example.xyz", 201), PhishingVerdict::Suspicious(30)},
      {"https://user@example.com", PhishingVerdict::Suspicious(50)},
      {"https://user@ex.com/%41%42", PhishingVerdict::Dangerous("Suspicious domain 'ex.com' (score=60)")},
      {"https://gooogle.com", PhishingVerdict::Dangerous("Suspicious domain 'gooogle.com' (score=80)")},
      {"https://gooogle.xyz", PhishingVerdict::Blocked("Phishing domain 'gooogle.xyz' (score=90)")},
      // 25 + 80 + 10 + 20 = 135 is shown as 100.
      {url_of_length("http://gooogle.xyz", 201), PhishingVerdict::Blocked("Phishing domain 'gooogle.xyz' (score=100)")},
      {"https://PayPal-Verify.com/login", PhishingVerdict::Blocked("Domain 'paypal-verify.com' is in phishing blocklist")},
      {"http://www.google.com/", PhishingVerdict::Safe()},  // allowlisted: the missing https costs nothing
  };
  for (const auto& c : cases) {
    // A fresh engine per case keeps earlier cases' counters out of the result.
    PhishingEngine engine;
    EXPECT_EQ(engine.check_url(c.url), c.verdict) << c.url << " -> " << engine.check_url(c.url).debug();
  }
}

// An empty host returns Safe without being counted, so the counters stay zero until a real host
// arrives. Allowlisted, scored and blocklisted URLs are all counted; the three fields advance as
// pinned after five URLs and again after one blocked page, which check_page_content counts like a
// URL.
TEST(PhishingEngineTest, CountersFollowEachKindOfOutcome) {
  PhishingEngine engine;
  EXPECT_EQ(engine.check_url(""), PhishingVerdict::Safe());
  EXPECT_EQ(engine.check_url("https:///path"), PhishingVerdict::Safe());
  EXPECT_EQ(engine.stats, PhishingStats{});  // an empty host is not counted
  (void)engine.check_url("https://google.com");         // allowlisted
  (void)engine.check_url("https://example.com");        // scored, safe
  (void)engine.check_url("https://user@example.com");   // scored, suspicious
  (void)engine.check_url("https://gooogle.xyz");        // scored, blocked by score
  (void)engine.check_url("https://paypal-verify.com");  // blocklisted
  EXPECT_EQ(engine.stats, (PhishingStats{5, 2, 1}));
  (void)engine.check_page_content("<form action=\"https://evil.test/x\"><input type=password>");  // 90: blocked
  EXPECT_EQ(engine.stats, (PhishingStats{6, 3, 2}));
}

// Blocklist lookup comes first in check_url and check_domain, so an added entry overrides an
// allowlisted host. analyze_url then lists only the 80-point reputation signal, since the https
// scheme adds nothing and the official name scores no impersonation.
TEST(PhishingEngineTest, BlocklistWinsOverAllowlist) {
  PhishingEngine engine;
  engine.blocklist.insert("google.com");
  EXPECT_EQ(engine.check_url("https://google.com"), PhishingVerdict::Blocked("Domain 'google.com' is in phishing blocklist"));
  EXPECT_EQ(engine.check_domain("google.com"), PhishingVerdict::Blocked("Domain 'google.com' is in phishing blocklist"));
  const auto check = engine.analyze_url("https://google.com");
  ASSERT_EQ(check.checks.size(), 1u);
  EXPECT_EQ(check.checks[0], (PhishingSignal{PhishingCheckType::DomainReputation, phishing::Severity::High,
                                             "Domain reputation risk: +80", 80}));
}

// check_domain trims surrounding whitespace, tabs included, and lower-cases before any lookup; an
// empty domain is Safe and uncounted. Only domain scorers run, so a bare name pays no SSL score,
// and the wildcard-matching name reaches 80 from 70 for reputation plus 10 for its TLD. Five
// non-empty domains are counted.
TEST(PhishingEngineTest, CheckDomainTrimsLowerCasesAndSkipsUrlChecks) {
  PhishingEngine engine;
  EXPECT_EQ(engine.check_domain(""), PhishingVerdict::Safe());
  EXPECT_EQ(engine.stats.total_checks, 0u);
  EXPECT_EQ(engine.check_domain("  PayPal-Verify.COM \t"),
            PhishingVerdict::Blocked("Domain 'paypal-verify.com' is in phishing blocklist"));
  EXPECT_EQ(engine.check_domain("WWW.GOOGLE.COM"), PhishingVerdict::Safe());
  // No SSL score: a bare domain has no scheme.
  EXPECT_EQ(engine.check_domain("example.com"), PhishingVerdict::Safe());
  EXPECT_EQ(engine.check_domain("gooogle.com"), PhishingVerdict::Dangerous("Suspicious domain 'gooogle.com' (score=80)"));
  EXPECT_EQ(engine.check_domain("secure-paypal.xyz"), PhishingVerdict::Dangerous("Suspicious domain 'secure-paypal.xyz' (score=80)"));
  EXPECT_EQ(engine.stats, (PhishingStats{5, 2, 1}));
}

// analyze_url returns each non-zero score as a signal in a fixed order, beginning brand
// impersonation, SSL, TLD, long URL, subdomain spam, with homograph before URL structure, and
// reports the https and certificate state beside the host. Severity comes with each check rather
// than the score alone: 30 is High for URL structure but Medium for domain age.
TEST(PhishingEngineTest, AnalyzeUrlItemisesEveryScoringCheckInOrder) {
  PhishingEngine engine;
  auto plain = engine.analyze_url("http://example.com");
  EXPECT_EQ(plain.url, "http://example.com");
  EXPECT_EQ(plain.domain, "example.com");
  EXPECT_FALSE(plain.is_https);
  EXPECT_FALSE(plain.has_valid_cert);
  EXPECT_EQ(plain.domain_age_days, std::nullopt);
  EXPECT_EQ(plain.checks, (std::vector<PhishingSignal>{
                              {PhishingCheckType::SslValidation, phishing::Severity::Medium, "SSL validation issue: +25", 25}}));

  // The 120-byte URL fires several checks at once: plain http with "selfsigned" gives 65, the TLD
  // 10, passing 100 bytes 10, a label one edit from a brand 80, and six labels plus a brand word
  // left of the last two give 15 + 40 = 55.
  const std::string url = url_of_length("http://paypal.secure.gooogle.selfsigned.a.xyz", 120);
  auto busy = engine.analyze_url(url);
  EXPECT_EQ(busy.checks, (std::vector<PhishingSignal>{
                             {PhishingCheckType::BrandImpersonation, phishing::Severity::High,
                              "Brand impersonation detected: +80", 80},
                             {PhishingCheckType::SslValidation, phishing::Severity::High, "SSL validation issue: +65", 65},
                             {PhishingCheckType::SuspiciousTld, phishing::Severity::Low, "Suspicious TLD: +10", 10},
                             {PhishingCheckType::LongUrl, phishing::Severity::Low, "Long URL: +10", 10},
                             {PhishingCheckType::SubdomainSpam, phishing::Severity::High, "Subdomain spam: +55", 55},
                         }));

  auto structure = engine.analyze_url("https://1.2.3.4");
  ASSERT_EQ(structure.checks.size(), 2u);
  EXPECT_EQ(structure.checks[0].check_type, PhishingCheckType::HomographAttack);  // digits
  EXPECT_EQ(structure.checks[1], (PhishingSignal{PhishingCheckType::UrlStructure, phishing::Severity::High,
                                                 "Suspicious URL structure: +30", 30}));
  // Two escapes in 21 bytes exceed five percent, leaving a lone 10-point Low structure signal.
  EXPECT_EQ(engine.analyze_url("https://ex.com/%41%42").checks,
            (std::vector<PhishingSignal>{
                {PhishingCheckType::UrlStructure, phishing::Severity::Low, "Suspicious URL structure: +10", 10}}));

  // A known young domain adds the age signal; an older one only reports its age.
  engine.domain_ages = {{"young.com", 3}, {"old.com", 400}};
  // The age lookup keys on the lower-cased host, so the mixed-case URL still finds its entry.
  auto young = engine.analyze_url("https://Young.com/");
  EXPECT_EQ(young.domain_age_days, 3u);
  EXPECT_EQ(young.checks, (std::vector<PhishingSignal>{
                              {PhishingCheckType::WhoisAge, phishing::Severity::Medium, "Domain recently registered: +30", 30}}));
  auto old = engine.analyze_url("https://old.com/");
  EXPECT_EQ(old.domain_age_days, 400u);
  EXPECT_TRUE(old.checks.empty());
  // analyze_url leaves stats at zero; counting happens in check_url, check_domain and
  // check_page_content.
  EXPECT_EQ(engine.stats, PhishingStats{});
}

// check_page_content adds its signs independently and matches case-insensitively: 40 for a form
// tag with a password field, 50 more when the form action names an external host, 25 for several
// brand names beside a password field, and 40 together for an external iframe and eval with
// fromCharCode. Its bands match check_url and its descriptions are joined with "; ".
TEST(PhishingEngineTest, PageContentAddsIndependentSigns) {
  struct Case {
    std::string name, page;
    PhishingVerdict verdict;
  };
  const std::string password = "<input type=\"password\" name=pw>";
  // A password field without a form tag gives no login sign, so two brand names alone reach only
  // 25 and stay Safe, and an external action without a password field adds nothing. The action
  // host is lower-cased with its port dropped, either quote style is read, and neither a relative
  // path nor an IP address counts as external. The last case sums to 155 and shows as 100.
  const std::vector<Case> cases = {
      {"no form", "<p>hello</p>", PhishingVerdict::Safe()},
      {"form without password", "<form action=\"https://evil.test/\"><input type=text></form>", PhishingVerdict::Safe()},
      {"relative action", "<FORM ACTION=\"/login\">" + password, PhishingVerdict::Suspicious(40)},
      {"post without action", "<form method=post><input name=password>", PhishingVerdict::Suspicious(40)},
      {"external action", "<form action=\"https://Evil.Example/steal\">" + password,
       PhishingVerdict::Blocked("Phishing page content (score=90): Login form with password field detected; "
                                "Form action points to external domain: evil.example")},
      {"single-quoted action", "<form action='http://evil.example:8080/x'>" + password,
       PhishingVerdict::Blocked("Phishing page content (score=90): Login form with password field detected; "
                                "Form action points to external domain: evil.example")},
      {"ip action", "<form action=\"http://10.0.0.1/x\">" + password, PhishingVerdict::Suspicious(40)},
      {"brands with password", "PayPal and Apple " + password, PhishingVerdict::Safe()},  // 25
      {"brands, iframe, script",
       "PayPal and Apple " + password + "<iframe src=\"https://x.test\"></iframe><script>eval(String.fromCharCode(1))",
       PhishingVerdict::Dangerous("Suspicious page content (score=65): Multiple brand names on page with password field; "
                                  "Iframe with external source detected; Obfuscated JavaScript detected")},
      {"everything", "<form action=\"https://evil.example\">google github " + password +
                         "<iframe src=\"http://a\">eval(fromcharcode",
       PhishingVerdict::Blocked("Phishing page content (score=100): Login form with password field detected; "
                                "Form action points to external domain: evil.example; Multiple brand names on page "
                                "with password field; Iframe with external source detected; Obfuscated JavaScript detected")},
  };
  for (const auto& c : cases) {
    PhishingEngine engine;
    EXPECT_EQ(engine.check_page_content(c.page), c.verdict) << c.name << ": " << engine.check_page_content(c.page).debug();
  }
}

// load_phishfeed trims each line, carriage returns included, lower-cases it, skips blank lines and
// '#' comments even when indented, and reads a final line without a newline. The returned count
// includes the repeated line, giving 4, while the set grows by only 3 distinct names, from 210 to
// 213.
TEST(PhishingEngineTest, FeedAddsTrimmedLowerCasedLines) {
  kelvanor::testing::TempDir dir;
  PhishingEngine engine;
  const auto feed = dir.write("feed.txt", "# a comment\n\n  Evil-Login.COM \r\nsecond.test\r\n   # indented comment\nsecond.test\nlast.test");
  auto added = engine.load_phishfeed(feed);
  ASSERT_TRUE(added.has_value()) << added.error().display();
  EXPECT_EQ(*added, 4u);  // a repeated line counts again
  EXPECT_EQ(engine.blocklist.size(), 213u);
  EXPECT_TRUE(engine.blocklist.contains("evil-login.com"));
  EXPECT_TRUE(engine.blocklist.contains("last.test"));
  EXPECT_EQ(engine.check_url("https://EVIL-login.com/"), PhishingVerdict::Blocked("Domain 'evil-login.com' is in phishing blocklist"));

  // value_or(99) turns a failed read into a value the check rejects, so only a real zero passes.
  EXPECT_EQ(engine.load_phishfeed(dir.write("empty.txt", "")).value_or(99), 0u);

  const auto size_before = engine.blocklist.size();
  // The second line carries a byte that makes the whole feed fail with an Io error; the check on
  // "good.test" shows that lines read before it are not kept either.
  auto bad = engine.load_phishfeed(dir.write("latin1.txt", "good.test\nb\xe4" "d.test\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), kelvanor::KelvanorError::Kind::Io);
  EXPECT_EQ(engine.blocklist.size(), size_before);  // nothing of a refused feed is taken
  EXPECT_FALSE(engine.blocklist.contains("good.test"));

  // A missing file and a directory both fail with Io as well.
  auto missing = engine.load_phishfeed(dir / "missing.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), kelvanor::KelvanorError::Kind::Io);
  auto folder = engine.load_phishfeed(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind(), kelvanor::KelvanorError::Kind::Io);
}

// debug() prints the variant name, the number in parentheses for Suspicious, and any message as a
// quoted string with quotes and newlines escaped.
TEST(PhishingVerdictTest, DebugFormQuotesAndEscapesText) {
  EXPECT_EQ(PhishingVerdict::Safe().debug(), "Safe");
  EXPECT_EQ(PhishingVerdict::Suspicious(42).debug(), "Suspicious(42)");
  EXPECT_EQ(PhishingVerdict::Dangerous("a \"b\"\n").debug(), "Dangerous(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(PhishingVerdict::Blocked("x").debug(), "Blocked(\"x\")");
}

// The generic JSON writer sorts object keys, prints an absent domain age as null, and tags
// verdicts with Safe as a bare string and each other variant as a one-key object holding its
// value. Each text read back with from_text must equal its verdict, and a whole check survives a
// compact round trip.
TEST(PhishingJsonTest, GenericFormsSortKeysAndTagVerdicts) {
  namespace json = kelvanor::common::json;
  PhishingEngine engine;
  engine.domain_ages["young.com"] = 3;
  // Plain http makes is_https and has_valid_cert false, and the 3-day age adds its signal after
  // the SSL one.
  const auto check = engine.analyze_url("http://young.com");
  EXPECT_EQ(json::dump(json::to_tree(check).value()),
            R"({"checks":[{"check_type":"SslValidation","description":"SSL validation issue: +25","score":25,"severity":"Medium"},)"
            R"({"check_type":"WhoisAge","description":"Domain recently registered: +30","score":30,"severity":"Medium"}],)"
            R"("domain":"young.com","domain_age_days":3,"has_valid_cert":false,"is_https":false,"url":"http://young.com"})");
  EXPECT_EQ(json::dump(json::to_tree(PhishingEngine().analyze_url("https://example.com")).value()),
            R"({"checks":[],"domain":"example.com","domain_age_days":null,"has_valid_cert":true,"is_https":true,"url":"https://example.com"})");

  const std::vector<std::pair<PhishingVerdict, std::string>> verdicts = {
      {PhishingVerdict::Safe(), R"("Safe")"},
      {PhishingVerdict::Suspicious(35), R"({"Suspicious":35})"},
      {PhishingVerdict::Dangerous("d"), R"({"Dangerous":"d"})"},
      {PhishingVerdict::Blocked("b \"q\""), R"({"Blocked":"b \"q\""})"},
  };
  for (const auto& [verdict, text] : verdicts) {
    EXPECT_EQ(json::dump(json::to_tree(verdict).value()), text);
    EXPECT_EQ(json::to_compact(verdict).value(), text);
    auto back = json::from_text<PhishingVerdict>(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, verdict);
  }
  auto round = json::from_text<phishing::PhishingCheck>(json::to_compact(check).value());
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, check);
}

// Readers reject an unknown variant name, a bare name for a variant that needs a value, a value of
// the wrong type, an object with more than one key and a non-enum value. Messages are compared by
// prefix only, so any text after it is not pinned; an unknown check type inside a signal is
// refused the same way.
TEST(PhishingJsonTest, ReadersRefuseWhatIsNotTheirForm) {
  namespace json = kelvanor::common::json;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Unsafe")", "unknown variant `Unsafe`"},
      {R"("Blocked")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Suspicious":"high"})", "invalid type: string \"high\", expected u32"},
      {R"({"Blocked":1})", "invalid type: integer `1`, expected a string"},
      {R"({"Safe":null,"Blocked":"x"})", "invalid value: map, expected map with a single key"},
      {R"(7)", "invalid type: integer `7`, expected enum PhishingVerdict"},
  };
  for (const auto& [text, message] : cases) {
    auto read = json::from_text<PhishingVerdict>(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_TRUE(read.error().message().starts_with(message)) << text << ": " << read.error().message();
  }
  auto signal = json::from_text<PhishingSignal>(R"({"check_type":"Phone","severity":"High","description":"x","score":1})");
  ASSERT_FALSE(signal.has_value());
  EXPECT_TRUE(signal.error().message().starts_with("unknown variant `Phone`")) << signal.error().message();
}

}  // namespace
