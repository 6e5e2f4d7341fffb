#pragma once
// The host-intrusion rule engine. A host reports four kinds of activity (a process about to
// run, a write to an autostart location, a registry change, one process injecting into
// another); the engine answers each with allow, block with a reason, or undecided, from an
// ordered rule list, the subjects it learned earlier and its operating mode, and counts its
// answers. It enforces nothing: acting on a verdict is the host's business.
//
// Threat model: every subject is text handed in by the host and may be anything (empty, very
// long, not UTF-8). Matching is plain byte comparison, so no subject can change what a rule
// means; nothing is read from or written to the file system, and no operation fails.
//
// The built-in rules and autostart locations are Unix-style paths taken literally: "~" is not
// expanded, and prefixes are text prefixes, not path-component prefixes ("/etc/crontab.bak"
// counts as the crontab).
//
// Memory: `learned` grows by one entry (and one rule) per distinct subject blocked while in
// `Learning` mode, which is how learning is meant to work; nothing else grows without a call
// that adds a rule.
//
// Single owner: checks update counters and may learn, so they need exclusive access. No locks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.hpp"

namespace kelvanor::heuristics::hips {

using common::types::SystemTime;

// The kind of activity a rule applies to, without a rule's payload.
enum class HipsTargetKind : uint8_t { ProcessPath, Registry, File, Injection };

// What a rule applies to. `glob` is meaningful only for `ProcessPath` (a path pattern such as
// "/tmp/*"); it is empty for the other kinds.
struct HipsRuleTarget {
  HipsTargetKind kind = HipsTargetKind::ProcessPath;
  std::string glob;

  static HipsRuleTarget ProcessPath(std::string glob) { return {HipsTargetKind::ProcessPath, std::move(glob)}; }
  static HipsRuleTarget Registry() { return {HipsTargetKind::Registry, {}}; }
  static HipsRuleTarget File() { return {HipsTargetKind::File, {}}; }
  static HipsRuleTarget Injection() { return {HipsTargetKind::Injection, {}}; }

  bool operator==(const HipsRuleTarget&) const = default;
};

enum class HipsVerdictKind : uint8_t { Allow, Block, Undecided };

// Allow, Block with a reason, or Undecided (no rule decided). `reason` is empty unless Block.
struct HipsVerdict {
  HipsVerdictKind kind = HipsVerdictKind::Undecided;
  std::string reason;

  static HipsVerdict Allow() { return {HipsVerdictKind::Allow, {}}; }
  static HipsVerdict Block(std::string reason) { return {HipsVerdictKind::Block, std::move(reason)}; }
  static HipsVerdict Undecided() { return {HipsVerdictKind::Undecided, {}}; }

  bool operator==(const HipsVerdict&) const = default;
};

enum class HipsMode : uint8_t { Disabled = 0, Learning = 1, Normal = 2, Paranoid = 3 };

struct HipsRule {
  std::string id;  // unique: adding a rule with an existing id replaces that rule
  std::string name;
  std::optional<std::string> description;
  HipsRuleTarget target;
  std::string pattern;  // what the subject is compared with; see `HipsEngine::evaluate_rules`
  HipsVerdict verdict;
  uint32_t priority = 0;  // lower is evaluated first
  bool enabled = true;
  SystemTime created_at;

  bool operator==(const HipsRule&) const = default;
};

struct HipsStats {
  uint64_t total_checks = 0;
  uint64_t blocked = 0;
  uint64_t allowed = 0;
  uint64_t undecided = 0;
  uint64_t rule_count = 0;

  bool operator==(const HipsStats&) const = default;
};

// Paths whose writes `check_autorun` judges; anything else is allowed without evaluation.
inline constexpr std::string_view kAutostartLocations[] = {
    "~/Library/LaunchAgents", "/Library/LaunchDaemons", "/etc/launchd.conf", "/etc/crontab",
    "~/.bashrc",              "~/.zshrc",               "~/.config/autostart"};

// Folders of the operating system's own programs; each gets an allow rule.
inline constexpr std::string_view kSystemDirectories[] = {
    "/System/Applications/", "/System/Library/CoreServices/", "/usr/bin/", "/usr/sbin/",
    "/bin/",                 "/sbin/",                        "/usr/libexec/"};

// Whether a written path is an autostart location: with every trailing "/" removed from both,
// the path begins with a location. A path shorter than 2 bytes never is.
bool is_autostart_location(std::string_view path);

class HipsEngine {
 public:
  // Mode `Normal`, the built-in rules, nothing learned, zero counters.
  HipsEngine() : HipsEngine(HipsMode::Normal) {}
  explicit HipsEngine(HipsMode mode);
  static HipsEngine with_mode(HipsMode mode) { return HipsEngine(mode); }

  // Appends the 14 built-in rules unsorted (both constructors call it): the two autostart
  // blocks (priority 10), execution blocks for /tmp and /dev/shm (20), allows for
  // /Applications, /usr/bin and /bin (100), then one allow per system directory (90). The
  // list keeps this order until the first `add_rule` sorts it.
  void load_default_rules();

  // Replaces the rule with the same id in place, or appends; then sorts by priority,
  // ascending and stable.
  void add_rule(HipsRule rule);
  // Removes every rule with this id; an unknown id changes nothing.
  void remove_rule(std::string_view id);
  std::vector<HipsRule> get_rules() const { return rules_; }

  // The verdict of the first enabled rule of this kind that matches the subject, in list
  // order, or Undecided. Byte comparisons, case-sensitive:
  //   ProcessPath: the subject begins with the pattern, or with the glob less every trailing "/*";
  //   Registry:    the subject contains the pattern, or the pattern contains the subject;
  //   File:        the subject begins with the pattern, or the pattern begins with the subject;
  //   Injection:   the subject contains the pattern.
  HipsVerdict evaluate_rules(HipsTargetKind kind, std::string_view subject) const;

  HipsVerdict check_process_exec(std::string_view path);
  HipsVerdict check_autorun(std::string_view path);
  HipsVerdict check_registry_change(std::string_view key);
  // The subject judged is "inject:<second>→<first>"; `learned` is neither consulted nor grown.
  HipsVerdict check_injection(uint32_t first, uint32_t second);

  HipsMode mode() const { return mode_; }
  const HipsStats& stats() const { return stats_; }
  const std::map<std::string, SystemTime, std::less<>>& learned() const { return learned_; }

 private:
  // The process and registry checks: paranoid refusal, disabled, learned, then the rules.
  HipsVerdict check_subject(HipsTargetKind kind, std::string_view subject, std::string_view paranoid_reason);
  // Whether an enabled Allow rule of this kind has a pattern that is a prefix of the subject.
  bool explicitly_allowed(HipsTargetKind kind, std::string_view subject) const;
  // Turns an evaluated verdict into the returned one under the mode, learning a blocked
  // subject in `Learning` mode.
  HipsVerdict settle(HipsTargetKind kind, std::string_view subject, HipsVerdict evaluated);
  void learn(HipsTargetKind kind, std::string_view subject);
  HipsVerdict count(HipsVerdict verdict);

  std::vector<HipsRule> rules_;
  std::map<std::string, SystemTime, std::less<>> learned_;
  HipsStats stats_;
  HipsMode mode_ = HipsMode::Normal;
};

}  // namespace kelvanor::heuristics::hips
