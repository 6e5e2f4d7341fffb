/*
 * Checks the uuid module's version-4 generator and its text parser. Generated ids are compared
 * with a hand-written format check, with their hyphenless form and with each other for uniqueness.
 * Parsing must accept the canonical, uppercase, hyphenless, braced and urn-prefixed forms, and
 * reject near misses.
 */
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace {

namespace uuid = kelvanor::platform::uuid;

// 8-4-4-4-12 lowercase hexadecimal with the version-4 nibble and the RFC 4122 variant.
bool is_v4_text(const std::string& text) {
  // Thirty-two hex digits plus four hyphens make exactly 36 characters.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 starts the third group and holds the version nibble; index 19 starts the fourth,
  // whose top bits 10 allow only 8, 9, a or b.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

std::string without_hyphens(std::string text) {
  std::erase(text, '-');
  return text;
}

TEST(UuidTest, NewV4HasTheVersionVariantAndLowercaseForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = uuid::new_v4();
    const auto text = id.to_string();
    ASSERT_TRUE(is_v4_text(text)) << text;
    EXPECT_EQ(id.version(), 4);
    EXPECT_EQ(id.to_simple(), without_hyphens(text));
    seen.insert(text);
  }
  // A set that reaches 1000 means no two of the generated ids were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, ParseAcceptsTheStandardFormsAndNothingElse) {
  const std::string canonical = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  for (const std::string& text : {canonical, std::string("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"),
                                 std::string("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"), "{" + canonical + "}",
                                 "urn:uuid:" + canonical, "URN:UUID:" + canonical}) {
    SCOPED_TRACE(text);
    const auto parsed = uuid::parse(text);
    ASSERT_TRUE(parsed);
    // Every accepted spelling normalises to the lowercase hyphenated text.
    EXPECT_EQ(parsed->to_string(), canonical);
  }
  // Rejected: empty, one digit short, a non-hex g, an underscore for a hyphen, an unclosed brace,
  // a leading space, one digit too many, and a hyphen one place early.
  for (const std::string& text :
       {std::string(""), std::string("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4"), std::string("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g"),
        std::string("0a1b2c3d_4e5f-4a6b-8c7d-9e0f1a2b3c4d"), "{" + canonical, " " + canonical,
        std::string("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d0"), std::string("0a1b2c3-d4e5f-4a6b-8c7d-9e0f1a2b3c4d")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(uuid::parse(text));
  }
  // A version-1 id parses too, so parse does not demand version 4.
  const auto v1 = uuid::parse("c232ab00-9414-11ec-b3c8-9f6bdeced846");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version(), 1);
}

}  // namespace
