/*
 * Holds a rule engine, traffic counters, the enabled and learning switches, and per-application
 * activity, each in its own Guarded slot with its own reader-writer lock, inside a State held
 * through a shared pointer. evaluate_connection is the main path: it checks the switch, asks the
 * rule engine for an action under a shared lock, and counts it. It then either turns a block into
 * a learned allow rule or records the application's activity. Rule changes take the rules lock
 * exclusively, and getters return copies taken under shared locks.
 */
#include "firewall/engine.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "base/text.hpp"

namespace kelvanor::firewall::engine {
namespace {

using common::types::Direction;
using common::types::Protocol;

// The target passed to the log calls of this file.
constexpr std::string_view kLogTarget = "kelvanor::firewall::engine";

// Blocking an application outranks every default and learned rule.
constexpr uint32_t kBlockPriority = 1;
// Learned rules come after explicit blocks and before the defaults.
constexpr uint32_t kLearnedPriority = 100;

template <class T>
struct Guarded {
  // The lock is mutable so that const getters can take it in shared mode.
  mutable std::shared_mutex lock;
  T value;
};

}  // namespace

struct Firewall::State {
  Guarded<rules::RuleEngine> rules;
  Guarded<NetworkStats> stats;
  // Filtering starts on and learning starts off; the empty braces default-construct each slot's
  // lock.
  Guarded<bool> enabled{{}, true};
  Guarded<bool> learning_mode{{}, false};
  Guarded<std::vector<ProcessActivity>> activity;
};

uint64_t micros_since_epoch(const SystemTime& time) {
  const auto secs = time.unix_secs();
  if (!secs) return 0;
  // Example: 2 s and 500000000 ns give 2500000. A time for which unix_secs() yields nothing gives
  // 0.
  return *secs * 1'000'000 + time.unix_subsec_nanos() / 1'000;
}

Firewall::Firewall() : state_(std::make_shared<State>()) {}

void Firewall::add_rule(FirewallRule rule) {
  std::unique_lock guard(state_->rules.lock);
  state_->rules.value.add_rule(std::move(rule));
}

Result<void> Firewall::remove_rule(std::string_view id) {
  std::unique_lock guard(state_->rules.lock);
  return state_->rules.value.remove_rule(id);
}

void Firewall::set_enabled(bool enabled) {
  std::unique_lock guard(state_->enabled.lock);
  state_->enabled.value = enabled;
}

void Firewall::set_learning_mode(bool on) {
  {
    std::unique_lock guard(state_->learning_mode.lock);
    state_->learning_mode.value = on;
  }
  common::log::info(kLogTarget, "Firewall learning mode: {}", on ? "ON" : "OFF");
}

RuleAction Firewall::evaluate_connection(const ConnectionRequest& request) {
  {
    std::shared_lock guard(state_->enabled.lock);
    // A disabled firewall allows at once, without counting the request or recording any activity.
    if (!state_->enabled.value) return RuleAction::Allow;
  }
  // The shared rules lock is held for the rest of the call unless the learning branch releases it.
  std::shared_lock rules_guard(state_->rules.lock);
  const RuleAction action = state_->rules.value.evaluate(request);
  {
    std::unique_lock guard(state_->stats.lock);
    auto& stats = state_->stats.value;
    // Only Allow and Block have their own counters; any other action counts in total alone.
    if (action == RuleAction::Allow) ++stats.allowed;
    if (action == RuleAction::Block) ++stats.blocked;
    ++stats.total;
  }
  bool learning = false;
  {
    std::shared_lock guard(state_->learning_mode.lock);
    learning = state_->learning_mode.value;
  }
  const std::string remote = request.remote_addr.to_string();
  // In learning mode the block has already been counted as blocked, but the caller gets Allow. A
  // priority-100 allow rule copying this request's direction, protocol, ports, address and
  // application is added, and no activity is recorded.
  if (learning && action == RuleAction::Block) {
    common::log::info(kLogTarget, "[FIREWALL-LEARN] Would block: {} → {}:{} (app: {})",
                      common::types::to_string(request.direction), remote, request.remote_port,
                      common::text::escape_controls(request.app_path));
    FirewallRule learned;
    // The id is built from the current time in microseconds.
    learned.id = fmt::format("auto.learn.{}", micros_since_epoch(SystemTime::now()));
    learned.name = fmt::format("Learning rule: {}", request.app_path);
    learned.enabled = true;
    learned.direction = request.direction;
    learned.protocol = request.protocol;
    learned.local_port = request.local_port;
    learned.remote_port = request.remote_port;
    learned.remote_addr = remote;
    learned.app_path = request.app_path;
    learned.action = RuleAction::Allow;
    learned.priority = kLearnedPriority;
    learned.created_at = SystemTime::now();
    // Give up shared access before asking for exclusive access, or this thread would wait on
    // itself; the rule goes into whatever list is current by then.
    rules_guard.unlock();
    std::unique_lock guard(state_->rules.lock);
    state_->rules.value.add_rule(std::move(learned));
    return RuleAction::Allow;
  }
  {
    std::unique_lock guard(state_->activity.lock);
    auto& records = state_->activity.value;
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const ProcessActivity& r) { return r.app_path == request.app_path; });
    if (found != records.end()) {
      found->last_seen = SystemTime::now();
      // The count saturates at UINT32_MAX instead of wrapping to zero.
      if (found->connection_count < UINT32_MAX) ++found->connection_count;
      // Remote addresses are kept without duplicates, in first-seen order, compared by their
      // to_string text.
      if (std::find(found->remote_addresses.begin(), found->remote_addresses.end(), remote) ==
          found->remote_addresses.end()) {
        found->remote_addresses.push_back(remote);
      }
    } else {
      // The pid is taken only when an application is first seen; later requests update only the
      // time, the count and the addresses.
      ProcessActivity record;
      record.app_path = request.app_path;
      record.pid = request.pid;
      record.remote_addresses.push_back(remote);
      record.first_seen = SystemTime::now();
      record.last_seen = SystemTime::now();
      record.connection_count = 1;
      records.push_back(std::move(record));
    }
  }
  return action;
}

