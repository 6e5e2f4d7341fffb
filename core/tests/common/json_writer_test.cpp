/*
 * Checks JSON writing. The tests cover string escaping, invalid UTF-8 (replaced by default,
 * refused under `InvalidUtf8::Fail`), compact and pretty dumps of generic trees, float formatting,
 * and that string, digest and file-descriptor sinks receive the same bytes. Most string cases go
 * through `compact_string`, which writes one value with default options and returns the quoted
 * text.
 */
#include "common/json_codec.hpp"

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/json_number.hpp"
#include "base/utf8.hpp"

namespace {

namespace json = kelvanor::common::json;

// Requires `finish()` to succeed even for invalid input, since default options replace bad bytes
// instead of failing.
std::string compact_string(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.string(text);
  EXPECT_TRUE(w.finish().has_value());
  return out;
}

TEST(JsonWriterTest, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain / slash \x7f del", "\"plain / slash \x7f del\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"Привет 🔒", "\"Привет 🔒\""},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_string(c.in), c.out) << c.in;
  // Long plain runs are tested eight bytes at a time: a byte to escape, or the first byte of a
  // sequence to check, is found at every place of such a run.
  const std::vector<Case> inside = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {" ", " "}, {"\xff", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : inside) {
    // The 16 filler bytes are split at every offset from 0 to 16, so the special piece falls at
    // each place of two 8-byte blocks and at the end.
    for (size_t at = 0; at < 17; ++at) {
      const std::string before(at, 'a');
      const std::string after(16 - at, 'b');
      EXPECT_EQ(compact_string(before + c.in + after), "\"" + before + c.out + after + "\"") << at << " " << c.out;
    }
  }
}

TEST(JsonWriterTest, InvalidUtf8IsReplacedPerSequenceOrRefusedWhenStrict) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a\xff" "b", "\"a" + fffd + "b\""},
      {"\xE0\xA0", "\"" + fffd + "\""},                                   // truncated: one
      {"\xF0\x80", "\"" + fffd + fffd + "\""},                            // bad second byte: two
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},                 // encoded surrogate
      {"\xC3\xA9\xC3", "\"\xC3\xA9" + fffd + "\""},
      {"\xC0\x80\xC1\xBF", "\"" + fffd + fffd + fffd + fffd + "\""},  // overlong two-byte forms
      {"\xC2\x41\xDF\xBF", "\"" + fffd + "A\xDF\xBF\""},            // a lead without its second byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_string(c.in), c.out);
    // `to_lossy` must produce the same replacements; `substr` strips the two quotes the writer
    // adds.
    EXPECT_EQ(kelvanor::platform::utf8::to_lossy(c.in), c.out.substr(1, c.out.size() - 2));
  }
  std::string out;
  // The bad string is accepted by the call itself; the failure surfaces from `finish()`.
  json::Writer strict(out, json::WriteOptions{json::Style::Compact, json::InvalidUtf8::Fail});
  strict.begin_array();
  strict.string("ok");
  strict.string("bad\xff");
  strict.end_array();
  auto done = strict.finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "path contains invalid UNICODE characters");
}

TEST(JsonWriterTest, PrettyLayoutAndSortedGenericKeys) {
  // Generic keys are sorted by their bytes: "B" (0x42) sorts before "_" (0x5F), which sorts before
  // the lowercase keys, and the multi-byte key comes last.
  auto tree = json::parse_tree(R"({"b":[1,{"z":null,"y":[]}],"a":{},"B":true,"é":"x","_":-2.5})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(json::dump(*tree), R"({"B":true,"_":-2.5,"a":{},"b":[1,{"y":[],"z":null}],"é":"x"})");
  EXPECT_EQ(json::dump(*tree, json::Style::Pretty),
            "{\n"
            "  \"B\": true,\n"
            "  \"_\": -2.5,\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"y\": [],\n"
            "      \"z\": null\n"
            "    }\n"
            "  ],\n"
            "  \"é\": \"x\"\n"
            "}");
  // Insertion order is kept by an ordered tree.
  auto ordered = json::parse_ordered_tree(R"({"b":1,"a":2})");
  EXPECT_EQ(json::dump(*ordered), R"({"b":1,"a":2})");
  // A generic value holding invalid UTF-8 is printed, never thrown.
  EXPECT_EQ(json::dump(nlohmann::json{{"p", "\xff"}}), "{\"p\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonWriterTest, FloatForms) {
  // Whole values keep a trailing ".0". Exponent form starts at 1e16 and is used for 1e-7, but not
  // for 0.0001.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},     {1.0, "1.0"},         {0.0, "0.0"},        {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},           {1e16, "1e16"},      {1e20, "1e20"},
      {0.0001, "0.0001"}, {1e-7, "1e-7"},     {123456789012345680000.0, "1.2345678901234568e20"},
      {0.1, "0.1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::format_json_float(value), text) << value;
  // The display form writes the same values without an exponent.
  EXPECT_EQ(json::format_display_float(1e20), "100000000000000000000.0");
  EXPECT_EQ(json::format_display_float(1e-7), "0.0000001");
}

TEST(JsonWriterTest, SinksReceiveTheSameBytes) {
  std::string big(200'000, 'x');  // more than one internal flush
  std::vector<std::string> value = {big, "tail"};
  auto compact = json::to_compact(value);
  ASSERT_TRUE(compact.has_value());
  auto hash = json::compact_sha256(value);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, kelvanor::common::digest::sha256_hex(*compact));

  std::string collected;
  json::StringSink sink(collected);
  ASSERT_TRUE(json::write(sink, value).has_value());
  EXPECT_EQ(collected, *compact);

  // Descriptor -1 makes every write fail, and the failure must carry an `io_error` rather than
  // being lost.
  json::FdSink closed(-1);
  auto failed = json::write(closed, value);
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().io_error().has_value());
}

}  // namespace
