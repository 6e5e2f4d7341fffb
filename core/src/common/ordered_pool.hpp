#pragma once
// Work spread over threads and taken back in the order it was given.
//
//   ordered_pool::run({.threads = 8, .window = 512},
//                     next,       // () -> std::optional<Item>: the next item, nothing at the end
//                     process,    // (Item&): the work, on a worker thread
//                     record);    // (Item&): the outcome, in the order `next` gave the items
//
// `next` and `record` run on the calling thread, so whatever they build (a report, counters,
// log lines) comes out exactly as a loop on one thread would build it. At most `window`
// items are between `next` and `record` at a time: memory follows the window, not the number
// of items. Workers sleep on a condition variable while there is nothing to process, so a
// slow `next` (a walk listing a large folder) leaves the cores to others.
//
// Failures: an exception thrown by `process` is thrown again by run() when its item's turn to
// be recorded comes (the items before it are recorded, none after it); one thrown by `next`
// or `record` leaves run() at once. Either way the workers are stopped and joined first. A
// worker thread that cannot be started leaves its share to the others; with none at all (or
// `threads` 0) every item is processed on the calling thread, in order.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kelvanor::common::ordered_pool {

struct Options {
  size_t threads = 1;  // worker threads besides the calling one
  size_t window = 1;   // items at most between `next` and `record` (at least 1)
};

template <class Next, class Process, class Record>
void run(const Options& options, Next&& next, Process&& process, Record&& record) {
  using Item = typename std::invoke_result_t<Next&>::value_type;
  const size_t window = std::max<size_t>(1, options.window);
  // Slot i % window holds item i from `next` until `record`; `done` says its processing
  // finished (written by the worker, read by the calling thread).
  std::vector<std::optional<Item>> ring(window);
  std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[window]);
  std::vector<std::exception_ptr> failures(window);
  std::mutex mutex;
  std::condition_variable work;      // wakes a worker: an item is queued, or the pool stops
  std::condition_variable finished;  // wakes the calling thread: an item is processed
  std::deque<uint64_t> queue;
  bool stop = false;
  std::vector<std::thread> workers;
  // Declared after everything the workers touch, so that they are joined before it goes.
  struct Joiner {
    std::mutex& mutex;
    bool& stop;
    std::condition_variable& work;
    std::vector<std::thread>& workers;
    ~Joiner() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      work.notify_all();
      for (auto& worker : workers) worker.join();
    }
  } joiner{mutex, stop, work, workers};

  const auto process_at = [&](size_t at) {
    try {
      process(*ring[at]);
    } catch (...) {
      failures[at] = std::current_exception();
    }
  };
  const auto worker = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      const auto at = static_cast<size_t>(queue.front() % window);
      queue.pop_front();
      // Work left behind wakes the next sleeper; the calling thread wakes one only when it
      // finds the queue empty, so a busy pool is not woken item by item.
      if (!queue.empty()) work.notify_one();
      lock.unlock();
      process_at(at);
      done[at].store(true, std::memory_order_release);
      lock.lock();
      finished.notify_one();
    }
  };
  try {
    for (size_t i = 0; i < options.threads; ++i) workers.emplace_back(worker);
  } catch (const std::system_error&) {
    // Fewer workers than asked for.
  }

  uint64_t given = 0;
  uint64_t recorded = 0;
  bool ended = false;
  for (;;) {
    // Record what is finished at the head, in order.
    while (recorded < given && done[recorded % window].load(std::memory_order_acquire)) {
      const auto at = static_cast<size_t>(recorded % window);
      if (failures[at]) std::rethrow_exception(failures[at]);
      record(*ring[at]);
      ring[at].reset();
      ++recorded;
    }
    if (!ended && given - recorded < window) {
      std::optional<Item> item = next();
      if (!item) {
        ended = true;
        continue;
      }
      const auto at = static_cast<size_t>(given % window);
      ring[at] = std::move(item);
      if (workers.empty()) {
        process_at(at);
        done[at].store(true, std::memory_order_relaxed);
      } else {
        done[at].store(false, std::memory_order_relaxed);
        bool was_empty = false;
        {
          std::lock_guard lock(mutex);
          was_empty = queue.empty();
          queue.push_back(given);
        }
        if (was_empty) work.notify_one();
      }
      ++given;
      continue;
    }
    if (ended && recorded == given) return;
    // Nothing to take for now: sleep until the oldest item is processed.
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done[recorded % window].load(std::memory_order_acquire); });
  }
}

}  // namespace kelvanor::common::ordered_pool
