#pragma once
// Byte buffers for whole files held in memory. A buffer of a megabyte or more is mapped
// directly from the system, aligned to 2 MiB, with transparent huge pages advised: the first
// touch of a 100 MiB buffer then costs tens of page faults instead of tens of thousands, which
// on a virtual machine is the difference between milliseconds and a large part of a second.
// The memory goes back to the system when the buffer goes away. Smaller buffers come from the
// heap. Contents are not initialised beyond what the system gives.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace kelvanor::platform::pages {

// Backs the next `bytes` of this process's heap with transparent huge pages where the system
// allows them, and keeps freed heap memory for reuse instead of handing it back. For a process
// that builds hundreds of megabytes of small records and then ends (the analysis worker): each
// first touch of a fresh 4 KiB page is a fault, and on a virtual machine those faults cost more
// than the work itself. The range is only reserved: memory is taken as it is touched, 2 MiB at a
// time. Only advice: where the heap cannot be grown or advised (another allocator, a sanitizer),
// nothing changes.
void prefer_huge_pages_for_heap(size_t bytes);

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Makes room for at least `capacity` bytes, keeping the first size() bytes. Fails with an
  // I/O error of kind OutOfMemory (or the mapping's errno) and leaves the buffer as it was.
  Result<void> reserve(size_t capacity);
  // Sets the number of bytes in use; at most capacity().
  void set_size(size_t size);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  void* mapping_ = nullptr;  // the whole mapping when mapped, else null (heap)
  size_t mapping_length_ = 0;
};

}  // namespace kelvanor::platform::pages
