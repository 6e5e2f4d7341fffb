/*
 * Matches each argument word exactly against the OptionSpec table in one left-to-right pass,
 * filling ParsedOptions. Declared options go through the exclusivity, value, repeat and value
 * checks. Other words become a help request, positionals or a refusal. The first refusal ends
 * parsing as a Config error in the family's own text.
 */
#include "main/options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace kelvanor_core {

namespace {

// Texts are runtime views with a "{}" slot, hence fmt::runtime; "unknown option: {}" with "--x"
// gives "unknown option: --x".
KelvanorError refusal(std::string_view text, std::string_view word) {
  return KelvanorError::Config(fmt::format(fmt::runtime(text), word));
}

}  // namespace

std::optional<std::string> ParsedOptions::value(std::string_view name) const {
  const auto it = given_.find(std::string(name));
  // Flags are stored as nullopt, so a given flag and an absent option both return nullopt here;
  // has() tells them apart.
  return it == given_.end() ? std::nullopt : it->second;
}

std::vector<std::string> ParsedOptions::values(std::string_view name) const {
  if (const auto it = appended_.find(std::string(name)); it != appended_.end()) return it->second;
  if (auto last = value(name)) return {std::move(*last)};
  return {};
}

Result<ParsedOptions> parse_options(Args args, const OptionRules& rules) {
  ParsedOptions parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const auto spec = std::find_if(rules.options.begin(), rules.options.end(),
                                   [&](const OptionSpec& option) { return option.name == word; });
    if (spec == rules.options.end()) {
      // Only words that match no spec reach here, and value words are skipped, so "--path -h"
      // takes "-h" as the path.
      if (rules.help && (word == "-h" || word == "--help")) {
        parsed.help_ = true;
        return parsed;
      }
      if (!word.empty() && word.front() == '-') return refusal(rules.unknown_option, word);
      // With max_positionals 1, "a b" keeps "a" and refuses "b" as too many; with 0 the first bare
      // word is refused as an unknown option.
      if (parsed.positionals_.size() >= rules.max_positionals) {
        return refusal(rules.max_positionals == 0 ? rules.unknown_option : rules.too_many_positionals, word);
      }
      parsed.positionals_.push_back(word);
      parsed.occurrences_.push_back({{}, word});
      continue;
    }
    // The group includes this spec itself, so repeating one exclusive option also fails with the
    // exclusive text, before the repeat rule is reached.
    if (!spec->exclusive.empty()) {
      const bool taken = std::any_of(rules.options.begin(), rules.options.end(), [&](const OptionSpec& other) {
        return other.exclusive == spec->exclusive && parsed.has(other.name);
      });
      if (taken) return refusal(spec->exclusive, word);
    }
    if (spec->value == Value::None) {
      parsed.given_[word] = std::nullopt;
      parsed.occurrences_.push_back({spec->name, std::nullopt});
      continue;
    }
    const std::string_view missing = spec->missing_value.empty() ? rules.missing_value : spec->missing_value;
    if (i + 1 >= args.size()) return refusal(missing, word);
    const std::string& value = args[i + 1];
    // A blank NotBlank value reports the missing-value text, and this check wins over the repeat
    // check.
    if (spec->value == Value::NotBlank && kelvanor::common::text::is_blank(value)) return refusal(missing, word);
    if (spec->repeat == Repeat::Refuse && parsed.has(word)) return refusal(rules.repeated, word);
    if (spec->accepts && !spec->accepts(value)) return refusal(spec->invalid_value, value);
    if (spec->refuse) {
      if (const std::string_view text = spec->refuse(value); !text.empty()) return refusal(text, value);
    }
    parsed.given_[word] = value;
    if (spec->repeat == Repeat::Append) parsed.appended_[word].push_back(value);
    parsed.occurrences_.push_back({spec->name, value});
    ++i;
  }
  return parsed;
}

}  // namespace kelvanor_core
