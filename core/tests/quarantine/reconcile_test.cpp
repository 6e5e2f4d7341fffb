// Reconciliation: the per-folder decision, the repair table, the counters and the report.

#include "quarantine/reconcile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "common/json_codec.hpp"
#include "quarantine/faults.hpp"
#include "quarantine_fixture.hpp"
#include "support/faults.hpp"

namespace kelvanor::quarantine::testing {
namespace {

using kelvanor::testing::read_file;
using manager::QuarantineReconciliationIssue;
using manager::QuarantineReconciliationReport;

// These are the states up to a verified copy, before the source is removed; they test what happens
// when the source may or may not still exist.
const std::vector<State> kVerified = {State::Intent, State::Staged, State::Verified};

// Gathers the six report counters into one comparable value, so a test states them all at once.
// Designated initializers leave the rest at zero, so any unexpected nonzero counter fails.
struct Counts {
  uint64_t inspected = 0, committed = 0, legacy = 0, pending = 0, corrupt = 0, repaired = 0;
  bool operator==(const Counts&) const = default;
};

// Follows the report's field order: pending is reconcile_required_entries and legacy is
// legacy_unjournaled_entries.
Counts counts(const QuarantineReconciliationReport& r) {
  return {r.inspected_entries,          r.committed_entries, r.legacy_unjournaled_entries,
          r.reconcile_required_entries, r.corrupt_entries,   r.repaired_entries};
}

// gtest finds this through argument lookup and prints a mismatched Counts readably instead of as
// raw bytes.
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{inspected " << c.inspected << ", committed " << c.committed << ", legacy " << c.legacy << ", pending "
      << c.pending << ", corrupt " << c.corrupt << ", repaired " << c.repaired << "}";
}

// gtest's printer reaches this when an issue comparison fails; no code calls it by name, hence
// maybe_unused.
[[maybe_unused]] void PrintTo(const QuarantineReconciliationIssue& i, std::ostream* os) {
  *os << "{" << i.item_id << ", " << i.location << ", " << i.state << ", " << i.detail << "}";
}

// Wraps both reconciliation passes so each test checks the pass's success and its read_only flag
// in one place.
class ReconcileTest : public QuarantineTest {
 protected:
  // Inspection must succeed and must say read_only. On failure, value_or gives an empty report, so
  // the counter checks that follow fail visibly.
  QuarantineReconciliationReport inspect() {
    auto report = store.inspect_reconciliation();
    EXPECT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->read_only);
    return report.value_or(QuarantineReconciliationReport{});
  }
  // Repair is the writing pass, so its report must say read_only false.
  QuarantineReconciliationReport repair() {
    auto report = store.reconcile();
    EXPECT_TRUE(report) << report.error().display();
    EXPECT_FALSE(report->read_only);
    return report.value_or(QuarantineReconciliationReport{});
  }
  // This is the same path build_item uses by default, since root's parent is dir; nothing here
  // creates it.
  fs::path gone() { return home / "gone.bin"; }
};

// A store whose root is absent reports zeros in both modes, and reconcile must not create the
// root.
TEST_F(ReconcileTest, MissingRootGivesAnEmptyReport) {
  manager::Quarantine absent(dir / "absent");
  // Removed so that the root is certainly absent, whatever the constructor left behind.
  fs::remove(dir / "absent");
  auto inspected = absent.inspect_reconciliation();
  ASSERT_TRUE(inspected);
  // Comparing against the exact string pins the key order, the schema tag and the empty issues
  // array.
  EXPECT_EQ(manager::reconciliation_report_json(*inspected).value(),
            R"({"schema_version":"1.0","report_type":"kelvanor.quarantine_reconciliation","read_only":true,)"
            R"("inspected_entries":0,"committed_entries":0,"legacy_unjournaled_entries":0,)"
            R"("reconcile_required_entries":0,"corrupt_entries":0,"repaired_entries":0,"issues":[]})");
  auto repaired = absent.reconcile();
  ASSERT_TRUE(repaired);
  EXPECT_FALSE(repaired->read_only);
  EXPECT_EQ(counts(*repaired), Counts{});
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// Only the serializer is exercised here: fields set in any order still come out in declaration
// order, and the issue's keys come out in theirs.
TEST_F(ReconcileTest, ReportJsonKeepsDeclarationOrder) {
  QuarantineReconciliationReport report;
  report.read_only = false;
  report.inspected_entries = 1;
  report.corrupt_entries = 1;
  report.issues.push_back({"item-1", "published", "corrupt", "Entry has no durable transaction journal"});
  EXPECT_EQ(manager::reconciliation_report_json(report).value(),
            R"({"schema_version":"1.0","report_type":"kelvanor.quarantine_reconciliation","read_only":false,)"
            R"("inspected_entries":1,"committed_entries":0,"legacy_unjournaled_entries":0,)"
            R"("reconcile_required_entries":0,"corrupt_entries":1,"repaired_entries":0,"issues":[)"
            R"({"item_id":"item-1","location":"published","state":"corrupt",)"
            R"("detail":"Entry has no durable transaction journal"}]})");
}

// Mixes names that cannot be item IDs, a plain file, a directory symlink, and items that lack a
// journal.
TEST_F(ReconcileTest, NamesAndMissingJournals) {
  std::ofstream(root / "file.txt") << "x";
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", root / "link");
  fs::create_directory(root / ".hidden");
  // A staging name with an empty ID; it shows up below as the issue keyed by the empty string.
  fs::create_directory(root / ".-staging");
  build_item(root, {.id = "item-legacy", .with_journal = false});
  build_item(root, {.id = "item-bare", .staging = true, .with_journal = false});
  build_item(root, {.id = "item-nometa", .with_metadata = false, .with_journal = false});
  fs::create_directories(root / "item-empty" / "journal");

  // Inspection changes nothing and reports every damaged folder.
  const auto before = snapshot(dir.path());
  auto report = inspect();
  EXPECT_EQ(snapshot(dir.path()), before);
  // Six folders are inspected, while file.txt and the symlink are not counted. item-legacy, which
  // has a copy and metadata but no journal, is the one legacy entry; the other five are corrupt.
  EXPECT_EQ(counts(report), (Counts{.inspected = 6, .legacy = 1, .corrupt = 5}));
  std::map<std::string, QuarantineReconciliationIssue> by_id;
  // Issues are keyed by item id, so the checks do not depend on report order. item-legacy raises
  // no issue, which leaves five keys.
  for (const auto& issue : report.issues) by_id[issue.item_id] = issue;
  ASSERT_EQ(by_id.size(), 5u);
  EXPECT_EQ(by_id[".hidden"], (QuarantineReconciliationIssue{".hidden", "published", "corrupt",
                                                             "Directory name is not a valid quarantine item ID"}));
  EXPECT_EQ(by_id[""], (QuarantineReconciliationIssue{"", "staging", "corrupt",
                                                      "Directory name is not a valid quarantine item ID"}));
  EXPECT_EQ(by_id["item-bare"], (QuarantineReconciliationIssue{"item-bare", "staging", "corrupt",
                                                               "Entry has no durable transaction journal"}));
  EXPECT_EQ(by_id["item-nometa"], (QuarantineReconciliationIssue{"item-nometa", "published", "corrupt",
                                                                 "Entry has no durable transaction journal"}));
  // A journal folder with no events yields an error detail that carries the error's display
  // prefix.
  EXPECT_EQ(by_id["item-empty"],
            (QuarantineReconciliationIssue{"item-empty", "published", "corrupt",
                                           "Quarantine error: Quarantine journal directory is empty"}));

  // Repair reports the same and removes nothing: not even the folder that holds nothing but
  // an empty journal, since what it once held cannot be told from what it holds.
  auto repaired = repair();
  // Repair changes no counter, not even repaired, because none of these folders can be advanced.
  EXPECT_EQ(counts(repaired), counts(report));
  EXPECT_EQ(repaired.issues, report.issues);
  EXPECT_EQ(snapshot(dir.path()), before);
}

// Verified with the source gone: inspection only reports the item as pending, and repair appends
// SourceRemoved and Committed.
TEST_F(ReconcileTest, VerifiedItemWhoseSourceIsGoneIsCommitted) {
  const fs::path item = build_item(root, {.source_path = gone(), .states = kVerified});
  auto inspected = inspect();
  EXPECT_EQ(counts(inspected), (Counts{.inspected = 1, .pending = 1}));
  ASSERT_EQ(inspected.issues.size(), 1u);
  EXPECT_EQ(inspected.issues[0].state, "verified");
  EXPECT_EQ(inspected.issues[0].location, "published");
  EXPECT_EQ(journal_states(item), kVerified);

  auto repaired = repair();
  // A single repaired entry counts the item as committed, and its issue disappears.
  EXPECT_EQ(counts(repaired), (Counts{.inspected = 1, .committed = 1, .repaired = 1}));
  EXPECT_TRUE(repaired.issues.empty());
  EXPECT_EQ(journal_states(item), kCommitted);

  // A second repair finds nothing to do: repaired drops to zero and the journal gains no event.
  EXPECT_EQ(counts(repair()), (Counts{.inspected = 1, .committed = 1}));
  EXPECT_EQ(journal_states(item), kCommitted);
}

// When the source still exists, repair parks the item as reconcile_required and leaves the user's
// file byte for byte.
TEST_F(ReconcileTest, VerifiedItemWhoseSourceExistsIsParkedAndTheSourceKept) {
  const fs::path source = victim("sample.exe", "the user's bytes");
  const fs::path item = build_item(root, {.source_path = source, .states = kVerified});
  auto repaired = repair();
  EXPECT_EQ(counts(repaired), (Counts{.inspected = 1, .pending = 1, .repaired = 1}));
  ASSERT_EQ(repaired.issues.size(), 1u);
  EXPECT_EQ(repaired.issues[0],
            (QuarantineReconciliationIssue{item.filename().string(), "published", "reconcile_required",
                                           "Both source and verified recovery copy exist; no file was removed"}));
  EXPECT_EQ(read_file(source), "the user's bytes");
  // Parked transactions are not advanced by later runs.
  EXPECT_EQ(counts(repair()), (Counts{.inspected = 1, .pending = 1}));
}

// The last step missing is Committed, which needs no decision, so repair appends it.
TEST_F(ReconcileTest, SourceRemovedItemIsCommitted) {
  const fs::path item = build_item(
      root, {.source_path = gone(), .states = {State::Intent, State::Staged, State::Verified, State::SourceRemoved}});
  EXPECT_EQ(counts(repair()), (Counts{.inspected = 1, .committed = 1, .repaired = 1}));
  EXPECT_EQ(last_state(item), State::Committed);
}

// Staging folders are never removed, whatever they lack. Before its copy was verified a
// transaction is parked without an integrity test; once parked, the folder is tested like any
// other, so a parked folder without its metadata or copy is marked corrupt on the next run.
TEST_F(ReconcileTest, StagingFoldersAreParkedOrMarkedAndAlwaysKept) {
  // These are the detail texts the cases expect, gathered here so each case can refer to them by
  // name.
  const std::string integrity = "Recovery artifact or metadata failed integrity validation";
  const std::string parked = "Interrupted staging transaction was preserved; source was not removed";
  const std::string no_journal = "Entry has no durable transaction journal";
  const std::string empty_journal = "Quarantine error: Quarantine journal directory is empty";
  // How one run reports the folder: corrupt or pending, and the issue's state and detail.
  struct Seen {
    bool corrupt;
    std::string state;
    std::string detail;
  };
  // The Seen values are for inspection, the first repair and the second repair. repaired_first and
  // repaired_second are the expected repaired counters of the two repairs.
  struct Case {
    std::string name;
    ItemLayout layout;
    bool empty_journal_folder;
    Seen inspected, first_repair, second_repair;
    uint64_t repaired_first, repaired_second;
  };
  // A staging item that an earlier run already parked.
  const std::vector<State> parked_staged = {State::Intent, State::Staged, State::ReconcileRequired};
  // clang-format off
  const std::vector<Case> cases = {
      {"no journal, no copy", {.with_metadata = false, .with_copy = false, .with_journal = false}, false,
       {true, "corrupt", no_journal}, {true, "corrupt", no_journal}, {true, "corrupt", no_journal}, 0, 0},
      {"empty journal, no copy", {.with_metadata = false, .with_copy = false, .with_journal = false}, true,
       {true, "corrupt", empty_journal}, {true, "corrupt", empty_journal}, {true, "corrupt", empty_journal}, 0, 0},
      {"intent, no copy", {.states = {State::Intent}, .with_metadata = false, .with_copy = false}, false,
       {false, "intent", "fixture event"}, {false, "reconcile_required", parked}, {true, "corrupt", integrity}, 1, 1},
      {"staged, copy without metadata", {.states = {State::Intent, State::Staged}, .with_metadata = false}, false,
       {false, "staged", "fixture event"}, {false, "reconcile_required", parked}, {true, "corrupt", integrity}, 1, 1},
      {"staged, copy and metadata", {.states = {State::Intent, State::Staged}}, false,
       {false, "staged", "fixture event"}, {false, "reconcile_required", parked},
       {false, "reconcile_required", parked}, 1, 0},
      {"parked without metadata", {.states = parked_staged, .with_metadata = false}, false,
       {true, "reconcile_required", integrity}, {true, "corrupt", integrity}, {true, "corrupt", integrity}, 1, 0},
      {"parked without copy", {.states = parked_staged, .with_copy = false}, false,
       {true, "reconcile_required", integrity}, {true, "corrupt", integrity}, {true, "corrupt", integrity}, 1, 0},
      {"parked, whole", {.states = parked_staged}, false,
       {false, "reconcile_required", "fixture event"}, {false, "reconcile_required", "fixture event"},
       {false, "reconcile_required", "fixture event"}, 0, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Every case starts from an empty root, under the fixed id item-s, as a staging folder.
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    ItemLayout layout = c.layout;
    layout.id = "item-s";
    layout.staging = true;
    const fs::path folder = build_item(root, layout);
    // An item built without a journal has no journal folder, so the empty-journal case adds an
    // empty one afterwards.
    if (c.empty_journal_folder) fs::create_directory(folder / "journal");
    // Repair only ever adds journal events: every other file stays as it was.
    const auto outside_journal = [&] {
      auto files = snapshot(folder);
      std::erase_if(files, [](const auto& entry) { return entry.first.starts_with("journal"); });
      return files;
    };
    const auto kept = outside_journal();
    // Each run must report exactly one issue for item-s at location staging, must leave the folder
    // in place, and must keep every file outside the journal unchanged.
    const auto expect_seen = [&](const QuarantineReconciliationReport& report, const Seen& seen, uint64_t repaired) {
      EXPECT_EQ(counts(report), (Counts{.inspected = 1, .pending = seen.corrupt ? 0u : 1u,
                                        .corrupt = seen.corrupt ? 1u : 0u, .repaired = repaired}));
      EXPECT_EQ(report.issues,
                (std::vector<QuarantineReconciliationIssue>{{"item-s", "staging", seen.state, seen.detail}}));
      ASSERT_TRUE(fs::is_directory(folder));
      EXPECT_EQ(outside_journal(), kept);
    };
    // Inspection must change nothing; then come two repairs, and a third must repeat the second's
    // report with repaired 0 and leave root exactly as it was.
    const auto before = snapshot(root);
    expect_seen(inspect(), c.inspected, 0);
    EXPECT_EQ(snapshot(root), before);
    expect_seen(repair(), c.first_repair, c.repaired_first);
    expect_seen(repair(), c.second_repair, c.repaired_second);
    const auto settled = snapshot(root);
    expect_seen(repair(), c.second_repair, 0);
    EXPECT_EQ(snapshot(root), settled);
  }
}

// A staging folder journaled as far as verified is parked for manual review rather than committed.
TEST_F(ReconcileTest, StagingBeyondVerifiedIsParkedOrRefused) {
  const fs::path verified = build_item(root, {.id = "item-v", .staging = true, .states = kVerified});
  auto repaired = repair();
  EXPECT_EQ(counts(repaired), (Counts{.inspected = 1, .pending = 1, .repaired = 1}));
  EXPECT_EQ(repaired.issues.at(0).detail, "Interrupted staging transaction was preserved for manual review");
  fs::remove_all(verified);

  // A staging folder journaled as committed is counted as committed on inspection, but repair
  // fails with the journal's transition error.
  build_item(root, {.id = "item-c", .staging = true, .states = kCommitted});
  EXPECT_EQ(counts(inspect()), (Counts{.inspected = 1, .committed = 1}));
  auto refused = store.reconcile();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Invalid quarantine journal transition from Some(Committed) to ReconcileRequired");
}

// A restore with a journaled intent whose destination already holds the item's bytes is completed:
// Restored is journaled, then the folder is removed.
TEST_F(ReconcileTest, ConfirmedRestoreIsFinishedAndItsFolderRemoved) {
  KELVANOR_REQUIRE_FAULTS();
  // The default item content is "fixture bytes", so this destination matches the recorded hash.
  const fs::path destination = victim("restored.bin", "fixture bytes");
  std::vector<State> states = kCommitted;
  states.push_back(State::RestoreIntent);
  const fs::path item = build_item(root, {.source_path = destination, .states = states});

  EXPECT_EQ(counts(inspect()), (Counts{.inspected = 1, .pending = 1}));
  std::vector<State> at_removal;
  // The hook records the journal at the moment folder removal starts, which shows Restored was
  // written before anything was deleted.
  kelvanor::faults::set_fault(faults::Point::ItemRemovalStarted, [&] {
    at_removal = journal_states(item);
    return 0;
  });
  auto repaired = repair();
  EXPECT_EQ(counts(repaired), (Counts{.inspected = 1, .repaired = 1}));
  EXPECT_TRUE(repaired.issues.empty());
  EXPECT_EQ(at_removal.back(), State::Restored);
  EXPECT_FALSE(fs::exists(item));
  EXPECT_EQ(read_file(destination), "fixture bytes");
}

// A restore that journaled its completion but was cut short while removing its folder is
// finished when the destination still holds the recorded bytes, however much of the folder
// was already gone. Otherwise the folder is kept: whole, it waits for a decision; without its
// copy and metadata, it is marked corrupt.
TEST_F(ReconcileTest, FinishedRestoreIsRemovedOnlyWhileItsDestinationMatches) {
  struct Case {
    bool partly_removed;
    std::string destination;
    bool removed;
    std::string inspected_state, repaired_state;  // of the issue; none when removed
  };
  // Only a destination that still holds the recorded bytes leads to removal. When it has changed,
  // a whole folder stays in state restored and pending, while a folder missing its copy and
  // metadata is marked corrupt.
  const std::vector<Case> cases = {
      {false, "fixture bytes", true, "restored", ""},
      {true, "fixture bytes", true, "restored", ""},
      {false, "changed since", false, "restored", "restored"},
      {true, "changed since", false, "restored", "corrupt"},
  };
  std::vector<State> states = kCommitted;
  states.push_back(State::RestoreIntent);
  states.push_back(State::Restored);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination + (c.partly_removed ? ", partly removed" : ""));
    fs::remove_all(root);
    fs::remove_all(home);
    const fs::path destination = victim("restored.bin", c.destination);
    const fs::path item = build_item(root, {.source_path = destination, .states = states});
    if (c.partly_removed) {
      fs::remove(item / "original.bin");
      fs::remove(item / "meta.json");
    }
    // A folder missing its copy and metadata counts as corrupt already on inspection.
    const uint64_t corrupt = c.partly_removed ? 1 : 0;
    auto inspected = inspect();
    EXPECT_EQ(inspected.issues.at(0).state, c.inspected_state);
    EXPECT_EQ(counts(inspected), (Counts{.inspected = 1, .pending = 1 - corrupt, .corrupt = corrupt}));

    auto repaired = repair();
    EXPECT_EQ(read_file(destination), c.destination);
    if (c.removed) {
      EXPECT_EQ(counts(repaired), (Counts{.inspected = 1, .repaired = 1}));
      EXPECT_FALSE(fs::exists(item));
      continue;
    }
    // Marking a folder corrupt counts as a repair; leaving a whole folder pending does not, so
    // repaired equals corrupt.
    EXPECT_EQ(counts(repaired),
              (Counts{.inspected = 1, .pending = 1 - corrupt, .corrupt = corrupt, .repaired = corrupt}));
    EXPECT_EQ(repaired.issues.at(0).state, c.repaired_state);
    ASSERT_TRUE(fs::is_directory(item));
    if (!c.partly_removed) {
      EXPECT_EQ(read_file(item / "original.bin"), "fixture bytes");
    }
  }
}

// A restore cut short before its destination was written (a full disk, a kill) goes back to
// committed, from where "restore" works again, also when an earlier run had parked it; with
// something at the destination it is parked for a decision and stays parked.
TEST_F(ReconcileTest, InterruptedRestoreIsRestorableAgainOrParked) {
  struct Case {
    std::string occupant;  // empty: the destination is vacant
    bool parked_before;    // reconcile_required already follows restore_intent
    State after;
  };
  // A vacant destination brings the item back to committed; an occupied one leaves it parked,
  // whether or not an earlier run parked it.
  const std::vector<Case> cases = {
      {"", false, State::Committed},
      {"", true, State::Committed},
      {"someone else's bytes", false, State::ReconcileRequired},
      {"someone else's bytes", true, State::ReconcileRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.occupant + (c.parked_before ? ", parked before" : ""));
    fs::remove_all(root);
    fs::remove_all(home);
    fs::create_directories(home);
    // The occupant is written at the restore destination, gone.bin.
    if (!c.occupant.empty()) victim("gone.bin", c.occupant);
    std::vector<State> states = kCommitted;
    states.push_back(State::RestoreIntent);
    if (c.parked_before) states.push_back(State::ReconcileRequired);
    const fs::path item = build_item(root, {.source_path = gone(), .states = states});

    auto repaired = repair();
    EXPECT_EQ(last_state(item), c.after);
    // The recovery copy stays in the store in every case.
    EXPECT_EQ(read_file(item / "original.bin"), "fixture bytes");
    if (c.after == State::Committed) {
      EXPECT_EQ(counts(repaired), (Counts{.inspected = 1, .committed = 1, .repaired = 1}));
      // Back at committed, the normal restore succeeds and writes the item's bytes to the
      // destination.
      EXPECT_TRUE(store.restore_file(item.filename().string()));
      EXPECT_EQ(read_file(gone()), "fixture bytes");
      continue;
    }
    // An item already parked gains no event, so repaired is 0 and its detail is still the
    // fixture's own.
    EXPECT_EQ(counts(repaired), (Counts{.inspected = 1, .pending = 1, .repaired = c.parked_before ? 0u : 1u}));
    EXPECT_EQ(repaired.issues.at(0).detail, c.parked_before ? "fixture event"
                                                            : "Restore intent could not be completed without a user decision");
    EXPECT_EQ(read_file(gone()), c.occupant);
    // Another run leaves a parked item exactly as it is, its occupant included.
    const auto before = snapshot(dir.path());
    EXPECT_EQ(counts(repair()), (Counts{.inspected = 1, .pending = 1}));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// Settling an interrupted restore removes the temporary copies it left beside the
// destination (the detected bytes, hidden in the user's folder) and only those: a regular file
// named ".kelvanor-restore-" + a UUID as the restore writes it, holding exactly the item's
// bytes, while the store still holds them verified. A copy cut short stays and is named in
// the report; links, folders and other names are not looked at, nor is the destination itself
// when the quarantined file's own name has the temporary form: restored, it stays restored.
TEST_F(ReconcileTest, InterruptedRestoreRemovesOnlyItsOwnTemporaryCopies) {
  // This is the one temporary copy of the expected form that also holds the item's bytes.
  const std::string uuid = "0b7c6a3e-5f1d-4e2a-9c8b-7d6e5f4a3b2c";
  const std::string threat = ".kelvanor-restore-" + uuid;
  // Has the temporary form but holds only part of the bytes, so it must stay and be reported.
  const std::string partial = ".kelvanor-restore-1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  struct Case {
    std::string name;
    std::vector<State> states;
    std::string destination;  // empty: vacant
    bool alter_copy;
    bool swept;
    std::string state_after;  // of the notes; "" when the item has none
    bool destination_named_like_copy = false;
  };
  std::vector<State> intent = kCommitted;
  intent.push_back(State::RestoreIntent);
  std::vector<State> parked = intent;
  parked.push_back(State::ReconcileRequired);
  // Trace of "recovery copy altered": the store's copy no longer verifies, so nothing is swept and
  // no notes appear; state_after "" is not "restored", so the item folder must remain.
  const std::vector<Case> cases = {
      {"vacant destination", intent, "", false, true, "committed"},
      {"parked earlier", parked, "", false, true, "committed"},
      {"destination restored", intent, "fixture bytes", false, true, "restored"},
      {"destination taken", intent, "someone else's bytes", false, true, "reconcile_required"},
      {"recovery copy altered", intent, "", true, false, ""},
      {"no restore begun", kCommitted, "", false, false, ""},
      {"destination named like a copy, restored", intent, "fixture bytes", false, false, "restored", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(home);
    fs::create_directories(home);
    const fs::path destination = c.destination_named_like_copy ? home / threat : gone();
    if (!c.destination.empty()) victim(destination.filename().string(), c.destination);
    const fs::path item = build_item(root, {.source_path = destination, .states = c.states});
    if (c.alter_copy) std::ofstream(item / "original.bin", std::ios::app) << "x";
    // When the destination itself bears the copy's name, no separate copy is written; the restored
    // destination occupies that name.
    if (!c.destination_named_like_copy) victim(threat, "fixture bytes");
    victim(partial, "fixture");
    // Not what the restore writes, whatever they hold.
    victim("elsewhere.bin", "fixture bytes");
    // Decoys that must be left alone: a symlink, the same UUID in uppercase, a name without a
    // UUID, and a folder.
    fs::create_symlink(home / "elsewhere.bin", home / ".kelvanor-restore-2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a");
    victim(".kelvanor-restore-" + std::string("0B7C6A3E-5F1D-4E2A-9C8B-7D6E5F4A3B2C"), "fixture bytes");
    victim(".kelvanor-restore-copy", "fixture bytes");
    fs::create_directories(home / ".kelvanor-restore-3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b");

    const auto before = snapshot(home);
    inspect();
    EXPECT_EQ(snapshot(home), before) << "inspection removes nothing";

    auto repaired = repair();
    auto expected_home = before;
    // A sweep removes exactly one entry from home: the matching copy.
    if (c.swept) expected_home.erase(threat);
    EXPECT_EQ(snapshot(home), expected_home);
    std::vector<std::string> notes;
    for (const auto& issue : repaired.issues) {
      // Skips integrity and restore-intent details, so that only the notes about temporary files
      // remain.
      if (!issue.detail.starts_with("Recovery artifact") && !issue.detail.starts_with("Restore intent")) {
        EXPECT_EQ(issue.state, c.state_after);
        notes.push_back(issue.detail);
      }
    }
    // Sorted so that the comparison does not depend on listing order; the expected notes are built
    // in sorted order.
    std::sort(notes.begin(), notes.end());  // in the order the folder lists them
    std::vector<std::string> expected_notes;
    if (c.swept) {
      expected_notes.push_back("Removed a temporary restore copy of the quarantined file: " + (home / threat).string());
    }
    // The partial copy is noted whenever a sweep ran, and also when the destination bears the
    // copy's name, since the partial file is examined then as well.
    if (c.swept || c.destination_named_like_copy) {
      expected_notes.push_back("Temporary restore file does not hold the quarantined file and was left in place: " +
                               (home / partial).string());
    }
    EXPECT_EQ(notes, expected_notes);
    // A restore confirmed at its destination is finished: the item's folder goes.
    EXPECT_EQ(fs::exists(item), c.state_after != "restored");
    // A restore that went back to committed can be run again normally.
    if (c.state_after == "committed") {
      ASSERT_TRUE(store.restore_file(item.filename().string()));
      EXPECT_EQ(read_file(gone()), "fixture bytes");
    }
  }
}

// The copy is removed by name; a process of the folder's owner that exchanges the name for
// another of its files right before the removal makes it take that file. The report then says
// so and where the copy is, never that the copy was removed.
TEST_F(ReconcileTest, ATemporaryCopyExchangedAtItsRemovalIsReportedWhereItIs) {
  // Simulates an exchange at the moment of removal: once the copy has been examined, the hook
  // swaps it with racer.bin using RENAME_EXCHANGE, so the removal by name deletes the racer's
  // file.
  KELVANOR_REQUIRE_FAULTS();
  const std::string copy = ".kelvanor-restore-0b7c6a3e-5f1d-4e2a-9c8b-7d6e5f4a3b2c";
  std::vector<State> states = kCommitted;
  states.push_back(State::RestoreIntent);
  fs::create_directories(home);
  const fs::path item = build_item(root, {.source_path = gone(), .states = states});
  victim(copy, "fixture bytes");
  victim("racer.bin", "the racer's own file");
  kelvanor::faults::set_fault(faults::Point::RestoreCopyExamined, [&] {
    EXPECT_EQ(::renameat2(AT_FDCWD, (home / copy).c_str(), AT_FDCWD, (home / "racer.bin").c_str(), RENAME_EXCHANGE), 0);
    return 0;
  });

  auto repaired = repair();
  ASSERT_EQ(repaired.issues.size(), 1u);
  EXPECT_EQ(repaired.issues[0].detail,
            "Another file was removed in place of a temporary restore copy, which was not removed and is now at " +
                (home / "racer.bin").string());
  // racer.bin now holds the copy's bytes, which is the location the report must name.
  EXPECT_EQ(read_file(home / "racer.bin"), "fixture bytes");
  EXPECT_FALSE(fs::exists(home / copy));
  // With its destination vacant, the interrupted restore still goes back to committed.
  EXPECT_EQ(last_state(item), State::Committed);
}

// An altered copy is reported on inspection in its journaled state, committed. The first repair
// journals corrupt (repaired 1), and later runs report the same issue and change nothing.
TEST_F(ReconcileTest, AlteredRecoveryCopyIsMarkedCorruptOnce) {
  const fs::path item = build_item(root, {.source_path = gone(), .states = kCommitted});
  std::ofstream(item / "original.bin", std::ios::app) << "x";
  const std::string id = item.filename().string();
  const std::string detail = "Recovery artifact or metadata failed integrity validation";

  auto inspected = inspect();
  EXPECT_EQ(counts(inspected), (Counts{.inspected = 1, .corrupt = 1}));
  EXPECT_EQ(inspected.issues.at(0), (QuarantineReconciliationIssue{id, "published", "committed", detail}));

  auto repaired = repair();
  EXPECT_EQ(counts(repaired), (Counts{.inspected = 1, .corrupt = 1, .repaired = 1}));
  EXPECT_EQ(repaired.issues.at(0), (QuarantineReconciliationIssue{id, "published", "corrupt", detail}));

  const auto before = snapshot(root);
  auto again = repair();
  EXPECT_EQ(counts(again), (Counts{.inspected = 1, .corrupt = 1}));
  EXPECT_EQ(again.issues, repaired.issues);
  EXPECT_EQ(snapshot(root), before);
}

TEST_F(ReconcileTest, IntegrityTestComparesMetadataWithTheJournal) {
  const fs::path item = build_item(root, {.source_path = gone(), .states = kCommitted});
  EXPECT_EQ(counts(inspect()), (Counts{.inspected = 1, .committed = 1}));
  const std::vector<std::function<void(nlohmann::json&)>> edits = {
      [](nlohmann::json& m) { m["item_id"] = "item-other"; },
      [](nlohmann::json& m) { m["restoration_path"] = nullptr; },
      [](nlohmann::json& m) { m["original_hash"] = std::string(64, '0'); },
  };
  const std::string pristine = read_file(item / "meta.json");
  // Each edit starts from the pristine metadata, so exactly one field differs in each check.
  for (const auto& edit : edits) {
    nlohmann::json meta = common::json::parse_tree(pristine).value();
    edit(meta);
    fs::remove(item / "meta.json");
    ASSERT_TRUE(manager::write_private_metadata(item / "meta.json", meta));
    EXPECT_EQ(counts(inspect()), (Counts{.inspected = 1, .corrupt = 1}));
  }
}

// An item already journaled as corrupt, with its copy and metadata intact, is counted as corrupt
// but raises no issue and needs no repair.
TEST_F(ReconcileTest, CorruptItemWithIntactContentIsCountedWithoutIssue) {
  build_item(root, {.source_path = gone(), .states = {State::Intent, State::Corrupt}});
  auto repaired = repair();
  EXPECT_EQ(counts(repaired), (Counts{.inspected = 1, .corrupt = 1}));
  EXPECT_TRUE(repaired.issues.empty());
}

}  // namespace
}  // namespace kelvanor::quarantine::testing
