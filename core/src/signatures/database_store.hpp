#pragma once
// The compact form in which the signature store holds its entries. A million hash signatures
// must fit in about a hundred megabytes, so an entry costs what its data costs: digests as
// bytes, the ID and name packed into a shared text arena, one fixed-size record per entry,
// and indexes that hold 4-byte entry numbers instead of copies or pointers. The rare fields
// (rule text, byte pattern, size bounds, a version from 255 on) live beside the record.
//
// Entry numbers (slots) stay valid until the entry is erased, after which the number may be
// given to a later entry. Nothing here locks: SignatureDatabase guards the store and its
// indexes with its own lock. Every digest handed in must already be hexadecimal of the
// right length (the store validates entries first); letters are lower-cased on the way in.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "common/types.hpp"

namespace kelvanor::signatures::database {

using Slot = uint32_t;
inline constexpr Slot kNoSlot = UINT32_MAX;

using Sha256Bytes = std::array<uint8_t, 32>;
using Md5Bytes = std::array<uint8_t, 16>;

// The bytes of a digest written as exactly 2N hexadecimal digits (either case); nothing
// for any other text.
// (A table of the 256 bytes' values: a load converts two digits per signature byte.)
inline constexpr auto kHexValues = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(common::ascii::hex_value(c));
  return t;
}();
template <size_t N>
std::optional<std::array<uint8_t, N>> digest_bytes(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> out{};
  int bad = 0;
  for (size_t i = 0; i < N; ++i) {
    const int high = kHexValues[static_cast<unsigned char>(hex[2 * i])];
    const int low = kHexValues[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= high | low;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  if (bad < 0) return std::nullopt;
  return out;
}

// A vector whose elements never move: it grows by fixed blocks, so that growing a large one
// neither copies it nor holds two copies at once.
template <class T, size_t BlockBits = 12>
class BlockVector {
 public:
  static constexpr size_t kBlock = size_t{1} << BlockBits;

  size_t size() const { return size_; }
  T& operator[](size_t i) { return blocks_[i >> BlockBits][i & (kBlock - 1)]; }
  const T& operator[](size_t i) const { return blocks_[i >> BlockBits][i & (kBlock - 1)]; }
  size_t push_back(const T& value) {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
    (*this)[size_] = value;
    return size_++;
  }
  size_t bytes() const { return blocks_.size() * kBlock * sizeof(T) + blocks_.capacity() * sizeof(void*); }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// Slots in the order they were added. A run of consecutive slots (a load into a store that
// has freed none) is kept as its first slot and its length; the first slot out of line turns
// it into a list.
class SlotSequence {
 public:
  size_t size() const { return size_; }
  Slot operator[](size_t i) const { return listed_.size() ? listed_[i] : first_ + static_cast<Slot>(i); }
  void push_back(Slot slot) {
    if (listed_.size() == 0) {
      if (size_ == 0) first_ = slot;
      if (slot == first_ + size_) {
        ++size_;
        return;
      }
      for (size_t i = 0; i < size_; ++i) listed_.push_back(first_ + static_cast<Slot>(i));
    }
    listed_.push_back(slot);
    ++size_;
  }

 private:
  Slot first_ = 0;
  size_t size_ = 0;
  BlockVector<Slot> listed_;
};

// An open-addressing hash set of slots (linear probing, deletion by backward shift). The keys
// live in the entries: callers pass the 64-bit hash of a key and a test of a slot against
// it. Each cell keeps 32 bits of its key's hash beside the slot, so that a search reads the
// entries only for a likely match and the table is rebuilt without them. The table may have
// any size, so that a load that knows its count takes about 9 bytes per key.
class SlotIndex {
 public:
  size_t size() const { return size_; }
  size_t bytes() const { return cells_.capacity() * sizeof(Cell); }

  template <class Equal>
  Slot find(uint64_t hash, Equal&& equal) const {
    if (cells_.empty()) return kNoSlot;
    const uint32_t tag = tag_of(hash);
    for (size_t i = home(tag);; i = next(i)) {
      const Cell& c = cells_[i];
      if (c.slot == kNoSlot) return kNoSlot;
      if (c.tag == tag && equal(c.slot)) return c.slot;
    }
  }

  // Stores `slot` under its key; an equal key already stored is replaced and its slot
  // returned (kNoSlot when the key is new).
  template <class Equal>
  Slot put(uint64_t hash, Slot slot, Equal&& equal) {
    if (full(size_ + 1)) grow(cells_.empty() ? 16 : cells_.size() * 2);
    const uint32_t tag = tag_of(hash);
    for (size_t i = home(tag);; i = next(i)) {
      Cell& c = cells_[i];
      if (c.slot == kNoSlot) {
        c = Cell{slot, tag};
        ++size_;
        return kNoSlot;
      }
      if (c.tag == tag && equal(c.slot)) return std::exchange(c.slot, slot);
    }
  }

  // Removes the key; returns the slot that was stored under it (kNoSlot when none was).
  template <class Equal>
  Slot erase(uint64_t hash, Equal&& equal) {
    if (cells_.empty()) return kNoSlot;
    const uint32_t tag = tag_of(hash);
    size_t i = home(tag);
    for (;; i = next(i)) {
      if (cells_[i].slot == kNoSlot) return kNoSlot;
      if (cells_[i].tag == tag && equal(cells_[i].slot)) break;
    }
    const Slot removed = cells_[i].slot;
    // Backward shift: move later members of the run into the hole when their home allows,
    // so that no search ever stops early at it.
    size_t hole = i;
    for (size_t j = next(i); cells_[j].slot != kNoSlot; j = next(j)) {
      const size_t h = home(cells_[j].tag);
      // Whether h lies cyclically outside (hole, j]: then the member may move to the hole.
      const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
      if (movable) {
        cells_[hole] = cells_[j];
        hole = j;
      }
    }
    cells_[hole] = Cell{};
    --size_;
    return removed;
  }

  // Makes room for `count` keys in all.
  void reserve(size_t count) {
    if (full(count)) grow(std::max<size_t>(16, count + count / 7 + 1));
  }

 private:
  struct Cell {
    Slot slot = kNoSlot;
    uint32_t tag = 0;
  };

  // At most seven eighths of the cells hold a slot, so that runs stay short.
  bool full(size_t count) const { return count * 8 > cells_.size() * 7; }
  static uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>((hash * 0x9E3779B97F4A7C15ull) >> 32); }
  // The tag scaled onto the table.
  size_t home(uint32_t tag) const { return static_cast<size_t>((uint64_t{tag} * cells_.size()) >> 32); }
  size_t next(size_t i) const { return i + 1 == cells_.size() ? 0 : i + 1; }

  void grow(size_t capacity) {
    std::vector<Cell> old = std::move(cells_);
    cells_.assign(capacity, Cell{});
    for (const Cell& c : old) {
      if (c.slot == kNoSlot) continue;
      size_t i = home(c.tag);
      while (cells_[i].slot != kNoSlot) i = next(i);
      cells_[i] = c;
    }
  }

  std::vector<Cell> cells_;
  size_t size_ = 0;
};

// A stored ID: a head shared with other IDs (empty when it has none) and its own tail.
struct IdText {
  std::string_view head;
  std::string_view tail;

  size_t size() const { return head.size() + tail.size(); }
  bool operator==(std::string_view other) const {
    return other.size() == size() && other.starts_with(head) && other.substr(head.size()) == tail;
  }
  bool operator==(const IdText& other) const;
  std::string str() const;
  // Calls `use` with the whole ID in one piece (copied when it is in two).
  template <class F>
  decltype(auto) whole(F&& use) const {
    if (head.empty()) return use(tail);
    constexpr size_t kShort = 128;
    if (size() <= kShort) {
      char buffer[kShort];
      head.copy(buffer, head.size());
      tail.copy(buffer + head.size(), tail.size());
      return use(std::string_view(buffer, size()));
    }
    const std::string joined = str();
    return use(std::string_view(joined));
  }
};

// The entries themselves.
class EntryStore {
 public:
  EntryStore();

  // Stores a copy of `entry` (its digests hexadecimal, validated) and returns its slot.
  Slot insert(const common::types::SignatureEntry& entry);
  // Frees the slot and whatever it holds.
  void erase(Slot slot);

  // A full, independent copy of the stored entry.
  common::types::SignatureEntry entry(Slot slot) const;
  // The same into `out`, every field overwritten, its strings' memory reused.
  void read(Slot slot, common::types::SignatureEntry& out) const;
  IdText id(Slot slot) const;
  bool has_sha256(Slot slot) const { return (records_[slot].flags & kSha256) != 0; }
  bool has_md5(Slot slot) const { return (records_[slot].flags & kMd5) != 0; }
  bool has_rule(Slot slot) const { return extra_of(slot) && extra_of(slot)->yara_rule.has_value(); }
  bool has_pattern(Slot slot) const { return extra_of(slot) && extra_of(slot)->pattern.has_value(); }
  const Sha256Bytes& sha256(Slot slot) const { return records_[slot].sha256; }
  // Only for an entry that has one (has_md5).
  Md5Bytes md5(Slot slot) const;

  // Hashes of keys, as the indexes use them. Digests are uniform already; IDs are hashed
  // under a key chosen per process, so that no listing of IDs can crowd one bucket run.
  static uint64_t hash_of_digest(const uint8_t* digest) {
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | digest[i];
    return h;
  }
  static uint64_t hash_of_id(std::string_view id);
  static uint64_t hash_of_id(const IdText& id) {
    return id.whole([](std::string_view whole) { return hash_of_id(whole); });
  }

  // Memory held, in bytes (records, digests, texts and side tables).
  size_t bytes() const;

 private:
  static constexpr uint8_t kSha256 = 1;
  static constexpr uint8_t kExtra = 2;
  static constexpr uint8_t kBigText = 4;
  static constexpr uint8_t kMd5 = 16;
  static constexpr uint8_t kLive = 8;

  // Fields that few entries have.
  struct Extra {
    std::optional<std::string> yara_rule;
    std::optional<std::vector<uint8_t>> pattern;
    std::optional<uint64_t> file_size_min;
    std::optional<uint64_t> file_size_max;
    std::optional<uint64_t> wide_version;  // a version from 255 on
    std::optional<int64_t> added_at;       // a time the table of times does not hold
  };

  // 44 bytes for an entry: the SHA-256 (when it has one), where its ID and name are, and the
  // small fields. A version above 254, or an added-at time beyond the table of distinct
  // times, is kept beside the record; an MD5 follows the name in the arena (few entries have
  // one).
  struct Record {
    Sha256Bytes sha256{};
    uint32_t text = 0;  // position in the arena
    uint16_t added_at = 0;  // number in the table of distinct times; kOtherTime: see Extra
    uint8_t version = 0;  // kWideVersion: see Extra
    uint8_t category = 0;
    uint8_t severity = 0;
    uint8_t flags = 0;
  };
  static_assert(sizeof(Record) == 44);
  static constexpr uint8_t kWideVersion = 255;
  static constexpr uint16_t kOtherTime = UINT16_MAX;

  // Where an entry's texts are: the ID and the name, each as a shared head (empty when it has
  // none) and its own tail.
  struct Texts {
    IdText id;
    std::string_view name_head;
    std::string_view name_tail;
    const char* end = nullptr;  // first byte after the tail
  };

  const Extra* extra_of(Slot slot) const;
  uint32_t store_text(std::string_view id, std::string_view name, const Md5Bytes* md5, Slot slot, bool& big);
  Texts texts(Slot slot) const;
  // The number under which the head is shared (from 1), or 0 when it is kept whole.
  uint32_t head_number(std::string_view head, uint32_t& last);
  uint16_t time_number(int64_t ticks);

  BlockVector<Record> records_;
  std::vector<Slot> free_records_;
  std::unordered_map<Slot, Extra> extras_;

  // ID and name of every entry, each as the number of its head and the length of its tail
  // (LEB128) and then both tails, followed by the 16 bytes of its MD5 when it has one, in
  // blocks of 1 MiB addressed by one 32-bit position.
  // A pair too long for a block, or one beyond 4 GiB of texts, is kept on its own.
  static constexpr unsigned kTextBlockBits = 20;
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  size_t text_used_ = 0;  // position of the next free byte
  struct BigText {
    std::string id;
    std::string name;
    Md5Bytes md5{};
  };
  std::unordered_map<Slot, BigText> big_texts_;

  // IDs and names share their head (up to the last character that is not a letter or
  // digit, as in "VENDOR.SET." or "Family.Kind.") with many others: each distinct head is
  // kept once. The table is bounded so that it stays small beside the entries; past the
  // bound a text is kept whole.
  static constexpr size_t kMaxHeads = 1 << 16;
  static constexpr size_t kMaxHeadBytes = 4 << 20;
  std::deque<std::string> heads_;  // never moves its strings, so the views below stay valid
  std::unordered_map<std::string_view, uint32_t> head_numbers_;
  size_t head_bytes_ = 0;
  uint32_t last_id_head_ = 0;  // a load repeats one head many times in a row
  uint32_t last_name_head_ = 0;

  // Added-at times: a set holds few distinct ones (a day or a release each).
  std::vector<int64_t> times_;
  std::unordered_map<int64_t, uint16_t> time_numbers_;
  uint16_t last_time_ = kOtherTime;
};

}  // namespace kelvanor::signatures::database
