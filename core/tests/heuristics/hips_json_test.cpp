/*
 * Tests the JSON codec for the HIPS types. Verdicts, rule targets and modes are read as externally
 * tagged enums, and whole rules and stats as objects. Each accepted text is read through from_text
 * and through from_tree over both nlohmann tree kinds. Each refused text must fail with the same
 * message on the text path and the sorted-tree path. Rules and stats come from a learning-mode
 * engine, are written with to_compact or to_tree, and must read back equal.
 */
#include "heuristics/hips_json.hpp"

#include "common/json_codec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

namespace json = kelvanor::common::json;
using kelvanor::common::types::SystemTime;
using kelvanor::heuristics::hips::HipsEngine;
using kelvanor::heuristics::hips::HipsMode;
using kelvanor::heuristics::hips::HipsRule;
using kelvanor::heuristics::hips::HipsRuleTarget;
using kelvanor::heuristics::hips::HipsStats;
using kelvanor::heuristics::hips::HipsVerdict;

// Reads on the text path and on both tree paths; the three must agree.
template <class T>
void expect_reads(const std::string& text, const T& expected) {
  // The error's to_string goes into the failure message so that an unexpected refusal shows why.
  const auto from_text = json::from_text<T>(text);
  ASSERT_TRUE(from_text.has_value()) << text << ": " << from_text.error().to_string();
  EXPECT_EQ(*from_text, expected) << text;
  // nlohmann::json keeps object keys sorted, so this path sees the fields in alphabetical order
  // whatever order the text had.
  const auto sorted = json::from_tree<T>(nlohmann::json::parse(text));
  ASSERT_TRUE(sorted.has_value()) << text << ": " << sorted.error().to_string();
  EXPECT_EQ(*sorted, expected) << text;
  // ordered_json keeps keys in insertion order, as in the text, so a reader tied to one key order
  // would fail one of these two paths.
  const auto ordered = json::from_tree<T>(nlohmann::ordered_json::parse(text));
  ASSERT_TRUE(ordered.has_value()) << text << ": " << ordered.error().to_string();
  EXPECT_EQ(*ordered, expected) << text;
}

// Refusals are compared by exact message on the text path and the sorted-tree path only; the
// ordered tree is not tried here.
template <class T>
void expect_refused(const std::string& text, const std::string& message) {
  const auto from_text = json::from_text<T>(text);
  ASSERT_FALSE(from_text.has_value()) << text;
  EXPECT_EQ(from_text.error().message(), message) << text;
  const auto from_tree = json::from_tree<T>(nlohmann::json::parse(text));
  ASSERT_FALSE(from_tree.has_value()) << text;
  EXPECT_EQ(from_tree.error().message(), message) << text;
}

TEST(HipsJsonTest, VariantsAreExternallyTagged) {
  expect_reads<HipsVerdict>(R"("Allow")", HipsVerdict::Allow());
  expect_reads<HipsVerdict>(R"("Undecided")", HipsVerdict::Undecided());
  expect_reads<HipsVerdict>(R"({"Block": "no"})", HipsVerdict::Block("no"));
  // A unit variant may also be written as a one-key map whose value is null.
  expect_reads<HipsVerdict>(R"({"Allow": null})", HipsVerdict::Allow());
  expect_reads<HipsRuleTarget>(R"("Registry")", HipsRuleTarget::Registry());
  expect_reads<HipsRuleTarget>(R"("Injection")", HipsRuleTarget::Injection());
  expect_reads<HipsRuleTarget>(R"({"ProcessPath": {"glob": "/tmp/*"}})", HipsRuleTarget::ProcessPath("/tmp/*"));
  expect_reads<HipsMode>(R"("Paranoid")", HipsMode::Paranoid);

  const char* words = "one of `Allow`, `Block`, `Undecided`";
  expect_refused<HipsVerdict>(R"("Deny")", std::string("unknown variant `Deny`, expected ") + words);
  // Block carries a reason string, so its bare name without a payload is refused.
  expect_refused<HipsVerdict>(R"("Block")", "invalid type: unit variant, expected newtype variant");
  expect_refused<HipsVerdict>(R"(5)", "invalid type: integer `5`, expected enum HipsVerdict");
  // A tagged map must hold exactly one key, so two variants together are refused even though each
  // is valid alone.
  expect_refused<HipsVerdict>(R"({"Block": "a", "Allow": null})", "invalid value: map, expected map with a single key");
  expect_refused<HipsVerdict>(R"({"Block": 1})", "invalid type: integer `1`, expected a string");
  expect_refused<HipsRuleTarget>(R"("ProcessPath")", "invalid type: unit variant, expected struct variant");
  // An empty payload object lacks the required glob field.
  expect_refused<HipsRuleTarget>(R"({"ProcessPath": {}})", "missing field `glob`");
  expect_refused<HipsRuleTarget>(R"([])", "invalid type: sequence, expected enum HipsRuleTarget");
}

TEST(HipsJsonTest, RulesAndStatsRoundTrip) {
  HipsEngine engine(HipsMode::Learning);
  // In learning mode this exec is allowed and learned as one rule. The registry change matches no
  // rule and is allowed without being learned, which gives the 2 allowed checks and 15 rules
  // expected below.
  engine.check_process_exec("/tmp/learned");
  engine.check_registry_change("HKCU\\Run");
  // The loop variable is a copy, so setting description changes only what is written, not the
  // engine's rules.
  for (HipsRule rule : engine.get_rules()) {
    // Times travel at a resolution of 100 ns, which is what SystemTime holds.
    rule.description = rule.id == "hips.default.allow.bin" ? std::optional<std::string>("core") : std::nullopt;
    const auto text = json::to_compact(rule);
    ASSERT_TRUE(text.has_value());
    expect_reads<HipsRule>(*text, rule);
    const auto tree = json::to_tree(rule);
    ASSERT_TRUE(tree.has_value());
    // The tree is dumped back to text and read again, so text produced by the tree library is
    // checked as well as text from to_compact.
    expect_reads<HipsRule>(tree->dump(), rule);
  }

  const HipsStats stats = engine.stats();
  const auto text = json::to_compact(stats);
  ASSERT_TRUE(text.has_value());
  // The compact text lists the fields in the struct's order, not alphabetically.
  EXPECT_EQ(*text, R"({"total_checks":2,"blocked":0,"allowed":2,"undecided":0,"rule_count":15})");
  expect_reads<HipsStats>(*text, stats);

  // Only four fields are set. The expected text shows the defaults of the rest: empty name and
  // pattern, null description, priority 0 and enabled true.
  HipsRule block;
  block.id = "b";
  block.target = HipsRuleTarget::ProcessPath("/x/*");
  block.verdict = HipsVerdict::Block("r");
  // from_unix(1, 500) is written as secs_since_epoch 1 and nanos_since_epoch 500.
  block.created_at = *SystemTime::from_unix(1, 500);
  const auto compact = json::to_compact(block);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(*compact,
            R"({"id":"b","name":"","description":null,"target":{"ProcessPath":{"glob":"/x/*"}},"pattern":"",)"
            R"("verdict":{"Block":"r"},"priority":0,"enabled":true,"created_at":{"secs_since_epoch":1,"nanos_since_epoch":500}})");
  // A wrong type in the first field refuses the whole rule with that field's own message.
  expect_refused<HipsRule>(R"({"id": 1})", "invalid type: integer `1`, expected a string");
}

}  // namespace
