// Start-up re-activation of the persisted signed online package: only under a configured,
// unrevoked pinned key; the trust variables are checked before any command runs.
#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "base/ascii.hpp"
#include "signatures/database.hpp"
#include "signatures/update_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace kelvanor::testing::updates;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::testing::ProcessOptions;
using kelvanor::testing::ProcessResult;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;
namespace manifests = kelvanor::testing::manifests;

// The key the fixture signs the saved package with. The tests pin this key, or a mismatching id or
// public key, through the environment.
const TestKey kKey = test_key("pinned-1");

// Each test gets a fresh folder with a two-entry packaged set, a data folder already holding a
// signed online package of version 7, and a sample that only the online entry detects. The scans
// then differ only in the trust variables passed.
class OnlineActivationTest : public ::testing::Test {
 protected:
  OnlineActivationTest() {
    // The packaged set has two entries. A scan that leaves the online package inactive therefore
    // reports 2 signatures loaded.
    manifests::write_manifest(dir / "packaged", manifests::manifest_of_size(2));
    SignatureDatabase store(dir / "data" / "signatures");
    // The package is installed through the database itself, not the command line, so it is already
    // persisted before any scan starts.
    const auto installed = store.install_signed_update(signed_package(kKey, 7), kKey.id, kKey.public_bytes());
    // EXPECT rather than ASSERT: a failed install is reported, the constructor carries on, and the
    // later banner checks fail as well.
    EXPECT_TRUE(installed.has_value()) << installed.error().display();
    // The online entry detects this file.
    dir.write("sample.bin", "content of KELV.ONLINE.1");
  }

  // Runs "scan sample.bin" in the temp folder with the data and packaged folders fixed. Every
  // trust variable the caller did not set is removed from the child's environment, as is
  // KELVANOR_LOG, so values inherited from the shell running the tests cannot change the trust
  // mode.
  ProcessResult scan(std::map<std::string, std::string> env) {
    ProcessOptions o;
    o.working_dir = dir.path();
    env["KELVANOR_DATA_DIR"] = (dir / "data").string();
    env["KELVANOR_SIGNATURES_DIR"] = (dir / "packaged").string();
    o.unset_env = {"KELVANOR_LOG"};
    for (const char* name : {"KELVANOR_UPDATE_KEY_ID", "KELVANOR_UPDATE_PUBLIC_KEY_HEX", "KELVANOR_UPDATE_ROOT_CHAIN_PATH",
                             "KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH", "KELVANOR_UPDATE_REVOKED_KEY_IDS"}) {
      if (!env.contains(name)) o.unset_env.push_back(name);
    }
    // The caller's variables plus the two folder paths become the child's extra environment.
    o.extra_env = std::move(env);
    return run_cli({"scan", "sample.bin"}, o);
  }
  // The complete pinned trust mode: key id plus hex public key, with no root-chain variables. The
  // key id on its own is refused (see the lone-id case below).
  std::map<std::string, std::string> pinned() const {
    return {{"KELVANOR_UPDATE_KEY_ID", kKey.id}, {"KELVANOR_UPDATE_PUBLIC_KEY_HEX", kKey.public_hex()}};
  }

  TempDir dir;
};

// The count is what tells the 2 packaged entries apart from those 2 plus the 1 online entry. Both
// kinds of scan expect database version 7.
std::string banner(int signatures) {
  return "   Signatures loaded: " + std::to_string(signatures) + "\n   Database version: 7\n";
}