void Firewall::block_application(std::string_view app_path) {
  FirewallRule rule;
  // The rule goes through add_rule, so the rules lock is taken exclusively there; priority 1
  // places it ahead of learned rules.
  rule.id = fmt::format("block.{}", micros_since_epoch(SystemTime::now()));
  rule.name = fmt::format("Block: {}", app_path);
  rule.enabled = true;
  rule.direction = Direction::Both;
  rule.protocol = Protocol::Both;
  rule.local_port = 0;
  rule.remote_port = 0;
  rule.remote_addr = "0.0.0.0/0";
  rule.app_path = std::string(app_path);
  rule.action = RuleAction::Block;
  rule.priority = kBlockPriority;
  rule.created_at = SystemTime::now();
  add_rule(std::move(rule));
}

std::vector<FirewallRule> Firewall::get_rules() const {
  std::shared_lock guard(state_->rules.lock);
  return state_->rules.value.get_all();
}

NetworkStats Firewall::get_stats() const {
  std::shared_lock guard(state_->stats.lock);
  return state_->stats.value;
}

std::vector<ProcessActivity> Firewall::get_process_activity() const {
  std::shared_lock guard(state_->activity.lock);
  return state_->activity.value;
}

std::vector<ProcessActivity> Firewall::list_network_processes() const {
  auto records = get_process_activity();
  // stable_sort puts the records with the most connections first and keeps those with equal counts
  // in first-seen order.
  std::stable_sort(records.begin(), records.end(), [](const ProcessActivity& a, const ProcessActivity& b) {
    return a.connection_count > b.connection_count;
  });
  return records;
}

}  // namespace kelvanor::firewall::engine
