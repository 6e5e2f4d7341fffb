// The update run: document addresses, the bounded downloads and the order in which every
// downloaded document is checked before the next one is asked for.
//
// A root-mode run, in order: root chain (verified from the bootstrap, kept, its version
// persisted, the saved package re-activated under it), timestamp, snapshot (pinned by the
// timestamp), the accepted metadata persisted, the rollout decision, then the package
// (pinned by the snapshot, signed by the root's targets key) and its installation. A
// pinned-key run fetches and installs the package alone. What a failed run already wrote
// stays: every later run must present material at least as new.
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "base/text.hpp"
#include "signatures/update_metadata.hpp"
#include "updater/http_client.hpp"
#include "updater/updater.hpp"

namespace kelvanor::updater::updater {
namespace {

namespace um = signatures::update_metadata;
using http_client::HttpClient;
using rollout_telemetry::RolloutOutcome;

constexpr std::string_view kLogTarget = "kelvanor::updater::updater";

common::types::SystemTime now() { return common::clock::system_clock()(); }

}  // namespace

struct Updater::Freshness {
  um::VerifiedTimestamp timestamp;
  um::VerifiedSnapshot snapshot;
  std::string timestamp_bytes;
  std::string snapshot_bytes;
};

bool is_loopback_host(const common::url::Url& url) {
  if (!url.host) return false;
  const auto& host = *url.host;
  switch (host.kind) {
    // The URL parser lower-cases the domain of an http(s) address; an opaque host of
    // another scheme is compared without regard to ASCII case all the same.
    case common::url::Host::Kind::Domain:
    case common::url::Host::Kind::Opaque: {
      return common::ascii::equal_ignoring_case(host.text, "localhost");
    }
    case common::url::Host::Kind::Ipv4: return (host.ipv4 >> 24) == 127;
    case common::url::Host::Kind::Ipv6: return host.ipv6 == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case common::url::Host::Kind::Empty: return false;
  }
  return false;
}

Result<std::string> Updater::update_url(std::string_view file_name) const {
  auto base = common::url::parse(common::text::trim_unicode_white_space(base_url_));
  if (!base) return KelvanorError::Config(fmt::format("Invalid update URL: {}", base.error()));
  if (!base->username.empty() || !base->password.empty()) {
    return KelvanorError::Config("Update URL must not contain credentials");
  }
  if (base->query || base->fragment) {
    return KelvanorError::Config("Update URL must not contain query parameters or a fragment");
  }
  if (base->scheme != "https" && !(base->scheme == "http" && is_loopback_host(*base))) {
    return KelvanorError::Config("External update servers must use HTTPS (HTTP is allowed only for localhost development)");
  }
  // The last path segment acts as a folder: documents lie below it, not beside it.
  if (!base->has_opaque_path && !base->path().ends_with('/')) base->path_segments.emplace_back();
  auto document = common::url::parse(file_name, &*base);
  if (!document) return KelvanorError::Config(fmt::format("Cannot construct update URL: {}", document.error()));
  return document->href();
}

Result<VerifiedUpdateRoot> Updater::refresh_trusted_update_root(HttpClient& client) {
  if (!db_) return KelvanorError::Config("No signature database configured");
  auto url = update_url(kRootChainDocument);
  if (!url) return url.error();
  auto bytes = client.get(*url, "Update root chain", kRootChainDownloadLimit);
  if (!bytes) return bytes.error();
  auto chain = signatures::trust_root::read_root_chain(*bytes);
  if (!chain) return KelvanorError::Parse(fmt::format("Invalid update root chain: {}", chain.error().to_string()));

  auto persisted = db_->trusted_root_version();
  if (!persisted) return persisted.error();
  const uint64_t minimum = std::max(minimum_root_version_, *persisted);
  auto root = std::move(*chain).verify(*update_root_bootstrap_, now(), minimum);
  if (!root) return root.error();

  // The chain is kept before the version that requires it is recorded: start-up must always
  // find a chain that reaches the recorded version, or every command would fail.
  if (auto kept = db_->persist_accepted_root_chain(*bytes, root->version()); !kept) return kept.error();
  if (auto recorded = db_->persist_trusted_root_version(root->version()); !recorded) return recorded.error();

  if (auto activated = db_->activate_persisted_root_authorized_update(*root, revoked_update_key_ids_); !activated) {
    if (auto removed = db_->deactivate_online_update(); !removed) return removed.error();
    common::log::warn(kLogTarget, "Saved online signatures were deactivated after root refresh to version {}: {}",
                      root->version(), activated.error().display());
  }
  return root;
}

Result<Updater::Freshness> Updater::fetch_verified_freshness(HttpClient& client, const VerifiedUpdateRoot& root) {
  if (!db_) return KelvanorError::Config("No signature database configured");
  auto minimums = db_->trusted_metadata_versions();
  if (!minimums) return minimums.error();
  const auto [timestamp_minimum, snapshot_minimum] = *minimums;

  auto timestamp_url = update_url(kTimestampDocument);
  if (!timestamp_url) return timestamp_url.error();
  auto timestamp_bytes = client.get(*timestamp_url, "Update timestamp", kTimestampDownloadLimit);
  if (!timestamp_bytes) return timestamp_bytes.error();
  auto timestamp_doc = um::read_signed_timestamp(*timestamp_bytes);
  if (!timestamp_doc) {
    return KelvanorError::Parse(fmt::format("Invalid update timestamp: {}", timestamp_doc.error().to_string()));
  }
  auto timestamp = std::move(*timestamp_doc).verify(root, now(), timestamp_minimum);
  if (!timestamp) return timestamp.error();

  auto snapshot_url = update_url(kSnapshotDocument);
  if (!snapshot_url) return snapshot_url.error();
  auto snapshot_bytes = client.get(*snapshot_url, "Update snapshot", kSnapshotDownloadLimit);
  if (!snapshot_bytes) return snapshot_bytes.error();
  auto snapshot_doc = um::read_signed_snapshot(*snapshot_bytes);
  if (!snapshot_doc) {
    return KelvanorError::Parse(fmt::format("Invalid update snapshot: {}", snapshot_doc.error().to_string()));
  }
  // The exact bytes first: nothing of a snapshot the timestamp did not pin is looked at.
  if (auto pinned = timestamp->verify_snapshot_bytes(*snapshot_bytes, *snapshot_doc); !pinned) return pinned.error();
  auto snapshot = std::move(*snapshot_doc).verify(root, now(), snapshot_minimum);
  if (!snapshot) return snapshot.error();
  return Freshness{std::move(*timestamp), std::move(*snapshot), std::move(*timestamp_bytes), std::move(*snapshot_bytes)};
}

Result<std::pair<std::string, SignedSignaturePackage>> Updater::read_signature_package(HttpClient& client) {
  auto url = update_url(kPackageDocument);
  if (!url) return url.error();
  auto bytes = client.get(*url, "Signature package", kPackageDownloadLimit);
  if (!bytes) return bytes.error();
  auto package = signatures::package::read_package(*bytes);
  if (!package) return KelvanorError::Parse(fmt::format("Invalid signature package: {}", package.error().to_string()));
  return std::pair{std::move(*bytes), std::move(*package)};
}

Result<uint64_t> Updater::update_signatures() {
  auto client = HttpClient::create(request_timeout_);
  if (!client) return client.error();
  if (trusted_update_key_) {
    if (auto allowed = ensure_key_not_revoked(trusted_update_key_->key_id); !allowed) return allowed.error();
  }
  if (!trusted_update_key_ && !trusted_update_root_) {
    return KelvanorError::Config("Remote signature updates require a configured threshold root or Ed25519 public key");
  }
  if (!update_root_bootstrap_) {
    auto package = read_signature_package(*client);
    if (!package) return package.error();
    return apply_signed_package_with_root(std::move(package->second), nullptr);
  }

  auto root = refresh_trusted_update_root(*client);
  if (!root) return root.error();
  auto fresh = fetch_verified_freshness(*client, *root);
  if (!fresh) return fresh.error();
  // Recorded before any decision, so a replay of older metadata is refused next time even
  // when this installation does not take the release.
  if (auto recorded = db_->persist_trusted_metadata_artifacts(fresh->timestamp.version(), fresh->timestamp_bytes,
                                                              fresh->snapshot.version(), fresh->snapshot_bytes);
      !recorded) {
    return recorded.error();
  }
  auto identity = db_->rollout_identity();
  if (!identity) return identity.error();
  auto decision = fresh->snapshot.rollout_decision(*identity, now());
  if (!decision) return decision.error();
  if (*decision != um::RolloutDecision::Eligible) {
    common::log::info(kLogTarget, "Signed update rollout decision: {}", um::to_string(*decision));
    return 0;
  }
  const std::string rollout_id = fresh->snapshot.rollout().rollout_id;
  const uint64_t targets_version = fresh->snapshot.targets().version;
  record_rollout_observation_best_effort(*db_, rollout_id, targets_version, RolloutOutcome::EligibleAttempt);

  Result<uint64_t> installed = [&]() -> Result<uint64_t> {
    auto package = read_signature_package(*client);
    if (!package) return package.error();
    if (auto pinned = fresh->snapshot.verify_targets_bytes(package->first, package->second); !pinned) {
      return pinned.error();
    }
    return apply_signed_package_with_root(std::move(package->second), &*root);
  }();
  record_rollout_observation_best_effort(
      *db_, rollout_id, targets_version,
      installed ? RolloutOutcome::ActivationSuccess : RolloutOutcome::ActivationFailure);
  return installed;
}

}  // namespace kelvanor::updater::updater
