// The executable's start-up: usage, banners, unknown words, the packaged manifest, the error
// line and exit codes.
#include <gtest/gtest.h>

#include <functional>

#include "firewall/dns.hpp"
#include "main/app.hpp"
#include "signatures/manifest_fixture.hpp"
#include "signatures/provenance_json.hpp"
#include "support/test_support.hpp"

namespace {

using kelvanor::testing::ProcessOptions;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;
namespace manifests = kelvanor::testing::manifests;

// The generated manifest every test starts from holds this many entries.
constexpr int kGeneratedCount = 3;

// Builds the exact text-form banner for a given signature count, with the database version fixed
// at 0. For example, text_banner(17) holds "Signatures loaded: 17", which
// AGeneratedManifestSetsTheBannerCount expects after it writes a 17-entry manifest.
std::string text_banner(uint64_t signatures) {
  return "\n🔒 Kelvanor v0.1.0 — Local scanning and policy engine (alpha)\n   Signatures loaded: " +
         std::to_string(signatures) + "\n   Database version: 0\n\n";
}
// Both banners are built from kGeneratedCount, so they match only while the 3-entry manifest from
// SetUp is in place. Tests that rewrite the manifest build their own banner through text_banner.
const std::string kTextBanner = text_banner(kGeneratedCount);
// The JSON-mode banner is a single line. Tests expect it at the start of standard error with
// standard output empty.
const std::string kJsonBanner = "Kelvanor v0.1.0 — signatures: " + std::to_string(kGeneratedCount) + ", database: 0\n";

// Only the head of the usage text. Tests compare it as a prefix, so later usage lines can change
// without breaking these checks, apart from the line count in NoArgumentsPrintsTheUsageAlone.
std::string usage_head() { return "🔒 Kelvanor — Cross-platform Antivirus + Firewall\n\nUSAGE:\n"; }

// Each test gets its own TempDir. SetUp fills "packaged" with a valid manifest before any run, and
// options() points the child process at that folder and at a data folder that is never created
// here.
class CliStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before every test, so any command that loads signatures finds a valid 3-entry package.
    // Tests that need another manifest overwrite the same folder.
    manifests::write_manifest(signatures_dir(), manifests::manifest_of_size(kGeneratedCount));
  }
  std::filesystem::path signatures_dir() const { return dir / "packaged"; }
  // Returns a fresh copy on each call, so a test can edit its own copy without affecting later
  // runs in the same test.
  ProcessOptions options() {
    ProcessOptions o;
    o.working_dir = dir.path();
    o.extra_env = {{"KELVANOR_DATA_DIR", (dir / "data").string()},
                   {"KELVANOR_SIGNATURES_DIR", signatures_dir().string()}};
    // Removes an inherited KELVANOR_LOG, so a log filter from the caller's environment cannot add
    // lines to standard error. Several tests require standard error to be exactly empty or exactly
    // one line.
    o.unset_env = {"KELVANOR_LOG"};
    return o;
  }
  TempDir dir;
};

TEST_F(CliStartupTest, NoArgumentsPrintsTheUsageAlone) {
  auto r = run_cli({}, options());
  EXPECT_EQ(r.exit_code, 0);
  // rfind(prefix, 0) can only match at position 0, so it returns 0 exactly when the output starts
  // with the prefix.
  EXPECT_EQ(r.out.rfind(usage_head(), 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  // 39 lines, the last one the disk example.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 39);
  // The usage prints the same constant that the next check feeds to a default DnsFilter, so the
  // shown example and the filter's verdict cannot drift apart.
  EXPECT_NE(r.out.find("  kelvanor-core dns check " + std::string(kelvanor_core::kUsageDnsExampleDomain) + "\n"),
            std::string::npos);
  // The example a user copies must show a refusal, not "Allow".
  EXPECT_EQ(kelvanor::firewall::dns::DnsFilter().check_domain(kelvanor_core::kUsageDnsExampleDomain).kind(),
            kelvanor::firewall::dns::DnsVerdict::Kind::Block);
  // Together with the count of 39 line feeds, this pins the disk example as the final line.
  EXPECT_TRUE(r.out.ends_with("  kelvanor-core disk analyze --depth quick --goal safe --format json\n"));
  // Nothing is created: no data directory lookup happens.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST_F(CliStartupTest, UnrecognisedWordsPrintTheBannerThenTheUsage) {
  // Mismatched case, a trailing space, a longer word, the empty string and a trailing --json all
  // take the unknown-word path. Matching is exact, and an unknown word keeps the text banner even
  // with --json.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"bogus"}, {"SCAN"}, {"Disk"}, {"scan "},
                                              {"scanner"}, {"bogus", "--json"}, {""}}) {
    auto r = run_cli(args, options());
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out.rfind(kTextBanner + usage_head(), 0), 0u) << args[0] << "\n" << r.out;
    EXPECT_EQ(r.err, "") << args[0];
  }
}

