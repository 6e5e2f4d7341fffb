// The cleanup plan document: its byte-exact compact form (the digest's input), the pretty
// form of plan files, the seal, the strict reader and the selection file.
#include "disk_analyzer/cleanup/plan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cleanup/cleanup_fixtures.hpp"
#include "common/digest.hpp"
#include "disk_analyzer/cleanup/verify.hpp"
#include "support/test_support.hpp"

namespace {

namespace dc = kelvanor::disk_analyzer::cleanup;
namespace dm = kelvanor::disk_analyzer::models;
using kelvanor::testing::TempDir;
using kelvanor::testing::cleanup::kIdA;
using kelvanor::testing::cleanup::kPlanId;
using kelvanor::testing::cleanup::replaced;
using kelvanor::testing::cleanup::sealed_plan;

// Wraps plan_to_pretty. On failure it records a non-fatal test failure with the error's display
// text and returns an empty string, so the calling test goes on and fails at its own comparison.
std::string pretty(const dc::CleanupPlan& plan) {
  auto text = dc::plan_to_pretty(plan);
  EXPECT_TRUE(text) << text.error().display();
  return text ? *text : std::string();
}

// One item whose texts need every kind of escape, and no optional values.
dc::CleanupPlan escaping_plan() {
  dc::CleanupPlan plan;
  plan.plan_id = std::string(kPlanId);
  plan.report_session_id = "s";
  plan.created_at = "2026-08-01T10:15:30+00:00";
  plan.scope_roots = {"C:\\data"};
  dc::CleanupPlanItem item;
  item.candidate_id = std::string(kIdA);
  item.source_path = "C:\\data\\Анна/\"q\"\t\x01.log";
  item.canonical_source_path = "C:\\data\\x.log";
  item.category = dm::DiskCategory::Log;
  item.action_class = dm::ActionClass::Review;
  item.action = dc::CleanupAction::MoveToSystemTrash;
  item.logical_bytes = 5;
  item.allocated_bytes = 8;
  item.physical_identity = "physical:1";
  item.parent_identity = "physical:2";
  item.content_sha256 = std::string(64, 'a');
  plan.items = {item};
  plan.potential_bytes = 8;
  // Both seal members hold non-empty text here, yet the expected compact text writes
  // integrity_sha256 and confirmation_token as empty strings. The digest is therefore taken over
  // the plan with its seal members blanked.
  plan.integrity_sha256 = "stored seals never enter the digest";
  plan.confirmation_token = "CONFIRM-CLEANUP-000000000000";
  return plan;
}

// The expected compact text is spelled out by hand. It has no whitespace, the members are in a
// fixed order, recovery_path is an empty string, and modified_at_unix and duplicate_group_id are
// null.
TEST(PlanDigest, IsTheSha256OfTheExactCompactText) {
  const std::string item =
      R"({"candidate_id":"0123456789abcdef0123456789abcdef","source_path":"C:\\data\\Анна/\"q\"\t\u0001.log",)"
      R"("canonical_source_path":"C:\\data\\x.log","recovery_path":"","category":"log","action_class":"review",)"
      R"("action":"move_to_system_trash","logical_bytes":5,"allocated_bytes":8,"modified_at_unix":null,)"
      R"("physical_identity":"physical:1","parent_identity":"physical:2","content_sha256":")" +
      std::string(64, 'a') + R"(","duplicate_group_id":null})";
  // escaping_plan never sets schema_version or document_type, yet the text carries "1.4" and
  // "cleanup_plan". Those values come from the plan's defaults or the writer, not from the test.
  const std::string head =
      R"({"schema_version":"1.4","document_type":"cleanup_plan","plan_id":"0b5e1f7a-3c2d-4e8f-9a1b-2c3d4e5f6a7b",)"
      R"("report_session_id":"s","created_at":"2026-08-01T10:15:30+00:00",)";
  // The selection members are spliced between head and tail, so in the compact order they sit
  // right after created_at and before scope_roots.
  const std::string tail = R"("scope_roots":["C:\\data"],"items":[)" + item +
                           R"(],"potential_bytes":8,"integrity_sha256":"","confirmation_token":""})";

  struct Case {
    const char* name;
    dc::CleanupSelectionMode mode;
    std::optional<uint64_t> target;
    std::string selection_members;
  };
  // Explicit mode adds no selection members at all. RecommendedAll adds only its mode, and only
  // TargetBytes mode writes target_bytes.
  const Case cases[] = {
      {"explicit writes neither member", dc::CleanupSelectionMode::Explicit, std::nullopt, ""},
      {"recommended_all writes its mode", dc::CleanupSelectionMode::RecommendedAll, std::nullopt,
       R"("selection_mode":"recommended_all",)"},
      {"target_bytes writes mode and target", dc::CleanupSelectionMode::TargetBytes, 8,
       R"("selection_mode":"target_bytes","target_bytes":8,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dc::CleanupPlan plan = escaping_plan();
    plan.selection_mode = c.mode;
    plan.target_bytes = c.target;
    auto digest = dc::calculate_plan_integrity(plan);
    ASSERT_TRUE(digest) << digest.error().display();
    EXPECT_EQ(*digest, kelvanor::common::digest::sha256_hex(head + c.selection_members + tail));
  }
}

