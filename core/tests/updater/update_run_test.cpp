// The update run over a real HTTP server on 127.0.0.1: installation under a root and under
// a pinned key, the order of requests and state writes, attacks served over the wire (each
// leaves the installed state as it was), the staged rollout, root rotation and its
// survival across a restart, and the transport's limits (size, redirects, stalls, status).
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "common/digest.hpp"
#include "signatures/database.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "updater/release_fixture.hpp"

namespace {

using namespace kelvanor::testing::updates;
using kelvanor::KelvanorError;
using kelvanor::Result;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::testing::HttpResponse;
using kelvanor::testing::HttpServer;
using kelvanor::testing::TempDir;
using kelvanor::updater::updater::Updater;
namespace fs = std::filesystem;
namespace manifests = kelvanor::testing::manifests;

// In root mode the run asks for the chain, then the timestamp, then the snapshot, then the
// package. `serve` places all four under "/updates/".
const std::vector<std::string> kRootModeRequests = {"/updates/root-chain.json", "/updates/timestamp.json",
                                                    "/updates/snapshot.json", "/updates/signed-signatures.json"};

// Assertions compare full display texts, so each expectation includes its "Signature error:" style
// prefix.
std::string shown(const KelvanorError& e) { return e.display(); }

// Each test gets its own temporary directory, local server, publisher and database under
// "signatures", so state never crosses tests.
class UpdateRunTest : public ::testing::Test {
 protected:
  // The operator's trust files as the publisher stands now.
  void write_trust_files() {
    // The files capture the publisher's chain at the moment of the call. A later rotate_to leaves
    // them ending at the older root.
    chain_file = dir.write("trust/chain.json", publisher.chain_text());
    bootstrap_file = dir.write("trust/bootstrap.json", publisher.bootstrap_text());
  }

  // Trust files are written only if none exist yet, so a test that wrote them before rotating
  // keeps the older operator chain. `revoked` is a CSV of key ids refused by local policy, and
  // `store` defaults to the fixture's database.
  Result<Updater> root_updater(std::optional<std::string> revoked = std::nullopt,
                               std::shared_ptr<SignatureDatabase> store = nullptr) {
    if (chain_file.empty()) write_trust_files();
    auto updater = Updater(base_url(server)).with_revoked_update_key_ids_csv(revoked);
    if (!updater) return updater.error();
    return std::move(*updater).with_db(store ? store : db).with_trusted_update_root_files(chain_file, bootstrap_file, 0);
  }

  // Trusts the key given by id and public hex, with no root chain or bootstrap.
  Result<Updater> pinned_updater(const TestKey& key) {
    return Updater(base_url(server)).with_db(db).with_trusted_update_key_hex(key.id, key.public_hex());
  }

  // Runs a freshly configured root-mode update.
  Result<uint64_t> run_root_update(std::optional<std::string> revoked = std::nullopt) {
    // Every call builds a new updater from the trust files, just as a new start would.
    auto updater = root_updater(std::move(revoked));
    if (!updater) return updater.error();
    return updater->update_signatures();
  }

  // Returns an empty string for a file that does not exist, so a test can assert that a state file
  // was never written.
  std::string state_file(std::string_view name) const {
    const fs::path path = dir / "signatures" / name;
    return fs::exists(path) ? kelvanor::testing::read_file(path) : std::string();
  }
  // A release counts as active when its hash entry can be looked up in the database passed to the
  // updater.
  bool active(const std::string& id) const {
    return db->lookup_hash(manifests::hash_entry(id).hash.value()).has_value();
  }

