#pragma once
// The update client: the one object through which signed signature updates are trusted,
// fetched and installed.
//
// An Updater holds exactly one trust mode, chosen by the operator:
//   - threshold-root trust: a local root bootstrap and root chain, verified into a root
//     whose targets key signs packages, with timestamp and snapshot metadata that pin the
//     package and carry a staged rollout;
//   - a pinned Ed25519 key that signs packages directly (the older, simpler mode).
// It also holds the key IDs local policy revokes and the shared signature store.
//
// Threat model: the update server and the network are untrusted. Nothing downloaded is
// used before it is parsed within its byte limit and verified: the chain from the local
// bootstrap, timestamp and snapshot under the verified root and against the versions this
// installation accepted before, the package bytes against the snapshot's pin and its
// signature against the root's targets key (or the pinned key). Plain http is allowed only
// to a loopback host, redirects are never followed, every request has a 30-second time-out.
// The local trust files are operator input: read only as regular files reached without a
// final link, within 64 KiB (bootstrap) and 2 MiB (chain). Revoked keys are refused before
// any signature work.
//
// Configuring a trust mode re-verifies the local trust material and re-activates the
// online package an earlier update persisted, so online signatures are active only under a
// trust that is configured and valid now. Under a root, the newest of the operator's chain
// and the chain an earlier update accepted (kept beside the store's state files) is used,
// so a root rotation accepted by an update survives the next start.
//
// Errors: refusals of trust configured from the environment or local files are Config;
// refusals of downloaded or persisted material are Signature; documents that do not parse
// are Parse; the HTTP client's failures are Network. Every configuring step consumes the
// Updater and returns it, or the error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "common/url.hpp"
#include "signatures/database.hpp"
#include "signatures/package.hpp"
#include "signatures/trust_root.hpp"
#include "telemetry/rollout_telemetry.hpp"

namespace kelvanor::updater::http_client {
class HttpClient;
}

namespace kelvanor::updater::updater {

namespace fs = std::filesystem;
using signatures::database::SignatureDatabase;
using signatures::package::SignedSignaturePackage;
using signatures::trust_root::RootBootstrap;
using signatures::trust_root::UpdateRootChain;
using signatures::trust_root::VerifiedUpdateRoot;

inline constexpr uint64_t kRootBootstrapFileLimit = 65'536;      // 64 KiB
inline constexpr uint64_t kRootChainFileLimit = 2'097'152;       // 2 MiB
inline constexpr uint64_t kRootChainDownloadLimit = 2'097'152;   // 2 MiB
inline constexpr uint64_t kTimestampDownloadLimit = 262'144;     // 256 KiB
inline constexpr uint64_t kSnapshotDownloadLimit = 2'097'152;    // 2 MiB
inline constexpr uint64_t kPackageDownloadLimit = 67'108'864;    // 64 MiB
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

inline constexpr std::string_view kRootChainDocument = "root-chain.json";
inline constexpr std::string_view kTimestampDocument = "timestamp.json";
inline constexpr std::string_view kSnapshotDocument = "snapshot.json";
inline constexpr std::string_view kPackageDocument = "signed-signatures.json";

using RevokedKeyIds = std::set<std::string>;

struct PinnedUpdateKey {
  std::string key_id;  // as configured, untrimmed
  std::vector<uint8_t> public_key;  // 32 bytes
};

class Updater {
 public:
  // No trust, no store, nothing revoked, version 0. The address is checked only when a
  // document address is built from it.
  explicit Updater(std::string base_url);

  Updater(Updater&&) noexcept = default;
  Updater& operator=(Updater&&) noexcept = default;

