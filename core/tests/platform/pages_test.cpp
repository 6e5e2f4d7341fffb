#include "platform/pages.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kelvanor::platform::pages::PageBuffer;

// Growing from the heap into a mapping and further keeps the bytes in use; moving hands the
// memory over.
TEST(PageBuffer, GrowsKeepingItsBytesAndMoves) {
  PageBuffer buffer;
  EXPECT_EQ(buffer.size(), 0u);
  ASSERT_TRUE(buffer.reserve(100));
  std::memcpy(buffer.data(), "0123456789", 10);
  buffer.set_size(10);
  for (const size_t capacity : {size_t{4096}, size_t{3} << 20, size_t{9} << 20}) {
    ASSERT_TRUE(buffer.reserve(capacity));
    EXPECT_GE(buffer.capacity(), capacity);
    ASSERT_EQ(buffer.size(), 10u);
    EXPECT_EQ(std::memcmp(buffer.data(), "0123456789", 10), 0);
  }
  buffer.data()[buffer.capacity() - 1] = 7;  // the whole capacity is writable
  ASSERT_TRUE(buffer.reserve(100));          // never shrinks
  EXPECT_GE(buffer.capacity(), size_t{9} << 20);

  PageBuffer moved(std::move(buffer));
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(moved.size(), 10u);
  EXPECT_EQ(moved.bytes().front(), '0');
  buffer = std::move(moved);
  EXPECT_EQ(buffer.size(), 10u);
  buffer.set_size(1u << 30);
  EXPECT_EQ(buffer.size(), buffer.capacity());
}

}  // namespace
