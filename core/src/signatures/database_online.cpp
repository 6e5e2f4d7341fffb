// The online signature set of the store: installation of signed packages with key
// continuity and anti-rollback, re-activation of the persisted package at start-up, and
// deactivation. Lock order: update_lock_, online_ids_mutex_, then the index locks ID,
// SHA-256, MD5, rule list, pattern list; update_state_mutex_ only under update_lock_ with
// no index lock held.
#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "signatures/database.hpp"
#include "signatures/trust_root.hpp"

namespace kelvanor::signatures::database {
namespace {

void ascii_lowercase(std::optional<std::string>& text) {
  if (text) common::ascii::lower_in_place(*text);
}

}  // namespace

Result<void> SignatureDatabase::validate_online_id_ownership(std::span<const SignatureEntry> entries) {
  std::lock_guard online(online_ids_mutex_);
  std::shared_lock ids(id_mutex_);
  if (entries.empty() || id_index_.empty()) return ok();
  for (const auto& entry : entries) {
    if (id_index_.contains(entry.id) && !online_ids_.contains(entry.id)) {
      return KelvanorError::Signature(fmt::format("Online package cannot replace non-online signature ID {}", entry.id));
    }
  }
  return ok();
}

void SignatureDatabase::release_digest(EntryMap& index, ShadowMap& shadowed, DigestField field,
                                       const SignatureEntry& leaving) {
  const auto& key = leaving.*field;
  if (!key) return;
  const auto it = index.find(*key);
  if (it == index.end() || it->second->id != leaving.id) return;  // the key leads elsewhere and stays
  index.erase(it);
  const auto shadow = shadowed.find(*key);
  if (shadow == shadowed.end()) return;
  const EntryPtr previous = std::move(shadow->second);
  shadowed.erase(shadow);
  const auto stored = id_index_.find(previous->id);
  // Map keys view into the entry they lead to, so the key is taken from `previous` itself.
  if (stored != id_index_.end() && stored->second == previous) put(index, *((*previous).*field), previous);
}

void SignatureDatabase::take_digest(EntryMap& index, ShadowMap& shadowed, std::string_view key, const EntryPtr& entry,
                                    const std::unordered_set<std::string>& online) {
  const EntryPtr displaced = put(index, key, entry);
  if (displaced && !online.contains(displaced->id)) shadowed.insert_or_assign(std::string(key), displaced);
}

Result<void> SignatureDatabase::replace_online_entries(std::span<const SignatureEntry> entries) {
  std::lock_guard online(online_ids_mutex_);
  const std::unordered_set<std::string> previous = online_ids_;
  std::unordered_set<std::string> next;
  next.reserve(entries.size());
  for (const auto& e : entries) next.insert(e.id);

  std::unique_lock ids(id_mutex_);
  std::unique_lock hashes(hash_mutex_);
  std::unique_lock md5s(md5_mutex_);
  std::unique_lock rules(yara_mutex_);
  std::unique_lock patterns(patterns_mutex_);

  for (const auto& id : previous) {
    if (next.contains(id)) continue;
    const auto it = id_index_.find(id);
    if (it == id_index_.end()) continue;
    const EntryPtr removed = std::move(it->second);
    id_index_.erase(it);
    release_digest(hash_index_, shadowed_hash_, &SignatureEntry::hash, *removed);
    release_digest(md5_index_, shadowed_md5_, &SignatureEntry::md5, *removed);
  }
  const auto was_online = [&](const EntryPtr& e) { return previous.contains(e->id); };
  std::erase_if(yara_rules_, was_online);
  std::erase_if(byte_patterns_, was_online);

  for (const auto& entry : entries) {
    SignatureEntry copy = entry;
    ascii_lowercase(copy.hash);
    ascii_lowercase(copy.md5);
    const auto stored = std::make_shared<const SignatureEntry>(std::move(copy));
    if (const EntryPtr displaced = put(id_index_, stored->id, stored)) {
      release_digest(hash_index_, shadowed_hash_, &SignatureEntry::hash, *displaced);
      release_digest(md5_index_, shadowed_md5_, &SignatureEntry::md5, *displaced);
    }
    if (stored->hash) take_digest(hash_index_, shadowed_hash_, *stored->hash, stored, next);
    if (stored->md5) take_digest(md5_index_, shadowed_md5_, *stored->md5, stored, next);
    if (stored->yara_rule) {
      yara_rules_.push_back(stored);
    } else if (stored->pattern) {
      byte_patterns_.push_back(stored);
    }
  }
  online_ids_ = std::move(next);
  return ok();
}

Result<void> SignatureDatabase::deactivate_online_update() {
  std::lock_guard lock(update_lock_);
  return replace_online_entries({});
}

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
    if (update_state_.accepted_key_id && *update_state_.accepted_key_id != key_id && !allow_key_rotation) {
      return KelvanorError::Signature(
          fmt::format("Refusing update signed by key '{}' after accepting key '{}'; explicit key rotation is required",
                      key_id, *update_state_.accepted_key_id));
    }
    if (package.version() <= update_state_.version) {
      return KelvanorError::Signature(fmt::format("Refusing stale signature package version {} (persisted version {})",
                                                  package.version(), update_state_.version));
    }
  }
  // The record goes to disk before the indexes change, so a crash in between re-activates
  // the new package at the next start.
  PersistedVerifiedUpdate record{1, std::string(key_id), package.version(), entries, package};
  if (auto written = write_verified_update(db_path_, record); !written) return written.error();
  if (auto replaced = replace_online_entries(entries); !replaced) return replaced.error();
  {
    std::unique_lock state(update_state_mutex_);
    update_state_.accepted_key_id = std::string(key_id);
    update_state_.version = package.version();
    update_state_.load_error.reset();
  }
  return entries.size();
}

Result<uint64_t> SignatureDatabase::install_signed_update(const SignedSignaturePackage& package,
                                                          std::string_view key_id, std::span<const uint8_t> public_key,
                                                          const common::clock::Clock& clock) {
  if (common::text::is_blank(key_id)) return KelvanorError::Config("Verified update key ID cannot be empty");
  if (auto verified = package.verify_with_key_bytes(key_id, public_key, clock); !verified) return verified.error();
  return install_verified_update(package, key_id, false);
}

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

Result<uint64_t> SignatureDatabase::install_root_authorized_update(const SignedSignaturePackage& package,
                                                                   const trust_root::VerifiedUpdateRoot& root) {
  if (auto verified = root.verify_targets_package(package); !verified) return verified.error();
  return install_verified_update(package, package.key_id(), true);
}

}  // namespace kelvanor::signatures::database
