/*
 * Keeps signature entries in compact form. `insert` takes a free slot or appends a record, turns
 * hex digests into bytes, numbers the added-at time in a small table, moves rare fields into
 * `extras_`, and packs the ID and name into the text arena with `store_text`, which shares
 * repeated heads through `head_number`. `texts` and `read` reverse this: they decode the LEB128
 * header at the record's arena position and rebuild the hex strings, with the side tables applied
 * on top. `erase` drops the side-table data and recycles the slot, but the arena bytes stay where
 * they are.
 */
#include "signatures/database_store.hpp"

#include <cstring>
#include <random>

#include "base/ascii.hpp"
#include "common/siphash.hpp"

namespace kelvanor::signatures::database {
namespace {

using common::types::SignatureEntry;

// Counts the 7-bit groups in `value`: 0 to 127 take 1 byte and 300 takes 2.
size_t leb128_size(size_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Writes the low seven bits first and sets the high bit on every byte except the last, so 300
// becomes 0xAC 0x02. The caller must leave room for `leb128_size(value)` bytes.
char* put_leb128(char* out, size_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

// Stops at the first byte whose high bit is clear, so it relies on bytes that `put_leb128` wrote;
// 0xAC 0x02 rebuilds 300.
const char* get_leb128(const char* in, size_t& value) {
  value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= static_cast<size_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return in;
  }
}

bool is_letter_or_digit(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return common::ascii::is_alpha(byte) || common::ascii::is_digit(byte);
}

// The key is drawn once per process, and each half joins two draws. It stays fixed while the
// process runs, so every hash an index holds stays comparable with later lookups.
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

// When the heads have the same length, the two split points match and the parts can be compared
// directly. Otherwise `other` is joined into one piece and compared against this split ID.
bool IdText::operator==(const IdText& other) const {
  if (size() != other.size()) return false;
  if (head.size() == other.head.size()) return head == other.head && tail == other.tail;
  return other.whole([&](std::string_view whole) { return *this == whole; });
}

std::string IdText::str() const {
  std::string out;
  out.reserve(size());
  out.append(head).append(tail);
  return out;
}

// Heads shorter than 2 bytes are not shared. The `last` cache catches runs of one head before the
// map lookup. Numbers start at 1 so that 0 means the text is kept whole, and head n is `heads_[n -
// 1]`. Past either bound, new heads get 0.
uint32_t EntryStore::head_number(std::string_view head, uint32_t& last) {
  if (head.size() < 2) return 0;  // nothing to gain
  if (last != 0 && heads_[last - 1] == head) return last;
  if (const auto found = head_numbers_.find(head); found != head_numbers_.end()) return last = found->second;
  if (heads_.size() >= kMaxHeads || head_bytes_ + head.size() > kMaxHeadBytes) return 0;
  heads_.emplace_back(head);
  head_bytes_ += head.size();
  last = static_cast<uint32_t>(heads_.size());
  head_numbers_.emplace(heads_.back(), last);
  return last;
}

// Numbers start at 0. When the table holds 65535 times, `kOtherTime` is returned and the caller
// keeps the ticks in Extra.
uint16_t EntryStore::time_number(int64_t ticks) {
  if (last_time_ != kOtherTime && times_[last_time_] == ticks) return last_time_;
  if (const auto found = time_numbers_.find(ticks); found != time_numbers_.end()) return last_time_ = found->second;
  if (times_.size() >= kOtherTime) return kOtherTime;
  times_.push_back(ticks);
  last_time_ = static_cast<uint16_t>(times_.size() - 1);
  time_numbers_.emplace(ticks, last_time_);
  return last_time_;
}

namespace {
// The head of a text ends at its last character that is not a letter or digit.
size_t head_size_of(std::string_view text) {
  // For "VENDOR.SET.Abc1", the size returned is 11, for "VENDOR.SET.". A text with no separator
  // gives 0, and an empty head then gets number 0 from `head_number`.
  size_t size = text.size();
  while (size > 0 && is_letter_or_digit(text[size - 1])) --size;
  return size;
}
}  // namespace

uint32_t EntryStore::store_text(std::string_view id, std::string_view name, const Md5Bytes* md5, Slot slot,
                                bool& big) {
  // `need_whole` is the worst case: each head number up to `leb128_size(kMaxHeads)` bytes and the
  // full texts as tails. Because of this, a record placed in a block can never run past that
  // block.
  constexpr size_t kBlock = size_t{1} << kTextBlockBits;
  const size_t md5_size = md5 ? md5->size() : 0;
  // The most the texts can take: both kept whole, or with the numbers of their heads.
  const size_t need_whole = 2 * leb128_size(kMaxHeads) + leb128_size(id.size()) + leb128_size(name.size()) +
                            id.size() + name.size() + md5_size;
  size_t at = text_used_;
  // When the rest of the block is too short, `at` moves up to the next 1 MiB boundary, and the
  // skipped bytes stay unused.
  if ((at & (kBlock - 1)) + need_whole > kBlock) at = (at + kBlock - 1) & ~(kBlock - 1);  // start a new block
  // A text that is too long for one block, or a position that would not fit in 32 bits, is kept in
  // `big_texts_`; the record's `text` field is then 0 and is not read.
  big = need_whole > kBlock || at + need_whole > (size_t{1} << 32);
  if (big) {
    big_texts_[slot] = BigText{std::string(id), std::string(name), md5 ? *md5 : Md5Bytes{}};
    return 0;
  }
  const size_t id_head_size = head_size_of(id);
  const uint32_t id_head = head_number(id.substr(0, id_head_size), last_id_head_);
  // Without a head number, the whole text is stored as the tail.
  const std::string_view id_tail = id_head ? id.substr(id_head_size) : id;
  const size_t name_head_size = head_size_of(name);
  const uint32_t name_head = head_number(name.substr(0, name_head_size), last_name_head_);
  const std::string_view name_tail = name_head ? name.substr(name_head_size) : name;
  while ((at >> kTextBlockBits) >= text_blocks_.size()) text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
  char* out = text_blocks_[at >> kTextBlockBits].get() + (at & (kBlock - 1));
  char* const start = out;
  out = put_leb128(out, id_head);
  out = put_leb128(out, id_tail.size());
  out = put_leb128(out, name_head);
  out = put_leb128(out, name_tail.size());
  std::memcpy(out, id_tail.data(), id_tail.size());
  std::memcpy(out + id_tail.size(), name_tail.data(), name_tail.size());
  out += id_tail.size() + name_tail.size();
  if (md5) std::memcpy(out, md5->data(), md5_size);
  // The new end lies after the MD5 bytes, which is where the next text starts.
  text_used_ = at + static_cast<size_t>(out - start) + md5_size;  // never more than need_whole
  return static_cast<uint32_t>(at);
}

EntryStore::Texts EntryStore::texts(Slot slot) const {
  const Record& r = records_[slot];
  // A big text comes back whole as the tail with a null `end`; `md5` reads it from `big_texts_`
  // instead.
  if (r.flags & kBigText) {
    const BigText& big = big_texts_.at(slot);
    return {IdText{{}, big.id}, {}, big.name, nullptr};
  }
  constexpr size_t kBlock = size_t{1} << kTextBlockBits;
  // The four numbers are read in the order `store_text` wrote them: ID head, ID tail length, name
  // head, name tail length.
  const char* in = text_blocks_[r.text >> kTextBlockBits].get() + (r.text & (kBlock - 1));
  size_t id_head = 0;
  size_t id_tail_size = 0;
  size_t name_head = 0;
  size_t name_tail_size = 0;
  in = get_leb128(in, id_head);
  in = get_leb128(in, id_tail_size);
  in = get_leb128(in, name_head);
  in = get_leb128(in, name_tail_size);
  const auto head = [&](size_t number) { return number ? std::string_view(heads_[number - 1]) : std::string_view(); };
  return {IdText{head(id_head), std::string_view(in, id_tail_size)}, head(name_head),
          std::string_view(in + id_tail_size, name_tail_size), in + id_tail_size + name_tail_size};
}

IdText EntryStore::id(Slot slot) const { return texts(slot).id; }

Md5Bytes EntryStore::md5(Slot slot) const {
  if (records_[slot].flags & kBigText) return big_texts_.at(slot).md5;
  // The digest follows the name in the arena.
  Md5Bytes out;
  // This is valid only when `kMd5` is set. Otherwise the bytes after the name belong to the next
  // text or are unused.
  std::memcpy(out.data(), texts(slot).end, out.size());
  return out;
}

const EntryStore::Extra* EntryStore::extra_of(Slot slot) const {
  if (!(records_[slot].flags & kExtra)) return nullptr;
  return &extras_.at(slot);
}

Slot EntryStore::insert(const SignatureEntry& entry) {
  Slot slot;
  // Freed slots are reused last in, first out.
  if (!free_records_.empty()) {
    slot = free_records_.back();
    free_records_.pop_back();
  } else {
    slot = static_cast<Slot>(records_.push_back(Record{}));
  }
  Record r;
  r.flags = kLive;
  // A zero digest from `value_or` can appear only if the input was not checked beforehand.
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
  r.category = static_cast<uint8_t>(entry.category);
  r.severity = static_cast<uint8_t>(entry.severity);
  Extra extra{entry.yara_rule, entry.pattern, entry.file_size_min, entry.file_size_max, std::nullopt, std::nullopt};
  r.added_at = time_number(entry.added_at.ticks_since_1601);
  // When the time table is full, the record keeps `kOtherTime` and Extra keeps the real ticks.
  if (r.added_at == kOtherTime) extra.added_at = entry.added_at.ticks_since_1601;
  // Version 255 is also moved out, since 255 marks the wide case: 300 and 255 both store 255 in
  // the record and the value in Extra.
  if (entry.version >= kWideVersion) {
    extra.wide_version = entry.version;
    r.version = kWideVersion;
  } else {
    r.version = static_cast<uint8_t>(entry.version);
  }
  // Extra is stored only when some field is present, so most entries cost just their record and
  // text.
  if (extra.yara_rule || extra.pattern || extra.file_size_min || extra.file_size_max || extra.wide_version ||
      extra.added_at) {
    extras_[slot] = std::move(extra);
    r.flags |= kExtra;
  }
  bool big = false;
  // The slot is passed so that a big text is stored under it in `big_texts_`.
  r.text = store_text(entry.id, entry.name, entry.md5 ? &md5 : nullptr, slot, big);
  if (big) r.flags |= kBigText;
  // The record is written last, after `store_text` has set its text position and flags.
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
  SignatureEntry e;
  read(slot, e);
  return e;
}

namespace {
// Writes the digest's hexadecimal text into `out`, reusing its memory.
template <size_t N>
void hex_into(std::optional<std::string>& out, const std::array<uint8_t, N>& digest) {
  // An engaged string keeps its buffer, and `resize` to 2N digits reuses it.
  std::string& text = out ? *out : out.emplace();
  text.resize(2 * N);
  for (size_t i = 0; i < N; ++i) {
    text[2 * i] = common::ascii::hex_digit(digest[i] >> 4);
    text[2 * i + 1] = common::ascii::hex_digit(digest[i]);
  }
}
}  // namespace

void EntryStore::read(Slot slot, SignatureEntry& e) const {
  const Record& r = records_[slot];
  const Texts t = texts(slot);
  // `assign` and `append` reuse the strings' memory.
  e.id.assign(t.id.head).append(t.id.tail);
  e.name.assign(t.name_head).append(t.name_tail);
  e.category = static_cast<common::types::ThreatCategory>(r.category);
  e.severity = static_cast<common::types::Severity>(r.severity);
  if (r.flags & kSha256) {
    hex_into(e.hash, r.sha256);
  } else {
    e.hash.reset();
  }
  if (r.flags & kMd5) {
    hex_into(e.md5, md5(slot));
  } else {
    e.md5.reset();
  }
  // The record's version is overridden below when Extra holds a wide one.
  e.version = r.version;
  e.added_at = r.added_at != kOtherTime ? common::types::SystemTime{times_[r.added_at]} : common::types::SystemTime{};
  e.yara_rule.reset();
  e.pattern.reset();
  e.file_size_min.reset();
  e.file_size_max.reset();
  if (const Extra* extra = extra_of(slot)) {
    e.yara_rule = extra->yara_rule;
    e.pattern = extra->pattern;
    e.file_size_min = extra->file_size_min;
    e.file_size_max = extra->file_size_max;
    // Extra's wide version and added-at time replace the record's marker values 255 and
    // `kOtherTime`.
    if (extra->wide_version) e.version = *extra->wide_version;
    if (extra->added_at) e.added_at = common::types::SystemTime{*extra->added_at};
  }
}

// This is an estimate: whole arena blocks are counted even when partly filled, and the side tables
// and maps get fixed allowances per item.
size_t EntryStore::bytes() const {
  return records_.bytes() + text_blocks_.size() * (size_t{1} << kTextBlockBits) + free_records_.capacity() * sizeof(Slot) +
         extras_.size() * (sizeof(Extra) + 32) + big_texts_.size() * 96 + head_bytes_ + heads_.size() * 80 +
         times_.size() * 32;
}

}  // namespace kelvanor::signatures::database
