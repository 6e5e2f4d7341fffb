#pragma once
// Sources of bytes for the streamed JSON reader and the bounded readers of common/json_input.

#include <cstddef>
#include <expected>

#include "base/error.hpp"

namespace kelvanor::common::json {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes; 0 means the end of the input.
  virtual std::expected<size_t, error::IoError> read(char* buffer, size_t size) = 0;
};

// Reads from a file descriptor that the caller keeps open.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<size_t, error::IoError> read(char* buffer, size_t size) override;

 private:
  int fd_;
};

}  // namespace kelvanor::common::json
