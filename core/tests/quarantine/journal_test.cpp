// The journal: its state machine, the event file form, and the rules by which a journal is
// read back.

#include "quarantine/journal.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json_codec.hpp"

#include "platform/uuid.hpp"
#include "quarantine/faults.hpp"
#include "quarantine_fixture.hpp"
#include "support/faults.hpp"

namespace kelvanor::quarantine::testing {
namespace {

using kelvanor::testing::read_file;
using manager::QuarantineJournalEvent;

// A well-formed lowercase 64-digit hex hash, used as the expected hash of every test event.
constexpr std::string_view kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Works on a single item folder under the fixture root, with a source path under home. SetUp
// creates the item folder so journal calls have somewhere to write.
class JournalTest : public QuarantineTest {
 protected:
  fs::path item = root / "item-journal";
  fs::path source = home / "x.bin";

  // Appends through the store's real journal writer with a fixed id and detail. The hash defaults
  // to kHash.
  Result<QuarantineJournalEvent> append(State state, std::string_view hash = kHash) {
    return manager::append_journal_event(item, "item-journal", state, source, hash, "test step");
  }

  // Writes an event through the store's own text form under a name of our choosing.
  void write_event(const QuarantineJournalEvent& event, const std::string& name) {
    // Writing the text directly skips the writer's sequence and transition checks. That lets tests
    // plant gaps, duplicates or contract-breaking events.
    auto text = manager::journal_event_text(event);
    ASSERT_TRUE(text);
    fs::create_directories(item / "journal");
    std::ofstream(item / "journal" / name, std::ios::binary) << *text;
  }

  // Builds a complete, valid event with a fixed recorded_at. Tests then change single fields of
  // it.
  QuarantineJournalEvent event(uint64_t sequence, State state) {
    QuarantineJournalEvent e;
    e.sequence = sequence;
    e.item_id = "item-journal";
    e.state = state;
    e.source_path = source.string();
    e.expected_sha256 = std::string(kHash);
    e.recorded_at = 1'780'000'000;
    e.detail = "test step";
    return e;
  }

  // Does for journal reads what list_error does for listings: it expects the read to fail and
  // returns its displayed message.
  std::string read_error() {
    auto last = manager::latest_journal_event(item);
    EXPECT_FALSE(last);
    return last ? std::string() : last.error().display();
  }

  void SetUp() override { fs::create_directories(item); }
};

// Every state, plus the absence of a previous state, is checked against every possible successor,
// so any pair missing from the table must be refused. Corrupt is terminal, ReconcileRequired may
// follow itself, and Committed is reachable only from SourceRemoved, ReconcileRequired or
// RestoreIntent.
TEST(JournalTransitions, FollowTheStateTable) {
  using enum QuarantineTransactionState;
  // Allowed successors of each state; everything else is refused.
  const std::map<std::optional<State>, std::set<State>> allowed = {
      {std::nullopt, {Intent}},
      {Intent, {Staged, ReconcileRequired, Corrupt}},
      {Staged, {Verified, ReconcileRequired, Corrupt}},
      {Verified, {SourceRemoved, ReconcileRequired, Corrupt}},
      {SourceRemoved, {Committed, Corrupt}},
      {Committed, {Corrupt, RestoreIntent}},
      {ReconcileRequired, {ReconcileRequired, Corrupt, Committed}},
      {Corrupt, {}},
      {RestoreIntent, {ReconcileRequired, Corrupt, Restored, Committed}},
      {Restored, {Corrupt}},
  };
  for (const auto& [previous, successors] : allowed) {
    for (const State next : manager::kAllTransactionStates) {
      const bool expected = successors.contains(next);
      EXPECT_EQ(manager::validate_journal_transition(previous, next).has_value(), expected)
          << (previous ? manager::state_json_name(*previous) : "none") << " -> " << manager::state_json_name(next);
    }
  }
  // Error messages name a missing previous state as None and a present one as Some(Variant).
  EXPECT_EQ(manager::validate_journal_transition(std::nullopt, Staged).error().message(),
            "Invalid quarantine journal transition from None to Staged");
  EXPECT_EQ(manager::validate_journal_transition(Staged, Committed).error().message(),
            "Invalid quarantine journal transition from Some(Staged) to Committed");
}

// JSON names are snake case and round-trip for every state. Variant names are CamelCase, and the
// CamelCase "Committed" is not accepted as a JSON name.
TEST(JournalTransitions, StateNamesRoundTrip) {
  for (const State state : manager::kAllTransactionStates) {
    EXPECT_EQ(manager::state_from_json_name(manager::state_json_name(state)), state);
  }
  EXPECT_EQ(manager::state_json_name(State::SourceRemoved), "source_removed");
  EXPECT_EQ(manager::state_variant_name(State::ReconcileRequired), "ReconcileRequired");
  EXPECT_FALSE(manager::state_from_json_name("Committed"));
}

TEST_F(JournalTest, FirstAppendCreatesTheJournalAndWritesTheSortedPrettyForm) {
  // The hash is given in uppercase with surrounding white space and is stored trimmed and
  // lowercased, equal to kHash.
  auto written = append(State::Intent, "  9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\n");
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->expected_sha256, kHash);
  EXPECT_EQ(written->sequence, 1u);

