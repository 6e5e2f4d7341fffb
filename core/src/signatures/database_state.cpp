/*
 * Persists and restores the store's trust and update state as small JSON files placed beside the
 * store: the trusted root version, the timestamp and snapshot versions with optional digests, the
 * accepted root chain bytes, and the verified-update record, with an older update-state file as
 * fallback. Every read goes through read_bounded_state_file, which caps the size, turns a missing
 * file into none and other failures into texts naming the path; the loaders then parse the text
 * and check schema 1 and value ranges. The persist methods take update_lock_, reload the current
 * record, refuse rollbacks and skip writes that would change nothing. restore_update_state prefers
 * the verified-update record, falls back to the older file, and turns any load failure into an
 * untrusted state that carries the reason.
 */
#include "signatures/database_state.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "base/text.hpp"
#include "common/types_json.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"
#include "signatures/database.hpp"
#include "signatures/trust_root.hpp"
#include "signatures/package_json.hpp"

namespace kelvanor::common::json {

// Both fields are required here; load_root_state then checks their values.
template <>
struct Record<signatures::database::PersistedRootState> {
  using T = signatures::database::PersistedRootState;
  static constexpr std::string_view name = "PersistedRootState";
  static constexpr auto fields =
      std::tuple{required("schema_version", &T::schema_version), required("root_version", &T::root_version)};
};

// A digest that is none is left out, never written as null.
template <>
struct Record<signatures::database::PersistedMetadataState> {
  using T = signatures::database::PersistedMetadataState;
  static constexpr std::string_view name = "PersistedMetadataState";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version), required("timestamp_version", &T::timestamp_version),
      required("snapshot_version", &T::snapshot_version),
      optional("timestamp_sha256", &T::timestamp_sha256).omit_if_none(),
      optional("snapshot_sha256", &T::snapshot_sha256).omit_if_none()};
};

// Keys that are none of the five are skipped; a record without a package leaves it out.
template <>
struct Record<signatures::database::PersistedVerifiedUpdate> {
  using T = signatures::database::PersistedVerifiedUpdate;
  static constexpr std::string_view name = "PersistedVerifiedUpdate";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version), required("key_id", &T::key_id),
      required("package_version", &T::package_version), required("signatures", &T::signatures),
      optional("package", &T::package).omit_if_none()};
};

// Of the older update state only schema, key and version are read; other keys are skipped.
template <>
struct Record<signatures::database::PersistedUpdateState> {
  using T = signatures::database::PersistedUpdateState;
  static constexpr std::string_view name = "PersistedUpdateState";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields = std::tuple{required("schema_version", &T::schema_version),
                                            required("key_id", &T::key_id),
                                            required("package_version", &T::package_version)};
};

}  // namespace kelvanor::common::json

