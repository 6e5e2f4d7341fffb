#include "platform/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace kelvanor::platform::paths {

using common::error::IoError;

Result<fs::path> canonicalize(const fs::path& path) {
  // realpath() rather than std::filesystem::canonical: the same answer, an errno instead
  // of an exception or an error_code category to translate.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return IoError::last_os_error();
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

Result<fs::path> current_directory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return IoError::last_os_error();
  fs::path result(cwd);
  std::free(cwd);
  return result;
}

fs::path temp_directory() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec || dir.empty()) return fs::path("/tmp");
  return dir;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace kelvanor::platform::paths
