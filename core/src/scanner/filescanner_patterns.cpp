#include "scanner/filescanner_patterns.hpp"

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace kelvanor::scanner::filescanner::patterns {

namespace {

// Below this size, or with few patterns, a search per pattern is cheaper than the bitmap pass.
constexpr size_t kIndexedMinBytes = 256;
constexpr size_t kIndexedMinPatterns = 4;

// How common a byte is in executables, libraries and documents, roughly: zero padding most,
// then 0xFF, ASCII controls, text, and the most frequent x86 opcode and prefix bytes. Only the
// order matters: an anchor on rare bytes is compared rarely.
constexpr std::array<uint16_t, 256> kByteWeights = [] {
  std::array<uint16_t, 256> weights{};
  for (auto& w : weights) w = 1;
  for (int c = 0x01; c < 0x20; ++c) weights[c] = 6;
  for (int c = 0x20; c < 0x7F; ++c) weights[c] = 4;
  for (int c : {'e', 't', 'a', 'o', 'i', 'n', 's', 'r', ' ', '_', '.', '/'}) weights[c] = 8;
  for (int c : {0x48, 0x89, 0x8B, 0xE8, 0x0F, 0xC3, 0x24, 0x44, 0x4C, 0x85, 0x83, 0xCC, 0x90, 0x01, 0x80}) {
    weights[c] = 10;
  }
  weights[0xFF] = 20;
  weights[0x00] = 64;
  return weights;
}();

uint16_t pair_key(uint8_t first, uint8_t second) { return static_cast<uint16_t>(first | (second << 8)); }

constexpr size_t kMaxStride = 8;

uint32_t pair_weight(const std::vector<uint8_t>& pattern, size_t k) {
  return static_cast<uint32_t>(kByteWeights[pattern[k]]) * kByteWeights[pattern[k + 1]];
}

// The first of `width` consecutive pair offsets whose pairs are least likely to occur, the
// earliest on a tie. The pattern holds at least width + 1 bytes.
size_t rarest_window(const std::vector<uint8_t>& pattern, size_t width) {
  const size_t last_start = pattern.size() - 1 - width;
  uint64_t weight = 0;
  for (size_t k = 0; k < width; ++k) weight += pair_weight(pattern, k);
  uint64_t best_weight = weight;
  size_t best = 0;
  for (size_t start = 1; start <= last_start; ++start) {
    weight += pair_weight(pattern, start + width - 1);
    weight -= pair_weight(pattern, start - 1);
    if (weight < best_weight) {
      best_weight = weight;
      best = start;
    }
  }
  return best;
}

}  // namespace

bool occurs(std::span<const uint8_t> haystack, std::span<const uint8_t> pattern) {
  if (pattern.empty() || pattern.size() > haystack.size()) return false;
  return ::memmem(haystack.data(), haystack.size(), pattern.data(), pattern.size()) != nullptr;
}

PatternSet::PatternSet(std::vector<std::vector<uint8_t>> patterns)
    : patterns_(std::move(patterns)), anchor_bitmap_(65536 / 64, 0) {
  stride_ = kMaxStride;
  bool any = false;
  for (const auto& pattern : patterns_) {
    if (pattern.size() < 2) continue;
    any = true;
    stride_ = std::min(stride_, pattern.size() - 1);
  }
  if (!any) stride_ = 1;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const auto& pattern = patterns_[i];
    if (pattern.size() < 2) continue;
    const size_t window = rarest_window(pattern, stride_);
    for (size_t k = window; k < window + stride_; ++k) {
      const uint16_t key = pair_key(pattern[k], pattern[k + 1]);
      anchors_.push_back({key, static_cast<uint32_t>(i), static_cast<uint32_t>(k)});
      anchor_bitmap_[key >> 6] |= uint64_t{1} << (key & 63);
    }
  }
  std::sort(anchors_.begin(), anchors_.end(), [](const Anchor& a, const Anchor& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.pattern != b.pattern ? a.pattern < b.pattern : a.offset < b.offset;
  });
}