  TempDir dir;
  HttpServer server;
  Publisher publisher;
  // `dir` is declared before `db`, and members are built in declaration order, so the directory
  // exists when the database is created inside it.
  std::shared_ptr<SignatureDatabase> db = SignatureDatabase::create(dir / "signatures");
  fs::path chain_file;
  fs::path bootstrap_file;
};

TEST_F(UpdateRunTest, RootModeInstallsThePinnedPackageAndTheNextStartReactivatesIt) {
  serve(server, publisher.publish());
  auto updater = root_updater();
  ASSERT_TRUE(updater) << shown(updater.error());
  auto installed = updater->update_signatures();
  ASSERT_TRUE(installed) << shown(installed.error());
  // One hash entry was installed, and the package version becomes 7.
  EXPECT_EQ(*installed, 1u);
  EXPECT_EQ(updater->version(), 7u);
  EXPECT_EQ(server.requests(), kRootModeRequests);
  EXPECT_TRUE(active("KELV.ONLINE.1"));

  // Everything the run accepted is on disk: root version, metadata, identity, telemetry
  // (one attempt, one success) and the package itself.
  EXPECT_EQ(state_file("trusted-root.json"), R"({"schema_version":1,"root_version":1})");
  EXPECT_NE(state_file("metadata-state.json"), "");
  EXPECT_NE(state_file("rollout-identity.json"), "");
  // Exactly one aggregate holding exactly one window, which counts this single attempt as eligible
  // and successful.
  auto aggregates = db->rollout_telemetry_aggregates();
  ASSERT_TRUE(aggregates);
  ASSERT_EQ(aggregates->size(), 1u);
  ASSERT_EQ(aggregates->front().windows.size(), 1u);
  const auto& window = aggregates->front().windows.front();
  EXPECT_EQ(window.eligible_attempts, 1u);
  EXPECT_EQ(window.activation_successes, 1u);
  EXPECT_EQ(window.activation_failures, 0u);

  // A new process: configuring the same trust puts the package back.
  auto restarted = SignatureDatabase::create(dir / "signatures");
  // A new database reads the persisted version 7 but serves no entries until trust has been
  // configured for it.
  EXPECT_EQ(restarted->version(), 7u);
  EXPECT_FALSE(restarted->lookup_hash(manifests::hash_entry("KELV.ONLINE.1").hash.value()));
  // Configuring the same trust files on the new database reactivates the saved package.
  auto configured = root_updater(std::nullopt, restarted);
  ASSERT_TRUE(configured) << shown(configured.error());
  EXPECT_TRUE(restarted->lookup_hash(manifests::hash_entry("KELV.ONLINE.1").hash.value()));
  EXPECT_EQ(configured->version(), 7u);

  // The same release again is a stale package.
  auto again = run_root_update();
  // The served release is unchanged, so its package version 7 is not newer than the persisted 7.
  ASSERT_FALSE(again);
  EXPECT_EQ(shown(again.error()), "Signature error: Refusing stale signature package version 7 (persisted version 7)");
}

TEST_F(UpdateRunTest, PinnedKeyModeFetchesOnlyThePackage) {
  const TestKey& key = publisher.keys().targets;
  serve(server, publisher.publish());
  auto updater = pinned_updater(key);
  ASSERT_TRUE(updater) << shown(updater.error());
  auto installed = updater->update_signatures();
  ASSERT_TRUE(installed) << shown(installed.error());
  EXPECT_EQ(*installed, 1u);
  // Pinned mode asks only for the package, and it writes neither the trusted-root nor the rollout
  // identity state.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/signed-signatures.json"});
  EXPECT_EQ(state_file("trusted-root.json"), "");
  EXPECT_EQ(state_file("rollout-identity.json"), "");

  // A package of another key fails in the installation and changes nothing.
  const TestKey other = test_key("other-key");
  // Version 8 is signed by an untrusted key. The verified-update record, the version and the
  // active entries must stay as they were.
  serve(server, publisher.publish({.package_version = 8, .package_signer = &other}));
  const std::string record = state_file("verified-update.json");
  auto refused = pinned_updater(key)->update_signatures();
  ASSERT_FALSE(refused);
  EXPECT_EQ(shown(refused.error()), "Signature error: Signature package key ID 'other-key' is not trusted");
  EXPECT_EQ(state_file("verified-update.json"), record);
  EXPECT_EQ(db->version(), 7u);
}

// Every attack is served after a good release (package 7, metadata 2) was installed. An
// attack's release is package 8 with fresh metadata (attacks that get past the metadata
// leave it recorded, so each one needs a newer version), unless it says otherwise.
TEST_F(UpdateRunTest, AttacksServedOverTheWireLeaveTheInstalledStateUnchanged) {
  // The good release uses metadata version 2, so a replay of version 1 is below the persisted
  // minimum.
  serve(server, publisher.publish({.package_version = 7, .metadata_version = 2}));
  ASSERT_TRUE(run_root_update());
  const std::string record = state_file("verified-update.json");

  const TestKey intruder = test_key("intruder");
  const RootKeys strangers = generation(9);
  // Starts at 3 and grows with each call of `next`, so every attack carries metadata newer than
  // any accepted before it.
  uint64_t fresh_metadata = 3;
  // Defaults to package 8 with the single entry KELV.ONLINE.2. The edit runs after these defaults,
  // so it can override either one.
  const auto next = [&](std::function<void(ReleaseOptions&)> edit = {}) {
    ReleaseOptions o{.package_version = 8, .metadata_version = fresh_metadata++};
    o.entries = {manifests::hash_entry("KELV.ONLINE.2")};
    if (edit) edit(o);
    return publisher.publish(o);
  };
  struct Case {
    std::string name;
    std::function<Documents()> documents;
    std::string error;
    std::optional<std::string> revoked = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"a chain of roots the bootstrap never trusted",
       [&] {
         auto d = next();
         // A chain whose only root belongs to key generation 9, signed by that generation alone.
         // None of its signatures count toward the bootstrap's threshold of 2.
         d.chain = kelvanor::common::json::to_compact(
                       chain_of({sign_root(root_payload(1, strangers), strangers.root_signers())}))
                       .value();
         return d;
       },
       "Signature error: Update root has 0 valid signature(s), below threshold 2"},
      {"a timestamp signed by the snapshot key",
       [&] {
         auto d = next();
         auto ts = um::read_signed_timestamp(d.timestamp).value();
         // The payload is unchanged but re-signed with the snapshot role's key, which the root
         // does not allow for timestamps.
         ts = um::SignedTimestamp::sign(ts.payload, std::vector{publisher.keys().snapshot.metadata_signer()}, clock_at())
                  .value();
         d.timestamp = kelvanor::common::json::to_compact(ts).value();
         return d;
       },
       "Signature error: Key 'snapshot-1' is not authorized for the timestamp role"},
      {"a replayed older timestamp", [&] { return next([](auto& o) { o.metadata_version = 1; }); },
       "Signature error: Timestamp version 1 is below persisted minimum 2"},
      {"a snapshot the timestamp did not pin",
       [&] {
         // Both publishes use the same metadata version, so only the changed cohort salt differs.
         // The snapshot served then differs from the one whose digest the timestamp pinned.
         const uint64_t version = fresh_metadata;
         auto d = next();
         d.snapshot = next([&](auto& o) {
                        o.metadata_version = version;
                        o.edit_snapshot = [](um::SnapshotPayload& p) { p.rollout.cohort_salt_hex = std::string(64, 'b'); };
                      }).snapshot;
         return d;
       },
       "Signature error: Snapshot digest does not match signed metadata"},
      {"an expired snapshot",
       [&] {
         // The window lies wholly before the fixed clock. The snapshot is signed at a time inside
         // that window, so signing accepts it and only the updater's check refuses it.
         return next([](auto& o) {
           o.edit_snapshot = [](um::SnapshotPayload& p) {
             p.generated_at = p.rollout.not_before = at(-7200);
             p.expires_at = at(-3600);
           };
           o.snapshot_signed_at = at(-5000);
         });
       },
       "Signature error: snapshot metadata is expired or has an invalid time window"},
      {"a package the snapshot did not pin",
       [&] {
         auto d = next();
         // Changing the package bytes makes its digest differ from the one the snapshot pinned.
         d.package = with_altered_signature(d.package);
         return d;
       },
       "Signature error: Targets package digest does not match signed metadata"},
      {"a package signed by a key the root does not authorise", [&] { return next([&](auto& o) { o.package_signer = &intruder; }); },
       "Signature error: Targets package key 'intruder' is not authorized by root version 1"},
      {"a package of a revoked targets key", [&] { return next(); },
       "Signature error: Update key 'targets-1' is revoked by local policy", "targets-1"},
      {"the installed package again", [&] { return next([](auto& o) { o.package_version = 7; }); },
       "Signature error: Refusing stale signature package version 7 (persisted version 7)"},
  };
  // Each case runs a newly configured updater. Any refusal must leave the verified-update record,
  // version 7 and the inactive KELV.ONLINE.2 unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(server, c.documents());
    auto refused = run_root_update(c.revoked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(shown(refused.error()), c.error);
    EXPECT_EQ(state_file("verified-update.json"), record);
    EXPECT_EQ(db->version(), 7u);
    EXPECT_FALSE(active("KELV.ONLINE.2"));
  }
}

