// Reading provenance records and manifests: shapes, absent and null fields, array forms and
// the reader's fixed texts; and the written form reading back to the same record.
#include "common/json_codec.hpp"
#include "signatures/provenance_json.hpp"

#include <gtest/gtest.h>

#include "signatures/manifest_fixture.hpp"

namespace {

namespace json = kelvanor::common::json;
namespace prov = kelvanor::signatures::provenance;
namespace manifests = kelvanor::testing::manifests;
using Record = prov::SignatureProvenanceRecord;

// Checks the JSON reader and writer for provenance records and bundled manifests, starting from a
// fixture record built for a hash entry. Records can be read from text or from a parsed tree, and
// both paths must match the compact writer's output read back. Unknown members are skipped when
// read and never written. Error texts are compared exactly, with message_of cutting off the
// position. Records and manifests also read from arrays by position, and a record's last element
// may be omitted.
nlohmann::ordered_json record_doc() {
  return manifests::record_json(manifests::provenance_for(manifests::hash_entry("KELV.JSON.1")));
}

// The reader's message without the position that follows it.
std::string message_of(const json::JsonResult<Record>& r) { return r ? "" : r.error().message(); }

TEST(ProvenanceJson, AbsentAndNullFields) {
  auto doc = record_doc();
  // Both removed members are optional: an absent first_seen_at reads as an empty optional, and
  // absent exceptions read as an empty list.
  doc.erase("first_seen_at");
  doc.erase("false_positive_exceptions");
  auto absent = json::from_text<Record>(doc.dump());
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(absent->first_seen_at);
  EXPECT_TRUE(absent->false_positive_exceptions.empty());

  doc["first_seen_at"] = nullptr;
  auto null_first_seen = json::from_text<Record>(doc.dump());
  ASSERT_TRUE(null_first_seen);
  EXPECT_FALSE(null_first_seen->first_seen_at);
  std::string written;
  // The writer always emits both members, writing an absent first_seen_at as null and no
  // exceptions as an empty array.
  prov::write_records_member(written, false, "p", std::vector{*null_first_seen});
  EXPECT_NE(written.find("\"first_seen_at\":null"), std::string::npos);
  EXPECT_NE(written.find("\"false_positive_exceptions\":[]"), std::string::npos);

  // An empty string is kept as a present but empty first_seen_at and is not treated as absent.
  doc["first_seen_at"] = "";
  EXPECT_EQ(json::from_text<Record>(doc.dump())->first_seen_at, "");

  doc["false_positive_exceptions"] = nullptr;
  // Null counts as absent only for first_seen_at. A null exception list, or a null required text
  // such as reviewer, makes reading fail.
  EXPECT_FALSE(json::from_text<Record>(doc.dump()));
  doc["false_positive_exceptions"] = nlohmann::ordered_json::array();
  doc["reviewer"] = nullptr;
  EXPECT_FALSE(json::from_text<Record>(doc.dump()));
}

TEST(ProvenanceJson, UnknownMembersAreSkippedAndNotWritten) {
  auto plain = record_doc();
  auto extra = plain;
  // Unknown members are skipped at any depth, including inside an exception object. The two
  // records therefore compare equal.
  extra["comment"] = {{"nested", {1, 2, {{"deep", nullptr}}}}};
  extra["false_positive_exceptions"] = {{{"scope", "s"}, {"reason", "r"}, {"expires_at", "e"}, {"note", 5}}};
  plain["false_positive_exceptions"] = {{{"scope", "s"}, {"reason", "r"}, {"expires_at", "e"}}};
  auto a = json::from_text<Record>(plain.dump());
  auto b = json::from_text<Record>(extra.dump());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  std::string written;
  prov::write_records_member(written, false, "p", std::vector{*b});
  // Neither skipped member reaches the written text.
  EXPECT_EQ(written.find("comment"), std::string::npos);
  EXPECT_EQ(written.find("note"), std::string::npos);
}

TEST(ProvenanceJson, ReaderTexts) {
  const std::string body = record_doc().dump();
  // The record's members without their braces, so extra members can be appended to a copy.
  const std::string inner = body.substr(1, body.size() - 2);
  EXPECT_EQ(message_of(json::from_text<Record>("{" + inner + ",\"author\":\"again\"}")), "duplicate field `author`");
  // The duplicate is met before the object ends, so it wins over a missing field.
  auto no_reviewer = record_doc();
  no_reviewer.erase("reviewer");
  const std::string nr = no_reviewer.dump();
  EXPECT_EQ(message_of(json::from_text<Record>(nr.substr(0, nr.size() - 1) + ",\"author\":\"x\"}")),
            "duplicate field `author`");
  no_reviewer.erase("author");
  // Missing fields are named in declaration order: author comes before reviewer, and an empty
  // object names the first member, signature_id.
  EXPECT_EQ(message_of(json::from_text<Record>(no_reviewer.dump())), "missing field `author`");
  EXPECT_EQ(message_of(json::from_text<Record>("{}")), "missing field `signature_id`");
  EXPECT_NE(message_of(json::from_text<Record>("\"text\"")).find("struct SignatureProvenanceRecord"),
            std::string::npos);
  // A string or null where an object is expected gets a type error naming the record struct.
  EXPECT_NE(message_of(json::from_text<Record>("null")).find("struct SignatureProvenanceRecord"), std::string::npos);

  auto with_bad_exception = record_doc();
  with_bad_exception["false_positive_exceptions"] = {7};
  EXPECT_NE(message_of(json::from_text<Record>(with_bad_exception.dump())).find("struct FalsePositiveException"),
            std::string::npos);
  // An exception in array form needs exactly its three fields: scope, reason and expiry.
  with_bad_exception["false_positive_exceptions"] =
      nlohmann::ordered_json::array({nlohmann::ordered_json::array({"scope", "reason"})});
  EXPECT_EQ(message_of(json::from_text<Record>(with_bad_exception.dump())),
            "invalid length 2, expected struct FalsePositiveException with 3 elements");

  auto error = json::from_text<Record>("{\n  \"signature_id\": 5}");
  ASSERT_FALSE(error);
  // Position text counts lines from 1. On the second line, two spaces, the 14-character quoted
  // key, a colon and a space fill columns 1 to 18, so column 19 is the 5.
  EXPECT_TRUE(error.error().to_string().ends_with(" at line 2 column 19")) << error.error().to_string();
}

TEST(ProvenanceJson, ConfidenceIsAnIntegerFrom0To255) {
  for (const auto& [value, accepted] : std::vector<std::pair<std::string, bool>>{
           {"0", true}, {"255", true}, {"256", false}, {"-1", false}, {"50.5", false}, {"\"50\"", false}}) {
    auto doc = record_doc();
    doc["confidence_percent"] = 0;
    std::string text = doc.dump();
    // The value is replaced in the text, not in the tree, so forms such as 50.5 or a quoted number
    // reach the reader exactly as written.
    const std::string key = "\"confidence_percent\":0";
    text.replace(text.find(key), key.size(), "\"confidence_percent\":" + value);
    auto r = json::from_text<Record>(text);
    EXPECT_EQ(r.has_value(), accepted) << value;
    if (accepted) {
      // Accepted values read back as the same integer, with 0 and 255 as the ends of the range.
      EXPECT_EQ(std::to_string(r->confidence_percent), value);
    }
  }
}

TEST(ProvenanceJson, ArrayForm) {
  const auto doc = record_doc();
  auto values = nlohmann::ordered_json::array();
  for (const auto& [key, value] : doc.items()) values.push_back(value);
  ASSERT_EQ(values.size(), 16u);
  // Without the last element, the exception list, the array still reads and the list comes back
  // empty.
  values.erase(values.end() - 1);
  auto fifteen = json::from_text<Record>(values.dump());
  ASSERT_TRUE(fifteen) << fifteen.error().to_string();
  EXPECT_TRUE(fifteen->false_positive_exceptions.empty());
  values.erase(values.end() - 1);
  // Dropping one more element is refused, and the message gives both lengths.
  EXPECT_EQ(message_of(json::from_text<Record>(values.dump())),
            "invalid length 14, expected struct SignatureProvenanceRecord with 16 elements");
  auto seventeen = nlohmann::ordered_json::array();
  for (const auto& [key, value] : doc.items()) seventeen.push_back(value);
  seventeen.push_back(1);
  // A 17th element is refused too.
  EXPECT_FALSE(json::from_text<Record>(seventeen.dump()));
}

TEST(ProvenanceJson, WrittenRecordsReadBackUnchanged) {
  auto record = manifests::provenance_for(manifests::hash_entry("KELV.JSON.2"));
  record.source_provider = "q\" b\\ t\t c\x01 /Ж";
  record.retrieved_at = "2026-01-01T00:00:00+00:00";
  record.false_positive_exceptions = {{"scope", "reason", "2030-01-01T00:00:00Z"}};
  std::string out = "{";
  prov::write_records_member(out, false, "provenance", std::vector{record});
  out += "}";
  EXPECT_NE(out.find(R"("source_provider":"q\" b\\ t\t c\u0001 /Ж")"), std::string::npos) << out;
  // Timestamps are written as stored; the +00:00 offset is not rewritten.
  EXPECT_NE(out.find("\"retrieved_at\":\"2026-01-01T00:00:00+00:00\""), std::string::npos);
  auto tree = nlohmann::json::parse(out);
  // The parsed-tree path and the text path both give back the original record.
  auto from_tree = json::from_tree<Record>(tree["provenance"][0]);
  ASSERT_TRUE(from_tree) << from_tree.error().to_string();
  EXPECT_EQ(*from_tree, record);
  auto from_text = json::from_text<Record>(tree["provenance"][0].dump());
  ASSERT_TRUE(from_text);
  EXPECT_EQ(*from_text, record);
}

TEST(ManifestJson, ShapeRules) {
  const auto doc = manifests::manifest_json(manifests::manifest_of_size(1));
  auto with_comment = doc;
  with_comment["comment"] = {{"any", "thing"}};
  auto read = prov::read_manifest(with_comment.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, *prov::read_manifest(doc.dump()));
  // The parsed-tree path and the compact writer agree with the text path.
  auto from_tree = json::from_tree<prov::BundledSignatureManifest>(nlohmann::json::parse(doc.dump()));
  ASSERT_TRUE(from_tree) << from_tree.error().to_string();
  EXPECT_EQ(*from_tree, *read);
  // Compact output of the read manifest reads back to an equal manifest.
  EXPECT_EQ(*prov::read_manifest(*json::to_compact(*read)), *read);

  auto no_provenance = doc;
  no_provenance.erase("provenance");
  // The manifest reader's error text carries a position after the message.
  EXPECT_TRUE(prov::read_manifest(no_provenance.dump()).error().starts_with("missing field `provenance` at line "));

  const std::string text = doc.dump();
  // A package_role member is placed before the document's own, so the duplicate is found partway
  // through.
  EXPECT_TRUE(prov::read_manifest("{\"package_role\":\"x\"," + text.substr(1))
                  .error()
                  .starts_with("duplicate field `package_role`"));

  auto values = nlohmann::ordered_json::array();
  for (const auto& [key, value] : doc.items()) values.push_back(value);
  EXPECT_TRUE(prov::read_manifest(values.dump()));
  values.erase(values.end() - 1);
  // The manifest array needs all seven elements, since its last one is not optional.
  EXPECT_TRUE(prov::read_manifest(values.dump())
                  .error()
                  .starts_with("invalid length 6, expected struct BundledSignatureManifest with 7 elements"));
  EXPECT_NE(prov::read_manifest("42").error().find("struct BundledSignatureManifest"), std::string::npos);
  // Comment text after the document is refused like any other trailing content.
  EXPECT_FALSE(prov::read_manifest(text + "\n// done"));
}

}  // namespace
