#pragma once
// Whether another process holds a file open, asked by cleanup immediately before it moves
// or deletes the file. The answer is always a record, never an error: cleanup goes ahead
// only on `NotDetected`, and keeps the record (state, the mechanism that decided, and an
// English explanation) in its journal. Opening the JSON form: open_files_json.hpp.

#include <filesystem>
#include <string>

#include "platform/open_files.hpp"

namespace kelvanor::disk_analyzer::open_files {

enum class OpenFileState {
  LegacyUnchecked,  // "legacy_unchecked": a record from before the probe existed
  Pending,          // "pending": the probe has not run yet
  NotDetected,      // "not_detected": nothing else holds the file
  Open,             // "open": another open handle or mapping exists
  Unknown,          // "unknown": the probe reached no decision
};

struct OpenFileCheck {
  OpenFileState state = OpenFileState::Pending;
  std::string provider;  // the mechanism that produced the state
  std::string detail;

  // The placeholder a journal item carries until its file is probed.
  static OpenFileCheck pending();
  bool operator==(const OpenFileCheck&) const = default;
};

// A relative path is "unknown" without touching the file system. A link, folder or special
// file is "unknown" too: only a regular file reached without following its name is probed.
OpenFileCheck probe_open_file(const std::filesystem::path& path);
OpenFileCheck probe_open_file(const std::filesystem::path& path, const platform::open_files::ProbeOptions& options);

}  // namespace kelvanor::disk_analyzer::open_files
