/*
 * Exercises HipsEngine's rule table and verdicts across its four modes. Rules stay in load order
 * until the first add, then are sorted stably by ascending priority value. They are evaluated per
 * target kind, and each kind matches its subject differently: process paths by the glob's text
 * prefix, files by a prefix in either direction, registry keys by containment in either direction,
 * and injections by the subject containing the pattern. The check_* methods build a subject, use
 * is_autostart_location for autoruns, apply the mode over the rule verdict, learn in learning mode
 * and count each returned verdict in stats. Most cases use a fresh engine, so state from one case
 * cannot reach the next.
 */
#include "heuristics/hips.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvanor::heuristics::hips::HipsEngine;
using kelvanor::heuristics::hips::HipsMode;
using kelvanor::heuristics::hips::HipsRule;
using kelvanor::heuristics::hips::HipsRuleTarget;
using kelvanor::heuristics::hips::HipsStats;
using kelvanor::heuristics::hips::HipsTargetKind;
using kelvanor::heuristics::hips::HipsVerdict;
using kelvanor::heuristics::hips::is_autostart_location;

// Verdicts compare equal only with the same kind and the same reason text, so these hold the exact
// reasons of the default rules.
const HipsVerdict kAllow = HipsVerdict::Allow();
const HipsVerdict kUndecided = HipsVerdict::Undecided();
const HipsVerdict kTmpBlock = HipsVerdict::Block("Process execution from temporary directory");
const HipsVerdict kLaunchdBlock =
    HipsVerdict::Block("Modification to /etc/launchd.conf detected — potential persistence mechanism");
const HipsVerdict kDaemonBlock = HipsVerdict::Block("New LaunchDaemon added — system-wide persistence");

// Builds a rule whose name repeats its id; description, enabled and created_at keep their default
// values.
HipsRule rule(std::string id, HipsRuleTarget target, std::string pattern, HipsVerdict verdict, uint32_t priority) {
  HipsRule r;
  r.id = std::move(id);
  r.name = r.id;
  r.target = std::move(target);
  r.pattern = std::move(pattern);
  r.verdict = std::move(verdict);
  r.priority = priority;
  return r;
}

// Reduces rules to their ids so that a whole ordering can be compared in one assertion.
std::vector<std::string> ids_of(const std::vector<HipsRule>& rules) {
  std::vector<std::string> ids;
  for (const HipsRule& r : rules) ids.push_back(r.id);
  return ids;
}

TEST(HipsEngineTest, DefaultRulesStayInLoadOrderUntilTheFirstAdd) {
  HipsEngine engine;
  const std::vector<HipsRule> rules = engine.get_rules();
  const std::vector<std::string> loaded = {
      "hips.default.block.launchd_conf", "hips.default.block.launchdaemons", "hips.default.block.tmp_exec",
      "hips.default.block.devshm_exec",  "hips.default.allow.apps",          "hips.default.allow.usr_bin",
      "hips.default.allow.bin",          "hips.default.allow.apple_0",       "hips.default.allow.apple_1",
      "hips.default.allow.apple_2",      "hips.default.allow.apple_3",       "hips.default.allow.apple_4",
      "hips.default.allow.apple_5",      "hips.default.allow.apple_6"};
  EXPECT_EQ(ids_of(rules), loaded);
  // There are 14 default rules, and a default-constructed engine runs in Normal mode.
  EXPECT_EQ(engine.stats().rule_count, 14u);
  EXPECT_EQ(engine.mode(), HipsMode::Normal);
  for (const HipsRule& r : rules) {
    EXPECT_TRUE(r.enabled) << r.id;
    EXPECT_FALSE(r.description.has_value()) << r.id;
    EXPECT_EQ(r.created_at, rules.front().created_at) << r.id;
  }
  // Index 7 is the first of the seven apple rules and index 13 is the last.
  EXPECT_EQ(rules[7].name, "Allow Apple-signed: /System/Applications/");
  EXPECT_EQ(rules[13].target, HipsRuleTarget::ProcessPath("/usr/libexec/"));
  EXPECT_EQ(rules[2].target, HipsRuleTarget::ProcessPath("/tmp/*"));

  // The first add sorts stably: the priority-90 allows move ahead of the priority-100 ones.
  engine.add_rule(rule("custom", HipsRuleTarget::Registry(), "Run", kAllow, 95));
  const std::vector<std::string> sorted = {
      "hips.default.block.launchd_conf", "hips.default.block.launchdaemons", "hips.default.block.tmp_exec",
      "hips.default.block.devshm_exec",  "hips.default.allow.apple_0",       "hips.default.allow.apple_1",
      "hips.default.allow.apple_2",      "hips.default.allow.apple_3",       "hips.default.allow.apple_4",
      "hips.default.allow.apple_5",      "hips.default.allow.apple_6",       "custom",
      "hips.default.allow.apps",         "hips.default.allow.usr_bin",       "hips.default.allow.bin"};
  EXPECT_EQ(ids_of(engine.get_rules()), sorted);
  // The count is the 14 defaults plus the custom rule.
  EXPECT_EQ(engine.stats().rule_count, 15u);
}

