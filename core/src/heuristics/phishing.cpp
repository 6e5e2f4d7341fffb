/*
 * Scores URLs, domains and page HTML for phishing. check_url and check_domain first consult the
 * blocklist, which gives Blocked, and then the allowlist, which gives Safe. Otherwise they add up
 * independent scorers, with scheme, structure and length counted only for a URL, and verdict_for
 * turns the sum into a verdict. analyze_url runs the same scorers but reports each nonzero score
 * as a separate check and leaves stats alone. check_page_content scores HTML with substring tests
 * on lower-cased text. The non-const methods change the stats counters, and load_phishfeed adds a
 * file's lines to the same blocklist.
 */
#include "heuristics/phishing.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"

namespace kelvanor::heuristics::phishing {
namespace {

namespace files = platform::files;
using common::text::to_lower_unicode;

// Two-label names that pair a bank, payment, exchange, wallet, mail, social, gaming or
// technology brand with a lure word, plus one pattern whose text without asterisks
// ("paypal.xyz") is searched inside a domain.
constexpr std::array<std::string_view, 210> kBlocklist = {
    "paypal-verify.com", "santander-verify.com", "trustwallet-verify.com", "instagram-verify.com",
    "roblox-verify.com", "amazon-verify.com", "wellsfargo-login.com", "cashapp-login.com",
    "blockchain-login.com", "linkedin-login.com", "apple-login.com", "dropbox-login.com",
    "citibank-account.com", "binance-account.com", "gmail-account.com", "telegram-account.com",
    "microsoft-account.com", "github-account.com", "barclays-secure.com", "metamask-secure.com",
    "facebook-secure.com", "steam-secure.com", "google-secure.com", "chase-alert.com", "venmo-alert.com",
    "ledger-alert.com", "twitter-alert.com", "epicgames-alert.com", "netflix-alert.com",
    "bankofamerica-update.com", "coinbase-update.com", "outlook-update.com", "whatsapp-update.com",
    "icloud-update.com", "adobe-update.com", "hsbc-signin.com", "kraken-signin.com", "yahoo-signin.com",
    "discord-signin.com", "office365-signin.com", "paypal-support.com", "santander-support.com",
    "trustwallet-support.com", "instagram-support.com", "roblox-support.com", "amazon-support.com",
    "wellsfargo-wallet.com", "cashapp-wallet.com", "blockchain-wallet.com", "linkedin-wallet.com",
    "apple-wallet.com", "dropbox-wallet.com", "citibank-confirm.com", "binance-confirm.com",
    "gmail-confirm.com", "telegram-confirm.com", "microsoft-confirm.com", "github-confirm.com",
    "barclays-verify.com", "metamask-verify.com", "facebook-verify.com", "steam-verify.com",
    "google-verify.com", "chase-login.com", "venmo-login.com", "ledger-login.com", "twitter-login.com",
    "epicgames-login.com", "netflix-login.com", "bankofamerica-account.com", "coinbase-account.com",
    "outlook-account.com", "whatsapp-account.com", "icloud-account.com", "adobe-account.com",
    "hsbc-secure.com", "kraken-secure.com", "yahoo-secure.com", "discord-secure.com", "office365-secure.com",
    "paypal-alert.com", "santander-alert.com", "trustwallet-alert.com", "instagram-alert.com",
    "roblox-alert.com", "amazon-alert.com", "wellsfargo-update.com", "cashapp-update.com",
    "blockchain-update.com", "linkedin-update.com", "apple-update.com", "dropbox-update.com",
    "citibank-signin.com", "binance-signin.com", "gmail-signin.com", "telegram-signin.com",
    "microsoft-signin.com", "github-signin.com", "barclays-support.com", "metamask-support.com",
    "facebook-support.com", "steam-support.com", "google-support.com", "chase-wallet.com", "venmo-wallet.com",
    "ledger-wallet.com", "twitter-wallet.com", "epicgames-wallet.com", "netflix-wallet.com",
    "bankofamerica-confirm.com", "coinbase-confirm.com", "outlook-confirm.com", "whatsapp-confirm.com",
    "icloud-confirm.com", "adobe-confirm.com", "hsbc-verify.com", "kraken-verify.com", "yahoo-verify.com",
    "discord-verify.com", "office365-verify.com", "paypal-login.com", "santander-login.com",
    "trustwallet-login.com", "instagram-login.com", "roblox-login.com", "amazon-login.com",
    "wellsfargo-account.com", "cashapp-account.com", "blockchain-account.com", "linkedin-account.com",
    "apple-account.com", "dropbox-account.com", "citibank-secure.com", "binance-secure.com",
    "gmail-secure.com", "telegram-secure.com", "microsoft-secure.com", "github-secure.com",
    "barclays-alert.com", "metamask-alert.com", "facebook-alert.com", "steam-alert.com", "google-alert.com",
    "chase-update.com", "venmo-update.com", "ledger-update.com", "twitter-update.com", "epicgames-update.com",
    "netflix-update.com", "bankofamerica-signin.com", "coinbase-signin.com", "outlook-signin.com",
    "whatsapp-signin.com", "icloud-signin.com", "adobe-signin.com", "hsbc-support.com", "kraken-support.com",
    "yahoo-support.com", "discord-support.com", "office365-support.com", "paypal-wallet.com",
    "santander-wallet.com", "trustwallet-wallet.com", "instagram-wallet.com", "roblox-wallet.com",
    "amazon-wallet.com", "wellsfargo-confirm.com", "cashapp-confirm.com", "blockchain-confirm.com",
    "linkedin-confirm.com", "apple-confirm.com", "dropbox-confirm.com", "citibank-verify.com",
    "binance-verify.com", "gmail-verify.com", "telegram-verify.com", "microsoft-verify.com",
    "github-verify.com", "barclays-login.net", "metamask-login.net", "facebook-login.net", "steam-login.net",
    "google-login.net", "chase-account.net", "venmo-account.net", "ledger-account.net", "twitter-account.net",
    "epicgames-account.net", "netflix-account.net", "bankofamerica-secure.net", "coinbase-secure.net",
    "outlook-secure.net", "whatsapp-secure.net", "icloud-secure.net", "adobe-secure.xyz", "hsbc-alert.xyz",
    "kraken-alert.xyz", "yahoo-alert.xyz", "discord-alert.xyz", "office365-alert.top", "paypal-update.top",
    "santander-update.top", "trustwallet-update.org", "instagram-update.org", "roblox-update.org",
    "amazon-update.gq", "wellsfargo-signin.ml", "cashapp-signin.cf", "blockchain-signin.tk", "*paypal*.xyz",
};

// The official domains of the brands below and of a few services of the same companies,
// with their "www" names and some account, mail and document hosts.
constexpr std::array<std::string_view, 37> kAllowlist = {
    "google.com", "apple.com", "microsoft.com", "paypal.com", "amazon.com", "netflix.com", "facebook.com",
    "instagram.com", "whatsapp.com", "telegram.org", "steampowered.com", "github.com", "linkedin.com",
    "twitter.com", "discord.com", "dropbox.com", "adobe.com", "youtube.com", "gmail.com", "icloud.com",
    "outlook.com", "live.com", "www.google.com", "accounts.google.com", "mail.google.com", "docs.google.com",
    "www.apple.com", "appleid.apple.com", "www.microsoft.com", "login.live.com", "www.paypal.com",
    "www.amazon.com", "www.netflix.com", "www.facebook.com", "www.instagram.com", "web.whatsapp.com",
    "www.linkedin.com",
};

// The brand table, in the order the brand and page checks visit it.
constexpr std::array<std::string_view, 17> kBrandWords = {
    "google", "apple", "microsoft", "paypal", "amazon", "netflix", "facebook", "instagram", "whatsapp",
    "telegram", "steam", "github", "linkedin", "twitter", "discord", "dropbox", "adobe"};
constexpr std::array<std::string_view, 2> kSteamNames = {"steam", "steampowered"};

// The legitimate names of a brand: its word, and for steam also steampowered.
std::span<const std::string_view> legitimate_names(size_t brand) {
  // One brand word has a second legitimate name. Every other brand gets a one-element view of its
  // own table entry, which stays valid because the table is static.
  if (kBrandWords[brand] == "steam") return kSteamNames;
  return std::span<const std::string_view>(&kBrandWords[brand], 1);
}

// A domain that is a brand name followed directly by one of these suffixes, with nothing between,
// is treated as the brand's own domain in check_brand_impersonation.
constexpr std::array<std::string_view, 16> kLegitimateSuffixes = {
    ".com", ".org", ".net", ".io", ".co", ".uk", ".de", ".fr", ".jp", ".ru", ".br", ".it", ".es", ".ca", ".in", ".au"};

// Compared with the last label of the domain only, without its dot.
constexpr std::array<std::string_view, 24> kSuspiciousTlds = {
    "xyz", "top", "gq",    "ml",     "cf",   "tk",   "click",   "work",   "download", "review", "loan", "date",
    "men", "win", "bid",   "trade",  "webcam", "rest", "cruises", "racing", "science", "party",  "kim",  "xxx"};

// Characters that imitate a Latin letter; only the imitation is searched.
constexpr std::array<char32_t, 16> kLookAlikes = {
    U'\u0430', U'\u0435', U'\u043E', U'\u0441', U'\u0440', U'\u0445', U'\u0443', U'\u0456',
    U'\u043A', U'\u043C', U'\u0442', U'4',      U'3',      U'0',      U'1',      U'5'};

// 256 MiB: the most load_phishfeed reads from a feed file.
constexpr uint64_t kFeedByteLimit = uint64_t{256} << 20;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Splits at every dot and keeps empty parts: "a..b" gives three parts, "a." gives "a" and "", and
// "" gives one empty part. This is why "1.2.3.4." fails the four-part test in is_ip_address.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The code points of a text; an invalid sequence reads as one U+FFFD.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out.push_back(platform::utf8::next_code_point(text, i).value_or(U'\uFFFD'));
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// When c is absent, find returns npos and substr keeps the whole text.
std::string_view before_first(std::string_view text, char c) { return text.substr(0, text.find(c)); }

// Yields an empty view when the marker is missing, so a later search in the result finds nothing.
std::string_view after_first(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  return at == std::string_view::npos ? std::string_view{} : text.substr(at + marker.size());
}

// "%" followed by two hexadecimal digits, either case.
size_t count_percent_escapes(std::string_view url) {
  size_t count = 0;
  // The bound i + 2 < size keeps both digit reads in range, so a "%4" at the very end is not
  // counted. Example: "a%2Fb%zz" counts one escape.
  for (size_t i = 0; i + 2 < url.size(); ++i) {
    if (url[i] == '%' && common::ascii::is_hex_digit(url[i + 1]) && common::ascii::is_hex_digit(url[i + 2])) ++count;
  }
  return count;
}

bool has_self_signed_marker(std::string_view url) { return contains(url, "self-signed") || contains(url, "selfsigned"); }

}  // namespace

std::string_view to_string(Severity severity) {
  static constexpr std::array<std::string_view, 5> kNames = {"Info", "Low", "Medium", "High", "Critical"};
  // Indexed by the enum's underlying value, so this array's order must match the enum's. The two
  // to_string functions below work the same way.
  return kNames[static_cast<size_t>(severity)];
}

std::string_view to_string(PhishingCheckType type) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "DomainReputation", "HomographAttack", "BrandImpersonation", "SslValidation", "UrlStructure",
      "LoginForm",        "WhoisAge",        "SuspiciousTld",      "LongUrl",       "SubdomainSpam"};
  return kNames[static_cast<size_t>(type)];
}

