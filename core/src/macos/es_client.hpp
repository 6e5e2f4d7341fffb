#pragma once
// A simulated client of the macOS EndpointSecurity framework. Real execution blocking needs a
// signed native system extension, so start() always fails. While simulation is switched on,
// handle_sim_event() scans files of executable and script types with the file scanner and
// logs what a blocking client would deny (Create, Exec) or allow (Open, Rename, Unlink). It
// never blocks, deletes or quarantines anything.
//
// Log lines (target "kelvanor::platform::macos::es_client"):
//   debug    "ES event: {type} on {path}"                              every handled event
//   error    "ES scan error for {path}: {error}"                       a failed scan
//   warning  "🔴 ES simulation would deny: {file} — {threat}"          Create, Exec
//   warning  "🟡 ES simulation would allow: {file} — {threat}"         Open, Rename, Unlink
//   info     "ESClient stopped"
// {threat} is the first threat's name, or "unknown" when the result lists none.
//
// Watched extensions, compared exactly (an extension in capitals is not watched): "exe",
// "dll", "dylib", "so", "bin", "app", "kext", "sh", "bash", "zsh", "python", "perl", "ruby".
//
// `running` may be read and cleared from any thread; everything else belongs to one owner.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"
#include "scanner/filescanner.hpp"

namespace kelvanor::platform::macos::es_client {

enum class ESEventType { Create, Exec, Open, Rename, Unlink };

// The variant name ("Exec").
std::string_view to_string(ESEventType type);

inline constexpr std::string_view kStartUnavailable =
    "EndpointSecurity execution blocking is unavailable: install a signed native system extension with a real ES "
    "event bridge";

inline constexpr std::array<std::string_view, 13> kWatchedExtensions = {
    "exe", "dll", "dylib", "so", "bin", "app", "kext", "sh", "bash", "zsh", "python", "perl", "ruby"};

// Whether a path's extension (after the last dot of its last component; none for a name that
// starts with its only dot) is one of the watched ones.
bool has_watched_extension(std::string_view path);

// The warning a blocking client's decision on an infected result gives.
std::string verdict_line(ESEventType type, const common::types::ScanResult& result);

class ESClient {
 public:
  ESClient() = default;
  ESClient(ESClient&& other) noexcept;
  ESClient& operator=(ESClient&& other) noexcept;
  ESClient(const ESClient&) = delete;
  ESClient& operator=(const ESClient&) = delete;

  // The client with `scanner` in place of its previous one.
  ESClient with_scanner(std::shared_ptr<const scanner::filescanner::Scanner> scanner) &&;

  // Clears both flags and fails: Unsupported kStartUnavailable.
  Result<void> start();
  void stop();
  bool is_running() const { return running_.load(); }

  // No operation of the client switches simulation on: a host that wants simulated events
  // does so here.
  void set_simulation_active(bool active) { simulation_active_ = active; }
  bool simulation_active() const { return simulation_active_; }
  const std::vector<ESEventType>& subscriptions() const { return subscriptions_; }
  const std::shared_ptr<const scanner::filescanner::Scanner>& scanner() const { return scanner_; }

  // Handles one simulated event; reports through the log only.
  void handle_sim_event(ESEventType type, std::string_view path) const;

 private:
  std::vector<ESEventType> subscriptions_ = {ESEventType::Create, ESEventType::Exec, ESEventType::Open,
                                             ESEventType::Rename, ESEventType::Unlink};
  std::shared_ptr<const scanner::filescanner::Scanner> scanner_;
  bool simulation_active_ = false;
  std::atomic<bool> running_{false};
};

}  // namespace kelvanor::platform::macos::es_client
