#include "edr/process_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "edr/edr_clock.hpp"

namespace {

using namespace std::chrono_literals;
using kelvanor::common::types::SystemTime;
using kelvanor::edr::event::EventCategory;
using kelvanor::edr::event::SystemEvent;
using kelvanor::edr::process_tree::ProcessNode;
using kelvanor::edr::process_tree::ProcessTree;
using kelvanor::testing::edr::kStart;
using kelvanor::testing::edr::kTicksPerSecond;
using kelvanor::testing::edr::ManualClock;

SystemEvent exec_event(uint32_t pid, uint64_t id, std::string name = "proc", std::string path = "/bin/proc") {
  SystemEvent e;
  e.event_type = "exec";
  e.process_name = std::move(name);
  e.process_path = std::move(path);
  e.metadata = {{"n", std::to_string(id)}};
  e.id = id;
  e.timestamp = kStart;
  e.pid = pid;
  e.category = EventCategory::Process;
  return e;
}

std::vector<uint32_t> pids_of(const std::vector<std::reference_wrapper<const ProcessNode>>& nodes) {
  std::vector<uint32_t> pids;
  for (const ProcessNode& node : nodes) pids.push_back(node.pid);
  return pids;
}

// init(1) -> svc(10) -> {bash(100) -> curl(1000), sh(101), cron(11)}, added in that order;
// self(7) is its own parent; orphan(20) has an unknown parent 99 and a child child(30).
ProcessTree fixture_tree() {
  ProcessTree tree;
  tree.add_process(1, 0, "init", "/sbin/init");
  tree.add_process(10, 1, "svc", "/usr/sbin/svc");
  tree.add_process(100, 10, "bash", "/bin/bash");
  tree.add_process(101, 10, "sh", "/bin/sh");
  tree.add_process(11, 10, "cron", "/usr/sbin/cron");
  tree.add_process(1000, 100, "curl", "/usr/bin/curl");
  tree.add_process(7, 7, "self", "/self");
  tree.add_process(20, 99, "orphan", "/orphan");
  tree.add_process(30, 20, "child", "/child");
  return tree;
}

TEST(ProcessTreeTest, AddingLinksChildrenOnlyUnderKnownParents) {
  ProcessTree tree;
  tree.add_process(5, 4, "early-child", "/a");  // parent not yet known
  tree.add_process(4, 0, "parent", "/p");
  tree.add_process(6, 4, "child", "/c");
  tree.add_process(9, 0, "other", "/o");

  ASSERT_NE(tree.get_process(4), nullptr);
  EXPECT_EQ(tree.get_process(4)->children, std::vector<uint32_t>{6});
  EXPECT_EQ(tree.get_ancestors(5), std::vector<uint32_t>{4});

  // A known id keeps its node, and no parent picks it up again.
  tree.add_process(6, 9, "renamed", "/r");
  EXPECT_EQ(tree.get_process(6)->name, "child");
  EXPECT_EQ(tree.get_process(6)->ppid, 4u);
  EXPECT_TRUE(tree.get_process(9)->children.empty());
  EXPECT_EQ(tree.get_process(4)->children, std::vector<uint32_t>{6});
  EXPECT_EQ(tree.get_process(6)->event_count, 0u);
  EXPECT_EQ(tree.get_process(123), nullptr);
}

TEST(ProcessTreeTest, AncestryQueries) {
  const ProcessTree tree = fixture_tree();
  struct Case {
    uint32_t pid;
    std::vector<uint32_t> ancestors;
    uint32_t root;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {1000, {100, 10, 1}, 1, {"init(1)", "svc(10)", "bash(100)", "curl(1000)"}},
      {1, {}, 1, {"init(1)"}},
      {7, {}, 7, {"self(7)"}},                                      // its own parent
      {20, {99}, 20, {"unknown(99)", "orphan(20)"}},                // parent unknown
      {30, {20, 99}, 20, {"unknown(99)", "orphan(20)", "child(30)"}},  // grandparent unknown
      {555, {}, 555, {"unknown(555)"}},                             // not in the tree
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree.get_ancestors(c.pid), c.ancestors) << c.pid;
    EXPECT_EQ(tree.find_root(c.pid), c.root) << c.pid;
    EXPECT_EQ(tree.get_process_chain(c.pid), c.chain) << c.pid;
  }
}

TEST(ProcessTreeTest, DescendantsAreDepthFirstLastChildFirst) {
  const ProcessTree tree = fixture_tree();
  EXPECT_EQ(tree.get_descendants(1), (std::vector<uint32_t>{10, 11, 101, 100, 1000}));
  EXPECT_EQ(tree.get_descendants(100), std::vector<uint32_t>{1000});
  EXPECT_TRUE(tree.get_descendants(1000).empty());
  EXPECT_TRUE(tree.get_descendants(555).empty());
  EXPECT_TRUE(tree.get_descendants(7).empty());  // a self-parent is not its own child

  EXPECT_EQ(pids_of(tree.get_process_tree(1)), (std::vector<uint32_t>{1, 10, 11, 101, 100, 1000}));
  EXPECT_TRUE(tree.get_process_tree(555).empty());
}

