#pragma once
// A library of the system loaded when a feature first needs it rather than at every start:
// a library that brings dozens of others along (the HTTP client's) costs each process start
// tens of milliseconds of mapping and relocation, while few commands ever use it.
//
// Only a bare file name is taken ("libcurl.so.4"), looked up where the system loader looks for
// the libraries the executable itself names; a name with a folder in it is refused, so no
// setting or input can make the process load code from a path of its choosing. A loaded
// library stays loaded for the life of the process.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvanor::platform::system_library {

class SystemLibrary {
 public:
  // Io InvalidInput "not a bare library name: {name}" for a name with a '/'; Io NotFound
  // "cannot load {name}: {loader's words}" when the loader cannot.
  static Result<SystemLibrary> open(std::string_view name);

  // The address of an exported function or object; Io NotFound "{library} has no {symbol}".
  Result<void*> symbol(const char* name) const;

  const std::string& name() const { return name_; }

 private:
  SystemLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  std::string name_;
  void* handle_ = nullptr;
};

}  // namespace kelvanor::platform::system_library
