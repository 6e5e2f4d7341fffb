#pragma once
// The logging facade. Records go to standard error; the filter comes from KELVANOR_LOG
// ("error" when unset): a comma-separated list of "level" or "target=level" directives,
// where a target matches itself and its "::" children ("kelvanor_core=info,warn").

#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace kelvanor::common::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Reads KELVANOR_LOG and installs the standard-error sink. Safe to call more than once.
void init_from_env();
// Replaces the filter with the given directives (tests, the C interface).
void set_filter(std::string_view directives);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace kelvanor::common::log
