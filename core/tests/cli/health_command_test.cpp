// "status" and "doctor" as a user runs them: the whole report in both forms, a start-up
// error reported instead of ending the command, an installed package and quarantined items
// counted, damage in the quarantine degrading the report, refused options, and nothing on
// disk changed beyond the quarantine folder that opening the store creates.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "main/health_report.hpp"
#include "signatures/database.hpp"
#include "signatures/update_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace kelvanor::testing::updates;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::testing::cli_options;
using kelvanor::testing::ProcessResult;
using kelvanor::testing::run_cli;
using kelvanor::testing::text_banner;
using kelvanor::testing::TempDir;
namespace fs = std::filesystem;
namespace manifests = kelvanor::testing::manifests;
using Env = std::map<std::string, std::string>;
using Json = nlohmann::ordered_json;

// The document with every copy of its generation time replaced by "<T>".
std::string without_time(std::string json) {
  // Takes the value of the first "generated_at" key and replaces every copy of that exact string
  // with "<T>". This also covers each capability's "last_verified_at", which carries the same
  // time. A document without the key is returned unchanged.
  const std::string key = "\"generated_at\": \"";
  const auto at = json.find(key);
  if (at == std::string::npos) return json;
  const auto start = at + key.size();
  const std::string time = json.substr(start, json.find('"', start) - start);
  // The search restarts at the replacement's position, so it moves past "<T>" and goes on through
  // the rest of the document.
  for (size_t p = json.find(time); p != std::string::npos; p = json.find(time, p)) json.replace(p, time.size(), "<T>");
  return json;
}

// Every name under `root` with its kind, size and modification time; the time also catches
// a file rewritten with the same bytes.
std::string listing(const fs::path& root) {
  // Lists every entry under `root`, recursively, one line each, so two listings compare equal only
  // if nothing was added, removed, resized or rewritten.
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // symlink_status reports a link as a link, and its type is printed as the enum's integer
    // value.
    const auto status = entry.symlink_status();
    const auto time = fs::last_write_time(entry.path()).time_since_epoch().count();
    lines.push_back(fs::relative(entry.path(), root).string() + " " + std::to_string(static_cast<int>(status.type())) +
                    " " + (fs::is_regular_file(status) ? std::to_string(entry.file_size()) : "-") + " " +
                    std::to_string(time));
  }
  // Directory iteration order is unspecified, so sorting makes two listings of the same tree
  // compare equal.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The expected --json output with every time replaced by "<T>", including its two-space