std::string_view to_string(PhishingVerdict::Kind kind) {
  static constexpr std::array<std::string_view, 4> kNames = {"Safe", "Suspicious", "Dangerous", "Blocked"};
  return kNames[static_cast<size_t>(kind)];
}

// Suspicious shows its score, as "Suspicious(45)", while Dangerous and Blocked show their quoted
// text.
std::string PhishingVerdict::debug() const {
  switch (kind_) {
    case Kind::Safe: return "Safe";
    case Kind::Suspicious: return fmt::format("Suspicious({})", score_);
    case Kind::Dangerous:
    case Kind::Blocked: return fmt::format("{}({})", to_string(kind_), common::error::debug_quote(text_));
  }
  return {};
}

ExtractedDomain extract_domain(std::string_view url) {
  std::string_view rest = url;
  if (const size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    rest = url.substr(scheme_end + 3);
    if (const size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  }
  std::string_view host = before_first(rest, '/');
  host = before_first(host, '?');
  host = before_first(host, '#');
  host = before_first(host, ':');
  const size_t slash = rest.find('/');
  return {to_lower_unicode(host), std::string(slash == std::string_view::npos ? std::string_view{} : rest.substr(slash))};
}

bool is_ip_address(std::string_view host) {
  const auto parts = split_dots(host);
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(),
                     [](std::string_view part) { return common::ascii::parse_decimal(part, 255).has_value(); });
}

