#pragma once
// One pass over a buffer for all literal and hex strings of a matcher.
//
// Every distinct search (a literal with its nocase and fullword flags, or a hex pattern) is a
// slot. Each slot has one keyword: the whole literal, or for a hex pattern its best run of
// fixed bytes. Keywords are compared with ASCII letters folded and found through a filter on
// the byte position: keywords of four bytes or more by a hashed 4-byte window of their own
// (chosen to avoid bytes that fill binaries, such as runs of zeros), shorter ones by their
// first two bytes or their single byte. A filter hit is checked against the keyword, then
// against each slot that uses it (exact case, word boundaries, every hex token), so a slot
// yields exactly the offsets a position-by-position comparison would, in ascending order.
// Hex patterns without any fixed byte are compared at every position.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "scanner/yara.hpp"

namespace kelvanor::scanner::yara::search {

class MultiSearch {
 public:
  // Slots for equal searches are shared; the returned number identifies the slot.
  size_t add_literal(std::vector<uint8_t> pattern, bool nocase, bool fullword);
  size_t add_hex(std::vector<HexToken> tokens);
  // Prepares the filters; call after the last add and before scanning.
  void build();

  size_t slot_count() const { return slots_.size(); }
  // The ascending match offsets of every slot, indexed by slot.
  std::vector<std::vector<uint64_t>> scan(std::span<const uint8_t> data) const;

 private:
  struct Slot {
    bool hex = false;
    std::vector<uint8_t> pattern;  // literal bytes, exact case
    bool nocase = false;
    bool fullword = false;
    bool needs_exact_compare = false;  // case-sensitive literal with ASCII letters
    std::vector<HexToken> tokens;
    size_t anchor_offset = 0;  // hex: where the keyword starts within the tokens
  };
  struct Keyword {
    std::vector<uint8_t> folded;
    size_t gram_offset = 0;  // keywords of four bytes or more: start of the filtered window
    std::vector<uint32_t> slots;
  };

  void on_keyword_at(size_t keyword, size_t start, std::span<const uint8_t> data,
                     std::vector<std::vector<uint64_t>>& out) const;
  void on_window4(uint32_t gram, size_t position, std::span<const uint8_t> data,
                  std::vector<std::vector<uint64_t>>& out) const;
  void on_window2(uint16_t gram, size_t position, std::span<const uint8_t> data,
                  std::vector<std::vector<uint64_t>>& out) const;
  void scan_unanchored(const Slot& slot, std::span<const uint8_t> data, std::vector<uint64_t>& out) const;

  std::vector<Slot> slots_;
  std::map<std::string, uint32_t> slot_by_key_;
  std::vector<Keyword> keywords_;
  std::map<std::vector<uint8_t>, uint32_t> keyword_by_bytes_;
  std::vector<uint32_t> unanchored_slots_;

  // Filters, filled by build().
  static constexpr unsigned kWindow4Bits = 20;
  std::vector<uint64_t> window4_filter_;  // 2^kWindow4Bits bits over hashed folded windows
  std::unordered_map<uint32_t, std::vector<uint32_t>> window4_keywords_;
  std::vector<uint64_t> window2_filter_;  // 2^16 bits over the folded first two bytes
  std::unordered_map<uint16_t, std::vector<uint32_t>> window2_keywords_;
  std::array<std::vector<uint32_t>, 256> single_keywords_;  // by folded byte
  std::array<bool, 256> single_filter_{};
  bool has_window4_ = false;
  bool has_window2_ = false;
  bool has_single_ = false;
  bool built_ = false;
};

}  // namespace kelvanor::scanner::yara::search