// The rollout decided this client was eligible, so the package failing afterwards is counted as a
// failed activation, not a success.
TEST_F(UpdateRunTest, AFailedPackageAfterAnEligibleDecisionIsCountedAsAFailure) {
  auto d = publisher.publish();
  d.package = with_altered_signature(d.package);
  serve(server, d);
  auto refused = run_root_update();
  ASSERT_FALSE(refused);
  auto aggregates = db->rollout_telemetry_aggregates();
  ASSERT_TRUE(aggregates);
  ASSERT_EQ(aggregates->size(), 1u);
  const auto& window = aggregates->front().windows.front();
  EXPECT_EQ(window.eligible_attempts, 1u);
  EXPECT_EQ(window.activation_failures, 1u);
  EXPECT_EQ(window.activation_successes, 0u);
}

// A not_before in the future makes the run record the metadata and identity, skip the package
// request, install nothing, and write no telemetry.
TEST_F(UpdateRunTest, ARolloutThatDoesNotStartYetRecordsMetadataAndFetchesNoPackage) {
  serve(server, publisher.publish({.edit_snapshot = [](um::SnapshotPayload& p) { p.rollout.not_before = at(3600); }}));
  auto updater = root_updater();
  ASSERT_TRUE(updater);
  auto installed = updater->update_signatures();
  ASSERT_TRUE(installed) << shown(installed.error());
  EXPECT_EQ(*installed, 0u);
  EXPECT_EQ(updater->version(), 0u);
  EXPECT_EQ(server.requests(), std::vector<std::string>(kRootModeRequests.begin(), kRootModeRequests.end() - 1));
  EXPECT_NE(state_file("metadata-state.json"), "");
  EXPECT_NE(state_file("rollout-identity.json"), "");
  EXPECT_EQ(state_file("rollout-telemetry.json"), "");
}

