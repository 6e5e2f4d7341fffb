// The update client's trust configuration, installation and rollout outcome recording. The
// run itself (downloads and the order of checks) is in updater_run.cpp.
#include "updater/updater.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"

namespace kelvanor::updater::updater {
namespace {

namespace text = common::text;
namespace files = platform::files;

constexpr std::string_view kLogTarget = "kelvanor::updater::updater";

// Display text of an errno-style code through IoError; read_bounded_regular_file appends it to its
// Io messages.
std::string os_text(int code) { return common::error::IoError::from_errno(code).display(); }

}  // namespace

Updater::Updater(std::string base_url) : base_url_(std::move(base_url)) {}

// An absent list leaves the revoked set unchanged; a present one must not be blank, and each item
// split_list yields must be non-empty. IDs join any already held, and a repeated ID collapses in
// the std::set.
Result<Updater> Updater::with_revoked_update_key_ids_csv(std::optional<std::string_view> list) && {
  if (!list) return std::move(*this);
  if (text::is_blank(*list)) return KelvanorError::Config("Revoked update key list cannot be empty when configured");
  for (const std::string_view item : text::split_list(*list)) {
    if (item.empty()) return KelvanorError::Config("Revoked update key IDs must be non-empty comma-separated values");
    revoked_update_key_ids_.emplace(item);
  }
  // Catches a key pinned before the revocations were configured; the opposite order is checked in
  // with_trusted_update_key_hex.
  if (trusted_update_key_ && revoked_update_key_ids_.contains(trusted_update_key_->key_id)) {
    return KelvanorError::Config("The configured trusted update key is revoked");
  }
  return std::move(*this);
}

// Trust steps touch the store only when db_ is already set, so attaching it first is what lets
// them re-activate the persisted package; attached afterwards, it only sets the version.
Updater Updater::with_db(std::shared_ptr<SignatureDatabase> db) && {
  db_ = std::move(db);
  refresh_version();
  return std::move(*this);
}

Updater Updater::with_request_timeout(std::chrono::milliseconds timeout) && {
  request_timeout_ = timeout;
  return std::move(*this);
}

void Updater::refresh_version() { current_version_ = db_ ? db_->version() : 0; }

Result<Updater> Updater::with_trusted_update_key_hex(std::string_view key_id, std::string_view public_key_hex) && {
  if (trusted_update_root_) {
    return KelvanorError::Config("Configure either threshold-root trust or a legacy direct update key, not both");
  }
  const auto trimmed_id = text::trim_unicode_white_space(key_id);
  if (trimmed_id.empty()) return KelvanorError::Config("Update key ID cannot be empty");
  // The revoked set is searched with the trimmed ID, while the ID stored in trusted_update_key_
  // keeps the caller's spacing.
  if (revoked_update_key_ids_.contains(std::string(trimmed_id))) {
    return KelvanorError::Config(fmt::format("Update key '{}' is revoked by local policy", trimmed_id));
  }
  const auto hex = text::trim_unicode_white_space(public_key_hex);
  // The decode below runs only on text hex_decode_problem accepted; a refusal carries that
  // function's reason in the message.
  if (auto problem = common::digest::hex_decode_problem(hex)) {
    return KelvanorError::Config(fmt::format("Invalid Ed25519 public key encoding: {}", *problem));
  }
  auto key = common::digest::hex_decode(hex).value_or(std::vector<uint8_t>{});
  // An Ed25519 public key is 32 bytes: 64 hex digits pass, 62 digits decode to 31 bytes and are
  // refused, and an empty value_or result is refused here too.
  if (key.size() != 32) return KelvanorError::Config(fmt::format("Ed25519 public key must be {} bytes", 32));
  trusted_update_key_ = PinnedUpdateKey{std::string(key_id), std::move(key)};

  // With a store, the package an earlier run saved is re-activated under this key and any failure
  // aborts configuration, unlike root mode, which only deactivates; the version is then re-read.
  if (db_) {
    auto activated = db_->activate_persisted_signed_update(trusted_update_key_->key_id, trusted_update_key_->public_key);
    if (!activated) return activated.error();
    refresh_version();
  }
  return std::move(*this);
}

Result<Updater> Updater::with_trusted_update_root_files(const fs::path& chain_path, const fs::path& bootstrap_path,
                                                        uint64_t minimum_root_version) && {
  // Both files are read within their limits before either is parsed, so read failures are Config
  // and parse failures Parse; the parsed pair then takes the same path as documents configured
  // directly.
  auto bootstrap_bytes = read_bounded_regular_file(bootstrap_path, kRootBootstrapFileLimit, "update root bootstrap");
  if (!bootstrap_bytes) return bootstrap_bytes.error();
  auto chain_bytes = read_bounded_regular_file(chain_path, kRootChainFileLimit, "update root chain");
  if (!chain_bytes) return chain_bytes.error();
  auto bootstrap = signatures::trust_root::read_root_bootstrap(*bootstrap_bytes);
  if (!bootstrap) {
    return KelvanorError::Parse(fmt::format("Invalid update root bootstrap: {}", bootstrap.error().to_string()));
  }
  auto chain = signatures::trust_root::read_root_chain(*chain_bytes);
  if (!chain) return KelvanorError::Parse(fmt::format("Invalid update root chain: {}", chain.error().to_string()));
  return std::move(*this).with_trusted_update_root_chain(std::move(*chain), std::move(*bootstrap),
                                                         minimum_root_version);
}

Result<VerifiedUpdateRoot> Updater::verify_newest_chain(UpdateRootChain configured, const RootBootstrap& bootstrap,
                                                        uint64_t minimum_root_version) const {
  const auto now = common::clock::system_clock()();
  auto from_configured = std::move(configured).verify(bootstrap, now, minimum_root_version);
  if (!db_) return from_configured;

  // The chain an earlier update accepted may lead past the operator's file (a root
  // rotation the file does not know yet). It is held to exactly the same checks.
  auto kept = SignatureDatabase::load_accepted_root_chain(db_->db_path());
  // A successful load with nothing stored means no earlier update kept a chain; the operator's
  // result stands as it is, error or not.
  if (kept && !*kept) return from_configured;
  // Every failure of the kept chain, in loading, parsing or verifying, is logged and falls back to
  // the configured result, so a damaged kept file never replaces it.
  const auto ignore = [&](std::string_view why) {
    common::log::warn(kLogTarget, "Ignoring the update root chain kept from an earlier update: {}", why);
    return from_configured;
  };
  if (!kept) return ignore(kept.error());
  auto chain = signatures::trust_root::read_root_chain(**kept);
  if (!chain) return ignore(chain.error().to_string());
  auto from_kept = std::move(*chain).verify(bootstrap, now, minimum_root_version);
  if (!from_kept) return ignore(from_kept.error().display());
  // The kept chain wins when the configured one fails or when it verifies to a strictly higher
  // root version: configured 3 and kept 5 give 5, a tie at 4 keeps the configured root, and a
  // configured failure with kept 5 gives 5.
  if (!from_configured || from_kept->version() > from_configured->version()) return from_kept;
  return from_configured;
}

Result<Updater> Updater::with_trusted_update_root_chain(UpdateRootChain chain, RootBootstrap bootstrap,
                                                        uint64_t minimum_root_version) && {
  if (trusted_update_key_) {
    return KelvanorError::Config("Configure either threshold-root trust or a legacy direct update key, not both");
  }
  // The floor is the larger of the caller's minimum and the root version the store recorded:
  // minimum 2 with stored 4 gives 4, so a chain that verifies only to 3 is refused.
  uint64_t effective_minimum = minimum_root_version;
  if (db_) {
    auto persisted = SignatureDatabase::load_root_state(db_->db_path());
    if (!persisted) return KelvanorError::Config(std::move(persisted.error()));
    if (*persisted && (*persisted)->root_version > effective_minimum) effective_minimum = (*persisted)->root_version;
  }
  auto root = verify_newest_chain(std::move(chain), bootstrap, effective_minimum);
  if (!root) return root.error();

  if (db_) {
    // The accepted root version is recorded before activation, so it remains the floor for later
    // starts even if activation then fails.
    if (auto persisted = db_->persist_trusted_root_version(root->version()); !persisted) return persisted.error();
    auto activated = db_->activate_persisted_root_authorized_update(*root, revoked_update_key_ids_);
    // Activation failure does not fail configuration: the reason is logged, kept for
    // root_activation_warning(), and the online entries are deactivated; only a failed
    // deactivation returns an error.
    if (!activated) {
      const std::string why = activated.error().display();
      common::log::warn(kLogTarget, "Saved online signatures remain inactive under root version {}: {}",
                        root->version(), why);
      root_activation_warning_ = why;
      if (auto removed = db_->deactivate_online_update(); !removed) return removed.error();
    }
    refresh_version();
  }
  update_root_bootstrap_ = std::move(bootstrap);
  // The caller's minimum is stored, not the raised floor; the run takes the larger of it and the
  // stored root version again.
  minimum_root_version_ = minimum_root_version;
  trusted_update_root_ = std::move(*root);
  return std::move(*this);
}

Result<void> Updater::ensure_key_not_revoked(std::string_view key_id) const {
  if (revoked_update_key_ids_.contains(std::string(key_id))) {
    return KelvanorError::Signature(fmt::format("Update key '{}' is revoked by local policy", key_id));
  }
  return ok();
}

Result<uint64_t> Updater::apply_signed_package_with_root(SignedSignaturePackage package,
                                                         const VerifiedUpdateRoot* root) {
  if (!db_) return KelvanorError::Config("No signature database configured");
  // An explicit root, as the run passes after refreshing, takes precedence; nullptr falls back to
  // the configured root, and only without one is the pinned key used.
  if (!root && trusted_update_root_) root = &*trusted_update_root_;
  Result<uint64_t> installed = 0;
  if (root) {
    // Revocation is checked before any signature work: under a root with the ID the package names,
    // in pinned mode with the pinned ID.
    if (auto allowed = ensure_key_not_revoked(package.key_id()); !allowed) return allowed.error();
    if (auto verified = root->verify_targets_package(package); !verified) return verified.error();
    installed = db_->install_root_authorized_update(package, *root);
  } else {
    if (!trusted_update_key_) return KelvanorError::Config("No update trust configuration is active");
    const auto& pinned = *trusted_update_key_;
    if (auto allowed = ensure_key_not_revoked(pinned.key_id); !allowed) return allowed.error();
    if (auto verified = package.verify_with_key_bytes(pinned.key_id, pinned.public_key); !verified) {
      return verified.error();
    }
    installed = db_->install_signed_update(package, pinned.key_id, pinned.public_key);
  }
  if (installed) current_version_ = package.version();
  return installed;
}

void Updater::record_rollout_observation_best_effort(SignatureDatabase& db, std::string_view rollout_id,
                                                     uint64_t targets_version,
                                                     rollout_telemetry::RolloutOutcome outcome) {
  if (auto recorded = db.record_rollout_observation(rollout_id, targets_version, outcome); !recorded) {
    // The error's own text may name local paths; the warning says only what was lost.
    common::log::warn(kLogTarget, "Could not record local aggregate rollout observation");
  }
}

Result<std::string> read_bounded_regular_file(const fs::path& path, uint64_t limit, std::string_view label) {
  auto bytes = files::read_regular_file(path, limit);
  if (bytes) return std::move(*bytes);
  const auto& failure = bytes.error();
  const std::string shown = platform::utf8::path_to_utf8_lossy(path);
  using Reason = files::ReadFailure::Reason;
  using Step = files::ReadStep;
  const auto unfit = [&] {
    return KelvanorError::Config(fmt::format("{} must be a regular file no larger than {} bytes: {}", label, limit, shown));
  };
  switch (failure.reason) {
    case Reason::NotRegular: return unfit();
    case Reason::TooLarge:
      // Only a file that grew while it was read gets past the size checks on its metadata.
      if (failure.step == Step::Read) {
        return KelvanorError::Config(fmt::format("{} exceeds the {} byte limit: {}", label, limit, shown));
      }
      // A TooLarge found from metadata, before any read, gets the same wording as a file that is
      // not regular.
      return unfit();
    case Reason::Io: break;
  }
  // Only Io failures reach here; the message names the step that failed, and the Read step falls
  // through to the final Cannot read line.
  switch (failure.step) {
    case Step::InspectPath:
    case Step::Open:
      return KelvanorError::Config(fmt::format("Cannot open {} {}: {}", label, shown, os_text(failure.os_error)));
    case Step::InspectHandle:
      return KelvanorError::Config(fmt::format("Cannot inspect {} {}: {}", label, shown, os_text(failure.os_error)));
    case Step::Read: break;
  }
  return KelvanorError::Config(fmt::format("Cannot read {} {}: {}", label, shown, os_text(failure.os_error)));
}

}  // namespace kelvanor::updater::updater
