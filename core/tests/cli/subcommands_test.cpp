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

// What the handlers saw: the row's word, its operand and the JSON flag.
struct Seen {
  std::vector<std::string> calls;
};

template <const char* kWord>
Result<void> record(Seen& seen, const SubcommandCall& call) {
  seen.calls.push_back(std::string(kWord) + "|" + std::string(call.operand.value_or("-")) + "|" +
                       (call.json ? "json" : "text"));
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

struct Case {
  std::vector<std::string> args;
  JsonFlag json;
  std::string call;  // empty: no handler ran
  std::string out;
  std::string error;  // the Config text, empty on success
};

TEST(SubcommandTableTest, RowsOperandsJsonAndTheEndOfEveryMiss) {
  const std::string listing = "Sub-commands:\n   flag\n";
  const std::vector<Case> cases = {
      {{}, JsonFlag::None, "", listing, ""},
      {{"Flag"}, JsonFlag::None, "", listing, ""},
      {{"--json", "flag"}, JsonFlag::Anywhere, "", listing, ""},
      {{"flag", "ignored"}, JsonFlag::None, "flag|-|text", "", ""},
      {{"maybe"}, JsonFlag::None, "maybe|-|text", "", ""},
      {{"maybe", "--x"}, JsonFlag::None, "maybe|--x|text", "", ""},
      {{"quiet"}, JsonFlag::None, "", "", ""},
      {{"print"}, JsonFlag::None, "", "Usage: print <x>\n", ""},
      {{"fail"}, JsonFlag::None, "", "", "Usage: fail <x>"},
      {{"fail", ""}, JsonFlag::None, "fail||text", "", ""},
      // "--json" where the family reads it, and nowhere else.
      {{"flag", "--json"}, JsonFlag::None, "flag|-|text", "", ""},
      {{"flag", "--json"}, JsonFlag::Anywhere, "flag|-|json", "", ""},
      {{"maybe", "--json"}, JsonFlag::AfterOperand, "maybe|--json|text", "", ""},
      {{"maybe", "x", "y", "--json"}, JsonFlag::AfterOperand, "maybe|x|json", "", ""},
      {{"maybe", "x", "--JSON"}, JsonFlag::AfterOperand, "maybe|x|text", "", ""},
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

}  // namespace
