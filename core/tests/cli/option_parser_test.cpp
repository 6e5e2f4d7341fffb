// The option parser the command families share, and its decimal numbers.
#include "main/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace {

using kelvanor_core::OptionRules;
using kelvanor_core::OptionSpec;
using kelvanor_core::Repeat;
using kelvanor_core::Value;

// A plain word, an option whose value may be anything (even empty or another option), and one
// whose value must not be blank and that may appear once. In its message, {} becomes the option
// name.
constexpr OptionSpec kOptions[] = {
    {"--json"},
    {"--output", Value::Required},
    {"--report-output", Value::NotBlank, Repeat::Refuse, "{} requires a file path"},
};

// One parse and its outcome. A non-empty error means parsing must fail with that Config message;
// otherwise the other fields are compared, and their defaults mean nothing was given.
struct ParseCase {
  std::vector<std::string> args;
  size_t max_positionals;
  std::string error;  // empty: parsed
  bool json = false;
  std::optional<std::string> output = std::nullopt;
  std::vector<std::string> positionals = {};
  bool help = false;
};

// Example: in [--output][--json][--output][b], "--json" is taken as the first value and then
// replaced by "b". So has("--json") is false and output is "b". "--json=1" is not split at '=',
// and "-h" also requests help.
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
      // Help ends the parsing where it stands: a later bad word is never looked at.
      {{"--json", "--help", "--nope", "--output"}, 0, "", true, std::nullopt, {}, true},
      {{"--output", "--help"}, 0, "", false, "--help"},
  };
  for (const auto& c : cases) {
    // Brackets keep empty and blank arguments visible in failure labels, e.g. "[--output][]".
    std::string label;
    for (const auto& arg : c.args) label += "[" + arg + "]";
    // Only the positional limit changes between cases. too_many_positionals has no {} and is
    // printed as written.
    const OptionRules rules{.options = kOptions,
                            .max_positionals = c.max_positionals,
                            .unknown_option = "unknown test option: {}",
                            .too_many_positionals = "test accepts only one path",
                            .help = true};
    auto parsed = kelvanor_core::parse_options(c.args, rules);
    // Refusals must be Config errors with the exact message; no other field is checked for them.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << label;
      EXPECT_EQ(parsed.error().kind(), kelvanor::KelvanorError::Kind::Config) << label;
      EXPECT_EQ(parsed.error().message(), c.error) << label;
      continue;
    }
    // The error is streamed only when the assertion fails, that is, when parsing returned one.
    ASSERT_TRUE(parsed) << label << ": " << parsed.error().display();
    EXPECT_EQ(parsed->has("--json"), c.json) << label;
    EXPECT_EQ(parsed->value("--output"), c.output) << label;
    EXPECT_EQ(parsed->positionals(), c.positionals) << label;
    EXPECT_EQ(parsed->help_requested(), c.help) << label;
  }
}

// Values shorter than 3 bytes pass: "a" and "b" are accepted, "long" (4) is refused.
bool is_small(std::string_view value) { return value.size() < 3; }

TEST(OptionParserTest, CheckedRepeatedAndExclusiveOptionsInWordOrder) {
  // Shadows the file-level table. --tag keeps every value and checks each with is_small. --create
  // and --resume share one exclusive message, so after either has appeared, any further one of the
  // pair is refused, including a repeat of the same option.
  static constexpr OptionSpec kOptions[] = {
      {.name = "--tag", .value = Value::Required, .repeat = Repeat::Append, .accepts = is_small,
       .invalid_value = "invalid tag: {}"},
      {.name = "--create", .value = Value::Required, .exclusive = "choose one of --create or --resume"},
      {.name = "--resume", .value = Value::Required, .exclusive = "choose one of --create or --resume"},
      {.name = "--flag"},
  };
  // Up to 5 positionals; the word-order case below uses 2.
  const OptionRules rules{.options = kOptions, .max_positionals = 5, .unknown_option = "unknown: {}"};
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> refused = {
      // A refused value is reported where it stands, before a later unknown word.
      {{"--tag", "long", "--nope"}, "invalid tag: long"},
      {{"--nope", "--tag", "long"}, "unknown: --nope"},
      // The second of a group is refused before its value is looked at.
      {{"--create", "a", "--resume"}, "choose one of --create or --resume"},
      {{"--resume", "a", "--resume", "b"}, "choose one of --create or --resume"},
      {{"--create"}, "missing value for --create"},
  };
  for (const auto& c : refused) {
    auto parsed = kelvanor_core::parse_options(c.args, rules);
    // The first argument only labels the case in a failure.
    ASSERT_FALSE(parsed) << c.args.front();
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  // Positionals and options interleave freely; "--flag" takes no value, so "p2" after it is a
  // positional.
  const std::vector<std::string> args = {"p1", "--tag", "a", "--flag", "p2", "--tag", "b", "--resume", "r"};
  auto parsed = kelvanor_core::parse_options(args, rules);
  ASSERT_TRUE(parsed) << parsed.error().display();
  // Repeated values come back in the order given. An option never supplied yields an empty list,
  // not an error.
  EXPECT_EQ(parsed->values("--tag"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parsed->values("--resume"), std::vector<std::string>{"r"});
  EXPECT_EQ(parsed->values("--create"), std::vector<std::string>{});
  std::vector<std::string> seen;
  // Every word in order: positionals under an empty name, flags with no value (shown here as "-").
  // So "=p1" is a positional and "--flag=-" a flag.
  for (const auto& [name, value] : parsed->occurrences()) seen.push_back(std::string(name) + "=" + value.value_or("-"));
  EXPECT_EQ(seen, (std::vector<std::string>{"=p1", "--tag=a", "--flag=-", "=p2", "--tag=b", "--resume=r"}));
}

}  // namespace
