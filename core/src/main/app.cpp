/*
 * Turns the command line into one handler call and an exit status. run_command_body looks up the
 * first argument in a fixed table. Self-contained and hidden words run at once with only their
 * arguments. Every other word, an unknown one included, first settles the data folder, opens the
 * signature store and prints a banner. main wraps that body, flushes standard output, and prints
 * any error to standard error before returning 1.
 */
#include "main/app.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "common/log.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"
#include "platform/paths.hpp"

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
  // Output already buffered for standard output is written first, so it is not overtaken by this
  // standard-error line on a shared terminal; the banner stays out of standard output, where the
  // JSON goes.
  std::fflush(stdout);
  fmt::print(stderr, "Kelvanor v0.1.0 — signatures: {}, database: {}\n", signatures, version);
}

// "--json" counts anywhere among the words after the command word, so "scan x --json" switches the
// banner just as "scan --json x" does.
bool asks_for_json(Args rest) {
  return std::any_of(rest.begin(), rest.end(), [](const std::string& arg) { return arg == "--json"; });
}

// Every command word, in the order of the usage text's families. The early families come
// first only for the reader: matching is by whole word, so order does not decide.
constexpr Command kCommands[] = {
    {"disk", CommandFamily::SelfContained, BannerRule::None, run_disk_command},
    {"--watchdog", CommandFamily::HiddenMode, BannerRule::None, run_watchdog_mode},
    {"persistence", CommandFamily::SelfContained, BannerRule::None, run_persistence_command},
    {"windows-defender", CommandFamily::SelfContained, BannerRule::None, run_windows_defender_command},
    {"--disk-analysis-worker", CommandFamily::HiddenMode, BannerRule::None, run_disk_analysis_worker},
    {"status", CommandFamily::SignatureStore, BannerRule::JsonAware, run_health_command, true},
    {"doctor", CommandFamily::SignatureStore, BannerRule::JsonAware, run_health_command, true},
    {"scan", CommandFamily::SignatureStore, BannerRule::JsonAware, run_scan_command},
    {"update", CommandFamily::SignatureStore, BannerRule::Text, run_update_command},
    {"quarantine", CommandFamily::SignatureStore, BannerRule::JsonAware, run_quarantine_command},
    {"phishing", CommandFamily::SignatureStore, BannerRule::JsonAware, run_phishing_command},
    {"dns", CommandFamily::SignatureStore, BannerRule::Text, run_dns_command},
    {"firewall", CommandFamily::SignatureStore, BannerRule::Text, run_firewall_command},
    {"heuristic", CommandFamily::SignatureStore, BannerRule::Text, run_heuristic_command},
    {"ransomware", CommandFamily::SignatureStore, BannerRule::Text, run_ransomware_command},
    {"memory", CommandFamily::SignatureStore, BannerRule::Text, run_memory_command},
    {"yara", CommandFamily::SignatureStore, BannerRule::Text, run_yara_command},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run of the program.
std::span<const Command> command_table() { return kCommands; }

// A linear search by exact string equality. All seventeen words in the table differ, so the first
// match is the only one; nullptr tells the dispatch the word is unknown.
const Command* find_command(std::string_view word) {
  for (const Command& command : kCommands) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

std::filesystem::path default_data_dir() {
  namespace paths = kelvanor::platform::paths;
  // An empty KELVANOR_DATA_DIR counts as unset and falls through to the next choice instead of
  // yielding an empty path.
  if (auto dir = paths::environment_variable("KELVANOR_DATA_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  // "APPDATA" when set; on a system without it the user's data folder
  // ($XDG_DATA_HOME or ~/.local/share), so every working folder finds the same store.
  if (auto app_data = paths::app_data_directory()) return *app_data / "Kelvanor";
  // Relative to the working folder, so this last fallback names a different store from one folder
  // to the next.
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
  // With no command word only the usage is printed and the exit status is 0; nothing is loaded.
  if (argv.size() < 2) {
    print_usage();
    return kelvanor::ok();
  }
  const Command* command = find_command(argv[1]);
  CommandContext context;
  // Args views the caller's vector from position 2 and borrows its strings, so it must not outlive
  // argv; for "kelvanor-core scan" it is empty.
  context.args = Args(argv.data() + 2, argv.size() - 2);
  // Self-contained and hidden-mode handlers get a context with no data folder and a null store.
  if (command && command->family != CommandFamily::SignatureStore) return command->run(context);

  // Every other word, an unrecognised one included, starts the signature store first.
  context.data_dir = default_data_dir();
  const bool reports_activation_error = command && command->reports_activation_error;
  // Any failure here ends the run before the banner. The flag is true only for status and doctor,
  // the two words whose re-activation failure is handed to the command.
  auto started = start_signature_store(context.data_dir, reports_activation_error);
  if (!started) return started.error();
  // The context points into `started`, a local of this function, so the pointer is valid only
  // while the handler runs.
  context.store = &*started;
  // The activation error is moved into the context only for status and doctor; other commands
  // never see it.
  if (reports_activation_error) context.activation_error = std::move(started->activation_error);

  const uint64_t signatures = started->signature_count();
  // An unknown word gets the text banner and then the usage. For example, "kelvanor-core foo
  // --json" still opens the store and prints the five-line banner, because only JsonAware words
  // check for "--json".
  const BannerRule banner = command ? command->banner : BannerRule::Text;
  if (banner == BannerRule::JsonAware && asks_for_json(context.args)) {
    print_banner_json(signatures, started->database_version());
  } else {
    print_banner_text(signatures, started->database_version());
  }

  // Returns success, so a mistyped command word exits with status 0 after the banner and the
  // usage.
  if (!command) {
    print_usage();
    return kelvanor::ok();
  }
  return command->run(context);
}

int main(int argc, char** argv) {
  kelvanor::common::log::init_from_env();
  std::vector<std::string> args(argv, argv + argc);
  auto result = run_command_body(args);
  // Standard output is flushed before the error line so that the two streams come out in order on
  // a shared terminal.
  std::fflush(stdout);
  if (!result) {
    // The error's debug form is printed. Any failed result gives status 1, including a
    // target_not_found after a command has printed its own message.
    std::fputs(("Error: " + result.error().debug() + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace kelvanor_core