// The digest comes from the values re-written in compact form, not from the input text. Each
// variant below parses to a plan equal to the original and still verifies against the seal it
// carries.
TEST(PlanDigest, IgnoresLayoutButNotValues) {
  const dc::CleanupPlan plan = sealed_plan();
  const std::string text = pretty(plan);
  // ordered_json keeps insertion order, so erasing plan_id and inserting it again moves it to the
  // end of the object.
  nlohmann::ordered_json moved = nlohmann::ordered_json::parse(text);
  const auto plan_id = moved["plan_id"];
  moved.erase("plan_id");
  moved["plan_id"] = plan_id;

  const std::vector<std::pair<const char*, std::string>> same = {
      {"re-indented", replaced(text, "\n  \"plan_id\"", "\n\t\t\t\"plan_id\"")},
      {"escapes the compact form writes plainly", replaced(replaced(text, "\"/data\"", "\"\\/d\\u0061ta\""),
                                                           "cleanup_plan", "cleanup\\u005fplan")},
      {"keys reordered", moved.dump(2)},
      {"explicit mode spelled out", replaced(text, "{\n", "{\"selection_mode\": \"explicit\", \"target_bytes\": null,\n")},
  };
  for (const auto& [name, doc] : same) {
    SCOPED_TRACE(name);
    auto read = dc::parse_cleanup_plan(doc);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, plan);
    EXPECT_TRUE(dc::verify_cleanup_plan(*read));
  }

  // Only the case of one letter in a source path changes, and the document still parses. Its
  // recomputed digest differs from the stored seal, so no case folding happens before hashing.
  auto renamed = dc::parse_cleanup_plan(replaced(text, "/data/logs/app.log\"", "/data/logs/App.log\""));
  ASSERT_TRUE(renamed);
  EXPECT_NE(dc::calculate_plan_integrity(*renamed).value(), plan.integrity_sha256);
}

TEST(PlanDocument, PrettyFormRoundTripsByteForByte) {
  dc::CleanupPlan plan = sealed_plan();
  // These edits reach the optional shapes that sealed_plan lacks: a null modified time, a
  // duplicate group, a Trash item with an empty recovery path, and TargetBytes mode with a target.
  // reseal recomputes the seal after the edits so that verification passes.
  plan.items[0].modified_at_unix.reset();
  plan.items[1].duplicate_group_id = "ffffffffffffffffffffffffffffffff";
  plan.items[1].action = dc::CleanupAction::MoveToSystemTrash;
  plan.items[1].recovery_path.clear();
  plan.selection_mode = dc::CleanupSelectionMode::TargetBytes;
  plan.target_bytes = 150;
  kelvanor::testing::cleanup::reseal(plan);

  const std::string first = pretty(plan);
  auto read = dc::parse_cleanup_plan(first);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, plan);
  // Writing the parsed plan again must give identical bytes. The pretty form therefore depends
  // only on the values, not on how the text was read.
  EXPECT_EQ(pretty(*read), first);
  EXPECT_TRUE(dc::verify_cleanup_plan(*read));
}

