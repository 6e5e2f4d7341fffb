#pragma once
// A publisher of signed update releases for tests that go over the wire: the root chain
// (rotating to new key generations on request), the bootstrap that trusts its first root,
// and per release a package signed by the targets key, a snapshot pinning it and a
// timestamp pinning the snapshot, each written as the server would serve it.
// Header-only so that the CLI tests publish the same way.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "signatures/package_json.hpp"
#include "signatures/trust_root_json.hpp"
#include "signatures/update_fixture.hpp"
#include "signatures/update_metadata_json.hpp"
#include "support/http_server.hpp"

namespace kelvanor::testing::updates {

struct Documents {
  std::string chain;
  std::string timestamp;
  std::string snapshot;
  std::string package;
};

struct ReleaseOptions {
  uint64_t package_version = 7;
  uint64_t metadata_version = 1;  // of the timestamp and the snapshot
  // Signs the package; the current targets key when null.
  const TestKey* package_signer = nullptr;
  std::vector<common::types::SignatureEntry> entries{};  // one hash entry when empty
  std::function<void(um::SnapshotPayload&)> edit_snapshot{};
  std::function<void(um::TimestampPayload&)> edit_timestamp{};
  // Signing checks the payload at this time: an expired snapshot is signed while it was valid.
  std::optional<SystemTime> snapshot_signed_at{};
};

class Publisher {
 public:
  Publisher() : keys_(generation(1)), bootstrap_(bootstrap_for(keys_)) {
    roots_.push_back(sign_root(root_payload(1, keys_), keys_.root_signers()));
  }

  // The next root, of key generation `g`, signed by the current root keys and its own.
  void rotate_to(int g) {
    const RootKeys next = generation(g);
    roots_.push_back(successor(root_payload(roots_.size() + 1, next), keys_, next));
    keys_ = next;
  }
  // Forgets the newest roots, keeping the first `count`.
  void truncate(size_t count) { roots_.resize(count); }

  const RootKeys& keys() const { return keys_; }
  uint64_t root_version() const { return roots_.back().payload.version; }
  std::string bootstrap_text() const { return common::json::to_compact(bootstrap_).value(); }
  std::string chain_text() const { return common::json::to_compact(chain_of(roots_)).value(); }

  Documents publish(const ReleaseOptions& o = {}) const {
    Documents d;
    d.chain = chain_text();
    auto package = signed_package(o.package_signer ? *o.package_signer : keys_.targets, o.package_version, o.entries);
    EXPECT_TRUE(signatures::package::write_package(package, d.package).has_value());
    auto snapshot = snapshot_payload(o.metadata_version, root_version(), descriptor_of(o.package_version, d.package));
    if (o.edit_snapshot) o.edit_snapshot(snapshot);
    d.snapshot = common::json::to_compact(
                     um::SignedSnapshot::sign(std::move(snapshot), std::vector{keys_.snapshot.metadata_signer()},
                                              common::clock::fixed_clock(o.snapshot_signed_at.value_or(at(0))))
                         .value())
                     .value();
    auto timestamp = timestamp_payload(o.metadata_version, descriptor_of(o.metadata_version, d.snapshot));
    if (o.edit_timestamp) o.edit_timestamp(timestamp);
    d.timestamp = common::json::to_compact(
                      um::SignedTimestamp::sign(std::move(timestamp), std::vector{keys_.timestamp.metadata_signer()},
                                                clock_at())
                          .value())
                      .value();
    return d;
  }

 private:
  RootKeys keys_;
  tr::RootBootstrap bootstrap_;
  std::vector<tr::SignedUpdateRoot> roots_;
};

inline constexpr std::string_view kUpdatePrefix = "/updates/";

// Serves the documents below "/updates/".
inline void serve(HttpServer& server, const Documents& d) {
  const std::string prefix(kUpdatePrefix);
  server.set(prefix + "root-chain.json", HttpResponse::ok(d.chain));
  server.set(prefix + "timestamp.json", HttpResponse::ok(d.timestamp));
  server.set(prefix + "snapshot.json", HttpResponse::ok(d.snapshot));
  server.set(prefix + "signed-signatures.json", HttpResponse::ok(d.package));
}

// The base address of the served documents, without a trailing slash.
inline std::string base_url(const HttpServer& server) { return server.url("/updates"); }

}  // namespace kelvanor::testing::updates
