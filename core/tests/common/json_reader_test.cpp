/*
 * Checks JSON reading of a small model that is registered through `Enum` and `Record`
 * specializations. Most tables read each document twice: directly from text with `from_text`, and
 * through a parsed ordered tree with `from_tree`. Messages must match exactly on both paths, while
 * positions are required only on the text path. The tests cover presence kinds, the object and
 * array forms of records, the enumeration forms, integer widths, skipped keys, positioned syntax
 * errors, the nesting limit and chunked streaming.
 */
#include "base/ascii.hpp"
#include "common/json_codec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A small document model shaped like the disk documents: required, optional and defaulted
// fields, a nested record, lists, an enumeration and narrow integers.
namespace model {

// The Enum specialization's `words` array is matched to these enumerators by position, so "full"
// reads as Full.
enum class Depth { Quick, Standard, Full };

// Both members are optional, so `{"max_files":null}` reads back equal to a default `Budget{}`.
struct Budget {
  std::optional<uint64_t> max_files;
  std::optional<uint64_t> max_duration_seconds;
  bool operator==(const Budget&) const = default;
};

// The member order here matches the field tuple, which lets the array-form test build an expected
// value by aggregate initialization.
struct Config {
  std::string schema_version;
  Depth depth = Depth::Standard;
  std::vector<std::string> paths;
  std::vector<std::string> excluded_paths;
  bool stay_on_filesystem = false;
  uint64_t top_directories_limit = 0;
  std::vector<Depth> targeted;
  Budget resource_budget;
  bool operator==(const Config&) const = default;
};

// The member widths (u8, i64, u16 and an optional u64) are what make the range errors in
// `IntegerWidthsAndNumberForms` differ from field to field.
struct Candidate {
  std::string id;
  uint8_t risk_score = 0;
  std::optional<uint64_t> age_days;
  int64_t offset = 0;
  uint16_t port = 0;
  bool operator==(const Candidate&) const = default;
};

// This type has no `operator==` and is read only through the custom field, so tests check `upper`
// directly.
struct Word {
  std::string upper;
};

// Read with unknown keys skipped; `bytes` is a std::map, so a repeated inner key keeps its later
// value and written keys come out sorted.
struct Lenient {
  std::string id;
  std::map<std::string, uint64_t> bytes;
  bool operator==(const Lenient&) const = default;
};

}  // namespace model

namespace kelvanor::common::json {
template <>
struct Enum<model::Depth> {
  static constexpr std::string_view name = "Depth";
  // Words are compared exactly, so "Quick" is refused as an unknown variant, and the
  // unknown-variant message lists them in this order.
  static constexpr std::array<std::string_view, 3> words = {"quick", "standard", "full"};
};
template <>
struct Record<model::Budget> {
  using T = model::Budget;
  static constexpr std::string_view name = "Budget";
  // In the object form a missing key leaves nullopt, but the array form still needs both
  // positions: `[1]` is refused with "invalid length 1".
  static constexpr auto fields =
      std::tuple{optional("max_files", &T::max_files), optional("max_duration_seconds", &T::max_duration_seconds)};
};
template <>
struct Record<model::Config> {
  using T = model::Config;
  static constexpr std::string_view name = "Config";
  // Tuple order fixes the array-form positions and the key list in unknown-field messages
  // (`kConfigKeys`). When `top_directories_limit` is absent it takes 20, but an explicit null is a
  // type error.
  static constexpr auto fields = std::tuple{required("schema_version", &T::schema_version),
                                            required("depth", &T::depth),
                                            required("paths", &T::paths),
                                            defaulted("excluded_paths", &T::excluded_paths),
                                            required("stay_on_filesystem", &T::stay_on_filesystem),
                                            defaulted("top_directories_limit", &T::top_directories_limit, 20),
                                            required("targeted", &T::targeted),
                                            defaulted("resource_budget", &T::resource_budget)};
};
template <>
struct Record<model::Candidate> {
  using T = model::Candidate;
  static constexpr std::string_view name = "Candidate";
  // Because of this order, `["a",1,null,0,0]` puts the null at `age_days`, the one optional
  // position.
  static constexpr auto fields = std::tuple{required("id", &T::id), required("risk_score", &T::risk_score),
                                            optional("age_days", &T::age_days), required("offset", &T::offset),
                                            required("port", &T::port)};
};
template <>
struct Record<model::Word> {
  static constexpr std::string_view name = "Word";
  // The reader lambda takes `auto&`, so the same code runs on the text reader and on the tree
  // reader. It rejects an empty string through `in.fail`, upper-cases the text and stores it; the
  // writer lambda emits the stored upper-case text.
  static constexpr auto fields = std::tuple{custom<model::Word>(
      "word", Presence::Required,
      [](auto& in, model::Word& d) {
        std::string s;
        // A failed read has already recorded its error in `in`, so returning false only passes
        // that failure up.
        if (!in.read(s)) return false;
        if (s.empty()) return in.fail("empty word");
        kelvanor::common::ascii::upper_in_place(s);
        d.upper = s;
        return true;
      },
      [](auto& out, const model::Word& d) { out.value(d.upper); })};
};
template <>
struct Record<model::Lenient> {
  using T = model::Lenient;
  static constexpr std::string_view name = "Lenient";
  // Skip lets keys such as "comment", even with nested values, be passed over. The skipped text
  // must still be well-formed: `[1,2,]` inside a skipped key fails with "trailing comma".
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields = std::tuple{required("id", &T::id), defaulted("bytes", &T::bytes)};
};
}  // namespace kelvanor::common::json

