// Commands that run one detection engine on its own: "heuristic" (and, as their engines
// arrive, "yara", "ransomware" and "memory").
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/digest.hpp"
#include "heuristics/analyzer.hpp"
#include "main/commands.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "scanner/yara.hpp"
#include "signatures/builtin.hpp"

namespace kelvanor_core {
namespace {

namespace files = kelvanor::platform::files;
using kelvanor::common::error::IoError;

// Reads a user-named file whole, links followed: the heuristic command inspects what the
// user pointed at. A folder fails with the system's own error.
Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path) {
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

namespace yara = kelvanor::scanner::yara;

// Rule files of the "yara" command, relative to the working directory.
const std::filesystem::path kRuleFolder = "../signatures/rules";

// The folder's direct entries with the extension exactly "yar", in listing order. A folder
// that cannot be listed, and entries that cannot be read, contribute nothing.
std::vector<std::filesystem::path> rule_files() {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(kRuleFolder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".yar") found.push_back(it->path());
  }
  return found;
}

std::optional<std::string> read_utf8_text(const std::filesystem::path& path) {
  // Only regular files (links followed) are read: a FIFO planted there must not hang the run.
  auto info = files::stat_follow(path);
  if (!info || !info->is_regular()) return std::nullopt;
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!kelvanor::platform::utf8::is_valid(text)) return std::nullopt;
  return text;
}

// The sample rule every "yara scan" carries: the standard anti-malware test string, anywhere.
yara::YaraRule sample_rule() {
  yara::YaraRule rule;
  rule.name = "eicar_test";
  rule.strings.push_back({"$a", yara::StringPattern::Literal(kelvanor::signatures::builtin::eicar_test_string()), {}});
  rule.condition = yara::YaraCondition::StringRef("$a");
  return rule;
}

size_t count_rule_lines(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.starts_with("rule ")) ++count;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count;
}

Result<void> yara_scan(const std::string& target) {
  fmt::print("📜 YARA scan: {}\n", target);
  yara::YaraMatcher matcher;
  for (const auto& file : rule_files()) {
    // A file that is not UTF-8 text, or that the parser refuses, is skipped silently.
    if (auto text = read_utf8_text(file)) (void)matcher.add_rules_from_string(*text);
  }
  matcher.add_rule(sample_rule());

  auto content = read_whole_file(target);
  if (!content) return kelvanor::ok();
  const auto matches = matcher.scan_file(std::span<const uint8_t>(*content));
  if (matches.empty()) {
    fmt::print("   ✅ No YARA rules matched\n");
    return kelvanor::ok();
  }
  fmt::print("   ⚠️  {} rule(s) matched:\n", matches.size());
  for (const auto& match : matches) {
    fmt::print("   🔴 {} (strings: {})\n", match.rule_name, fmt::join(match.matched_strings, ", "));
  }
  return kelvanor::ok();
}

void yara_rules() {
  fmt::print("📜 Available YARA rules:\n");
  for (const auto& file : rule_files()) {
    const auto text = read_utf8_text(file);
    fmt::print("   📄 {} ({} rules)\n", kelvanor::platform::utf8::path_to_utf8_lossy(file.filename()),
               text ? count_rule_lines(*text) : 0);
  }
}

}  // namespace

Result<void> run_yara_command(Args args) {
  const std::string_view sub = args.empty() ? std::string_view{} : std::string_view(args[0]);
  if (sub == "scan") {
    if (args.size() < 2) return kelvanor::ok();
    return yara_scan(args[1]);
  }
  if (sub == "rules") {
    yara_rules();
    return kelvanor::ok();
  }
  fmt::print("📜 YARA Scanner:\n   scan <path>      — Scan file with YARA rules\n"
             "   rules            — List available YARA rules\n");
  return kelvanor::ok();
}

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
