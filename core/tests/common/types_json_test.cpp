/*
 * Checks the JSON encoding of signature entries and shared records. Entries are written as compact
 * text and read back on two paths, straight from text and from a parsed tree, and the two paths
 * must agree on both results and error messages. Further tests cover the error text for misshapen
 * input and the twelve-element array form. Generic records are turned into a tree whose dump
 * prints keys in byte order. Times are converted between a 100 ns tick count since 1601 and unix
 * seconds plus nanoseconds, and conversions beyond the tick range are refused.
 */
#include "common/types_json.hpp"

#include <gtest/gtest.h>

#include "common/json_codec.hpp"

namespace {

namespace json = kelvanor::common::json;
namespace types = kelvanor::common::types;
using types::SignatureEntry;
using types::SystemTime;

// Dereferences from_unix's result; callers pass only times that fit.
SystemTime at(uint64_t secs, uint32_t nanos = 0) { return *SystemTime::from_unix(secs, nanos); }

// Only the required fields are set. The nanoseconds are a multiple of 100, so they survive the 100
// ns ticks unchanged.
SignatureEntry minimal_entry() {
  SignatureEntry e;
  e.id = "KELV.DEMO.001";
  e.name = "Demo";
  e.category = types::ThreatCategory::Trojan;
  e.severity = types::Severity::High;
  e.version = 3;
  e.added_at = at(1'700'000'000, 123'456'700);
  return e;
}

// Fields appear in declaration order rather than byte order, absent optionals are written as null,
// and the time is a seconds and nanoseconds object.
const char* kMinimal =
    R"({"id":"KELV.DEMO.001","name":"Demo","category":"Trojan","severity":"High","hash":null,"md5":null,)"
    R"("yara_rule":null,"pattern":null,"file_size_min":null,"file_size_max":null,"version":3,)"
    R"("added_at":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456700}})";

// Reads on both paths and checks they agree.
json::JsonResult<SignatureEntry> read_both(const std::string& text, bool paths_agree = true) {
  // The direct path parses the text straight into an entry, while the tree path parses a generic
  // tree first and converts that.
  auto direct = types::deserialize_signature_entry(text);
  auto tree = json::parse_tree(text);
  // paths_agree is false for the inputs where the two paths are known to report differently.
  if (tree && paths_agree) {
    auto buffered = types::deserialize_signature_entry_value(*tree);
    EXPECT_EQ(direct.has_value(), buffered.has_value()) << text;
    if (direct && buffered) {
      EXPECT_EQ(*direct, *buffered);
    } else if (!direct && !buffered) {
      // Only messages are compared, since positions exist only on the text path.
      EXPECT_EQ(direct.error().message(), buffered.error().message()) << text;
    }
  }
  return direct;
}

TEST(SignatureEntryJsonTest, CompactFormRoundTripsByteForByte) {
  std::string out;
  // serialize appends to out and reports failure through its result.
  ASSERT_TRUE(types::serialize(minimal_entry(), out).has_value());
  EXPECT_EQ(out, kMinimal);
  auto back = read_both(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, minimal_entry());

  SignatureEntry full = minimal_entry();
  full.hash = std::string(64, 'a');
  full.md5 = std::string(32, 'b');
  // The rule text holds a quote, a backslash, a newline, a tab, a slash and the control byte 0x01.
  full.yara_rule = "rule x { strings: $a = \"q\\\"\" condition: $a }\n\t/\x01";
  full.pattern = std::vector<uint8_t>{0, 77, 90, 255};
  full.file_size_min = 0;
  full.file_size_max = UINT64_MAX;
  std::string text;
  ASSERT_TRUE(types::serialize(full, text).has_value());
  EXPECT_NE(text.find(R"("yara_rule":"rule x { strings: $a = \"q\\\"\" condition: $a }\n\t/\u0001")"),
            std::string::npos);
  // The pattern becomes an array of numbers, and UINT64_MAX is printed in full.
  EXPECT_NE(text.find(R"("pattern":[0,77,90,255],"file_size_min":0,"file_size_max":18446744073709551615)"),
            std::string::npos);
  auto again = read_both(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, full);
  std::string rewritten;
  ASSERT_TRUE(types::serialize(*again, rewritten).has_value());
  // Writing the read-back entry reproduces the same bytes.
  EXPECT_EQ(rewritten, text);

  // An empty pattern stays an empty list; a list of entries is "[", entries, "]".
  SignatureEntry empty_pattern = minimal_entry();
  // A present empty pattern must stay distinct from an absent one.
  empty_pattern.pattern = std::vector<uint8_t>{};
  std::string list;
  ASSERT_TRUE(types::serialize(std::vector<SignatureEntry>{empty_pattern, minimal_entry()}, list).has_value());
  EXPECT_EQ(list.front(), '[');
  EXPECT_NE(list.find(R"("pattern":[],)"), std::string::npos);
  auto entries = types::deserialize_signature_entries(list);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].pattern, std::vector<uint8_t>{});
  // An absent pattern stays absent rather than becoming an empty list.
  EXPECT_FALSE((*entries)[1].pattern.has_value());

  std::string category;
  // An enumeration is written as its quoted variant name.
  types::serialize(types::ThreatCategory::NetworkThreat, category);
  EXPECT_EQ(category, "\"NetworkThreat\"");
}

TEST(SignatureEntryJsonTest, ReadingRules) {
  // head ends with a comma, so a case can splice extra fields in before tail.
  const std::string head = R"({"id":"a","name":"n","category":"Virus","severity":"Low",)";
  const std::string time = R"("added_at":{"secs_since_epoch":1,"nanos_since_epoch":0})";
  const std::string tail = R"("version":1,)" + time + "}";
  struct Case {
    std::string doc;
    std::string message;  // empty: accepted
    bool paths_agree = true;
  };
  const std::string categories =
      "one of `Virus`, `Worm`, `Trojan`, `Ransomware`, `Spyware`, `Adware`, `Rootkit`, `NetworkThreat`, "
      "`Suspicious`, `Unknown`";
  // Unknown top-level fields are ignored, but the nested time object rejects them. Variant names
  // are case-sensitive, and a one-key map naming a variant is accepted. Of the two overflow cases,
  // the first needs a carry of one second past the largest seconds value, while the second fits
  // u64 but not the tick range.
  const std::vector<Case> cases = {
      {head + tail, ""},
      {head + R"("comment":{"any":[1,"x",null]},)" + tail, ""},
      {R"({"id":"a","name":"n","category":"virus","severity":"Low",)" + tail,
       "unknown variant `virus`, expected " + categories},
      {R"({"id":"a","name":"n","category":{"Virus":null},"severity":"Low",)" + tail, ""},
      {R"({"id":"a","name":"n","category":1,"severity":"Low",)" + tail, "expected value", false},
      {head + R"("pattern":[256],)" + tail, "invalid value: integer `256`, expected u8"},
      {head + R"("pattern":[-1],)" + tail, "invalid value: integer `-1`, expected u8"},
      {head + R"("pattern":"MZ",)" + tail, "invalid type: string \"MZ\", expected a sequence"},
      {head + R"("version":1.5,)" + time + "}", "invalid type: floating point `1.5`, expected u64"},
      {head + R"("version":-1,)" + time + "}", "invalid value: integer `-1`, expected u64"},
      {head + R"("version":"1",)" + time + "}", "invalid type: string \"1\", expected u64"},
      {head + R"("version":null,)" + time + "}", "invalid type: null, expected u64"},
      {head + R"("version":1})", "missing field `added_at`"},
      {R"({"name":"n"})", "missing field `id`"},
      {head + R"("id":"a",)" + tail, "duplicate field `id`", false},
      {head + R"("version":1,"added_at":{"secs_since_epoch":1,"nanos_since_epoch":0,"x":1}})",
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch`"},
      {head + R"("version":1,"added_at":{"secs_since_epoch":1}})", "missing field `nanos_since_epoch`"},
      {head + R"("version":1,"added_at":[1]})", "invalid length 1, expected struct SystemTime"},
      {head + R"("version":1,"added_at":"2024-01-01T00:00:00Z"})",
       "invalid type: string \"2024-01-01T00:00:00Z\", expected struct SystemTime"},
      {head + R"("version":1,"added_at":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":1000000000}})",
       "overflow deserializing SystemTime epoch offset"},
      {head + R"("version":1,"added_at":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":0}})",
       "overflow deserializing SystemTime"},
      {head + R"("version":1,"added_at":{"secs_since_epoch":1,"nanos_since_epoch":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"[]", "invalid length 0, expected struct SignatureEntry with 12 elements"},
      {"true", "invalid type: boolean `true`, expected struct SignatureEntry"},
  };
  for (const auto& c : cases) {
    // Labels every failure inside this case with the document.
    SCOPED_TRACE(c.doc);
    auto read = read_both(c.doc, c.paths_agree);
    if (c.message.empty()) {
      // error() is read only if the assertion fails, that is, when reading failed.
      EXPECT_TRUE(read.has_value()) << read.error().to_string();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.message);
      // Errors from the text path carry a line and column position.
      EXPECT_NE(read.error().to_string().find(" at line 1 column "), std::string::npos);
    }
  }
  // On the tree path a misshapen enumeration has its own message, a repeated key has already
  // been collapsed, and the empty-object enumeration form is accepted.
  auto number = json::parse_tree(R"({"id":"a","name":"n","category":1,"severity":"Low",)" + tail);
  // The tree path words a wrong-typed enumeration differently, which is why that case had
  // paths_agree off.
  EXPECT_EQ(types::deserialize_signature_entry_value(*number).error().message(),
            "invalid type: integer `1`, expected string or map");
  auto tree = json::parse_tree(R"({"id":"a","name":"n","category":{"Virus":{}},"severity":"Low",)" + tail);
  // An empty object as the variant's value is accepted on the tree path.
  EXPECT_TRUE(types::deserialize_signature_entry_value(*tree).has_value());
}

TEST(SignatureEntryJsonTest, ArrayFormAndTimeValues) {
  // The twelve values follow field order, and the time is [secs, nanos].
  const std::string twelve =
      R"(["a","n","Worm","Critical",null,null,null,[1,2],null,9,4,[1700000000,999999999]])";
  auto read = read_both(twelve);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->pattern, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(read->file_size_max, 9u);
  // 999999999 ns is cut down to whole 100 ns ticks, giving 999999900.
  EXPECT_EQ(read->added_at.unix_subsec_nanos(), 999'999'900u);  // below 100 ns dropped
  std::string out;
  ASSERT_TRUE(types::serialize(*read, out).has_value());
  EXPECT_NE(out.find(R"("added_at":{"secs_since_epoch":1700000000,"nanos_since_epoch":999999900})"),
            std::string::npos);

  auto eleven = types::deserialize_signature_entry(R"(["a","n","Worm","Critical",null,null,null,null,null,null,4])");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().message(), "invalid length 11, expected struct SignatureEntry with 12 elements");
  auto thirteen =
      types::deserialize_signature_entry(R"(["a","n","Worm","Critical",null,null,null,null,null,null,4,[1,0],5])");
  ASSERT_FALSE(thirteen.has_value());
  // The direct reader stops after twelve elements and rejects the leftover text.
  EXPECT_EQ(thirteen.error().message(), "trailing characters");
  auto thirteen_tree = json::parse_tree(R"(["a","n","Worm","Critical",null,null,null,null,null,null,4,[1,0],5])");
  auto buffered = types::deserialize_signature_entry_value(*thirteen_tree);
  ASSERT_FALSE(buffered.has_value());
  // The tree path sees the whole array and reports its length instead.
  EXPECT_EQ(buffered.error().message(), "invalid length 13, expected 12 elements in sequence");

  // Nanoseconds past a second carry into the seconds.
  auto carried = read_both(R"(["a","n","Worm","Low",null,null,null,null,null,null,1,)"
                           R"({"nanos_since_epoch":4294967295,"secs_since_epoch":1}])");
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->added_at.unix_secs(), 5u);
  EXPECT_EQ(carried->added_at.unix_subsec_nanos(), 294'967'200u);

  // A time before 1970 cannot be written, and nothing is appended.
  SignatureEntry old = minimal_entry();
  // One tick before the unix epoch.
  old.added_at = SystemTime{SystemTime::kUnixEpochTicks - 1};
  std::string buffer = "keep";
  auto written = types::serialize(old, buffer);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "SystemTime must be later than UNIX_EPOCH");
  // The failed write appended nothing, not even part of the entry.
  EXPECT_EQ(buffer, "keep");
}

TEST(SharedRecordsJsonTest, GenericFormsPrintKeysInByteOrder) {
  types::Threat threat;
  threat.id = "t1";
  threat.name = "EICAR";
  threat.category = types::ThreatCategory::Virus;
  threat.severity = types::Severity::Critical;
  threat.file_path = "/tmp/x";
  threat.hash = "h";
  threat.detected_by = types::DetectionMethod::Firewall;
  // 500 ns is a multiple of 100, so it prints unchanged.
  threat.detected_at = at(10, 500);
  types::ScanResult result;
  result.file_path = "/tmp/x";
  result.file_size = 68;
  result.hash = "h";
  result.threats = {threat};
  result.scan_time_ms = 2;
  result.is_infected = true;

  // to_json_value builds a tree. Unlike the entry writer, its dump sorts keys, prints an absent
  // action_taken as null, and omits an absent archive_inspection altogether.
  auto plain = types::to_json_value(result);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(json::dump(*plain),
            R"({"file_path":"/tmp/x","file_size":68,"hash":"h","is_infected":true,"scan_time_ms":2,"threats":[)"
            R"({"action_taken":null,"category":"Virus","detected_at":{"nanos_since_epoch":500,"secs_since_epoch":10},)"
            R"("detected_by":"Firewall","file_path":"/tmp/x","hash":"h","id":"t1","name":"EICAR","severity":"Critical"}]})");

  // The archive format is written in lowercase with an underscore, unlike the other enumerations.
  result.archive_inspection = types::ArchiveInspection{types::ArchiveFormat::TarGzip, 3, 1};
  auto with_archive = types::to_json_value(std::vector<types::ScanResult>{result});
  ASSERT_TRUE(with_archive.has_value());
  // rfind from position 0 checks that the dump starts with this text.
  EXPECT_EQ(json::dump(*with_archive).rfind(
                R"([{"archive_inspection":{"entries_inspected":3,"format":"tar_gzip","non_regular_entries_skipped":1},)"
                R"("file_path")",
                0),
            0u);

  types::FirewallRule rule;
  rule.id = "r";
  rule.name = "block";
  rule.direction = types::Direction::Outbound;
  rule.protocol = types::Protocol::Udp;
  rule.local_port = 0;
  rule.remote_port = 53;
  rule.action = types::RuleAction::Block;
  rule.priority = 7;
  rule.created_at = at(1);
  auto rules = types::to_json_value(std::vector<types::FirewallRule>{rule});
  ASSERT_TRUE(rules.has_value());
  // The fields left unset show their defaults: empty app_path and remote_addr, and enabled true.
  EXPECT_EQ(json::dump(*rules),
            R"([{"action":"Block","app_path":"","created_at":{"nanos_since_epoch":0,"secs_since_epoch":1},)"
            R"("direction":"Outbound","enabled":true,"id":"r","local_port":0,"name":"block","priority":7,)"
            R"("protocol":"Udp","remote_addr":"","remote_port":53}])");

  // Tick 0 is in 1601, before the unix epoch, so conversion fails.
  threat.detected_at = SystemTime{0};
  auto before_epoch = types::to_json_value(threat);
  ASSERT_FALSE(before_epoch.has_value());
  EXPECT_EQ(before_epoch.error().message(), "SystemTime must be later than UNIX_EPOCH");
}

TEST(SharedRecordsJsonTest, TimeConversionStaysInRange) {
  // The largest time that fits and the first one beyond it.
  const int64_t room = INT64_MAX - SystemTime::kUnixEpochTicks;
  const uint64_t max_secs = static_cast<uint64_t>(room / SystemTime::kTicksPerSecond);
  // The leftover ticks are 100 ns each, so multiplying by 100 gives nanoseconds.
  const uint32_t max_nanos = static_cast<uint32_t>(room % SystemTime::kTicksPerSecond) * 100;
  auto last = SystemTime::from_unix(max_secs, max_nanos);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->ticks_since_1601, INT64_MAX);
  // 100 ns more is one tick past INT64_MAX.
  EXPECT_FALSE(SystemTime::from_unix(max_secs, max_nanos + 100).has_value());
  EXPECT_FALSE(SystemTime::from_unix(max_secs + 1, 0).has_value());
  // 2e9 ns carries two seconds onto the largest seconds value, which cannot fit.
  EXPECT_FALSE(SystemTime::from_unix(UINT64_MAX, 2'000'000'000).has_value());
}

}  // namespace
