/*
 * Holds signature entries in a compact store and makes them reachable through an ID index, SHA-256
 * and MD5 digest indexes and two ordered lists, one of rule-bearing and one of pattern-bearing
 * entries, all guarded by index_mutex_. Single entries arrive through add, which validates, stores
 * and indexes them under one exclusive hold. Bulk loads go through stage, then optionally
 * prepare_commit, then commit_staged or discard_staged, all on one thread. Lookups take the lock
 * shared and return copies built from the store. The accepted-update summary is read under its own
 * mutex.
 */
#include "signatures/database.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "common/digest.hpp"
#include "base/text.hpp"
#include "rules/yara.hpp"
#include "signatures/builtin.hpp"

namespace kelvanor::signatures::database {
namespace {


// True when the text has exactly `length` characters and each one has a non-negative entry in
// kHexValues; validate_entry calls it with 64 for SHA-256 and 32 for MD5.
bool is_hex_digest(std::string_view text, size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return kHexValues[static_cast<unsigned char>(c)] >= 0; });
}

// Why the rule engine refuses the entry's rule text as a detection rule, if it does.
std::optional<std::string> rule_conversion_error(const SignatureEntry& entry) {
  // Runs the real conversion and keeps only its error text, so an entry with a rule passes only if
  // the engine would accept it.
  auto rule = scanner::yara::convert_signatures_to_yara(entry);
  if (rule) return std::nullopt;
  return std::move(rule.error());
}

// The digest bytes of an exact query: only lowercase hexadecimal of the right length can
// equal a stored key.
template <size_t N>
std::optional<std::array<uint8_t, N>> query_digest(std::string_view text) {
  // Text that fails this check returns nothing before any lock is taken. N is the digest's byte
  // count: 32 for SHA-256 (64 characters), 16 for MD5.
  if (!common::ascii::is_lower_hex(text)) return std::nullopt;
  return digest_bytes<N>(text);
}

}  // namespace

// The store starts with no entries; only the update summary is read from the state files.
SignatureDatabase::SignatureDatabase(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
  update_state_ = restore_update_state(db_path_);
}

std::shared_ptr<SignatureDatabase> SignatureDatabase::create(std::filesystem::path db_path) {
  return std::make_shared<SignatureDatabase>(std::move(db_path));
}

// Reserves relative to the current size, so calling it before each chunk of a load grows the
// tables by that chunk and not to an absolute total.
void SignatureDatabase::reserve(size_t additional) {
  std::unique_lock lock(index_mutex_);
  id_index_.reserve(id_index_.size() + additional);
  hash_index_.reserve(hash_index_.size() + additional);
}

// Cheap checks come first and the rule conversion last. An equal minimum and maximum file size
// passes; a minimum of 10 with a maximum of 5 fails.
Result<void> SignatureDatabase::validate_entry(const SignatureEntry& entry) {
  if (common::text::is_blank(entry.id)) return KelvanorError::Signature("Signature ID cannot be empty");
  if (common::text::is_blank(entry.name)) {
    return KelvanorError::Signature(fmt::format("Signature {} has an empty name", entry.id));
  }
  if (!entry.hash && !entry.md5 && !entry.yara_rule && !entry.pattern) {
    return KelvanorError::Signature(fmt::format("Signature {} has no detection data", entry.id));
  }
  if (entry.hash && !is_hex_digest(*entry.hash, 64)) {
    return KelvanorError::Signature(fmt::format("Signature {} has an invalid {} digest", entry.id, "SHA-256"));
  }
  if (entry.md5 && !is_hex_digest(*entry.md5, 32)) {
    return KelvanorError::Signature(fmt::format("Signature {} has an invalid {} digest", entry.id, "MD5"));
  }
  if (entry.pattern && entry.pattern->empty()) {
    return KelvanorError::Signature(fmt::format("Signature {} has an empty byte pattern", entry.id));
  }
  if (entry.file_size_min && entry.file_size_max && *entry.file_size_min > *entry.file_size_max) {
    return KelvanorError::Signature(fmt::format("Signature {} has an invalid file size range", entry.id));
  }
  if (entry.yara_rule) {
    if (auto problem = rule_conversion_error(entry)) {
      return KelvanorError::Signature(fmt::format("Invalid YARA rule in {}: {}", entry.id, *problem));
    }
  }
  return ok();
}

