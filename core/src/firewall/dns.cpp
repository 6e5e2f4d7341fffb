/*
 * Answers domain-name queries locally without any network request. check_domain normalises the
 * name and consults an LRU cache; on a miss, answer() tries the exact blocklist, then the suffix
 * map built by load_blocklist, then the first-label heuristics. The built-in rows fill the
 * blocklist at construction, and load_blocklist and add_blocklist_entry add to it later; only
 * file-loaded names feed the suffix map. Counters in stats_ are bumped both on cache hits and
 * inside answer(), so each query is counted once. Cached verdicts are never cleared, so a name
 * added after it was queried keeps its cached answer until evicted.
 */
#include "firewall/dns.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"

namespace kelvanor::firewall::dns {
namespace {

namespace files = platform::files;
using common::error::IoError;
using common::error::IoErrorKind;
using common::text::trim_unicode_white_space;

// The third field that marks a row as sinkholed; built-in rows compare it exactly, while loaded
// files compare it after trimming.
constexpr std::string_view kSinkholeWord = "sinkhole";
// The address that make_entry gives every sinkholed entry, and the fallback answer() uses should
// an entry lack one.
constexpr std::string_view kSinkholeAddress = "0.0.0.0";

// Invented names under the reserved ".test" domain, except the suspicious-TLD rows, which
// must sit in the domain their category names.
constexpr std::array<std::string_view, 69> kBuiltinRows = {
    "emotet.c2-relay.test|Emotet C2",
    "trickbot.c2-relay.test|TrickBot C2",
    "cobaltstrike.beacon-gate.test|CobaltStrike Beacon",
    "dridex.panel-host.test|Dridex Panel",
    "qakbot.c2-relay.test|QakBot C2",
    "icedid.bokbot-gate.test|IcedID BokBot",
    "bumblebee.c2-relay.test|BumbleBee C2",
    "remcos.panel-host.test|Remcos RAT Panel",
    "asyncrat.c2-relay.test|AsyncRAT C2",
    "njrat.rat-server.test|NjRAT Server",
    "darkcomet.c2-relay.test|DarkComet C2",
    "nanocore.panel-host.test|NanoCore Panel",
    "agenttesla.panel-host.test|AgentTesla Panel",
    "formbook.c2-relay.test|FormBook C2",
    "redline.stealer-gate.test|RedLine Stealer C2",
    "vidar.stealer-gate.test|Vidar C2",
    "azorult.panel-host.test|Azorult Panel",
    "hawkeye.keylog-drop.test|HawkEye Keylogger",
    "xworm.c2-relay.test|XWorm C2",
    "lokibot.c2-relay.test|LokiBot C2",
    "wannacry.killswitch-probe.test|WannaCry Kill Switch",
    "lockbit.negotiation-portal.test|LockBit Negotiation",
    "revil.payment-portal.test|REvil Payment",
    "alphv.leak-portal.test|BlackCat/ALPHV",
    "darkside.panel-host.test|DarkSide Panel",
    "conti.negotiation-portal.test|Conti Negotiation",
    "hive.leak-portal.test|Hive Leak Site",
    "ryuk.c2-relay.test|Ryuk C2",
    "maze.panel-host.test|Maze Panel",
    "coinhive-miner.test|Coinhive Cryptominer|sinkhole",
    "cryptoloot-miner.test|CryptoLoot Miner|sinkhole",
    "coinnebula-miner.test|CoinNebula Miner|sinkhole",
    "minr-miner.test|Minr Cryptominer|sinkhole",
    "ppoi-miner.test|PPOI Miner|sinkhole",
    "webmine-miner.test|WebMine Miner|sinkhole",
    "coinhive-pool.test|CoinHive Miner|sinkhole",
    "jsecoin-miner.test|JSEcoin Miner|sinkhole",
    "secure-login.fake-bank.test|Phishing: Fake Bank",
    "appleid-verify.account-check.test|Phishing: Apple ID",
    "docs-share.document-login.test|Phishing: Google Docs",
    "office365-signin.mail-verify.test|Phishing: Microsoft 365",
    "paypal-resolution.account-check.test|Phishing: PayPal",
    "amazon-order.account-check.test|Phishing: Amazon",
    "netflix-billing.account-check.test|Phishing: Netflix",
    "instagram-verify.account-check.test|Phishing: Instagram",
    "facebook-security.account-check.test|Phishing: Facebook",
    "steam-trade.gift-claim.test|Phishing: Steam",
    "telegram-login.account-check.test|Phishing: Telegram",
    "whatsapp-web.account-check.test|Phishing: WhatsApp",
    "download.malware-drop.test|Malware Distribution",
    "landing.exploit-kit.test|Exploit Kit Landing",
    "cdn.payload-host.test|Payload Hosting",
    "update.driveby-download.test|Drive-by Download",
    "ads.malvertising-net.test|Malvertising",
    "files.ransom-payload.test|Ransomware Payload",
    "ad-tracker.test|Ad Tracking|sinkhole",
    "analytics-collector.test|Analytics",
    "pixel-tracker.test|Tracking",
    "beacon-tracker.test|Tracking",
    "fingerprint-tracker.test|Tracking",
    "session-tracker.test|Tracking",
    "free-prize-claim.xyz|Suspicious TLD .xyz",
    "cheap-downloads.top|Suspicious TLD .top",
    "remote-job-offer.work|Suspicious TLD .work",
    "win-reward-now.click|Suspicious .click domain",
    "free-streaming.tk|Suspicious .tk domain",
    "crack-tools.ml|Suspicious .ml domain",
    "game-cheats.ga|Suspicious .ga domain",
    "account-unlock.cf|Suspicious .cf domain",
};

// A row cut at its first two "|": at most three fields, a further "|" stays in the third.
std::vector<std::string_view> split_row(std::string_view row) {
  std::vector<std::string_view> fields;
  // Example: "a|b|c|d" gives "a", "b" and "c|d", while "a" alone gives one field, so callers must
  // check the size before reading fields[1].
  for (int cut = 0; cut < 2; ++cut) {
    const size_t bar = row.find('|');
    if (bar == std::string_view::npos) break;
    fields.push_back(row.substr(0, bar));
    row.remove_prefix(bar + 1);
  }
  // The remainder is always pushed, so the result holds one to three fields and is never empty;
  // load_blocklist relies on fields[0] existing.
  fields.push_back(row);
  return fields;
}

BlocklistEntry make_entry(std::string domain, std::string category, bool sinkhole) {
  BlocklistEntry entry{std::move(domain), std::move(category), sinkhole, std::nullopt};
  // The address stays empty for blocked entries; answer() reads it only when sinkhole is set.
  if (sinkhole) entry.sinkhole_address = std::string(kSinkholeAddress);
  return entry;
}

// Unicode lower-case mapping (full, locale-independent); text that is not UTF-8 has only its
// ASCII letters folded, so its other bytes stay as they were.
std::string unicode_lower(std::string_view text) {
  // Validity is checked first because ICU would put replacement characters in place of ill-formed
  // sequences, changing bytes that must survive as they are.
  if (!platform::utf8::is_valid(text)) return common::ascii::to_lower(text);
  std::string out;
  // The root locale keeps the mapping the same whatever the process locale is; full case mapping
  // can change the byte length of the text.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Everything from the first "." on, the dot included; nothing without a dot.
std::optional<std::string_view> suffix_of(std::string_view name) {
  // Both the suffix-map keys and the query suffixes keep the leading dot, so they compare like for
  // like.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(dot);
}

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const std::string_view> builtin_rows() { return kBuiltinRows; }

std::string DnsVerdict::debug() const {
  switch (kind_) {
    case Kind::Allow:
      return "Allow";
    case Kind::Block:
      return "Block(" + common::error::debug_quote(text_) + ")";
    case Kind::Sinkhole:
      return "Sinkhole(" + common::error::debug_quote(text_) + ")";
    case Kind::Log:
      return "Log";
  }
  // Reached only for a kind_ outside the four enumerators; without it the function could end
  // without returning a value.
  return "Log";
}

std::optional<DnsVerdict> LruCache::get(const std::string& name) {
  const auto found = entries_.find(name);
  if (found == entries_.end()) return std::nullopt;
  // A hit moves the name to the back of order_; the erase walks the whole deque, so a hit costs
  // time linear in the cache size.
  order_.erase(std::remove(order_.begin(), order_.end(), name), order_.end());
  order_.push_back(name);
  return found->second;
}

void LruCache::insert(const std::string& name, DnsVerdict verdict) {
  // Eviction runs before the insert. check_domain inserts only after a miss, so the name is never
  // already present and each name appears once in order_. The non-empty test lets a zero-capacity
  // cache still hold one name.
  if (!order_.empty() && order_.size() >= capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.insert_or_assign(name, std::move(verdict));
  order_.push_back(name);
}

DnsFilter::DnsFilter() {
  // Built-in names are inserted as written and add no suffixes, so suffix matching applies only to
  // names loaded from a file.
  for (std::string_view row : kBuiltinRows) {
    const auto fields = split_row(row);
    // Rows with no "|" are skipped; a row is sinkholed only when its third field is exactly
    // "sinkhole".
    if (fields.size() < 2) continue;
    const bool sinkhole = fields.size() == 3 && fields[2] == kSinkholeWord;
    blocklist_.insert_or_assign(std::string(fields[0]),
                                make_entry(std::string(fields[0]), std::string(fields[1]), sinkhole));
  }
}

DnsVerdict DnsFilter::check_domain(std::string_view domain) {
  // Trimming and lower-casing first make " Emotet.C2-Relay.TEST " and "emotet.c2-relay.test" share
  // one cache key and one blocklist key.
  const std::string key = unicode_lower(trim_unicode_white_space(domain));
  ++stats_.total_queries;
  // A hit recounts the cached kind, so the per-kind counters reflect every query and not only
  // first lookups; answer() never yields Log, so a Log verdict counts only in the total.
  if (auto cached = cache_.get(key)) {
    switch (cached->kind()) {
      case DnsVerdict::Kind::Block:
        ++stats_.blocked;
        break;
      case DnsVerdict::Kind::Sinkhole:
        ++stats_.sinkholed;
        break;
      case DnsVerdict::Kind::Allow:
        ++stats_.allowed;
        break;
      case DnsVerdict::Kind::Log:
        break;
    }
    return std::move(*cached);
  }
  // On a miss, answer() bumps the per-kind counter itself, so the result is not counted again
  // here.
  DnsVerdict verdict = answer(key);
  cache_.insert(key, verdict);
  return verdict;
}

DnsVerdict DnsFilter::answer(const std::string& key) {
  // An exact list entry wins over every other test; a sinkholed entry yields its address rather
  // than its category.
  if (const auto listed = blocklist_.find(key); listed != blocklist_.end()) {
    const BlocklistEntry& entry = listed->second;
    if (entry.sinkhole) {
      ++stats_.sinkholed;
      return DnsVerdict::Sinkhole(entry.sinkhole_address.value_or(std::string(kSinkholeAddress)));
    }
    ++stats_.blocked;
    return DnsVerdict::Block(entry.category);
  }
  // Example: a loaded "evil.example.test" maps ".example.test" to itself, so the query
  // "x.example.test" has that suffix and is blocked as "Suffix match: " plus evil.example.test's
  // category.
  if (const auto suffix = suffix_of(key)) {
    if (const auto mapped = suffixes_.find(std::string(*suffix)); mapped != suffixes_.end()) {
      if (const auto entry = blocklist_.find(mapped->second); entry != blocklist_.end()) {
        ++stats_.blocked;
        return DnsVerdict::Block(fmt::format("Suffix match: {}", entry->second.category));
      }
    }
  }
  // Without a dot, find() returns npos and substr keeps the whole key; an empty key gives an empty
  // label, which neither heuristic flags, so it is allowed.
  const std::string_view label = std::string_view(key).substr(0, key.find('.'));
  if (auto reason = first_label_verdict(label)) {
    ++stats_.blocked;
    return DnsVerdict::Block(std::string(*reason));
  }
  ++stats_.allowed;
  return DnsVerdict::Allow();
}

double label_entropy(std::string_view label) {
  // An empty label returns zero instead of dividing by a zero length.
  if (label.empty()) return 0.0;
  std::array<uint64_t, 256> counts{};
  // Counts are per byte, so a multi-byte UTF-8 character contributes several symbols. Example:
  // "aabb" has p = 0.5 twice, giving an entropy of 1 bit.
  for (char c : label) ++counts[static_cast<unsigned char>(c)];
  const auto length = static_cast<double>(label.size());
  double entropy = 0.0;
  for (uint64_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / length;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

std::optional<std::string_view> first_label_verdict(std::string_view label) {
  // Generated names: long, varied and short of vowels.
  constexpr size_t kDgaMinLength = 12;
  if (label.size() >= kDgaMinLength) {
    const auto vowels = std::count_if(label.begin(), label.end(), [](char c) {
      return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y';
    });
    const double vowel_ratio = static_cast<double>(vowels) / static_cast<double>(label.size());
    // Multiplying by 0.125 and comparing with 0.5 means an entropy above 4 bits per byte. Entropy
    // is at most log2 of the number of distinct bytes, so only labels with 17 or more distinct
    // bytes can pass. Only ASCII vowels are counted, which works because keys are already
    // lower-cased.
    if (label_entropy(label) * 0.125 > 0.5 && vowel_ratio < 0.3) return "DGA domain detected";
  }
  // Tunnelling: a payload packed into the label is long or mostly hexadecimal.
  constexpr size_t kTunnelMaxLength = 50;
  const auto hex = static_cast<size_t>(
      std::count_if(label.begin(), label.end(), [](char c) { return common::ascii::is_hex_digit(c); }));
  // Example: a 10-byte label needs more than 8 hex digits (10*80/100 = 8), so "a1b2c3d4e5" is
  // flagged. Integer division rounds the threshold down. A label over 50 bytes is flagged whatever
  // it contains.
  if (label.size() > kTunnelMaxLength || hex > (label.size() * 80) / 100) return "DNS tunneling detected";
  return std::nullopt;
}

Result<uint64_t> DnsFilter::load_blocklist(const std::filesystem::path& path) {
  // Opening follows symlinks and requires a regular file; each failure is turned into an error
  // that carries the path.
  auto opened = files::open_regular_follow(path);
  if (!opened) return opened.error().to_error(path);
  auto content = files::read_limited(opened->fd.get(), UINT64_MAX, opened->info.size);
  if (!content) return content.error().to_error(path);
  // A read failure or invalid UTF-8 returns before any row is parsed, so the list and the suffix
  // map stay untouched.
  if (!platform::utf8::is_valid(*content)) {
    return KelvanorError::Io(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  uint64_t taken = 0;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A trailing "\r" is dropped so that CRLF files parse the same as LF files.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_white_space(line);
    // The comment test uses the trimmed line, so indented "#" lines are skipped too; the fields
    // are then split from the untrimmed line and trimmed one by one.
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    const auto fields = split_row(line);
    std::string name = unicode_lower(trim_unicode_white_space(fields[0]));
    // A row without "|" gets the category "unknown"; the sinkhole marker is trimmed before the
    // comparison, unlike in built-in rows.
    std::string category = fields.size() >= 2 ? std::string(trim_unicode_white_space(fields[1])) : "unknown";
    const bool sinkhole = fields.size() == 3 && trim_unicode_white_space(fields[2]) == kSinkholeWord;
    // A later name with the same suffix replaces the earlier one in the map, and a repeated name
    // replaces its entry while still counting in taken.
    if (const auto suffix = suffix_of(name)) suffixes_.insert_or_assign(std::string(*suffix), name);
    blocklist_.insert_or_assign(name, make_entry(name, std::move(category), sinkhole));
    ++taken;
  }
  return taken;
}

void DnsFilter::add_blocklist_entry(std::string_view domain, std::string_view category) {
  // Unlike load_blocklist, the domain is not trimmed and its suffix is not recorded, so only exact
  // queries match it.
  std::string name = unicode_lower(domain);
  blocklist_.insert_or_assign(name, make_entry(name, std::string(category), false));
}

DnsStats DnsFilter::get_stats() const {
  DnsStats copy = stats_;
  // Names come in unordered_map iteration order, which is unspecified. Only this copy is filled,
  // so stats_ itself always keeps top_blocked empty.
  for (const auto& [name, entry] : blocklist_) {
    if (copy.top_blocked.size() >= 10) break;
    copy.top_blocked.emplace_back(name, 1);
  }
  return copy;
}

}  // namespace kelvanor::firewall::dns
