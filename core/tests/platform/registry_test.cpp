// The registry contract as the in-memory registry keeps it (offered and returned sizes, the
// codes of each call), and the registry of this system, which refuses every key.
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/memory_registry.hpp"

namespace {

namespace reg = kelvanor::platform::registry;

TEST(MemoryRegistryTest, EnumerationOffersBuffersAndReturnsWhatTheRegistryHolds) {
  reg::MemoryRegistry registry;
  // key() makes the key at this root and path and returns it, so set() and fail_value_at() chain
  // on it. fail_value_at(3, 5) makes enumeration index 3, past the two stored values, answer code
  // 5.
  registry.key(reg::kLocalMachine, u"Software\\Vendor")
      .set(u"", reg::kTypeString, reg::string_bytes(u"default"))
      .set(u"Tool", reg::kTypeExpandString, reg::string_bytes(u"%SystemRoot%\\x.exe"))
      .fail_value_at(3, 5);
  auto key = reg::open(registry, reg::kLocalMachine, u"SOFTWARE\\vendor");  // letter case is ignored
  ASSERT_TRUE(key.has_value());

  struct Case {
    uint32_t index;
    size_t name_units;  // offered, the terminating zero included
    size_t data_bytes;  // offered
    reg::ErrorCode code;
    // Name units written, without the terminating zero; 0 in every failing case below.
    uint32_t name_length;
    // Bytes the value holds. On kMoreData it is the size needed; it is 0 past the end and on the
    // planted failure.
    uint32_t data_size;
  };
  // string_bytes keeps the terminating zero: "default" is 7 units plus 1, so 16 bytes, and
  // "%SystemRoot%\x.exe" is 18 units plus 1, so 38 bytes. "Tool" needs 4 units plus the zero, so
  // 5.
  const Case cases[] = {
      {0, 1, 16, reg::kSuccess, 0, 16},        // the unnamed value fits a buffer of just the zero unit
      {1, 5, 38, reg::kSuccess, 4, 38},        // name and bytes fit exactly
      {1, 4, 38, reg::kMoreData, 0, 38},       // the name's terminating zero does not fit
      {1, 5, 37, reg::kMoreData, 0, 38},       // one byte short: the size needed comes back
      {2, 64, 64, reg::kNoMoreItems, 0, 0},
      {3, 64, 64, 5, 0, 0},                    // a planted failure answers its code
  };
  for (const auto& c : cases) {
    // The buffers are sized exactly to the offered counts, so the registry sees precisely the room
    // each case offers.
    std::vector<char16_t> name(c.name_units);
    std::vector<uint8_t> data(c.data_bytes);
    // A fresh out for each case, so no earlier case's lengths can carry over.
    reg::EnumeratedValue out;
    EXPECT_EQ(registry.enum_value(key->handle(), c.index, name, data, out), c.code) << c.index;
    EXPECT_EQ(out.name_length, c.name_length) << c.index;
    EXPECT_EQ(out.data_size, c.data_size) << c.index;
  }
}

TEST(MemoryRegistryTest, QueriesAnswerTypeAndSizeFirstAndRefuseTooSmallBuffers) {
  reg::MemoryRegistry registry;
  // fail_query(u"Locked", 5) makes a query of that name answer code 5 although no such value is
  // set.
  registry.key(reg::kCurrentUser, u"Run").set(u"Big", reg::kTypeQword, reg::qword_bytes(7)).fail_query(u"Locked", 5);
  auto key = reg::open(registry, reg::kCurrentUser, u"Run");
  ASSERT_TRUE(key.has_value());

  uint32_t type = 0, size = 0;
  // With no buffer (nullopt), only the type and the needed size come back. "big" finds "Big"
  // despite the case, and a qword is 8 bytes.
  EXPECT_EQ(registry.query_value(key->handle(), u"big", std::nullopt, type, size), reg::kSuccess);
  EXPECT_EQ(type, reg::kTypeQword);
  EXPECT_EQ(size, 8u);
  std::array<uint8_t, 4> small{};
  // size is reset, so the 8 checked below is written by the failing call itself.
  size = 0;
  // A 4-byte buffer cannot hold 8 bytes, so the call answers kMoreData together with the size
  // needed.
  EXPECT_EQ(registry.query_value(key->handle(), u"Big", std::span<uint8_t>(small), type, size), reg::kMoreData);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(registry.query_value(key->handle(), u"Missing", std::nullopt, type, size), reg::kFileNotFound);
  EXPECT_EQ(registry.query_value(key->handle(), u"Locked", std::nullopt, type, size), 5u);
}

TEST(MemoryRegistryTest, KeysOpenByPathAndEveryHandleIsCounted) {
  reg::MemoryRegistry registry;
  // subkey() makes a child under A\B, and fail_open(5) makes any opening of that child answer code
  // 5.
  registry.key(reg::kLocalMachine, u"A\\B").subkey(u"Denied").fail_open(5);
  registry.key(reg::kLocalMachine, u"A\\B").subkey(u"C");
  // An unknown path and a known path under another root both answer kFileNotFound.
  EXPECT_EQ(reg::open(registry, reg::kLocalMachine, u"A\\Missing").error(), reg::kFileNotFound);
  EXPECT_EQ(reg::open(registry, reg::kCurrentUser, u"A\\B").error(), reg::kFileNotFound);  // other root
  EXPECT_EQ(reg::open(registry, reg::kLocalMachine, u"A\\B\\Denied").error(), 5u);
  {
    auto b = reg::open(registry, reg::kLocalMachine, u"a\\b");
    ASSERT_TRUE(b.has_value());
    // A key opens relative to an open handle as well as relative to a root.
    auto c = reg::open(registry, b->handle(), u"C");
    ASSERT_TRUE(c.has_value());
    // Each open key holds one counted handle, so b and c make 2.
    EXPECT_EQ(registry.open_key_count(), 2u);

    std::array<char16_t, 16> name{};
    uint32_t length = 0;
    // Index 0 answers "Denied", the subkey added first, with a length of 6 units.
    EXPECT_EQ(registry.enum_key(b->handle(), 0, name, length), reg::kSuccess);
    EXPECT_EQ(std::u16string_view(name.data(), length), u"Denied");
    // A 1-unit buffer cannot hold "C" and its terminating zero, so the call answers kMoreData.
    EXPECT_EQ(registry.enum_key(b->handle(), 1, std::span(name).first(1), length), reg::kMoreData);
    EXPECT_EQ(registry.enum_key(b->handle(), 2, name, length), reg::kNoMoreItems);
  }
  // Leaving the scope destroyed b and c, and the count back at 0 shows that each handle was closed
  // with its owner.
  EXPECT_EQ(registry.open_key_count(), 0u);
}

TEST(SystemRegistryTest, RefusesEveryKeyAsNotSupportedRatherThanMissing) {
  reg::Registry& registry = reg::system_registry();
  for (const auto root : {reg::kCurrentUser, reg::kLocalMachine}) {
    auto key = reg::open(registry, root, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    ASSERT_FALSE(key.has_value());
    // kNotSupported lets a caller tell a platform without a registry from a key that is only
    // absent.
    EXPECT_EQ(key.error(), reg::kNotSupported);
    EXPECT_NE(key.error(), reg::kFileNotFound);
  }
}

}  // namespace