// Edit distance counted in code points, not bytes, so a replaced non-ASCII letter costs one edit.
// Example: "kitten" and "sitting" give 3. The swap makes b the shorter text, so the two rolling
// rows are only its length plus one.
size_t levenshtein_distance(std::string_view a_text, std::string_view b_text) {
  std::u32string a = code_points(a_text);
  std::u32string b = code_points(b_text);
  if (a.size() < b.size()) std::swap(a, b);
  if (b.empty()) return a.size();
  std::vector<size_t> previous(b.size() + 1);
  std::vector<size_t> current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    // After the swap, `previous` holds the row just finished, which is why the result is read from
    // it.
    std::swap(previous, current);
  }
  return previous[b.size()];
}

uint32_t PhishingEngine::check_domain_reputation(std::string_view domain) const {
  if (blocklist.empty()) return 0;
  const std::string lower = to_lower_unicode(domain);
  // An exact lower-cased match gives 80. check_url and check_domain have already returned Blocked
  // for exact hits, so there only wildcard entries can score; analyze_url does show this 80.
  if (blocklist.contains(lower)) return 80;
  for (const auto& entry : blocklist) {
    if (!contains(entry, "*")) continue;
    std::string pattern = entry;
    // An entry containing '*', including one loaded from a feed, matches as a substring anywhere
    // once its asterisks are removed. The first matching entry gives 70.
    std::erase(pattern, '*');
    if (contains(lower, pattern)) return 70;
  }
  return 0;
}

