// "update" as a user runs it, against a server on 127.0.0.1 inside the test: installation
// under a root and under a pinned key, the next command re-activating the package, a
// rotated root that keeps every command working, and failures that print their error and
// leave the installed state as it was.
#include <gtest/gtest.h>

#include <map>

#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "updater/release_fixture.hpp"

namespace {

using namespace kelvanor::testing::updates;
using kelvanor::testing::cli_options;
using kelvanor::testing::HttpResponse;
using kelvanor::testing::HttpServer;
using kelvanor::testing::ProcessResult;
using kelvanor::testing::run_cli;
using kelvanor::testing::text_banner;
using kelvanor::testing::TempDir;
namespace manifests = kelvanor::testing::manifests;
using Env = std::map<std::string, std::string>;


// Each test gets its own TempDir, local HttpServer and Publisher. The assertions expect
// text_banner(2, ...) while only the packaged manifest of two signatures is active, and
// text_banner(3, ...) once an installed package is active.
class UpdateCommandTest : public ::testing::Test {
 protected:
  // sample.bin holds text that the scan after an update expects to be reported under the online
  // package's threat name.
  UpdateCommandTest() {
    manifests::write_manifest(dir / "packaged", manifests::manifest_of_size(2));
    dir.write("sample.bin", "content of KELV.ONLINE.1");
  }

  // Writes the publisher's current chain and bootstrap documents; written once, they keep
  // describing that root even after a later rotate_to.
  void write_trust_files() {
    dir.write("trust/chain.json", publisher.chain_text());
    dir.write("trust/bootstrap.json", publisher.bootstrap_text());
  }
  // Root mode: the address plus both trust file paths and no key variables, since configuring both
  // trust modes is refused.
  Env root_mode() const {
    return {{"KELVANOR_UPDATE_URL", base_url(server)},
            {"KELVANOR_UPDATE_ROOT_CHAIN_PATH", (dir / "trust/chain.json").string()},
            {"KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH", (dir / "trust/bootstrap.json").string()}};
  }
  // Pinned mode trusts the publisher's targets key directly, so no chain file is needed and the
  // server sees only the package request.
  Env pinned_mode() const {
    const TestKey& key = publisher.keys().targets;
    return {{"KELVANOR_UPDATE_URL", base_url(server)},
            {"KELVANOR_UPDATE_KEY_ID", key.id},
            {"KELVANOR_UPDATE_PUBLIC_KEY_HEX", key.public_hex()}};
  }

  // The signature directory is always pointed at the packaged manifest; env is copied so the
  // caller's map stays unchanged.
  ProcessResult run(const std::vector<std::string>& args, const Env& env) const {
    Env all = env;
    all["KELVANOR_SIGNATURES_DIR"] = (dir / "packaged").string();
    return run_cli(args, cli_options(dir, all));
  }
  // The installed-state file's text, or an empty string when it does not exist; the failure test
  // compares it before and after each failing run.
  std::string record() const {
    const auto path = dir / "data/signatures/verified-update.json";
    return std::filesystem::exists(path) ? kelvanor::testing::read_file(path) : std::string();
  }

  TempDir dir;
  HttpServer server;
  Publisher publisher;
};

TEST_F(UpdateCommandTest, RootModeInstallsAndTheNextCommandActivatesThePackage) {
  write_trust_files();
  serve(server, publisher.publish());
  // The update run's own banner is still text_banner(2, 0); the package it installs shows only in
  // the banner of the next command.
  const auto updated = run({"update", "--json"}, root_mode());
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(updated.out, text_banner(2, 0) + "✅ Installed 1 verified signature(s)\n   Online package version: 7\n");
  EXPECT_EQ(updated.err, "");

  const auto scanned = run({"scan", "sample.bin"}, root_mode());
  ASSERT_EQ(scanned.exit_code, 0) << scanned.err;
  EXPECT_TRUE(scanned.out.starts_with(text_banner(3, 7))) << scanned.out;
  EXPECT_NE(scanned.out.find("Test.Threat.KELV.ONLINE.1"), std::string::npos) << scanned.out;

  // Without the trust configured the package stays inactive.
  const auto untrusted = run({"scan", "sample.bin"}, {});
  EXPECT_TRUE(untrusted.out.starts_with(text_banner(2, 7))) << untrusted.out;
}

TEST_F(UpdateCommandTest, PinnedKeyModeInstalls) {
  serve(server, publisher.publish({.package_version = 4}));
  const auto updated = run({"update"}, pinned_mode());
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(updated.out, text_banner(2, 0) + "✅ Installed 1 verified signature(s)\n   Online package version: 4\n");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/signed-signatures.json"});
  EXPECT_TRUE(run({"scan", "sample.bin"}, pinned_mode()).out.starts_with(text_banner(3, 4)));
}

// After a legitimate update that rotated the root, the operator's chain file still ends at
// the first root; every command must go on working under the rotated one.
TEST_F(UpdateCommandTest, ARotatedRootKeepsEveryCommandWorking) {
  write_trust_files();
  // Rotation happens after the trust files were written, so they stay at the first root while the
  // release is published under root 2.
  publisher.rotate_to(2);
  serve(server, publisher.publish());
  ASSERT_EQ(run({"update"}, root_mode()).exit_code, 0);

  const auto scanned = run({"scan", "sample.bin"}, root_mode());
  EXPECT_EQ(scanned.exit_code, 0) << scanned.err;
  EXPECT_EQ(scanned.err, "");
  EXPECT_TRUE(scanned.out.starts_with(text_banner(3, 7))) << scanned.out;

  // The next release under root 2 installs too.
  serve(server, publisher.publish({.package_version = 8, .metadata_version = 2}));
  const auto again = run({"update"}, root_mode());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("   Online package version: 8\n")) << again.out;
}