TEST(PlanDocument, PrettyLayout) {
  // With no items and Explicit mode, the layout shows two-space indentation, ": " after keys, an
  // empty array as [] on one line, and no trailing newline. Neither selection_mode nor
  // target_bytes appears.
  dc::CleanupPlan plan;
  plan.plan_id = "p";
  plan.report_session_id = "s";
  plan.created_at = "t";
  plan.scope_roots = {"/data"};
  plan.integrity_sha256 = "d";
  plan.confirmation_token = "c";
  EXPECT_EQ(pretty(plan),
            "{\n"
            "  \"schema_version\": \"1.4\",\n"
            "  \"document_type\": \"cleanup_plan\",\n"
            "  \"plan_id\": \"p\",\n"
            "  \"report_session_id\": \"s\",\n"
            "  \"created_at\": \"t\",\n"
            "  \"scope_roots\": [\n"
            "    \"/data\"\n"
            "  ],\n"
            "  \"items\": [],\n"
            "  \"potential_bytes\": 0,\n"
            "  \"integrity_sha256\": \"d\",\n"
            "  \"confirmation_token\": \"c\"\n"
            "}");
}

TEST(PlanSeal, TokenIsThePrefixAndTwelveUpperCaseDigestCharacters) {
  // The token is the prefix "CONFIRM-CLEANUP-" followed by the first twelve digest characters in
  // upper case. That gives 16 + 12 = 28 characters, the size checked below.
  EXPECT_EQ(dc::confirmation_token("0a1b2c3d4e5f6789abcdef"), "CONFIRM-CLEANUP-0A1B2C3D4E5F");
  const dc::CleanupPlan plan = sealed_plan();
  EXPECT_EQ(plan.confirmation_token.size(), 28u);
  EXPECT_EQ(plan.confirmation_token, dc::confirmation_token(plan.integrity_sha256));
  EXPECT_EQ(plan.confirmation_token.find_first_of("abcdef"), std::string::npos);
}

TEST(PlanSeal, CandidateIdRule) {
  const std::string valid(kIdA);
  // A valid ID has exactly 32 lower-case hex characters. Upper case, 31 or 33 characters, a
  // non-hex letter and the empty string are each refused.
  const std::pair<std::string, bool> cases[] = {
      {valid, true},
      {"0123456789ABCDEF0123456789abcdef", false},
      {valid.substr(1), false},
      {valid + "0", false},
      {"g123456789abcdef0123456789abcdef", false},
      {"", false},
  };
  for (const auto& [id, ok] : cases) {
    SCOPED_TRACE(id);
    const auto result = dc::validate_candidate_id(id);
    EXPECT_EQ(result.has_value(), ok);
    // The kind and message are checked only for cases that are expected to fail and do fail. A
    // case accepted by mistake is caught by the has_value comparison alone.
    if (!ok && !result) {
      EXPECT_EQ(result.error().kind(), kelvanor::KelvanorError::Kind::Config);
      EXPECT_EQ(result.error().message(), "invalid cleanup candidate ID: " + id);
    }
  }
}