TEST(ProcessTreeTest, ParentLoopsEndTheWalks) {
  // Reused ids can close a loop: 1 -> 3 -> 2 -> 1 through the parent ids.
  ProcessTree tree;
  tree.add_process(1, 3, "a", "/a");
  tree.add_process(2, 1, "b", "/b");
  tree.add_process(3, 2, "c", "/c");
  EXPECT_EQ(tree.get_ancestors(1), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(tree.find_root(1), 2u);
  EXPECT_EQ(tree.get_process_chain(1), (std::vector<std::string>{"b(2)", "c(3)", "a(1)"}));
  EXPECT_EQ(tree.get_descendants(1), (std::vector<uint32_t>{2, 3}));

  // Two processes that name each other.
  tree.add_process(40, 41, "x", "/x");
  tree.add_process(41, 40, "y", "/y");
  EXPECT_EQ(tree.get_ancestors(40), std::vector<uint32_t>{41});
  EXPECT_EQ(tree.get_ancestors(41), std::vector<uint32_t>{40});
  EXPECT_EQ(tree.find_root(41), 40u);
  EXPECT_EQ(tree.get_descendants(40), std::vector<uint32_t>{41});

  // Removing a process on the loop removes the loop and ends.
  tree.remove_process(1);
  EXPECT_EQ(tree.get_process(1), nullptr);
  EXPECT_EQ(tree.get_process(2), nullptr);
  EXPECT_EQ(tree.get_process(3), nullptr);
}

TEST(ProcessTreeTest, DeepChainsAreWalkedWithoutRecursion) {
  constexpr uint32_t kDepth = 100'000;
  ProcessTree tree(kelvanor::common::clock::system_clock(), kDepth);
  tree.add_process(1, 0, "p", "/p");
  for (uint32_t pid = 2; pid <= kDepth; ++pid) tree.add_process(pid, pid - 1, "p", "/p");
  EXPECT_EQ(tree.get_ancestors(kDepth).size(), kDepth - 1);
  EXPECT_EQ(tree.find_root(kDepth), 1u);
  EXPECT_EQ(tree.get_descendants(1).size(), kDepth - 1);
  tree.remove_process(1);
  EXPECT_EQ(tree.size(), 0u);
}

TEST(ProcessTreeTest, EventListsKeepTheNewestFiveHundred) {
  ProcessTree tree;
  // An unknown process is made from the event, under no parent.
  tree.add_process(50, 0, "parent", "/p");
  SystemEvent first = exec_event(51, 1, "worker", "/opt/worker");
  tree.link_event(first);
  const ProcessNode* node = tree.get_process(51);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->ppid, 0u);
  EXPECT_EQ(node->name, "worker");
  EXPECT_EQ(node->path, "/opt/worker");
  EXPECT_TRUE(tree.get_process(50)->children.empty());

  for (uint64_t id = 2; id <= 501; ++id) tree.link_event(exec_event(51, id, "ignored", "/ignored"));
  EXPECT_EQ(tree.get_process(51)->event_count, 501u);
  EXPECT_EQ(tree.get_process(51)->name, "worker");

  const auto all = tree.get_process_events(51, 1000);
  ASSERT_EQ(all.size(), ProcessTree::kMaxEventsPerProcess);
  EXPECT_EQ(all.front().get().id, 501u);  // newest first
  EXPECT_EQ(all.back().get().id, 2u);     // event 1 was dropped
  EXPECT_EQ(all.back().get().metadata.at("n"), "2");

  const auto three = tree.get_process_events(51, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].get().id, 501u);
  EXPECT_EQ(three[2].get().id, 499u);
  EXPECT_TRUE(tree.get_process_events(51, 0).empty());
  EXPECT_TRUE(tree.get_process_events(50, 10).empty());  // known, but no events
  EXPECT_TRUE(tree.get_process_events(52, 10).empty());

  // The tree keeps copies: the caller's event can change or go away.
  first.process_name = "changed";
  tree.link_event(exec_event(60, 7));
  EXPECT_EQ(tree.get_process_events(60, 1).front().get().id, 7u);
}

