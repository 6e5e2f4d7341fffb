#include "main/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/log.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"

namespace kelvanor_core {
namespace {

void print_banner_text(uint64_t signatures, uint64_t version) {
  fmt::print(stdout,
             "\n"
             "🔒 Kelvanor v0.1.0 — Local scanning and policy engine (alpha)\n"
             "   Signatures loaded: {}\n"
             "   Database version: {}\n"
             "\n",
             signatures, version);
}

void print_banner_json(uint64_t signatures, uint64_t version) {
  std::fflush(stdout);
  fmt::print(stderr, "Kelvanor v0.1.0 — signatures: {}, database: {}\n", signatures, version);
}

bool uses_json_banner(std::string_view word, Args rest) {
  if (word != "scan" && word != "status" && word != "doctor" && word != "phishing" && word != "quarantine") {
    return false;
  }
  for (const auto& arg : rest) {
    if (arg == "--json") return true;
  }
  return false;
}

}  // namespace

std::filesystem::path default_data_dir() {
  if (const char* dir = std::getenv("KELVANOR_DATA_DIR"); dir && *dir) return std::filesystem::path(dir);
  if (const char* appdata = std::getenv("APPDATA")) return std::filesystem::path(appdata) / "Kelvanor";
  return std::filesystem::path(".kelvanor");
}

void print_usage() {
  fmt::print(stdout,
             "🔒 Kelvanor — Cross-platform Antivirus + Firewall\n"
             "\n"
             "USAGE:\n"
             "  kelvanor-core status              — Show engine and signature status\n"
             "  kelvanor-core doctor [--json]     — Read-only product self-diagnostic\n"
             "  kelvanor-core windows-defender [--json] — Read-only Microsoft Defender status\n"
             "  kelvanor-core scan <path> [--quick] [--all-files] [--json] [--report-output FILE]\n"
             "  kelvanor-core update              — Install a signed signature package\n"
             "  kelvanor-core phishing check <url> — Static local URL analysis\n"
             "  kelvanor-core firewall [subcmd]    — Firewall management\n"
             "  kelvanor-core quarantine [subcmd]  — Quarantine management\n"
             "  kelvanor-core heuristic <file>     — Heuristic analysis\n"
             "  kelvanor-core dns <domain>         — DNS reputation check\n"
             "  kelvanor-core ransomware watch     — Ransomware detection\n"
             "  kelvanor-core memory scan          — Process memory scan\n"
             "  kelvanor-core yara scan <file>      — YARA rule matching\n"
             "  kelvanor-core disk analyze [opts]   — Read-only disk space analysis\n"
             "  kelvanor-core disk redact [opts]    — Shareable privacy-safe report export\n"
             "  kelvanor-core disk plan [opts]      — Immutable cleanup dry-run\n"
             "  kelvanor-core disk apply [opts]     — Confirmed move to Recovery or system Trash\n"
             "  kelvanor-core disk rollback [opts]  — Restore without overwrite\n"
             "  kelvanor-core disk purge [opts]     — Verified permanent Recovery purge\n"
             "  kelvanor-core disk reconcile [opts] — Read-only inspection of pending Trash actions\n"
             "  kelvanor-core disk capabilities     — Platform cleanup capability report\n"
             "  kelvanor-core persistence audit     — Read-only autostart audit\n"
             "\n"
             "EXAMPLES:\n"
             "  kelvanor-core status\n"
             "  kelvanor-core scan /tmp/eicar.com\n"
             "  kelvanor-core firewall rules\n"
             "  kelvanor-core firewall block /usr/bin/sketchy-app\n"
             "  kelvanor-core firewall test\n"
             "  kelvanor-core quarantine list\n"
             "  kelvanor-core dns check {}\n"
             "  kelvanor-core yara scan /tmp/eicar.com\n"
             "  kelvanor-core memory scan\n"
             "  kelvanor-core ransomware watch ~/Downloads\n"
             "  kelvanor-core persistence audit --json\n"
             "  kelvanor-core disk analyze --depth quick --goal safe --format json\n",
             kUsageDnsExampleDomain);
}

Result<void> run_command_body(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    print_usage();
    return kelvanor::ok();
  }
  const std::string& word = argv[1];
  const Args rest(argv.data() + 2, argv.size() - 2);

  // Self-contained families and hidden modes: no banner, no data directory, no signatures.
  if (word == "disk") return run_disk_command(rest);
  if (word == "--watchdog") return run_watchdog_mode();
  if (word == "persistence") return run_persistence_command(rest);
  if (word == "windows-defender") return run_windows_defender_command(rest);
  if (word == "--disk-analysis-worker") return run_disk_analysis_worker();

  const std::filesystem::path data_dir = default_data_dir();
  const bool health_word = word == "status" || word == "doctor";
  auto started = start_signature_store(data_dir, health_word);
  if (!started) return started.error();
  SignatureStartup& store = *started;

  const uint64_t signatures = store.signature_count();
  if (uses_json_banner(word, rest)) {
    print_banner_json(signatures, store.database_version());
  } else {
    print_banner_text(signatures, store.database_version());
  }

  if (health_word) return run_health_command(rest, store, data_dir, std::move(store.activation_error));
  if (word == "scan") return run_scan_command(rest, store);
  if (word == "update") return run_update_command(rest, store);
  if (word == "quarantine") return run_quarantine_command(rest, data_dir);
  if (word == "phishing") return run_phishing_command(rest);
  if (word == "dns") return run_dns_command(rest);
  if (word == "firewall") return run_firewall_command(rest);
  if (word == "heuristic") return run_heuristic_command(rest);
  if (word == "ransomware") return run_ransomware_command(rest);
  if (word == "memory") return run_memory_command(rest);
  if (word == "yara") return run_yara_command(rest);

  print_usage();
  return kelvanor::ok();
}

int main(int argc, char** argv) {
  kelvanor::common::log::init_from_env();
  std::vector<std::string> args(argv, argv + argc);
  auto result = run_command_body(args);
  std::fflush(stdout);
  if (!result) {
    std::fputs(("Error: " + result.error().debug() + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace kelvanor_core
