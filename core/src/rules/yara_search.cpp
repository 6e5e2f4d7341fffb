/*
 * Finds literal strings and hex patterns in a byte buffer and reports, for each slot, the offsets
 * where it matches. add_literal, add_presence and add_hex create slots, deduplicated by a key
 * built from their settings and bytes; slots whose case-folded bytes are equal share one keyword.
 * build() must run after the last add before scan() searches keywords; until then scan() only runs
 * hex patterns that have no fixed byte. scan() folds the data block by block and screens each
 * position with a pair bitmap, then with a hashed four-byte filter, an exact two-byte filter or a
 * one-byte table. Candidates are verified in on_keyword_at, first against the keyword and then
 * against each slot's own rules.
 */
#include "rules/yara_search.hpp"

#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"

namespace kelvanor::scanner::yara::search {

namespace {

// kFold maps each byte through common::ascii::to_lower. scan() fills its buffer partly with fold8
// and partly with this table, and compares the result with keywords folded by this table, so the
// two folds must give the same bytes.
constexpr std::array<uint8_t, 256> make_fold_table() {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(common::ascii::to_lower(static_cast<char>(b)));
  return table;
}
constexpr std::array<uint8_t, 256> kFold = make_fold_table();

// ASCII letters folded to lower case in eight bytes at once; every other byte unchanged.
inline uint64_t fold8(uint64_t x) {
  // Clearing the high bits keeps each per-byte sum below 0x100, so no carry crosses into the next
  // byte. Example: 'A' (0x41) plus 0x3F gives 0x80, so its high bit is set.
  const uint64_t low7 = x & 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t at_least_A = low7 + 0x3F3F3F3F3F3F3F3FULL;  // high bit: (b & 0x7F) >= 'A'
  const uint64_t above_Z = low7 + 0x2525252525252525ULL;     // high bit: (b & 0x7F) > 'Z'
  // For 'A', 0x41 + 0x25 = 0x66 has no high bit, so 'A' counts as upper case and gains 0x20 to
  // become 0x61. For 'a', 0x61 + 0x25 = 0x86 is above 'Z', so it is left alone. ~x excludes bytes
  // that have the high bit set.
  const uint64_t upper = at_least_A & ~above_Z & ~x & 0x8080808080808080ULL;
  return x | (upper >> 2);
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Multiplicative hash that keeps the top `bits` bits of the product; build() sets the width to
// between 14 and 22 bits.
inline uint32_t hash_window(uint32_t window, unsigned bits) { return (window * 0x9E3779B1U) >> (32 - bits); }

// `index` must be below 64 times the vector's size.
inline bool test_bit(const std::vector<uint64_t>& bits, uint32_t index) {
  return (bits[index >> 6] >> (index & 63)) & 1U;
}

inline void set_bit(std::vector<uint64_t>& bits, uint32_t index) { bits[index >> 6] |= uint64_t{1} << (index & 63); }

inline bool is_word_byte(uint8_t b) { return common::ascii::is_alnum(b); }

// How much a byte narrows a filter window down: bytes that fill executables and documents
// (zeros, 0xFF, padding, blanks) are worth little.
int byte_weight(uint8_t b) {
  switch (b) {
    case 0x00: return 0;
    case 0xFF: return 1;
    case 0x01:
    case 0x20:
    case 0x90:
    case 0xCC: return 2;
    default: return 4;
  }
}

// Example: "abcd" scores 16, while four zero bytes score 0 - 3 = -3.
int window_score(const uint8_t* p, size_t length) {
  int score = 0;
  for (size_t i = 0; i < length; ++i) score += byte_weight(p[i]);
  // Repeated bytes make a window common (runs, padding patterns).
  for (size_t i = 1; i < length; ++i) {
    if (p[i] == p[i - 1]) score -= 1;
  }
  return score;
}

// The start of the best four-byte window within a keyword of at least four bytes.
size_t best_window(const std::vector<uint8_t>& keyword) {
  // With a strict '>' comparison, ties keep the earliest window. A keyword shorter than four bytes
  // yields 0.
  size_t best = 0;
  int best_score = -1000;
  for (size_t g = 0; g + 4 <= keyword.size(); ++g) {
    const int score = window_score(keyword.data() + g, 4);
    if (score > best_score) best_score = score, best = g;
  }
  return best;
}

// `p` must have tokens.size() readable bytes; every caller checks this bound first.
bool tokens_match(const std::vector<HexToken>& tokens, const uint8_t* p) {
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (!tokens[k].matches(p[k])) return false;
  }
  return true;
}

bool is_fixed(const HexToken& t) {
  return t.kind == HexToken::Kind::Byte || (t.kind == HexToken::Kind::Masked && t.mask == 0xFF);
}

uint8_t fixed_value(const HexToken& t) { return t.value; }

}  // namespace

size_t MultiSearch::add_presence(std::vector<uint8_t> text) { return add_literal(std::move(text), true, false, true); }

size_t MultiSearch::add_literal(std::vector<uint8_t> pattern, bool nocase, bool fullword) {
  return add_literal(std::move(pattern), nocase, fullword, false);
}

size_t MultiSearch::add_literal(std::vector<uint8_t> pattern, bool nocase, bool fullword, bool presence_only) {
  // The key is the kind, the nocase and fullword flags, then the bytes. A presence slot never
  // shares a slot with a literal of the same bytes, but the two can share a keyword.
  std::string key = presence_only ? "P" : "L";
  key.push_back(nocase ? '1' : '0');
  key.push_back(fullword ? '1' : '0');
  key.append(pattern.begin(), pattern.end());
  if (auto it = slot_by_key_.find(key); it != slot_by_key_.end()) return it->second;

  Slot slot;
  slot.pattern = std::move(pattern);
  slot.nocase = nocase;
  slot.fullword = fullword;
  slot.presence_only = presence_only;
  // Example: a case-sensitive "Ab" folds to "ab" and needs an exact compare, while "12" does not,
  // because it has no letter.
  std::vector<uint8_t> folded(slot.pattern.size());
  for (size_t i = 0; i < folded.size(); ++i) {
    folded[i] = kFold[slot.pattern[i]];
    // Folded keywords also find other letter cases; a case-sensitive literal compares again.
    if (!nocase && common::ascii::is_alpha(slot.pattern[i])) slot.needs_exact_compare = true;
  }

  const auto slot_id = static_cast<uint32_t>(slots_.size());
  slots_.push_back(std::move(slot));
  slot_by_key_.emplace(std::move(key), slot_id);

  // Keywords are unique by folded bytes, so "Ab" and "ab" land on one keyword that lists both
  // slots.
  auto [kw, inserted] =
      keyword_by_bytes_.try_emplace(std::string(folded.begin(), folded.end()), static_cast<uint32_t>(keywords_.size()));
  if (inserted) keywords_.push_back(Keyword{std::move(folded), 0, {}});
  keywords_[kw->second].slots.push_back(slot_id);
  // A new keyword is invisible to scan() until build() runs again.
  built_ = false;
  return slot_id;
}

size_t MultiSearch::add_hex(std::vector<HexToken> tokens) {
  // Equal token lists give equal keys and therefore the same slot.
  std::string key = "H";
  for (const HexToken& t : tokens) {
    key.push_back(static_cast<char>(t.kind));
    key.push_back(static_cast<char>(t.value));
    key.push_back(static_cast<char>(t.mask));
  }
  if (auto it = slot_by_key_.find(key); it != slot_by_key_.end()) return it->second;

  // The keyword is a run of fixed bytes: a run of four or more with the best window, else the
  // longest shorter run.
  size_t best_start = 0;
  size_t best_length = 0;
  int best_score = -1000;
  for (size_t i = 0; i < tokens.size();) {
    if (!is_fixed(tokens[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    std::vector<uint8_t> run;
    while (end < tokens.size() && is_fixed(tokens[end])) run.push_back(fixed_value(tokens[end++]));
    // Any run of four or more beats any shorter run. Example: "abcd" scores 1000 + 16*8 + 4 =
    // 1132, and even four zero bytes score 980, whereas the best three-byte run scores 300 + 12 =
    // 312.
    int score;
    if (run.size() >= 4) {
      score =
          1000 + window_score(run.data() + best_window(run), 4) * 8 + static_cast<int>(std::min<size_t>(run.size(), 8));
    } else {
      score = static_cast<int>(run.size()) * 100 + window_score(run.data(), run.size());
    }
    // Ties keep the earlier run.
    if (score > best_score) best_score = score, best_start = i, best_length = run.size();
    i = end;
  }

  Slot slot;
  slot.hex = true;
  slot.tokens = std::move(tokens);
  slot.anchor_offset = best_start;
  const auto slot_id = static_cast<uint32_t>(slots_.size());
  std::vector<uint8_t> folded;
  // The keyword is the whole chosen run, folded. It can therefore hit other letter cases, which
  // tokens_match rejects later.
  for (size_t k = best_start; k < best_start + best_length; ++k) folded.push_back(kFold[fixed_value(slot.tokens[k])]);
  const bool empty = slot.tokens.empty();
  slots_.push_back(std::move(slot));
  slot_by_key_.emplace(std::move(key), slot_id);
  built_ = false;

  // An empty token list gets a slot but neither a keyword nor an unanchored entry.
  if (empty) return slot_id;  // never matches
  if (folded.empty()) {
    // With no fixed byte to anchor on, scan_unanchored tries the slot at every position.
    unanchored_slots_.push_back(slot_id);
    return slot_id;
  }
  auto [kw, inserted] =
      keyword_by_bytes_.try_emplace(std::string(folded.begin(), folded.end()), static_cast<uint32_t>(keywords_.size()));
  if (inserted) keywords_.push_back(Keyword{std::move(folded), 0, {}});
  keywords_[kw->second].slots.push_back(slot_id);
  return slot_id;
}

void MultiSearch::build() {
  // About 256 filter bits per long keyword keeps false hits rare; the table stays small enough
  // for the first-level cache in the usual case.
  window4_bits_ = 14;
  while (window4_bits_ < 22 && (size_t{1} << window4_bits_) < keywords_.size() * 256) ++window4_bits_;
  // One bit for each possible two-byte value, tested at every position before any other filter.
  first_pair_filter_.assign(65536 / 64, 0);
  window4_filter_.assign((size_t{1} << window4_bits_) / 64, 0);
  window4_keywords_.clear();
  window2_filter_.assign(65536 / 64, 0);
  window2_keywords_.clear();
  for (auto& list : single_keywords_) list.clear();
  single_filter_.fill(false);
  has_window4_ = has_window2_ = has_single_ = false;

  for (size_t k = 0; k < keywords_.size(); ++k) {
    Keyword& kw = keywords_[k];
    const auto id = static_cast<uint32_t>(k);
    if (kw.folded.size() >= 4) {
      kw.gram_offset = best_window(kw.folded);
      const uint32_t gram = load32(kw.folded.data() + kw.gram_offset);
      set_bit(window4_filter_, hash_window(gram, window4_bits_));
      // The pair bit comes from the first two bytes of the window, because scan() tests the pair
      // at the position where the window starts.
      set_bit(first_pair_filter_, load16(kw.folded.data() + kw.gram_offset));
      window4_keywords_.emplace_back(gram, id);
      has_window4_ = true;
    } else if (kw.folded.size() >= 2) {
      const uint16_t gram = load16(kw.folded.data());
      set_bit(window2_filter_, gram);
      set_bit(first_pair_filter_, gram);
      window2_keywords_.emplace_back(gram, id);
      has_window2_ = true;
    } else if (kw.folded.size() == 1) {
      single_keywords_[kw.folded[0]].push_back(id);
      single_filter_[kw.folded[0]] = true;
      // Sets every 16-bit pair value whose low byte is this byte, so the pair check never hides a
      // one-byte keyword.
      for (uint32_t next = 0; next < 256; ++next) set_bit(first_pair_filter_, kw.folded[0] | (next << 8));
      has_single_ = true;
    }
  }
  // Sorting groups equal grams so on_window4 and on_window2 can find them with lower_bound.
  std::sort(window4_keywords_.begin(), window4_keywords_.end());
  std::sort(window2_keywords_.begin(), window2_keywords_.end());
  built_ = true;
}

void MultiSearch::on_keyword_at(size_t keyword, size_t start, std::span<const uint8_t> data,
                                std::vector<Hits>& out) const {
  const Keyword& kw = keywords_[keyword];
  const size_t n = data.size();
  if (start + kw.folded.size() > n) return;
  const uint8_t* p = data.data() + start;
  for (size_t j = 0; j < kw.folded.size(); ++j) {
    // Compares the folded data with the folded keyword. Per-slot checks come after this and see
    // the original bytes.
    if (kFold[p[j]] != kw.folded[j]) return;
  }
  for (const uint32_t s : kw.slots) {
    const Slot& slot = slots_[s];
    if (!slot.hex) {
      // A presence slot only records its first hit.
      if (slot.presence_only && !out[s].empty()) continue;
      // The pattern has the keyword's length, so this compare restores case sensitivity over the
      // same bytes.
      if (slot.needs_exact_compare && std::memcmp(p, slot.pattern.data(), slot.pattern.size()) != 0) continue;
      if (slot.fullword) {
        const size_t end = start + slot.pattern.size();
        // A fullword literal is rejected when an alphanumeric byte sits directly before or after
        // it.
        if (start > 0 && is_word_byte(data[start - 1])) continue;
        if (end < n && is_word_byte(data[end])) continue;
      }
      out[s].add(start);
    } else {
      // A hex hit reports the pattern's start, found by stepping back the anchor offset, and then
      // checks all tokens, including wildcards.
      if (start < slot.anchor_offset) continue;
      const size_t origin = start - slot.anchor_offset;
      if (origin + slot.tokens.size() > n) continue;
      if (!tokens_match(slot.tokens, data.data() + origin)) continue;
      out[s].add(origin);
    }
  }
}

void MultiSearch::on_window4(uint32_t gram, size_t position, std::span<const uint8_t> data,
                             std::vector<Hits>& out) const {
  auto it =
      std::lower_bound(window4_keywords_.begin(), window4_keywords_.end(), std::pair<uint32_t, uint32_t>(gram, 0));
  // The hashed filter admits collisions; only entries whose exact gram equals this one are
  // visited.
  for (; it != window4_keywords_.end() && it->first == gram; ++it) {
    const size_t offset = keywords_[it->second].gram_offset;
    // The window sits gram_offset bytes into the keyword, so a window found too near the data's
    // start cannot belong to it.
    if (position >= offset) on_keyword_at(it->second, position - offset, data, out);
  }
}

void MultiSearch::on_window2(uint16_t gram, size_t position, std::span<const uint8_t> data,
                             std::vector<Hits>& out) const {
  auto it =
      std::lower_bound(window2_keywords_.begin(), window2_keywords_.end(), std::pair<uint16_t, uint32_t>(gram, 0));
  for (; it != window2_keywords_.end() && it->first == gram; ++it) on_keyword_at(it->second, position, data, out);
}

void MultiSearch::check_position(size_t position, const uint8_t* folded, std::span<const uint8_t> data,
                                 std::vector<Hits>& out) const {
  // Buffer bytes past the end of the data may be left over from the previous block, so windows are
  // only read when they fit inside the data.
  if (has_window4_ && position + 4 <= data.size()) {
    const uint32_t gram = load32(folded);
    if (test_bit(window4_filter_, hash_window(gram, window4_bits_))) on_window4(gram, position, data, out);
  }
  if (has_window2_ && position + 2 <= data.size()) {
    const uint16_t gram = load16(folded);
    if (test_bit(window2_filter_, gram)) on_window2(gram, position, data, out);
  }
  if (has_single_ && single_filter_[folded[0]]) {
    for (const uint32_t k : single_keywords_[folded[0]]) on_keyword_at(k, position, data, out);
  }
}

void MultiSearch::scan_unanchored(const Slot& slot, std::span<const uint8_t> data, Hits& out) const {
  const size_t count = slot.tokens.size();
  if (count == 0 || count > data.size()) return;
  // Tries every position, so overlapping matches are all reported.
  for (size_t p = 0; p + count <= data.size(); ++p) {
    if (tokens_match(slot.tokens, data.data() + p)) out.add(p);
  }
}

std::vector<Hits> MultiSearch::scan(std::span<const uint8_t> data) const {
  std::vector<Hits> out(slots_.size());
  const size_t n = data.size();
  if (built_ && (has_window4_ || has_window2_ || has_single_)) {
    // Fold a block at a time into a buffer that also holds the three bytes after the block, so
    // every window starting in the block can be read from it.
    constexpr size_t kBlock = 16384;
    // Extra room for the three bytes read past the block.
    std::vector<uint8_t> folded(kBlock + 16);
    for (size_t base = 0; base < n; base += kBlock) {
      const size_t end = std::min(n, base + kBlock);
      // Example: with 20000 bytes of data, the first block folds bytes 0 to 16386 so that windows
      // starting at 16383 can be read.
      const size_t fold_end = std::min(n, end + 3);
      size_t j = base;
      for (; j + 8 <= fold_end; j += 8) {
        uint64_t word;
        std::memcpy(&word, data.data() + j, 8);
        word = fold8(word);
        std::memcpy(folded.data() + (j - base), &word, 8);
      }
      for (; j < fold_end; ++j) folded[j - base] = kFold[data[j]];

      const uint8_t* f = folded.data();
      // Positions followed by at least one byte: look up the pair first.
      const size_t pair_end = std::min(end, n - 1);
      for (size_t i = base; i < pair_end; ++i) {
        const uint8_t* at = f + (i - base);
        if (test_bit(first_pair_filter_, load16(at))) check_position(i, at, data, out);
      }
      // The last byte of the data can only hold a one-byte keyword.
      if (end == n && has_single_) {
        const uint8_t* at = f + (n - 1 - base);
        if (single_filter_[at[0]]) {
          for (const uint32_t k : single_keywords_[at[0]]) on_keyword_at(k, n - 1, data, out);
        }
      }
    }
  }
  // Runs even when build() has not been called, because it needs no filter.
  for (const uint32_t s : unanchored_slots_) scan_unanchored(slots_[s], data, out[s]);
  return out;
}

}  // namespace kelvanor::scanner::yara::search