TEST(HipsEngineTest, AddReplacesByIdAndRemoveDropsEveryCopy) {
  HipsEngine engine;
  engine.add_rule(rule("r", HipsRuleTarget::Registry(), "Run", HipsVerdict::Block("first"), 1));
  // The rule matches because the key contains its pattern "Run".
  EXPECT_EQ(engine.check_registry_change("HKLM\\Software\\Run"), HipsVerdict::Block("first"));

  // Same id: replaced in place, so after the stable sort it stays ahead of a rule of equal
  // priority that was added after it.
  engine.add_rule(rule("other", HipsRuleTarget::Registry(), "Run", HipsVerdict::Block("other"), 5));
  engine.add_rule(rule("r", HipsRuleTarget::Registry(), "Run", HipsVerdict::Block("second"), 5));
  std::vector<HipsRule> rules = engine.get_rules();
  // 16 = 14 defaults + r + other; re-adding r did not grow the table.
  EXPECT_EQ(engine.stats().rule_count, 16u);
  ASSERT_GE(rules.size(), 2u);
  // The defaults were loaded before r, so r coming first at priority 5 under a stable sort shows
  // that every default has a priority above 5.
  EXPECT_EQ(rules[0].id, "r");
  EXPECT_EQ(rules[1].id, "other");
  EXPECT_EQ(rules[0].verdict, HipsVerdict::Block("second"));

  // With r gone, other is the first rule that matches "Run".
  engine.remove_rule("r");
  EXPECT_EQ(engine.check_registry_change("Run"), HipsVerdict::Block("other"));
  // Removing an unknown id changes nothing: the count stays at 14 + other = 15.
  engine.remove_rule("no-such-rule");
  EXPECT_EQ(engine.stats().rule_count, 15u);

  // A disabled rule is skipped by evaluation.
  HipsRule off = rule("other", HipsRuleTarget::Registry(), "Run", HipsVerdict::Block("other"), 5);
  off.enabled = false;
  // The rule has the same id as the enabled other, so it replaces it, leaving no enabled rule that
  // matches "Run".
  engine.add_rule(off);
  EXPECT_EQ(engine.check_registry_change("Run"), kUndecided);
}

TEST(HipsEngineTest, ProcessExecutionInNormalMode) {
  struct Case {
    const char* path;
    HipsVerdict expected;
  };
  // Paths compare as raw text. "/tmp" and "/tmp/" both begin with the prefix "/tmp". "/TMP"
  // differs in case. An empty or relative path matches no default rule, so it is Undecided.
  const Case cases[] = {
      {"/tmp/payload", kTmpBlock},
      {"/tmp/", kTmpBlock},
      // The glob less its "/*" is a plain text prefix, so a sibling folder starting with
      // "/tmp" is covered too.
      {"/tmpx/payload", kTmpBlock},
      {"/tmp", kTmpBlock},
      {"/dev/shm/x", HipsVerdict::Block("Process execution from shared memory")},
      {"/usr/bin/ls", kAllow},
      {"/Applications/App.app/Contents/MacOS/App", kAllow},
      {"/usr/libexec/helper", kAllow},
      {"/sbin/launchd", kAllow},
      {"/opt/tool", kUndecided},
      {"/TMP/payload", kUndecided},  // case-sensitive
      {"", kUndecided},
      {"relative/tmp/x", kUndecided},
  };
  for (const Case& c : cases) {
    // A fresh engine for each case makes the verdict depend only on the default rules.
    HipsEngine engine;
    EXPECT_EQ(engine.check_process_exec(c.path), c.expected) << c.path;
  }
}