// `seen` holds views into the entries' own IDs, so it is valid only while the span is. Each entry
// is validated before its ID is checked, so an invalid entry reports its own error rather than a
// duplicate.
Result<void> SignatureDatabase::validate_entries(std::span<const SignatureEntry> entries) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& entry : entries) {
    if (auto valid = validate_entry(entry); !valid) return valid;
    if (!seen.insert(entry.id).second) {
      return KelvanorError::Signature(fmt::format("Signature package contains duplicate ID {}", entry.id));
    }
  }
  return ok();
}

// The hash narrows the candidates and the predicate compares full IDs, so two IDs with the same
// hash are still told apart.
Slot SignatureDatabase::find_id(std::string_view id) const {
  return id_index_.find(EntryStore::hash_of_id(id), [&](Slot s) { return entries_.id(s) == id; });
}

Slot SignatureDatabase::find_id(const IdText& id) const {
  return id_index_.find(EntryStore::hash_of_id(id), [&](Slot s) { return entries_.id(s) == id; });
}

Slot SignatureDatabase::find_sha256(const Sha256Bytes& digest) const {
  return hash_index_.find(EntryStore::hash_of_digest(digest.data()),
                          [&](Slot s) { return entries_.sha256(s) == digest; });
}

Slot SignatureDatabase::find_md5(const Md5Bytes& digest) const {
  return md5_index_.find(EntryStore::hash_of_digest(digest.data()), [&](Slot s) { return entries_.md5(s) == digest; });
}

// Returns the slot that already held the same ID, or kNoSlot; index_slot drops that earlier entry.
Slot SignatureDatabase::put_id(Slot slot) {
  const IdText id = entries_.id(slot);
  return id_index_.put(
      EntryStore::hash_of_id(id), slot, [&](Slot s) { return entries_.id(s) == id; });
}

// The returned slot is the entry that held this digest before; callers here ignore it, so the
// later entry takes the key and the earlier one keeps its ID.
Slot SignatureDatabase::put_digest(bool sha256, Slot slot) {
  if (sha256) {
    const Sha256Bytes& digest = entries_.sha256(slot);
    return hash_index_.put(
        EntryStore::hash_of_digest(digest.data()), slot, [&](Slot s) { return entries_.sha256(s) == digest; });
  }
  const Md5Bytes& digest = entries_.md5(slot);
  return md5_index_.put(
      EntryStore::hash_of_digest(digest.data()), slot, [&](Slot s) { return entries_.md5(s) == digest; });
}

// Works on a copy of the digest taken before the index changes, and matches by content, not by
// slot.
Slot SignatureDatabase::erase_digest(bool sha256, Slot slot) {
  if (sha256) {
    const Sha256Bytes digest = entries_.sha256(slot);
    return hash_index_.erase(
        EntryStore::hash_of_digest(digest.data()), [&](Slot s) { return entries_.sha256(s) == digest; });
  }
  const Md5Bytes digest = entries_.md5(slot);
  return md5_index_.erase(
      EntryStore::hash_of_digest(digest.data()), [&](Slot s) { return entries_.md5(s) == digest; });
}

// Removes every shadow record that names this slot, in both the SHA-256 and MD5 maps, whatever the
// digest key.
void SignatureDatabase::forget_shadows_of(Slot slot) {
  std::erase_if(shadowed_hash_, [&](const auto& shadow) { return shadow.second == slot; });
  std::erase_if(shadowed_md5_, [&](const auto& shadow) { return shadow.second == slot; });
}

