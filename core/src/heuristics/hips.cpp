/*
 * Implements the host-intrusion engine. Each check_* entry point counts the check and applies the
 * mode shortcuts (disabled, paranoid refusal, subjects already learned). It then asks
 * evaluate_rules for the first matching rule in list order and lets settle adjust that verdict for
 * the mode. Every path through a check ends in exactly one call to count, so total_checks always
 * equals allowed plus blocked plus undecided. In Learning mode a blocked process, registry or
 * autorun subject is recorded in learned_ and also added as an Allow rule through add_rule, so
 * later checks of it return Allow early.
 */
#include "heuristics/hips.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace kelvanor::heuristics::hips {
namespace {

// Lets "/Library/LaunchDaemons/" and "/Library/LaunchDaemons" compare alike as prefixes; a string
// made only of slashes becomes empty.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string_view trim_trailing_wildcards(std::string_view glob) {
  while (glob.ends_with("/*")) glob.remove_suffix(2);
  return glob;
}

bool rule_matches(const HipsRule& rule, std::string_view subject) {
  const std::string_view pattern = rule.pattern;
  switch (rule.target.kind) {
    case HipsTargetKind::ProcessPath:
      return subject.starts_with(pattern) || subject.starts_with(trim_trailing_wildcards(rule.target.glob));
    case HipsTargetKind::Registry:
      return subject.find(pattern) != std::string_view::npos || pattern.find(subject) != std::string_view::npos;
    case HipsTargetKind::File:
      return subject.starts_with(pattern) || pattern.starts_with(subject);
    case HipsTargetKind::Injection:
      return subject.find(pattern) != std::string_view::npos;
  }
  // Reached only for a kind value outside the four enumerators.
  return false;
}

// Every rule built here is enabled and has no description.
HipsRule make_rule(std::string id, std::string name, HipsRuleTarget target, std::string pattern,
                   HipsVerdict verdict, uint32_t priority, SystemTime at) {
  return HipsRule{.id = std::move(id),
                  .name = std::move(name),
                  .description = std::nullopt,
                  .target = std::move(target),
                  .pattern = std::move(pattern),
                  .verdict = std::move(verdict),
                  .priority = priority,
                  .enabled = true,
                  .created_at = at};
}

}  // namespace

bool is_autostart_location(std::string_view path) {
  // Paths of 0 or 1 bytes, "/" included, are rejected before any trimming.
  if (path.size() < 2) return false;
  const std::string_view trimmed = trim_trailing_slashes(path);
  return std::ranges::any_of(kAutostartLocations, [trimmed](std::string_view location) {
    return trimmed.starts_with(trim_trailing_slashes(location));
  });
}

// No member of the engine changes mode_ after construction.
HipsEngine::HipsEngine(HipsMode mode) : mode_(mode) { load_default_rules(); }

void HipsEngine::load_default_rules() {
  // All built-in rules share one creation time.
  const SystemTime now = SystemTime::now();
  rules_.push_back(make_rule("hips.default.block.launchd_conf", "Block launchd.conf modification",
                             HipsRuleTarget::File(), "/etc/launchd.conf",
                             HipsVerdict::Block("Modification to /etc/launchd.conf detected — potential persistence mechanism"),
                             10, now));
  rules_.push_back(make_rule("hips.default.block.launchdaemons", "Block LaunchDaemon addition", HipsRuleTarget::File(),
                             "/Library/LaunchDaemons",
                             HipsVerdict::Block("New LaunchDaemon added — system-wide persistence"), 10, now));
  rules_.push_back(make_rule("hips.default.block.tmp_exec", "Block execution from /tmp",
                             HipsRuleTarget::ProcessPath("/tmp/*"), "/tmp/",
                             HipsVerdict::Block("Process execution from temporary directory"), 20, now));
  rules_.push_back(make_rule("hips.default.block.devshm_exec", "Block execution from /dev/shm",
                             HipsRuleTarget::ProcessPath("/dev/shm/*"), "/dev/shm/",
                             HipsVerdict::Block("Process execution from shared memory"), 20, now));
  rules_.push_back(make_rule("hips.default.allow.apps", "Allow applications", HipsRuleTarget::ProcessPath("/Applications/*"),
                             "/Applications/", HipsVerdict::Allow(), 100, now));
  rules_.push_back(make_rule("hips.default.allow.usr_bin", "Allow system binaries",
                             HipsRuleTarget::ProcessPath("/usr/bin/*"), "/usr/bin/", HipsVerdict::Allow(), 100, now));
  rules_.push_back(make_rule("hips.default.allow.bin", "Allow core binaries", HipsRuleTarget::ProcessPath("/bin/*"),
                             "/bin/", HipsVerdict::Allow(), 100, now));
  size_t index = 0;
  for (const std::string_view directory : kSystemDirectories) {
    rules_.push_back(make_rule("hips.default.allow.apple_" + std::to_string(index), "Allow Apple-signed: " + std::string(directory),
                               HipsRuleTarget::ProcessPath(std::string(directory)), std::string(directory),
                               HipsVerdict::Allow(), 90, now));
    ++index;
  }
  // No sort here, so the 100-priority allows come before the 90 ones until add_rule is first
  // called; every rule after the blocks is an Allow, so this order changes no verdict.
  stats_.rule_count = rules_.size();
}

