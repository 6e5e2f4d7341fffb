#pragma once
// The operating system's own program folder (on Windows the folder "System32" that
// GetSystemDirectoryW names), where the tools the engine may start are looked for. Nothing
// else (no search path, no environment variable, no registry value) chooses such a tool.
//
// Errors: the folder cannot be obtained (the operating system's error: on a system without
// such a folder, Linux included, an Unsupported error saying so), or it is longer than the
// path limit the engine reserves for it.

#include <cstddef>
#include <expected>
#include <filesystem>

#include "base/error.hpp"

namespace kelvanor::platform::system_directory {

namespace fs = std::filesystem;

// The largest folder name taken, in UTF-16 units (the buffer GetSystemDirectoryW fills).
inline constexpr size_t kPathLimitUnits = 32768;

struct SystemDirectoryError {
  enum class Kind {
    Unresolved,  // the system gave no folder; `os_error` says why
    TooLong,     // the folder does not fit kPathLimitUnits
  };
  Kind kind = Kind::Unresolved;
  common::error::IoError os_error = common::error::IoError::from_kind(common::error::IoErrorKind::Other);
};

using SystemDirectoryResult = std::expected<fs::path, SystemDirectoryError>;

// The system folder as the operating system names it.
SystemDirectoryResult system_directory();

// The Windows folder as the operating system names it (GetWindowsDirectoryW), with the same
// errors; the system cleanup finds its tools only below it.
SystemDirectoryResult windows_directory();

}  // namespace kelvanor::platform::system_directory
