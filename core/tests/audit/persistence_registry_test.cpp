// The bounded registry readers on raw values of the in-memory registry: types, terminators,
// odd byte counts, widths, sizes at and over the limits, undecodable names.
#include "audit/persistence_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/memory_registry.hpp"

namespace {

namespace reg = kelvanor::platform::registry;
namespace ap = kelvanor::audit::persistence;

// The key as UTF-16 for the in-memory registry; the inventory reader below takes the same path as
// narrow text.
constexpr std::u16string_view kKey = u"Software\\Test";

// A case without the value.
constexpr uint32_t kNoValue = 0xFFFFFFFF;

// One stored value: the registry type code and the raw bytes exactly as the reader will receive
// them.
struct RawValue {
  uint32_t type;
  std::string bytes;
};

// `bytes` bytes of the letter a, unterminated.
std::string letters(size_t bytes) { return reg::string_bytes(std::u16string(bytes / 2, u'a'), false); }

// What a query gave, as one comparable text.
template <class T>
std::string outcome(const ap::RegistryRead<T>& read) {
  // RegistryRead nests two layers: the outer one holds an error code, and the inner optional is
  // empty when the value is absent or of another type. The texts are therefore "code N", "absent",
  // and "value [...]" or "list [a|b]".
  if (!read) return fmt::format("code {}", read.error());
  if (!*read) return "absent";
  // List pieces are joined with "|" so that splitting and dropped pieces show in the comparison.
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return fmt::format("list [{}]", fmt::join(**read, "|"));
  } else {
    return fmt::format("value [{}]", **read);
  }
}

template <class Read>
void expect_query(const char* reader, const RawValue& value, const std::string& expected, Read&& read) {
  // A fresh registry per case keeps values and open-key counts from leaking between cases.
  reg::MemoryRegistry registry;
  if (value.type != kNoValue) registry.key(reg::kLocalMachine, kKey).set(u"V", value.type, value.bytes);
  // Creates the key even when no value is set, so opening it below succeeds and the reader, not
  // the open, decides "absent".
  registry.key(reg::kLocalMachine, kKey);
  {
    // The handle lives in this block so that it is closed before the open-key count is checked.
    auto key = reg::open(registry, reg::kLocalMachine, kKey);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(outcome(read(*key)), expected) << reader << " of type " << value.type << ", " << value.bytes.size()
                                             << " bytes";
  }
  // Zero means both the handle and anything the reader opened were closed.
  EXPECT_EQ(registry.open_key_count(), 0u);
}