TEST(ProcessTreeTest, RemovingAProcessRemovesItsSubtreeEverywhere) {
  ProcessTree tree = fixture_tree();
  tree.link_event(exec_event(1000, 1));
  tree.link_event(exec_event(100, 2));
  tree.remove_process(100);
  for (const uint32_t gone : {100u, 1000u}) {
    EXPECT_EQ(tree.get_process(gone), nullptr) << gone;
    EXPECT_TRUE(tree.get_process_events(gone, 10).empty()) << gone;
  }
  EXPECT_EQ(tree.get_process(10)->children, (std::vector<uint32_t>{101, 11}));
  EXPECT_EQ(tree.get_descendants(1), (std::vector<uint32_t>{10, 11, 101}));

  tree.remove_process(555);  // unknown: nothing happens
  EXPECT_EQ(tree.size(), 7u);

  // The id can be used again afterwards.
  tree.add_process(100, 10, "bash", "/bin/bash");
  EXPECT_EQ(tree.get_process(10)->children, (std::vector<uint32_t>{101, 11, 100}));
  EXPECT_EQ(tree.get_process(100)->event_count, 0u);
}

TEST(ProcessTreeTest, CleanupRemovesNodesMadeBeforeTheCutOff) {
  // A node made exactly 10 s before the clean-up, tested with ages on both sides of 10 s.
  struct Case {
    std::chrono::nanoseconds age;
    bool removed;
  };
  const Case cases[] = {
      {10s - 1ns, true},
      {10s - 100ns, true},
      {10s, false},
      {10s + 1ns, false},
      {0ns, true},
      {-1ns, true},
      // Cut-offs before the Unix epoch stop there.
      {std::chrono::nanoseconds::max(), false},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    ProcessTree tree(clock.clock());
    tree.add_process(1, 0, "old", "/old");
    clock.advance_ticks(10 * kTicksPerSecond);
    tree.cleanup_old(c.age);
    EXPECT_EQ(tree.get_process(1) == nullptr, c.removed) << c.age.count();
  }
}

TEST(ProcessTreeTest, CleanupUnlinksFromParentsAndLeavesChildren) {
  // The clock steps back while 2 is made (a host clock correction), so the child is older
  // than its parent and is the only node past the age.
  ManualClock clock;
  ProcessTree tree(clock.clock());
  tree.add_process(1, 0, "init", "/init");
  clock.advance_ticks(-20 * kTicksPerSecond);
  tree.add_process(2, 1, "old", "/old");
  tree.link_event(exec_event(2, 1));
  clock.advance_ticks(20 * kTicksPerSecond);
  tree.add_process(3, 2, "young", "/young");
  ASSERT_EQ(tree.get_process(1)->children, std::vector<uint32_t>{2});

  tree.cleanup_old(10s);
  EXPECT_EQ(tree.get_process(2), nullptr);
  EXPECT_TRUE(tree.get_process_events(2, 10).empty());
  EXPECT_TRUE(tree.get_process(1)->children.empty());
  ASSERT_NE(tree.get_process(3), nullptr);
  EXPECT_EQ(tree.get_process(3)->ppid, 2u);
  EXPECT_EQ(tree.get_ancestors(3), std::vector<uint32_t>{2});
  EXPECT_EQ(tree.get_process_chain(3), (std::vector<std::string>{"unknown(2)", "young(3)"}));

  // A zero age removes every node made before the call.
  clock.advance_ticks(1);
  tree.cleanup_old(0ns);
  EXPECT_EQ(tree.size(), 0u);
}

TEST(ProcessTreeTest, TheProcessCountIsBoundedByEvictingTheEarliestMade) {
  ProcessTree tree(kelvanor::common::clock::system_clock(), 3);
  tree.add_process(1, 0, "a", "/a");
  tree.add_process(2, 1, "b", "/b");
  tree.add_process(3, 2, "c", "/c");
  tree.link_event(exec_event(1, 1));
  tree.remove_process(3);
  tree.add_process(4, 0, "d", "/d");  // room again after the removal: nothing evicted
  EXPECT_EQ(tree.size(), 3u);
  EXPECT_NE(tree.get_process(1), nullptr);

  tree.link_event(exec_event(5, 2));  // a new process from an event evicts the earliest made
  EXPECT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree.get_process(1), nullptr);
  EXPECT_TRUE(tree.get_process_events(1, 10).empty());
  EXPECT_EQ(tree.get_ancestors(2), std::vector<uint32_t>{1});  // its child stays

  // A host reporting ever new ids keeps the newest ones.
  for (uint32_t pid = 100; pid < 10'100; ++pid) tree.link_event(exec_event(pid, pid));
  EXPECT_EQ(tree.size(), 3u);
  for (const uint32_t kept : {10'097u, 10'098u, 10'099u}) EXPECT_NE(tree.get_process(kept), nullptr) << kept;
  EXPECT_EQ(ProcessTree(kelvanor::common::clock::system_clock(), 0).max_processes(), 1u);
}

}  // namespace