namespace kelvanor::signatures::database {
namespace {

namespace files = platform::files;

// Turns an errno value into readable text for messages.
std::string os_text(int code) { return common::error::IoError::from_errno(code).display(); }
std::string shown(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

// Location of the older update-state file, read only by load_update_state.
fs::path legacy_update_state_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kLegacyUpdateStateFile);
}

// Reads a state file whole and parses it as T; the texts name the path.
template <class T>
StateLoad<T> load_record(const fs::path& path, uint64_t cap, std::string_view label) {
  auto bytes = read_bounded_state_file(path, cap, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A missing file is none, not an error; schema and range checks are left to the callers.
  if (!*bytes) return std::nullopt;
  auto record = common::json::from_text<T>(**bytes);
  if (!record) return std::unexpected(fmt::format("Cannot parse {}: {}", shown(path), record.error().to_string()));
  return std::move(*record);
}

// The verified-update record and the older update state hold a whole text: bytes that are
// not UTF-8 are a read failure, as they would be for any text file.
template <class T>
StateLoad<T> load_text_record(const fs::path& path, uint64_t cap, std::string_view label) {
  auto bytes = read_bounded_state_file(path, cap, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  if (auto invalid = platform::utf8::validate(**bytes)) {
    return std::unexpected(fmt::format("Cannot read {}: {}", shown(path), invalid->message()));
  }
  auto record = common::json::from_text<T>(**bytes);
  if (!record) return std::unexpected(fmt::format("Cannot parse {}: {}", shown(path), record.error().to_string()));
  return std::move(*record);
}

// Writes a compact record through the durable replacement, creating its folder first.
template <class T>
Result<void> persist_record(const fs::path& target, const T& record, std::string_view what) {
  if (auto made = create_folder(folder_of(target)); !made) return made;
  auto bytes = common::json::to_compact(record);
  if (!bytes) return KelvanorError::Config(fmt::format("Cannot serialize {}: {}", what, bytes.error().message()));
  return write_state_file(target, *bytes);
}

}  // namespace

// Places a state file beside the store: a store name with a dot after its first character counts
// as a file, so "/var/db/sigs.db" with name N gives "/var/db/sigs.db.N", while "/var/db/sigs",
// ".hidden", ".." or a path ending in a slash (empty name) count as folders, giving "<store>/N".
fs::path state_file_path(const fs::path& store_path, std::string_view name) {
  const std::string component = store_path.filename().native();
  const bool has_extension = component != ".." && component.find('.', 1) != std::string::npos;
  if (!has_extension) return store_path / name;
  return store_path.parent_path() / (platform::utf8::to_lossy(component) + "." + std::string(name));
}

fs::path SignatureDatabase::root_state_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kRootStateFile);
}
fs::path SignatureDatabase::metadata_state_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kMetadataStateFile);
}
fs::path SignatureDatabase::verified_update_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kVerifiedUpdateFile);
}
fs::path SignatureDatabase::rollout_identity_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kRolloutIdentityFile);
}
fs::path SignatureDatabase::rollout_telemetry_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kRolloutTelemetryFile);
}
fs::path SignatureDatabase::accepted_root_chain_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kAcceptedRootChainFile);
}

// Reads at most cap bytes of a regular file; a missing file is none, and every other failure
// becomes a text naming the label or the path.
StateLoad<std::string> read_bounded_state_file(const fs::path& path, uint64_t cap, std::string_view label) {
  auto bytes = files::read_regular_file(path, cap);
  if (bytes) return std::move(*bytes);
  const auto& failure = bytes.error();
  if (failure.not_found()) return std::nullopt;
  const std::string shown = platform::utf8::path_to_utf8_lossy(path);
  using Reason = files::ReadFailure::Reason;
  using Step = files::ReadStep;
  // Unfit files are reported by reason first; only I/O failures go on to be described by the step
  // at which they failed.
  switch (failure.reason) {
    case Reason::NotRegular: return std::unexpected(fmt::format("{} is not a bounded regular file: {}", label, shown));
    case Reason::TooLarge:
      // A size seen before reading is refused like any other unfit file; only a file that
      // grew while it was read is reported as too large.
      if (failure.step == Step::Read) return std::unexpected(fmt::format("{} is too large: {}", label, shown));
      return std::unexpected(fmt::format("{} is not a bounded regular file: {}", label, shown));
    case Reason::Io: break;
  }
  switch (failure.step) {
    case Step::InspectPath:
    case Step::Open: return std::unexpected(fmt::format("Cannot open {}: {}", shown, os_text(failure.os_error)));
    case Step::InspectHandle:
      return std::unexpected(fmt::format("Cannot inspect {}: {}", shown, os_text(failure.os_error)));
    case Step::Read: break;
  }
  return std::unexpected(fmt::format("Cannot read {}: {}", shown, os_text(failure.os_error)));
}

// Every state write in this file goes through this one durable replacement.
Result<void> write_state_file(const fs::path& target, std::string_view bytes) {
  return files::durable_replace(target, bytes);
}