  // ---- Configuration (each step consumes the Updater) -----------------------------------
  // The comma-separated revoked key IDs; nothing when absent. Blank text, or an empty item,
  // is refused.
  Result<Updater> with_revoked_update_key_ids_csv(std::optional<std::string_view> list) &&;
  // Attaches the store and takes its online package version.
  Updater with_db(std::shared_ptr<SignatureDatabase> db) &&;
  // Pinned-key mode, then re-activation of the persisted package under that key.
  Result<Updater> with_trusted_update_key_hex(std::string_view key_id, std::string_view public_key_hex) &&;
  // Root mode from the operator's files (bootstrap read first).
  Result<Updater> with_trusted_update_root_files(const fs::path& chain_path, const fs::path& bootstrap_path,
                                                 uint64_t minimum_root_version) &&;
  // Root mode from parsed documents: verify, persist the root version, re-activate the
  // persisted package (a failure there only deactivates the online entries, with a warning).
  Result<Updater> with_trusted_update_root_chain(UpdateRootChain chain, RootBootstrap bootstrap,
                                                 uint64_t minimum_root_version) &&;
  // Every request of a run must end within `timeout` (30 s unless changed; tests shorten it).
  Updater with_request_timeout(std::chrono::milliseconds timeout) &&;

  // ---- The update run ---------------------------------------------------------------------
  // Downloads, verifies and installs; returns the number of entries installed (0 when the
  // staged rollout does not take this installation now).
  Result<uint64_t> update_signatures();
  // The absolute address of a server document below the base address.
  Result<std::string> update_url(std::string_view file_name) const;
  Result<void> ensure_key_not_revoked(std::string_view key_id) const;
  // Installs a package under `root` (else this Updater's root), or under the pinned key.
  // Sets the version on success; the package is consumed either way.
  Result<uint64_t> apply_signed_package_with_root(SignedSignaturePackage package, const VerifiedUpdateRoot* root);
  // Counts an outcome in the store's rollout telemetry; a failure is only logged.
  static void record_rollout_observation_best_effort(SignatureDatabase& db, std::string_view rollout_id,
                                                     uint64_t targets_version,
                                                     rollout_telemetry::RolloutOutcome outcome);

  // ---- What it holds --------------------------------------------------------------------
  uint64_t version() const { return current_version_; }
  const std::string& base_url() const { return base_url_; }
  const std::optional<PinnedUpdateKey>& trusted_update_key() const { return trusted_update_key_; }
  const std::optional<VerifiedUpdateRoot>& trusted_update_root() const { return trusted_update_root_; }
  const std::optional<RootBootstrap>& update_root_bootstrap() const { return update_root_bootstrap_; }
  const std::optional<std::string>& root_activation_warning() const { return root_activation_warning_; }
  const RevokedKeyIds& revoked_update_key_ids() const { return revoked_update_key_ids_; }
  uint64_t minimum_root_version() const { return minimum_root_version_; }

 private:
  struct Freshness;
  // The steps of a root-mode run.
  Result<VerifiedUpdateRoot> refresh_trusted_update_root(http_client::HttpClient& client);
  Result<Freshness> fetch_verified_freshness(http_client::HttpClient& client, const VerifiedUpdateRoot& root);
  Result<std::pair<std::string, SignedSignaturePackage>> read_signature_package(http_client::HttpClient& client);
  // The newest root that the operator's chain, or the chain an update accepted, verifies to.
  Result<VerifiedUpdateRoot> verify_newest_chain(UpdateRootChain configured, const RootBootstrap& bootstrap,
                                                 uint64_t minimum_root_version) const;
  void refresh_version();

  std::string base_url_;
  std::optional<PinnedUpdateKey> trusted_update_key_;
  std::optional<VerifiedUpdateRoot> trusted_update_root_;
  std::optional<RootBootstrap> update_root_bootstrap_;
  std::optional<std::string> root_activation_warning_;
  RevokedKeyIds revoked_update_key_ids_;
  std::shared_ptr<SignatureDatabase> db_;
  uint64_t minimum_root_version_ = 0;
  uint64_t current_version_ = 0;
  std::chrono::milliseconds request_timeout_ = kRequestTimeout;
};

// Reads an operator's file: a regular file reached without following a final link, at most
// `limit` bytes (checked before and while reading). Every refusal is Config and names
// `label` and the path.
Result<std::string> read_bounded_regular_file(const fs::path& path, uint64_t limit, std::string_view label);

// "localhost" in any letter case, an IPv4 address 127.x.y.z, or the IPv6 address ::1.
bool is_loopback_host(const common::url::Url& url);

}  // namespace kelvanor::updater::updater
