/*
 * Guards a list of protected paths and process IDs. enable marks each existing protected path
 * read-only, records a SHA-256 baseline of them, and starts a detached watchdog copy of the
 * running executable. verify_integrity rehashes against that baseline, and disable clears the
 * read-only marks after checking an optional master password digest. Paths added through
 * protect_file are stored in canonical form when they resolve. The baseline is guarded by
 * baseline_mutex_ and the watchdog PID by watchdog_mutex_. watchdog_main is the watchdog process's
 * entry point: it reads the parent PID that follows the flag and reports once when that parent is
 * gone.
 */
#include "common/self_defense.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "base/text.hpp"
#include "platform/attributes.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"

namespace kelvanor::common::self_defense {

using error::IoError;
using error::IoErrorKind;
namespace attributes = platform::attributes;
namespace files = platform::files;
namespace process = platform::process;

namespace {

// How often the watchdog checks whether its parent still runs.
constexpr auto kWatchdogSleep = std::chrono::seconds(5);

// A path in a message: UTF-8, bad bytes as U+FFFD.
std::string shown(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }
// A path in a log line, where a control character must not reach the terminal.
std::string logged(const fs::path& path) { return text::escape_controls(path.native()); }

KelvanorError io_error(IoErrorKind kind, std::string message) {
  return KelvanorError(IoError::custom(kind, std::move(message)));
}

// The display text of an operating-system error inside a failure value.
std::string display_of(const KelvanorError& error) {
  // Prefers the operating-system error's own text over the wrapping error's text.
  if (const IoError* io = error.io_error()) return io->display();
  return error.display();
}

// The canonical form when the path leads somewhere, else the path as given.
fs::path matched_form(const fs::path& path) {
  auto canonical = platform::paths::canonicalize(path);
  return canonical ? *canonical : path;
}

// Follows symbolic links and serves as the existence test. A path whose stat fails for any reason
// is treated as missing.
bool attributes_readable(const fs::path& path) { return files::stat_follow(path).has_value(); }

// SHA-256 of what the path leads to, read in pieces so memory does not grow with the file.
// Only a regular file is read: a folder, FIFO or device is refused without blocking.
Result<std::string> sha256_of_file(const fs::path& path) {
  auto opened = files::open_regular_follow(path);
  if (!opened) return opened.error().to_error(path);
  digest::Hasher hasher(digest::Algorithm::Sha256);
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto n = files::read_some(opened->fd.get(), buffer.data(), buffer.size());
    // A read error ends the hash; a zero count is the end of the file.
    if (!n) return KelvanorError(n.error());
    if (*n == 0) break;
    hasher.update(std::string_view(buffer.data(), *n));
  }
  return hasher.finish_hex();
}

bool same_digest(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ. It only compares equal lengths,
  // hence the size test first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<fs::path> running_executable() { return process::current_executable(); }

}  // namespace

SelfDefense::SelfDefense() : SelfDefense(std::nullopt) {}

// The own PID is protected from the start. The two default paths are stored as written, not
// canonicalized.
SelfDefense::SelfDefense(std::optional<std::string> master_password_hash)
    : protected_paths_(default_protected_paths()),
      protected_pids_{static_cast<uint32_t>(platform::paths::process_id())},
      master_password_hash_(std::move(master_password_hash)),
      executable_(running_executable) {}

// Only the hex digest of the password is kept.
SelfDefense SelfDefense::new_with_password(std::string_view password) {
  return SelfDefense(compute_sha256(password));
}

std::vector<fs::path> SelfDefense::default_protected_paths() {
  return {fs::path("/var/kelvanor/quarantine"), fs::path("/var/kelvanor/signatures")};
}

std::string SelfDefense::compute_sha256(std::string_view bytes) { return digest::sha256_hex(bytes); }

// A failure at the attribute-reading step becomes an Other I/O error; a failure at any later step
// becomes a permission error.
Result<void> SelfDefense::make_readonly(const fs::path& path) {
  auto marked = attributes::set_read_only(path, true);
  if (marked) return ok();
  const std::string reason = marked.error().error.display();
  if (marked.error().step == attributes::AttributeFailure::Step::Read) {
    return io_error(IoErrorKind::Other, fmt::format("Cannot get metadata for {}: {}", shown(path), reason));
  }
  return KelvanorError::Permission(fmt::format("Failed to mark {} read-only: {}", shown(path), reason));
}

process::Command SelfDefense::watchdog_command(const fs::path& executable, uint32_t parent_pid) {
  // The arguments are passed on for whoever looks at the watchdog; it does not read them,
  // so a process whose argument area cannot be read passes on none.
  auto own = process::own_arguments();
  std::span<const std::string> after_program;
  // Element 0, the program name, is dropped because the command names its own program.
  if (own && !own->empty()) after_program = std::span<const std::string>(*own).subspan(1);
  return watchdog_command(executable, parent_pid, after_program);
}

process::Command SelfDefense::watchdog_command(const fs::path& executable, uint32_t parent_pid,
                                               std::span<const std::string> parent_arguments) {
  process::Command command;
  command.program = executable;
  // The child's arguments are the flag, the parent PID in decimal, "--", then the parent's
  // arguments. watchdog_parent_pid reads the element right after the first flag.
  command.arguments = {std::string(kWatchdogFlag), std::to_string(parent_pid), "--"};
  command.arguments.insert(command.arguments.end(), parent_arguments.begin(), parent_arguments.end());
  command.environment = process::Environment::Inherit;
  return command;
}

Result<void> SelfDefense::protect_file(const fs::path& path) {
  fs::path matched = matched_form(path);
  // A path already listed, in the same matched form, returns at once without marking it again.
  if (std::find(protected_paths_.begin(), protected_paths_.end(), matched) != protected_paths_.end()) return ok();
  // The path is listed before it is marked, so it stays listed when marking fails. It enters the
  // baseline only at the next save_baseline_hashes.
  protected_paths_.push_back(matched);
  if (auto marked = make_readonly(matched); !marked) return marked.error();
  log::info(kLogTarget, "Protected file: {}", logged(matched));
  return ok();
}

void SelfDefense::protect_process(uint32_t pid) {
  if (std::find(protected_pids_.begin(), protected_pids_.end(), pid) != protected_pids_.end()) return;
  protected_pids_.push_back(pid);
  log::info(kLogTarget, "Protected PID: {}", pid);
}

bool SelfDefense::is_protected(const fs::path& path) const {
  const fs::path matched = matched_form(path);
  return std::find(protected_paths_.begin(), protected_paths_.end(), matched) != protected_paths_.end();
}

// Hashing runs without the baseline lock; save_baseline_hashes swaps the finished map in. Keys are
// lossy UTF-8, so two raw paths that differ only in invalid bytes share one key.
Result<SelfDefense::Baseline> SelfDefense::hash_protected_files() const {
  Baseline fresh;
  for (const fs::path& path : protected_paths_) {
    // Protected paths that do not exist yet are left out of the baseline.
    if (!attributes_readable(path)) continue;
    auto digest = sha256_of_file(path);
    if (!digest) {
      return io_error(IoErrorKind::Other,
                      fmt::format("Cannot read {} for baseline hash: {}", shown(path), display_of(digest.error())));
    }
    // A path listed twice keeps the later digest.
    fresh.insert_or_assign(shown(path), BaselineEntry{path, std::move(*digest)});
  }
  return fresh;
}

Result<void> SelfDefense::save_baseline_hashes() const {
  auto fresh = hash_protected_files();
  if (!fresh) return fresh.error();
  std::lock_guard lock(baseline_mutex_);
  // The swap under the lock means readers see either the old map or the whole new one, never a
  // partly built one.
  baseline_.swap(*fresh);
  return ok();
}

// A missing or changed file yields false; a file that exists but cannot be read yields an error.
// The check stops at the first of either, and the lock is held through all the hashing, so
// baseline_hashes waits for it. With an empty baseline the call takes one and reports true.
Result<bool> SelfDefense::verify_integrity() const {
  {
    std::unique_lock lock(baseline_mutex_);
    if (!baseline_.empty()) {
      for (const auto& [key, entry] : baseline_) {
        if (!attributes_readable(entry.path)) {
          // The key is already lossy UTF-8; escaping keeps control characters off the terminal.
          log::warn(kLogTarget, "Integrity check — protected file is missing: {}", text::escape_controls(key));
          return false;
        }
        auto digest = sha256_of_file(entry.path);
        if (!digest) {
          return io_error(IoErrorKind::Other, fmt::format("Failed to read {} for integrity check: {}", key,
                                                          display_of(digest.error())));
        }
        if (!same_digest(*digest, entry.sha256)) {
          log::warn(kLogTarget, "Integrity check FAILED for {}: hash mismatch", text::escape_controls(key));
          return false;
        }
      }
      return true;
    }
  }
  // No baseline yet: take one now, with the lock released (the two never nest).
  if (auto saved = save_baseline_hashes(); !saved) return saved.error();
  return true;
}

Result<void> SelfDefense::enable() {
  if (enabled_.load()) return ok();
  // Set before any work and left set on failure, so that disable() can undo partial marks.
  enabled_.store(true);
  for (const fs::path& path : protected_paths_) {
    // Only existing paths are marked. The first marking failure returns with the earlier paths
    // still marked.
    if (!attributes_readable(path)) continue;
    if (auto marked = make_readonly(path); !marked) return marked.error();
  }
  // The baseline is taken after marking, from the files as they stand now.
  if (auto saved = save_baseline_hashes(); !saved) return saved.error();
  // A watchdog that cannot be started is only logged, and enable still succeeds.
  if (auto spawned = spawn_watchdog(); !spawned) {
    log::warn(kLogTarget, "Failed to spawn watchdog process: {}", spawned.error().display());
  }
  log::info(kLogTarget, "Self-defense enabled for {} files and {} PIDs", protected_paths_.size(),
            protected_pids_.size());
  return ok();
}

Result<void> SelfDefense::disable(std::string_view password) {
  // With no stored digest, any password passes. The check runs even when self-defense is already
  // off.
  if (master_password_hash_ && !same_digest(compute_sha256(password), *master_password_hash_)) {
    return KelvanorError::Permission("Incorrect master password for self-defense");
  }
  // exchange clears the flag and reports its old value in one step, so a second disable returns
  // without touching any file.
  if (!enabled_.exchange(false)) return ok();
  for (const fs::path& path : protected_paths_) {
    if (!attributes_readable(path)) continue;
    auto writable = attributes::set_read_only(path, false);
    if (writable) continue;
    const std::string reason = writable.error().error.display();
    if (writable.error().step == attributes::AttributeFailure::Step::Read) {
      return io_error(IoErrorKind::Other, fmt::format("Cannot get metadata for {}: {}", shown(path), reason));
    }
    return KelvanorError::Permission(fmt::format("Failed to make {} writable: {}", shown(path), reason));
  }
  log::info(kLogTarget, "Self-defense disabled (password verified)");
  return ok();
}

// Callers hold watchdog_mutex_. A const method writes watchdog_pid_, so that member must be
// mutable.
uint32_t SelfDefense::record_watchdog(pid_t pid) const {
  const auto id = static_cast<uint32_t>(pid);
  watchdog_pid_ = id;
  return id;
}

// The lock is taken only around recording the PID, not around finding the executable or starting
// the child.
Result<uint32_t> SelfDefense::spawn_watchdog() const {
  auto executable = executable_();
  if (!executable) {
    return io_error(IoErrorKind::NotFound,
                    fmt::format("Cannot determine current executable path: {}", display_of(executable.error())));
  }
  const auto parent = static_cast<uint32_t>(platform::paths::process_id());
  auto child = process::spawn_detached(watchdog_command(*executable, parent));
  if (!child) {
    return io_error(IoErrorKind::Other, fmt::format("Failed to spawn watchdog: {}", display_of(child.error())));
  }
  uint32_t id = 0;
  {
    std::lock_guard lock(watchdog_mutex_);
    id = record_watchdog(*child);
  }
  log::info(kLogTarget, "Watchdog spawned with PID: {}", id);
  return id;
}

Result<void> SelfDefense::ensure_watchdog_alive() const {
  // Held across the test and the start, so concurrent calls start one watchdog between them.
  std::lock_guard lock(watchdog_mutex_);
  // Any recorded PID counts as alive; whether that process still runs is not checked here.
  if (watchdog_pid_) return ok();
  log::info(kLogTarget, "No watchdog PID recorded, spawning");
  auto executable = executable_();
  if (!executable) {
    return io_error(IoErrorKind::NotFound, fmt::format("Cannot find exe: {}", display_of(executable.error())));
  }
  const auto parent = static_cast<uint32_t>(platform::paths::process_id());
  auto child = process::spawn_detached(watchdog_command(*executable, parent));
  if (!child) {
    return io_error(IoErrorKind::Other, fmt::format("Failed to re-spawn watchdog: {}", display_of(child.error())));
  }
  const uint32_t id = record_watchdog(*child);
  log::info(kLogTarget, "Watchdog re-spawned with PID: {}", id);
  return ok();
}

std::optional<uint32_t> SelfDefense::watchdog_pid() const {
  std::lock_guard lock(watchdog_mutex_);
  return watchdog_pid_;
}

std::map<std::string, std::string> SelfDefense::baseline_hashes() const {
  std::lock_guard lock(baseline_mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : baseline_) out.emplace(key, entry.sha256);
  return out;
}

// watchdog_command places the flag right after the program, so find reaches it before any copy of
// the flag among the parent's arguments after "--". A missing flag gives its own error; a flag
// with nothing after it, or a non-decimal value above UINT32_MAX, gives the usage error.
Result<uint32_t> watchdog_parent_pid(std::span<const std::string> arguments) {
  const auto flag = std::find(arguments.begin(), arguments.end(), kWatchdogFlag);
  if (flag == arguments.end()) return KelvanorError::Config("missing --watchdog flag");
  const auto usage = [] { return KelvanorError::Config(std::string(kWatchdogUsage)); };
  if (std::next(flag) == arguments.end()) return usage();
  const auto pid = ascii::parse_decimal(*std::next(flag), UINT32_MAX);
  if (!pid) return usage();
  return static_cast<uint32_t>(*pid);
}

// Returns only when the arguments cannot be read or parsed; otherwise it loops until the process
// is ended.
Result<void> watchdog_main() {
  auto arguments = process::own_arguments();
  if (!arguments) return arguments.error();
  auto parent = watchdog_parent_pid(*arguments);
  if (!parent) return parent.error();
  log::info(kLogTarget, "Watchdog started, monitoring parent PID {}", *parent);
  bool parent_gone_reported = false;
  for (;;) {
    // Sleeping comes first, so the first check happens one interval after start.
    std::this_thread::sleep_for(kWatchdogSleep);
    // The watchdog outlives its parent; it only says once that the parent has gone.
    if (!parent_gone_reported && !process::process_exists(*parent)) {
      log::warn(kLogTarget, "Parent PID {} is no longer running", *parent);
      parent_gone_reported = true;
    }
  }
}

}  // namespace kelvanor::common::self_defense
