/*
 * Replaces the global allocation operators so that every heap block is counted. New puts a header
 * holding the requested size in front of each block and adds that size to a running total. Delete
 * reads the header back and subtracts it. A PeakScope sets the recorded peak to the current total,
 * so peak_above_base reports the highest total reached since then, minus that starting total.
 */
#include "support/counted_heap.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};

// Each block carries its size in a header, so that delete can subtract it.
constexpr size_t kHeader = alignof(std::max_align_t);

void note_allocation(size_t size) {
  const int64_t now = g_in_use.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load();
  // The loop only ever raises the peak: a failed exchange reloads peak, and the loop stops once
  // the stored peak is at least now.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

namespace kelvanor::bench {

int64_t heap_in_use() { return g_in_use.load(); }

PeakScope::PeakScope() : base_(g_in_use.load()) { g_peak.store(base_); }

int64_t PeakScope::peak_above_base() const { return g_peak.load() - base_; }

}  // namespace kelvanor::bench

void* operator new(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  note_allocation(size);
  return static_cast<char*>(block) + kHeader;
}
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  g_in_use.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(block)));
  std::free(block);
}
void operator delete(void* pointer, size_t) noexcept { operator delete(pointer); }
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, size_t) noexcept { operator delete(pointer); }