TEST_F(UpdateCommandTest, FailuresPrintTheirErrorAndLeaveTheInstalledPackageAlone) {
  write_trust_files();
  serve(server, publisher.publish());
  ASSERT_EQ(run({"update"}, root_mode()).exit_code, 0);
  const std::string installed = record();
  ASSERT_NE(installed, "");

  // Starts from root mode, erases the names in unset, then applies changes, so a case can both
  // drop and override variables.
  const auto with = [&](Env changes, std::vector<std::string> unset = {}) {
    Env env = root_mode();
    for (const auto& name : unset) env.erase(name);
    for (auto& [k, v] : changes) env[k] = v;
    return env;
  };
  // A later release whose package signature is altered after publishing; the case serving it
  // expects the digest mismatch against the signed metadata.
  auto tampered = publisher.publish({.package_version = 8, .metadata_version = 2});
  tampered.package = with_altered_signature(tampered.package);
  struct Case {
    std::string name;
    Env env;
    std::string error;
    // Standard output: the banner, or nothing when start-up already refused.
    std::string out = text_banner(3, 7);
    // When set, these documents are served before the run; otherwise the server keeps the first
    // release, which is why that case fails as stale version 7.
    std::optional<Documents> documents = std::nullopt;
  };
  // Rows with "" are refused before start-up finishes and print nothing; without a trust mode the
  // banner shows 2 because the installed package is not activated.
  const std::vector<Case> cases = {
      {"no server address", with({}, {"KELVANOR_UPDATE_URL"}), "Config(\"KELVANOR_UPDATE_URL is required\")"},
      {"no trust mode",
       with({}, {"KELVANOR_UPDATE_ROOT_CHAIN_PATH", "KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH"}),
       "Config(\"Configure exactly one update trust mode: root-chain + root-bootstrap, or key-id + public-key\")",
       text_banner(2, 7)},
      {"plain http to another host", with({{"KELVANOR_UPDATE_URL", "http://updates.example/"}}),
       "Config(\"External update servers must use HTTPS (HTTP is allowed only for localhost development)\")"},
      {"a bad minimum root version", with({{"KELVANOR_UPDATE_MINIMUM_ROOT_VERSION", "-1"}}),
       "Config(\"KELVANOR_UPDATE_MINIMUM_ROOT_VERSION must be an unsigned integer\")", ""},
      {"a blank revoked list", with({{"KELVANOR_UPDATE_REVOKED_KEY_IDS", " "}}),
       "Config(\"Revoked update key list cannot be empty when configured\")", ""},
      {"a revoked list with an empty item", with({{"KELVANOR_UPDATE_REVOKED_KEY_IDS", "a,"}}),
       "Config(\"Revoked update key IDs must be non-empty comma-separated values\")", ""},
      {"the same release again", root_mode(),
       "Signature(\"Refusing stale signature package version 7 (persisted version 7)\")"},
      {"a package the snapshot did not pin", root_mode(),
       "Signature(\"Targets package digest does not match signed metadata\")", text_banner(3, 7), tampered},
      {"an address the server does not know", with({{"KELVANOR_UPDATE_URL", server.url("/elsewhere")}}),
       "Network(HttpError { status: 404, message: \"HTTP status 404 Not Found for url (" +
           server.url("/elsewhere/root-chain.json") + ")\" })"},
  };
  // Cases share one server and run in order; the tampered documents come after the stale case, so
  // that case still sees the first release.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.documents) serve(server, *c.documents);
    const auto r = run({"update"}, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.out, c.out);
    // Every failure leaves the installed record exactly as the first update wrote it.
    EXPECT_EQ(record(), installed);
  }
}

}  // namespace
