#pragma once
// The metadata record of a stat result, shared by the POSIX implementations of the platform
// layer; not for other layers.

#include <sys/stat.h>

#include "platform/files.hpp"

namespace kelvanor::platform::files {

FileInfo info_of_stat(const struct stat& st);
FileKind kind_of_mode(mode_t mode);

}  // namespace kelvanor::platform::files