void SignatureDatabase::drop_entry(Slot slot) {
  // A digest that now leads to another entry belongs to that entry and stays.
  if (entries_.has_sha256(slot) && find_sha256(entries_.sha256(slot)) == slot) erase_digest(true, slot);
  // A digest key is removed only while it still leads to this slot.
  if (entries_.has_md5(slot) && find_md5(entries_.md5(slot)) == slot) erase_digest(false, slot);
  std::erase(yara_rules_, slot);
  std::erase(byte_patterns_, slot);
  // The scans are skipped when no online entry has shadowed anything.
  if (!shadowed_hash_.empty() || !shadowed_md5_.empty()) forget_shadows_of(slot);
  // Freed last, since the steps above still read the slot's digests.
  entries_.erase(slot);
}

void SignatureDatabase::index_slot(Slot slot) {
  // Example: if "A" with hash h1 is stored and "A" with hash h2 is added, put_id returns the old
  // slot, drop_entry removes h1 and the old list place, and h2 is then indexed with the new slot
  // at the end of its list.
  if (const Slot previous = put_id(slot); previous != kNoSlot) drop_entry(previous);
  index_digests_and_lists(slot);
}

void SignatureDatabase::index_digests_and_lists(Slot slot) {
  if (entries_.has_sha256(slot)) put_digest(true, slot);
  if (entries_.has_md5(slot)) put_digest(false, slot);
  add_to_lists(slot);
}

// An entry with both a rule and a pattern goes only to the rule list.
void SignatureDatabase::add_to_lists(Slot slot) {
  if (entries_.has_rule(slot)) {
    yara_rules_.push_back(slot);
  } else if (entries_.has_pattern(slot)) {
    byte_patterns_.push_back(slot);
  }
}

// Stored but reachable through no index; the exclusive lock keeps readers of earlier staged
// entries out while the store changes.
Slot SignatureDatabase::stage(const SignatureEntry& entry) {
  std::unique_lock lock(index_mutex_);
  const Slot slot = entries_.insert(entry);
  staged_.push_back(slot);
  return slot;
}

void SignatureDatabase::stage(std::span<const SignatureEntry> entries) {
  std::unique_lock lock(index_mutex_);
  for (const SignatureEntry& entry : entries) staged_.push_back(entries_.insert(entry));
}

size_t SignatureDatabase::staged_count() const {
  std::shared_lock lock(index_mutex_);
  return staged_.size();
}

// `i` must be below staged_count; no range check is made.
SignatureEntry SignatureDatabase::staged_entry(size_t i) const {
  std::shared_lock lock(index_mutex_);
  return entries_.entry(staged_[i]);
}

IdText SignatureDatabase::staged_id(size_t i) const {
  std::shared_lock lock(index_mutex_);
  return entries_.id(staged_[i]);
}

void SignatureDatabase::read_staged(size_t i, SignatureEntry& out) const {
  std::shared_lock lock(index_mutex_);
  entries_.read(staged_[i], out);
}

// Safe only under the conditions in the header: no staging, commit or discard runs at the same
// time.
void SignatureDatabase::read_staged_unlocked(size_t i, SignatureEntry& out) const { entries_.read(staged_[i], out); }

IdText SignatureDatabase::staged_id_unlocked(size_t i) const { return entries_.id(staged_[i]); }

// A shared lock is enough because the indexes are built in a local value. They are built only for
// an empty store; otherwise prepared_ stays empty and commit_staged takes its general path.
void SignatureDatabase::prepare_commit() {
  std::shared_lock lock(index_mutex_);
  prepared_.reset();
  if (id_index_.size() != 0 || hash_index_.size() != 0 || md5_index_.size() != 0) return;
  PreparedCommit p;
  p.staged = staged_.size();
  p.ids.reserve(staged_.size());
  for (size_t i = 0; i < staged_.size(); ++i) {
    const IdText id = entries_.id(staged_[i]);
    const auto same = [&](Slot s) { return entries_.id(s) == id; };
    // A repeated ID stops the build at once; the stored result tells commit_staged to refuse
    // without checking again.
    if (p.ids.put(EntryStore::hash_of_id(id), staged_[i], same) != kNoSlot) {
      prepared_ = std::move(p);  // ids_differ stays false: the commit refuses
      return;
    }
  }
  p.ids_differ = true;
  // Counting first lets each digest index be reserved once.
  size_t with_sha256 = 0;
  size_t with_md5 = 0;
  for (size_t i = 0; i < staged_.size(); ++i) {
    with_sha256 += entries_.has_sha256(staged_[i]) ? 1 : 0;
    with_md5 += entries_.has_md5(staged_[i]) ? 1 : 0;
  }
  p.sha256.reserve(with_sha256);
  p.md5.reserve(with_md5);
  // In the order staged, as the commit itself would: a later entry takes a digest over.
  for (size_t i = 0; i < staged_.size(); ++i) {
    const Slot slot = staged_[i];
    if (entries_.has_sha256(slot)) {
      const Sha256Bytes& digest = entries_.sha256(slot);
      // The displaced slot is ignored: if staged slots s0 and s1 share digest d, d ends at s1,
      // matching the general path.
      p.sha256.put(EntryStore::hash_of_digest(digest.data()), slot,
                   [&](Slot s) { return entries_.sha256(s) == digest; });
    }
    if (entries_.has_md5(slot)) {
      const Md5Bytes digest = entries_.md5(slot);
      p.md5.put(EntryStore::hash_of_digest(digest.data()), slot, [&](Slot s) { return entries_.md5(s) == digest; });
    }
  }
  prepared_ = std::move(p);
}