// A root rotation accepted by an update must survive the next start, although the
// operator's chain file still ends at the old root.
TEST_F(UpdateRunTest, ARotatedRootKeepsWorkingWithTheOperatorsOlderChain) {
  // The operator chain is captured before rotating, so it ends at root 1 while the server serves
  // roots 1 and 2.
  write_trust_files();  // ends at root 1
  publisher.rotate_to(2);
  serve(server, publisher.publish());
  auto installed = run_root_update();
  ASSERT_TRUE(installed) << shown(installed.error());
  // The accepted rotation is persisted as root version 2.
  EXPECT_EQ(state_file("trusted-root.json"), R"({"schema_version":1,"root_version":2})");

  auto restarted = SignatureDatabase::create(dir / "signatures");
  // On restart, the persisted root version lets the older operator chain still reach root 2, with
  // no warning, and the package is reactivated.
  auto configured = root_updater(std::nullopt, restarted);
  ASSERT_TRUE(configured) << shown(configured.error());
  ASSERT_TRUE(configured->trusted_update_root());
  EXPECT_EQ(configured->trusted_update_root()->version(), 2u);
  EXPECT_EQ(configured->root_activation_warning(), std::nullopt);
  EXPECT_TRUE(restarted->lookup_hash(manifests::hash_entry("KELV.ONLINE.1").hash.value()));

  // A server that rolls the chain back to root 1 is refused.
  publisher.truncate(1);
  // The chain is cut back to root 1 while the package and metadata are fresh, so only the root
  // version is refused.
  serve(server, publisher.publish({.package_version = 8, .metadata_version = 2}));
  auto rolled_back = run_root_update();
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(shown(rolled_back.error()), "Signature error: Update root version 1 is below persisted minimum 2");
}

TEST_F(UpdateRunTest, APackageTheRefreshedRootNoLongerAuthorisesIsDeactivatedUntilTheNewOneInstalls) {
  serve(server, publisher.publish());
  ASSERT_TRUE(run_root_update());
  write_trust_files();
  // The trust files were rewritten before this call and still end at root 1, whose targets-1 key
  // signed the installed package 7.
  publisher.rotate_to(2);  // targets-2 replaces targets-1
  serve(server, publisher.publish({.package_version = 8, .metadata_version = 2,
                                   .entries = {manifests::hash_entry("KELV.ONLINE.2")}}));
  auto updater = root_updater();
  ASSERT_TRUE(updater);
  // Under root 1 the package is still authorised, so it remains active until the update fetches
  // root 2.
  ASSERT_TRUE(active("KELV.ONLINE.1"));
  auto installed = updater->update_signatures();
  ASSERT_TRUE(installed) << shown(installed.error());
  EXPECT_FALSE(active("KELV.ONLINE.1"));
  EXPECT_TRUE(active("KELV.ONLINE.2"));
  EXPECT_EQ(updater->version(), 8u);

  // The next start under the same operator chain: the kept chain leads to root 2, whose
  // targets key signed the installed package.
  auto restarted = SignatureDatabase::create(dir / "signatures");
  // The database now holds exactly one entry, KELV.ONLINE.2, and no warning is raised.
  auto configured = root_updater(std::nullopt, restarted);
  ASSERT_TRUE(configured) << shown(configured.error());
  EXPECT_EQ(configured->root_activation_warning(), std::nullopt);
  EXPECT_EQ(restarted->count(), 1u);
}

