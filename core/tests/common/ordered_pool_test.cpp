// The ordered pool: every item recorded once, in the order given, with at most a window of
// items between taking and recording, whatever order the workers finish in; failures thrown
// again at their item's turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ordered_pool.hpp"

namespace {

namespace ordered_pool = kelvanor::common::ordered_pool;

struct Item {
  size_t index = 0;
  size_t square = 0;
  std::thread::id processed_on;
};

struct Outcome {
  std::vector<size_t> recorded;  // indexes in the order recorded
  size_t most_in_flight = 0;
  bool processed_off_the_caller = false;
  bool all_processed = true;
};

// Runs `count` items; the early items of each group of eight take longest, so that workers
// finish out of order.
Outcome run_items(ordered_pool::Options options, size_t count) {
  Outcome run;
  size_t given = 0;
  const auto caller = std::this_thread::get_id();
  ordered_pool::run(
      options,
      [&]() -> std::optional<Item> {
        if (given == count) return std::nullopt;
        run.most_in_flight = std::max(run.most_in_flight, given - run.recorded.size() + 1);
        return Item{.index = given++, .square = 0, .processed_on = {}};
      },
      [&](Item& item) {
        volatile size_t spin = 0;
        for (size_t i = 0; i < (8 - item.index % 8) * 2000; ++i) spin = spin + i;
        item.square = item.index * item.index;
        item.processed_on = std::this_thread::get_id();
      },
      [&](Item& item) {
        run.recorded.push_back(item.index);
        run.all_processed = run.all_processed && item.square == item.index * item.index;
        run.processed_off_the_caller = run.processed_off_the_caller || item.processed_on != caller;
      });
  return run;
}

TEST(OrderedPoolTest, RecordsEveryItemOnceInOrderWithinTheWindow) {
  struct Case {
    size_t threads;
    size_t window;
    size_t count;
  };
  const std::vector<Case> cases = {
      {0, 4, 50},    // no workers: everything on the calling thread
      {1, 1, 50},    // one item at a time
      {4, 3, 200},   // a window smaller than the workers
      {4, 64, 500},  // a window larger than the items in flight
      {8, 16, 0},    // nothing to do
  };
  for (const auto& c : cases) {
    const Outcome run = run_items({.threads = c.threads, .window = c.window}, c.count);
    std::vector<size_t> expected(c.count);
    for (size_t i = 0; i < c.count; ++i) expected[i] = i;
    EXPECT_EQ(run.recorded, expected) << c.threads << " threads, window " << c.window;
    EXPECT_LE(run.most_in_flight, c.window) << c.threads << " threads";
    EXPECT_TRUE(run.all_processed);
    EXPECT_EQ(run.processed_off_the_caller, c.threads > 0 && c.count > 0) << c.threads << " threads";
  }
}

// A failure of one item's processing: the items before it are recorded, none from it on, and
// the failure reaches the caller after the workers are joined (a worker left running would
// touch the freed ring under the sanitizers).
TEST(OrderedPoolTest, AFailureIsThrownAtItsItemsTurn) {
  for (const size_t threads : {0, 3}) {
    std::vector<size_t> recorded;
    size_t given = 0;
    EXPECT_THROW(ordered_pool::run(
                     {.threads = threads, .window = 8},
                     [&]() -> std::optional<size_t> { return given < 40 ? std::optional<size_t>(given++) : std::nullopt; },
                     [](size_t& i) {
                       if (i == 13) throw std::runtime_error("failed");
                     },
                     [&](size_t& i) { recorded.push_back(i); }),
                 std::runtime_error);
    ASSERT_EQ(recorded.size(), 13u) << threads << " threads";
    EXPECT_EQ(recorded.back(), 12u);
  }
}

TEST(OrderedPoolTest, AFailureWhileRecordingStopsTheRun) {
  std::atomic<size_t> processed{0};
  size_t given = 0;
  EXPECT_THROW(ordered_pool::run(
                   {.threads = 4, .window = 32},
                   [&]() -> std::optional<size_t> { return given < 1000 ? std::optional<size_t>(given++) : std::nullopt; },
                   [&](size_t&) { ++processed; },
                   [](size_t& i) {
                     if (i == 5) throw std::runtime_error("report full");
                   }),
               std::runtime_error);
  EXPECT_LT(given, 1000u);
  EXPECT_LE(processed.load(), given);
}

}  // namespace