uint32_t check_homograph(std::string_view domain_text) {
  const std::string domain = to_lower_unicode(domain_text);
  uint32_t score = 0;
  // Only a non-ASCII domain enters here. Each label that mixes ASCII and non-ASCII bytes adds 50,
  // and each distinct look-alike character present adds 20. A non-ASCII domain with neither still
  // gets 15.
  if (!is_ascii(domain)) {
    for (const std::string_view label : split_dots(domain)) {
      const bool has_ascii =
          std::any_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (has_ascii && !is_ascii(label)) score += 50;
    }
    const std::u32string points = code_points(domain);
    for (const char32_t look_alike : kLookAlikes) {
      if (points.find(look_alike) != std::u32string::npos) score += 20;
    }
    if (score == 0) score = 15;
  }
  const auto digits = std::count_if(domain.begin(), domain.end(), [](char c) { return common::ascii::is_digit(c); });
  // digits / length > 0.3, without floating point.
  if (!domain.empty() && static_cast<size_t>(digits) * 10 > domain.size() * 3) score += 15;
  // The sum is capped at 80.
  return std::min<uint32_t>(score, 80);
}

// Brands are visited in table order, and the first brand that decides ends the search. A brand
// returns 0 when the domain is one of its own names. Otherwise a label at edit distance 1 or 2
// from its name returns 90 - 10 × distance, that is 80 or 70. A distance of 0 or 3 or more moves
// on to the next brand.
uint32_t check_brand_impersonation(std::string_view domain_text) {
  const std::string domain = to_lower_unicode(domain_text);
  const std::string_view first_label = before_first(domain, '.');
  const auto labels = split_dots(domain);
  const auto score_for = [](size_t distance) -> std::optional<uint32_t> {
    if (distance == 1 || distance == 2) return 90 - 10 * static_cast<uint32_t>(distance);
    return std::nullopt;
  };
  for (size_t brand = 0; brand < kBrandWords.size(); ++brand) {
    const auto names = legitimate_names(brand);
    for (const std::string_view name : names) {
      if (first_label == name) return 0;
      // The domain is cleared when it contains a dot directly followed by the name anywhere, as in
      // a host under the brand's domain.
      if (contains(domain, fmt::format(".{}", name))) return 0;
    }
    for (const std::string_view name : names) {
      for (const std::string_view suffix : kLegitimateSuffixes) {
        // The domain is exactly a name plus one listed suffix, such as the word followed by ".de".
        if (domain.size() == name.size() + suffix.size() && domain.starts_with(name) && domain.ends_with(suffix)) return 0;
      }
    }
    for (const std::string_view label : labels) {
      for (const std::string_view name : names) {
        if (label == name) continue;
        if (auto score = score_for(levenshtein_distance(label, name))) return *score;
        // The brand word itself is tested as well, which matters only for the brand with a second
        // legitimate name.
        if (auto score = score_for(levenshtein_distance(label, kBrandWords[brand]))) return *score;
      }
    }
  }
  return 0;
}