void HipsEngine::add_rule(HipsRule rule) {
  // A replaced rule keeps its slot, so after the stable sort it keeps its rank among rules of
  // equal priority, while an appended rule ranks last within its priority.
  const auto same = std::ranges::find(rules_, rule.id, &HipsRule::id);
  if (same != rules_.end()) {
    *same = std::move(rule);
  } else {
    rules_.push_back(std::move(rule));
  }
  std::ranges::stable_sort(rules_, std::less<>{}, &HipsRule::priority);
  stats_.rule_count = rules_.size();
}

void HipsEngine::remove_rule(std::string_view id) {
  // Erasing keeps the order of the rest, so no re-sort is needed.
  std::erase_if(rules_, [id](const HipsRule& rule) { return rule.id == id; });
  stats_.rule_count = rules_.size();
}

HipsVerdict HipsEngine::evaluate_rules(HipsTargetKind kind, std::string_view subject) const {
  // The first match wins, so a priority-10 Block shadows any later Allow for the same subject.
  for (const HipsRule& rule : rules_) {
    if (rule.enabled && rule.target.kind == kind && rule_matches(rule, subject)) return rule.verdict;
  }
  return HipsVerdict::Undecided();
}

bool HipsEngine::explicitly_allowed(HipsTargetKind kind, std::string_view subject) const {
  return std::ranges::any_of(rules_, [&](const HipsRule& rule) {
    // Only the pattern is compared, always as a prefix, whatever the kind; the glob and the
    // two-way or containment tests of evaluate_rules play no part. Example: "/usr/bin/ls" is
    // explicitly allowed by the "/usr/bin/" rule.
    return rule.enabled && rule.target.kind == kind && rule.verdict.kind == HipsVerdictKind::Allow &&
           subject.starts_with(rule.pattern);
  });
}

// Returns the verdict so that callers can count and return it in one expression.
HipsVerdict HipsEngine::count(HipsVerdict verdict) {
  switch (verdict.kind) {
    case HipsVerdictKind::Allow:
      ++stats_.allowed;
      break;
    case HipsVerdictKind::Block:
      ++stats_.blocked;
      break;
    case HipsVerdictKind::Undecided:
      ++stats_.undecided;
      break;
  }
  return verdict;
}

void HipsEngine::learn(HipsTargetKind kind, std::string_view subject) {
  const SystemTime now = SystemTime::now();
  // Callers reach here only for subjects not yet in learned_, so the map grows by one. It is keyed
  // by subject alone, so a string learned under one kind also returns Allow early under another.
  learned_.insert_or_assign(std::string(subject), now);
  // One count shared by every kind, so the numbers of learned rules never repeat.
  const std::string n = std::to_string(learned_.size());
  // Example: the first learned registry key gets the id "hips.learn.registry.1".
  std::string id;
  std::string name;
  HipsRuleTarget target;
  switch (kind) {
    case HipsTargetKind::Registry:
      id = "hips.learn.registry." + n;
      name = "Auto-learned: registry ";
      target = HipsRuleTarget::Registry();
      break;
    case HipsTargetKind::File:
      id = "hips.learn.autorun." + n;
      name = "Auto-learned: autorun ";
      target = HipsRuleTarget::File();
      break;
    case HipsTargetKind::ProcessPath:
    case HipsTargetKind::Injection:  // injections are never learned; kept for completeness
      id = "hips.learn.process." + n;
      name = "Auto-learned: process ";
      target = HipsRuleTarget::ProcessPath(std::string(subject));
      break;
  }
  name.append(subject);
  // Priority 200 ranks learned rules after every built-in one; the callers' learned_ check answers
  // for these subjects before the rules are read.
  add_rule(make_rule(std::move(id), std::move(name), std::move(target), std::string(subject), HipsVerdict::Allow(), 200,
                     now));
}

