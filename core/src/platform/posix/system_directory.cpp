#include "platform/system_directory.hpp"

namespace kelvanor::platform::system_directory {

using common::error::IoError;
using common::error::IoErrorKind;

SystemDirectoryResult system_directory() {
  // Linux has no counterpart of the Windows system folder, and guessing one (a mounted
  // Windows partition, a compatibility layer) would start a program nobody vouched for.
  return std::unexpected(SystemDirectoryError{
      SystemDirectoryError::Kind::Unresolved,
      IoError::custom(IoErrorKind::Unsupported, "this operating system has no Windows system directory")});
}

SystemDirectoryResult windows_directory() {
  return std::unexpected(SystemDirectoryError{
      SystemDirectoryError::Kind::Unresolved,
      IoError::custom(IoErrorKind::Unsupported, "this operating system has no Windows directory")});
}

}  // namespace kelvanor::platform::system_directory