namespace {

namespace json = kelvanor::common::json;
using model::Config;
using model::Depth;

// Compared by content through std::string, not by pointer, in `run_cases`.
constexpr const char* kSame = "=";

// One document read on both paths. `text` is the expected message of direct reading (without
// its position), `tree` that of reading from a parsed tree ("=" for the same text, "" for
// success). A tree that cannot even be built is skipped on that path.
struct Case {
  const char* doc;
  const char* text;
  const char* tree = kSame;
};

template <class T>
void run_cases(const std::vector<Case>& cases, const T* expected_value = nullptr) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto direct = json::from_text<T>(c.doc);
    if (std::string(c.text).empty()) {
      ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
      if (expected_value) {
        EXPECT_EQ(*direct, *expected_value);
      }
    } else {
      ASSERT_FALSE(direct.has_value());
      EXPECT_EQ(direct.error().message(), c.text);
      EXPECT_TRUE(direct.error().position().has_value());
    }
    const auto tree = json::parse_ordered_tree(c.doc);
    if (!tree) continue;
    // For `{"full":{}}`, `text` is a type error but `tree` is "", so the tree path must succeed
    // while the direct path fails.
    const std::string want_tree = std::string(c.tree) == kSame ? c.text : c.tree;
    const auto buffered = json::from_tree<T>(*tree);
    if (want_tree.empty()) {
      ASSERT_TRUE(buffered.has_value()) << buffered.error().to_string();
      // When the direct read failed there is no direct value to compare, as in that same
      // enumeration case.
      if (direct) {
        EXPECT_EQ(*buffered, *direct);
      }
    } else {
      ASSERT_FALSE(buffered.has_value());
      EXPECT_EQ(buffered.error().to_string(), want_tree);  // no position on this path
    }
  }
}

// Listed in the tuple order of `Record<model::Config>`; an unknown-field message names every key
// of the record.
const char* kConfigKeys =
    "one of `schema_version`, `depth`, `paths`, `excluded_paths`, `stay_on_filesystem`, "
    "`top_directories_limit`, `targeted`, `resource_budget`";