uint32_t check_ssl(std::string_view url) {
  uint32_t score = url.starts_with("https://") ? 0 : 25;
  if (has_self_signed_marker(url)) score += 40;
  return score;
}

uint32_t check_url_structure(std::string_view url) {
  uint32_t score = 0;
  if (const size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    // User information before the host ("https://bank.com@evil.test/") hides the real host.
    const std::string_view after_scheme = url.substr(scheme_end + 3);
    // Any '@' after the scheme counts, in the path or query too, but only up to a second "://" if
    // one follows.
    if (contains(after_scheme.substr(0, after_scheme.find("://")), "@")) score += 50;
  }
  if (is_ip_address(extract_domain(url).host)) score += 30;
  // Adds 10 when there is more than one escape per 20 characters; a 100-character URL needs at
  // least 6.
  if (!url.empty() && count_percent_escapes(url) * 20 > url.size()) score += 10;
  return score;
}

uint32_t check_suspicious_tld(std::string_view domain_text) {
  const std::string domain = to_lower_unicode(domain_text);
  const auto labels = split_dots(domain);
  // A single-label name has no top-level domain to judge.
  if (labels.size() < 2) return 0;
  const bool listed = std::find(kSuspiciousTlds.begin(), kSuspiciousTlds.end(), labels.back()) != kSuspiciousTlds.end();
  return listed ? 10 : 0;
}

uint32_t check_long_url(std::string_view url) {
  // The thresholds are strict: 101 to 200 characters give 10, 201 to 500 give 20, and over 500
  // give 35.
  if (url.size() > 500) return 35;
  if (url.size() > 200) return 20;
  if (url.size() > 100) return 10;
  return 0;
}

uint32_t check_subdomain_spam(std::string_view domain_text) {
  const std::string domain = to_lower_unicode(domain_text);
  const auto labels = split_dots(domain);
  if (labels.size() < 3) return 0;
  // Six or more labels add 15.
  uint32_t score = labels.size() >= 6 ? 15 : 0;
  // Every label except the last two is checked. Each brand word it contains as a substring adds
  // 40, so one label holding two brand words adds 80. Example: a domain whose first label contains
  // a brand word, with three labels in all, scores 40.
  for (size_t i = 0; i + 2 < labels.size(); ++i) {
    for (const std::string_view word : kBrandWords) {
      if (contains(labels[i], word)) score += 40;
    }
  }
  return score;
}

PhishingEngine::PhishingEngine() {
  // load_phishfeed later adds its entries to this same blocklist set.
  for (const std::string_view name : kBlocklist) blocklist.emplace(name);
  for (const std::string_view name : kAllowlist) allowlist.emplace(name);
}

PhishingVerdict PhishingEngine::verdict_for(const std::string& host, uint32_t sum) {
  // A sum under 30 is Safe and is not counted as a threat. Otherwise the sum is shown capped at
  // 100. Over 80 gives Blocked, over 50 gives Dangerous, and the rest gives Suspicious. Example: a
  // sum of 135 shows as "score=100" and is Blocked; 60 is Dangerous; 30 is Suspicious(30).
  if (sum < 30) return PhishingVerdict::Safe();
  ++stats.threats_detected;
  const uint32_t shown = std::min<uint32_t>(sum, 100);
  if (shown > 80) return PhishingVerdict::Blocked(fmt::format("Phishing domain '{}' (score={})", host, shown));
  if (shown > 50) return PhishingVerdict::Dangerous(fmt::format("Suspicious domain '{}' (score={})", host, shown));
  return PhishingVerdict::Suspicious(shown);
}

