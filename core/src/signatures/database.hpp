#pragma once
// The in-memory signature store that every detection consults. Each entry is held once and
// reached through five indexes (by ID, by SHA-256, by MD5, the list of rule-bearing entries
// and the list of pattern-bearing entries), behind one reader-writer lock that scanner
// threads only ever share. The store also carries the state that online
// updates work on: the store path that locates the state files, the IDs of the active
// online set, the accepted-update summary and the mutex that serialises installations.
//
// Entries are held in compact form (signatures/database_store.hpp): a hash signature costs
// about a hundred bytes, and every lookup builds the caller's own copy.
//
// Lock order, whenever several are held at once: update_lock_, online_ids_mutex_, then the
// index lock. update_state_mutex_ is taken only under update_lock_ with no index lock held,
// or on its own by version().

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "base/error.hpp"
#include "common/types.hpp"
#include "signatures/database_state.hpp"
#include "signatures/database_store.hpp"
#include "signatures/package.hpp"
#include "telemetry/rollout_telemetry.hpp"

namespace kelvanor::signatures::trust_root {
class VerifiedUpdateRoot;
}

namespace kelvanor::signatures::database {

using common::types::SignatureEntry;
using package::SignedSignaturePackage;

// The in-memory summary of the accepted online update.
struct UpdateState {
  // Key ID that signed the accepted online package.
  std::optional<std::string> accepted_key_id;
  // Why the persisted update record was rejected when the store was opened; while set,
  // installing an online package is refused.
  std::optional<std::string> load_error;
  // Version of the accepted online package; 0 when none was accepted.
  uint64_t version = 0;

  bool operator==(const UpdateState&) const = default;
};

class SignatureDatabase {
 public:
  // Opens an empty store on `db_path` (a folder or a file path, kept unchanged) and restores
  // the accepted-update summary from the verified-update record (or the older update-state
  // file when there is none). Nothing is created; never fails: a record that cannot be
  // trusted is kept as the load error, which refuses every later installation.
  explicit SignatureDatabase(std::filesystem::path db_path);
  // The same store behind the shared handle that the front end, scanner and updater hold.
  static std::shared_ptr<SignatureDatabase> create(std::filesystem::path db_path);