TEST(JsonReaderTest, RecordObjectFormRules) {
  // "Depth" differs from the real key only in case, showing that keys are matched exactly.
  const std::string unknown = std::string("unknown field `Depth`, expected ") + kConfigKeys;
  const std::vector<Case> cases = {
      // Defaults apply to absent keys only; the other fields are required.
      {R"({"schema_version":"1.5","depth":"full","paths":[],"stay_on_filesystem":true,"targeted":[]})", ""},
      {"{}", "missing field `schema_version`"},
      {R"({"schema_version":"x","paths":[]})", "missing field `depth`"},
      {R"({"schema_version":"1","depth":"quick","Depth":"quick"})", unknown.c_str()},
      // A buffered (ordered) tree keeps both equal keys, so both paths refuse the repetition.
      {R"({"schema_version":"1","depth":"quick","depth":"quick"})", "duplicate field `depth`"},
      // Null only where the field is optional.
      {R"({"schema_version":"1","depth":"quick","paths":[],"stay_on_filesystem":true,"targeted":[],"top_directories_limit":null})",
       "invalid type: null, expected u64"},
      {R"({"schema_version":"1","depth":"quick","paths":[],"stay_on_filesystem":true,"targeted":[],"resource_budget":null})",
       "invalid type: null, expected struct Budget"},
      {R"({"schema_version":"1","depth":"quick","paths":null})", "invalid type: null, expected a sequence"},
      {R"({"schema_version":null})", "invalid type: null, expected a string"},
      {R"({"schema_version":"1","depth":"quick","paths":[],"stay_on_filesystem":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"schema_version":"1","depth":"quick","paths":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"schema_version":"1","depth":"quick","paths":[],"stay_on_filesystem":true,"targeted":[],"resource_budget":{"max_files":-3}})",
       "invalid value: integer `-3`, expected u64"},
      {R"({"schema_version":"1","depth":"quick","paths":[],"stay_on_filesystem":true,"targeted":[],"resource_budget":{"max_files":1.0}})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"schema_version":"1","depth":"quick","paths":[],"stay_on_filesystem":true,"targeted":[],"resource_budget":{"nope":1}})",
       "unknown field `nope`, expected `max_files` or `max_duration_seconds`"},
      {"\"config\"", "invalid type: string \"config\", expected struct Config"},
      {"7", "invalid type: integer `7`, expected struct Config"},
      {"null", "invalid type: null, expected struct Config"},
  };
  // No expected value is passed, so successful cases only check that both paths yield equal
  // records.
  run_cases<Config>(cases);

  // Keys may come in any order. An enumeration may be a word or a single-key map to null, and
  // `targeted` mixes both forms in one list.
  auto read = json::from_text<Config>(
      R"({"targeted":["quick",{"full":null}],"schema_version":"0.9","depth":{"full":null},"paths":["a"],)"
      R"("stay_on_filesystem":false,"resource_budget":{"max_files":null}})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->depth, Depth::Full);
  // The key is absent from the text, so the value is the 20 given in the field table.
  EXPECT_EQ(read->top_directories_limit, 20u);
  EXPECT_TRUE(read->excluded_paths.empty());
  EXPECT_EQ(read->targeted, (std::vector<Depth>{Depth::Quick, Depth::Full}));
  EXPECT_EQ(read->resource_budget, model::Budget{});
}

TEST(JsonReaderTest, RecordArrayFormRules) {
  // Aggregate order equals the array positions; `Budget{5, std::nullopt}` matches the array
  // `[5,null]`.
  Config full{"1", Depth::Quick, {"a"}, {"b"}, true, 7, {Depth::Full}, model::Budget{5, std::nullopt}};
  run_cases<Config>({{R"(["1","quick",["a"],["b"],true,7,["full"],[5,null]])", ""}}, &full);
  // Worked example for the 5-element array: position 5 (`top_directories_limit`) is defaulted, so
  // the first missing required position is 6 (`targeted`), hence "invalid length 6". For the
  // 9-element array the direct reader stops after eight elements and reports "trailing
  // characters", while the tree path counts all nine.
  const std::vector<Case> cases = {
      // Trailing defaulted fields may be left out; the number names the first required position.
      {R"(["1","quick",["a"],["b"],true,7,["full"]])", ""},
      {R"(["1","quick",["a"],["b"],true,7])", "invalid length 6, expected struct Config with 8 elements"},
      {R"(["1","quick",["a"],["b"],true])", "invalid length 6, expected struct Config with 8 elements"},
      {R"(["1","quick",["a"]])", "invalid length 4, expected struct Config with 8 elements"},
      {"[]", "invalid length 0, expected struct Config with 8 elements"},
      {R"(["1","quick",["a"],["b"],true,7,["full"],{},1])", "trailing characters",
       "invalid length 9, expected 8 elements in sequence"},
      {R"(["1","quick",["a"],["b"],true,7,["full"],{},])", "trailing comma"},
      {R"(["1","quick",["a"],["b"],true,null,["full"]])", "invalid type: null, expected u64"},
      // Optional fields must still be present in the array form (null allowed).
      {R"({"schema_version":"1","depth":"quick","paths":[],"stay_on_filesystem":true,"targeted":[],"resource_budget":[1]})",
       "invalid length 1, expected struct Budget with 2 elements"},
      {R"({"schema_version":"1","depth":"quick","paths":[],"stay_on_filesystem":true,"targeted":[],"resource_budget":[null,null]})",
       ""},
  };
  run_cases<Config>(cases);
}

TEST(JsonReaderTest, EnumerationForms) {
  // For values that are neither string nor object, the direct path only says "expected value",
  // while the tree path names the type it found.
  const std::vector<Case> cases = {
      {R"("quick")", ""},
      {R"({"full":null})", ""},
      {R"("Quick")", "unknown variant `Quick`, expected one of `quick`, `standard`, `full`"},
      {R"({"fast":null})", "unknown variant `fast`, expected one of `quick`, `standard`, `full`"},
      // The empty object in place of null is accepted only on the tree path.
      {R"({"full":{}})", "invalid type: map, expected unit", ""},
      {R"({"full":1})", "invalid type: integer `1`, expected unit"},
      {"{}", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"full":null,"quick":null})", "expected value", "invalid value: map, expected map with a single key"},
      {"2", "expected value", "invalid type: integer `2`, expected string or map"},
      {"null", "expected value", "invalid type: null, expected string or map"},
      {"[\"full\"]", "expected value", "invalid type: sequence, expected string or map"},
      {R"({"full" null})", "expected `:`"},
      {R"({1:null})", "key must be a string"},
      {R"({"full":null)", "EOF while parsing an object"},
      {"", "EOF while parsing a value"},
  };
  run_cases<Depth>(cases);
}

