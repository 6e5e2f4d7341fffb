#pragma once
// The processes an endpoint event source reports, with their parent and child links and a
// bounded list of recent events each, and the ancestry questions asked of them (ancestors,
// descendants, root, the printable chain from the root).
//
// Threat model: process ids, parent ids, names and events come from the host and may be
// inconsistent: a parent id may name the process itself, a process the tree never saw, or
// (with reused ids) close a loop of any length. Every walk is iterative and visits each
// process at most once, so a loop ends the walk at the first process met again instead of
// hanging or recursing without end.
//
// Memory: each process keeps at most `kMaxEventsPerProcess` events (room for all of them is
// reserved when its list is made, so a busy process never reallocates), and the tree keeps at
// most `max_processes` processes: a new process beyond that evicts the earliest made one (as
// `cleanup_old` would: its children stay, with a parent id that no longer has a node). A host
// that reports ever new ids therefore cannot grow the tree without bound; the newest
// processes, the ones still being watched, are the ones kept.
//
// Times: a node's `start_time` is when the tree made it, read from the clock given at
// construction (the system clock by default).
//
// Single owner; changes need exclusive access. References returned by the queries stay valid
// until the tree is next changed. No operation fails: an unknown id gives an empty answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/types.hpp"
#include "edr/event.hpp"

namespace kelvanor::edr::process_tree {

using common::types::SystemTime;
using event::SystemEvent;

struct ProcessNode {
  uint32_t pid = 0;
  uint32_t ppid = 0;  // 0 when none was given
  std::string name;
  std::string path;
  std::vector<uint32_t> children;  // in the order they were added, without repeats
  SystemTime start_time;           // when the node was made, not when the process started
  uint64_t event_count = 0;        // events linked to this process, including dropped ones
};

class ProcessTree {
 public:
  static constexpr size_t kMaxEventsPerProcess = 500;
  static constexpr size_t kDefaultMaxProcesses = 16384;

  ProcessTree();
  // `max_processes` below 1 is taken as 1.
  explicit ProcessTree(common::clock::Clock clock, size_t max_processes = kDefaultMaxProcesses);

  // Does nothing when the id is known. Otherwise makes the node and, when the parent is
  // known, appends the id to its children (a parent added later does not pick up children
  // added before it).
  void add_process(uint32_t pid, uint32_t ppid, std::string name, std::string path);
  // Counts the event on its process (made from the event's name and path, with parent 0, when
  // unknown) and stores a copy, dropping the process's oldest once it holds the maximum.
  void link_event(const SystemEvent& event);

  const ProcessNode* get_process(uint32_t pid) const;
  // Parent ids, nearest first, following `ppid` while it is neither 0 nor the process itself
  // nor already listed; the last id may be one without a node.
  std::vector<uint32_t> get_ancestors(uint32_t pid) const;
  // The topmost ancestor that has a node; the id itself when it has none.
  uint32_t find_root(uint32_t pid) const;
  // Depth first through `children`, the last child first; each id once, never the id itself.
  std::vector<uint32_t> get_descendants(uint32_t pid) const;
  // The process's node, then the node of each descendant that has one; empty when unknown.
  std::vector<std::reference_wrapper<const ProcessNode>> get_process_tree(uint32_t pid) const;
  // "name(pid)" from the oldest ancestor down to the process; "unknown(pid)" without a node.
  std::vector<std::string> get_process_chain(uint32_t pid) const;
  // The process's most recent events, newest first, at most `limit`.
  std::vector<std::reference_wrapper<const SystemEvent>> get_process_events(uint32_t pid, size_t limit) const;

  // Removes the process, every descendant and their events, and their ids from every
  // remaining `children` list.
  void remove_process(uint32_t pid);
  // Removes every process whose node was made before now minus `max_age` (never before the
  // Unix epoch), unlinking it from its parent; its children stay.
  void cleanup_old(std::chrono::nanoseconds max_age);

  size_t size() const { return processes_.size(); }
  size_t max_processes() const { return max_processes_; }

 private:
  // The last kMaxEventsPerProcess events of one process in a ring: once full, `head` is the
  // oldest slot and the next event overwrites it.
  struct EventRing {
    std::vector<SystemEvent> slots;
    size_t head = 0;
  };
  struct Entry {
    ProcessNode node;
    uint64_t made = 0;  // key in `made_order_`
  };

  Entry& insert_node(ProcessNode node);
  // Unlinks the process from its parent's children and drops its node, events and order key.
  void drop_unlinked(uint32_t pid);
  void evict_if_full();

  common::clock::Clock clock_;
  size_t max_processes_;
  std::unordered_map<uint32_t, Entry> processes_;
  std::unordered_map<uint32_t, EventRing> events_;
  // Processes in the order they were made, earliest first: who is evicted at the limit.
  std::map<uint64_t, uint32_t> made_order_;
  uint64_t next_made_ = 0;
};

}  // namespace kelvanor::edr::process_tree
