#include "platform/paths.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace kelvanor::platform::paths {

using common::error::IoError;
using common::error::IoErrorKind;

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

namespace {

// An XDG base directory variable: only an absolute path counts.
std::optional<fs::path> xdg_directory(const char* name) {
  auto value = environment_variable(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> known_directory(const char* name, const char* xdg_name, const char* under_home) {
  if (auto value = environment_variable(name)) return fs::path(*value);
  if (auto xdg = xdg_directory(xdg_name)) return xdg;
  if (auto home = home_directory()) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_directory() {
  if (auto home = environment_variable("HOME")) return fs::path(*home);
  if (auto profile = environment_variable("USERPROFILE")) return fs::path(*profile);
  return std::nullopt;
}

std::optional<fs::path> app_data_directory() { return known_directory("APPDATA", "XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> local_app_data_directory() {
  return known_directory("LOCALAPPDATA", "XDG_STATE_HOME", ".local/state");
}

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return KelvanorError::from_error_code(ec);
  return path;
}

Result<fs::path> loaded_object_path(const void* address) {
  Dl_info info{};
  link_map* object = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 || object == nullptr) {
    return KelvanorError(IoError::custom(IoErrorKind::NotFound, fmt::format("no loaded file holds address {}", address)));
  }
  // The loader names the executable itself with an empty text.
  if (object->l_name == nullptr || object->l_name[0] == '\0') return executable_path();
  // The name the loader opened (relative when the folder it searched was), with its links
  // resolved as in the executable's own path.
  const fs::path name(object->l_name);
  if (auto resolved = canonicalize(name)) return resolved;
  return name;
}

pid_t process_id() { return ::getpid(); }

}  // namespace kelvanor::platform::paths