// A bare file name has an empty parent, which becomes "." so that folder creation and syncing act
// on the current folder: "state.json" gives ".".
fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Result<void> create_folder(const fs::path& folder) { return platform::files::create_directories(folder); }

// ---- Trust state ----------------------------------------------------------------------------

StateLoad<PersistedRootState> SignatureDatabase::load_root_state(const fs::path& db_path) {
  // Schema other than 1 and root version 0 are rejected, since 0 is how trusted_root_version
  // reports that no root is trusted.
  const fs::path path = root_state_path_for(db_path);
  auto record = load_record<PersistedRootState>(path, kTrustStateByteLimit, "Trusted root state");
  if (record && *record && ((*record)->schema_version != 1 || (*record)->root_version == 0)) {
    return std::unexpected(fmt::format("Unsupported trusted root state in {}", shown(path)));
  }
  return record;
}

// Both versions must be positive and each digest absent or 64 lowercase hex characters, the form
// persist_trusted_metadata_state compares.
StateLoad<PersistedMetadataState> SignatureDatabase::load_metadata_state(const fs::path& db_path) {
  const fs::path path = metadata_state_path_for(db_path);
  auto record = load_record<PersistedMetadataState>(path, kTrustStateByteLimit, "Update metadata state");
  if (!record || !*record) return record;
  const auto& r = **record;
  const auto digest_ok = [](const std::optional<std::string>& d) { return !d || common::digest::is_lower_hex(*d, 64); };
  if (r.schema_version != 1 || r.timestamp_version == 0 || r.snapshot_version == 0 || !digest_ok(r.timestamp_sha256) ||
      !digest_ok(r.snapshot_sha256)) {
    return std::unexpected(fmt::format("Unsupported update metadata state in {}", shown(path)));
  }
  return record;
}

Result<uint64_t> SignatureDatabase::trusted_root_version() const {
  auto loaded = load_root_state(db_path_);
  if (!loaded) return KelvanorError::Config(std::move(loaded.error()));
  return *loaded ? (*loaded)->root_version : 0;
}

Result<std::pair<uint64_t, uint64_t>> SignatureDatabase::trusted_metadata_versions() const {
  auto loaded = load_metadata_state(db_path_);
  if (!loaded) return KelvanorError::Config(std::move(loaded.error()));
  if (!*loaded) return std::pair<uint64_t, uint64_t>{0, 0};
  return std::pair{(*loaded)->timestamp_version, (*loaded)->snapshot_version};
}

// Raises the persisted root version monotonically: with 3 stored, 2 is refused, 3 returns without
// writing, 4 is written. A state file that fails to load blocks the write.
Result<void> SignatureDatabase::persist_trusted_root_version(uint64_t version) {
  if (version == 0) return KelvanorError::Config("Trusted root version must be positive");
  std::lock_guard lock(update_lock_);
  auto loaded = load_root_state(db_path_);
  if (!loaded) return KelvanorError::Config(std::move(loaded.error()));
  const uint64_t current = *loaded ? (*loaded)->root_version : 0;
  if (version < current) {
    return KelvanorError::Signature(
        fmt::format("Refusing root rollback from persisted version {} to {}", current, version));
  }
  if (version == current) return ok();
  return persist_record(root_state_path_for(db_path_), PersistedRootState{1, version}, "trusted root state");
}

