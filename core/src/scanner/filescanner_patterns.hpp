#pragma once
// The byte-pattern stage's search: which of an ordered list of byte patterns is the first, in
// list order, that occurs anywhere in a buffer. The answer is the one a plain comparison at
// every offset gives; the work is one pass over the buffer for all patterns together instead
// of one pass per pattern.
//
// The pass looks at the byte pair at every s-th offset only, s being one less than the
// shortest pattern of two bytes or more (at most 8): an occurrence of a pattern covers s
// consecutive pair offsets, so one of them is looked at. Each pattern is indexed under the
// pairs of a window of s consecutive offsets, the window with the rarest pairs (by a fixed
// estimate of how common bytes are in executables and documents); a bitmap of all indexed
// pairs answers most looks, and a pattern is compared in full only where one of its pairs
// stands. A pattern whose pairs occur so often that the comparisons would cost more than a
// pass of its own is searched on its own instead (glibc memmem, linear time), so hostile
// content cannot make the search quadratic. One-byte patterns use memchr.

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
    uint16_t key = 0;      // the pair's two bytes, first byte in the low half
    uint32_t pattern = 0;  // index into patterns_
    uint32_t offset = 0;   // where the pair sits in the pattern
  };
  size_t stride_ = 1;

  std::optional<size_t> first_by_separate_searches(std::span<const uint8_t> haystack,
                                                   const std::vector<bool>& eligible) const;

  std::vector<std::vector<uint8_t>> patterns_;
  std::vector<Anchor> anchors_;          // sorted by key, pattern and offset
  std::vector<uint64_t> anchor_bitmap_;  // 65536 bits: a pair that some anchor uses
};

// Whether `pattern` (not empty) occurs in `haystack`.
bool occurs(std::span<const uint8_t> haystack, std::span<const uint8_t> pattern);

}  // namespace kelvanor::scanner::filescanner::patterns