// indentation and trailing line feed. Later tests index capabilities by position, so this order
// matters: [0] scanning, [1] quarantine, [2] signed updates.
const std::string kHealthyReport = R"({
  "schema_version": "2.0",
  "report_type": "kelvanor_health_report",
  "generated_at": "<T>",
  "overall_status": "ready_with_limitations",
  "read_only": true,
  "platform": {
    "os": "linux",
    "architecture": "x86_64"
  },
  "engine": {
    "version": "0.1.0",
    "on_demand_scanning": true,
    "real_time_blocking": false,
    "network_filtering": false
  },
  "signatures": {
    "active": 2,
    "bundled_loaded": 2,
    "online_package_version": 0,
    "persisted_package_state": "loaded_or_absent"
  },
  "quarantine": {
    "available": true,
    "items": 0,
    "bytes": 0,
    "data_directory_exists": true
  },
  "updates": {
    "configured": false,
    "transport": "not_configured",
    "signed_packages_required": true,
    "detail": "No signed update channel is configured"
  },
  "capabilities": [
    {
      "id": "on_demand_scanning",
      "state": "available_alpha",
      "provider": "kelvanor_core",
      "reason": "2 active signature record(s) loaded",
      "last_verified_at": "<T>"
    },
    {
      "id": "quarantine",
      "state": "available_alpha",
      "provider": "kelvanor_core",
      "reason": "Quarantine inventory, integrity journal and size are readable",
      "last_verified_at": "<T>"
    },
    {
      "id": "signed_signature_updates",
      "state": "unavailable",
      "provider": "kelvanor_signed_updates",
      "reason": "No signed update channel is configured",
      "last_verified_at": "<T>"
    },
    {
      "id": "disk_analysis",
      "state": "available_alpha",
      "provider": "kelvanor_core",
      "reason": "Read-only user-space disk analysis is compiled into the core",
      "last_verified_at": "<T>"
    },
    {
      "id": "persistence_audit",
      "state": "audit_only",
      "provider": "platform_inventory",
      "reason": "Persistence locations can be inventoried but are not blocked",
      "last_verified_at": "<T>"
    },
    {
      "id": "real_time_blocking",
      "state": "unavailable",
      "provider": "windows_minifilter_service",
      "reason": "No signed Kelvanor minifilter service is installed",
      "last_verified_at": null
    },
    {
      "id": "network_filtering",
      "state": "unavailable",
      "provider": "system_network_filter",
      "reason": "No Kelvanor system-wide network filter is installed",
      "last_verified_at": null
    }
  ],
  "sensors": [
    {
      "id": "core_process",
      "provider": "kelvanor_core",
      "state": "connected",
      "installed": true,
      "approved": true,
      "connected": true,
      "last_event_at": null,
      "event_lag_ms": null,
      "reason": "The core produced this read-only report"
    },
    {
      "id": "system_realtime_sensor",
      "provider": "windows_minifilter_service",
      "state": "unavailable",
      "installed": false,
      "approved": false,
      "connected": false,
      "last_event_at": null,
      "event_lag_ms": null,
      "reason": "No signed Kelvanor minifilter service is installed"
    },
    {
      "id": "system_network_filter",
      "provider": "system_network_filter",
      "state": "unavailable",
      "installed": false,
      "approved": false,
      "connected": false,
      "last_event_at": null,
      "event_lag_ms": null,
      "reason": "No Kelvanor system-wide network filter is installed"
    }
  ],
  "policies": [
    {
      "id": "on_demand_scanning",
      "mode": "manual",
      "source": "user_action_or_schedule",
      "revision": null,
      "reason": "Scans run only after an explicit action or user-installed schedule"
    },
    {
      "id": "execution_control",
      "mode": "off",
      "source": "kelvanor_core",
      "revision": null,
      "reason": "The current build cannot block process execution"
    },
    {
      "id": "network_filtering",
      "mode": "off",
      "source": "kelvanor_core",
      "revision": null,
      "reason": "The current build does not enforce network decisions"
    }
  ],
  "update_freshness": {
    "state": "not_configured",
    "last_success_at": null,
    "metadata_expires_at": null,
    "last_error": null
  },
  "degradations": [],
  "schema_compatibility": {
    "current": "2.0",
    "minimum_reader": "1.0",
    "minimum_writer": "1.0"
  },
  "issues": [],
  "limitations": [
    "On-demand scanning does not prevent a file from executing",
    "No signed Endpoint Security extension or Windows service is installed",
    "No system-wide network filtering is active",
    "A configured signed update channel is required for online signature updates"
  ]
}
)";

// Builds the doctor text body after the banner. Each warning gets its own line after the fixed
// rows and before the closing "nothing was changed" line.
std::string text_report(const std::string& overall, int active, int bundled, int online, const std::string& quarantine,
                        const std::string& updates, const std::vector<std::string>& warnings) {
  std::string out = "Kelvanor Doctor — read-only self-diagnostic\n  Overall:             " + overall +
                    "\n  Platform:            linux / x86_64\n  Engine:              v0.1.0\n  Signatures active:   " +
                    std::to_string(active) + "\n  Bundled loaded:      " + std::to_string(bundled) +
                    "\n  Online package:      " + std::to_string(online) + "\n  Quarantine:          " + quarantine +
                    "\n  Signed updates:      " + updates +
                    "\n  Real-time blocking:  unavailable in this build\n  Network filtering:   unavailable in this "
                    "build\n";
  for (const auto& w : warnings) out += "  Warning:              " + w + "\n";
  return out + "  No files, settings, network traffic, or quarantine entries were changed.\n";
}

class HealthCommandTest : public ::testing::Test {
 protected:
  // Writes a packaged manifest of two records, the source of "Bundled loaded: 2" in every report.
  HealthCommandTest() { manifests::write_manifest(dir / "packaged", manifests::manifest_of_size(2)); }

