/*
 * Checks UTF-8 handling in four areas. Strict validation reports where the first ill-formed
 * sequence starts and how long it is. Lossy conversion puts one U+FFFD per maximal invalid
 * subpart, UTF-16 conversion works both ways with unpaired surrogates replaced, and paths convert
 * either strictly or lossily.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

namespace utf8 = kelvanor::platform::utf8;
using utf8::Utf8Error;

TEST(Utf8Test, ValidatesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> error;
  };
  // Utf8Error holds the index where the valid prefix ends, plus the length of the bad sequence or
  // nullopt when the input stops partway through one. In "\xE2\x82\x28" the first two bytes could
  // start a three-byte character and 0x28 breaks it, so the length is 2. C0, C1 and F5 cannot
  // start a sequence, and after E0, ED and F4 the second byte is range-limited, so those cases
  // fail at length 1.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // é € 😀
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", std::nullopt},  // U+D7FF U+E000 U+10FFFF
      {"\x80", Utf8Error{0, 1}},
      {"ab\xFF", Utf8Error{2, 1}},
      {"\xC0\x80", Utf8Error{0, 1}},               // overlong NUL
      {"\xC1\xBF", Utf8Error{0, 1}},               // overlong
      {"\xE0\x80\x80", Utf8Error{0, 1}},           // overlong three-byte form
      {"\xED\xA0\x80", Utf8Error{0, 1}},           // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},       // above U+10FFFF
      {"\xF5\x80\x80\x80", Utf8Error{0, 1}},
      {"a\xC3\x28", Utf8Error{1, 1}},
      {"\xE2\x82\x28", Utf8Error{0, 2}},
      {"x\xF0\x9F\x98\x28", Utf8Error{1, 3}},
      {"a\xC3", Utf8Error{1, std::nullopt}},       // cut off at the end
      {"\xE0\xA0", Utf8Error{0, std::nullopt}},
      {"ok\xF0\x9F\x98", Utf8Error{2, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8::validate(c.bytes), c.error);
    // is_valid agrees with validate on each case.
    EXPECT_EQ(utf8::is_valid(c.bytes), !c.error.has_value());
  }
  EXPECT_EQ((Utf8Error{7, 2}).message(), "invalid utf-8 sequence of 2 bytes from index 7");
  EXPECT_EQ((Utf8Error{1, 1}).message(), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ((Utf8Error{3, std::nullopt}).message(), "incomplete utf-8 byte sequence from index 3");
}

TEST(Utf8Test, LossyConversionReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The example splits into a; F1 80 80; E1 80; C2; b; 80; c; 80; BF; d, which gives six
  // replacement characters.
  const Case cases[] = {
      {"unchanged \xC3\xA9", "unchanged \xC3\xA9"},
      // The example of the Unicode standard: a truncated four-byte sequence is one subpart,
      // a lone continuation byte is one each.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xED\xA0\x80", r + r + r},
      {"\xC0\xAF", r + r},
      {"end\xF0\x9F\x98", "end" + r},
      {"\xFF\xFE", r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8::to_lossy(c.bytes), c.text);
    // The lossy output of each case passes strict validation.
    EXPECT_TRUE(utf8::is_valid(utf8::to_lossy(c.bytes)));
  }
}

TEST(Utf8Test, Utf16ConvertsBothWaysAndReplacesWhatIsNotText) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::u16string units;
    std::string text;
  };
  const Case cases[] = {
      {u"", ""},
      {u"Run\u00E9\u4E2D", "Run\xC3\xA9\xE4\xB8\xAD"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {u"a\xD800" u"b", "a" + r + "b"},      // a high surrogate without its low one
      {u"\xDC00\xD800", r + r},              // in the wrong order
      {u"end\xD83D", "end" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::from_utf16_lossy(c.units), c.text) << c.text;
    // Round trips are checked only where no replacement happened, because U+FFFD cannot give back
    // a lone surrogate.
    if (c.text.find(r) == std::string::npos) {
      EXPECT_EQ(utf8::to_utf16(c.text), c.units) << c.text;
    }
  }
  // to_utf16 replaces invalid input too: \xFF gives one U+FFFD and the cut-off \xF0\x9F gives
  // another.
  EXPECT_EQ(utf8::to_utf16("a\xFF\xF0\x9F"), u"a\uFFFD\uFFFD");
}

TEST(Utf8Test, PathTextIsStrictOrLossy) {
  const std::filesystem::path good("/tmp/\xD0\xBE\xD1\x82\xD1\x87\xD0\xB5\xD1\x82.txt");
  const std::filesystem::path bad("/tmp/a\xFF.txt");
  EXPECT_EQ(utf8::path_to_utf8(good), good.native());
  EXPECT_EQ(utf8::path_to_utf8_lossy(good), good.native());
  // path_to_utf8 gives no value for a name that is not UTF-8, while the lossy form replaces the
  // \xFF byte.
  EXPECT_FALSE(utf8::path_to_utf8(bad));
  EXPECT_EQ(utf8::path_to_utf8_lossy(bad), "/tmp/a\xEF\xBF\xBD.txt");
}

}  // namespace
