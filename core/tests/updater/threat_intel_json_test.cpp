// JSON forms of the threat-intelligence records: the exact compact bytes of an entry, round
// trips of a whole store on both reading paths, the feed forms, and the messages for values
// of the wrong kind.
#include "updater/threat_intel_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_codec.hpp"

namespace {

using namespace kelvanor::updater::threat_intel;
namespace json = kelvanor::common::json;

// Dereferences the result of `from_unix` without checking it. Every value passed in this file is a
// plain positive epoch time.
SystemTime unix_time(uint64_t secs, uint32_t nanos = 0) { return *SystemTime::from_unix(secs, nanos); }

// Every field is set, and first_seen carries 500 nanoseconds, so the exact-bytes test below sees a
// non-zero `nanos_since_epoch`. `source` is moved in, and the indicator text keeps its capital
// letter.
IOCEntry entry(std::string id, IOCType type, IntelSource source) {
  IOCEntry e;
  e.id = std::move(id);
  e.ioc = "Evil.example";
  e.ioc_type = type;
  e.source = std::move(source);
  e.severity = "high";
  e.description = "C2";
  e.reference = "ref";
  e.first_seen = unix_time(1'600'000'000, 500);
  e.last_seen = unix_time(1'700'000'000);
  e.tags = {"c2", "botnet"};
  return e;
}

// The three entries give two SHA256 and one URL, and three distinct feeds: PhishTank, a custom one
// with quotes in its name, and custom "db". `record_entry` is called once per entry, so by_type is
// SHA256 = 2 and URL = 1, and each feed counts 1.
ThreatIntel sample() {
  ThreatIntel intel;
  intel.entries = {entry("1", IOCType::SHA256, IntelSource(IntelSource::Kind::PhishTank)),
                   entry("2", IOCType::URL, IntelSource::custom("my \"feed\"")),
                   entry("3", IOCType::SHA256, IntelSource::custom("db"))};
  for (const auto& e : intel.entries) intel.stats.record_entry(e);
  intel.last_update = unix_time(1'750'000'000, 123'400);
  return intel;
}

// The expected text fixes the field order and the shapes. A custom feed is written as a one-key
// object, each time as an object of whole seconds and nanoseconds, and tags as an array.
TEST(ThreatIntelJson, EntryBytes) {
  const auto bytes = json::to_compact(entry("1", IOCType::SHA256, IntelSource::custom("x")));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            R"({"id":"1","ioc":"Evil.example","ioc_type":"SHA256","source":{"Custom":"x"},"severity":"high",)"
            R"("description":"C2","reference":"ref","first_seen":{"secs_since_epoch":1600000000,"nanos_since_epoch":500},)"
            R"("last_seen":{"secs_since_epoch":1700000000,"nanos_since_epoch":0},"tags":["c2","botnet"]})");
}

TEST(ThreatIntelJson, StoreRoundTripsOnBothPaths) {
  const ThreatIntel intel = sample();
  const auto bytes = json::to_compact(intel);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // by_source is keyed by each feed's display text, such as Custom("db"). That text is escaped
  // again as a JSON key, which is why the quoted feed name carries doubled backslashes. The test
  // expects the keys in this order.
  EXPECT_NE(bytes->find(R"x("by_source":{"Custom(\"db\")":1,"Custom(\"my \\\"feed\\\"\")":1,"PhishTank":1})x"),
            std::string::npos)
      << *bytes;
  EXPECT_NE(bytes->find(R"("by_type":{"URL":1,"SHA256":2})"), std::string::npos) << *bytes;
  // The text reader and the tree reader must both rebuild a store equal to the original, counters
  // and last_update included.
  const auto from_text = json::from_text<ThreatIntel>(*bytes);
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  EXPECT_EQ(*from_text, intel);
  const auto from_tree = json::from_tree<ThreatIntel>(nlohmann::json::parse(*bytes));
  ASSERT_TRUE(from_tree) << from_tree.error().to_string();
  EXPECT_EQ(*from_tree, intel);
  const auto tree = json::to_tree(intel);
  ASSERT_TRUE(tree);
  EXPECT_EQ(json::from_tree<ThreatIntel>(*tree), intel);

  // A document without last_update and with empty counters reads back as a default-constructed
  // store, so an absent last_update is accepted.
  ThreatIntel empty;
  const auto no_load = json::from_text<ThreatIntel>(R"({"entries":[],"stats":{"total_entries":0,"by_type":{},"by_source":{}}})");
  ASSERT_TRUE(no_load) << no_load.error().to_string();
  EXPECT_EQ(*no_load, empty);
}

TEST(ThreatIntelJson, FeedForms) {
  // A built-in feed may be written as a bare string or as an object whose value is null. A custom
  // feed needs an object with a string value, which may be empty. Lower-case names, an empty
  // object, a non-string value and an object with two keys are all refused.
  const std::vector<std::pair<std::string, std::optional<IntelSource>>> cases = {
      {R"("MISP")", IntelSource(IntelSource::Kind::MISP)},
      {R"({"URLhaus":null})", IntelSource(IntelSource::Kind::URLhaus)},
      {R"({"Custom":"n"})", IntelSource::custom("n")},
      {R"({"Custom":""})", IntelSource::custom("")},
      {R"("Custom")", std::nullopt},
      {R"({"Custom":null})", std::nullopt},
      {R"({"MISP":"x"})", std::nullopt},
      {R"({"Custom":5})", std::nullopt},
      {R"("misp")", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"Custom":"a","MISP":null})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto read = json::from_text<IntelSource>(text);
    const auto tree = json::from_tree<IntelSource>(nlohmann::json::parse(text));
    // Both readers must agree on acceptance for every case, and when accepting they must produce
    // the same feed.
    ASSERT_EQ(read.has_value(), expected.has_value()) << (read ? "" : read.error().to_string());
    ASSERT_EQ(tree.has_value(), expected.has_value()) << (tree ? "" : tree.error().to_string());
    if (expected) {
      EXPECT_EQ(*read, *expected);
      EXPECT_EQ(*tree, *expected);
    }
  }
}

// Returns the error texts of the text reader and the tree reader, with an empty string for a
// reader that succeeded. Each input is valid JSON, so `nlohmann::json::parse` itself does not
// fail.
template <class T>
std::pair<std::string, std::string> both_errors(const std::string& text) {
  const auto read = json::from_text<T>(text);
  const auto tree = json::from_tree<T>(nlohmann::json::parse(text));
  return {read ? "" : read.error().to_string(), tree ? "" : tree.error().to_string()};
}

// A value of the wrong JSON kind must name the expected struct or enum, and an unknown enum word
// or counter key must be quoted in the message, on both reading paths.
TEST(ThreatIntelJson, WrongKindsNameTheExpectedType) {
  const std::vector<std::tuple<std::string, std::pair<std::string, std::string>, std::string>> cases = {
      {"IOCEntry", both_errors<IOCEntry>("5"), "expected struct IOCEntry"},
      {"IntelStats", both_errors<IntelStats>(R"("x")"), "expected struct IntelStats"},
      {"ThreatIntel", both_errors<ThreatIntel>("true"), "expected struct ThreatIntel"},
      {"IOCType", both_errors<IOCType>("5"), "expected enum IOCType"},
      {"IntelSource", both_errors<IntelSource>("[1]"), "expected enum IntelSource"},
      {"unknown type", both_errors<IOCType>(R"("Hostname")"), "unknown variant `Hostname`"},
      {"unknown counter key", both_errors<IntelStats>(R"({"total_entries":1,"by_type":{"Bogus":1},"by_source":{}})"),
       "\"Bogus\""},
  };
  for (const auto& [what, errors, expected] : cases) {
    EXPECT_NE(errors.first.find(expected), std::string::npos) << what << ": " << errors.first;
    EXPECT_NE(errors.second.find(expected), std::string::npos) << what << ": " << errors.second;
  }
}

}  // namespace
