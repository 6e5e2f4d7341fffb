#pragma once
// The small state files the signature store keeps beside its store path, and the two ways
// they are read and written.
//
// Threat model: the files sit in a folder another local user or a broken tool may have
// touched. A state file is read only when it is a regular file reached without following a
// final link, and never beyond its byte cap (checked on the opened descriptor and again
// while reading), so a link, a folder, a FIFO or a huge file is refused instead of
// redirecting, blocking or exhausting the reader. Writes go through a new temporary file
// in the same folder that is flushed, renamed over the target in one step and followed by
// a flush of the folder, so a crash leaves the old or the new file whole.
//
// Errors: the readers return nothing (no file), the bytes or record, or a plain error text
// naming the path; callers raise the text as KelvanorError::Config unchanged. Writers
// return KelvanorError::Io with the operating-system error.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"
#include "signatures/package.hpp"
#include "telemetry/rollout_telemetry.hpp"

namespace kelvanor::signatures::database {

namespace fs = std::filesystem;

inline constexpr std::string_view kRootStateFile = "trusted-root.json";
inline constexpr std::string_view kMetadataStateFile = "metadata-state.json";
inline constexpr std::string_view kVerifiedUpdateFile = "verified-update.json";
inline constexpr std::string_view kLegacyUpdateStateFile = "update-state.json";
inline constexpr std::string_view kRolloutIdentityFile = "rollout-identity.json";
inline constexpr std::string_view kRolloutTelemetryFile = "rollout-telemetry.json";
inline constexpr std::string_view kAcceptedRootChainFile = "trusted-root-chain.json";

inline constexpr uint64_t kTrustStateByteLimit = 4096;
// The record holds the accepted package and a copy of its entries; a package is at most
// 64 MiB as downloaded and its compact form is never longer, so twice that plus room for
// the envelope bounds every record this store writes.
inline constexpr uint64_t kVerifiedUpdateByteLimit = 2 * 67'108'864 + 8 * 1'048'576;
inline constexpr uint64_t kLegacyUpdateStateByteLimit = 65'536;
inline constexpr uint64_t kRolloutIdentityByteLimit = 1024;
inline constexpr uint64_t kRolloutTelemetryByteLimit = 262'144;
// The same limit as a downloaded root chain.
inline constexpr uint64_t kAcceptedRootChainByteLimit = 2'097'152;
inline constexpr size_t kMaxTelemetryReleases = 8;

// Nothing (absent), the value, or an error text.
template <class T>
using StateLoad = TextResult<std::optional<T>>;

// Where state file `name` lies for a store path: inside it when the store path's last
// component has no extension (it is the store's folder), else beside it as
// "<component>.<name>" ("sigs.db" -> "sigs.db.trusted-root.json").
fs::path state_file_path(const fs::path& store_path, std::string_view name);

// Reads a regular file without following a final link and without taking more than
// `cap` bytes. `label` starts the refusals ("Trusted root state is not a bounded regular
// file: ...").
StateLoad<std::string> read_bounded_state_file(const fs::path& path, uint64_t cap, std::string_view label);

// Replaces `target` durably: temporary file ".<name>.<uuid>.tmp" in the same folder,
// flush, rename over the target, flush of the folder. The folder must exist.
Result<void> write_state_file(const fs::path& target, std::string_view bytes);

// The folder that holds `path`: its parent, or "." for a bare name.
fs::path folder_of(const fs::path& path);
// Creates `folder` and its missing parents.
Result<void> create_folder(const fs::path& folder);

// "trusted-root.json": the highest root version the updater accepted.
struct PersistedRootState {
  uint32_t schema_version = 1;
  uint64_t root_version = 0;

  bool operator==(const PersistedRootState&) const = default;
};

// "metadata-state.json": the highest accepted timestamp and snapshot versions, with the
// SHA-256 of the exact bytes accepted at each.
struct PersistedMetadataState {
  uint32_t schema_version = 1;
  uint64_t timestamp_version = 0;
  uint64_t snapshot_version = 0;
  std::optional<std::string> timestamp_sha256;
  std::optional<std::string> snapshot_sha256;

  bool operator==(const PersistedMetadataState&) const = default;
};

// "verified-update.json": the signed online package that was installed last. Records
// without a package are the older form.
struct PersistedVerifiedUpdate {
  uint32_t schema_version = 1;
  std::string key_id;
  uint64_t package_version = 0;
  std::vector<common::types::SignatureEntry> signatures;
  std::optional<package::SignedSignaturePackage> package;
};

// "update-state.json": the older record of an accepted update, only ever read.
struct PersistedUpdateState {
  uint32_t schema_version = 1;
  std::string key_id;
  uint64_t package_version = 0;
};

// "rollout-identity.json".
struct PersistedRolloutIdentity {
  uint32_t schema_version = 1;
  std::string identity_hex;  // 32 lowercase hexadecimal digits
};

// "rollout-telemetry.json": at most 8 releases, sorted by rollout ID and targets version.
struct PersistedRolloutTelemetryState {
  uint32_t schema_version = 1;
  std::vector<updater::rollout_telemetry::RolloutAggregateDocument> aggregates;
};

using RolloutIdentityBytes = std::array<uint8_t, 16>;

// "rollout-identity.json" of a store path: read bounded (1024 bytes) and checked.
StateLoad<RolloutIdentityBytes> load_rollout_identity(const fs::path& store_path);
// "rollout-telemetry.json" of a store path: read bounded (256 KiB), every release valid and
// the releases strictly ascending.
StateLoad<PersistedRolloutTelemetryState> load_rollout_telemetry_state(const fs::path& store_path);

}  // namespace kelvanor::signatures::database
