#pragma once
// The ransomware detector: recognises the behaviour of file-encrypting malware in a stream of
// file events that a caller reports (renames and writes), namely bursts of renames, many
// files gaining a new extension, ransom notes appearing, and repeated high-entropy writes.
//
// Threat model: the paths and contents come from whatever the caller watches, so from any
// process on the machine; they are only compared and measured, never opened, and a path that
// is not UTF-8 is treated as having no readable name or extension. The detector reads no
// file and takes no action: each event returns at most one threat, and acting on it is the
// caller's business.
//
// Memory: the history keeps at most `max_changes` records and none older than
// `history_window_secs`, so each event costs time in proportion to at most that many
// records. A written content is measured and dropped, never kept.
//
// Errors: none. record_process_activity is declared fallible like the other behavioural
// monitors but never fails.
//
// One detector serves one thread at a time; guard it with a lock to share it.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "base/error.hpp"
#include "common/types.hpp"

namespace kelvanor::heuristics::ransomware {

struct RansomwareConfig {
  // Renames within `rename_window_secs` that raise a mass-encryption threat.
  uint64_t rename_threshold = 5;
  uint64_t rename_window_secs = 10;
  // Normalised entropy (bits per byte / 8) above which a write counts as high-entropy.
  double entropy_threshold = 0.85;
  // High-entropy writes within the history window that raise a threat.
  uint64_t high_entropy_writes = 3;
  // Most records kept in the history.
  uint64_t max_changes = 1000;
  // Records older than this are dropped; also the window of the extension-change and
  // high-entropy rules.
  uint64_t history_window_secs = 60;
  // Extension-changing renames within the history window that raise a mass-encryption threat.
  uint64_t extension_change_threshold = 10;
};

// One recorded event.
struct FileChange {
  // Normalised entropy of the written content; none for a rename.
  std::optional<double> entropy;
  // The file's path (for a rename, the new path), unchanged.
  std::string path;
  // For a rename, the old and new path's extensions, lower-cased; none for a write and for a
  // name without a readable extension.
  std::optional<std::string> old_extension;
  std::optional<std::string> new_extension;
  common::types::SystemTime timestamp;
  // The process the event was attributed to; 0 while unattributed.
  uint32_t pid = 0;
  bool is_rename = false;
};

struct ProcessActivity {
  uint32_t pid = 0;
  common::types::SystemTime first_seen;
  common::types::SystemTime last_seen;
  // Write events attributed to the process.
  uint64_t files_written = 0;
};

class RansomwareDetector {
 public:
  // Empty history, default tunables, the wall clock.
  RansomwareDetector();
  // Caller-supplied tunables; tests also hand in a clock to step through the windows.
  static RansomwareDetector with_config(RansomwareConfig config,
                                        common::clock::Clock clock = common::clock::system_clock());

  // Records a rename (the new path is the one kept) and evaluates, in order, the rename
  // burst, the extension changes and the ransom notes among the newest records.
  std::optional<common::types::Threat> record_file_rename(std::string_view old_path, std::string_view new_path);
  // Records a write of `content` and evaluates the high-entropy rule only; a note created by
  // a write is among the records that the next rename's note rule looks at.
  std::optional<common::types::Threat> record_file_write(std::string_view path, std::span<const uint8_t> content);
  // Records activity of a process and attributes the newest unattributed event to it.
  Result<void> record_process_activity(uint32_t pid);
  // Drops records older than the history window, then the oldest beyond `max_changes`.
  void prune_window();
  // Empties the history and the process table; the tunables stay.
  void reset();

  const std::vector<FileChange>& changes() const { return changes_; }
  const std::map<uint32_t, ProcessActivity>& processes() const { return processes_; }
  const RansomwareConfig& config() const { return config_; }

 private:
  RansomwareDetector(RansomwareConfig config, common::clock::Clock clock);

  std::optional<common::types::Threat> rename_burst(common::types::SystemTime now) const;
  std::optional<common::types::Threat> extension_changes(common::types::SystemTime now) const;
  std::optional<common::types::Threat> ransom_note() const;
  common::types::Threat make_threat(std::string_view name, std::string file_path) const;

  std::vector<FileChange> changes_;
  std::map<uint32_t, ProcessActivity> processes_;
  RansomwareConfig config_;
  common::clock::Clock clock_;
};

// Whether the path names a ransom note: its file stem, or (for the extensions "html",
// "htm", "txt" and "hta") the whole path, lower-cased with only its letters and digits kept,
// contains one of the note keywords.
bool looks_like_ransom_note(std::string_view path);

}  // namespace kelvanor::heuristics::ransomware