PhishingVerdict PhishingEngine::check_url(std::string_view url) {
  const std::string host = extract_domain(url).host;
  // A URL with no host is Safe and is not counted as a check.
  if (host.empty()) return PhishingVerdict::Safe();
  ++stats.total_checks;
  // The blocklist wins over the allowlist: a name listed in both is treated as compromised.
  if (blocklist.contains(host)) {
    ++stats.blocked_count;
    return PhishingVerdict::Blocked(fmt::format("Domain '{}' is in phishing blocklist", host));
  }
  if (allowlist.contains(host)) return PhishingVerdict::Safe();
  const uint32_t sum = check_domain_reputation(host) + check_homograph(host) + check_brand_impersonation(host) +
                       check_ssl(url) + check_url_structure(url) + check_suspicious_tld(host) + check_long_url(url) +
                       check_subdomain_spam(host);
  return verdict_for(host, sum);
}

PhishingVerdict PhishingEngine::check_domain(std::string_view domain_text) {
  if (domain_text.empty()) return PhishingVerdict::Safe();
  const std::string domain = to_lower_unicode(common::text::trim_unicode_white_space(domain_text));
  ++stats.total_checks;
  if (blocklist.contains(domain)) {
    ++stats.blocked_count;
    return PhishingVerdict::Blocked(fmt::format("Domain '{}' is in phishing blocklist", domain));
  }
  if (allowlist.contains(domain)) return PhishingVerdict::Safe();
  const uint32_t sum = check_domain_reputation(domain) + check_homograph(domain) + check_brand_impersonation(domain) +
                       check_suspicious_tld(domain) + check_subdomain_spam(domain);
  return verdict_for(domain, sum);
}

PhishingCheck PhishingEngine::analyze_url(std::string_view url) const {
  PhishingCheck check;
  check.url = std::string(url);
  check.domain = extract_domain(url).host;
  check.is_https = url.starts_with("https://");
  // Only the scheme is looked at; no certificate is examined.
  check.has_valid_cert = check.is_https;
  // An age is known only when domain_ages holds the host. When it is under 30 days, a WhoisAge
  // check worth 30 is added at the end.
  if (const auto age = domain_ages.find(check.domain); age != domain_ages.end()) check.domain_age_days = age->second;

  const std::string& host = check.domain;
  // Zero scores are dropped, so `checks` lists only the rules that fired, each described as "what:
  // +score". This method never consults the lists, so listed hosts go through every scorer too.
  const auto add = [&check](PhishingCheckType type, uint32_t score, Severity severity, std::string_view what) {
    if (score == 0) return;
    check.checks.push_back({type, severity, fmt::format("{}: +{}", what, score), score});
  };
  const uint32_t reputation = check_domain_reputation(host);
  // Severity is High from 50 upward, which includes an exact blocklist hit's 80.
  add(PhishingCheckType::DomainReputation, reputation, reputation >= 50 ? Severity::High : Severity::Medium,
      "Domain reputation risk");
  add(PhishingCheckType::HomographAttack, check_homograph(host), Severity::High, "Homograph attack detected");
  add(PhishingCheckType::BrandImpersonation, check_brand_impersonation(host), Severity::High,
      "Brand impersonation detected");
  add(PhishingCheckType::SslValidation, check_ssl(url), has_self_signed_marker(url) ? Severity::High : Severity::Medium,
      "SSL validation issue");
  const uint32_t structure = check_url_structure(url);
  add(PhishingCheckType::UrlStructure, structure, structure < 30 ? Severity::Low : Severity::High,
      "Suspicious URL structure");
  add(PhishingCheckType::SuspiciousTld, check_suspicious_tld(host), Severity::Low, "Suspicious TLD");
  add(PhishingCheckType::LongUrl, check_long_url(url), Severity::Low, "Long URL");
  const uint32_t subdomains = check_subdomain_spam(host);
  add(PhishingCheckType::SubdomainSpam, subdomains, subdomains >= 40 ? Severity::High : Severity::Medium,
      "Subdomain spam");
  if (check.domain_age_days && *check.domain_age_days < 30) {
    add(PhishingCheckType::WhoisAge, 30, Severity::Medium, "Domain recently registered");
  }
  return check;
}