  // The packaged signature folder is always set, and it overrides any value the caller passes for
  // that key.
  ProcessResult run(const std::vector<std::string>& args, const Env& env = {}) const {
    Env all = env;
    all["KELVANOR_SIGNATURES_DIR"] = (dir / "packaged").string();
    return run_cli(args, cli_options(dir, all));
  }

  TempDir dir;
};

TEST_F(HealthCommandTest, BothWordsPrintTheSameReportAndChangeNothing) {
  ASSERT_FALSE(fs::exists(dir / "data"));
  const auto text = run({"status"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // text_banner(2, 0) is two signatures and database version 0, since no online package is
  // installed.
  EXPECT_EQ(text.out, text_banner(2, 0) + text_report("ready_with_limitations", 2, 2, 0, "available (0 item(s), 0 bytes)",
                                                      "not configured (not_configured)", {}));
  // Opening the quarantine store is the only change a report makes: the data folder holds
  // the empty quarantine folder and nothing else, and later reports change nothing at all.
  ASSERT_TRUE(fs::is_directory(dir / "data/quarantine"));
  const std::string before = listing(dir / "data");
  // One line in the listing means the quarantine folder is the only entry under the data folder.
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 1) << before;

  // A repeated --json is accepted. In JSON form the banner moves to standard error, leaving
  // standard output as pure JSON.
  for (const auto& args : std::vector<std::vector<std::string>>{{"doctor", "--json"}, {"status", "--json", "--json"}}) {
    const auto json = run(args);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.err, "Kelvanor v0.1.0 — signatures: 2, database: 0\n");
    EXPECT_EQ(without_time(json.out), kHealthyReport);
  }
  EXPECT_EQ(run({"doctor"}).out, text.out);
  // The later JSON and text runs leave the data folder exactly as the first run left it, down to
  // modification times.
  EXPECT_EQ(listing(dir / "data"), before);
}

TEST_F(HealthCommandTest, AStartUpErrorIsReportedInsteadOfEndingTheCommand) {
  // An empty item between the commas makes the revoked key list malformed.
  const Env malformed = {{"KELVANOR_UPDATE_REVOKED_KEY_IDS", "k0,,k1"}};
  const std::string activation =
      "Persisted signed signature package could not be activated: Configuration error: Revoked update key IDs must be "
      "non-empty comma-separated values";
  const auto text = run({"doctor"}, malformed);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, text_banner(2, 0) + text_report("degraded", 2, 2, 0, "available (0 item(s), 0 bytes)",
                                                      "not configured (not_configured)", {activation}));
  const std::string before = listing(dir / "data");
  // The only line feed is the last character, so the listing holds exactly one entry: the
  // quarantine folder.
  EXPECT_EQ(before.find('\n'), before.size() - 1) << "only the quarantine folder: " << before;

  // With a server address the list is also judged by the channel check.
  Env configured = malformed;
  // With a URL and root paths the update channel is treated as configured and is checked. That
  // adds a second degradation for the same list, alongside the activation failure.
  configured["KELVANOR_UPDATE_URL"] = "https://updates.example/";
  configured["KELVANOR_UPDATE_ROOT_CHAIN_PATH"] = "chain.json";
  configured["KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH"] = "bootstrap.json";
  const auto json = run({"status", "--json"}, configured);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto report = Json::parse(json.out);
  EXPECT_EQ(report["overall_status"], "degraded");
  EXPECT_EQ(report["signatures"]["persisted_package_state"], "invalid");
  EXPECT_EQ(report["degradations"], Json::parse(R"([
    {"code": "signatures.persisted_package_invalid", "severity": "error", "component_id": "signed_signature_updates",
     "detail": ")" + activation + R"("},
    {"code": "updates.configuration_invalid", "severity": "error", "component_id": "signed_signature_updates",
     "detail": "Revoked update key policy is malformed"}])"));
  EXPECT_EQ(report["issues"], Json::array({activation, "Revoked update key policy is malformed"}));
  EXPECT_EQ(report["update_freshness"]["state"], "invalid");
  EXPECT_EQ(report["update_freshness"]["last_error"], "Revoked update key policy is malformed");
  // Index 2 is the signed_signature_updates capability in the report's fixed order.
  EXPECT_EQ(report["capabilities"][2]["state"], "degraded");

  // Every other command ends before its banner.
  const auto scan = run({"scan", "."}, malformed);
  EXPECT_EQ(scan.exit_code, 1);
  EXPECT_EQ(scan.out, "");
  EXPECT_EQ(listing(dir / "data"), before);
}

