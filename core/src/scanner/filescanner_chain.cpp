// The detection chain on one buffer, and the Base64 payloads of scripts.

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "common/log.hpp"
#include "base/utf8.hpp"
#include "scanner/filescanner.hpp"
#include "scanner/filescanner_internal.hpp"
#include "rules/yara.hpp"
#include "signatures/database.hpp"

namespace kelvanor::scanner::filescanner {

namespace {

using common::types::DetectionMethod;
using common::types::SignatureEntry;
using common::types::SystemTime;
using common::types::Threat;
using signatures::database::SignatureDatabase;

// An absent bound does not limit, and both bounds are inclusive: with a minimum of 100 and a
// maximum of 200, sizes 100 and 200 pass while 99 and 201 fail.
bool within_size_bounds(const SignatureEntry& entry, uint64_t size) {
  if (entry.file_size_min && size < *entry.file_size_min) return false;
  if (entry.file_size_max && size > *entry.file_size_max) return false;
  return true;
}

// Names are shown as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(std::string_view path) {
  return platform::utf8::is_valid(path) ? std::string(path) : platform::utf8::to_lossy(path);
}

// Every detection stage builds its threat here, so the hash field is always the buffer's SHA-256,
// even when the entry matched by MD5, a rule or a byte pattern.
Threat signature_threat(const SignatureEntry& entry, std::string_view path, std::string_view sha256) {
  Threat threat;
  threat.id = entry.id;
  threat.name = entry.name;
  threat.category = entry.category;
  threat.severity = entry.severity;
  threat.file_path = path_text(path);
  threat.hash = std::string(sha256);
  threat.detected_by = DetectionMethod::Signature;
  threat.detected_at = SystemTime::now();
  return threat;
}

// ---- Base64 ----

// The value of a character in the standard (+/) or URL-safe (-_) alphabet, or -1.
int base64_value(char c, bool url_safe) {
  // Letters and digits map to 0..61, so 'z' gives 51 and '9' gives 61; '=' and any character
  // outside the chosen alphabet give -1.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url_safe ? '-' : '+')) return 62;
  if (c == (url_safe ? '_' : '/')) return 63;
  return -1;
}

// One variant of Base64. Padded: the length is a multiple of 4 and ends in exactly the "="
// the last group needs (none for a full group). Unpadded: no "=" at all. Both refuse a
// dangling single character and non-zero bits left over in the last character.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view token, bool url_safe, bool padded) {
  std::string_view data = token;
  if (padded) {
    // A padded token must be a whole number of four-character groups before its "=" are stripped,
    // so "QQ=" is refused.
    if (token.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    // At most two "=" are stripped; a third stays in the data and is refused inside the loop.
    while (pad < 2 && !data.empty() && data.back() == '=') {
      data.remove_suffix(1);
      ++pad;
    }
  }
  // One leftover character carries only 6 bits, not a whole byte. For "Q===", two "=" are stripped
  // and the "=" left in "Q=" fails in the loop.
  if (data.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  // Each full group yields 3 bytes and a partial group at most 2, so this is an upper bound.
  out.reserve(data.size() / 4 * 3 + 2);
  uint32_t accumulator = 0;
  int bits = 0;
  int last_value = 0;
  for (const char c : data) {
    const int value = base64_value(c, url_safe);
    if (value < 0) return std::nullopt;  // "=" inside, a third "=", or the other alphabet
    last_value = value;
    // After each emitted byte the accumulator is masked down to fewer than 8 bits, so 32 bits
    // never overflow. For "QQ" (16, 16): 1040 over 12 bits emits 1040 >> 4 = 65 and leaves 4 zero
    // bits.
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  // 2 characters leave 4 bits, 3 leave 2: they must be zero.
  if (bits > 0 && (last_value & ((1 << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Both alphabets and "=" count as token characters, so a run is cut only at other characters and
// the variant is chosen later by decoding.
bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '-' || c == '_';
}

}  // namespace

bool has_supported_script_shebang(std::span<const uint8_t> bytes) {
  return heuristics::analyzer::has_interpreter_line(bytes);
}

Result<std::vector<DecodedScriptPayload>> decode_script_payloads(std::string_view text) {
  std::vector<DecodedScriptPayload> payloads;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    // Short runs are skipped, and i has already moved past them, so the scan always advances.
    if (token.size() < kMinBase64TokenBytes) continue;
    // An oversized token fails the whole script instead of being skipped, so a payload is never
    // silently left unscanned.
    if (token.size() > kMaxBase64TokenBytes) {
      return KelvanorError::Scan(
          fmt::format("Base64 token exceeds the {}-byte script safety limit", kMaxBase64TokenBytes));
    }
    std::optional<std::vector<uint8_t>> decoded;
    // Variants are tried in this order and the first success wins. A token of only letters and
    // digits decodes the same way in every variant, so it is taken as standard padded.
    for (const auto& [url_safe, padded] : {std::pair{false, true}, {false, false}, {true, true}, {true, false}}) {
      decoded = decode_base64(token, url_safe, padded);
      if (decoded) break;
    }
    if (!decoded) continue;
    // A token within its limit decodes to three quarters of its length; kept as a guard.
    if (decoded->size() > kMaxDecodedPayloadBytes) {
      return KelvanorError::Scan(
          fmt::format("Decoded Base64 payload exceeds the {}-byte script safety limit", kMaxDecodedPayloadBytes));
    }
    // The count limit applies to any decodable token once the list is full, so a script with one
    // payload too many fails rather than being truncated.
    if (payloads.size() >= kMaxScriptPayloads) {
      return KelvanorError::Scan(
          fmt::format("Script has more than the {}-payload Base64 safety limit", kMaxScriptPayloads));
    }
    if (decoded->empty()) continue;
    // Indexes are 1-based in order of appearance and name the payload in the detection path.
    payloads.push_back({std::move(*decoded), payloads.size() + 1});
  }
  return payloads;
}

std::vector<std::vector<uint8_t>> decoded_script_payload_variants(std::span<const uint8_t> payload) {
  std::vector<std::vector<uint8_t>> variants;
  variants.emplace_back(payload.begin(), payload.end());
  // An odd length cannot be whole UTF-16 units, so only the raw bytes are scanned.
  if (payload.size() % 2 == 0) {
    // PowerShell's -EncodedCommand carries UTF-16 little-endian text.
    if (auto text = decode_utf16_source(payload, true);
        text && !text->empty() &&
        !std::equal(text->begin(), text->end(), payload.begin(), payload.end(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
      // The text is added only when it differs from the raw bytes, so an identical buffer is not
      // scanned twice.
      variants.emplace_back(text->begin(), text->end());
    }
  }
  return variants;
}

std::vector<Threat> Scanner::detect_threats(std::string_view path, std::span<const uint8_t> bytes,
                                            std::string_view sha256) const {
  // The stages run from cheapest to costliest, and the first one with any finding ends the chain:
  // hash, MD5, rules, byte patterns, then heuristics.
  if (signature_db_) {
    if (auto entry = signature_db_->lookup_hash(sha256)) return {signature_threat(*entry, path, sha256)};
    // The MD5 costs a pass over the bytes, so it is computed only after the SHA-256 missed,
    // and only when some entry carries an MD5 that it could match.
    if (signature_db_->has_md5_signatures()) {
      if (auto entry = signature_db_->lookup_md5(SignatureDatabase::compute_md5(bytes))) {
        return {signature_threat(*entry, path, sha256)};
      }
    }
  }
  if (auto threats = match_rules(path, bytes, sha256); !threats.empty()) return threats;
  if (auto threat = match_byte_patterns(path, bytes, sha256)) return {std::move(*threat)};
  if (!heuristic_analyzer_) return {};
  auto threats = heuristic_analyzer_->analyze_file(std::filesystem::path(path_text(path)), bytes, sha256);
  // A heuristic failure is reported as no threats, not as an error.
  if (!threats) return {};
  return std::move(*threats);
}

std::vector<Threat> Scanner::match_rules(std::string_view path, std::span<const uint8_t> bytes,
                                         std::string_view sha256) const {
  std::vector<Threat> threats;
  // When no rule has both bounds absent, and every rule's bounds exclude the size (for example,
  // every rule has a 1 MB maximum and the buffer is 2 MB), the YARA scan is skipped.
  if (!yara_matcher_) return threats;
  // Every match of a rule whose size bounds exclude this buffer is dropped: when that holds
  // for every rule, matching cannot add anything.
  if (!rule_without_size_bounds_ && std::none_of(rule_entries_->begin(), rule_entries_->end(), [&](const auto& named) {
        return within_size_bounds(named.second, bytes.size());
      })) {
    return threats;
  }
  for (const auto& match : yara_matcher_->scan_file(bytes)) {
    const auto it = rule_entries_->find(match.rule_name);
    // A match without metadata has no entry to build a threat from, so it is logged and dropped.
    if (it == rule_entries_->end()) {
      common::log::warn(kLogTarget, "No signature metadata for YARA rule {}", match.rule_name);
      continue;
    }
    if (!within_size_bounds(it->second, bytes.size())) continue;
    threats.push_back(signature_threat(it->second, path, sha256));
  }
  return threats;
}

std::optional<Threat> Scanner::match_byte_patterns(std::string_view path, std::span<const uint8_t> bytes,
                                                   std::string_view sha256) const {
  if (!signature_db_) return std::nullopt;
  // The list is fetched on each call, so entries added by an update are seen on the next scan.
  const std::vector<SignatureEntry> entries = signature_db_->get_byte_patterns();
  if (entries.empty()) return std::nullopt;

  std::shared_ptr<const patterns::PatternSet> set;
  {
    // Only the pointer is copied under the lock; the set itself is immutable and is built outside
    // the lock.
    std::lock_guard lock(pattern_cache_->mutex);
    set = pattern_cache_->set;
  }
  // The set's indices must line up with the entries, because the index it returns selects
  // entries[*first].
  const auto same_patterns = [&](const patterns::PatternSet& cached) {
    const auto& listed = cached.patterns();
    return listed.size() == entries.size() && std::equal(listed.begin(), listed.end(), entries.begin(),
                                                         [](const std::vector<uint8_t>& p, const SignatureEntry& e) {
                                                           return e.pattern && *e.pattern == p;
                                                         });
  };
  if (!set || !same_patterns(*set)) {
    std::vector<std::vector<uint8_t>> listed;
    listed.reserve(entries.size());
    // An entry without a pattern gets an empty one so that indices stay aligned; the set never
    // reports an empty pattern as occurring.
    for (const auto& entry : entries) listed.push_back(entry.pattern.value_or(std::vector<uint8_t>{}));
    set = std::make_shared<const patterns::PatternSet>(std::move(listed));
    // Concurrent scans may each rebuild the set; the last one stored wins, and each scan keeps
    // using the set it built.
    std::lock_guard lock(pattern_cache_->mutex);
    pattern_cache_->set = set;
  }

  std::vector<bool> eligible(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) eligible[i] = within_size_bounds(entries[i], bytes.size());
  // The set returns the lowest-index pattern that occurs, so the threat is the first listed
  // matching entry, not the match earliest in the buffer.
  const auto first = set->first_occurring(bytes, eligible);
  if (!first) return std::nullopt;
  return signature_threat(entries[*first], path, sha256);
}

Result<std::vector<Threat>> Scanner::detect_content_threats(std::string_view path, std::span<const uint8_t> bytes,
                                                            std::string_view sha256) const {
  std::vector<Threat> threats = detect_threats(path, bytes, sha256);
  // A file counts as a script by its extension or by an interpreter line.
  if (!has_script_extension(path) && !has_supported_script_shebang(bytes)) return threats;

  auto payloads = decode_script_payloads(script_source_text(bytes));
  // A payload decoding error replaces everything found so far, including threats in the file
  // itself.
  if (!payloads) return payloads.error();
  const std::string shown = path_text(path);
  for (const auto& payload : *payloads) {
    // Each variant of payload 2 of /tmp/a.sh is reported as "/tmp/a.sh!base64-payload-2".
    const std::string name = fmt::format("{}!base64-payload-{}", shown, payload.index);
    for (const auto& variant : decoded_script_payload_variants(payload.bytes)) {
      // Each variant gets its own SHA-256, so hash signatures can match the decoded content.
      const std::string digest = SignatureDatabase::compute_sha256(std::span<const uint8_t>(variant));
      auto found = detect_threats(name, variant, digest);
      threats.insert(threats.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  return threats;
}

}  // namespace kelvanor::scanner::filescanner
