#pragma once
// One pass over a buffer for all literal and hex strings of a matcher.
//
// Every distinct search (a literal with its nocase and fullword flags, or a hex pattern) is a
// slot. Each slot has one keyword: the whole literal, or for a hex pattern its best run of
// fixed bytes. Keywords are compared with ASCII letters folded and found through filters on
// each byte position: keywords of four bytes or more by a hashed 4-byte window of their own
// (chosen to avoid bytes that fill binaries, such as runs of zeros), shorter ones by their
// first two bytes or their single byte; a first table of byte pairs lets most positions go
// after one lookup. A filter hit is checked against the keyword, then against each slot that
// uses it (exact case, word boundaries, every hex token), so a slot yields exactly the offsets
// a position-by-position comparison would, in ascending order, overlaps included. Hex
// patterns without any fixed byte are compared at every position.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rules/yara.hpp"

namespace kelvanor::scanner::yara::search {

// The matches of one search: their exact number, and the offsets of the first of them in
// ascending order. Conditions read only the number and no caller reads more offsets than
// these, so a buffer that matches at every byte costs a few kilobytes, not eight bytes a byte.
struct Hits {
  static constexpr size_t kKeptOffsets = kMaxOffsetsPerString;
  uint64_t count = 0;
  std::vector<uint64_t> offsets;

  void add(uint64_t offset) {
    ++count;
    if (offsets.size() < kKeptOffsets) offsets.push_back(offset);
  }
  bool empty() const { return count == 0; }
};

class MultiSearch {
 public:
  // Slots for equal searches are shared; the returned number identifies the slot.
  size_t add_literal(std::vector<uint8_t> pattern, bool nocase, bool fullword);
  size_t add_hex(std::vector<HexToken> tokens);
  // A slot that only tells whether the text occurs (ASCII letters folded): it keeps at most the
  // first offset.
  size_t add_presence(std::vector<uint8_t> text);
  // Prepares the filters; call after the last add and before scanning.
  void build();

  // The matches of every slot, indexed by slot.
  std::vector<Hits> scan(std::span<const uint8_t> data) const;

 private:
  struct Slot {
    bool hex = false;
    std::vector<uint8_t> pattern;  // literal bytes, exact case
    bool nocase = false;
    bool fullword = false;
    bool needs_exact_compare = false;  // case-sensitive literal with ASCII letters
    bool presence_only = false;
    std::vector<HexToken> tokens;
    size_t anchor_offset = 0;  // hex: where the keyword starts within the tokens
  };
  size_t add_literal(std::vector<uint8_t> pattern, bool nocase, bool fullword, bool presence_only);

  struct Keyword {
    std::vector<uint8_t> folded;
    size_t gram_offset = 0;  // keywords of four bytes or more: start of the filtered window
    std::vector<uint32_t> slots;
  };

  void on_keyword_at(size_t keyword, size_t start, std::span<const uint8_t> data,
                     std::vector<Hits>& out) const;
  void on_window4(uint32_t gram, size_t position, std::span<const uint8_t> data,
                  std::vector<Hits>& out) const;
  void on_window2(uint16_t gram, size_t position, std::span<const uint8_t> data,
                  std::vector<Hits>& out) const;
  void check_position(size_t position, const uint8_t* folded, std::span<const uint8_t> data,
                      std::vector<Hits>& out) const;
  void scan_unanchored(const Slot& slot, std::span<const uint8_t> data, Hits& out) const;

  std::vector<Slot> slots_;
  std::map<std::string, uint32_t> slot_by_key_;
  std::vector<Keyword> keywords_;
  std::map<std::string, uint32_t> keyword_by_bytes_;  // folded keyword bytes
  std::vector<uint32_t> unanchored_slots_;

  // Filters, filled by build(). Every position first looks up its folded byte pair; only a
  // pair that can begin a window or a short keyword leads to the other filters.
  std::vector<uint64_t> first_pair_filter_;  // 2^16 bits
  unsigned window4_bits_ = 16;
  std::vector<uint64_t> window4_filter_;                         // 2^window4_bits_ bits over hashed folded windows
  std::vector<std::pair<uint32_t, uint32_t>> window4_keywords_;  // (window, keyword), sorted
  std::vector<uint64_t> window2_filter_;                         // 2^16 bits over the first two bytes
  std::vector<std::pair<uint16_t, uint32_t>> window2_keywords_;  // (first two bytes, keyword), sorted
  std::array<std::vector<uint32_t>, 256> single_keywords_;       // by folded byte
  std::array<bool, 256> single_filter_{};
  bool has_window4_ = false;
  bool has_window2_ = false;
  bool has_single_ = false;
  bool built_ = false;
};

}  // namespace kelvanor::scanner::yara::search
