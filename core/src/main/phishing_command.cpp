#include "main/phishing_command.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"
#include "base/text.hpp"
#include "common/url.hpp"
#include "heuristics/phishing.hpp"
#include "heuristics/phishing_json.hpp"
#include "main/commands.hpp"
#include "main/subcommands.hpp"
#include "base/utf8.hpp"

namespace kelvanor_core {
namespace {

namespace phishing = kelvanor::heuristics::phishing;
namespace json = kelvanor::common::json;
using kelvanor::common::text::escape_controls;

constexpr size_t kTargetByteLimit = 8192;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

KelvanorError refused(std::string message) { return KelvanorError::Config(std::move(message)); }

Result<std::string> report_line(const phishing::PhishingVerdict& verdict,
                                const phishing::PhishingCheck& analysis) {
  auto analysis_tree = json::to_tree(analysis);
  if (!analysis_tree) return KelvanorError::Parse(analysis_tree.error().to_string());
  auto verdict_tree = json::to_tree(verdict);
  if (!verdict_tree) return KelvanorError::Parse(verdict_tree.error().to_string());
  const nlohmann::json report = {
      {"analysis", std::move(*analysis_tree)},
      {"analysis_scope", "local_static_no_network"},
      {"schema_version", "1.0"},
      {"type", "phishing_url_report"},
      {"verdict", std::move(*verdict_tree)},
  };
  return json::dump(report, json::Style::Compact);
}

void print_text(std::FILE* out, const std::string& target, const phishing::PhishingVerdict& verdict,
                const phishing::PhishingCheck& analysis) {
  fmt::print(out, "🔎 URL analysis: {}\n", escape_controls(target));
  fmt::print(out, "   Scope: local static checks only; no network request was made\n");
  fmt::print(out, "   Domain: {}\n", escape_controls(analysis.domain));
  fmt::print(out, "   Verdict: {}\n", escape_controls(verdict.debug()));
  if (analysis.checks.empty()) {
    fmt::print(out, "   Signals: none\n");
    return;
  }
  fmt::print(out, "   Signals:\n");
  for (const auto& signal : analysis.checks) {
    fmt::print(out, "   - {} ({}, +{}): {}\n", phishing::to_string(signal.check_type), phishing::to_string(signal.severity),
               signal.score, escape_controls(signal.description));
  }
}

// The engine reads the host by its own simple rules (after the first "@", up to the first
// "/", "?", "#" or ":"), while a browser follows the URL standard. Where the two disagree
// ("https:////blocked.example", "https://blocked.example/@x", "https://blocked%2Eexample",
// "http://0x7f.1", full-width letters that fold to a listed ASCII name) the engine would
// judge another name than the one the link leads to, and could call a blocklisted
// destination safe. Such a target is refused with both names. A label the standard writes
// in its "xn--" form may stay in Unicode: the look-alike checks need its letters.
std::optional<std::string> hidden_host(const std::string& candidate, const std::string& visited) {
  const std::string read = phishing::extract_domain(candidate).host;
  if (read == visited) return std::nullopt;
  const auto labels = [](std::string_view host) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
      const size_t dot = host.find('.', start);
      parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) return parts;
      start = dot + 1;
    }
  };
  const auto read_labels = labels(read);
  const auto visited_labels = labels(visited);
  const auto same_name = [](std::string_view mine, std::string_view standard) {
    if (mine == standard) return true;
    const bool unicode = std::any_of(mine.begin(), mine.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    return unicode && standard.starts_with("xn--") && mine.find_first_of("@%\\[]") == std::string_view::npos;
  };
  if (read_labels.size() == visited_labels.size() &&
      std::equal(read_labels.begin(), read_labels.end(), visited_labels.begin(), same_name)) {
    return std::nullopt;
  }
  return fmt::format("URL host is ambiguous: the analysis would read '{}' but the URL leads to '{}'", read, visited);
}

}  // namespace

Result<std::string> normalize_phishing_target(std::string_view raw) {
  const std::string_view target = kelvanor::common::text::trim_unicode_white_space(raw);
  if (target.empty()) return refused("URL or domain to analyze cannot be empty");
  if (target.size() > kTargetByteLimit) {
    return refused(fmt::format("URL or domain exceeds the {} byte limit", kTargetByteLimit));
  }
  // An argument is bytes on this system: a text that is not UTF-8 names no URL a user could
  // have meant, and its bytes must not reach a terminal or a report.
  if (!kelvanor::platform::utf8::is_valid(target)) return refused("URL or domain must be valid UTF-8 text");
  for (size_t i = 0; i < target.size();) {
    const char32_t c = *kelvanor::platform::utf8::next_code_point(target, i);
    if (is_control(c) || kelvanor::common::text::is_unicode_white_space(c)) {
      return refused("URL or domain must not contain whitespace or control characters");
    }
  }
  std::string candidate;
  if (target.find("://") != std::string_view::npos) {
    candidate = std::string(target);
  } else if (target.find(':') != std::string_view::npos) {
    return refused("URLs with a port or scheme must start with http:// or https://");
  } else {
    candidate = fmt::format("https://{}", target);
  }
  const auto parsed = kelvanor::common::url::parse(candidate);
  if (!parsed) return refused("URL or domain must contain a valid host");
  if (parsed->scheme != "http" && parsed->scheme != "https") return refused("Only http and https URLs can be analyzed");
  if (!parsed->host || parsed->host->kind == kelvanor::common::url::Host::Kind::Empty) {
    return refused("URL or domain must contain a valid host");
  }
  if (auto hidden = hidden_host(candidate, parsed->host_text())) return refused(std::move(*hidden));
  return candidate;
}

namespace {

Result<void> check(phishing::PhishingEngine& engine, const SubcommandCall& call) {
  auto target = normalize_phishing_target(*call.operand);
  if (!target) return target.error();
  const auto verdict = engine.check_url(*target);
  const auto analysis = engine.analyze_url(*target);
  if (call.json) {
    auto line = report_line(verdict, analysis);
    if (!line) return line.error();
    fmt::print(call.context.out, "{}\n", *line);
    return kelvanor::ok();
  }
  print_text(call.context.out, *target, verdict, analysis);
  return kelvanor::ok();
}

// "--json" counts only after the target: one before it only moved the banner.
constexpr Subcommand<phishing::PhishingEngine> kSubcommands[] = {
    {"check", check, Operand::Required, WhenMissing::Fail,
     "Usage: kelvanor-core phishing check <url-or-domain> [--json]"},
};
constexpr SubcommandFamily<phishing::PhishingEngine> kPhishing{
    kSubcommands, "🔎 Phishing analysis:\n   check <url-or-domain> [--json] — Static local URL analysis\n",
    JsonFlag::AfterOperand};

}  // namespace

Result<void> run_phishing_command(CommandContext& context) {
  // Built before the subcommand is looked at, and dropped with the command: nothing carries over.
  phishing::PhishingEngine engine;
  return run_subcommand(context, kPhishing, engine);
}

}  // namespace kelvanor_core
