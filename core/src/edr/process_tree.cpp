/*
 * Keeps process nodes keyed by pid, a per-pid ring of recent events, and made_order_, which maps a
 * rising counter to a pid and ranks nodes by creation for eviction. insert_node is the only way
 * nodes enter, and it always adds an order key. drop_unlinked and remove_process are the ways they
 * leave, and both erase the key, so processes_ and made_order_ hold the same pids. Parent links
 * live in both ppid and the parent's children list. The walks keep a seen set, so a loop of reused
 * ids ends the walk.
 */
#include "edr/process_tree.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "edr/cutoff.hpp"

namespace kelvanor::edr::process_tree {

ProcessTree::ProcessTree() : ProcessTree(common::clock::system_clock()) {}

// A bound of 0 is raised to 1; otherwise evict_if_full would empty the tree before every insert.
ProcessTree::ProcessTree(common::clock::Clock clock, size_t max_processes)
    : clock_(std::move(clock)), max_processes_(std::max<size_t>(max_processes, 1)) {}

// Both callers check that the pid is absent first, so each pid holds exactly one order key.
ProcessTree::Entry& ProcessTree::insert_node(ProcessNode node) {
  const uint32_t pid = node.pid;
  const uint64_t made = next_made_++;
  made_order_.emplace(made, pid);
  return processes_.insert_or_assign(pid, Entry{std::move(node), made}).first->second;
}

void ProcessTree::drop_unlinked(uint32_t pid) {
  const auto found = processes_.find(pid);
  if (found == processes_.end()) return;
  const uint32_t ppid = found->second.node.ppid;
  // A self-parented node has no separate parent to unlink from. The node's own children keep a
  // ppid that no longer has a node.
  if (ppid != pid) {
    if (const auto parent = processes_.find(ppid); parent != processes_.end()) {
      std::erase(parent->second.node.children, pid);
    }
  }
  made_order_.erase(found->second.made);
  processes_.erase(found);
  events_.erase(pid);
}

void ProcessTree::evict_if_full() {
  // The >= comparison frees room for one more node. With a bound of 2 and nodes made 0 and 1,
  // adding a third drops the pid made 0.
  while (processes_.size() >= max_processes_ && !made_order_.empty()) {
    drop_unlinked(made_order_.begin()->second);
  }
}

void ProcessTree::add_process(uint32_t pid, uint32_t ppid, std::string name, std::string path) {
  // Returning before evict_if_full means a repeated add never evicts anything.
  if (processes_.contains(pid)) return;
  evict_if_full();
  ProcessNode node{.pid = pid,
                   .ppid = ppid,
                   .name = std::move(name),
                   .path = std::move(path),
                   .children = {},
                   .start_time = clock_(),
                   .event_count = 0};
  // Links only to a parent that already exists; the duplicate check keeps children free of
  // repeats.
  if (const auto parent = processes_.find(ppid); parent != processes_.end()) {
    std::vector<uint32_t>& siblings = parent->second.node.children;
    if (std::ranges::find(siblings, pid) == siblings.end()) siblings.push_back(pid);
  }
  insert_node(std::move(node));
}

void ProcessTree::link_event(const SystemEvent& event) {
  auto found = processes_.find(event.pid);
  ProcessNode* node = nullptr;
  if (found == processes_.end()) {
    // Evicting first keeps the size within the bound, and the node made next can never be the one
    // dropped.
    evict_if_full();
    node = &insert_node(ProcessNode{.pid = event.pid,
                                    .ppid = 0,
                                    .name = event.process_name,
                                    .path = event.process_path,
                                    .children = {},
                                    .start_time = clock_(),
                                    .event_count = 0})
                .node;
  } else {
    node = &found->second.node;
  }
  // Counts every linked event, including those the ring later overwrites.
  ++node->event_count;

  // The ring is made on a pid's first event and erased with the node.
  EventRing& ring = events_[event.pid];
  if (ring.slots.capacity() < kMaxEventsPerProcess) ring.slots.reserve(kMaxEventsPerProcess);
  if (ring.slots.size() < kMaxEventsPerProcess) {
    ring.slots.push_back(event);
  } else {
    // With the ring full and head 3, the event overwrites slot 3 and head moves to 4.
    ring.slots[ring.head] = event;
    ring.head = (ring.head + 1) % kMaxEventsPerProcess;
  }
}

const ProcessNode* ProcessTree::get_process(uint32_t pid) const {
  const auto found = processes_.find(pid);
  return found == processes_.end() ? nullptr : &found->second.node;
}

std::vector<uint32_t> ProcessTree::get_ancestors(uint32_t pid) const {
  std::vector<uint32_t> ancestors;
  std::unordered_set<uint32_t> seen{pid};
  uint32_t current = pid;
  while (const ProcessNode* node = get_process(current)) {
    const uint32_t parent = node->ppid;
    // The parent is pushed before it is looked up, so the last id may lack a node. The seen set
    // stops at the first repeated id.
    if (parent == 0 || parent == current || !seen.insert(parent).second) break;
    ancestors.push_back(parent);
    current = parent;
  }
  return ancestors;
}

uint32_t ProcessTree::find_root(uint32_t pid) const {
  std::unordered_set<uint32_t> seen{pid};
  uint32_t current = pid;
  while (const ProcessNode* node = get_process(current)) {
    const uint32_t parent = node->ppid;
    // Stops before an unknown parent, so the result has a node whenever the starting id does.
    if (parent == 0 || parent == current || !processes_.contains(parent) || !seen.insert(parent).second) break;
    current = parent;
  }
  return current;
}

std::vector<uint32_t> ProcessTree::get_descendants(uint32_t pid) const {
  const ProcessNode* start = get_process(pid);
  if (start == nullptr) return {};
  std::vector<uint32_t> descendants;
  std::unordered_set<uint32_t> seen{pid};
  std::vector<uint32_t> stack = start->children;
  // The stack pops the last child first. A listed child without a node is still reported but not
  // expanded.
  while (!stack.empty()) {
    const uint32_t next = stack.back();
    stack.pop_back();
    if (!seen.insert(next).second) continue;
    descendants.push_back(next);
    if (const ProcessNode* node = get_process(next)) {
      stack.insert(stack.end(), node->children.begin(), node->children.end());
    }
  }
  return descendants;
}

std::vector<std::reference_wrapper<const ProcessNode>> ProcessTree::get_process_tree(uint32_t pid) const {
  const ProcessNode* start = get_process(pid);
  if (start == nullptr) return {};
  std::vector<std::reference_wrapper<const ProcessNode>> nodes{std::cref(*start)};
  for (const uint32_t descendant : get_descendants(pid)) {
    if (const ProcessNode* node = get_process(descendant)) nodes.emplace_back(*node);
  }
  return nodes;
}

std::vector<std::string> ProcessTree::get_process_chain(uint32_t pid) const {
  std::vector<uint32_t> ids = get_ancestors(pid);
  // Ancestors come nearest first, so reversing gives oldest first. Ancestors [200, 1] of 300
  // become the chain for 1, then 200, then 300.
  std::ranges::reverse(ids);
  ids.push_back(pid);
  std::vector<std::string> chain;
  chain.reserve(ids.size());
  for (const uint32_t id : ids) {
    const ProcessNode* node = get_process(id);
    chain.push_back((node != nullptr ? node->name : std::string("unknown")) + "(" + std::to_string(id) + ")");
  }
  return chain;
}

std::vector<std::reference_wrapper<const SystemEvent>> ProcessTree::get_process_events(uint32_t pid,
                                                                                       size_t limit) const {
  const auto found = events_.find(pid);
  if (found == events_.end()) return {};
  const EventRing& ring = found->second;
  const size_t count = ring.slots.size();
  const size_t taken = std::min(limit, count);
  std::vector<std::reference_wrapper<const SystemEvent>> newest_first;
  newest_first.reserve(taken);
  for (size_t i = 0; i < taken; ++i) {
    // The newest event sits just before head. With a full ring and head 3, the order is slots 2,
    // 1, 0, 499. When the ring is not full, head is 0 and the newest is the last slot. A limit of
    // 0 gives an empty result.
    newest_first.emplace_back(ring.slots[(ring.head + count - 1 - i) % count]);
  }
  return newest_first;
}

void ProcessTree::remove_process(uint32_t pid) {
  // Descendants are gathered while the links still exist, before any node goes.
  std::vector<uint32_t> removed = get_descendants(pid);
  removed.push_back(pid);
  for (const uint32_t id : removed) {
    const auto found = processes_.find(id);
    if (found == processes_.end()) continue;
    made_order_.erase(found->second.made);
    processes_.erase(found);
    events_.erase(id);
  }
  const std::unordered_set<uint32_t> gone(removed.begin(), removed.end());
  // Every remaining children list is swept, because any list may name a removed id.
  for (auto& [id, entry] : processes_) {
    std::erase_if(entry.node.children, [&gone](uint32_t child) { return gone.contains(child); });
  }
}

void ProcessTree::cleanup_old(std::chrono::nanoseconds max_age) {
  const SystemTime cutoff = cutoff_before(clock_(), max_age);
  std::vector<uint32_t> old;
  // Ids are collected first, because drop_unlinked erases from processes_ and would invalidate
  // this loop. Age is measured from node creation, not from the process's start.
  for (const auto& [id, entry] : processes_) {
    if (entry.node.start_time < cutoff) old.push_back(id);
  }
  for (const uint32_t id : old) drop_unlinked(id);
}

}  // namespace kelvanor::edr::process_tree
