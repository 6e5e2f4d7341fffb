// The sub-command table the older command families share: which row runs, what it receives,
// and how a missing operand or an unknown word ends.
#include "main/subcommands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kelvanor_core;

// What the handlers saw: the row's word, its operand, the JSON flag and the rest.
struct Seen {
  std::vector<std::string> calls;
};

template <const char* kWord>
Result<void> record(Seen& seen, const SubcommandCall& call) {
  std::string rest;
  for (const auto& word : call.rest) rest += (rest.empty() ? "" : ",") + word;
  seen.calls.push_back(std::string(kWord) + "|" + std::string(call.operand.value_or("-")) + "|" +
                       (call.json ? "json" : "text") + "|" + rest);
  return kelvanor::ok();
}

constexpr char kFlag[] = "flag";
constexpr char kMaybe[] = "maybe";
constexpr char kQuiet[] = "quiet";
constexpr char kPrint[] = "print";
constexpr char kFail[] = "fail";

constexpr Subcommand<Seen> kRows[] = {
    {"flag", record<kFlag>},
    {"maybe", record<kMaybe>, Operand::Optional},
    {"quiet", record<kQuiet>, Operand::Required},
    {"print", record<kPrint>, Operand::Required, WhenMissing::PrintUsage, "Usage: print <x>"},
    {"fail", record<kFail>, Operand::Required, WhenMissing::Fail, "Usage: fail <x>"},
};

struct SubcommandCase {
  std::vector<std::string> args;
  JsonFlag json;
  std::string call;  // empty: no handler ran
  std::string out;
  std::string error;  // the Config text, empty on success
};

TEST(SubcommandTableTest, RowsOperandsJsonAndTheEndOfEveryMiss) {
  const std::string listing = "Sub-commands:\n   flag\n";
  const std::vector<SubcommandCase> cases = {
      {{}, JsonFlag::None, "", listing, ""},
      {{"Flag"}, JsonFlag::None, "", listing, ""},
      {{"--json", "flag"}, JsonFlag::Anywhere, "", listing, ""},
      {{"flag", "ignored"}, JsonFlag::None, "flag|-|text|ignored", "", ""},
      {{"maybe"}, JsonFlag::None, "maybe|-|text|", "", ""},
      {{"maybe", "--x", "--y"}, JsonFlag::None, "maybe|--x|text|--y", "", ""},
      {{"quiet"}, JsonFlag::None, "", "", ""},
      {{"print"}, JsonFlag::None, "", "Usage: print <x>\n", ""},
      {{"fail"}, JsonFlag::None, "", "", "Usage: fail <x>"},
      {{"fail", ""}, JsonFlag::None, "fail||text|", "", ""},
      // "--json" where the family reads it, and nowhere else.
      {{"flag", "--json"}, JsonFlag::None, "flag|-|text|--json", "", ""},
      {{"flag", "--json"}, JsonFlag::Anywhere, "flag|-|json|--json", "", ""},
      {{"maybe", "--json"}, JsonFlag::AfterOperand, "maybe|--json|text|", "", ""},
      {{"maybe", "x", "y", "--json"}, JsonFlag::AfterOperand, "maybe|x|json|y,--json", "", ""},
      {{"maybe", "x", "--JSON"}, JsonFlag::AfterOperand, "maybe|x|text|--JSON", "", ""},
      // A row without an operand skips the operand's place all the same.
      {{"flag", "--json"}, JsonFlag::AfterOperand, "flag|-|text|--json", "", ""},
      {{"flag", "x", "--json"}, JsonFlag::AfterOperand, "flag|-|json|x,--json", "", ""},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    char* buffer = nullptr;
    size_t size = 0;
    CommandContext context;
    context.args = c.args;
    context.out = open_memstream(&buffer, &size);
    Seen seen;
    const SubcommandFamily<Seen> family{kRows, listing, c.json};
    const auto result = run_subcommand(context, family, seen);
    std::fclose(context.out);
    const std::string out(buffer, size);
    std::free(buffer);

    EXPECT_EQ(result.has_value(), c.error.empty()) << label;
    if (!result) {
      EXPECT_EQ(result.error().debug(), "Config(\"" + c.error + "\")") << label;
    }
    EXPECT_EQ(seen.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << label;
    EXPECT_EQ(out, c.out) << label;
  }
}

// A family with its own ending for a missing or unknown word finds the row itself; the row
// then runs as in any family.
TEST(SubcommandTableTest, FoundRowRunsOnTheWordsAfterItsSubcommand) {
  EXPECT_EQ(find_subcommand<Seen>(kRows, "Fail"), nullptr);
  EXPECT_EQ(find_subcommand<Seen>(kRows, ""), nullptr);
  const Subcommand<Seen>* row = find_subcommand<Seen>(kRows, "fail");
  ASSERT_NE(row, nullptr);
  const std::vector<std::string> words = {"ignored-by-the-row", "id", "--db", "x"};
  CommandContext context;
  context.args = words;
  Seen seen;
  ASSERT_TRUE(run_subcommand_row(context, *row, Args(words).subspan(1), JsonFlag::None, seen));
  EXPECT_EQ(seen.calls, std::vector<std::string>{"fail|id|text|--db,x"});
  const auto missing = run_subcommand_row(context, *row, Args{}, JsonFlag::None, seen);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), "Config(\"Usage: fail <x>\")");
}

// The one ending of a help word: the usage on standard error as it stands, then "help
// requested"; anything else is the parser's own answer.
TEST(SubcommandTableTest, HelpWordPrintsTheUsageThenFails) {
  static constexpr OptionSpec kOptions[] = {{.name = "--db", .value = Value::Required}};
  static constexpr OptionRules kRules{.options = kOptions, .unknown_option = "unknown option: {}", .help = true};
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parsed
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--db", "x"}, "", ""},
      {{"--db", "--help"}, "", ""},  // a value, not a help word
      {{"--db", "x", "-h", "--bogus"}, "help requested", "Usage: one\n  two\n"},
      {{"--help"}, "help requested", "Usage: one\n  two\n"},
      {{"--bogus", "--help"}, "unknown option: --bogus", ""},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* err = open_memstream(&buffer, &size);
    const auto parsed = parse_command_options(c.args, kRules, err, "Usage: one\n  two\n");
    std::fclose(err);
    EXPECT_EQ(std::string(buffer, size), c.err) << label;
    std::free(buffer);
    EXPECT_EQ(parsed.has_value(), c.error.empty()) << label;
    if (!parsed) {
      EXPECT_EQ(parsed.error().debug(), "Config(\"" + c.error + "\")") << label;
    }
  }
}

}  // namespace