  SignatureDatabase(const SignatureDatabase&) = delete;
  SignatureDatabase& operator=(const SignatureDatabase&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Lower-cases the entry's digests, validates it and stores it, replacing any entry with the
  // same ID in every index (the new version goes to the end of its list).
  Result<void> add(SignatureEntry entry);

  // Makes room in the ID and digest indexes for `additional` more entries, so that a large
  // load does not rehash them repeatedly. Changes nothing else.
  void reserve(size_t additional);

  // ---- Loading in bulk --------------------------------------------------------------------
  // A large load stores each entry in the store's own compact memory as it is read, where no
  // index sees it, and afterwards adds them all (exactly as add would, one by one in order)
  // or drops them. Entries are staged as given: their digests must be valid hexadecimal.
  // Only one thread stages; others may read the staged entries meanwhile, each by its place
  // in the order staged (below the count the staging thread has told them of).
  Slot stage(const SignatureEntry& entry);
  // Stages several under one hold of the lock, so that a reader meanwhile seldom waits.
  void stage(std::span<const SignatureEntry> entries);
  size_t staged_count() const;
  // The i-th staged entry as stored (digests in lower case), and its ID (valid until the
  // entry is dropped).
  SignatureEntry staged_entry(size_t i) const;
  IdText staged_id(size_t i) const;
  // The same into `out`, reusing its memory.
  void read_staged(size_t i, SignatureEntry& out) const;
  // The same without taking the lock, for many readers at once once every entry is staged:
  // valid only while the staging thread stages nothing more, and until it commits or
  // discards, which it does only after these readers have finished.
  void read_staged_unlocked(size_t i, SignatureEntry& out) const;
  IdText staged_id_unlocked(size_t i) const;
  // Hashes as the store's own ID index computes them.
  static uint64_t hash_of_id(std::string_view id) { return EntryStore::hash_of_id(id); }
  static uint64_t hash_of_id(const IdText& id) { return EntryStore::hash_of_id(id); }
  // Adds the staged entries; false, with nothing added and the entries still staged, when
  // two of them share an ID. Only the thread that stages may commit or discard.
  bool commit_staged();
  void discard_staged();
  // Builds, while other threads may still read the staged entries, the indexes that
  // committing them into an empty store needs, so that commit_staged only installs them.
  // Nothing is reachable before the commit. Only the thread that stages, once it has staged
  // every entry.
  void prepare_commit();

  // The checks every entry must pass, in order; the first failure is a Signature error.
  static Result<void> validate_entry(const SignatureEntry& entry);
  // validate_entry on each entry in order, then refuses a repeated ID.
  static Result<void> validate_entries(std::span<const SignatureEntry> entries);

  // Exact lookups: the query is neither trimmed nor lower-cased, so only lowercase
  // hexadecimal text (what compute_sha256/compute_md5 produce) can match.
  std::optional<SignatureEntry> lookup_hash(std::string_view sha256) const;
  std::optional<SignatureEntry> lookup_md5(std::string_view md5) const;

  static std::string compute_sha256(std::span<const uint8_t> bytes);
  static std::string compute_sha256(std::string_view bytes);
  static std::string compute_md5(std::span<const uint8_t> bytes);
  static std::string compute_md5(std::string_view bytes);

  // Copies of the lists, in the order the entries were added.
  std::vector<SignatureEntry> get_yara_rules() const;
  std::vector<SignatureEntry> get_byte_patterns() const;

  // Number of entries (the ID index).
  uint64_t count() const;
  // Whether any entry carries an MD5: without one, no MD5 lookup can match, and a scan need
  // not compute it.
  bool has_md5_signatures() const;
  // Memory held by the entries and indexes, in bytes.
  size_t memory_bytes() const;
  // Version of the accepted online package, 0 when none.
  uint64_t version() const;
  UpdateState update_state() const;

  // Adds the built-in test entry (signatures/builtin.hpp), replacing an earlier copy.
  Result<void> load_defaults();

  // ---- State files beside the store path (signatures/database_state.hpp) ----------------
  static std::filesystem::path root_state_path_for(const std::filesystem::path& db_path);
  static std::filesystem::path metadata_state_path_for(const std::filesystem::path& db_path);
  static std::filesystem::path verified_update_path_for(const std::filesystem::path& db_path);
  static std::filesystem::path rollout_identity_path_for(const std::filesystem::path& db_path);
  static std::filesystem::path rollout_telemetry_path_for(const std::filesystem::path& db_path);
  static std::filesystem::path accepted_root_chain_path_for(const std::filesystem::path& db_path);

  // ---- Trust state: root and metadata versions that never go back ------------------------
  static StateLoad<PersistedRootState> load_root_state(const std::filesystem::path& db_path);
  static StateLoad<PersistedMetadataState> load_metadata_state(const std::filesystem::path& db_path);
  // The persisted root version, 0 without a file.
  Result<uint64_t> trusted_root_version() const;
  // The persisted (timestamp, snapshot) versions, (0, 0) without a file.
  Result<std::pair<uint64_t, uint64_t>> trusted_metadata_versions() const;
  // Records a higher root version; an equal one writes nothing, a lower one is refused.
  Result<void> persist_trusted_root_version(uint64_t version);
  // Records the versions and digests; refuses a step back, and other bytes (digests) for a
  // version already accepted. A missing digest keeps the stored one of an unchanged version.
  Result<void> persist_trusted_metadata_state(uint64_t timestamp_version, uint64_t snapshot_version,
                                              std::optional<std::string> timestamp_sha256,
                                              std::optional<std::string> snapshot_sha256);
  // persist_trusted_metadata_state with the SHA-256 of the exact accepted bytes.
  Result<void> persist_trusted_metadata_artifacts(uint64_t timestamp_version, std::string_view timestamp_bytes,
                                                  uint64_t snapshot_version, std::string_view snapshot_bytes);
  Result<void> persist_trusted_metadata_versions(uint64_t timestamp_version, uint64_t snapshot_version);

  // ---- Accepted root chain ----------------------------------------------------------------
  // The exact bytes of the newest root chain an update verified, kept so that start-up can
  // still reach the rotated root when the operator's chain file ends at an older one. It
  // holds nothing that is not checked again: whoever reads it verifies it from the bootstrap.
  static StateLoad<std::string> load_accepted_root_chain(const std::filesystem::path& db_path);
  // Replaces the kept chain durably, unless the kept one already leads to a newer root
  // version than `root_version` (the version of the root `chain_bytes` verified to).
  Result<void> persist_accepted_root_chain(std::string_view chain_bytes, uint64_t root_version);

  // ---- Verified-update record ------------------------------------------------------------
  using PersistedUpdate = std::pair<UpdateState, std::optional<SignedSignaturePackage>>;
  // The accepted key ID and version with the signed package (none for the older form).
  static StateLoad<PersistedUpdate> load_verified_update(const std::filesystem::path& db_path);
  // The older record; the empty state when it does not exist.
  static TextResult<UpdateState> load_update_state(const std::filesystem::path& db_path);
  // Replaces the record durably. Its caller holds update_lock.
  static Result<void> write_verified_update(const std::filesystem::path& db_path, const PersistedVerifiedUpdate& record);

  // ---- Online signature set --------------------------------------------------------------
  // Verifies the package under the pinned key, then installs it without a key change.
  Result<uint64_t> install_signed_update(const SignedSignaturePackage& package, std::string_view key_id,
                                         std::span<const uint8_t> public_key,
                                         const common::clock::Clock& clock = common::clock::system_clock());
  // Installs a package the caller verified: key continuity (unless rotation is allowed), a
  // strictly higher version, the record written before the indexes change. Returns the
  // number of entries installed.
  Result<uint64_t> install_verified_update(const SignedSignaturePackage& package, std::string_view key_id,
                                           bool allow_key_rotation);
  // At start-up: verifies the persisted package again under the pinned key and puts its
  // entries back into the indexes. 0 when there is nothing to activate.
  Result<uint64_t> activate_persisted_signed_update(std::string_view key_id, std::span<const uint8_t> public_key,
                                                    const common::clock::Clock& clock = common::clock::system_clock());
  using PackageCheck = std::function<Result<void>(const SignedSignaturePackage&)>;
  // The same with the caller's verification of the persisted package.
  Result<uint64_t> activate_persisted_verified_update(const PackageCheck& verify);
  // Re-activation under a verified root: the persisted package's key must not be in
  // `revoked` and must be the root's targets key. Nothing is written; 0 when there is
  // nothing to activate.
  Result<uint64_t> activate_persisted_root_authorized_update(const trust_root::VerifiedUpdateRoot& root,
                                                             const std::set<std::string>& revoked);
  // Verifies the package under the root's targets key, then installs it under its own key
  // ID; a change of the accepted key is allowed, since the root authorises it.
  Result<uint64_t> install_root_authorized_update(const SignedSignaturePackage& package,
                                                  const trust_root::VerifiedUpdateRoot& root);
  // Takes every online entry out of the indexes; files stay as they are.
  Result<void> deactivate_online_update();
  // Swaps the previous online entries for `entries` in all five indexes at once. A digest
  // key that an online entry had taken from a packaged entry goes back to that entry when
  // the online entry leaves. Validates nothing and does not take update_lock.
  Result<void> replace_online_entries(std::span<const SignatureEntry> entries);
  // Refuses an entry whose ID belongs to a packaged or built-in entry.
  Result<void> validate_online_id_ownership(std::span<const SignatureEntry> entries);

  // ---- Staged rollout state -------------------------------------------------------------
  using RolloutIdentity = std::array<uint8_t, 16>;
  using RolloutTelemetrySummary = std::pair<uint64_t, uint64_t>;  // releases, windows

  // This installation's rollout identity: created once from a random version-4 UUID (two
  // processes racing end with the same one) and never rewritten; an invalid file is
  // reported on every call, never repaired.
  Result<RolloutIdentity> rollout_identity();
  // Counts one outcome into the release's 15-minute window and rewrites the telemetry file
  // durably; a ninth release evicts the one whose newest window is oldest.
  Result<void> record_rollout_observation(std::string_view rollout_id, uint64_t targets_version,
                                          updater::rollout_telemetry::RolloutOutcome outcome,
                                          const common::clock::Clock& clock = common::clock::system_clock());
  // Removes the telemetry file; false when there was none.
  Result<bool> clear_rollout_telemetry();
  Result<RolloutTelemetrySummary> rollout_telemetry_summary() const;
  Result<std::vector<updater::rollout_telemetry::RolloutAggregateDocument>> rollout_telemetry_aggregates() const;

 private:
  // Holds the index lock exclusively. Releases the digest `sha256` (or `md5`) of the slot
  // `leaving` when it leads there, and gives the key back to the entry it was taken from
  // while that entry is still the stored one.
  void release_digest(bool sha256, Slot leaving);
  // The slot's SHA-256 (or MD5) as a key of the shadowed maps.
  std::string digest_key(bool sha256, Slot slot) const;
  // Holds the index lock exclusively. Puts an online entry under its digest, remembering a
  // displaced entry that is not online.
  void take_digest(bool sha256, Slot slot, const std::unordered_set<std::string>& online);
  // Holds the index lock exclusively. Takes a replaced or removed entry out of the digest
  // indexes (where its keys still lead to it) and the lists, and frees its slot.
  void drop_entry(Slot slot);
  void forget_shadows_of(Slot slot);

  // Index operations on the compact store, with the index lock held.
  Slot find_id(std::string_view id) const;
  Slot find_id(const IdText& id) const;
  Slot find_sha256(const Sha256Bytes& digest) const;
  Slot find_md5(const Md5Bytes& digest) const;
  Slot put_id(Slot slot);
  Slot put_digest(bool sha256, Slot slot);
  Slot erase_digest(bool sha256, Slot slot);
  // Holds the index lock exclusively. Makes a stored entry reachable, as add does.
  void index_slot(Slot slot);
  // The same for an entry already in the ID index.
  void index_digests_and_lists(Slot slot);
  void add_to_lists(Slot slot);

  // The accepted-update summary as the state files give it (restored at creation).
  static UpdateState restore_update_state(const std::filesystem::path& db_path);

  const std::filesystem::path db_path_;

  // One reader-writer lock guards the entries, the three indexes, the two lists and the
  // shadowed keys: readers (scanner threads) share it for one lookup or one copy; a writer
  // holds it for one whole add or one whole replacement of the online set, so a reader
  // never sees an entry half added.
  mutable std::shared_mutex index_mutex_;
  EntryStore entries_;
  SlotIndex id_index_;
  SlotIndex hash_index_;
  SlotIndex md5_index_;
  std::vector<Slot> yara_rules_;
  std::vector<Slot> byte_patterns_;
  // Entries stored by stage() and not yet indexed, in order.
  SlotSequence staged_;
  // Indexes of the staged entries built ahead of their commit (prepare_commit); touched only
  // by the thread that stages.
  struct PreparedCommit {
    size_t staged = 0;
    bool ids_differ = false;
    SlotIndex ids;
    SlotIndex sha256;
    SlotIndex md5;
  };
  std::optional<PreparedCommit> prepared_;

  // Digest keys that an online entry took over from an entry that is not online, with that
  // entry's slot.
  std::unordered_map<std::string, Slot> shadowed_hash_;
  std::unordered_map<std::string, Slot> shadowed_md5_;

  // IDs of the entries of the active online package.
  std::mutex online_ids_mutex_;
  std::unordered_set<std::string> online_ids_;

  mutable std::shared_mutex update_state_mutex_;
  UpdateState update_state_;

  // Guards no data: serialises online installations, activations, deactivations and every
  // state-file write.
  std::mutex update_lock_;
};

}  // namespace kelvanor::signatures::database