TEST_F(HealthCommandTest, AnInstalledPackageAndQuarantinedItemsAreCounted) {
  const TestKey key = test_key("pinned-1");
  // Installs package version 7, signed by a test key, straight into the store before any command
  // runs; value() ends the test if installation fails.
  SignatureDatabase(dir / "data/signatures").install_signed_update(signed_package(key, 7), key.id, key.public_bytes()).value();
  // The legacy pinned-key channel: a URL plus one key ID and its public key, with no root chain.
  const Env pinned = {{"KELVANOR_UPDATE_URL", "http://localhost:8080/updates"},
                      {"KELVANOR_UPDATE_KEY_ID", key.id},
                      {"KELVANOR_UPDATE_PUBLIC_KEY_HEX", key.public_hex()}};
  // The file is 24 bytes ("content" 7 + space 1 + "of" 2 + space 1 + "KELV.ONLINE.1" 13), the size
  // the quarantine reports below. The scan with --quarantine removes it, as checked next.
  dir.write("sample.bin", "content of KELV.ONLINE.1");
  ASSERT_EQ(run({"scan", "sample.bin", "--quarantine"}, pinned).exit_code, 0);
  ASSERT_FALSE(fs::exists(dir / "sample.bin"));

  // Re-activating the package and reading the store write nothing.
  const std::string stored = listing(dir / "data");
  const auto text = run({"status"}, pinned);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // Three active signatures against two bundled ones means the installed package adds one; 7 is
  // the package version, shown both in the banner and as "Online package".
  EXPECT_EQ(text.out, text_banner(3, 7) + text_report("ready_with_limitations", 3, 2, 7,
                                                      "available (1 item(s), 24 bytes)", "configured (local_http)", {}));
  const auto report = Json::parse(run({"status", "--json"}, pinned).out);
  EXPECT_EQ(report["updates"]["detail"], "Legacy pinned-key signed update channel configuration is valid");
  EXPECT_EQ(report["update_freshness"]["state"], "unverified");
  EXPECT_EQ(report["capabilities"][2]["state"], "available_alpha");
  EXPECT_EQ(listing(dir / "data"), stored);

  // An item whose journal is gone is a legacy entry: the quarantine degrades with a warning.
  fs::path item;
  // Only one item was quarantined, so the loop leaves `item` at that item's folder.
  for (const auto& e : fs::directory_iterator(dir / "data/quarantine")) item = e.path();
  fs::remove_all(item / "journal");
  const std::string legacy = "1 legacy quarantine entry or entries lack a durable transaction journal";
  const std::string damaged = listing(dir / "data");
  const auto degraded = run({"doctor"}, pinned);
  EXPECT_EQ(degraded.out, text_banner(3, 7) + text_report("degraded", 3, 2, 7, "unavailable (1 item(s), 24 bytes)",
                                                          "configured (local_http)", {legacy}));
  const auto degraded_json = Json::parse(run({"doctor", "--json"}, pinned).out);
  EXPECT_EQ(degraded_json["degradations"],
            Json::array({{{"code", "quarantine.legacy_unjournaled"}, {"severity", "warning"},
                          {"component_id", "quarantine"}, {"detail", legacy}}}));
  EXPECT_EQ(degraded_json["capabilities"][1]["reason"], legacy);
  // The report inspects; it never repairs or writes the journal back.
  EXPECT_EQ(listing(dir / "data"), damaged);

  // A corrupt entry outranks the legacy one: one finding per inspection, the gravest.
  fs::create_directory(dir / "data/quarantine/.not-an-item");
  const auto corrupt = Json::parse(run({"doctor", "--json"}, pinned).out);
  EXPECT_EQ(corrupt["degradations"],
            Json::array({{{"code", "quarantine.corrupt_transaction"}, {"severity", "critical"},
                          {"component_id", "quarantine"},
                          {"detail", "1 corrupt quarantine transaction(s) require manual review"}}}));
}