  const auto names = entry_names(item / "journal");
  ASSERT_EQ(names.size(), 1u);
  const std::string& name = names[0];
  // The name is "event-" plus a 20-digit zero-padded sequence and a dash (27 characters), then a
  // 36-character UUID, then ".json" (5), giving 68 characters in all.
  ASSERT_EQ(name.size(), std::string("event-00000000000000000001-").size() + 36 + 5) << name;
  EXPECT_EQ(name.substr(0, 27), "event-00000000000000000001-");
  EXPECT_TRUE(platform::uuid::parse(name.substr(27, 36)).has_value()) << name;
  EXPECT_EQ(name.substr(63), ".json");
  // Nothing but the journal is left in the item folder (no temporary event file).
  EXPECT_EQ(entry_names(item), std::vector<std::string>{"journal"});

  // The event is written with keys in alphabetical order, two-space indentation and no trailing
  // newline.
  const std::string expected =
      "{\n"
      "  \"detail\": \"test step\",\n"
      "  \"expected_sha256\": \"" +
      std::string(kHash) +
      "\",\n"
      "  \"item_id\": \"item-journal\",\n"
      "  \"recorded_at\": " +
      std::to_string(written->recorded_at) +
      ",\n"
      "  \"schema_version\": 1,\n"
      "  \"sequence\": 1,\n"
      "  \"source_path\": \"" +
      source.string() +
      "\",\n"
      "  \"state\": \"intent\"\n"
      "}";
  EXPECT_EQ(read_file(item / "journal" / names[0]), expected);
  // recorded_at must be a real current time rather than zero or a fixed value.
  EXPECT_GT(written->recorded_at, 1'700'000'000u);

  // The latest event is returned as a present optional and compares equal to what the append
  // returned.
  auto last = manager::latest_journal_event(item);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, *written);
}

TEST_F(JournalTest, AppendsNumberTheChainAndRefuseWhatTheTableRefuses) {
  ASSERT_TRUE(append(State::Intent));
  ASSERT_TRUE(append(State::Staged));
  auto refused = append(State::Committed);
  ASSERT_FALSE(refused);
  // A refused transition writes no file, so the journal still holds two events.
  EXPECT_EQ(refused.error().message(), "Invalid quarantine journal transition from Some(Staged) to Committed");
  EXPECT_EQ(entry_names(item / "journal").size(), 2u);

  ASSERT_TRUE(append(State::Corrupt));
  EXPECT_FALSE(append(State::Corrupt));
  EXPECT_FALSE(append(State::ReconcileRequired));
  EXPECT_EQ(journal_states(item), (std::vector<State>{State::Intent, State::Staged, State::Corrupt}));

  // Corrupt after Corrupt would also be refused, yet the error is about the hash, which shows the
  // hash is validated before the transition.
  auto bad_hash = manager::append_journal_event(item, "item-journal", State::Corrupt, source, "abc", "x");
  ASSERT_FALSE(bad_hash);
  EXPECT_EQ(bad_hash.error().message(), "Scan result has an invalid SHA-256 hash");
}

TEST_F(JournalTest, AFailedEventWriteLeavesTheJournalReadable) {
  KELVANOR_REQUIRE_FAULTS();
  ASSERT_TRUE(append(State::Intent));
  // An I/O error injected after a partial write, and again after a flush, makes the append fail.
  // Each time the journal still ends at Intent and no leftover file appears in the item folder. A
  // normal append afterwards still succeeds.
  for (const auto point : {faults::Point::EventPartial, faults::Point::EventFlushed}) {
    kelvanor::faults::set_fault(point, [] { return EIO; });
    EXPECT_FALSE(append(State::Staged));
    kelvanor::faults::clear_faults();
    EXPECT_EQ(last_state(item), State::Intent);
    EXPECT_EQ(entry_names(item), std::vector<std::string>{"journal"});
  }
  EXPECT_TRUE(append(State::Staged));
}

// A missing journal folder and a missing item folder both read as no event rather than as an
// error.
TEST_F(JournalTest, MissingJournalReadsAsNone) {
  auto none = manager::latest_journal_event(item);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto absent = manager::latest_journal_event(root / "no-such-item");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// A journal path that is a regular file, or a symlink to a folder, gives the same error. An append
// through the link also fails and writes nothing into the link's target.
TEST_F(JournalTest, JournalThatIsNotAFolderIsRefused) {
  const std::string expected = "Quarantine error: Invalid quarantine journal directory: " + (item / "journal").string();
  std::ofstream(item / "journal") << "x";
  EXPECT_EQ(read_error(), expected);

  fs::remove(item / "journal");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", item / "journal");
  EXPECT_EQ(read_error(), expected);
  EXPECT_FALSE(append(State::Intent));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// An existing but empty journal folder is an error, unlike a missing one. Any entry whose name
// does not end in lowercase ".json", or is only ".json", is refused by name, and a folder named
// sub.json is refused as non-regular.
TEST_F(JournalTest, EmptyJournalAndForeignEntriesAreRefused) {
  fs::create_directories(item / "journal");
  EXPECT_EQ(read_error(), "Quarantine error: Quarantine journal directory is empty");

  for (const char* name : {"notes.txt", "event.JSON", ".json"}) {
    fs::remove_all(item / "journal");
    write_event(event(1, State::Intent), "event-1.json");
    std::ofstream(item / "journal" / name) << "{}";
    EXPECT_EQ(read_error(), std::string("Quarantine error: Unexpected file in quarantine journal: ") +
                                (item / "journal" / name).string());
  }
  fs::remove_all(item / "journal");
  write_event(event(1, State::Intent), "event-1.json");
  fs::create_directory(item / "journal" / "sub.json");
  EXPECT_EQ(read_error(), "Quarantine error: Refusing to access a non-regular or symbolic-link file: " +
                              (item / "journal" / "sub.json").string());
}

// File names play no part in ordering; the chain follows sequence numbers. A gap (1, 2, 4) is
// refused, as is a repeated sequence number. A source path differing only in letter case also
// breaks the chain, so paths are compared case-sensitively. The first event must be Intent, and
// each link must be an allowed transition.
TEST_F(JournalTest, ChainMustBeCompleteConsistentAndUnique) {
  write_event(event(1, State::Intent), "a.json");
  write_event(event(2, State::Staged), "b.json");
  write_event(event(4, State::Verified), "c.json");
  EXPECT_EQ(read_error(), "Quarantine error: Quarantine journal chain is incomplete or inconsistent");

  fs::remove(item / "journal" / "c.json");
  write_event(event(2, State::Staged), "d.json");
  EXPECT_EQ(read_error(), "Quarantine error: Duplicate quarantine journal sequence 2");

  fs::remove(item / "journal" / "d.json");
  QuarantineJournalEvent other_case = event(3, State::Verified);
  other_case.source_path = (home / "X.bin").string();
  write_event(other_case, "e.json");
  EXPECT_EQ(read_error(), "Quarantine error: Quarantine journal chain is incomplete or inconsistent");

  fs::remove_all(item / "journal");
  write_event(event(1, State::Staged), "a.json");
  EXPECT_EQ(read_error(), "Quarantine error: Invalid quarantine journal transition from None to Staged");

  fs::remove_all(item / "journal");
  write_event(event(1, State::Intent), "a.json");
  write_event(event(2, State::Committed), "b.json");
  EXPECT_EQ(read_error(), "Quarantine error: Invalid quarantine journal transition from Some(Intent) to Committed");
}

TEST_F(JournalTest, EventsThatBreakTheContractAreRefused) {
  // Each copy breaks one field of an otherwise valid event: schema version 2, sequence 0, an empty
  // item id, or a 63-character hash. Each is refused as a contract error that names the file.
  std::vector<QuarantineJournalEvent> broken(4, event(1, State::Intent));
  broken[0].schema_version = 2;
  broken[1].sequence = 0;
  broken[2].item_id = "";
  broken[3].expected_sha256 = std::string(kHash.substr(1));
  for (const auto& e : broken) {
    fs::remove_all(item / "journal");
    write_event(e, "a.json");
    EXPECT_EQ(read_error(),
              "Quarantine error: Invalid quarantine journal event contract: " + (item / "journal" / "a.json").string());
  }
}

// Reading is strict: an unknown field, a missing field, an unknown state or trailing text after
// the object each fail. The error names the file and carries the parser's message with a line
// position.
TEST_F(JournalTest, EventsThatDoNotParseAreRefusedWithTheReadersMessage) {
  auto text = manager::journal_event_text(event(1, State::Intent));
  ASSERT_TRUE(text);
  const nlohmann::json tree = common::json::parse_tree(*text).value();
  auto extra = tree;
  extra["note"] = "x";
  auto missing = tree;
  missing.erase("detail");
  auto unknown_state = tree;
  unknown_state["state"] = "finished";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {extra.dump(2), "unknown field `note`"},
      {missing.dump(2), "missing field `detail`"},
      {unknown_state.dump(2), "unknown variant `finished`"},
      {*text + "\n{}", "trailing characters"},
  };
  const fs::path file = item / "journal" / "a.json";
  for (const auto& [content, fragment] : cases) {
    fs::create_directories(item / "journal");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    const std::string error = read_error();
    EXPECT_EQ(error.rfind("Quarantine error: Invalid quarantine journal event " + file.string() + ": ", 0), 0u)
        << error;
    EXPECT_NE(error.find(fragment), std::string::npos) << error;
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }
  // Surrounding white space is fine.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "\n  " << *text << "  \n";
  EXPECT_EQ(last_state(item), State::Intent);
}

// Bytes that are not valid UTF-8 in an event file produce an Io error rather than a journal parse
// message.
TEST_F(JournalTest, EventFileThatIsNotUtf8IsAnIoError) {
  fs::create_directories(item / "journal");
  std::ofstream(item / "journal" / "a.json", std::ios::binary) << "{\"detail\": \"\xff\"}";
  auto last = manager::latest_journal_event(item);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), KelvanorError::Kind::Io);
}

// A source path containing a byte that is not valid UTF-8 is still journaled, with that byte
// replaced by U+FFFD (EF BF BD). The event reads back normally.
TEST_F(JournalTest, SourcePathThatIsNotUtf8IsJournaledWithReplacement) {
  source = home / "bad-\xff-name";
  auto written = append(State::Intent);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->source_path, (home / "bad-\xEF\xBF\xBD-name").string());
  EXPECT_EQ(last_state(item), State::Intent);
}

}  // namespace
}  // namespace kelvanor::quarantine::testing