std::optional<size_t> PatternSet::first_by_separate_searches(std::span<const uint8_t> haystack,
                                                             const std::vector<bool>& eligible) const {
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (eligible[i] && occurs(haystack, patterns_[i])) return i;
  }
  return std::nullopt;
}

std::optional<size_t> PatternSet::first_occurring(std::span<const uint8_t> haystack,
                                                  const std::vector<bool>& eligible) const {
  const size_t n = haystack.size();
  const size_t count = patterns_.size();
  // live[i]: pattern i is still to be searched by the bitmap pass.
  std::vector<char> live(count, 0);
  size_t candidates = 0;
  for (size_t i = 0; i < count; ++i) {
    if (eligible[i] && !patterns_[i].empty() && patterns_[i].size() <= n) {
      live[i] = 1;
      ++candidates;
    }
  }
  if (candidates == 0) return std::nullopt;
  if (n < kIndexedMinBytes || candidates < kIndexedMinPatterns) return first_by_separate_searches(haystack, eligible);

  size_t best = count;  // the answer so far; only patterns before it still matter
  for (size_t i = 0; i < count; ++i) {
    if (live[i] && patterns_[i].size() == 1) {
      live[i] = 0;
      if (std::memchr(haystack.data(), patterns_[i][0], n) != nullptr) {
        best = i;
        break;
      }
    }
  }
  const auto anything_left = [&] {
    for (size_t i = 0; i < best; ++i) {
      if (live[i]) return true;
    }
    return false;
  };

  // Bytes of full comparisons each pattern may spend before it is searched on its own.
  const uint64_t budget_per_pattern = n / 8 + 65536;
  std::vector<uint64_t> spent(count, 0);
  std::vector<size_t> searched_alone;

  const uint8_t* const data = haystack.data();
  const uint64_t* const bitmap = anchor_bitmap_.data();
  const auto indexed = [&](size_t pos) {
    const uint16_t key = pair_key(data[pos], data[pos + 1]);
    return ((bitmap[key >> 6] >> (key & 63)) & 1) != 0;
  };
  // Compares the patterns indexed under the pair at `pos`; true when nothing is left to find.
  const auto visit = [&](size_t pos) {
    const uint16_t key = pair_key(data[pos], data[pos + 1]);
    auto it =
        std::lower_bound(anchors_.begin(), anchors_.end(), key, [](const Anchor& a, uint16_t k) { return a.key < k; });
    for (; it != anchors_.end() && it->key == key && it->pattern < best; ++it) {
      const size_t index = it->pattern;
      if (!live[index] || pos < it->offset) continue;
      const auto& pattern = patterns_[index];
      const size_t start = pos - it->offset;
      if (start > n - pattern.size()) continue;
      spent[index] += pattern.size();
      if (spent[index] > budget_per_pattern) {
        live[index] = 0;
        searched_alone.push_back(index);
        continue;
      }
      if (std::memcmp(data + start, pattern.data(), pattern.size()) == 0) {
        best = index;
        // Later anchors of this pair belong to this or later patterns.
        return !anything_left();
      }
    }
    return false;
  };
  if (anything_left()) {
    const size_t stride = stride_;
    const size_t end = n - 1;  // pairs start before the last byte
    size_t pos = 0;
    bool done = false;
    // Four looks per step while they all miss, which is nearly always.
    while (!done && pos + 3 * stride < end) {
      if (!(indexed(pos) | indexed(pos + stride) | indexed(pos + 2 * stride) | indexed(pos + 3 * stride))) {
        pos += 4 * stride;
        continue;
      }
      for (int k = 0; k < 4 && !done; ++k, pos += stride) done = indexed(pos) && visit(pos);
    }
    for (; !done && pos < end; pos += stride) done = indexed(pos) && visit(pos);
  }

  std::sort(searched_alone.begin(), searched_alone.end());
  for (const size_t index : searched_alone) {
    if (index >= best) break;
    if (occurs(haystack, patterns_[index])) return index;
  }
  if (best == count) return std::nullopt;
  return best;
}

}  // namespace kelvanor::scanner::filescanner::patterns
