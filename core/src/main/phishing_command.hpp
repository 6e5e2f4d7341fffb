#pragma once
// The "phishing check" command: one URL or bare domain through the static phishing engine,
// reported as text or as the "phishing_url_report" document. No network request is made.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvanor_core {

// The target as the engine will judge it: trimmed, at most 8192 bytes, free of white space
// and control characters, given "https://" when it names no scheme, and parsed as an http or
// https URL with a host. The text keeps the user's letters and case; the parse only decides
// whether it is acceptable. Every refusal is a Config error saying why.
kelvanor::Result<std::string> normalize_phishing_target(std::string_view target);

}  // namespace kelvanor_core
