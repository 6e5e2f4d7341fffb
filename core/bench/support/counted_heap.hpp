#pragma once
// Every allocation of a benchmark process that links counted_heap.cpp is counted: it replaces
// the global operator new and delete, so memory benchmarks read what the engine holds instead
// of what the allocator happens to have mapped. Linked only into the benchmarks that report
// memory, so the timing benchmarks keep the plain allocator.

#include <cstdint>

namespace kelvanor::bench {

// Heap bytes in use now.
int64_t heap_in_use();

// The peak of heap bytes above what was in use when the scope began (one scope at a time).
class PeakScope {
 public:
  PeakScope();
  int64_t peak_above_base() const;

 private:
  int64_t base_;
};

}  // namespace kelvanor::bench
