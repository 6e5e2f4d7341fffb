/*
 * Loads shared libraries by bare name through dlopen and looks up symbols with dlsym.
 * SystemLibrary keeps the name and handle, so a failed lookup reports both library and symbol.
 */
#include "platform/system_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace kelvanor::platform::system_library {

using common::error::IoError;
using common::error::IoErrorKind;

namespace {

std::string loader_text() {
  const char* text = ::dlerror();
  // dlerror returns null when no error is pending.
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

Result<SystemLibrary> SystemLibrary::open(std::string_view name) {
  // Refusing any '/' makes the loader search only its own paths.
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return KelvanorError(IoError::custom(IoErrorKind::InvalidInput, fmt::format("not a bare library name: {}", name)));
  }
  std::string owned(name);
  // RTLD_NOW resolves all symbols at load, so unresolved ones fail here rather than at first call;
  // RTLD_LOCAL keeps them out of other libraries' lookups.
  void* handle = ::dlopen(owned.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return KelvanorError(IoError::custom(IoErrorKind::NotFound, fmt::format("cannot load {}: {}", owned, loader_text())));
  }
  return SystemLibrary(std::move(owned), handle);
}

Result<void*> SystemLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  // A null address is reported as missing.
  if (address == nullptr) {
    return KelvanorError(IoError::custom(IoErrorKind::NotFound, fmt::format("{} has no {}", name_, name)));
  }
  return address;
}

}  // namespace kelvanor::platform::system_library
