// The option parser the command families share, and its decimal numbers.
#include "main/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kelvanor_core::OptionRules;
using kelvanor_core::OptionSpec;
using kelvanor_core::Repeat;
using kelvanor_core::Value;

constexpr OptionSpec kOptions[] = {
    {"--json"},
    {"--output", Value::Required},
    {"--report-output", Value::NotBlank, Repeat::Refuse, "{} requires a file path"},
};

struct ParseCase {
  std::vector<std::string> args;
  size_t max_positionals;
  std::string error;  // empty: parsed
  bool json = false;
  std::optional<std::string> output = std::nullopt;
  std::vector<std::string> positionals = {};
  bool help = false;
};

TEST(OptionParserTest, WordsValuesPositionalsAndTheFamilysTexts) {
  const std::vector<ParseCase> cases = {
      {{}, 0, ""},
      {{"--json", "--json"}, 0, "", true},
      // A value is the next argument whatever it looks like; the last one wins.
      {{"--output", "--json", "--output", "b"}, 0, "", false, "b"},
      {{"--output", ""}, 0, "", false, ""},
      {{"--output"}, 0, "missing value for --output"},
      {{"--report-output", " \t"}, 0, "--report-output requires a file path"},
      {{"--report-output"}, 0, "--report-output requires a file path"},
      {{"--report-output", "a", "--report-output", "b"}, 0, "--report-output can be supplied only once"},
      // Matching is exact; the first offending word decides.
      {{"--JSON", "--nope"}, 0, "unknown test option: --JSON"},
      {{"--json=1"}, 0, "unknown test option: --json=1"},
      {{"target"}, 0, "unknown test option: target"},
      {{"a", "--json"}, 1, "", true, std::nullopt, {"a"}},
      {{"a", "b"}, 1, "test accepts only one path"},
      {{"a", "b"}, 2, "", false, std::nullopt, {"a", "b"}},
      {{"-h"}, 0, "", false, std::nullopt, {}, true},
      {{"--output", "--help"}, 0, "", false, "--help"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& arg : c.args) label += "[" + arg + "]";
    const OptionRules rules{.options = kOptions,
                            .max_positionals = c.max_positionals,
                            .unknown_option = "unknown test option: {}",
                            .too_many_positionals = "test accepts only one path",
                            .help = true};
    auto parsed = kelvanor_core::parse_options(c.args, rules);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << label;
      EXPECT_EQ(parsed.error().kind(), kelvanor::KelvanorError::Kind::Config) << label;
      EXPECT_EQ(parsed.error().message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(parsed) << label << ": " << parsed.error().display();
    EXPECT_EQ(parsed->has("--json"), c.json) << label;
    EXPECT_EQ(parsed->value("--output"), c.output) << label;
    EXPECT_EQ(parsed->positionals(), c.positionals) << label;
    EXPECT_EQ(parsed->help_requested(), c.help) << label;
  }
}

TEST(OptionParserTest, DecimalNumbers) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"0", 0},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"١", std::nullopt},  // a digit of another script
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(kelvanor_core::parse_decimal(text), expected) << text;
  EXPECT_EQ(kelvanor_core::parse_decimal("4294967295", UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(kelvanor_core::parse_decimal("4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(kelvanor_core::parse_decimal("7", 5), std::nullopt);
}

}  // namespace