bool SignatureDatabase::commit_staged() {
  std::unique_lock lock(index_mutex_);
  // Indexes built ahead are used only while they still describe the store: every entry they
  // were built from, and nothing indexed since.
  std::optional<PreparedCommit> prepared = std::exchange(prepared_, std::nullopt);
  // Staging more entries after preparing, or any entry indexed since, makes the prepared indexes
  // stale, and they are discarded.
  if (prepared && prepared->staged == staged_.size() && id_index_.size() == 0 && hash_index_.size() == 0 &&
      md5_index_.size() == 0) {
    // prepared_ was already cleared, so a later commit_staged repeats the duplicate check along
    // the general path.
    if (!prepared->ids_differ) return false;
    id_index_ = std::move(prepared->ids);
    hash_index_ = std::move(prepared->sha256);
    md5_index_ = std::move(prepared->md5);
    // Lists are filled in staged order so get_yara_rules and get_byte_patterns keep load order.
    for (size_t i = 0; i < staged_.size(); ++i) add_to_lists(staged_[i]);
    staged_ = {};
    return true;
  }
  prepared.reset();
  // The staged IDs must differ from one another; an index of them alone decides it before
  // anything reachable changes, and becomes the ID index itself when the store was empty.
  SlotIndex staged_ids;
  staged_ids.reserve(staged_.size());
  for (size_t i = 0; i < staged_.size(); ++i) {
    const IdText id = entries_.id(staged_[i]);
    const auto same = [&](Slot s) { return entries_.id(s) == id; };
    // Returns before any index has changed, so the entries stay staged and unreachable.
    if (staged_ids.put(EntryStore::hash_of_id(id), staged_[i], same) != kNoSlot) return false;
  }
  size_t with_sha256 = 0;
  size_t with_md5 = 0;
  for (size_t i = 0; i < staged_.size(); ++i) {
    with_sha256 += entries_.has_sha256(staged_[i]) ? 1 : 0;
    with_md5 += entries_.has_md5(staged_[i]) ? 1 : 0;
  }
  // Sized once for the whole load: no index is rebuilt while it grows.
  hash_index_.reserve(hash_index_.size() + with_sha256);
  md5_index_.reserve(md5_index_.size() + with_md5);
  // With an empty store the staged IDs cannot collide with stored ones, so the checking index is
  // reused as the ID index.
  if (id_index_.size() == 0) {
    id_index_ = std::move(staged_ids);
    for (size_t i = 0; i < staged_.size(); ++i) index_digests_and_lists(staged_[i]);
  } else {
    staged_ids = {};
    id_index_.reserve(id_index_.size() + staged_.size());
    // index_slot replaces any stored entry with the same ID, as add would.
    for (size_t i = 0; i < staged_.size(); ++i) index_slot(staged_[i]);
  }
  staged_ = {};
  return true;
}