// When json is true, the run must print the JSON banner on standard error and nothing on standard
// output. When it is false, the run must print the text banner on standard output.
struct BannerCase {
  std::vector<std::string> args;
  bool json;
};

// The exit code is not checked because every case fails after its banner. The cases show that
// --json is honoured before or after another option. The flag must be spelt exactly, and update
// and dns keep the text form.
TEST_F(CliStartupTest, BannerFormDependsOnTheWordAndJsonFlag) {
  // Each run ends in an error after the banner (an unknown scan option, a malformed item id,
  // an option the health report refuses, no update server), so nothing is scanned; the banner
  // shows which form was chosen.
  const std::vector<BannerCase> cases = {
      {{"scan", "--json", "--no-such-option"}, true},
      {{"scan", "--no-such-option", "--json"}, true},
      {{"quarantine", "restore", "x", "--json"}, true},
      {{"status", "--json", "--no-such-option"}, true},
      {{"scan", "--JSON"}, false},
      {{"scan", "--json2"}, false},
      {{"update", "--json"}, false},
      {{"dns", "--json"}, false},
      {{"scan", "-z"}, false},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args, options());
    if (c.json) {
      EXPECT_EQ(r.out, "") << c.args[0];
      EXPECT_EQ(r.err.rfind(kJsonBanner, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.out.rfind(kTextBanner, 0), 0u) << r.out;
      // Searching for the version text catches either banner form leaking onto standard error.
      EXPECT_EQ(r.err.find("Kelvanor v0.1.0"), std::string::npos) << r.err;
    }
  }
}