TEST(PersistenceRegistryReadersTest, OneValueIsAbsentReadOrACode) {
  struct Case {
    const char* reader;
    RawValue value;
    std::string expected;
  };
  // "ab" with its terminator is six bytes; the extra byte makes seven, an odd count that the
  // string and list readers reject with code 13.
  const std::string units_with_odd_byte = reg::string_bytes(u"ab") + "x";
  // Texts are trimmed of spaces and tabs, read with or without a terminator, and cut at the first
  // terminator. REG_EXPAND_SZ is left unexpanded, and an unpaired surrogate becomes U+FFFD. A
  // value of another type is "absent", not an error. The size limit is inclusive: 1048576 bytes
  // are read, while 1048578 give 234. A dword is read little-endian, 0x01020304 giving 16909060,
  // and only from exactly four REG_DWORD bytes; eight bytes give 234, while three are absent.
  const Case cases[] = {
      {"string", {kNoValue, ""}, "absent"},
      {"dword", {kNoValue, ""}, "absent"},
      {"multi", {kNoValue, ""}, "absent"},
      // Texts: terminators, white space and types.
      {"string", {reg::kTypeString, reg::string_bytes(u"  C:\\tool.exe \t")}, "value [C:\\tool.exe]"},
      {"string", {reg::kTypeString, reg::string_bytes(u"tool", false)}, "value [tool]"},
      {"string", {reg::kTypeString, reg::string_bytes(u"tool") + reg::string_bytes(u"", true) + std::string(4, '\0')},
       "value [tool]"},
      {"string", {reg::kTypeExpandString, reg::string_bytes(u"%SystemRoot%\\x.exe")}, "value [%SystemRoot%\\x.exe]"},
      {"string", {reg::kTypeString, reg::string_bytes(u"   ")}, "value []"},
      {"string", {reg::kTypeString, ""}, "value []"},
      {"string", {reg::kTypeString, reg::string_bytes(u"a\xD800z")}, "value [a\uFFFDz]"},
      {"string", {reg::kTypeString, units_with_odd_byte}, "code 13"},
      {"string", {reg::kTypeDword, reg::dword_bytes(1)}, "absent"},
      {"string", {reg::kTypeMultiString, reg::string_bytes(u"a")}, "absent"},
      {"string", {reg::kTypeString, letters(1048576)}, "value [" + std::string(524288, 'a') + "]"},
      {"string", {reg::kTypeString, letters(1048578)}, "code 234"},
      // Numbers: only four bytes of REG_DWORD are a number.
      {"dword", {reg::kTypeDword, reg::dword_bytes(0x01020304)}, "value [16909060]"},
      {"dword", {reg::kTypeString, reg::string_bytes(u"1")}, "absent"},
      {"dword", {reg::kTypeQword, reg::qword_bytes(1)}, "code 234"},
      {"dword", {reg::kTypeDword, "\x01\x00\x00"}, "absent"},
      {"dword", {reg::kTypeBinary, reg::dword_bytes(1)}, "absent"},
      // Lists: split at every zero unit, empty pieces dropped.
      {"multi", {reg::kTypeMultiString, reg::multi_string_bytes(std::vector<std::u16string>{u"a", u"", u" b "})},
       "list [a|b]"},
      {"multi", {reg::kTypeMultiString, std::string(4, '\0')}, "list []"},
      {"multi", {reg::kTypeMultiString, ""}, "list []"},
      {"multi", {reg::kTypeString, reg::string_bytes(u"autocheck autochk *")}, "absent"},
      {"multi", {reg::kTypeMultiString, units_with_odd_byte}, "code 13"},
  };
  // Each case names its reader; all three read the value "V" from the opened key.
  for (const auto& c : cases) {
    const std::string reader = c.reader;
    if (reader == "string") {
      expect_query(c.reader, c.value, c.expected, [](auto& key) { return ap::query_windows_registry_string(key, "V"); });
    } else if (reader == "dword") {
      expect_query(c.reader, c.value, c.expected, [](auto& key) { return ap::query_windows_registry_dword(key, "V"); });
    } else {
      expect_query(c.reader, c.value, c.expected,
                   [](auto& key) { return ap::query_windows_registry_multi_string(key, "V"); });
    }
  }
}

// The inventory as one comparable text per pair, then the flags.
std::vector<std::string> inventory_lines(const ap::WindowsRegistryStringInventory& inventory) {
  std::vector<std::string> lines;
  // The unnamed value shows as "=value".
  for (const auto& [name, value] : inventory.values) lines.push_back(fmt::format("{}={}", name, value));
  // Flags follow the pairs, so a case's expected lines end with "truncated" or "failure N".
  if (inventory.truncated) lines.push_back("truncated");
  if (inventory.failure) lines.push_back(fmt::format("failure {}", *inventory.failure));
  return lines;
}