void SignatureDatabase::discard_staged() {
  std::unique_lock lock(index_mutex_);
  prepared_.reset();
  // Frees the staged slots from the store; nothing indexed refers to them.
  for (size_t i = 0; i < staged_.size(); ++i) entries_.erase(staged_[i]);
  staged_ = {};
}

Result<void> SignatureDatabase::add(SignatureEntry entry) {
  // Lower-casing before validation lets uppercase digests pass and makes them equal to the keys
  // lookups build.
  if (entry.hash) common::ascii::lower_in_place(*entry.hash);
  if (entry.md5) common::ascii::lower_in_place(*entry.md5);
  // Validation, including rule conversion, runs before the lock, so readers are not held up by it.
  if (auto valid = validate_entry(entry); !valid) return valid;
  std::unique_lock lock(index_mutex_);
  index_slot(entries_.insert(entry));
  return ok();
}

// Text that is not lowercase hexadecimal returns nothing without touching the lock.
std::optional<SignatureEntry> SignatureDatabase::lookup_hash(std::string_view sha256) const {
  const auto digest = query_digest<32>(sha256);
  if (!digest) return std::nullopt;
  std::shared_lock lock(index_mutex_);
  const Slot slot = find_sha256(*digest);
  if (slot == kNoSlot) return std::nullopt;
  return entries_.entry(slot);
}

std::optional<SignatureEntry> SignatureDatabase::lookup_md5(std::string_view md5) const {
  const auto digest = query_digest<16>(md5);
  if (!digest) return std::nullopt;
  std::shared_lock lock(index_mutex_);
  const Slot slot = find_md5(*digest);
  if (slot == kNoSlot) return std::nullopt;
  return entries_.entry(slot);
}

bool SignatureDatabase::has_md5_signatures() const {
  std::shared_lock lock(index_mutex_);
  return md5_index_.size() != 0;
}

size_t SignatureDatabase::memory_bytes() const {
  std::shared_lock lock(index_mutex_);
  // List sizes count by capacity, since that is the memory held.
  return entries_.bytes() + id_index_.bytes() + hash_index_.bytes() + md5_index_.bytes() +
         (yara_rules_.capacity() + byte_patterns_.capacity()) * sizeof(Slot);
}

std::string SignatureDatabase::compute_sha256(std::span<const uint8_t> bytes) {
  return common::digest::sha256_hex(bytes);
}
std::string SignatureDatabase::compute_sha256(std::string_view bytes) { return common::digest::sha256_hex(bytes); }
std::string SignatureDatabase::compute_md5(std::span<const uint8_t> bytes) { return common::digest::md5_hex(bytes); }
std::string SignatureDatabase::compute_md5(std::string_view bytes) { return common::digest::md5_hex(bytes); }

// Each call builds full copies under the shared lock, so the cost grows with the number of rule
// entries.
std::vector<SignatureEntry> SignatureDatabase::get_yara_rules() const {
  std::shared_lock lock(index_mutex_);
  std::vector<SignatureEntry> out;
  out.reserve(yara_rules_.size());
  for (const Slot slot : yara_rules_) out.push_back(entries_.entry(slot));
  return out;
}

std::vector<SignatureEntry> SignatureDatabase::get_byte_patterns() const {
  std::shared_lock lock(index_mutex_);
  std::vector<SignatureEntry> out;
  out.reserve(byte_patterns_.size());
  for (const Slot slot : byte_patterns_) out.push_back(entries_.entry(slot));
  return out;
}

// Staged entries are not counted until committed.
uint64_t SignatureDatabase::count() const {
  std::shared_lock lock(index_mutex_);
  return id_index_.size();
}

// Uses the update mutex, so it never waits on the index lock.
uint64_t SignatureDatabase::version() const {
  std::shared_lock lock(update_state_mutex_);
  return update_state_.version;
}

UpdateState SignatureDatabase::update_state() const {
  std::shared_lock lock(update_state_mutex_);
  return update_state_;
}

Result<void> SignatureDatabase::load_defaults() {
  // add replaces any earlier copy with the same ID, so calling this twice leaves one test entry.
  return add(builtin::eicar_test_entry(common::types::SystemTime::now()));
}

}  // namespace kelvanor::signatures::database
