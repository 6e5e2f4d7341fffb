#pragma once
// Self-protection of the engine: the paths that must not be tampered with (by default the
// quarantine and signature folders), the processes that belong to the engine, a SHA-256
// baseline of the protected files to verify them against later, and a watchdog process
// started beside the engine when protection is switched on.
//
// Threat model: another local program, or a user without the master password, changes or
// deletes the engine's quarantine or signatures, or switches protection off. The read-only
// mark keeps honest programs from writing by accident; the baseline notices what changed
// anyway. Neither stops the owner of the files or an administrator: this is detection, not
// a barrier. The master password is held only as its SHA-256 digest, compared in constant
// time, and never logged.
//
// Errors:
//   make_readonly / protect_file  Io (kind Other) "Cannot get metadata for {path}: {error}";
//                                 Permission "Failed to mark {path} read-only: {error}"
//   save_baseline_hashes          Io (kind Other) "Cannot read {path} for baseline hash: {error}",
//                                 the old baseline kept (a folder among the paths fails here)
//   verify_integrity              Io (kind Other) "Failed to read {path} for integrity check:
//                                 {error}"; a missing or changed file is the answer false
//   enable                        the first error of make_readonly or save_baseline_hashes;
//                                 the flag stays set (disable undoes the marks)
//   disable                       Permission "Incorrect master password for self-defense"
//                                 (nothing changed); Io "Cannot get metadata for {path}: ...";
//                                 Permission "Failed to make {path} writable: {error}"
//   spawn_watchdog                Io (NotFound) "Cannot determine current executable path: ...";
//                                 Io (Other) "Failed to spawn watchdog: {error}"
//   ensure_watchdog_alive         Io (NotFound) "Cannot find exe: {error}";
//                                 Io (Other) "Failed to re-spawn watchdog: {error}"
//   watchdog_main                 Config "missing --watchdog flag"; Config with kWatchdogUsage
//
// Threads: protect_file, protect_process and set_watchdog_executable need the object to
// themselves; every other operation may run on a shared object. The baseline has its own
// mutex (verify_integrity holds it for its whole walk; save_baseline_hashes hashes without
// it and takes it only to swap the new map in), and so has the watchdog's process id.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace kelvanor::common::self_defense {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "kelvanor::common::self_defense";
inline constexpr std::string_view kWatchdogFlag = "--watchdog";
inline constexpr std::string_view kWatchdogUsage = "Usage: <exe> --watchdog <parent_pid> -- <command...>";

class SelfDefense {
 public:
  // Where the watchdog's program comes from: the running executable unless a host names
  // another (a test, a host whose own executable has no watchdog mode).
  using ExecutableLocator = std::function<Result<fs::path>()>;

  // The default paths, this process's id, no master password, no baseline, no watchdog,
  // disabled.
  SelfDefense();
  // As the default, with a master password that disable() will ask for.
  static SelfDefense new_with_password(std::string_view password);

  SelfDefense(const SelfDefense&) = delete;
  SelfDefense& operator=(const SelfDefense&) = delete;

  // "/var/kelvanor/quarantine" and "/var/kelvanor/signatures", stored as written.
  static std::vector<fs::path> default_protected_paths();
  // 64 lowercase hexadecimal characters.
  static std::string compute_sha256(std::string_view bytes);
  // Adds the read-only mark to what the path leads to (links followed).
  static Result<void> make_readonly(const fs::path& path);
  // The watchdog's command line: the program, "--watchdog", the parent's id in decimal,
  // "--", then every argument of this process after its program name. The environment and
  // working folder are inherited; spawn_watchdog discards all three standard streams.
  static platform::process::Command watchdog_command(const fs::path& executable, uint32_t parent_pid);
  static platform::process::Command watchdog_command(const fs::path& executable, uint32_t parent_pid,
                                                     std::span<const std::string> parent_arguments);

  // Protects a path (its canonical form when it exists, else as given) and marks it
  // read-only. A path already protected changes nothing; a failed mark leaves the path in
  // the list.
  Result<void> protect_file(const fs::path& path);
  void protect_process(uint32_t pid);
  bool is_protected(const fs::path& path) const;

  // Hashes every protected path that exists into a new baseline and swaps it in whole.
  Result<void> save_baseline_hashes() const;
  // True when every file of the baseline is present and unchanged; false at the first that
  // is not (logged as a warning). An empty baseline is taken now and counts as intact.
  Result<bool> verify_integrity() const;

  Result<void> enable();
  Result<void> disable(std::string_view password);

  // Starts one more watchdog and records its id.
  Result<uint32_t> spawn_watchdog() const;
  // Starts a watchdog only while none has been recorded (an ended one still counts).
  Result<void> ensure_watchdog_alive() const;

  void set_watchdog_executable(ExecutableLocator locator) { executable_ = std::move(locator); }

  const std::vector<fs::path>& protected_paths() const { return protected_paths_; }
  const std::vector<uint32_t>& protected_pids() const { return protected_pids_; }
  bool has_master_password() const { return master_password_hash_.has_value(); }
  bool is_enabled() const { return enabled_.load(); }
  std::optional<uint32_t> watchdog_pid() const;
  // The baseline: each file's path text (UTF-8, bad bytes as U+FFFD) to its digest.
  std::map<std::string, std::string> baseline_hashes() const;

 private:
  struct BaselineEntry {
    fs::path path;  // the file itself, read again by verify_integrity
    std::string sha256;
  };
  using Baseline = std::map<std::string, BaselineEntry>;

  explicit SelfDefense(std::optional<std::string> master_password_hash);
  Result<Baseline> hash_protected_files() const;
  uint32_t record_watchdog(pid_t pid) const;

  std::vector<fs::path> protected_paths_;
  std::vector<uint32_t> protected_pids_;
  std::optional<std::string> master_password_hash_;
  mutable std::mutex baseline_mutex_;
  mutable Baseline baseline_;
  mutable std::mutex watchdog_mutex_;
  mutable std::optional<uint32_t> watchdog_pid_;
  std::atomic<bool> enabled_{false};
  ExecutableLocator executable_;
};

// The parent's process id from a watchdog command line (the program name included): the
// argument after the first "--watchdog", an optional "+" and decimal digits up to
// 4294967295. Whatever follows is not looked at.
Result<uint32_t> watchdog_parent_pid(std::span<const std::string> arguments);

// The hidden watchdog mode: checks this process's own arguments, logs the parent it
// watches, then stays alive in five-second sleeps until it is ended from outside. When the
// parent is gone it says so once, as a warning, and stays. Returns only with an error.
Result<void> watchdog_main();

}  // namespace kelvanor::common::self_defense
