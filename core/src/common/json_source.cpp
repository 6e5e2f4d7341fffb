/*
 * Adapts a caller-owned file descriptor to ByteSource by handing each read to
 * platform::files::read_some.
 */
#include "common/json_source.hpp"

#include "platform/files.hpp"

namespace kelvanor::common::json {

std::expected<size_t, error::IoError> FdSource::read(char* buffer, size_t size) {
  return platform::files::read_some(fd_, buffer, size);
}

}  // namespace kelvanor::common::json
