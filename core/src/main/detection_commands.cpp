// Commands that run one detection engine on its own on one file: "heuristic" and "yara"
// (the behavioural and memory demonstrations are in ransomware_memory_commands.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "base/text.hpp"
#include "heuristics/analyzer.hpp"
#include "main/commands.hpp"
#include "main/subcommands.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"
#include "scanner/filescanner.hpp"
#include "rules/yara.hpp"
#include "signatures/builtin.hpp"

namespace kelvanor_core {
namespace {

namespace files = kelvanor::platform::files;
namespace filescanner = kelvanor::scanner::filescanner;
namespace yara = kelvanor::scanner::yara;
using kelvanor::common::text::escape_controls;

// Rule files of the "yara" command, relative to the working directory.
const std::filesystem::path kRuleFolder = "../signatures/rules";

// The folder's direct entries with the extension exactly "yar", in listing order. A folder
// that cannot be listed contributes nothing.
std::vector<std::filesystem::path> rule_files() {
  std::vector<std::filesystem::path> found;
  auto listing = files::list_folder(kRuleFolder);
  if (!listing) return found;
  for (const auto& entry : *listing) {
    const std::filesystem::path path = kRuleFolder / entry.name;
    if (path.extension() == ".yar") found.push_back(path);
  }
  return found;
}

std::optional<std::string> read_utf8_text(const std::filesystem::path& path) {
  // Only regular files (links followed) are read: a FIFO planted there must not hang the run.
  auto opened = files::open_regular_follow(path);
  if (!opened) return std::nullopt;
  auto text = files::read_limited(opened->fd.get(), UINT64_MAX, opened->info.size);
  if (!text || !kelvanor::platform::utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

// A read of the target that the scan refuses (a folder, a FIFO or a device, also behind a
// link; a file over the size limit) is the command's error, and so is a missing target; one
// the system fails otherwise (unreadable) is not.
bool is_refusal(const KelvanorError& error) { return error.kind() == KelvanorError::Kind::Scan; }

// The file a user names to one of these commands: a link is followed to the file it names,
// but only a regular file is ever opened, so a FIFO or device behind a name cannot hang or
// flood the command.
Result<filescanner::ScanContent> read_named_file(const std::filesystem::path& path) {
  return filescanner::read_scan_content(path, filescanner::kMaxFileSize, filescanner::ScanOpen::Follow);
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

Result<void> yara_scan(NoEngine&, const SubcommandCall& call) {
  std::FILE* out = call.context.out;
  const std::string target(*call.operand);
  fmt::print(out, "📜 YARA scan: {}\n", escape_controls(target));
  yara::YaraMatcher matcher;
  for (const auto& file : rule_files()) {
    // A file that is not UTF-8 text, or that the parser refuses, is skipped silently.
    if (auto text = read_utf8_text(file)) (void)matcher.add_rules_from_string(*text);
  }
  matcher.add_rule(sample_rule());

  auto content = read_named_file(target);
  if (!content) {
    if (is_refusal(content.error())) return content.error();
    return files::is_not_found(content.error()) ? Result<void>(target_not_found(target)) : kelvanor::ok();
  }
  const auto matches = matcher.scan_file(content->bytes.bytes());
  if (matches.empty()) {
    fmt::print(out, "   ✅ No YARA rules matched\n");
    return kelvanor::ok();
  }
  fmt::print(out, "   ⚠️  {} rule(s) matched:\n", matches.size());
  for (const auto& match : matches) {
    // Rule names and string names come from rule files beside the data folder.
    std::string strings;
    for (const auto& name : match.matched_strings) {
      if (!strings.empty()) strings += ", ";
      strings += escape_controls(name);
    }
    fmt::print(out, "   🔴 {} (strings: {})\n", escape_controls(match.rule_name), strings);
  }
  return kelvanor::ok();
}

Result<void> yara_rules(NoEngine&, const SubcommandCall& call) {
  fmt::print(call.context.out, "📜 Available YARA rules:\n");
  for (const auto& file : rule_files()) {
    const auto text = read_utf8_text(file);
    const std::string name = kelvanor::platform::utf8::path_to_utf8_lossy(file.filename());
    fmt::print(call.context.out, "   📄 {} ({} rules)\n", escape_controls(name), text ? count_rule_lines(*text) : 0);
  }
  return kelvanor::ok();
}

constexpr Subcommand<NoEngine> kYaraSubcommands[] = {
    {"scan", yara_scan, Operand::Required},  // without a file: nothing, status 0
    {"rules", yara_rules},
};
constexpr SubcommandFamily<NoEngine> kYara{kYaraSubcommands,
                                           "📜 YARA Scanner:\n"
                                           "   scan <path>      — Scan file with YARA rules\n"
                                           "   rules            — List available YARA rules\n"};

}  // namespace

Result<void> run_yara_command(CommandContext& context) {
  NoEngine none;
  return run_subcommand(context, kYara, none);
}

Result<void> run_heuristic_command(CommandContext& context) {
  const Args args = context.args;
  std::FILE* out = context.out;
  if (args.empty()) return missing_operand(context, WhenMissing::PrintUsage, "Usage: kelvanor-core heuristic <file>");
  const std::string& path = args[0];
  auto exists = files::stat_follow(path);
  if (!exists) {
    fmt::print(out, "❌ File not found: {}\n", escape_controls(path));
    return files::is_not_found(exists.error()) ? target_not_found(path) : exists.error();
  }
  // Read as a scan reads a file, but through a link: a folder, FIFO or device is refused at
  // once instead of hanging the command or filling its memory.
  auto content = read_named_file(path);
  if (!content) return content.error();
  const std::span<const uint8_t> bytes = content->bytes.bytes();

  // The most sensitive preset, independent of the engine configuration.
  const kelvanor::heuristics::analyzer::HeuristicAnalyzer analyzer{0.75, 40, 3};
  const std::string sha256 = kelvanor::common::digest::sha256_hex(bytes);
  auto threats = analyzer.analyze_file(path, bytes, sha256);
  if (!threats) return threats.error();

  if (threats->empty()) {
    fmt::print(out, "✅ No heuristic threats detected\n");
    return kelvanor::ok();
  }
  fmt::print(out, "⚠️ Heuristic analysis found {} threat(s):\n", threats->size());
  for (const auto& threat : *threats) {
    fmt::print(out, "  {} (severity: {})\n", escape_controls(threat.name),
               kelvanor::common::types::to_string(threat.severity));
  }
  return kelvanor::ok();
}

}  // namespace kelvanor_core