TEST(PlanDocument, ReaderRefusals) {
  const std::string text = pretty(sealed_plan());
  // Each case makes one change to the pretty text of a sealed plan. Unknown, misspelled, duplicate
  // and missing members are refused, as are null or negative values for unsigned counts, unknown
  // enum spellings, and a second document after the first. Every refusal is a Parse error carrying
  // the shared prefix and the fragment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {replaced(text, "{\n", "{\"extra\": 1,\n"), "unknown field `extra`, expected one of `schema_version`"},
      {replaced(text, "\"source_path\"", "\"source\": \"x\", \"source_path\""), "unknown field `source`"},
      {replaced(text, "{\n", "{\"plan_id\": \"x\",\n"), "duplicate field `plan_id`"},
      {replaced(text, "\"created_at\"", "\"created\""), "unknown field `created`"},
      {replaced(text, "  \"created_at\": \"2026-08-01T10:15:30+00:00\",\n", ""), "missing field `created_at`"},
      {replaced(text, "\"potential_bytes\": 200", "\"potential_bytes\": null"), "invalid type: null, expected u64"},
      {replaced(text, "\"logical_bytes\": 100", "\"logical_bytes\": -1"), "expected u64"},
      {replaced(text, "\"move_to_recovery\"", "\"delete\""),
       "unknown variant `delete`, expected `move_to_recovery` or `move_to_system_trash`"},
      {replaced(text, "\"log\"", "\"logs\""), "unknown variant `logs`"},
      {text + "\n{}", "trailing characters"},
  };
  for (const auto& [doc, message] : cases) {
    SCOPED_TRACE(message);
    auto read = dc::parse_cleanup_plan(doc);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), kelvanor::KelvanorError::Kind::Parse);
    EXPECT_TRUE(read.error().message().starts_with("invalid disk cleanup artifact JSON: ")) << read.error().message();
    EXPECT_NE(read.error().message().find(message), std::string::npos) << read.error().message();
  }

  // An empty item list still reads as a document. The reader does not refuse it; verification
  // does, with "cleanup plan has no items".
  dc::CleanupPlan empty = sealed_plan();
  empty.items.clear();
  EXPECT_TRUE(dc::parse_cleanup_plan(pretty(empty)));
}

TEST(PlanDocument, PlanFileIsReadBoundedAndWithoutLinks) {
  TempDir dir;
  // The file ends with a newline after the document, which the file reader accepts.
  const auto file = dir.write("plan.json", pretty(sealed_plan()) + "\n");
  auto read = dc::read_cleanup_plan_file(file);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, sealed_plan());

  // A symbolic link to that same valid file is refused. The reader does not follow a link at the
  // name it is given, and the error names a disk cleanup artifact.
  std::filesystem::create_symlink(file, dir / "link.json");
  auto linked = dc::read_cleanup_plan_file(dir / "link.json");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().display().find("disk cleanup artifact"), std::string::npos) << linked.error().display();
}

TEST(Selection, BothShapesAndTheirRefusals) {
  TempDir dir;
  const std::string a(kIdA);
  const std::string b = "fedcba9876543210fedcba9876543210";
  struct Case {
    std::string doc;
    std::vector<std::string> ids;
    std::string error;
  };
  // A selection file is either a bare array of IDs or an object holding only candidate_ids. A
  // repeated candidate_ids key keeps the later array, whereas the plan reader refuses duplicate
  // members. Type errors begin with the fragment itself, while text that is not JSON begins with
  // the selection prefix.
  const std::vector<Case> cases = {
      {"[\"" + a + "\", \"" + b + "\"]", {a, b}, ""},
      {"{\"candidate_ids\": [\"" + a + "\", \"" + b + "\"]}", {a, b}, ""},
      {"{\"candidate_ids\": [\"" + b + "\"], \"candidate_ids\": [\"" + a + "\"]}", {a}, ""},
      {"[]", {}, ""},
      {"{}", {}, "missing field `candidate_ids`"},
      {"{\"candidate_ids\": [], \"note\": 1}", {}, "unknown field `note`, expected `candidate_ids`"},
      {"[\"" + a + "\", 7]", {}, "invalid type: integer `7`, expected a string"},
      {"\"" + a + "\"", {}, "invalid type: string"},
      {"null", {}, "invalid type: null"},
      {"[", {}, "invalid disk cleanup selection JSON: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.doc);
    // Each case writes its own numbered file, so no case reads a file written by another.
    auto ids = dc::read_cleanup_selection_file(dir.write("selection" + std::to_string(i) + ".json", c.doc));
    if (c.error.empty()) {
      ASSERT_TRUE(ids) << ids.error().display();
      EXPECT_EQ(*ids, c.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().kind(), kelvanor::KelvanorError::Kind::Parse);
      EXPECT_TRUE(ids.error().message().starts_with(c.error)) << ids.error().message();
    }
  }
}

}  // namespace
