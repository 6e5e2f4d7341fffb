// The execution journal document: its exact pretty form, the members left out at their
// default, the digest that ignores layout but not values, the tokens, and strict reading.
#include "disk_analyzer/cleanup/journal.hpp"

#include <gtest/gtest.h>

#include "cleanup/cleanup_fixtures.hpp"
#include "common/digest.hpp"

namespace {

namespace dc = kelvanor::disk_analyzer::cleanup;
namespace of = kelvanor::disk_analyzer::open_files;
using kelvanor::testing::cleanup::reseal;
using kelvanor::testing::cleanup::replaced;
using kelvanor::testing::cleanup::sealed_journal;

// Unwraps the writer's result with value(), so every test here assumes that writing a journal
// cannot fail.
std::string pretty(const dc::CleanupExecutionReport& journal) { return dc::execution_to_pretty(journal).value(); }

// One small journal written out in full: member order, indentation, and which defaulted
// members are left out (the counters at 0, a legacy check, an absent Trash provider).
TEST(ExecutionJournal, PrettyFormIsExact) {
  // Only a few members are set, so the expected text also shows the defaults: journal status
  // "partial", record status "planned", action "move_to_recovery", and empty strings and zeros
  // elsewhere.
  dc::CleanupExecutionReport journal;
  journal.execution_id = "e";
  journal.plan_id = "p";
  journal.plan_integrity_sha256 = "d";
  journal.started_at = "s";
  journal.finished_at = "f";
  journal.scope_roots = {"/data"};
  journal.planned_count = 1;
  journal.records.resize(1);
  journal.records[0].candidate_id = "c";
  // A newline and double quotes in the message check escaping: they must come out as \n and \"
  // inside the string.
  journal.records[0].message = "m\n\"q\"";
  journal.rollback_token = "R";
  journal.purge_available_at = "t";
  journal.purge_token = "P";
  journal.integrity_sha256 = "i";
  // The moved, stale and failed counters are written even at 0, while trash_pending_count,
  // moved_to_trash_bytes, open_file_check and trash_provider are left out of the expected text,
  // because they sit at their defaults.
  EXPECT_EQ(pretty(journal), R"({
  "schema_version": "1.4",
  "document_type": "cleanup_execution",
  "execution_id": "e",
  "plan_id": "p",
  "plan_integrity_sha256": "d",
  "started_at": "s",
  "finished_at": "f",
  "status": "partial",
  "scope_roots": [
    "/data"
  ],
  "planned_count": 1,
  "moved_count": 0,
  "stale_count": 0,
  "failed_count": 0,
  "potential_bytes": 0,
  "moved_to_recovery_bytes": 0,
  "actual_reclaimed_bytes": 0,
  "records": [
    {
      "candidate_id": "c",
      "source_path": "",
      "recovery_path": "",
      "status": "planned",
      "action": "move_to_recovery",
      "logical_bytes": 0,
      "allocated_bytes": 0,
      "physical_identity": "",
      "parent_identity": "",
      "content_sha256": "",
      "message": "m\n\"q\""
    }
  ],
  "rollback_token": "R",
  "purge_available_at": "t",
  "purge_token": "P",
  "integrity_sha256": "i"
})");
  // Set, the defaulted members appear at their places.
  journal.trash_pending_count = 3;
  // Setting the four omitted members to non-default values should make each one appear in its
  // fixed slot, not at the end of the object.
  journal.moved_to_trash_bytes = 4;
  journal.records[0].open_file_check = of::OpenFileCheck::pending();
  journal.records[0].trash_provider = "x";
  const std::string text = pretty(journal);
  // The search takes in both neighbours, so it checks the position as well as the presence:
  // trash_pending_count must come between failed_count and potential_bytes.
  EXPECT_NE(text.find("\"failed_count\": 0,\n  \"trash_pending_count\": 3,\n  \"potential_bytes\""), std::string::npos);
  EXPECT_NE(text.find("\"moved_to_recovery_bytes\": 0,\n  \"moved_to_trash_bytes\": 4,"), std::string::npos);
  // A pending check is written as a nested object with state, provider and detail, indented one
  // level deeper than the record members, and it comes right before trash_provider.
  EXPECT_NE(text.find("\"open_file_check\": {\n        \"state\": \"pending\",\n        \"provider\": \"pending\",\n"
                      "        \"detail\": \"open-file check has not run yet\"\n      },\n      \"trash_provider\": \"x\","),
            std::string::npos);
}

