#pragma once
// The byte-pattern stage's search: which of an ordered list of byte patterns is the first, in
// list order, that occurs anywhere in a buffer. The answer is the one a plain comparison at
// every offset gives; the work is one pass over the buffer for all patterns together instead
// of one pass per pattern.
//
// Each pattern of two bytes or more is anchored at its rarest byte pair (by a fixed estimate
// of how common bytes are in executables and documents); one pass over the buffer tests every
// byte pair against a bitmap of the anchors and compares a pattern in full only where its
// anchor occurs. A pattern whose anchor occurs so often that the comparisons would cost more
// than a pass of its own is searched on its own instead (glibc memmem, linear time), so
// hostile content cannot make the search quadratic. One-byte patterns use memchr.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvanor::scanner::filescanner::patterns {

class PatternSet {
 public:
  explicit PatternSet(std::vector<std::vector<uint8_t>> patterns);

  const std::vector<std::vector<uint8_t>>& patterns() const { return patterns_; }

  // The smallest i with eligible[i] such that patterns()[i] occurs in `haystack`. `eligible`
  // has one flag per pattern. Empty patterns never occur.
  std::optional<size_t> first_occurring(std::span<const uint8_t> haystack, const std::vector<bool>& eligible) const;

 private:
  struct Anchor {
    uint16_t key = 0;        // the pair's two bytes, first byte in the low half
    uint32_t pattern = 0;    // index into patterns_
    uint32_t offset = 0;     // where the pair sits in the pattern
  };

  std::optional<size_t> first_by_separate_searches(std::span<const uint8_t> haystack,
                                                   const std::vector<bool>& eligible) const;

  std::vector<std::vector<uint8_t>> patterns_;
  std::vector<Anchor> anchors_;           // sorted by key, then pattern
  std::vector<uint64_t> anchor_bitmap_;   // 65536 bits: a pair that some anchor uses
};

// Whether `pattern` (not empty) occurs in `haystack`.
bool occurs(std::span<const uint8_t> haystack, std::span<const uint8_t> pattern);

}  // namespace kelvanor::scanner::filescanner::patterns