PhishingVerdict PhishingEngine::check_page_content(std::string_view html) {
  // The page is lower-cased so every test ignores case. The tests are plain substring matches, so
  // an attribute with spaces around '=' is not recognised.
  const std::string page = to_lower_unicode(html);
  uint32_t score = 0;
  std::vector<std::string> reasons;

  const bool password_field = contains(page, "type=password") || contains(page, "name=password") ||
                              contains(page, "type=\"password\"") || contains(page, "name=\"password\"");
  const bool form_submits = contains(page, "action=\"") || contains(page, "action='") ||
                            contains(page, "method=post") || contains(page, "method=\"post\"");
  // All three must hold (a form tag, a password field and a way to submit) for the login-form
  // score of 40.
  if (contains(page, "<form") && password_field && form_submits) {
    score += 40;
    reasons.emplace_back("Login form with password field detected");
    // The action search covers all the text after the first "<form", not only that form. A
    // double-quoted value is tried first, then a single-quoted one.
    const std::string_view form = after_first(page, "<form");
    std::optional<std::string_view> action;
    if (const size_t at = form.find("action=\""); at != std::string_view::npos) {
      const std::string_view value = form.substr(at + 8);
      if (const size_t end = value.find('"'); end != std::string_view::npos) action = value.substr(0, end);
    }
    if (!action) {
      if (const size_t at = form.find("action='"); at != std::string_view::npos) {
        const std::string_view value = form.substr(at + 8);
        if (const size_t end = value.find('\''); end != std::string_view::npos) action = value.substr(0, end);
      }
    }
    if (action) {
      const std::string target = extract_domain(*action).host;
      // A relative action such as "/login" yields an empty host and adds nothing. A host that has
      // a dot and is not a dotted IPv4 address adds 50.
      if (!target.empty() && contains(target, ".") && !is_ip_address(target)) {
        score += 50;
        reasons.push_back(fmt::format("Form action points to external domain: {}", target));
      }
    }
  }
  if (password_field) {
    // Counts distinct brand words found anywhere on the page; two or more add 25.
    const auto brands = std::count_if(kBrandWords.begin(), kBrandWords.end(),
                                      [&page](std::string_view word) { return contains(page, word); });
    if (brands >= 2) {
      score += 25;
      reasons.emplace_back("Multiple brand names on page with password field");
    }
  }
  if (contains(page, "<iframe") && contains(page, "src=\"http")) {
    score += 20;
    reasons.emplace_back("Iframe with external source detected");
  }
  if (contains(page, "eval(") && contains(page, "fromcharcode")) {
    score += 20;
    reasons.emplace_back("Obfuscated JavaScript detected");
  }

  ++stats.total_checks;
  // The cap comes before the thresholds, which match verdict_for's, but here a score-based Blocked
  // also increments blocked_count.
  score = std::min<uint32_t>(score, 100);
  if (score < 30) return PhishingVerdict::Safe();
  ++stats.threats_detected;
  const std::string joined = fmt::format("{}", fmt::join(reasons, "; "));
  if (score > 80) {
    ++stats.blocked_count;
    return PhishingVerdict::Blocked(fmt::format("Phishing page content (score={}): {}", score, joined));
  }
  if (score > 50) return PhishingVerdict::Dangerous(fmt::format("Suspicious page content (score={}): {}", score, joined));
  return PhishingVerdict::Suspicious(score);
}

Result<size_t> PhishingEngine::load_phishfeed(const std::filesystem::path& path) {
  // A feed may be a link that the operator keeps current, so a final link is followed; only
  // a regular file is ever opened, so a FIFO cannot hang the load.
  auto opened = files::open_regular_follow(path);
  if (!opened) return opened.error().to_error(path);
  // Reads at most 256 MiB, with the file's reported size as a hint.
  auto text = files::read_limited(opened->fd.get(), kFeedByteLimit, opened->info.size);
  if (!text) return text.error().to_error(path);
  if (!platform::utf8::is_valid(*text)) {
    // Invalid UTF-8 rejects the whole file before any line is added.
    return KelvanorError::Io(
        common::error::IoError::custom(common::error::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  // Parse first, insert after: a failure above leaves the blocklist as it was.
  size_t accepted = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A final line without a newline is still read, and the following line strips a '\r' so CRLF
    // files work.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string name = to_lower_unicode(common::text::trim_unicode_white_space(line));
    // Blank lines and lines starting with '#' are skipped. `accepted` counts every other line,
    // including a name that was already in the set.
    if (name.empty() || name.starts_with('#')) continue;
    blocklist.insert(name);
    ++accepted;
  }
  return accepted;
}

}  // namespace kelvanor::heuristics::phishing