// Advances the timestamp and snapshot versions independently, refusing a lower version and, at an
// unchanged version, a digest that differs from the stored one; a digest missing on either side
// skips that comparison.
Result<void> SignatureDatabase::persist_trusted_metadata_state(uint64_t timestamp_version, uint64_t snapshot_version,
                                                               std::optional<std::string> timestamp_sha256,
                                                               std::optional<std::string> snapshot_sha256) {
  if (timestamp_version == 0 || snapshot_version == 0) {
    return KelvanorError::Config("Trusted timestamp and snapshot versions must be positive");
  }
  std::lock_guard lock(update_lock_);
  auto loaded = load_metadata_state(db_path_);
  if (!loaded) return KelvanorError::Config(std::move(loaded.error()));
  const auto& current = *loaded;
  if (current) {
    if (timestamp_version < current->timestamp_version || snapshot_version < current->snapshot_version) {
      return KelvanorError::Signature(fmt::format("Refusing metadata rollback from timestamp/snapshot {}/{} to {}/{}",
                                                  current->timestamp_version, current->snapshot_version,
                                                  timestamp_version, snapshot_version));
    }
    if (timestamp_version == current->timestamp_version && current->timestamp_sha256 && timestamp_sha256 &&
        *current->timestamp_sha256 != *timestamp_sha256) {
      return KelvanorError::Signature("Refusing different timestamp bytes with an already accepted version");
    }
    if (snapshot_version == current->snapshot_version && current->snapshot_sha256 && snapshot_sha256 &&
        *current->snapshot_sha256 != *snapshot_sha256) {
      return KelvanorError::Signature("Refusing different snapshot bytes with an already accepted version");
    }
  }
  // A digest given now wins; otherwise the stored one stays with its unchanged version.
  const auto kept = [&](std::optional<std::string> given, uint64_t version, uint64_t stored_version,
                        const std::optional<std::string>& stored) -> std::optional<std::string> {
    if (given) return given;
    if (current && version == stored_version) return stored;
    // A new version given without a digest drops the old one, which described other bytes: with
    // timestamp 5 stored with digest A, a call for 6 without a digest stores none, while a call
    // for 5 without one keeps A.
    return std::nullopt;
  };
  PersistedMetadataState next{1, timestamp_version, snapshot_version,
                              kept(std::move(timestamp_sha256), timestamp_version,
                                   current ? current->timestamp_version : 0,
                                   current ? current->timestamp_sha256 : std::nullopt),
                              kept(std::move(snapshot_sha256), snapshot_version, current ? current->snapshot_version : 0,
                                   current ? current->snapshot_sha256 : std::nullopt)};
  // An unchanged record is not rewritten.
  if (current && next == *current) return ok();
  return persist_record(metadata_state_path_for(db_path_), next, "update metadata state");
}

// Records digests of the metadata bytes, so other bytes presented later under the same versions
// are refused.
Result<void> SignatureDatabase::persist_trusted_metadata_artifacts(uint64_t timestamp_version,
                                                                   std::string_view timestamp_bytes,
                                                                   uint64_t snapshot_version,
                                                                   std::string_view snapshot_bytes) {
  if (timestamp_bytes.empty() || snapshot_bytes.empty()) {
    return KelvanorError::Config("Trusted update metadata artifacts must not be empty");
  }
  return persist_trusted_metadata_state(timestamp_version, snapshot_version, common::digest::sha256_hex(timestamp_bytes),
                                        common::digest::sha256_hex(snapshot_bytes));
}

// Without digests, the stored ones are kept for any version that stays the same.
Result<void> SignatureDatabase::persist_trusted_metadata_versions(uint64_t timestamp_version,
                                                                  uint64_t snapshot_version) {
  return persist_trusted_metadata_state(timestamp_version, snapshot_version, std::nullopt, std::nullopt);
}

// ---- Accepted root chain -------------------------------------------------------------------

StateLoad<std::string> SignatureDatabase::load_accepted_root_chain(const fs::path& db_path) {
  // Returns the raw chain bytes without parsing them; a missing file is none.
  return read_bounded_state_file(accepted_root_chain_path_for(db_path), kAcceptedRootChainByteLimit,
                                 "Accepted update root chain");
}

