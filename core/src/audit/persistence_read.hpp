#pragma once
// Reading one startup file or task definition from its opened folder, shared by the
// startup-folder and task audits (their own sources only).

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/files.hpp"

namespace kelvanor::audit::persistence::detail {

// The operating system's description of a failure ("No such file or directory (os error 2)").
std::string describe(const KelvanorError& error);

// Reads `name` in `folder` without following it, refusing with the audit's English reasons:
// a link, a folder or special file, more than kInspectionLimitBytes on the name, on the
// opened file or while reading, and a name swapped between the look and the open.
TextResult<std::string> read_entry_no_follow(const platform::files::Folder& folder, std::string_view name);

}  // namespace kelvanor::audit::persistence::detail