TEST_F(CliStartupTest, AFailingCommandEndsWithOneErrorLineAndStatusOne) {
  auto r = run_cli({"--watchdog", "x"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");  // early words print no banner
  ASSERT_TRUE(r.err.starts_with("Error: ")) << r.err;
  // Exactly one line feed, and it comes last, so the whole failure is a single "Error: " line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_TRUE(r.err.ends_with("\n"));
}

TEST_F(CliStartupTest, EarlyWordsSkipTheBanner) {
  // These words are checked on both streams, since either banner form appearing anywhere would
  // break the rule.
  for (const std::string word : {"disk", "persistence", "windows-defender", "--disk-analysis-worker", "--watchdog"}) {
    auto r = run_cli({word}, options());
    EXPECT_EQ(r.out.find("Kelvanor v0.1.0"), std::string::npos) << word;
    EXPECT_EQ(r.err.find("Kelvanor v0.1.0"), std::string::npos) << word;
  }
}

TEST_F(CliStartupTest, TheLoadIsLoggedOnlyWhenTheFilterAdmitsIt) {
  auto quiet = run_cli({"bogus"}, options());
  EXPECT_EQ(quiet.err, "");
  auto o = options();
  // Clearing unset_env leaves KELVANOR_LOG only in extra_env, so the variable is set rather than
  // both set and removed.
  o.unset_env.clear();
  o.extra_env["KELVANOR_LOG"] = "info";
  auto loud = run_cli({"bogus"}, o);
  // The 3 here comes from the manifest that SetUp writes with kGeneratedCount entries.
  EXPECT_NE(loud.err.find("Loaded 3 packaged signatures"), std::string::npos) << loud.err;
  EXPECT_NE(loud.err.find("kelvanor_core"), std::string::npos) << loud.err;
}

TEST_F(CliStartupTest, AGeneratedManifestSetsTheBannerCount) {
  // Overwrites the manifest from SetUp before the run, so the banner count must follow the file.
  manifests::write_manifest(signatures_dir(), manifests::manifest_of_size(17));
  auto r = run_cli({"bogus"}, options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(text_banner(17) + usage_head(), 0), 0u) << r.out;
}

using Change = std::function<void(manifests::BundledSignatureManifest&)>;
struct BrokenCase {
  Change change;
  // Holds the inner message only. The loop wraps it in the Config text that names the directory.
  std::string error;  // the display text of the underlying error
};

TEST_F(CliStartupTest, EachBrokenRuleRefusesTheWholeManifest) {
  // Returns a reference to the first provenance record, which the expected messages tie to
  // KELV.TEST.1. Lambdas capture it by reference to edit that record in place.
  const auto first = [](manifests::BundledSignatureManifest& m) -> auto& { return m.provenance[0]; };
  // Each change breaks one rule of an otherwise valid manifest. For example, pop_back leaves 3
  // rules against 2 records. Changing a severity alters the rule's content without updating the
  // stored hash. Copying signatures[1] over signatures[2] leaves the KELV.TEST.3 record without a
  // matching signature.
  const std::vector<BrokenCase> cases = {
      {[](auto& m) { m.schema_version = "2.0.0"; }, "Signature error: Unsupported bundled signature schema 2.0.0"},
      {[](auto& m) { m.package_role = "online_targets"; },
       "Signature error: Bundled signature package has invalid role 'online_targets'"},
      {[](auto& m) { m.package_version = 0; }, "Signature error: Signature package version must be positive"},
      {[](auto& m) { m.generated_at = "today"; }, "Signature error: Invalid package generated_at timestamp"},
      {[](auto& m) { m.generated_at = manifests::time_from_now(3600); },
       "Signature error: Signature package is dated in the future"},
      {[](auto& m) { m.expires_at = m.generated_at; },
       "Signature error: Signature package expiry must follow its generation time"},
      {[](auto& m) { m.expires_at = manifests::time_from_now(-60); },
       "Signature error: Signature package metadata has expired"},
      {[](auto& m) { m.signatures.clear(); m.provenance.clear(); },
       "Signature error: Signature package cannot be empty"},
      {[](auto& m) { m.provenance.pop_back(); },
       "Signature error: Signature package has 3 rule(s) but 2 provenance record(s)"},
      {[](auto& m) { m.provenance[2] = m.provenance[0]; },
       "Signature error: Duplicate provenance record for KELV.TEST.1"},
      {[&](auto& m) { first(m).signature_id = "KELV.OTHER"; },
       "Signature error: Signature KELV.TEST.1 has no provenance record"},
      {[](auto& m) { m.signatures[0].severity = kelvanor::common::types::Severity::Low; },
       "Signature error: Signature KELV.TEST.1 content hash does not match its provenance"},
      {[&](auto& m) { first(m).license_id = " "; }, "Signature error: Signature KELV.TEST.1 has an empty license_id"},
      {[&](auto& m) { first(m).source_reference = "intel feed"; },
       "Signature error: Signature KELV.TEST.1 source_reference is not a URL"},
      {[&](auto& m) { first(m).source_reference = "http://intel.example.org/"; },
       "Signature error: Signature KELV.TEST.1 source_reference must use HTTPS"},
      {[&](auto& m) { first(m).redistribution_policy = "internal"; },
       "Signature error: Signature KELV.TEST.1 is not approved for redistribution"},
      {[&](auto& m) { first(m).retrieved_at = "2026-02-30T00:00:00Z"; },
       "Signature error: Invalid retrieved_at timestamp"},
      {[&](auto& m) { first(m).first_seen_at = manifests::time_from_now(-manifests::kDay); },
       "Signature error: Signature KELV.TEST.1 was retrieved before first_seen_at"},
      {[&](auto& m) { first(m).last_verified_at = manifests::time_from_now(3600); },
       "Signature error: Signature KELV.TEST.1 has an invalid verification timeline"},
      {[&](auto& m) { first(m).expires_at = manifests::time_from_now(-60); },
       "Signature error: Signature KELV.TEST.1 provenance has expired"},
      {[&](auto& m) { first(m).confidence_percent = 101; },
       "Signature error: Signature KELV.TEST.1 confidence must be between 1 and 100"},
      {[&](auto& m) { first(m).target_platforms.clear(); },
       "Signature error: Signature KELV.TEST.1 has no target platform"},
      {[&](auto& m) { first(m).target_platforms = {"linux", "linux"}; },
       "Signature error: Signature KELV.TEST.1 has an invalid or duplicate target platform"},
      {[&](auto& m) { first(m).false_positive_exceptions = {{"scope", "", manifests::time_from_now(60)}}; },
       "Signature error: Signature KELV.TEST.1 has an empty false-positive reason"},
      {[&](auto& m) { first(m).false_positive_exceptions = {{"scope", "why", manifests::time_from_now(-60)}}; },
       "Signature error: Signature KELV.TEST.1 has an expired false-positive exception"},
      {[](auto& m) { m.signatures[2] = m.signatures[1]; },
       "Signature error: Provenance record KELV.TEST.3 has no matching signature"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh 3-entry manifest each time, so changes never pile up across cases.
    auto m = manifests::manifest_of_size(kGeneratedCount);
    c.change(m);
    manifests::write_manifest(signatures_dir(), m);
    // With --json, a loaded package would put the JSON banner on standard error. Since standard
    // error must equal the error line alone, no banner may appear before the manifest is refused.
    auto r = run_cli({"scan", "--json"}, options());
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err, "Error: Config(\"KELVANOR_SIGNATURES_DIR=" + signatures_dir().string() +
                         " is not a valid signature package: " + c.error + "\")\n");
  }
}

TEST_F(CliStartupTest, UnreadableManifestsAndInvalidEntriesAreConfigurationErrors) {
  const std::string prefix = "Error: Config(\"KELVANOR_SIGNATURES_DIR=" + signatures_dir().string() +
                             " is not a valid signature package: ";
  const std::string manifest_path = (signatures_dir() / "known_malware.json").string();

  auto invalid_entry = manifests::manifest_of_size(2);
  // "ABC" is not a valid SHA-256 digest. The provenance record is rebuilt from the changed
  // signature so that its content hash agrees, leaving the digest check as the one that fails.
  invalid_entry.signatures[1].hash = "ABC";
  invalid_entry.provenance[1] = manifests::provenance_for(invalid_entry.signatures[1]);
  manifests::write_manifest(signatures_dir(), invalid_entry);
  auto r = run_cli({"status"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prefix + "Signature error: Signature KELV.TEST.2 has an invalid SHA-256 digest\")\n");

  // Text after a complete JSON document makes the parse fail, and the message must carry the file
  // path and a line and column.
  manifests::write_manifest(signatures_dir(), manifests::manifest_json(manifests::manifest_of_size(1)).dump() + " x");
  r = run_cli({"status"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with(prefix + "Parse error: Failed to parse " + manifest_path + ": ")) << r.err;
  EXPECT_NE(r.err.find(" at line 1 column "), std::string::npos) << r.err;

  std::filesystem::remove(manifest_path);
  // Even an unknown word exits with status 1 once the manifest file is gone, unlike the
  // unknown-word runs above, which succeed with a valid manifest.
  r = run_cli({"bogus"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, prefix + "Not found: signature manifest not found: " + manifest_path + "\")\n");
}

TEST_F(CliStartupTest, TheShippedManifestLoadsFromBesideTheExecutable) {
  // Reads the repository's manifest so the expected banner count follows that file rather than a
  // fixed number.
  auto shipped = kelvanor::signatures::provenance::read_manifest(
      kelvanor::testing::read_file(std::filesystem::path(KELVANOR_SOURCE_DIR) / "signatures/known_malware.json"));
  ASSERT_TRUE(shipped) << shipped.error();
  auto o = options();
  o.extra_env.erase("KELVANOR_SIGNATURES_DIR");
  // The variable is dropped from extra_env and also removed from the inherited environment, so
  // neither source can name a folder.
  o.unset_env.push_back("KELVANOR_SIGNATURES_DIR");
  // A manifest under the working directory is not looked at: the executable's folder comes first.
  manifests::write_manifest(dir / "signatures", manifests::manifest_of_size(5));
  auto r = run_cli({"bogus"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(text_banner(shipped->signatures.size()) + usage_head(), 0), 0u) << r.out;
}

TEST_F(CliStartupTest, WithNoManifestAnywhereEveryCommandStillRunsWithAWarning) {
  // A copy of the executable in an empty tree: none of its candidate folders holds a manifest.
  // The build puts the tests in <build>/core/tests and the executable in <build>/bin.
  const auto built = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../bin/kelvanor-core";
  ASSERT_TRUE(std::filesystem::is_regular_file(built)) << built;
  const auto exe = dir / "opt" / "bin" / "kelvanor-core";
  std::filesystem::create_directories(exe.parent_path());
  std::error_code ec;
  // A hard link is tried first, and a plain copy is made when linking reports an error. Either way
  // the executable sits under opt/bin with no manifest near it.
  std::filesystem::create_hard_link(built, exe, ec);
  if (ec) std::filesystem::copy_file(built, exe);
  std::filesystem::create_directories(dir / "work");
  auto o = options();
  o.working_dir = dir / "work";
  o.extra_env.erase("KELVANOR_SIGNATURES_DIR");
  o.unset_env = {"KELVANOR_SIGNATURES_DIR"};
  // A warn filter lets the missing-manifest warning reach standard error.
  o.extra_env["KELVANOR_LOG"] = "warn";
  auto r = kelvanor::testing::run_process(exe.string(), {"bogus"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The command still succeeds, and the banner reports zero signatures.
  EXPECT_EQ(r.out.rfind(text_banner(0) + usage_head(), 0), 0u) << r.out;
  EXPECT_NE(r.err.find("No trusted packaged signature manifest found; no definitions are active"), std::string::npos)
      << r.err;
}

}  // namespace
