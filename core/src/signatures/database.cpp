#include "signatures/database.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"
#include "scanner/yara.hpp"
#include "signatures/builtin.hpp"

namespace kelvanor::signatures::database {
namespace {


bool is_hex_digest(std::string_view text, size_t length) { return common::ascii::is_hex(text, length); }

// Why the rule engine refuses the entry's rule text as a detection rule, if it does.
std::optional<std::string> rule_conversion_error(const SignatureEntry& entry) {
  auto rule = scanner::yara::convert_signatures_to_yara(entry);
  if (rule) return std::nullopt;
  return std::move(rule.error());
}

std::optional<SignatureEntry> copy_of(const std::shared_ptr<const SignatureEntry>& entry) {
  if (!entry) return std::nullopt;
  return *entry;
}

}  // namespace

SignatureDatabase::SignatureDatabase(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
  update_state_ = restore_update_state(db_path_);
}

std::shared_ptr<SignatureDatabase> SignatureDatabase::create(std::filesystem::path db_path) {
  return std::make_shared<SignatureDatabase>(std::move(db_path));
}

void SignatureDatabase::reserve(size_t additional) {
  {
    std::unique_lock lock(id_mutex_);
    id_index_.reserve(id_index_.size() + additional);
  }
  {
    std::unique_lock lock(hash_mutex_);
    hash_index_.reserve(hash_index_.size() + additional);
  }
  std::unique_lock lock(md5_mutex_);
  md5_index_.reserve(md5_index_.size() + additional);
}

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

SignatureDatabase::EntryPtr SignatureDatabase::put(EntryMap& map, std::string_view key, EntryPtr entry) {
  // try_emplace leaves `entry` untouched when the key is already there.
  auto [it, inserted] = map.try_emplace(key, std::move(entry));
  if (inserted) return nullptr;
  // The stored key views into the stored entry, so a replacement swaps key and value
  // together: the old key dies with the old entry.
  auto node = map.extract(it);
  EntryPtr previous = std::move(node.mapped());
  node.key() = key;
  node.mapped() = std::move(entry);
  map.insert(std::move(node));
  return previous;
}

void SignatureDatabase::remove_traces(const SignatureEntry& previous) {
  const auto remove_digest = [&](std::shared_mutex& mutex, EntryMap& map, const std::optional<std::string>& key) {
    if (!key) return;
    std::unique_lock lock(mutex);
    // A digest that now leads to another ID belongs to that entry and stays.
    if (auto it = map.find(*key); it != map.end() && it->second->id == previous.id) map.erase(it);
  };
  const auto remove_from_list = [&](std::shared_mutex& mutex, std::vector<EntryPtr>& list) {
    std::unique_lock lock(mutex);
    std::erase_if(list, [&](const EntryPtr& e) { return e->id == previous.id; });
  };
  remove_digest(hash_mutex_, hash_index_, previous.hash);
  remove_digest(md5_mutex_, md5_index_, previous.md5);
  remove_from_list(yara_mutex_, yara_rules_);
  remove_from_list(patterns_mutex_, byte_patterns_);
}

Result<void> SignatureDatabase::add(SignatureEntry entry) {
  if (entry.hash) common::ascii::lower_in_place(*entry.hash);
  if (entry.md5) common::ascii::lower_in_place(*entry.md5);
  if (auto valid = validate_entry(entry); !valid) return valid;

  const auto stored = std::make_shared<const SignatureEntry>(std::move(entry));
  EntryPtr previous;
  {
    std::unique_lock lock(id_mutex_);
    previous = put(id_index_, stored->id, stored);
  }
  if (previous) remove_traces(*previous);

  if (stored->hash) {
    std::unique_lock lock(hash_mutex_);
    put(hash_index_, *stored->hash, stored);
  }
  if (stored->md5) {
    std::unique_lock lock(md5_mutex_);
    put(md5_index_, *stored->md5, stored);
  }
  if (stored->yara_rule) {
    std::unique_lock lock(yara_mutex_);
    yara_rules_.push_back(stored);
  } else if (stored->pattern) {
    std::unique_lock lock(patterns_mutex_);
    byte_patterns_.push_back(stored);
  }
  return ok();
}

std::optional<SignatureEntry> SignatureDatabase::lookup_hash(std::string_view sha256) const {
  std::shared_lock lock(hash_mutex_);
  const auto it = hash_index_.find(sha256);
  return it == hash_index_.end() ? std::nullopt : copy_of(it->second);
}

std::optional<SignatureEntry> SignatureDatabase::lookup_md5(std::string_view md5) const {
  std::shared_lock lock(md5_mutex_);
  const auto it = md5_index_.find(md5);
  return it == md5_index_.end() ? std::nullopt : copy_of(it->second);
}

std::string SignatureDatabase::compute_sha256(std::span<const uint8_t> bytes) {
  return common::digest::sha256_hex(bytes);
}
std::string SignatureDatabase::compute_sha256(std::string_view bytes) { return common::digest::sha256_hex(bytes); }
std::string SignatureDatabase::compute_md5(std::span<const uint8_t> bytes) { return common::digest::md5_hex(bytes); }
std::string SignatureDatabase::compute_md5(std::string_view bytes) { return common::digest::md5_hex(bytes); }

std::vector<SignatureEntry> SignatureDatabase::get_yara_rules() const {
  std::shared_lock lock(yara_mutex_);
  std::vector<SignatureEntry> out;
  out.reserve(yara_rules_.size());
  for (const auto& entry : yara_rules_) out.push_back(*entry);
  return out;
}

std::vector<SignatureEntry> SignatureDatabase::get_byte_patterns() const {
  std::shared_lock lock(patterns_mutex_);
  std::vector<SignatureEntry> out;
  out.reserve(byte_patterns_.size());
  for (const auto& entry : byte_patterns_) out.push_back(*entry);
  return out;
}

uint64_t SignatureDatabase::count() const {
  std::shared_lock lock(id_mutex_);
  return id_index_.size();
}

uint64_t SignatureDatabase::version() const {
  std::shared_lock lock(update_state_mutex_);
  return update_state_.version;
}

UpdateState SignatureDatabase::update_state() const {
  std::shared_lock lock(update_state_mutex_);
  return update_state_;
}

Result<void> SignatureDatabase::load_defaults() {
  return add(builtin::eicar_test_entry(common::types::SystemTime::now()));
}

}  // namespace kelvanor::signatures::database