TEST(JsonReaderTest, IntegerWidthsAndNumberForms) {
  // Each width is tried at its limit and one past it (255/256 for u8, 65535/65536 for u16, the i64
  // minimum and its positive counterpart). 18446744073709551616 is past the u64 maximum, so it is
  // classified as floating point and fails as a type error rather than a range error; `1e3` and
  // `-0` are floats as well.
  const std::vector<Case> cases = {
      {R"({"id":"a","risk_score":255,"offset":-9223372036854775808,"port":65535})", ""},
      {R"({"id":"a","risk_score":256,"offset":0,"port":0})", "invalid value: integer `256`, expected u8"},
      {R"({"id":"a","risk_score":-1,"offset":0,"port":0})", "invalid value: integer `-1`, expected u8"},
      {R"({"id":"a","risk_score":1.5,"offset":0,"port":0})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"id":"a","risk_score":1e3,"offset":0,"port":0})", "invalid type: floating point `1000.0`, expected u8"},
      {R"({"id":"a","risk_score":"1","offset":0,"port":0})", "invalid type: string \"1\", expected u8"},
      {R"({"id":"a","risk_score":1,"offset":9223372036854775808,"port":0})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"a","risk_score":1,"offset":0,"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","risk_score":1,"age_days":18446744073709551615,"offset":0,"port":0})", ""},
      {R"({"id":"a","risk_score":1,"age_days":18446744073709551616,"offset":0,"port":0})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"id":"a","risk_score":1,"age_days":-0,"offset":0,"port":0})",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"id":"a","risk_score":true,"offset":0,"port":0})", "invalid type: boolean `true`, expected u8"},
      {R"({"id":"a","risk_score":[],"offset":0,"port":0})", "invalid type: sequence, expected u8"},
      {R"({"id":"a","risk_score":1,"offset":0,"port":0,"age_days":null})", ""},
      {R"(["a",1,null,0,0])", ""},
      {R"(["a",1,0,0])", "invalid length 4, expected struct Candidate with 5 elements"},
  };
  run_cases<model::Candidate>(cases);
}

