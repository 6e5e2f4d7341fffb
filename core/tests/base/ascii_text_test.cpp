// The ASCII helpers and the path name helpers every module shares.
#include <gtest/gtest.h>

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
  EXPECT_TRUE(ascii::equal_ignoring_case("VBAProject.BIN", "vbaproject.bin"));
  EXPECT_FALSE(ascii::equal_ignoring_case("abc", "abcd"));

  EXPECT_EQ(ascii::hex_encode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(ascii::hex_decode("00FFaB"), (std::vector<uint8_t>{0x00, 0xff, 0xab}));
  for (const char* bad : {"0", "0g", "+1", " 1"}) EXPECT_FALSE(ascii::hex_decode(bad)) << bad;
  // The characters next to the digit and letter ranges are not digits.
  for (const int c : std::initializer_list<int>{'/', ':', '@', 'G', '`', 'g', -1, 0xB0 - 256}) EXPECT_EQ(ascii::hex_value(c), -1) << c;
  EXPECT_EQ(ascii::hex_digit(0xA, ascii::HexCase::Upper), 'A');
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