TEST_F(OnlineActivationTest, OnlyAPinnedKeyActivatesTheSavedPackage) {
  // With no trust variables the saved package stays inactive: 2 signatures and no online
  // detection, yet the scan still succeeds.
  const auto without = scan({});
  EXPECT_EQ(without.exit_code, 0) << without.err;
  EXPECT_NE(without.out.find(banner(2)), std::string::npos) << without.out;
  EXPECT_EQ(without.out.find("Test.Threat.KELV.ONLINE.1"), std::string::npos) << without.out;

  // With the pinned key the count becomes 3 (2 packaged + 1 online) and the sample is reported
  // under the online name.
  const auto with_key = scan(pinned());
  EXPECT_EQ(with_key.exit_code, 0) << with_key.err;
  EXPECT_NE(with_key.out.find(banner(3)), std::string::npos) << with_key.out;
  EXPECT_NE(with_key.out.find("Test.Threat.KELV.ONLINE.1"), std::string::npos) << with_key.out;

  // Upper-case digits and surrounding spaces are accepted for the key.
  auto spaced = pinned();
  // The hex is upper-cased and padded with one space on each side; the scan still succeeds.
  std::string upper = kKey.public_hex();
  kelvanor::common::ascii::upper_in_place(upper);
  spaced["KELVANOR_UPDATE_PUBLIC_KEY_HEX"] = " " + upper + " ";
  EXPECT_EQ(scan(spaced).exit_code, 0);
}

// Each case breaks the trust setup in one way. Each must end with status 1, the exact error on
// standard error and nothing on standard output, so the check runs before the scan prints
// anything.
TEST_F(OnlineActivationTest, TrustVariablesAreCheckedBeforeTheCommand) {
  // Starts from the full pinned mode and overrides or adds the given variables. Cases written as a
  // bare map start from no trust variables at all.
  const auto with = [&](std::map<std::string, std::string> extra) {
    auto env = pinned();
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  // A 64-digit key shortened by one digit is odd-length; shortened by two it decodes to 31 bytes
  // and is refused by size. The last two cases parse cleanly but fail against the package, so they
  // are Signature errors, not Config.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {with({{"KELVANOR_UPDATE_REVOKED_KEY_IDS", "other, pinned-1"}}),
       "Config(\"Update key 'pinned-1' is revoked by local policy\")"},
      {{{"KELVANOR_UPDATE_REVOKED_KEY_IDS", "  "}}, "Config(\"Revoked update key list cannot be empty when configured\")"},
      {{{"KELVANOR_UPDATE_REVOKED_KEY_IDS", "a,,b"}},
       "Config(\"Revoked update key IDs must be non-empty comma-separated values\")"},
      {{{"KELVANOR_UPDATE_KEY_ID", kKey.id}},
       "Config(\"Configure exactly one update trust mode: root-chain + root-bootstrap, or key-id + public-key\")"},
      {with({{"KELVANOR_UPDATE_ROOT_CHAIN_PATH", "chain.json"}}),
       "Config(\"Configure exactly one update trust mode: root-chain + root-bootstrap, or key-id + public-key\")"},
      {with({{"KELVANOR_UPDATE_KEY_ID", " \t"}}), "Config(\"Update key ID cannot be empty\")"},
      {with({{"KELVANOR_UPDATE_PUBLIC_KEY_HEX", kKey.public_hex().substr(1)}}),
       "Config(\"Invalid Ed25519 public key encoding: Odd number of digits\")"},
      {with({{"KELVANOR_UPDATE_PUBLIC_KEY_HEX", "zz" + kKey.public_hex().substr(2)}}),
       "Config(\"Invalid Ed25519 public key encoding: Invalid character 'z' at position 0\")"},
      {with({{"KELVANOR_UPDATE_PUBLIC_KEY_HEX", kKey.public_hex().substr(2)}}),
       "Config(\"Ed25519 public key must be 32 bytes\")"},
      {with({{"KELVANOR_UPDATE_KEY_ID", "other-key"}}), "Signature(\"Signature package key ID 'pinned-1' is not trusted\")"},
      {with({{"KELVANOR_UPDATE_PUBLIC_KEY_HEX", test_key("impostor").public_hex()}}),
       "Signature(\"Signature package verification failed\")"},
  };
  for (const auto& [env, error] : cases) {
    // Names the expected error so a failing assertion shows which case produced it.
    SCOPED_TRACE(error);
    const auto r = scan(env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: " + error + "\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