// Stores a newly verified root chain unless the kept one already reaches a higher root version or
// is byte-identical; a kept chain ending at the same version with other bytes is replaced.
Result<void> SignatureDatabase::persist_accepted_root_chain(std::string_view chain_bytes, uint64_t root_version) {
  if (chain_bytes.empty() || chain_bytes.size() > kAcceptedRootChainByteLimit) {
    return KelvanorError::Config("Accepted update root chain must hold between 1 and 2097152 bytes");
  }
  std::lock_guard lock(update_lock_);
  const fs::path path = accepted_root_chain_path_for(db_path_);
  // A kept chain that leads further stays; one that cannot be read or parsed is replaced,
  // since the new chain has just been verified.
  if (auto kept = load_accepted_root_chain(db_path_); kept && *kept) {
    if (auto chain = trust_root::read_root_chain(**kept); chain && !chain->roots.empty()) {
      if (chain->roots.back().payload.version > root_version) return ok();
      if (**kept == chain_bytes) return ok();
    }
  }
  if (auto made = create_folder(folder_of(path)); !made) return made;
  return write_state_file(path, chain_bytes);
}

// ---- Verified-update record ---------------------------------------------------------------

StateLoad<SignatureDatabase::PersistedUpdate> SignatureDatabase::load_verified_update(const fs::path& db_path) {
  // Checks schema 1, a non-blank key ID and that any embedded package names the record's key and
  // version; the result pairs an update state without load error with the package, which is none
  // for an older unsigned record.
  const fs::path path = verified_update_path_for(db_path);
  auto loaded = load_text_record<PersistedVerifiedUpdate>(path, kVerifiedUpdateByteLimit, "Verified update record");
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::nullopt;
  auto& record = **loaded;
  if (record.schema_version != 1) {
    return std::unexpected(fmt::format("Unsupported verified-update schema {} in {}", record.schema_version, shown(path)));
  }
  if (common::text::is_blank(record.key_id)) return std::unexpected(fmt::format("Empty update key ID in {}", shown(path)));
  if (record.package &&
      (record.package->key_id() != record.key_id || record.package->version() != record.package_version)) {
    return std::unexpected(fmt::format("Signed package metadata does not match {}", shown(path)));
  }
  UpdateState state{record.key_id, std::nullopt, record.package_version};
  return PersistedUpdate{std::move(state), std::move(record.package)};
}

// Reads the older update-state file; a missing file gives UpdateState{} rather than none, which
// restore_update_state then returns as is.
TextResult<UpdateState> SignatureDatabase::load_update_state(const fs::path& db_path) {
  const fs::path path = legacy_update_state_path_for(db_path);
  auto loaded = load_text_record<PersistedUpdateState>(path, kLegacyUpdateStateByteLimit, "Update state record");
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return UpdateState{};
  const auto& record = **loaded;
  if (record.schema_version != 1) {
    return std::unexpected(fmt::format("Unsupported update-state schema {} in {}", record.schema_version, shown(path)));
  }
  if (common::text::is_blank(record.key_id)) return std::unexpected(fmt::format("Empty update key ID in {}", shown(path)));
  return UpdateState{record.key_id, std::nullopt, record.package_version};
}

Result<void> SignatureDatabase::write_verified_update(const fs::path& db_path, const PersistedVerifiedUpdate& record) {
  return persist_record(verified_update_path_for(db_path), record, "verified update");
}

// Builds the update state at start-up from the verified-update record, falling back to the older
// file; any load failure yields no key, version 0 and the reason as load_error, which makes
// install_verified_update and activate_persisted_verified_update refuse to proceed.
UpdateState SignatureDatabase::restore_update_state(const fs::path& db_path) {
  const auto untrusted = [](std::string why) { return UpdateState{std::nullopt, std::move(why), 0}; };
  auto verified = load_verified_update(db_path);
  if (!verified) return untrusted(std::move(verified.error()));
  // The package itself is activated later, after it has been verified again.
  if (*verified) return std::move((*verified)->first);
  auto legacy = load_update_state(db_path);
  if (!legacy) return untrusted(std::move(legacy.error()));
  return std::move(*legacy);
}

}  // namespace kelvanor::signatures::database