TEST_F(HealthCommandTest, AnUnreadableQuarantineGivesOneWarningPerFailedCheck) {
  // A file where the quarantine folder belongs: the store cannot be created there, and each
  // of its three checks fails on its own; the report still completes and leaves the file.
  dir.write("data/quarantine", "not a folder");
  const std::string before = listing(dir / "data");
  // Every quarantine check fails with the same OS error, because a regular file sits where the
  // folder should be.
  const std::string cause = "IO error: Not a directory (os error 20)";
  const std::vector<std::string> warnings = {"Quarantine inventory failed: " + cause,
                                             "Quarantine size check failed: " + cause,
                                             "Quarantine transaction inspection failed: " + cause};
  const auto text = run({"status"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, text_banner(2, 0) + text_report("degraded", 2, 2, 0, "unavailable (0 item(s), 0 bytes)",
                                                      "not configured (not_configured)", warnings));
  const auto report = Json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(report["issues"], Json(warnings));
  std::vector<std::string> codes;
  for (const auto& d : report["degradations"]) codes.push_back(d["code"]);
  // Degradation codes come in the same order as the warnings: inventory, size, journal.
  EXPECT_EQ(codes, (std::vector<std::string>{"quarantine.inventory_unavailable", "quarantine.size_unavailable",
                                             "quarantine.journal_unavailable"}));
  EXPECT_EQ(report["capabilities"][1]["state"], "degraded");
  // The quarantine capability's reason is the last failure reported, the journal inspection.
  EXPECT_EQ(report["capabilities"][1]["reason"], warnings.back());
  EXPECT_EQ(listing(dir / "data"), before);
}

// Calls build_health_report directly on an empty store, with no process run. The other arguments
// are 0, the temporary folder and no optional value.
TEST(HealthReport, AnEmptySignatureStoreDegradesScanning) {
  // The degradation and the capability row word the same fact differently.
  TempDir dir;
  const SignatureDatabase db(dir / "signatures");
  ASSERT_EQ(db.count(), 0u);
  // With no records loaded, scanning is degraded, while the other components still report
  // normally.
  const auto report = kelvanor_core::build_health_report(db, 0, dir.path(), std::nullopt);
  EXPECT_EQ(report.overall_status, "degraded");
  ASSERT_EQ(report.degradations.size(), 1u);
  EXPECT_EQ(report.degradations[0].code, "signatures.none_loaded");
  EXPECT_EQ(report.degradations[0].component_id, "on_demand_scanning");
  EXPECT_EQ(report.issues, std::vector<std::string>{"No active malware signatures are loaded"});
  EXPECT_EQ(report.capabilities[0].state, "degraded");
  EXPECT_EQ(report.capabilities[0].reason, "No active signature records are loaded");
}

// Only the exact word "--json" is accepted. Case variants, short forms, "=value" forms and extra
// words all end with status 1.
TEST_F(HealthCommandTest, AnyArgumentOtherThanJsonIsRefused) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"status", "--JSON"}, "--JSON"},
      {{"doctor", "-j"}, "-j"},
      {{"doctor", "--json=1"}, "--json=1"},
      {{"doctor", "--json", "extra"}, "extra"},
  };
  for (const auto& [args, named] : cases) {
    SCOPED_TRACE(named);
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    // The error is the last thing on standard error and names the refused argument as given.
    EXPECT_TRUE(r.err.ends_with("Error: Config(\"unknown doctor/status option: " + named + "\")\n")) << r.err;
    // When "--json" itself is among the arguments, the banner goes to standard error and standard
    // output stays empty. Otherwise the text banner is printed before the refusal.
    const bool json_banner = std::find(args.begin(), args.end(), "--json") != args.end();
    EXPECT_EQ(r.out, json_banner ? "" : text_banner(2, 0));
  }
}

}  // namespace
