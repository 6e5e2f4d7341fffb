// Signature entries into rules: the rule an entry carries, or one synthesized from its byte
// pattern or hash; either way validated as a detection rule.

#include <algorithm>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "rules/yara.hpp"
#include "base/text.hpp"

namespace kelvanor::scanner::yara {

namespace {

int hex_digit(char c) { return common::ascii::hex_value(c); }

}  // namespace

TextResult<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("Odd hex string length");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // Each pair is read as an unsigned number of base 16, which also takes a `+` before a
    // single digit. A byte of a non-ASCII character is never a digit.
    const int high = text[i] == '+' ? 0 : hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::unexpected(fmt::format("Hex decode error at byte {}: invalid digit found in string", i / 2));
    }
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return out;
}

TextResult<YaraRule> convert_signatures_to_yara(const common::types::SignatureEntry& entry) {
  if (entry.yara_rule) {
    auto rules = parse_yara_rules(*entry.yara_rule);
    if (!rules) return std::unexpected(std::move(rules.error()));
    if (rules->size() != 1) {
      return std::unexpected(
          fmt::format("Signature {} must contain exactly one YARA rule, found {}", entry.id, rules->size()));
    }
    if (auto valid = validate_detection_rule(rules->front()); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(rules->front());
  }

  YaraRule rule;
  rule.name = entry.name;
  std::replace(rule.name.begin(), rule.name.end(), ' ', '_');
  rule.meta["description"] = fmt::format("Converted from {}", entry.id);
  rule.meta["severity"] = common::types::to_string(entry.severity);
  rule.meta["source"] = "kelvanor-converter";

  std::vector<uint8_t> bytes;
  if (entry.pattern) {
    bytes = *entry.pattern;
  } else if (entry.hash) {
    auto decoded = hex_decode(common::text::trim_unicode_white_space(*entry.hash));
    bytes = decoded ? std::move(*decoded) : std::vector<uint8_t>(entry.hash->begin(), entry.hash->end());
  } else {
    return std::unexpected(fmt::format("Signature {} has no YARA rule, pattern, or hash", entry.id));
  }
  rule.strings.push_back(YaraString{"$a", StringPattern::Literal(std::move(bytes)), {}});
  rule.condition = YaraCondition::StringRef("$a");

  if (auto valid = validate_detection_rule(rule); !valid) return std::unexpected(std::move(valid.error()));
  return rule;
}

}  // namespace kelvanor::scanner::yara
