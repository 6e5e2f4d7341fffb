// Commands that run one detection engine on its own: "heuristic" (and, as their engines
// arrive, "yara", "ransomware" and "memory").
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "heuristics/analyzer.hpp"
#include "main/commands.hpp"
#include "platform/files.hpp"

namespace kelvanor_core {
namespace {

namespace files = kelvanor::platform::files;
using kelvanor::common::error::IoError;

// Reads a user-named file whole, links followed: the heuristic command inspects what the
// user pointed at. A folder fails with the system's own error.
Result<std::vector<uint8_t>> read_whole_file(const std::string& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return IoError::last_os_error();
  std::vector<uint8_t> content;
  uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  return content;
}

}  // namespace

Result<void> run_heuristic_command(Args args) {
  if (args.empty()) {
    fmt::print("Usage: kelvanor-core heuristic <file>\n");
    return kelvanor::ok();
  }
  const std::string& path = args[0];
  auto exists = files::stat_follow(path);
  if (!exists) {
    fmt::print("❌ File not found: {}\n", path);
    return kelvanor::ok();
  }
  auto content = read_whole_file(path);
  if (!content) return content.error();

  // The most sensitive preset, independent of the engine configuration.
  const kelvanor::heuristics::analyzer::HeuristicAnalyzer analyzer{0.75, 40, 3};
  const std::string sha256 = kelvanor::common::digest::sha256_hex(std::span<const uint8_t>(*content));
  auto threats = analyzer.analyze_file(path, *content, sha256);
  if (!threats) return threats.error();

  if (threats->empty()) {
    fmt::print("✅ No heuristic threats detected\n");
    return kelvanor::ok();
  }
  fmt::print("⚠️ Heuristic analysis found {} threat(s):\n", threats->size());
  for (const auto& threat : *threats) {
    fmt::print("  {} (severity: {})\n", threat.name, kelvanor::common::types::to_string(threat.severity));
  }
  return kelvanor::ok();
}

}  // namespace kelvanor_core
