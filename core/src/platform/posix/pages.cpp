#include "platform/pages.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kelvanor::platform::pages {

namespace {

using common::error::IoError;
using common::error::IoErrorKind;

constexpr size_t kMapThreshold = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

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
