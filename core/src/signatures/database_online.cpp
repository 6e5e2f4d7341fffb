// The online signature set of the store: installation of signed packages with key
// continuity and anti-rollback, re-activation of the persisted package at start-up, and
// deactivation. Lock order: update_lock_, online_ids_mutex_, then the index lock;
// update_state_mutex_ only under update_lock_ with no index lock held.
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "common/log.hpp"
#include "base/text.hpp"
#include "signatures/database.hpp"
#include "signatures/trust_root.hpp"

namespace kelvanor::signatures::database {
namespace {

// Leaves an empty optional as it is; a present digest is lowercased so that uppercase hexadecimal
// such as "AB…" becomes "ab…" and passes the hex checks in replace_online_entries.
void ascii_lowercase(std::optional<std::string>& text) {
  if (text) common::ascii::lower_in_place(*text);
}

}  // namespace

// Refuses a package if any of its IDs is already stored by something other than the online set, so
// an online package can only replace its own earlier entries. The locks are taken in the file's
// order; with no entries or an empty ID index there is nothing to collide with.
Result<void> SignatureDatabase::validate_online_id_ownership(std::span<const SignatureEntry> entries) {
  std::lock_guard online(online_ids_mutex_);
  std::shared_lock lock(index_mutex_);
  if (entries.empty() || id_index_.size() == 0) return ok();
  for (const auto& entry : entries) {
    if (find_id(entry.id) != kNoSlot && !online_ids_.contains(entry.id)) {
      return KelvanorError::Signature(fmt::format("Online package cannot replace non-online signature ID {}", entry.id));
    }
  }
  return ok();
}

// Builds the shadow-map key from the slot's raw stored digest bytes, SHA-256 when sha256 is true
// and MD5 otherwise; the slot must hold that digest.
std::string SignatureDatabase::digest_key(bool sha256, Slot slot) const {
  if (sha256) return std::string(entries_.sha256(slot).begin(), entries_.sha256(slot).end());
  const Md5Bytes md5 = entries_.md5(slot);
  return std::string(md5.begin(), md5.end());
}

// Withdraws a leaving slot's digest from the index and, if the slot had hidden a non-online entry
// with the same digest, gives the key back to that entry.
void SignatureDatabase::release_digest(bool sha256, Slot leaving) {
  // A slot without this digest kind has nothing to release.
  if (sha256 ? !entries_.has_sha256(leaving) : !entries_.has_md5(leaving)) return;
  const Slot holder = sha256 ? find_sha256(entries_.sha256(leaving)) : find_md5(entries_.md5(leaving));
  if (holder != leaving) return;  // the key leads elsewhere and stays
  erase_digest(sha256, leaving);
  auto& shadowed = sha256 ? shadowed_hash_ : shadowed_md5_;
  const auto key = digest_key(sha256, leaving);
  // Only take_digest records shadows, so a key is found here only when an online slot displaced a
  // non-online holder of that digest.
  const auto shadow = shadowed.find(key);
  if (shadow == shadowed.end()) return;
  const Slot previous = shadow->second;
  shadowed.erase(shadow);
  // Erasing a slot forgets its shadows, so `previous` is the stored version of its ID.
  if (find_id(entries_.id(previous)) == previous) put_digest(sha256, previous);
}

// Makes slot the digest's holder; a displaced holder whose ID is not in the incoming online set is
// remembered under the key so release_digest can restore it, while displaced online entries are
// simply overwritten. insert_or_assign keeps only the latest shadow per key.
void SignatureDatabase::take_digest(bool sha256, Slot slot, const std::unordered_set<std::string>& online) {
  const Slot displaced = put_digest(sha256, slot);
  if (displaced == kNoSlot || online.contains(entries_.id(displaced).str())) return;
  auto& shadowed = sha256 ? shadowed_hash_ : shadowed_md5_;
  const auto key = digest_key(sha256, slot);
  shadowed.insert_or_assign(key, displaced);
}

// Swaps the whole online set for entries in two passes under the exclusive index lock: first every
// previously online ID absent from entries is removed with its digests, then each entry is
// inserted, displacing any slot that held its ID. An empty span therefore removes every online
// entry.
Result<void> SignatureDatabase::replace_online_entries(std::span<const SignatureEntry> entries) {
  std::lock_guard online(online_ids_mutex_);
  // previous is a copy because online_ids_ is reassigned only at the end; next collapses duplicate
  // IDs, so a repeated ID ends with its last entry, whose insert displaces the earlier one through
  // put_id.
  const std::unordered_set<std::string> previous = online_ids_;
  std::unordered_set<std::string> next;
  next.reserve(entries.size());
  for (const auto& e : entries) next.insert(e.id);

  std::unique_lock lock(index_mutex_);
  // Digests are released before drop_entry because release_digest reads the leaving slot's stored
  // bytes, even after erase_digest.
  const auto leave = [&](Slot slot) {
    release_digest(true, slot);
    release_digest(false, slot);
    drop_entry(slot);
  };
  for (const auto& id : previous) {
    if (next.contains(id)) continue;
    const Slot slot = find_id(id);
    if (slot == kNoSlot) continue;
    // The ID index is keyed by the hash of the ID, so the predicate picks this ID out among hash
    // collisions.
    id_index_.erase(
        EntryStore::hash_of_id(id), [&](Slot s) { return entries_.id(s) == id; });
    leave(slot);
  }

  for (const auto& entry : entries) {
    SignatureEntry copy = entry;
    ascii_lowercase(copy.hash);
    ascii_lowercase(copy.md5);
    // The compact store holds digests as bytes; the callers validated every entry, and one
    // that is not hexadecimal of the right length could never be matched.
    if (copy.hash && !common::ascii::is_hex(*copy.hash, 64)) copy.hash.reset();
    if (copy.md5 && !common::ascii::is_hex(*copy.md5, 32)) copy.md5.reset();
    const Slot slot = entries_.insert(copy);
    // The displaced slot is the previous holder of this ID, such as the last package's entry for a
    // carried-over ID or an earlier duplicate in this package; it leaves like a removed ID.
    if (const Slot displaced = put_id(slot); displaced != kNoSlot) leave(displaced);
    // Passing next means a displaced entry whose ID this package also carries is never kept for
    // restoration.
    if (entries_.has_sha256(slot)) take_digest(true, slot, next);
    if (entries_.has_md5(slot)) take_digest(false, slot, next);
    // An entry with both a rule and a pattern is listed only as a YARA rule.
    if (entries_.has_rule(slot)) {
      yara_rules_.push_back(slot);
    } else if (entries_.has_pattern(slot)) {
      byte_patterns_.push_back(slot);
    }
  }
  online_ids_ = std::move(next);
  return ok();
}

// Clears the online set under update_lock_; the persisted record and update_state_ are left as
// they are, so a later activate_persisted_* call would load the same package again.
Result<void> SignatureDatabase::deactivate_online_update() {
  std::lock_guard lock(update_lock_);
  return replace_online_entries({});
}

// Installs an already verified package: entries are validated before any lock, then under
// update_lock_ the ID ownership, the trust of the persisted state, key continuity and
// anti-rollback are checked, the record is written, the indexes are replaced, and only then is
// update_state_ advanced.
Result<uint64_t> SignatureDatabase::install_verified_update(const SignedSignaturePackage& package,
                                                            std::string_view key_id, bool allow_key_rotation) {
  const auto& entries = package.payload.signatures;
  if (auto valid = validate_entries(entries); !valid) return valid.error();
  std::lock_guard lock(update_lock_);
  if (auto owned = validate_online_id_ownership(entries); !owned) return owned.error();
  {
    std::shared_lock state(update_state_mutex_);
    if (update_state_.load_error) {
      return KelvanorError::Config(fmt::format("Cannot trust persisted update state: {}", *update_state_.load_error));
    }
    // A different key passes only with allow_key_rotation; while no key has been accepted, any key
    // is taken.
    if (update_state_.accepted_key_id && *update_state_.accepted_key_id != key_id && !allow_key_rotation) {
      return KelvanorError::Signature(
          fmt::format("Refusing update signed by key '{}' after accepting key '{}'; explicit key rotation is required",
                      key_id, *update_state_.accepted_key_id));
    }
    // The version must rise strictly: with persisted version 7, a package of version 7 is refused
    // and 8 is accepted.
    if (package.version() <= update_state_.version) {
      return KelvanorError::Signature(fmt::format("Refusing stale signature package version {} (persisted version {})",
                                                  package.version(), update_state_.version));
    }
  }
  // The record goes to disk before the indexes change, so a crash in between re-activates
  // the new package at the next start.
  PersistedVerifiedUpdate record{1, std::string(key_id), package.version(), entries, package};
  // If the write fails, nothing in memory has changed yet.
  if (auto written = write_verified_update(db_path_, record); !written) return written.error();
  if (auto replaced = replace_online_entries(entries); !replaced) return replaced.error();
  {
    // The index lock was released when replace_online_entries returned, so taking
    // update_state_mutex_ here keeps the lock order.
    std::unique_lock state(update_state_mutex_);
    update_state_.accepted_key_id = std::string(key_id);
    update_state_.version = package.version();
    update_state_.load_error.reset();
  }
  // The count is of the package's entries, duplicates included.
  return entries.size();
}

// A blank key ID is refused before any signature work, and rotation is not allowed, so a key other
// than the accepted one is refused.
Result<uint64_t> SignatureDatabase::install_signed_update(const SignedSignaturePackage& package,
                                                          std::string_view key_id, std::span<const uint8_t> public_key,
                                                          const common::clock::Clock& clock) {
  if (common::text::is_blank(key_id)) return KelvanorError::Config("Verified update key ID cannot be empty");
  if (auto verified = package.verify_with_key_bytes(key_id, public_key, clock); !verified) return verified.error();
  return install_verified_update(package, key_id, false);
}

// Re-activates the persisted package at start-up: a missing record yields 0, a record without a
// signed package is ignored with a warning, and otherwise the package is checked by verify and
// validated before update_lock_ is taken. Unlike install, it neither compares key or version with
// update_state_ nor rewrites the record.
Result<uint64_t> SignatureDatabase::activate_persisted_verified_update(const PackageCheck& verify) {
  auto loaded = load_verified_update(db_path_);
  if (!loaded) return KelvanorError::Config(fmt::format("Cannot load persisted update: {}", loaded.error()));
  if (!*loaded) return 0;
  const auto& package = (*loaded)->second;
  if (!package) {
    common::log::warn("kelvanor::signatures::database",
                      "Ignoring legacy unsigned persisted update; download a new signed package");
    return 0;
  }
  if (auto verified = verify(*package); !verified) return verified.error();
  // The entries come from the signed package, not from the record's own signature list.
  const auto& entries = package->payload.signatures;
  if (auto valid = validate_entries(entries); !valid) return valid.error();

  std::lock_guard lock(update_lock_);
  if (auto owned = validate_online_id_ownership(entries); !owned) return owned.error();
  {
    std::shared_lock state(update_state_mutex_);
    if (update_state_.load_error) {
      return KelvanorError::Config(fmt::format("Cannot trust persisted update state: {}", *update_state_.load_error));
    }
  }
  if (auto replaced = replace_online_entries(entries); !replaced) return replaced.error();
  return entries.size();
}

Result<uint64_t> SignatureDatabase::activate_persisted_signed_update(std::string_view key_id,
                                                                     std::span<const uint8_t> public_key,
                                                                     const common::clock::Clock& clock) {
  return activate_persisted_verified_update([&](const SignedSignaturePackage& package) {
    return package.verify_with_key_bytes(key_id, public_key, clock);
  });
}

Result<uint64_t> SignatureDatabase::activate_persisted_root_authorized_update(const trust_root::VerifiedUpdateRoot& root,
                                                                            const std::set<std::string>& revoked) {
  return activate_persisted_verified_update([&](const SignedSignaturePackage& package) -> Result<void> {
    // Revocation is local policy and needs no signature work, so it is decided first.
    if (revoked.contains(package.key_id())) {
      return KelvanorError::Signature(
          fmt::format("Persisted update key '{}' is revoked by local policy", package.key_id()));
    }
    return root.verify_targets_package(package);
  });
}

// The root decides which keys may sign, so the package's own key ID is used and rotation is
// allowed, letting a root-authorized key replace the accepted one.
Result<uint64_t> SignatureDatabase::install_root_authorized_update(const SignedSignaturePackage& package,
                                                                   const trust_root::VerifiedUpdateRoot& root) {
  if (auto verified = root.verify_targets_package(package); !verified) return verified.error();
  return install_verified_update(package, package.key_id(), true);
}

}  // namespace kelvanor::signatures::database