// The digest's exact input: the compact text with the digest member empty, the counters at 0
// and a legacy check left out (by its state alone, whatever texts it carries).
TEST(ExecutionJournal, DigestIsTheSha256OfTheCompactTextWithAnEmptySeal) {
  dc::CleanupExecutionReport journal;
  journal.execution_id = "e";
  journal.plan_id = "p";
  journal.plan_integrity_sha256 = "d";
  journal.started_at = "s";
  journal.finished_at = "f";
  journal.scope_roots = {"/data"};
  journal.planned_count = 2;
  // Non-zero optional counters are part of the digest input: open_file_unknown_count sits after
  // failed_count, and moved_to_trash_bytes after moved_to_recovery_bytes.
  journal.open_file_unknown_count = 1;
  journal.moved_to_trash_bytes = 7;
  journal.records.resize(2);
  journal.records[0].candidate_id = "a";
  // This legacy check carries non-empty texts, yet it is left out of the expected digest input;
  // the unknown check on record b is written in full.
  journal.records[0].open_file_check = {of::OpenFileState::LegacyUnchecked, "old", "texts"};
  journal.records[0].message = "m";
  journal.records[1].candidate_id = "b";
  journal.records[1].open_file_check = {of::OpenFileState::Unknown, "probe", "why"};
  journal.records[1].trash_provider = "t";
  journal.rollback_token = "R";
  journal.purge_available_at = "t";
  journal.purge_token = "P";
  // Whatever seal is stored, the digest input has an empty integrity_sha256. That is why head
  // stops just after the opening quote of that value.
  journal.integrity_sha256 = "stored seals never enter the digest";
  const std::string record_tail =
      R"("recovery_path":"","status":"planned","action":"move_to_recovery","logical_bytes":0,)"
      R"("allocated_bytes":0,"physical_identity":"","parent_identity":"","content_sha256":"",)";
  const std::string head =
      R"({"schema_version":"1.4","document_type":"cleanup_execution","execution_id":"e","plan_id":"p",)"
      R"("plan_integrity_sha256":"d","started_at":"s","finished_at":"f","status":"partial",)"
      R"("scope_roots":["/data"],"planned_count":2,"moved_count":0,"stale_count":0,"failed_count":0,)"
      R"("open_file_unknown_count":1,"potential_bytes":0,"moved_to_recovery_bytes":0,)"
      R"("moved_to_trash_bytes":7,"actual_reclaimed_bytes":0,"records":[)"
      R"({"candidate_id":"a","source_path":"",)" + record_tail + R"("message":"m"},)"
      R"({"candidate_id":"b","source_path":"",)" + record_tail +
      R"("open_file_check":{"state":"unknown","provider":"probe","detail":"why"},"trash_provider":"t",)"
      R"("message":""}],"rollback_token":"R","purge_available_at":"t","purge_token":"P","integrity_sha256":")";
  // The digest is compared with the SHA-256 of head closed by "\"}", which is the compact text
  // with an empty seal.
  EXPECT_EQ(dc::calculate_execution_integrity(journal).value(), kelvanor::common::digest::sha256_hex(head + "\"}"));
  // The compact form is the same head with the stored seal put between the quotes. Blanking the
  // seal in compact output therefore gives the exact digest input.
  EXPECT_EQ(dc::execution_to_compact(journal).value(), head + journal.integrity_sha256 + "\"}");
}

TEST(ExecutionJournal, ReadingBackGivesTheSameJournalAndDigest) {
  const dc::CleanupExecutionReport journal = sealed_journal();
  const std::string text = pretty(journal);
  auto read = dc::parse_cleanup_execution(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, journal);
  // Recomputing the digest on the read journal must reproduce the stored seal, so parsing loses
  // nothing the digest covers.
  EXPECT_EQ(dc::calculate_execution_integrity(*read).value(), journal.integrity_sha256);
  // The compact form is the digest's input with the digest field filled in.
  EXPECT_EQ(dc::parse_cleanup_execution(dc::execution_to_compact(journal).value()).value(), journal);
}

// A journal of an older version: no checks in its records, none of the defaulted counters,
// a null Trash provider. It reads with the defaults, writes back without them, and its
// digest, computed over the text without them, still holds.
TEST(ExecutionJournal, OlderJournalsKeepTheirDigest) {
  // Mimics an older journal: the schema version is 1.2, the optional counters are 0, the checks
  // are legacy and there is no Trash provider. Then reseal recomputes the seal over that state.
  dc::CleanupExecutionReport journal = sealed_journal();
  journal.schema_version = "1.2";
  journal.moved_to_recovery_count = journal.moved_to_trash_count = journal.moved_to_trash_bytes = 0;
  for (auto& record : journal.records) {
    record.open_file_check = dc::CleanupActionRecord::legacy_unchecked();
    record.trash_provider.reset();
  }
  reseal(journal);
  std::string text = pretty(journal);
  EXPECT_EQ(text.find("open_file_check"), std::string::npos);
  EXPECT_EQ(text.find("moved_to_trash_bytes"), std::string::npos);
  EXPECT_EQ(text.find("trash_provider"), std::string::npos);
  // Adds an explicit null trash_provider, which the writer never emits, to show that the reader
  // accepts null and treats it as absent. The new line's odd indentation is harmless to JSON.
  text = replaced(text, "\"message\": \"moved\"", "\"trash_provider\": null,\n\"message\": \"moved\"");

  auto read = dc::parse_cleanup_execution(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->records[0].open_file_check, dc::CleanupActionRecord::legacy_unchecked());
  EXPECT_FALSE(read->records[0].trash_provider);
  // A counter missing from the text reads as 0.
  EXPECT_EQ(read->open_file_count, 0u);
  EXPECT_EQ(dc::calculate_execution_integrity(*read).value(), journal.integrity_sha256);
  // Writing the read journal back drops the added null, so the text equals the original and the
  // stored digest still applies.
  EXPECT_EQ(pretty(*read), pretty(journal));
}