TEST(HipsEngineTest, AutostartLocationsAreTrimmedTextPrefixes) {
  struct Case {
    const char* path;
    bool autostart;
  };
  // Matching is on the raw text from its start. No path-component boundary is needed
  // ("/etc/crontab.bak" counts), and extra trailing slashes still match. A parent of a location
  // ("/etc", "/", "~") or an empty path is not a location.
  const Case cases[] = {
      {"/etc/crontab", true},
      {"/etc/crontab/", true},
      {"/etc/crontab.bak", true},
      {"~/.bashrc", true},
      {"~/.bashrc_old", true},
      {"~/Library/LaunchAgents/evil.plist", true},
      {"/Library/LaunchDaemons//", true},
      {"/etc", false},
      {"/etc/cron", false},
      {"/home/u/.bashrc", false},  // "~" is literal
      {"/", false},
      {"~", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_autostart_location(c.path), c.autostart) << c.path;
}

TEST(HipsEngineTest, AutorunVerdictsInNormalMode) {
  struct Case {
    const char* path;
    HipsVerdict expected;
  };
  // "/Library/LaunchDaemons" without a trailing slash still reaches the daemon rule, so it counts
  // as an autostart location. "/etc/crontab" is a location with no rule, hence Undecided.
  const Case cases[] = {
      {"/etc/launchd.conf", kLaunchdBlock},
      {"/Library/LaunchDaemons/com.evil.plist", kDaemonBlock},
      {"/Library/LaunchDaemons", kDaemonBlock},
      {"/etc/crontab", kUndecided},
      {"/etc/crontab/", kUndecided},
      {"~/.zshrc", kUndecided},
      // Not autostart locations: allowed without evaluation, although "/etc" is a prefix of
      // the launchd.conf rule's pattern.
      {"/etc", kAllow},
      {"/Library", kAllow},
      {"/tmp/file", kAllow},
  };
  for (const Case& c : cases) {
    HipsEngine engine;
    EXPECT_EQ(engine.check_autorun(c.path), c.expected) << c.path;
  }
}

TEST(HipsEngineTest, RuleKindsMatchTheirOwnWay) {
  HipsEngine engine;
  engine.add_rule(rule("reg", HipsRuleTarget::Registry(), "CurrentVersion\\Run", HipsVerdict::Block("reg"), 1));
  // The subject built by check_injection must reproduce this exact text, arrow included, for the
  // rule to apply.
  engine.add_rule(rule("inj", HipsRuleTarget::Injection(), "inject:7→3", HipsVerdict::Block("inj"), 1));
  struct Case {
    HipsTargetKind kind;
    const char* subject;
    HipsVerdict expected;
  };
  // Registry matching is case-sensitive. File matching accepts "/etc/launch" because it is a
  // prefix of the launchd.conf pattern.
  const Case cases[] = {
      // Registry: either text contains the other.
      {HipsTargetKind::Registry, "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\x", HipsVerdict::Block("reg")},
      {HipsTargetKind::Registry, "Version", HipsVerdict::Block("reg")},
      {HipsTargetKind::Registry, "HKLM\\Software\\Other", kUndecided},
      {HipsTargetKind::Registry, "currentversion\\run", kUndecided},
      // Injection: the subject contains the pattern; other kinds' rules never apply.
      {HipsTargetKind::Injection, "inject:7→3", HipsVerdict::Block("inj")},
      {HipsTargetKind::Injection, "inject:3→7", kUndecided},
      {HipsTargetKind::Injection, "/tmp/x", kUndecided},
      // File: either is a prefix of the other.
      {HipsTargetKind::File, "/etc/launchd.conf.d/x", kLaunchdBlock},
      {HipsTargetKind::File, "/etc/launch", kLaunchdBlock},
      {HipsTargetKind::File, "/etc/crontab", kUndecided},
  };
  // evaluate_rules is called directly, so each result is the rule table's verdict for that kind
  // alone.
  for (const Case& c : cases) EXPECT_EQ(engine.evaluate_rules(c.kind, c.subject), c.expected) << c.subject;

  // The injection subject puts the second id before the arrow.
  EXPECT_EQ(engine.check_injection(3, 7), HipsVerdict::Block("inj"));
  // The swapped ids give "inject:3→7", which does not contain the pattern.
  EXPECT_EQ(engine.check_injection(7, 3), kUndecided);
}

TEST(HipsEngineTest, ParanoidModeBlocksWhatNoAllowRuleCovers) {
  HipsEngine engine(HipsMode::Paranoid);
  EXPECT_EQ(engine.check_process_exec("/usr/bin/ls"), kAllow);
  EXPECT_EQ(engine.check_process_exec("/opt/tool"), HipsVerdict::Block("Paranoid mode: process not explicitly allowed"));
  // "/tmp/x" gets the paranoid reason, not the tmp rule's own reason, so paranoid mode replaces
  // that block's text with its own.
  EXPECT_EQ(engine.check_process_exec("/tmp/x"), HipsVerdict::Block("Paranoid mode: process not explicitly allowed"));
  EXPECT_EQ(engine.check_registry_change("HKCU\\Run"),
            HipsVerdict::Block("Paranoid mode: registry change not explicitly allowed"));
  EXPECT_EQ(engine.check_injection(1, 2), HipsVerdict::Block("Paranoid mode: injection blocked by default"));
  EXPECT_EQ(engine.check_autorun("/etc/crontab"), HipsVerdict::Block("Paranoid mode: autorun not explicitly allowed"));
  EXPECT_EQ(engine.check_autorun("/etc"), kAllow);  // not an autostart location

  // An explicit allowance needs the pattern itself as a prefix: the glob does not count, and
  // a disabled allow rule does not count.
  engine.add_rule(rule("reg.allow", HipsRuleTarget::Registry(), "HKCU\\Software\\Vendor", kAllow, 1));
  EXPECT_EQ(engine.check_registry_change("HKCU\\Software\\Vendor\\Key"), kAllow);
  HipsRule glob_only = rule("glob", HipsRuleTarget::ProcessPath("/opt/*"), "/nowhere/", kAllow, 1);
  // The glob would cover /opt/tool but the pattern does not, so this rule grants nothing.
  engine.add_rule(glob_only);
  EXPECT_EQ(engine.check_process_exec("/opt/tool"), HipsVerdict::Block("Paranoid mode: process not explicitly allowed"));
  HipsRule disabled = rule("opt", HipsRuleTarget::ProcessPath("/opt/*"), "/opt/", kAllow, 1);
  disabled.enabled = false;
  engine.add_rule(disabled);
  EXPECT_EQ(engine.check_process_exec("/opt/tool"), HipsVerdict::Block("Paranoid mode: process not explicitly allowed"));

  // Of ten checks, 3 are allowed (/usr/bin/ls, /etc and the Vendor key) and the other 7 are
  // blocked. The rules are 14 defaults + reg.allow, glob and opt = 17, with the disabled one
  // included.
  EXPECT_EQ(engine.stats(), (HipsStats{.total_checks = 10, .blocked = 7, .allowed = 3, .undecided = 0, .rule_count = 17}));
}

TEST(HipsEngineTest, LearningModeLearnsBlockedSubjectsWithOneSharedNumber) {
  HipsEngine engine(HipsMode::Learning);
  // The tmp rule would block /tmp/a, but learning mode allows it and records an allow rule for it.
  EXPECT_EQ(engine.check_process_exec("/tmp/a"), kAllow);

  std::vector<HipsRule> rules = engine.get_rules();
  ASSERT_EQ(rules.size(), 15u);
  const HipsRule& learned = rules.back();  // priority 200 sorts last
  // The number after the kind counts learned rules and starts at 1.
  EXPECT_EQ(learned.id, "hips.learn.process.1");
  EXPECT_EQ(learned.name, "Auto-learned: process /tmp/a");
  EXPECT_EQ(learned.target, HipsRuleTarget::ProcessPath("/tmp/a"));
  EXPECT_EQ(learned.pattern, "/tmp/a");
  EXPECT_EQ(learned.verdict, kAllow);
  EXPECT_EQ(learned.priority, 200u);
  EXPECT_TRUE(learned.enabled);
  EXPECT_FALSE(learned.description.has_value());
  // learned() holds the raw subject text.
  EXPECT_TRUE(engine.learned().contains("/tmp/a"));

  // Seen again: allowed through what was learned, nothing new is learned.
  EXPECT_EQ(engine.check_process_exec("/tmp/a"), kAllow);
  EXPECT_EQ(engine.get_rules().size(), 15u);

  EXPECT_EQ(engine.check_process_exec("/tmp/b"), kAllow);
  EXPECT_EQ(engine.check_autorun("/etc/launchd.conf"), kAllow);
  rules = engine.get_rules();
  // The counter continues across kinds: 2 for the next process and 3 for the autorun.
  EXPECT_EQ(rules[rules.size() - 2].id, "hips.learn.process.2");
  EXPECT_EQ(rules.back().id, "hips.learn.autorun.3");
  EXPECT_EQ(rules.back().name, "Auto-learned: autorun /etc/launchd.conf");
  // Autorun subjects are learned as File rules.
  EXPECT_EQ(rules.back().target, HipsRuleTarget::File());

  // Undecided outcomes are allowed but not learned, and injections are never learned.
  engine.add_rule(rule("inj", HipsRuleTarget::Injection(), "", HipsVerdict::Block("inj"), 1));
  EXPECT_EQ(engine.check_process_exec("/opt/tool"), kAllow);
  EXPECT_EQ(engine.check_injection(1, 2), kAllow);
  // Still three entries, from /tmp/a, /tmp/b and /etc/launchd.conf.
  EXPECT_EQ(engine.learned().size(), 3u);

  // All six checks count as allowed, including the one that was Undecided. The rules are 14
  // defaults + 3 learned + inj = 18.
  EXPECT_EQ(engine.stats(), (HipsStats{.total_checks = 6, .blocked = 0, .allowed = 6, .undecided = 0, .rule_count = 18}));
}

TEST(HipsEngineTest, RegistryLearningUsesItsOwnKind) {
  HipsEngine engine(HipsMode::Learning);
  engine.add_rule(rule("reg", HipsRuleTarget::Registry(), "Run", HipsVerdict::Block("reg"), 1));
  // In this fresh engine the learned id uses the word "registry" and its count starts at 1.
  EXPECT_EQ(engine.check_registry_change("HKCU\\Run"), kAllow);
  const std::vector<HipsRule> rules = engine.get_rules();
  EXPECT_EQ(rules.back().id, "hips.learn.registry.1");
  EXPECT_EQ(rules.back().name, "Auto-learned: registry HKCU\\Run");
  EXPECT_EQ(rules.back().target, HipsRuleTarget::Registry());
}

TEST(HipsEngineTest, DisabledModeAllowsEverythingAndCountsIt) {
  HipsEngine engine = HipsEngine::with_mode(HipsMode::Disabled);
  engine.add_rule(rule("inj", HipsRuleTarget::Injection(), "", HipsVerdict::Block("inj"), 1));
  EXPECT_EQ(engine.check_process_exec("/tmp/x"), kAllow);
  EXPECT_EQ(engine.check_autorun("/etc/launchd.conf"), kAllow);
  EXPECT_EQ(engine.check_registry_change("Run"), kAllow);
  EXPECT_EQ(engine.check_injection(1, 2), kAllow);
  EXPECT_TRUE(engine.learned().empty());
  // Every check counts as allowed, nothing is learned, and the rules stay at 14 + inj = 15.
  EXPECT_EQ(engine.stats(), (HipsStats{.total_checks = 4, .blocked = 0, .allowed = 4, .undecided = 0, .rule_count = 15}));
}

TEST(HipsEngineTest, NormalModeCountsEachReturnedVerdict) {
  HipsEngine engine;
  engine.check_process_exec("/tmp/x");
  engine.check_process_exec("/usr/bin/true");
  engine.check_process_exec("/opt/x");
  engine.check_registry_change("HKLM\\Run");
  engine.check_injection(1, 2);
  engine.check_autorun("/etc");
  // Blocked is /tmp/x. Allowed are /usr/bin/true and /etc, which is not an autostart location.
  // Undecided are /opt/x, the registry change and the injection, which no default rule matches.
  EXPECT_EQ(engine.stats(), (HipsStats{.total_checks = 6, .blocked = 1, .allowed = 2, .undecided = 3, .rule_count = 14}));
  EXPECT_TRUE(engine.learned().empty());
}

}  // namespace
