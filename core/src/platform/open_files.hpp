#pragma once
// Whether any process holds a file open, asked immediately before cleanup moves or deletes
// it. A file that another program is writing, executing or has mapped must not vanish under
// it; the answer is a snapshot, since a process may open the file right after the probe.
//
// Two methods, tried in this order:
// - a write lease: the kernel grants one only while no other open file (in any process,
//   ours included) refers to the file, and refuses it with EAGAIN otherwise. It needs a
//   file system that supports leases and a caller who owns the file (or CAP_LEASE).
// - the process tables under /proc: every open descriptor and every file mapping of every
//   process is compared with the file's identity. A process whose tables cannot be read
//   leaves the answer open, so the scan never claims "not held" on a partial view.
//
// The path's final name is never followed: a link, folder, FIFO or device is refused
// without being opened, and the opened descriptor is checked again.
//
// While the lease is held (a few system calls long) another process that opens the file
// waits or, with O_NONBLOCK, is refused with EWOULDBLOCK. The kernel tells the lease holder
// of such an open by a signal; the probe asks for SIGURG, which is ignored unless the
// program installs a handler, so a racing open cannot end this process.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace kelvanor::platform::open_files {

namespace fs = std::filesystem;

enum class Method {
  WriteLease,  // "linux_write_lease"
  ProcScan,    // "linux_proc_scan"
};

// The id of a method, as callers record it.
std::string_view method_id(Method method);

struct ProbeAnswer {
  Method method = Method::WriteLease;
  // Another open file, descriptor or mapping refers to the file.
  bool held = false;
  // The process found holding it (process scan only).
  std::optional<int> holder_pid;
};

struct ProbeFailure {
  Method method = Method::WriteLease;
  // Why no decision was reached: the file could not be opened (its errno, or InvalidInput
  // naming what stands there instead of a regular file), or some processes could not be
  // inspected (PermissionDenied with their count).
  common::error::IoError error;
};

using ProbeResult = std::expected<ProbeAnswer, ProbeFailure>;

struct ProbeOptions {
  // False goes straight to the process scan.
  bool try_lease = true;
  // Where the process tables are read; tests point it at a fabricated tree.
  fs::path proc_root = "/proc";
};

ProbeResult probe(const fs::path& path, const ProbeOptions& options = {});

}  // namespace kelvanor::platform::open_files
