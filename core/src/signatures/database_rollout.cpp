// The staged-rollout state of the signature store: the installation's rollout identity and
// the local outcome aggregates of at most eight releases.
#include <algorithm>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"
#include "signatures/database.hpp"
#include "signatures/database_state.hpp"
#include "telemetry/rollout_telemetry_json.hpp"

namespace kelvanor::common::json {

// Maps the identity record to JSON with both fields required; the values are checked in
// load_rollout_identity.
template <>
struct Record<signatures::database::PersistedRolloutIdentity> {
  using T = signatures::database::PersistedRolloutIdentity;
  static constexpr std::string_view name = "PersistedRolloutIdentity";
  static constexpr auto fields =
      std::tuple{required("schema_version", &T::schema_version), required("identity_hex", &T::identity_hex)};
};

// The telemetry state's JSON form; aggregates is the sorted list of per-release documents.
template <>
struct Record<signatures::database::PersistedRolloutTelemetryState> {
  using T = signatures::database::PersistedRolloutTelemetryState;
  static constexpr std::string_view name = "PersistedRolloutTelemetryState";
  static constexpr auto fields =
      std::tuple{required("schema_version", &T::schema_version), required("aggregates", &T::aggregates)};
};

}  // namespace kelvanor::common::json

namespace kelvanor::signatures::database {
namespace {

namespace files = platform::files;
namespace telemetry = updater::rollout_telemetry;
using telemetry::RolloutAggregateDocument;

// Paths in messages are converted lossily, so a path that is not UTF-8 can still be shown.
std::string shown(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

// Releases are ordered by rollout ID (bytes) and then targets version.
bool release_before(const RolloutAggregateDocument& a, const RolloutAggregateDocument& b) {
  // The order is strict, so two equal releases fail the neighbour checks below, which is how
  // uniqueness is enforced along with sorting.
  if (a.rollout_id != b.rollout_id) return a.rollout_id < b.rollout_id;
  return a.targets_version < b.targets_version;
}

// Start of the newest window, 0 for a document without windows.
uint64_t newest_window_start(const RolloutAggregateDocument& d) {
  return d.windows.empty() ? 0 : d.windows.back().start_unix_seconds;
}

// Creates the identity file so that an existing one is never overwritten: the content goes
// into a flushed temporary file first, which is then hard-linked to the final name. Returns
// false when another writer's file already stands there.
Result<bool> create_identity_file(const fs::path& path, std::string_view content) {
  const fs::path folder = folder_of(path);
  if (auto made = create_folder(folder); !made) return made.error();
  // The temporary name carries a fresh UUID so concurrent creators never share a temporary file;
  // create_new fails rather than open one that exists.
  const fs::path temp = files::replace_temp_path(path, platform::uuid::new_v4().to_string());

  auto fd = files::create_new(temp);
  if (!fd) return fd.error();
  // Whatever happens below, the temporary name does not outlive this call.
  struct RemoveTemp {
    const fs::path& temp;
    ~RemoveTemp() { (void)files::remove_file(temp); }
  } remove_temp{temp};

  if (auto r = files::write_all(fd->get(), content); !r) return r.error();
  // The data is synced and the handle closed before linking, so the final name never appears with
  // partial content.
  if (auto r = files::sync_fd(fd->get()); !r) return r.error();
  if (auto r = fd->close(); !r) return r.error();
  if (auto linked = files::link_no_replace(temp, path); !linked) {
    if (files::is_already_exists(linked.error())) return false;
    return linked.error();
  }
  if (auto r = files::remove_file(temp); !r) return r.error();
  // Syncing the folder makes the new link itself durable.
  if (auto r = files::sync_directory(folder); !r) return r.error();
  return true;
}

// Applies the same rules as load_rollout_telemetry_state, so a written file is one the loader
// accepts: schema 1, at most kMaxTelemetryReleases releases, each valid, strictly ascending by
// release_before.
Result<void> check_before_write(const PersistedRolloutTelemetryState& state) {
  if (state.schema_version != 1 || state.aggregates.size() > kMaxTelemetryReleases) {
    return KelvanorError::Config("Malformed rollout telemetry state");
  }
  for (size_t i = 0; i < state.aggregates.size(); ++i) {
    if (auto valid = state.aggregates[i].validate(); !valid) return valid;
    if (i > 0 && !release_before(state.aggregates[i - 1], state.aggregates[i])) {
      return KelvanorError::Config("Rollout telemetry releases must be unique and sorted");
    }
  }
  return ok();
}

}  // namespace

// Returns none when the file is missing; otherwise the record must be schema 1 with 32 lowercase
// hex characters, that is 16 bytes, before it is decoded.
StateLoad<RolloutIdentityBytes> load_rollout_identity(const fs::path& store_path) {
  const fs::path path = SignatureDatabase::rollout_identity_path_for(store_path);
  auto bytes = read_bounded_state_file(path, kRolloutIdentityByteLimit, "Rollout identity");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  auto record = common::json::from_text<PersistedRolloutIdentity>(**bytes);
  if (!record) return std::unexpected(fmt::format("Cannot parse {}: {}", shown(path), record.error().to_string()));
  if (record->schema_version != 1 || !common::digest::is_lower_hex(record->identity_hex, 32)) {
    return std::unexpected(fmt::format("Unsupported rollout identity in {}", shown(path)));
  }
  const auto decoded = common::digest::hex_decode(record->identity_hex).value_or(std::vector<uint8_t>(16));
  RolloutIdentityBytes identity{};
  std::copy(decoded.begin(), decoded.end(), identity.begin());
  return identity;
}

// Loads the telemetry state under the same rules as check_before_write, reporting an invalid
// aggregate only as unsupported, without its own message.
StateLoad<PersistedRolloutTelemetryState> load_rollout_telemetry_state(const fs::path& store_path) {
  const fs::path path = SignatureDatabase::rollout_telemetry_path_for(store_path);
  auto bytes = read_bounded_state_file(path, kRolloutTelemetryByteLimit, "Rollout telemetry state");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  auto state = common::json::from_text<PersistedRolloutTelemetryState>(**bytes);
  if (!state) return std::unexpected(fmt::format("Cannot parse {}: {}", shown(path), state.error().to_string()));
  const auto unsupported = [&] { return std::unexpected(fmt::format("Unsupported rollout telemetry state in {}", shown(path))); };
  if (state->schema_version != 1 || state->aggregates.size() > kMaxTelemetryReleases) return unsupported();
  for (size_t i = 0; i < state->aggregates.size(); ++i) {
    if (!state->aggregates[i].validate()) return unsupported();
    if (i > 0 && !release_before(state->aggregates[i - 1], state->aggregates[i])) {
      return std::unexpected(fmt::format("Rollout telemetry releases are not unique and sorted in {}", shown(path)));
    }
  }
  return std::move(*state);
}

// Returns the installation's identity, creating it on first use; update_lock_ serializes callers
// within this process, and create_identity_file settles races between processes.
Result<SignatureDatabase::RolloutIdentity> SignatureDatabase::rollout_identity() {
  std::lock_guard lock(update_lock_);
  auto loaded = load_rollout_identity(db_path_);
  if (!loaded) return KelvanorError::Config(std::move(loaded.error()));
  if (*loaded) return **loaded;

  const auto uuid = platform::uuid::new_v4();
  auto content = common::json::to_compact(PersistedRolloutIdentity{1, uuid.to_simple()});
  if (!content) {
    return KelvanorError::Config(fmt::format("Cannot serialize rollout identity: {}", content.error().message()));
  }
  const fs::path path = rollout_identity_path_for(db_path_);
  auto created = create_identity_file(path, *content);
  if (!created) return created.error();
  // The winner returns the identity it generated without reading the file back.
  if (*created) return uuid.bytes;

  // Another process won the race: its identity is the installation's.
  auto again = load_rollout_identity(db_path_);
  if (!again) return KelvanorError::Config(std::move(again.error()));
  if (!*again) return KelvanorError::Config("Concurrent rollout identity creation produced no identity");
  return **again;
}

// Records one outcome for a release in a read-modify-write of the telemetry file under
// update_lock_; a missing file starts from an empty state, while a file that fails to load is an
// error and is left untouched.
Result<void> SignatureDatabase::record_rollout_observation(std::string_view rollout_id, uint64_t targets_version,
                                                           telemetry::RolloutOutcome outcome,
                                                           const common::clock::Clock& clock) {
  std::lock_guard lock(update_lock_);
  auto loaded = load_rollout_telemetry_state(db_path_);
  if (!loaded) return KelvanorError::Config(std::move(loaded.error()));
  PersistedRolloutTelemetryState state = loaded->value_or(PersistedRolloutTelemetryState{});

  const auto now = clock().unix_secs();
  if (!now) return KelvanorError::Config("System clock predates Unix epoch");

  auto& releases = state.aggregates;
  auto release = std::find_if(releases.begin(), releases.end(), [&](const RolloutAggregateDocument& d) {
    return d.rollout_id == rollout_id && d.targets_version == targets_version;
  });
  // A new release may need room: with kMaxTelemetryReleases already stored, the release whose
  // newest window began earliest is evicted, and one without windows counts as 0, so it goes
  // first.
  if (release == releases.end()) {
    if (releases.size() >= kMaxTelemetryReleases) {
      // min_element keeps the earlier of equal keys, as eviction must.
      releases.erase(std::min_element(releases.begin(), releases.end(), [](const auto& a, const auto& b) {
        return newest_window_start(a) < newest_window_start(b);
      }));
    }
    // Appended at the end; the stable_sort below restores the order.
    releases.push_back(RolloutAggregateDocument::make(std::string(rollout_id), targets_version, {}));
    release = std::prev(releases.end());
  }
  // If counting fails, nothing is written, so an eviction above stays in memory only.
  if (auto counted = telemetry::record_observation(release->windows, rollout_id, targets_version, *now, outcome);
      !counted) {
    return counted;
  }
  std::stable_sort(releases.begin(), releases.end(), release_before);
  if (auto checked = check_before_write(state); !checked) return checked;

  const fs::path path = rollout_telemetry_path_for(db_path_);
  if (auto made = create_folder(folder_of(path)); !made) return made;
  auto content = common::json::to_compact(state);
  if (!content) {
    return KelvanorError::Config(fmt::format("Cannot serialize rollout telemetry state: {}", content.error().message()));
  }
  // The cap is the one the loader reads with, so a state that grew too large is refused rather
  // than written unreadable.
  if (content->size() > kRolloutTelemetryByteLimit) {
    return KelvanorError::Config("Rollout telemetry state exceeds its hard size limit");
  }
  return write_state_file(path, *content);
}

// Removes the telemetry file: false when it is absent, an error for a directory or symbolic link
// (checked without following links), true after the removal and the folder sync.
Result<bool> SignatureDatabase::clear_rollout_telemetry() {
  std::lock_guard lock(update_lock_);
  const fs::path path = rollout_telemetry_path_for(db_path_);
  auto info = files::stat_no_follow(path);
  if (!info) {
    if (files::is_not_found(info.error())) return false;
    return info.error();
  }
  if (info->kind == files::FileKind::Directory || info->kind == files::FileKind::Symlink) {
    return KelvanorError::Config(fmt::format("Refusing to clear non-regular rollout telemetry state: {}", shown(path)));
  }
  if (auto removed = files::remove_file(path); !removed) return removed.error();
  if (auto synced = files::sync_directory(folder_of(path)); !synced) return synced.error();
  return true;
}

// Counts releases and their windows from the file as it now stands, without update_lock_; no file
// gives {0, 0}, and a sum that would overflow uint64_t is an error.
Result<SignatureDatabase::RolloutTelemetrySummary> SignatureDatabase::rollout_telemetry_summary() const {
  auto loaded = load_rollout_telemetry_state(db_path_);
  if (!loaded) return KelvanorError::Config(std::move(loaded.error()));
  if (!*loaded) return RolloutTelemetrySummary{0, 0};
  uint64_t windows = 0;
  for (const auto& release : (*loaded)->aggregates) {
    if (__builtin_add_overflow(windows, release.windows.size(), &windows)) {
      return KelvanorError::Config("Telemetry window count overflow");
    }
  }
  return RolloutTelemetrySummary{(*loaded)->aggregates.size(), windows};
}

// A missing file gives an empty list; a file that fails to load is a Config error.
Result<std::vector<RolloutAggregateDocument>> SignatureDatabase::rollout_telemetry_aggregates() const {
  auto loaded = load_rollout_telemetry_state(db_path_);
  if (!loaded) return KelvanorError::Config(std::move(loaded.error()));
  if (!*loaded) return std::vector<RolloutAggregateDocument>{};
  return std::move((*loaded)->aggregates);
}

}  // namespace kelvanor::signatures::database
