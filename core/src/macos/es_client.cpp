/*
 * Implements the simulated EndpointSecurity client. start() always fails with Unsupported and
 * clears both flags, and stop() only clears the running flag and logs. handle_sim_event() is the
 * only path that scans. An event goes through the simulation switch, a debug line, the scanner and
 * extension checks, then a scan; only an infected result becomes a warning, worded by
 * verdict_line().
 */
#include "macos/es_client.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "common/log.hpp"

namespace kelvanor::platform::macos::es_client {
namespace {

constexpr std::string_view kTarget = "kelvanor::platform::macos::es_client";

}  // namespace

std::string_view to_string(ESEventType type) {
  switch (type) {
    case ESEventType::Create: return "Create";
    case ESEventType::Exec: return "Exec";
    case ESEventType::Open: return "Open";
    case ESEventType::Rename: return "Rename";
    case ESEventType::Unlink: return "Unlink";
  }
  // Reached only for a value outside the five variants, such as one cast from an integer, which
  // then reads as "Create".
  return "Create";
}

bool has_watched_extension(std::string_view path) {
  const auto extension = common::text::path_extension(path);
  // A path with no extension is never watched; a present one must equal a table entry exactly, so
  // "SH" does not match "sh".
  return extension && std::ranges::find(kWatchedExtensions, *extension) != kWatchedExtensions.end();
}

std::string verdict_line(ESEventType type, const common::types::ScanResult& result) {
  const std::string threat = result.threats.empty() ? std::string("unknown") : result.threats.front().name;
  // Only Create and Exec count as deny; the other three give the yellow mark and "allow", still as
  // a warning.
  const bool deny = type == ESEventType::Create || type == ESEventType::Exec;
  return fmt::format("{} ES simulation would {}: {} \u2014 {}", deny ? "\U0001F534" : "\U0001F7E1",
                     deny ? "deny" : "allow", result.file_path, threat);
}

// An atomic can be neither copied nor moved, so its current value is loaded into the new flag; the
// source object keeps its own flags as they were.
ESClient::ESClient(ESClient&& other) noexcept
    : subscriptions_(std::move(other.subscriptions_)),
      scanner_(std::move(other.scanner_)),
      simulation_active_(other.simulation_active_),
      running_(other.running_.load()) {}

ESClient& ESClient::operator=(ESClient&& other) noexcept {
  if (this != &other) {
    subscriptions_ = std::move(other.subscriptions_);
    scanner_ = std::move(other.scanner_);
    simulation_active_ = other.simulation_active_;
    running_.store(other.running_.load());
  }
  return *this;
}

ESClient ESClient::with_scanner(std::shared_ptr<const scanner::filescanner::Scanner> scanner) && {
  scanner_ = std::move(scanner);
  return std::move(*this);
}

Result<void> ESClient::start() {
  simulation_active_ = false;
  running_.store(false);
  return KelvanorError::Unsupported(std::string(kStartUnavailable));
}

void ESClient::stop() {
  running_.store(false);
  common::log::info(kTarget, "ESClient stopped");
}

void ESClient::handle_sim_event(ESEventType type, std::string_view path) const {
  if (!simulation_active_) return;
  common::log::debug(kTarget, "ES event: {} on {}", to_string(type), path);
  if (!scanner_ || !has_watched_extension(path)) return;
  // A failed scan is logged at error level and the event ends there, so the caller sees no
  // difference from a clean file.
  auto result = scanner_->scan_file(std::filesystem::path(path));
  if (!result) {
    common::log::error(kTarget, "ES scan error for {}: {}", path, result.error().display());
    return;
  }
  if (!result->is_infected) return;
  common::log::warn(kTarget, "{}", verdict_line(type, *result));
}

}  // namespace kelvanor::platform::macos::es_client
