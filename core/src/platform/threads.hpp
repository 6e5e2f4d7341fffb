#pragma once
// Names of the calling thread as the system shows them (ps, top, a debugger). Linux keeps at
// most 15 bytes of a name, so a longer name is cut to its longest prefix that fits and does
// not split a UTF-8 sequence; callers log the full name beside it.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvanor::platform::threads {

// The most bytes of a thread name the system keeps.
inline constexpr size_t kMaxThreadNameBytes = 15;

// The longest prefix of `name` of at most kMaxThreadNameBytes bytes that ends on a whole
// UTF-8 sequence.
std::string system_thread_name(std::string_view name);

// Names the calling thread system_thread_name(name); returns the name set. Errors: the
// system's refusal (Io).
Result<std::string> set_current_thread_name(std::string_view name);

// The calling thread's name as the system holds it.
Result<std::string> current_thread_name();

}  // namespace kelvanor::platform::threads