// The inventory reads every string value of a key, passes over the rest, and records a failure
// code without losing what was already read.
TEST(PersistenceRegistryReadersTest, AKeysStringValuesAreReadAroundWhatCannotBe) {
  using Setup = void (*)(reg::MemoryRegistry::Node&);
  struct Case {
    const char* name;
    Setup setup;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"texts of both string types, the unnamed value included, in order",
       [](auto& k) {
         // set returns the node, so calls chain; pairs are listed in the order they were set, here
         // with the unnamed value first.
         k.set(u"", reg::kTypeString, reg::string_bytes(u"default.exe"))
             .set(u"Tool", reg::kTypeExpandString, reg::string_bytes(u"%TEMP%\\t.exe"));
       },
       {"=default.exe", "Tool=%TEMP%\\t.exe"}},
      {"numbers, blank texts and only terminators are passed over",
       [](auto& k) {
         // A DWORD, a value that trims to nothing, and six zero bytes (three terminators) all
         // yield no pair.
         k.set(u"N", reg::kTypeDword, reg::dword_bytes(1))
             .set(u"Blank", reg::kTypeString, reg::string_bytes(u" \t "))
             .set(u"Zeros", reg::kTypeString, std::string(6, '\0'))
             .set(u"Kept", reg::kTypeString, reg::string_bytes(u"k"));
       },
       {"Kept=k"}},
      {"an odd final byte is ignored; an unpaired surrogate in a name is replaced",
       [](auto& k) { k.set(u"a\xDC00", reg::kTypeString, reg::string_bytes(u"v") + "x"); },
       {"a\uFFFD=v"}},
      {"a value too large for the buffer costs only itself",
       [](auto& k) {
         // The binary value is one byte over the buffer. It leaves failure 234, and the
         // enumeration still goes on to "After".
         k.set(u"Before", reg::kTypeString, reg::string_bytes(u"b"))
             .set(u"Huge", reg::kTypeBinary, std::string(1048577, 'x'))
             .set(u"After", reg::kTypeString, reg::string_bytes(u"a"));
       },
       {"Before=b", "After=a", "failure 234"}},
      {"a value of exactly the buffer's size is read",
       [](auto& k) { k.set(u"Full", reg::kTypeString, letters(1048576)); },
       {"Full=" + std::string(524288, 'a')}},
      {"any other failure ends the enumeration, keeping what it read",
       [](auto& k) {
         // Value index 1 fails with 1018; unlike 234, this stops the enumeration, so "First" is
         // kept and "Second" is never listed.
         k.set(u"First", reg::kTypeString, reg::string_bytes(u"1"))
             .set(u"Second", reg::kTypeString, reg::string_bytes(u"2"))
             .fail_value_at(1, 1018);
       },
       {"First=1", "failure 1018"}},
  };
  for (const auto& c : cases) {
    reg::MemoryRegistry registry;
    // key() creates the key and hands its node to the case's setup.
    c.setup(registry.key(reg::kCurrentUser, kKey));
    auto inventory = ap::read_windows_registry_strings(registry, reg::kCurrentUser, "Software\\Test");
    ASSERT_TRUE(inventory.has_value()) << c.name;
    EXPECT_EQ(inventory_lines(*inventory), c.expected) << c.name;
    // The reader closes the key it opened in every case.
    EXPECT_EQ(registry.open_key_count(), 0u) << c.name;
  }
}

// Reads stop at 4096 values. 4095 gives 4095 untruncated, while 4096 and 4097 both give 4096 with
// truncated set, so reaching the limit counts as truncation even when nothing follows.
TEST(PersistenceRegistryReadersTest, AKeyIsReadUpToItsValueLimitAndOpenFailuresAreCodes) {
  for (const size_t count : {4095, 4096, 4097}) {
    reg::MemoryRegistry registry;
    auto& key = registry.key(reg::kLocalMachine, kKey);
    for (size_t i = 0; i < count; ++i) {
      const auto name = fmt::format("v{}", i);
      // Names are ASCII, so widening each char builds the UTF-16 name.
      key.set(std::u16string(name.begin(), name.end()), reg::kTypeString, reg::string_bytes(u"x"));
    }
    auto inventory = ap::read_windows_registry_strings(registry, reg::kLocalMachine, "Software\\Test");
    ASSERT_TRUE(inventory.has_value());
    EXPECT_EQ(inventory->values.size(), std::min<size_t>(count, 4096)) << count;
    EXPECT_EQ(inventory->truncated, count >= 4096) << count;
    EXPECT_FALSE(inventory->failure.has_value());
  }

  reg::MemoryRegistry registry;
  registry.key(reg::kLocalMachine, u"Software\\Denied").fail_open(5);
  // A key that does not exist yields code 2, and the denied key yields the 5 its open was made to
  // fail with; in both cases the result holds the code instead of an inventory.
  EXPECT_EQ(ap::read_windows_registry_strings(registry, reg::kLocalMachine, "Software\\Missing").error(), 2u);
  EXPECT_EQ(ap::read_windows_registry_strings(registry, reg::kLocalMachine, "Software\\Denied").error(), 5u);
}

}  // namespace