TEST(JsonReaderTest, SkippedKeysAndMaps) {
  // Even with unknown keys skipped, a repeated record field is refused, while a repeated key
  // inside the map `bytes` is accepted.
  const std::vector<Case> cases = {
      {R"({"comment":{"deep":[1,{"x":null}]},"id":"a","bytes":{"z":1,"a":2,"z":3}})", ""},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"bytes":{"a":-1},"id":"a"})", "invalid value: integer `-1`, expected u64"},
      {R"({"bytes":[],"id":"a"})", "invalid type: sequence, expected a map"},
      {R"({"x":[1,2,}],"id":"a"})", "expected value"},
      {R"({"x":[1,2,],"id":"a"})", "trailing comma"},
  };
  run_cases<model::Lenient>(cases);
  auto read = json::from_text<model::Lenient>(R"({"id":"a","bytes":{"z":1,"a":2,"z":3}})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, (std::map<std::string, uint64_t>{{"a", 2}, {"z", 3}}));
  // std::map keeps keys sorted, so "a" is written before "z" whatever the input order, and only
  // one "z" survives.
  EXPECT_EQ(json::to_compact(*read).value(), R"({"id":"a","bytes":{"a":2,"z":3}})");
}

TEST(JsonReaderTest, MalformedTextAndPositions) {
  struct Positioned {
    const char* doc;
    const char* message;
  };
  const std::vector<Positioned> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  x", "expected value at line 1 column 3"},
      {"{\"id\":\"a\"} x", "trailing characters at line 1 column 12"},
      {"{\"id\":\"a\"}\n\t \r\n", ""},
      {"{\"id\":\"a\",\n\"bytes\":{}, \"id\":\"b\"}", "duplicate field `id` at line 2 column 16"},
      {"{\"id\":\"a\"", "EOF while parsing an object at line 1 column 9"},
      {"{\"id\" \"a\"}", "expected `:` at line 1 column 7"},
      {"{\"id\":\"a\" \"x\":1}", "expected `,` or `}` at line 1 column 11"},
      {"{\"id\":\"a\",}", "trailing comma at line 1 column 11"},
      {"{\"id\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"\\q\"}", "invalid escape at line 1 column 9"},
      {"{\"id\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 14"},
      {"{\"id\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"id\":\"a\xff\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"id\":\"abc", "EOF while parsing a string at line 1 column 10"},
      {"{\"id\":tru}", "expected ident at line 1 column 10"},
      {"{\"id\":\"a\",\"bytes\":{\"k\":01}}", "invalid number at line 1 column 25"},
      {"{\"id\":\"a\",\"bytes\":{\"k\":1e999}}", "number out of range at line 1 column 28"},
      {"{}", "missing field `id` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // `to_string()` appends " at line L column C" to the message, which is what these expectations
    // include.
    const auto read = json::from_text<model::Lenient>(c.doc);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(read.has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().to_string(), c.message);
    }
  }
  // Long strings are looked at several bytes at a time: a special byte is found wherever it
  // lies in such a run, with its own column.
  for (size_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const std::string head = "{\"id\":\"" + std::string(k, 'a');
    const std::string tail = std::string(19, 'b') + "\"}";
    const std::string column = "line 1 column " + std::to_string(8 + k);
    EXPECT_EQ(json::from_text<model::Lenient>(head + "\n" + tail).error().to_string(),
              "control character (\\u0000-\\u001F) found while parsing a string at " + column);
    EXPECT_EQ(json::from_text<model::Lenient>(head + "\x7f\xff" + tail).error().to_string(),
              "invalid unicode code point at line 1 column " + std::to_string(9 + k));
    // An escape followed by raw multi-byte text in the same run must come through intact rather
    // than being flagged.
    EXPECT_EQ(json::from_text<model::Lenient>(head + "\\t\xC3\xA9" + tail)->id,
              std::string(k, 'a') + "\t\xC3\xA9" + std::string(19, 'b'));
    EXPECT_EQ(json::from_text<model::Lenient>(head + "\" \"x\"}").error().to_string(),
              "expected `,` or `}` at line 1 column " + std::to_string(10 + k));
  }
  // Escapes are resolved, including surrogate pairs.
  auto escaped = json::from_text<model::Lenient>(R"({"id":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->id, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReaderTest, RecursionLimitAndTreeParsing) {
  // 127 nested arrays parse and 128 are refused, which pins the depth limit between the two.
  std::string deep(127, '[');
  deep += std::string(127, ']');
  EXPECT_TRUE(json::parse_tree(deep).has_value());
  std::string deeper(128, '[');
  deeper += std::string(128, ']');
  auto refused = json::parse_tree(deeper);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded");

  // Numbers keep the reader's classification in the tree; a repeated key keeps the later value.
  auto tree = json::parse_tree(R"({"u":18446744073709551615,"i":-5,"f":2.5,"big":18446744073709551616,"d":1,"d":2})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_TRUE((*tree)["u"].is_number_unsigned());
  EXPECT_EQ((*tree)["i"].get<int64_t>(), -5);
  EXPECT_TRUE((*tree)["f"].is_number_float());
  // One past the u64 maximum is stored as a float, matching the "floating point" message the
  // direct reader gives for it.
  EXPECT_TRUE((*tree)["big"].is_number_float());
  EXPECT_EQ((*tree)["d"].get<int>(), 2);
  // An ordered tree keeps every member where it stood, the repeated key too.
  auto ordered = json::parse_ordered_tree(R"({"d":1,"e":0,"d":2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->size(), 3u);
  EXPECT_EQ(json::dump(*ordered), R"({"d":1,"e":0,"d":2})");
}

// A document streamed from a source in tiny chunks reads exactly as from memory, element by
// element, with the same positions in its messages.
class ChunkSource : public json::ByteSource {
 public:
  // Serves the text in reads of at most `step_` bytes, so tokens and multi-byte sequences get
  // split across reads.
  ChunkSource(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  std::expected<size_t, kelvanor::common::error::IoError> read(char* buffer, size_t size) override {
    // The remaining count bounds the read, so after the end every call copies and returns 0.
    const size_t n = std::min({size, step_, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t step_;
  size_t at_ = 0;
};

TEST(JsonReaderTest, StreamedArrayOfRecordsAcrossChunkBoundaries) {
  const std::string doc =
      "[\n {\"id\":\"caf\xC3\xA9\\u00e9\",\"risk_score\":200,\"age_days\":12345678901,\"offset\":-17,\"port\":80},\n"
      " [\"b\",1,null,0,0],\n {\"id\":\"c\",\"risk_score\":1.25e1,\"offset\":0,\"port\":0}\n]";
  // Step 1 delivers one byte per read and step 4096 the whole document in one read; all steps must
  // give the same records and the same message.
  for (size_t step : {1u, 2u, 3u, 7u, 4096u}) {
    SCOPED_TRACE(step);
    ChunkSource source(doc, step);
    json::TextReader r(source, 16);
    std::vector<model::Candidate> seen;
    ASSERT_TRUE(r.begin_array());
    while (r.next_element()) {
      model::Candidate c;
      // On failure the loop stops without storing the partial record, so only the two complete
      // ones are seen.
      if (!r.read(c)) break;
      seen.push_back(c);
    }
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error().to_string(), "invalid type: floating point `12.5`, expected u8 at line 4 column 30");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, "caf\xC3\xA9\xC3\xA9");
    // A value wider than 32 bits checks that the streamed path reads full u64 values.
    EXPECT_EQ(seen[0].age_days, 12345678901u);
    EXPECT_EQ(seen[0].offset, -17);
    EXPECT_EQ(seen[1].id, "b");
  }
}

TEST(JsonReaderTest, CustomFieldReaderServesBothPaths) {
  auto direct = json::from_text<model::Word>(R"({"word":"abc"})");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->upper, "ABC");
  auto empty = json::from_text<model::Word>(R"({"word":""})");
  ASSERT_FALSE(empty.has_value());
  // The position is taken after the empty string is read, at column 10, its closing quote.
  EXPECT_EQ(empty.error().to_string(), "empty word at line 1 column 10");
  auto absent = json::from_text<model::Word>("{}");
  ASSERT_FALSE(absent.has_value());
  // The custom field is declared Required, so an absent key gives the ordinary missing-field
  // message.
  EXPECT_EQ(absent.error().message(), "missing field `word`");

  // The tree path runs the same reader lambda on an nlohmann::json value.
  auto tree = json::from_tree<model::Word>(nlohmann::json{{"word", "xy"}});
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->upper, "XY");
  EXPECT_EQ(json::to_compact(*tree).value(), R"({"word":"XY"})");
  // Both `to_compact` and `to_tree` followed by `dump` go through the writer lambda, so each shows
  // the stored upper-case text.
  EXPECT_EQ(json::dump(json::to_tree(*tree).value()), R"({"word":"XY"})");
}

}  // namespace