// Revoking targets-1 at configuration deactivates the package and reports a warning, but
// configuration still succeeds and the version stays 7.
TEST_F(UpdateRunTest, ATrustConfigurationThatNoLongerAuthorisesTheSavedPackageOnlyDeactivatesIt) {
  serve(server, publisher.publish());
  ASSERT_TRUE(run_root_update());
  auto configured = root_updater("targets-1");
  ASSERT_TRUE(configured) << shown(configured.error());
  EXPECT_EQ(configured->root_activation_warning(),
            "Signature error: Persisted update key 'targets-1' is revoked by local policy");
  EXPECT_FALSE(active("KELV.ONLINE.1"));
  EXPECT_EQ(configured->version(), 7u);
}

TEST_F(UpdateRunTest, TransportFailuresEndTheRunBeforeAnyDownloadedStateIsWritten) {
  const std::string chain = "/updates/root-chain.json";
  struct Case {
    std::string name;
    HttpResponse response;
    std::string error;
  };
  HttpResponse redirect;
  redirect.status = 302;
  redirect.reason = "Found";
  // The chain is served at the Location, so following the redirect would succeed. The expected
  // parse error and single request show the HTML body was read as the chain instead.
  redirect.headers = {{"Location", server.url("/elsewhere/root-chain.json")}};
  redirect.body = "<html>moved</html>";
  HttpResponse too_long = HttpResponse::ok("{}");
  // One byte over the 2,097,152-byte limit, which is 2 × 1024 × 1024, declared in the head while
  // the body is only "{}".
  too_long.declared_length = 2'097'153;
  // The same excess with no declared length, so it can only be found while reading the chunks.
  HttpResponse growing = HttpResponse::ok(std::string(2'097'153, ' '));
  growing.framing = HttpResponse::Framing::Chunked;
  HttpResponse missing;
  missing.status = 404;
  missing.reason = "Not Found";
  const std::vector<Case> cases = {
      {"a redirect is read as the document, never followed", redirect,
       "Parse error: Invalid update root chain: expected value at line 1 column 1"},
      {"a declared length over the limit", too_long, "Signature error: Update root chain exceeds the 2097152 byte limit"},
      {"a chunked body that grows past the limit", growing,
       "Signature error: Update root chain exceeds the 2097152 byte limit"},
      {"an error status", missing,
       "Network error: HTTP status 404 Not Found for url (" + server.url(chain) + ")"},
  };
  server.set("/elsewhere/root-chain.json", HttpResponse::ok(publisher.chain_text()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set(chain, c.response);
    // Each case starts with an empty request log, so exactly one request, the chain, must be seen.
    server.clear_requests();
    auto refused = run_root_update();
    ASSERT_FALSE(refused);
    EXPECT_EQ(shown(refused.error()), c.error);
    EXPECT_EQ(server.requests(), std::vector<std::string>{chain});
    // The run ends before any downloaded chain or metadata is persisted.
    EXPECT_EQ(state_file("trusted-root-chain.json"), "");
    EXPECT_EQ(state_file("metadata-state.json"), "");
  }
}

TEST_F(UpdateRunTest, AServerThatStallsEndsTheRunAtTheTimeOut) {
  HttpResponse stall = HttpResponse::ok(publisher.chain_text());
  stall.stall = true;
  server.set("/updates/root-chain.json", stall);
  auto updater = root_updater();
  ASSERT_TRUE(updater);
  // The request time-out is lowered to 500 ms so that the stalled chain ends the run quickly with
  // a Network error whose text says it timed out.
  auto timed_out = std::move(*updater).with_request_timeout(std::chrono::milliseconds(500)).update_signatures();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), KelvanorError::Kind::Network);
  EXPECT_NE(shown(timed_out.error()).find("timed out"), std::string::npos) << shown(timed_out.error());
}

TEST_F(UpdateRunTest, ARootModeRunAgainstAPackageOnlyServerFailsAtTheChain) {
  // Only the package path is set, so the chain request fails and the run stops there. No metadata
  // or verified-update record is written.
  server.set("/updates/signed-signatures.json", HttpResponse::ok(publisher.publish().package));
  auto refused = run_root_update();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KelvanorError::Kind::Network);
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/root-chain.json"});
  EXPECT_EQ(state_file("metadata-state.json"), "");
  EXPECT_EQ(state_file("verified-update.json"), "");
}

}  // namespace
