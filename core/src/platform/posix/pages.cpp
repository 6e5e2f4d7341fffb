#include "platform/pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <utility>

namespace kelvanor::platform::pages {

namespace {

using common::error::IoError;
using common::error::IoErrorKind;

constexpr size_t kMapThreshold = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSystemAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSystemAllocator = false;
#else
constexpr bool kSystemAllocator = true;
#endif
#else
constexpr bool kSystemAllocator = true;
#endif

}  // namespace

void prefer_huge_pages_for_heap(size_t bytes) {
#if defined(__GLIBC__)
  if (!kSystemAllocator || bytes == 0) return;
  constexpr size_t kDefaultTopPad = 128 << 10;
  constexpr size_t kLargestHeapBlock = 32 << 20;  // the allocator's ceiling for blocks kept in the heap
  if (bytes > static_cast<size_t>(INT_MAX) - kHugePage) bytes = static_cast<size_t>(INT_MAX) - kHugePage;
  // Blocks up to the ceiling come from the heap (a mapped block of its own would be faulted in
  // 4 KiB at a time again), and the heap is never trimmed, so its advice stays.
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlock)) == 0) return;
  if (mallopt(M_TRIM_THRESHOLD, INT_MAX) == 0) return;
  // Grow the heap once by `bytes`: a block larger than any free room, with that much padding.
  auto* const before = static_cast<char*>(::sbrk(0));
  if (mallopt(M_TOP_PAD, static_cast<int>(bytes)) == 0) return;
  // Volatile, so that the compiler keeps an allocation whose only purpose is its side effect.
  void* volatile grown = std::malloc(2 * kHugePage);
  std::free(grown);
  (void)mallopt(M_TOP_PAD, static_cast<int>(kDefaultTopPad));
  auto* const after = static_cast<char*>(::sbrk(0));
  if (before == reinterpret_cast<char*>(-1) || after == reinterpret_cast<char*>(-1) || after <= before) return;
  const auto first = (reinterpret_cast<uintptr_t>(before) + kHugePage - 1) / kHugePage * kHugePage;
  const auto last = reinterpret_cast<uintptr_t>(after) / kHugePage * kHugePage;
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)bytes;
#endif
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_length_(std::exchange(other.mapping_length_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_length_ = std::exchange(other.mapping_length_, 0);
  }
  return *this;
}

void PageBuffer::release() {
  if (mapping_ != nullptr) {
    ::munmap(mapping_, mapping_length_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  mapping_ = nullptr;
  mapping_length_ = 0;
  size_ = 0;
  capacity_ = 0;
}

void PageBuffer::set_size(size_t size) { size_ = size <= capacity_ ? size : capacity_; }

Result<void> PageBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return ok();
  uint8_t* data = nullptr;
  void* mapping = nullptr;
  size_t mapping_length = 0;
  if (capacity < kMapThreshold) {
    data = static_cast<uint8_t*>(std::malloc(capacity));
    if (data == nullptr) return IoError::from_kind(IoErrorKind::OutOfMemory);
  } else {
    // Room to start at a 2 MiB boundary, so that whole huge pages cover the buffer.
    if (capacity > SIZE_MAX - 2 * kHugePage) return IoError::from_kind(IoErrorKind::OutOfMemory);
    const size_t rounded = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    mapping_length = rounded + kHugePage;
    mapping = ::mmap(nullptr, mapping_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return IoError::from_errno(errno);
    const auto start = reinterpret_cast<uintptr_t>(mapping);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    data = reinterpret_cast<uint8_t*>(aligned);
    // Only advice: without huge pages the buffer works the same, only its first touch is slower.
    (void)::madvise(data, rounded, MADV_HUGEPAGE);
  }
  if (size_ > 0) std::memcpy(data, data_, size_);
  const size_t size = size_;
  release();
  data_ = data;
  size_ = size;
  capacity_ = capacity;
  mapping_ = mapping;
  mapping_length_ = mapping_length;
  return ok();
}

}  // namespace kelvanor::platform::pages
