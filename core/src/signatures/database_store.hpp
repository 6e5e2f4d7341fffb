#pragma once
// The compact form in which the signature store holds its entries. A million hash signatures
// must fit in about a hundred megabytes, so an entry costs what its data costs: digests as
// bytes, the ID and name packed into a shared text arena, one fixed-size record per entry,
// and indexes that hold 4-byte entry numbers instead of copies or pointers. The rare fields
// (rule text, byte pattern, size bounds, a version beyond 32 bits) live beside the record.
//
// Entry numbers (slots) stay valid until the entry is erased, after which the number may be
// given to a later entry. Nothing here locks: SignatureDatabase guards the store and its
// indexes with its own lock. Every digest handed in must already be hexadecimal of the
// right length (the store validates entries first); letters are lower-cased on the way in.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ascii.hpp"
#include "common/types.hpp"

namespace kelvanor::signatures::database {

using Slot = uint32_t;
inline constexpr Slot kNoSlot = UINT32_MAX;

using Sha256Bytes = std::array<uint8_t, 32>;
using Md5Bytes = std::array<uint8_t, 16>;

// The bytes of a digest written as exactly 2N hexadecimal digits (either case); nothing
// for any other text.
template <size_t N>
std::optional<std::array<uint8_t, N>> digest_bytes(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const int high = common::ascii::hex_value(hex[2 * i]);
    const int low = common::ascii::hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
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
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<T[]>(kBlock));
    (*this)[size_] = value;
    return size_++;
  }
  size_t bytes() const { return blocks_.size() * kBlock * sizeof(T) + blocks_.capacity() * sizeof(void*); }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// An open-addressing hash set of slots (linear probing, deletion by backward shift). The keys
// live in the entries; callers pass the hash of a key and a test of a slot against it, and
// for growth and deletion the hash of any stored slot.
class SlotIndex {
 public:
  size_t size() const { return size_; }
  size_t bytes() const { return cells_.capacity() * sizeof(Slot); }

  template <class Equal>
  Slot find(uint64_t hash, Equal&& equal) const {
    if (cells_.empty()) return kNoSlot;
    for (size_t i = home(hash);; i = (i + 1) & mask_) {
      const Slot s = cells_[i];
      if (s == kNoSlot) return kNoSlot;
      if (equal(s)) return s;
    }
  }

  // Stores `slot` under its key; an equal key already stored is replaced and its slot
  // returned (kNoSlot when the key is new).
  template <class Equal, class HashOf>
  Slot put(uint64_t hash, Slot slot, Equal&& equal, HashOf&& hash_of) {
    if ((size_ + 1) * 8 > cells_.size() * 7) grow(cells_.empty() ? 16 : cells_.size() * 2, hash_of);
    for (size_t i = home(hash);; i = (i + 1) & mask_) {
      const Slot s = cells_[i];
      if (s == kNoSlot) {
        cells_[i] = slot;
        ++size_;
        return kNoSlot;
      }
      if (equal(s)) {
        cells_[i] = slot;
        return s;
      }
    }
  }

  // Removes the key; returns the slot that was stored under it (kNoSlot when none was).
  template <class Equal, class HashOf>
  Slot erase(uint64_t hash, Equal&& equal, HashOf&& hash_of) {
    if (cells_.empty()) return kNoSlot;
    size_t i = home(hash);
    for (;; i = (i + 1) & mask_) {
      if (cells_[i] == kNoSlot) return kNoSlot;
      if (equal(cells_[i])) break;
    }
    const Slot removed = cells_[i];
    // Backward shift: move later members of the run into the hole when their home allows,
    // so that no search ever stops early at it.
    size_t hole = i;
    for (size_t j = (i + 1) & mask_; cells_[j] != kNoSlot; j = (j + 1) & mask_) {
      const size_t h = home(hash_of(cells_[j]));
      // Whether h lies cyclically outside (hole, j]: then the member may move to the hole.
      const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
      if (movable) {
        cells_[hole] = cells_[j];
        hole = j;
      }
    }
    cells_[hole] = kNoSlot;
    --size_;
    return removed;
  }