// Reached only in Learning, Normal or Paranoid mode. In Learning an Undecided verdict becomes
// Allow without being learned, and a Block becomes Allow and is learned; the other modes keep the
// evaluated verdict.
HipsVerdict HipsEngine::settle(HipsTargetKind kind, std::string_view subject, HipsVerdict evaluated) {
  switch (evaluated.kind) {
    case HipsVerdictKind::Allow:
      return evaluated;
    case HipsVerdictKind::Undecided:
      return mode_ == HipsMode::Learning ? HipsVerdict::Allow() : evaluated;
    case HipsVerdictKind::Block:
      if (mode_ != HipsMode::Learning) return evaluated;
      learn(kind, subject);
      return HipsVerdict::Allow();
  }
  // Reached only for a verdict kind outside the three enumerators.
  return evaluated;
}

HipsVerdict HipsEngine::check_subject(HipsTargetKind kind, std::string_view subject, std::string_view paranoid_reason) {
  ++stats_.total_checks;
  // The rules' own Block reason is not used here. Example: "/tmp/x" has no Allow pattern as its
  // prefix, so it is blocked with "Paranoid mode: process not explicitly allowed".
  if (mode_ == HipsMode::Paranoid && !explicitly_allowed(kind, subject)) {
    return count(HipsVerdict::Block(std::string(paranoid_reason)));
  }
  if (mode_ == HipsMode::Disabled) return count(HipsVerdict::Allow());
  if (learned_.contains(subject)) return count(HipsVerdict::Allow());
  // A paranoid subject that is explicitly allowed still goes through the rules, and settle leaves
  // their verdict, Undecided included, as it is.
  return count(settle(kind, subject, evaluate_rules(kind, subject)));
}

// Example in Normal mode: "/tmp/evil" skips the two File rules, matches
// hips.default.block.tmp_exec and is blocked; in Learning mode it is allowed and learned as
// hips.learn.process.<n>.
HipsVerdict HipsEngine::check_process_exec(std::string_view path) {
  return check_subject(HipsTargetKind::ProcessPath, path, "Paranoid mode: process not explicitly allowed");
}

HipsVerdict HipsEngine::check_registry_change(std::string_view key) {
  return check_subject(HipsTargetKind::Registry, key, "Paranoid mode: registry change not explicitly allowed");
}

// The order differs from check_subject: Disabled mode and non-autostart paths are allowed first,
// so Paranoid mode refuses only writes to autostart locations. Example: "/etc/crontab" is an
// autostart location but matches neither File rule, so Normal mode returns Undecided, while
// "/Library/LaunchDaemons/x.plist" hits the LaunchDaemon block.
HipsVerdict HipsEngine::check_autorun(std::string_view path) {
  ++stats_.total_checks;
  if (mode_ == HipsMode::Disabled) return count(HipsVerdict::Allow());
  if (!is_autostart_location(path)) return count(HipsVerdict::Allow());
  if (mode_ == HipsMode::Paranoid && !explicitly_allowed(HipsTargetKind::File, path)) {
    return count(HipsVerdict::Block("Paranoid mode: autorun not explicitly allowed"));
  }
  if (learned_.contains(path)) return count(HipsVerdict::Allow());
  return count(settle(HipsTargetKind::File, path, evaluate_rules(HipsTargetKind::File, path)));
}

// Learning mode turns any non-Allow verdict into Allow on the spot, and Paranoid mode blocks only
// what no rule decided, keeping a rule's own Allow or Block. No built-in rule has the Injection
// kind, so without added rules Normal mode answers Undecided.
HipsVerdict HipsEngine::check_injection(uint32_t first, uint32_t second) {
  ++stats_.total_checks;
  if (mode_ == HipsMode::Disabled) return count(HipsVerdict::Allow());
  // Example: second 12 and first 34 give "inject:12→34"; an Injection pattern "inject:12→" matches
  // injections from 12 into any process, but not from 112.
  const std::string subject = "inject:" + std::to_string(second) + "→" + std::to_string(first);
  HipsVerdict verdict = evaluate_rules(HipsTargetKind::Injection, subject);
  if (mode_ == HipsMode::Learning && verdict.kind != HipsVerdictKind::Allow) {
    verdict = HipsVerdict::Allow();
  } else if (mode_ == HipsMode::Paranoid && verdict.kind == HipsVerdictKind::Undecided) {
    verdict = HipsVerdict::Block("Paranoid mode: injection blocked by default");
  }
  return count(std::move(verdict));
}

}  // namespace kelvanor::heuristics::hips