TEST(ExecutionJournal, DigestIgnoresLayoutButNotValues) {
  const dc::CleanupExecutionReport journal = sealed_journal();
  const std::string text = pretty(journal);

  // Layout: no indentation, keys reordered, explicit zeros and defaults, escaped "/".
  std::string relaid = dc::execution_to_compact(journal).value();
  // Swaps the first two keys and adds spaces around a colon. The digest must not depend on key
  // order or whitespace in the input.
  relaid = replaced(relaid, R"("schema_version":"1.4","document_type":"cleanup_execution",)",
                    R"("document_type":"cleanup_execution",  "schema_version" : "1.4",)");
  // Explicit zero counters, which the writer omits, must not change the digest.
  relaid = replaced(relaid, R"("potential_bytes")", R"("open_file_count":0,"trash_pending_count":0,"potential_bytes")");
  // An escaped slash decodes to the same path string, so the digest is unchanged.
  relaid = replaced(relaid, R"("source_path":"/data/logs)", R"("source_path":"\/data\/logs)");
  auto reread = dc::parse_cleanup_execution(relaid);
  ASSERT_TRUE(reread) << reread.error().display();
  EXPECT_EQ(dc::calculate_execution_integrity(*reread).value(), journal.integrity_sha256);

  // Values: each change breaks the digest, tokens and messages included.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"moved\"", "\"moved!\""},
           {"ROLLBACK-9F8E7D6C5B4A", "ROLLBACK-9F8E7D6C5B4B"},
           {"\"moved_to_recovery_bytes\": 100", "\"moved_to_recovery_bytes\": 101"},
           {"2026-08-08T10:20:00.250+00:00", "2026-08-08T10:20:00.25+00:00"},
       }) {
    SCOPED_TRACE(to);
    auto changed = dc::parse_cleanup_execution(replaced(text, from, to));
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_NE(dc::calculate_execution_integrity(*changed).value(), journal.integrity_sha256);
  }
}

// Each case changes one thing in a valid journal. Every rejection is a Parse error with the common
// prefix, and its message is matched by substring.
TEST(ExecutionJournal, ReadingIsStrict) {
  const std::string text = pretty(sealed_journal());
  struct Case {
    std::string document;
    std::string message_part;
  };
  const Case cases[] = {
      {replaced(text, "\"plan_id\"", "\"extra\": 1,\n  \"plan_id\""), "unknown field `extra`, expected one of"},
      {replaced(text, "\"message\": \"moved\"", "\"note\": \"x\", \"message\": \"moved\""), "unknown field `note`"},
      {replaced(text, "\"plan_id\"", "\"execution_id\": \"x\",\n  \"plan_id\""), "duplicate field `execution_id`"},
      {replaced(text, "  \"stale_count\": 0,\n", ""), "missing field `stale_count`"},
      {replaced(text, "\"status\": \"complete\"", "\"status\": \"done\""), "unknown variant `done`"},
      {replaced(text, "\"status\": \"moved_to_recovery\"", "\"status\": \"moved\""), "unknown variant `moved`"},
      {replaced(text, "\"planned_count\": 2", "\"planned_count\": -2"), "invalid value: integer `-2`, expected u64"},
      {replaced(text, "\"planned_count\": 2", "\"planned_count\": 18446744073709551616"), "u64"},
      {text + "x", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_part);
    auto read = dc::parse_cleanup_execution(c.document);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), kelvanor::KelvanorError::Kind::Parse);
    EXPECT_TRUE(read.error().message().starts_with("invalid disk cleanup artifact JSON: ")) << read.error().message();
    EXPECT_NE(read.error().message().find(c.message_part), std::string::npos) << read.error().message();
  }
  // A number where a record object is expected gives an error naming the record type. Only the
  // message is checked here.
  auto record = dc::parse_cleanup_execution(replaced(text, "\"records\": [", "\"records\": [5, "));
  ASSERT_FALSE(record);
  EXPECT_NE(record.error().message().find("expected struct CleanupActionRecord"), std::string::npos);
}

TEST(ExecutionJournal, TokenSuffix) {
  // The suffix is built by removing hyphens, taking the first 12 characters and uppercasing them.
  // This 36-character identifier gives 9F8E7D6C5B4A.
  EXPECT_EQ(dc::execution_token_suffix("9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"), "9F8E7D6C5B4A");
  EXPECT_EQ(dc::execution_token_suffix("ab-cd-ef-01-23-45"), "ABCDEF012345");  // exactly 12 after hyphens
  // Eleven characters are left after removing hyphens, which is fewer than 12, so no suffix is
  // produced. The same holds for the empty string.
  EXPECT_EQ(dc::execution_token_suffix("ab-cd-ef-01-23-4"), std::nullopt);
  EXPECT_EQ(dc::execution_token_suffix(""), std::nullopt);
}

}  // namespace
