/*
 * Keeps one process-wide filter list and one standard-error logger behind a single mutex.
 * set_filter parses a directive string and swaps it in, and init_from_env does the same from
 * KELVANOR_LOG and also creates the logger once. enabled picks the longest matching directive for
 * a target, and write hands the text to a copy of the logger taken under the lock. Until
 * init_from_env has run, write drops every record even when enabled says yes.
 */
#include "common/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"

namespace kelvanor::common::log {
namespace {

// One parsed directive: records whose target matches `target` pass at `level` or above.
struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct State {
  std::mutex mutex;
  // The starting filter passes errors from every target.
  std::vector<Directive> directives{{"", Level::Error}};
  std::shared_ptr<spdlog::logger> logger;
};

// Made once and never destroyed: a host of the C interface may call exit() while one of its
// threads is inside a query that logs, and static destruction then runs beside that query.
// Reachable through this pointer until the end, it is no leak.
State& state() {
  static State* const s = new State;
  return *s;
}

std::optional<Level> parse_level(std::string_view word) {
  const std::string w = ascii::to_lower(word);
  if (w == "trace") return Level::Trace;
  if (w == "debug") return Level::Debug;
  if (w == "info") return Level::Info;
  if (w == "warn" || w == "warning") return Level::Warn;
  if (w == "error") return Level::Error;
  if (w == "off") return Level::Off;
  return std::nullopt;
}

// An item that is only a level word sets the default for all targets, and a bare name enables
// everything for that target. A "target=level" item with an unknown level is dropped. Example:
// "kelvanor_core=info,warn" gives {kelvanor_core, Info} and {"", Warn}.
std::vector<Directive> parse_directives(std::string_view directives) {
  std::vector<Directive> out;
  for (const std::string_view item : text::split_list(directives)) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        out.push_back({"", *level});
      } else {
        out.push_back({std::string(item), Level::Trace});  // a bare target enables everything for it
      }
    } else if (auto level = parse_level(text::trim_unicode_white_space(item.substr(eq + 1)))) {
      out.push_back({std::string(text::trim_unicode_white_space(item.substr(0, eq))), *level});
    }
  }
  // Input with no usable item falls back to errors only. An empty list would make enabled refuse
  // every record.
  if (out.empty()) out.push_back({"", Level::Error});
  return out;
}

// Matches on whole "::" segments: pattern "a::b" matches "a::b" and "a::b::c". Against "a::bc" the
// prefix agrees, but the two characters after it are "c", so it fails.
bool target_matches(std::string_view pattern, std::string_view target) {
  if (pattern.empty()) return true;
  if (target.substr(0, pattern.size()) != pattern) return false;
  return target.size() == pattern.size() || target.substr(pattern.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  // Reached only for a value outside the enumerators.
  return spdlog::level::err;
}

}  // namespace

// Parsing runs before the lock, so the lock is held only for the swap.
void set_filter(std::string_view directives) {
  auto parsed = parse_directives(directives);
  std::lock_guard lock(state().mutex);
  state().directives = std::move(parsed);
}

void init_from_env() {
  // set_filter takes the mutex itself, so it must run before this function locks it; std::mutex is
  // not recursive.
  set_filter(platform::paths::environment_variable("KELVANOR_LOG").value_or("error"));
  std::lock_guard lock(state().mutex);
  if (!state().logger) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    state().logger = std::make_shared<spdlog::logger>("kelvanor", std::move(sink));
    state().logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ %^%l%$] %v", spdlog::pattern_time_type::utc);
    // The logger passes everything; filtering happens only in enabled().
    state().logger->set_level(spdlog::level::trace);
  }
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(state().mutex);
  // The most specific matching directive decides.
  const Directive* best = nullptr;
  for (const auto& d : state().directives) {
    // With ">=", a later directive of equal length wins, so in "warn,info" the bare "info"
    // decides.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // The comparison relies on the enumerator order Trace < … < Error.
  return best && best->level != Level::Off && level >= best->level;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(state().mutex);
    // The shared_ptr copy keeps the logger alive after the lock is released, so formatting and
    // output do not block other threads' enabled checks.
    logger = state().logger;
  }
  if (!logger) return;
  logger->log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace kelvanor::common::log
