#include "signatures/database_store.hpp"

#include <cstring>
#include <random>

#include "common/ascii.hpp"
#include "common/siphash.hpp"

namespace kelvanor::signatures::database {
namespace {

using common::types::SignatureEntry;

size_t leb128_size(size_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

char* put_leb128(char* out, size_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

const char* get_leb128(const char* in, size_t& value) {
  value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= static_cast<size_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return in;
  }
}

const common::siphash::Key& id_key() {
  static const common::siphash::Key key = [] {
    std::random_device random;
    const auto half = [&] { return (static_cast<uint64_t>(random()) << 32) | random(); };
    return common::siphash::Key{half(), half()};
  }();
  return key;
}

}  // namespace

EntryStore::EntryStore() = default;

uint64_t EntryStore::hash_of_id(std::string_view id) { return common::siphash::siphash_1_3(id_key(), id); }

uint32_t EntryStore::store_text(std::string_view id, std::string_view name, const Md5Bytes* md5, Slot slot,
                                bool& big) {
  constexpr size_t kBlock = size_t{1} << kTextBlockBits;
  const size_t md5_size = md5 ? md5->size() : 0;
  const size_t need = leb128_size(id.size()) + leb128_size(name.size()) + id.size() + name.size() + md5_size;
  size_t at = text_used_;
  if ((at & (kBlock - 1)) + need > kBlock) at = (at + kBlock - 1) & ~(kBlock - 1);  // start a new block
  big = need > kBlock || at + need > (size_t{1} << 32);
  if (big) {
    big_texts_[slot] = BigText{std::string(id), std::string(name), md5 ? *md5 : Md5Bytes{}};
    return 0;
  }
  while ((at >> kTextBlockBits) >= text_blocks_.size()) text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
  char* out = text_blocks_[at >> kTextBlockBits].get() + (at & (kBlock - 1));
  out = put_leb128(out, id.size());
  out = put_leb128(out, name.size());
  std::memcpy(out, id.data(), id.size());
  std::memcpy(out + id.size(), name.data(), name.size());
  if (md5) std::memcpy(out + id.size() + name.size(), md5->data(), md5_size);
  text_used_ = at + need;
  return static_cast<uint32_t>(at);
}

std::pair<std::string_view, std::string_view> EntryStore::texts(Slot slot) const {
  const Record& r = records_[slot];
  if (r.flags & kBigText) {
    const BigText& big = big_texts_.at(slot);
    return {big.id, big.name};
  }
  constexpr size_t kBlock = size_t{1} << kTextBlockBits;
  const char* in = text_blocks_[r.text >> kTextBlockBits].get() + (r.text & (kBlock - 1));
  size_t id_size = 0;
  size_t name_size = 0;
  in = get_leb128(in, id_size);
  in = get_leb128(in, name_size);
  return {std::string_view(in, id_size), std::string_view(in + id_size, name_size)};
}

std::string_view EntryStore::id(Slot slot) const { return texts(slot).first; }

Md5Bytes EntryStore::md5(Slot slot) const {
  if (records_[slot].flags & kBigText) return big_texts_.at(slot).md5;
  // The digest follows the name in the arena.
  const std::string_view name = texts(slot).second;
  Md5Bytes out;
  std::memcpy(out.data(), name.data() + name.size(), out.size());
  return out;
}

const EntryStore::Extra* EntryStore::extra_of(Slot slot) const {
  if (!(records_[slot].flags & kExtra)) return nullptr;
  return &extras_.at(slot);
}

Slot EntryStore::insert(const SignatureEntry& entry) {
  Slot slot;
  if (!free_records_.empty()) {
    slot = free_records_.back();
    free_records_.pop_back();
  } else {
    slot = static_cast<Slot>(records_.push_back(Record{}));
  }
  Record r;
  r.flags = kLive;
  if (entry.hash) {
    // Digests are validated before they get here.
    r.sha256 = digest_bytes<32>(*entry.hash).value_or(Sha256Bytes{});
    r.flags |= kSha256;
  }
  Md5Bytes md5{};
  if (entry.md5) {
    md5 = digest_bytes<16>(*entry.md5).value_or(Md5Bytes{});
    r.flags |= kMd5;
  }
  const auto ticks = static_cast<uint64_t>(entry.added_at.ticks_since_1601);
  r.added_at_low = static_cast<uint32_t>(ticks);
  r.added_at_high = static_cast<uint32_t>(ticks >> 32);
  r.category = static_cast<uint8_t>(entry.category);
  r.severity = static_cast<uint8_t>(entry.severity);
  Extra extra{entry.yara_rule, entry.pattern, entry.file_size_min, entry.file_size_max, std::nullopt};
  if (entry.version >= kWideVersion) {
    extra.wide_version = entry.version;
    r.version = kWideVersion;
  } else {
    r.version = static_cast<uint8_t>(entry.version);
  }
  if (extra.yara_rule || extra.pattern || extra.file_size_min || extra.file_size_max || extra.wide_version) {
    extras_[slot] = std::move(extra);
    r.flags |= kExtra;
  }
  bool big = false;
  r.text = store_text(entry.id, entry.name, entry.md5 ? &md5 : nullptr, slot, big);
  if (big) r.flags |= kBigText;
  records_[slot] = r;
  return slot;
}

void EntryStore::erase(Slot slot) {
  Record& r = records_[slot];
  if (r.flags & kExtra) extras_.erase(slot);
  if (r.flags & kBigText) big_texts_.erase(slot);
  // The text stays in the arena: replacements are rare (an online package every now and
  // then), and its bytes are not worth moving the others for.
  r = Record{};
  free_records_.push_back(slot);
}

SignatureEntry EntryStore::entry(Slot slot) const {
  const Record& r = records_[slot];
  SignatureEntry e;
  const auto [id, name] = texts(slot);
  e.id = std::string(id);
  e.name = std::string(name);
  e.category = static_cast<common::types::ThreatCategory>(r.category);
  e.severity = static_cast<common::types::Severity>(r.severity);
  if (r.flags & kSha256) e.hash = common::ascii::hex_encode(r.sha256);
  if (r.flags & kMd5) e.md5 = common::ascii::hex_encode(md5(slot));
  e.version = r.version;
  e.added_at = common::types::SystemTime{static_cast<int64_t>(uint64_t{r.added_at_high} << 32 | r.added_at_low)};
  if (const Extra* extra = extra_of(slot)) {
    e.yara_rule = extra->yara_rule;
    e.pattern = extra->pattern;
    e.file_size_min = extra->file_size_min;
    e.file_size_max = extra->file_size_max;
    if (extra->wide_version) e.version = *extra->wide_version;
  }
  return e;
}

size_t EntryStore::bytes() const {
  return records_.bytes() + text_blocks_.size() * (size_t{1} << kTextBlockBits) + free_records_.capacity() * sizeof(Slot) +
         extras_.size() * (sizeof(Extra) + 32) + big_texts_.size() * 96;
}

}  // namespace kelvanor::signatures::database
