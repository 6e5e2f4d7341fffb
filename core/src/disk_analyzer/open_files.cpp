/*
 * Turns the platform open-handle probe's answer into an OpenFileCheck record. Every outcome,
 * including a refused path or a failed probe, becomes a state with the deciding mechanism's id and
 * an English explanation, never an error.
 */
#include "disk_analyzer/open_files.hpp"

#include <fmt/format.h>

namespace kelvanor::disk_analyzer::open_files {

namespace probe = platform::open_files;

OpenFileCheck OpenFileCheck::pending() {
  return {OpenFileState::Pending, "pending", "open-file check has not run yet"};
}

OpenFileCheck probe_open_file(const std::filesystem::path& path) { return probe_open_file(path, {}); }

OpenFileCheck probe_open_file(const std::filesystem::path& path, const probe::ProbeOptions& options) {
  // A relative path is refused before any file-system access, with provider "path_validation".
  if (!path.is_absolute()) return {OpenFileState::Unknown, "path_validation", "path is not absolute"};
  const probe::ProbeResult answer = probe::probe(path, options);
  // A failed probe becomes Unknown, naming the method that failed and the error's display text.
  if (!answer) {
    return {OpenFileState::Unknown, std::string(probe::method_id(answer.error().method)),
            fmt::format("exclusive handle check failed: {}", answer.error().error.display())};
  }
  const std::string provider(probe::method_id(answer->method));
  // In the write-lease branch, held means the lease was refused, and the message names no holder
  // process.
  if (answer->method == probe::Method::WriteLease) {
    return answer->held ? OpenFileCheck{OpenFileState::Open, provider,
                                        "Linux refused a write lease because another open handle exists"}
                        : OpenFileCheck{OpenFileState::NotDetected, provider,
                                        "a write lease was granted, so no other open handle exists"};
  }
  if (answer->held) {
    // When the probe names no holder, the message shows process 0.
    return {OpenFileState::Open, provider,
            fmt::format("process {} holds an open handle or mapping of the file", answer->holder_pid.value_or(0))};
  }
  return {OpenFileState::NotDetected, provider, "no process holds an open handle or mapping of the file"};
}

}  // namespace kelvanor::disk_analyzer::open_files
