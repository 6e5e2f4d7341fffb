// The ASCII, number, list and path name helpers every module shares.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace {

namespace ascii = kelvanor::common::ascii;
namespace text = kelvanor::common::text;
using text::LeadingDot;

TEST(AsciiTest, FoldsOnlyAsciiLettersAndReadsHexInEitherCase) {
  EXPECT_EQ(ascii::to_lower("PS1.Tar.GZ @[`{"), "ps1.tar.gz @[`{");
  // UTF-8 sequences and other bytes are never touched.
  EXPECT_EQ(ascii::to_lower("ÄÖ\xff"), "ÄÖ\xff");
  EXPECT_EQ(ascii::to_upper("ps1.tar.gz @[`{ äö\xff"), "PS1.TAR.GZ @[`{ äö\xff");
  EXPECT_TRUE(ascii::equal_ignoring_case("VBAProject.BIN", "vbaproject.bin"));
  EXPECT_FALSE(ascii::equal_ignoring_case("abc", "abcd"));

  EXPECT_EQ(ascii::hex_encode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(ascii::hex_decode("00FFaB"), (std::vector<uint8_t>{0x00, 0xff, 0xab}));
  for (const char* bad : {"0", "0g", "+1", " 1"}) EXPECT_FALSE(ascii::hex_decode(bad)) << bad;
  // The characters next to the digit and letter ranges are not digits.
  for (const int c : std::initializer_list<int>{'/', ':', '@', 'G', '`', 'g', -1, 0xB0 - 256}) EXPECT_EQ(ascii::hex_value(c), -1) << c;
  EXPECT_EQ(ascii::hex_digit(0xA, ascii::HexCase::Upper), 'A');
}

// The numbers users type: an optional "+", then ASCII digits, up to a maximum (both sides of
// each bound).
TEST(AsciiTest, DecimalNumbers) {
  struct Case {
    std::string text;
    uint64_t max;
    std::optional<uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", UINT64_MAX, 0},
      {"+42", UINT64_MAX, 42},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"0x10", UINT64_MAX, std::nullopt},
      {"١", UINT64_MAX, std::nullopt},  // a digit of another script
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::parse_decimal(c.text, c.max), c.value) << c.text << " within " << c.max;
}

TEST(AsciiTextTest, DigitsAloneAreDigits) {
  for (const char* text : {"0", "007", "4194304"}) EXPECT_TRUE(ascii::is_digits(text)) << text;
  for (const char* text : {"", "+1", "-1", " 1", "1 ", "1a", "١"}) EXPECT_FALSE(ascii::is_digits(text)) << text;
}

TEST(ListTextTest, ItemsAreTrimmedAndEmptyOnesKept) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"a", {"a"}},
      {" a , b\u00a0,c ", {"a", "b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {"", {""}},
      {" \t", {""}},
      {"a b,c", {"a b", "c"}},
  };
  for (const auto& [list, items] : cases) EXPECT_EQ(text::split_list(list), items) << list;
  EXPECT_EQ(text::split_list("a;b", ';'), (std::vector<std::string_view>{"a", "b"}));
}

struct ExtensionCase {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> extension;          // a leading dot is not an extension
  std::optional<std::string> leading_extension;  // a leading dot is one
};

TEST(PathTextTest, NameAndExtensionOfTheLastNormalComponent) {
  const std::vector<ExtensionCase> cases = {
      {"/a/b/run.PS1", "run.PS1", "PS1", "PS1"},
      {"archive.tar.gz", "archive.tar.gz", "gz", "gz"},
      {"/a/.bashrc", ".bashrc", std::nullopt, "bashrc"},
      {"/a/name.", "name.", "", ""},
      {"/a/b.c/noext", "noext", std::nullopt, std::nullopt},
      {"/a/x.zip/", "x.zip", "zip", "zip"},
      {"/a/x.zip/./.", "x.zip", "zip", "zip"},
      {"/a/x.zip/..", std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"outer.zip!inner/evil.js", "evil.js", "js", "js"},
  };
  for (const auto& c : cases) {
    const auto as_string = [](std::optional<std::string_view> v) {
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    EXPECT_EQ(as_string(text::path_file_name(c.path)), c.name) << c.path;
    EXPECT_EQ(as_string(text::path_extension(c.path)), c.extension) << c.path;
    EXPECT_EQ(as_string(text::path_extension(c.path, LeadingDot::Extension)), c.leading_extension) << c.path;
  }
}

// The form extensions are compared in: lower case beyond ASCII too, nothing for one that is
// not UTF-8.
TEST(PathTextTest, LowerCaseExtension) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a/x.TAR.GZ", "gz"},
      {"/a/a.ÄRGER", "ärger"},
      {"/a/x.", ""},
      {"/a.b/c", std::nullopt},
      {"/a/.bashrc", std::nullopt},
      {"/a/x.\xff", std::nullopt},
      {"/a/\xff.Zip", "zip"},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(text::path_extension_lower(path), extension) << path;
  EXPECT_EQ(text::path_extension_lower("/a/.ZIP", LeadingDot::Extension), "zip");
}

// Names on a terminal line: every C0, DEL and C1 character escaped, at both ends of each
// range; printable text, including other non-ASCII letters, unchanged.
// Words end at the Unicode white space of the property table, whether a separator is ASCII
// (decided without the table) or not: every ASCII byte and a few wider separators, each
// between two letters.
TEST(WhiteSpaceWordsTest, EverySeparatorAgreesWithThePropertyTable) {
  for (char32_t c = 0; c < 0x80; ++c) {
    const std::string line = std::string("a") + static_cast<char>(c) + "b";
    const auto words = text::split_unicode_white_space(line);
    const std::vector<std::string_view> expected =
        text::is_unicode_white_space(c) ? std::vector<std::string_view>{"a", "b"} : std::vector<std::string_view>{line};
    EXPECT_EQ(words, expected) << "code point " << static_cast<uint32_t>(c);
  }
  for (const std::string separator : {"\u0085", "\u00a0", "\u2003", "\u3000"}) {
    EXPECT_EQ(text::split_unicode_white_space("a" + separator + "b"), (std::vector<std::string_view>{"a", "b"}));
  }
  EXPECT_EQ(text::split_unicode_white_space("\u200bx\xff y"), (std::vector<std::string_view>{"\u200bx\xff", "y"}));
}

TEST(TerminalTextTest, EscapesControlCharactersOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain name.exe", "plain name.exe"},
      {"tab\there\nline\rcr", "tab\\there\\nline\\rcr"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"\x1b]0;title\x07\x1b[2J", "\\u{1b}]0;title\\u{7}\\u{1b}[2J"},
      {"\x01\x1f \x7e\x7f", "\\u{1}\\u{1f} ~\\u{7f}"},
      {"c1 \xc2\x80 \xc2\x9b \xc2\x9f \xc2\xa0", "c1 \\u{80} \\u{9b} \\u{9f} \xc2\xa0"},
      {"raw \x9b byte", "raw \xEF\xBF\xBD byte"},
      {"caf\xc3\xa9 \xe2\x80\x94 \\", "caf\xc3\xa9 \xe2\x80\x94 \\"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escape_controls(c.in), c.out) << c.in;
}

}  // namespace