  // Makes room for `count` keys in all.
  template <class HashOf>
  void reserve(size_t count, HashOf&& hash_of) {
    size_t capacity = cells_.empty() ? 16 : cells_.size();
    while (count * 8 > capacity * 7) capacity *= 2;
    if (capacity != cells_.size()) grow(capacity, hash_of);
  }

 private:
  size_t home(uint64_t hash) const { return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_) & mask_; }

  template <class HashOf>
  void grow(size_t capacity, HashOf&& hash_of) {
    std::vector<Slot> old = std::move(cells_);
    cells_.assign(capacity, kNoSlot);
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (const Slot s : old) {
      if (s == kNoSlot) continue;
      size_t i = home(hash_of(s));
      while (cells_[i] != kNoSlot) i = (i + 1) & mask_;
      cells_[i] = s;
    }
  }

  std::vector<Slot> cells_;
  size_t size_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;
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
  std::string_view id(Slot slot) const;
  bool has_sha256(Slot slot) const { return (records_[slot].flags & kSha256) != 0; }
  bool has_md5(Slot slot) const { return records_[slot].md5 != kNoSlot; }
  bool has_rule(Slot slot) const { return extra_of(slot) && extra_of(slot)->yara_rule.has_value(); }
  bool has_pattern(Slot slot) const { return extra_of(slot) && extra_of(slot)->pattern.has_value(); }
  const Sha256Bytes& sha256(Slot slot) const { return records_[slot].sha256; }
  const Md5Bytes& md5(Slot slot) const { return md5s_[records_[slot].md5]; }

  // Hashes of keys, as the indexes use them. Digests are uniform already; IDs are hashed
  // under a key chosen per process, so that no listing of IDs can crowd one bucket run.
  static uint64_t hash_of_digest(const uint8_t* digest) {
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | digest[i];
    return h;
  }
  static uint64_t hash_of_id(std::string_view id);

  // Memory held, in bytes (records, digests, texts and side tables).
  size_t bytes() const;

 private:
  static constexpr uint8_t kSha256 = 1;
  static constexpr uint8_t kExtra = 2;
  static constexpr uint8_t kBigText = 4;
  static constexpr uint8_t kLive = 8;

  // Fields that few entries have.
  struct Extra {
    std::optional<std::string> yara_rule;
    std::optional<std::vector<uint8_t>> pattern;
    std::optional<uint64_t> file_size_min;
    std::optional<uint64_t> file_size_max;
    std::optional<uint64_t> wide_version;  // a version beyond 32 bits
  };

  // 56 bytes for an entry with a SHA-256: the digest, where its ID and name are, and the
  // small fields.
  struct Record {
    Sha256Bytes sha256{};
    int64_t added_at = 0;  // ticks of SystemTime
    uint32_t text = 0;     // position in the arena
    uint32_t version = 0;
    Slot md5 = kNoSlot;  // position in md5s_
    uint8_t category = 0;
    uint8_t severity = 0;
    uint8_t flags = 0;
  };

  const Extra* extra_of(Slot slot) const;
  uint32_t store_text(std::string_view id, std::string_view name, Slot slot, bool& big);
  std::pair<std::string_view, std::string_view> texts(Slot slot) const;

  BlockVector<Record> records_;
  std::vector<Slot> free_records_;
  BlockVector<Md5Bytes> md5s_;
  std::vector<Slot> free_md5s_;
  std::unordered_map<Slot, Extra> extras_;

  // ID and name of every entry, each as two lengths (LEB128) and the bytes, in blocks of
  // 1 MiB addressed by one 32-bit position. A pair too long for a block, or one beyond 4 GiB
  // of texts, is kept on its own.
  static constexpr unsigned kTextBlockBits = 20;
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  size_t text_used_ = 0;  // position of the next free byte
  std::unordered_map<Slot, std::pair<std::string, std::string>> big_texts_;
};

}  // namespace kelvanor::signatures::database
