// Exact duplicates: the three passes and what each reads, the budgets and stops, files that
// change under the search, and the choice of the kept copy.
#include "disk_analyzer/duplicates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.hpp"
#include "disk_analyzer/analyzer_fixtures.hpp"
#include "support/faults.hpp"

namespace {

namespace fs = std::filesystem;
namespace dm = kelvanor::disk_analyzer::models;
using namespace kelvanor::disk_analyzer::duplicates;
using kelvanor::disk_analyzer::new_flag;
using kelvanor::disk_analyzer::SessionClock;
using kelvanor::disk_analyzer::SharedFlag;
using kelvanor::testing::TempDir;
using kelvanor::testing::disk::pattern;
using kelvanor::testing::disk::record_of;
using kelvanor::testing::disk::set_modified;

// Samples are 64 KiB. For this size they start at 0, 100,000 and 134,464, so the last two overlap
// and bytes 65,536 to 100,000 are never sampled.
constexpr uint64_t kBig = 200'000;  // three whole samples, and bytes outside them

// Sets duplicate_min_bytes to 1 so even one-byte files qualify, and passes the hash budget as the
// third budget field. The default of 0 sets no limit: the first test finds every group with it.
dm::AnalysisConfig config_with(uint64_t hash_budget = 0, dm::AnalysisGoal goal = dm::AnalysisGoal::Balanced) {
  dm::AnalysisConfig config;
  config.goal = goal;
  config.duplicate_min_bytes = 1;
  config.resource_budget = {0, 0, hash_budget};
  return config;
}

// Holds the cancel and pause flags and the clock that the search is given. A test can set them
// before or during run and read clock.paused afterwards.
struct Search {
  SharedFlag cancel = new_flag();
  SharedFlag pause = new_flag();
  SessionClock clock = SessionClock::starting_now();

  DuplicateFindings run(const std::vector<FileRecord>& records, const dm::AnalysisConfig& config) {
    return find_exact_duplicates(records, config, cancel, pause, clock);
  }
};

// A tree with one group of three big copies (one in Documents, one in Downloads), a big file
// whose samples match them but whose content does not, a big file that differs in its first
// sample, a hard link, a pair of small copies, and files the search must never open.
struct CopiesTree {
  TempDir dir;
  std::vector<FileRecord> records;
  fs::path documents, downloads, plain, near_copy, other, small_a, small_b;

  // Records are pushed in the listed order, so records[2] and records[3] are Downloads/b.bin and
  // c.bin, the two copies that are not kept. a-link.bin is the same file as a.bin, so it must not
  // count as a copy.
  CopiesTree() {
    const std::string big = pattern(kBig);
    std::string near = big;
    near[70'000] ^= 1;  // between the first and the middle sample
    std::string different = big;
    different[0] ^= 1;
    documents = dir.write("Documents/a.bin", big);
    fs::create_hard_link(documents, dir / "Documents/a-link.bin");
    downloads = dir.write("Downloads/b.bin", big);
    plain = dir.write("c.bin", big);
    near_copy = dir.write("d.bin", near);
    other = dir.write("e.bin", different);
    small_a = dir.write("p1.bin", pattern(1000, 'p'));
    small_b = dir.write("p2.bin", pattern(1000, 'p'));
    // A unique size and two empty files, none of which may be read.
    dir.write("alone.bin", "just one of this size");
    dir.write("empty1.bin", "");
    dir.write("empty2.bin", "");
    for (const char* name : {"Documents/a.bin", "Documents/a-link.bin", "Downloads/b.bin", "c.bin", "d.bin", "e.bin",
                             "p1.bin", "p2.bin", "alone.bin", "empty1.bin", "empty2.bin"}) {
      records.push_back(record_of(dir / name));
    }
  }
};

// Samples: two small files (1000 + 500 bytes each) and five big ones (3 x 64 KiB each); whole
// content: the two small ones and the four big ones whose samples agree.
constexpr uint64_t kNeeded = 2 * 1'500 + 5 * 196'608 + 2 * 1'000 + 4 * kBig;

TEST(ExactDuplicates, GroupsIdenticalContentOfDistinctFilesOnly) {
  CopiesTree tree;
  Search search;
  const DuplicateFindings found = search.run(tree.records, config_with());

  // Each 1,000-byte file samples 1,000 + 500 bytes. a-link.bin adds nothing. e.bin is dropped
  // after its samples. Only a, b, c and d.bin are read in full.
  EXPECT_EQ(found.hashed_bytes, kNeeded);
  EXPECT_FALSE(found.stop_reason);
  EXPECT_TRUE(found.issues.empty());
  ASSERT_EQ(found.groups.size(), 2u);

  // Largest reclaimable first; the copy in Documents is kept, the one in Downloads goes last.
  const dm::DuplicateGroup& big = found.groups[0];
  EXPECT_EQ(big.full_hash_sha256, kelvanor::common::digest::sha256_hex(pattern(kBig)));
  EXPECT_EQ(big.id, big.full_hash_sha256.substr(0, 32));
  EXPECT_EQ(big.logical_bytes_each, kBig);
  // The copies' allocated blocks, as their records say.
  EXPECT_EQ(big.reclaimable_allocated_bytes, tree.records[2].allocated_bytes + tree.records[3].allocated_bytes);
  EXPECT_EQ(big.canonical_path, tree.documents.string());
  // The copies that are not kept are listed by score: c.bin (0) before the Downloads copy (−100).
  EXPECT_EQ(big.duplicate_paths, (std::vector<std::string>{tree.plain.string(), tree.downloads.string()}));
  const dm::DuplicateGroup& small = found.groups[1];
  EXPECT_EQ(small.canonical_path, tree.small_a.string()) << "equal scores: the first path is kept";
  EXPECT_EQ(small.duplicate_paths, std::vector<std::string>{tree.small_b.string()});

  // One candidate per copy not kept, in the order made: the smaller size first.
  ASSERT_EQ(found.candidates.size(), 3u);
  EXPECT_EQ(found.candidates[0].path, tree.small_b.string());
  const dm::DiskCandidate& c = found.candidates[1];
  const FileRecord plain_record = record_of(tree.plain);
  EXPECT_EQ(c.path, tree.plain.string());
  EXPECT_EQ(c.id, dm::duplicate_candidate_id(c.path, big.id));
  EXPECT_EQ(c.category, dm::DiskCategory::Duplicate);
  EXPECT_EQ(c.logical_bytes, kBig);
  EXPECT_EQ(c.allocated_bytes, plain_record.allocated_bytes);
  EXPECT_EQ(c.modified_at_unix, plain_record.modified_at_unix);
  EXPECT_EQ(c.age_days, tree.records[3].age_days);
  EXPECT_EQ(c.risk_score, 32);
  EXPECT_EQ(c.confidence_score, 100);
  EXPECT_EQ(c.action_class, dm::ActionClass::Review);
  EXPECT_TRUE(c.recommended);
  EXPECT_FALSE(c.protected_);
  EXPECT_EQ(c.duplicate_group_id, big.id);
  ASSERT_EQ(c.evidence.size(), 1u);
  EXPECT_EQ(c.evidence[0].rule_id, "exact_duplicate_sha256");
  EXPECT_EQ(c.evidence[0].reason, "точная копия; сохранить канонический файл " + tree.documents.string());
  EXPECT_EQ(found.candidates[2].path, tree.downloads.string());
}

// Only distinct files that share a nonzero size are read. Here a and b differ in size, the empty
// pair is skipped, and a2 and a3 are hard links to a, so size 1 has a single distinct file.
TEST(ExactDuplicates, NothingIsReadWithoutASharedSize) {
  TempDir dir;
  std::vector<FileRecord> records = {record_of(dir.write("a", "1")), record_of(dir.write("b", "22")),
                                     record_of(dir.write("zero1", "")), record_of(dir.write("zero2", ""))};
  fs::create_hard_link(dir / "a", dir / "a2");
  fs::create_hard_link(dir / "a", dir / "a3");
  records.push_back(record_of(dir / "a2"));
  records.push_back(record_of(dir / "a3"));
  Search search;
  const DuplicateFindings found = search.run(records, config_with());
  EXPECT_EQ(found.hashed_bytes, 0u);
  EXPECT_TRUE(found.groups.empty() && found.candidates.empty() && found.issues.empty());
  EXPECT_TRUE(search.run({}, config_with()).groups.empty());

  // Below the configured minimum, even identical files are not read.
  dm::AnalysisConfig config = config_with();
  config.duplicate_min_bytes = 3;
  records = {record_of(dir.write("c", "xx")), record_of(dir.write("d", "xx"))};
  EXPECT_EQ(search.run(records, config).hashed_bytes, 0u);
}

// Offsets are 0, size/2 and size − 65,536, dropping repeats and negative values. Each read is
// charged up to 64 KiB or up to the end of the file. For 65,537 bytes that gives offsets 0, 1 and
// 32,768, charged 65,536 + 65,536 + 32,769 even though the reads overlap; for 100 bytes, the
// charge is 100 + 50 = 150.
TEST(ExactDuplicates, SamplesAndTheirCharges) {
  struct Case {
    uint64_t size;
    std::vector<uint64_t> offsets;
    uint64_t planned;
  };
  for (const Case& c : std::vector<Case>{{1, {0}, 1},
                                         {100, {0, 50}, 150},
                                         {65'536, {0, 32'768}, 98'304},
                                         {65'537, {0, 1, 32'768}, 65'536 + 65'536 + 32'769},
                                         {1'048'576, {0, 524'288, 983'040}, 196'608}}) {
    EXPECT_EQ(sample_offsets(c.size), c.offsets) << c.size;
    EXPECT_EQ(planned_sample_bytes(c.size), c.planned) << c.size;
  }
}

// A budget of exactly kNeeded lets the whole search fit. One byte short, a 200,000-byte whole read
// is refused, leaving hashed_bytes at kNeeded − 200,000, while the 1,000-byte group is already
// complete and survives.
TEST(ExactDuplicates, TheHashBudgetIsChargedBeforeEachRead) {
  CopiesTree tree;
  Search exact;
  const DuplicateFindings enough = exact.run(tree.records, config_with(kNeeded));
  EXPECT_FALSE(enough.stop_reason);
  EXPECT_EQ(enough.groups.size(), 2u);

  // One byte less: the last whole read is refused before its file is opened. The small
  // size's group stays; nothing of the interrupted big size is returned, and the stop is
  // not an issue.
  Search short_one;
  const DuplicateFindings stopped = short_one.run(tree.records, config_with(kNeeded - 1));
  EXPECT_EQ(stopped.stop_reason, dm::AnalysisBudgetStopReason::DuplicateHashLimit);
  EXPECT_EQ(stopped.hashed_bytes, kNeeded - kBig);
  ASSERT_EQ(stopped.groups.size(), 1u);
  EXPECT_EQ(stopped.groups[0].canonical_path, tree.small_a.string());
  EXPECT_EQ(stopped.candidates.size(), 1u);
  EXPECT_TRUE(stopped.issues.empty());
}

// A clock made by starting_now(5'000), run against a one-second limit, stops with TimeLimit before
// any read. A cancel is not a budget stop, so that search ends with no stop_reason.
TEST(ExactDuplicates, StopsForTimeAndCancelBeforeReading) {
  CopiesTree tree;
  Search late;
  late.clock = SessionClock::starting_now(5'000);
  dm::AnalysisConfig config = config_with();
  config.resource_budget.max_duration_seconds = 1;
  const DuplicateFindings timed_out = late.run(tree.records, config);
  EXPECT_EQ(timed_out.stop_reason, dm::AnalysisBudgetStopReason::TimeLimit);
  EXPECT_EQ(timed_out.hashed_bytes, 0u);
  EXPECT_TRUE(timed_out.groups.empty());

  Search cancelled;
  cancelled.cancel->store(true);
  const DuplicateFindings none = cancelled.run(tree.records, config_with());
  EXPECT_FALSE(none.stop_reason);
  EXPECT_EQ(none.hashed_bytes, 0u);

  // A cancel while paused ends the wait at once; the pause counts as paused time.
  Search paused;
  paused.pause->store(true);
  // The search starts while paused, and this thread sets cancel 60 ms later. The join comes before
  // the clock is read.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    paused.cancel->store(true);
  });
  const DuplicateFindings after_pause = paused.run(tree.records, config_with());
  canceller.join();
  EXPECT_FALSE(after_pause.stop_reason);
  EXPECT_EQ(after_pause.hashed_bytes, 0u);
  EXPECT_GT(paused.clock.paused, std::chrono::nanoseconds::zero());
}

// q2's modification time changes after its record was taken, so the search reports q2 and leaves
// it out. q1 and q3 still form a group, with q1 kept.
TEST(ExactDuplicates, AFileThatChangedIsReportedAndLeftOut) {
  TempDir dir;
  std::vector<FileRecord> records;
  for (const char* name : {"q1", "q2", "q3"}) records.push_back(record_of(dir.write(name, pattern(1000, 'q'))));
  set_modified(dir / "q2", 1'000'000);
  Search search;
  const DuplicateFindings found = search.run(records, config_with());
  ASSERT_EQ(found.issues.size(), 1u);
  EXPECT_EQ(found.issues[0], (dm::AnalysisIssue{(dir / "q2").string(), "sample_hash_error",
                                                "file changed during duplicate analysis"}));
  ASSERT_EQ(found.groups.size(), 1u);
  EXPECT_EQ(found.groups[0].duplicate_paths, std::vector<std::string>{(dir / "q3").string()});

  // A missing file is the system's error.
  fs::remove(dir / "q3");
  // The records still list q3, so the rerun gets two issues, q2's change and q3's failed open, and
  // q1 is left with no partner.
  const DuplicateFindings gone = search.run(records, config_with());
  ASSERT_EQ(gone.issues.size(), 2u);
  EXPECT_EQ(gone.issues[1].message, "No such file or directory (os error 2)");
  EXPECT_TRUE(gone.groups.empty());
}

TEST(ExactDuplicates, AFileReplacedBeforeItsOpenIsRefusedOnTheHandle) {
  // Needs the fault hooks. At AfterPathCheck the hook renames swap onto r1 once, so the path check
  // passes on the old file but the handle opens a different one, and the search refuses it;
  // without r1, r2 has no partner.
  KELVANOR_REQUIRE_FAULTS();
  namespace files = kelvanor::platform::files;
  TempDir dir;
  std::vector<FileRecord> records = {record_of(dir.write("r1", pattern(1000, 'r'))),
                                     record_of(dir.write("r2", pattern(1000, 'r')))};
  dir.write("swap", pattern(1000, 'r'));
  bool swapped = false;
  kelvanor::faults::set_fault(files::FaultPoint::AfterPathCheck, [&] {
    if (!swapped) fs::rename(dir / "swap", dir / "r1");
    swapped = true;
    return 0;
  });
  Search search;
  const DuplicateFindings found = search.run(records, config_with());
  // Faults are cleared right after the run so that later file opens are unaffected.
  kelvanor::faults::clear_faults();
  ASSERT_EQ(found.issues.size(), 1u);
  EXPECT_EQ(found.issues[0].code, "sample_hash_error");
  EXPECT_EQ(found.issues[0].message, "opened file no longer matches the inventory snapshot");
  EXPECT_TRUE(found.groups.empty());
}

TEST(ExactDuplicates, EqualSamplesDifferentContentMakeNoGroup) {
  TempDir dir;
  std::string other = pattern(kBig);
  other[70'000] ^= 1;
  // Byte 70,000 lies outside every sample of a 200,000-byte file, so the samples agree and both
  // files must be read in full before their hashes tell them apart.
  const std::vector<FileRecord> records = {record_of(dir.write("x", pattern(kBig))), record_of(dir.write("y", other))};
  Search search;
  const DuplicateFindings found = search.run(records, config_with());
  EXPECT_TRUE(found.groups.empty());
  EXPECT_EQ(found.hashed_bytes, 2 * 196'608 + 2 * kBig) << "both were read in full";
}

TEST(ExactDuplicates, TheKeptCopyIsChosenByWhereItLies) {
  struct Case {
    const char* path;
    int score;
  };
  // Scores add up per parent directory: Documents (in any case), Pictures and Desktop give +100;
  // Downloads, .cache, .Trash and Temp give −100; Program Files gives +1000. So
  // Documents/Downloads scores 0 and Program Files/Temp scores 900. The last path component does
  // not count, which is why /home/u/Documents alone scores 0.
  for (const Case& c : std::vector<Case>{{"/home/u/Documents/a", 100},
                                         {"/home/u/DOCUMENTS/a", 100},
                                         {"/home/u/Pictures/x/a", 100},
                                         {"/home/u/Downloads/a", -100},
                                         {"/home/u/Documents/Downloads/a", 0},
                                         {"/home/u/.cache/a", -100},
                                         {"/home/u/.Trash/a", -100},
                                         {"/home/u/Temp/a", -100},
                                         {"/tmp/a", 0},
                                         {"/home/u/Documents", 0},
                                         {"C:\\Users\\u\\Desktop\\a", 100},
                                         {"/x/Program Files/a", 1000},
                                         {"/x/Program Files/Temp/a", 900}}) {
    EXPECT_EQ(canonical_score(c.path), c.score) << c.path;
  }

  // A protected copy wins; a second protected copy is a protected candidate, never
  // recommended.
  TempDir dir;
  const std::string content = pattern(500, 'k');
  std::vector<FileRecord> records;
  // The records come in this order, yet Program Files/a is kept: both Program Files copies score
  // 1000, and the tie goes to the path that sorts first.
  for (const char* name : {"Downloads/k", "Documents/k", "Program Files/b/k", "Program Files/a/k"}) {
    records.push_back(record_of(dir.write(name, content)));
  }
  Search search;
  const DuplicateFindings found = search.run(records, config_with(0, dm::AnalysisGoal::Maximum));
  ASSERT_EQ(found.groups.size(), 1u);
  EXPECT_EQ(found.groups[0].canonical_path, (dir / "Program Files/a/k").string());
  ASSERT_EQ(found.candidates.size(), 3u);
  // Candidates follow score order: the other Program Files copy (1000) first, then Documents
  // (100). The protected one is not recommended even under the Maximum goal.
  const dm::DiskCandidate& second = found.candidates[0];
  EXPECT_EQ(second.path, (dir / "Program Files/b/k").string());
  EXPECT_TRUE(second.protected_);
  EXPECT_EQ(second.action_class, dm::ActionClass::Protected);
  EXPECT_EQ(second.risk_score, 100);
  EXPECT_FALSE(second.recommended);
  EXPECT_EQ(found.candidates[1].path, (dir / "Documents/k").string());
  EXPECT_TRUE(found.candidates[1].recommended);
}

TEST(ExactDuplicates, RecommendationFollowsTheGoal) {
  TempDir dir;
  const std::vector<FileRecord> records = {record_of(dir.write("a", "same")), record_of(dir.write("b", "same"))};
  struct Case {
    dm::AnalysisGoal goal;
    std::vector<dm::DiskCategory> targeted;
    bool recommended;
  };
  using G = dm::AnalysisGoal;
  // Balanced, Maximum, and Targeted with Duplicate among its categories recommend the copy; Safe
  // and ReportOnly do not.
  for (const Case& c : std::vector<Case>{{G::Balanced, {}, true},
                                         {G::Maximum, {}, true},
                                         {G::Targeted, {dm::DiskCategory::Duplicate}, true},
                                         {G::Targeted, {dm::DiskCategory::Cache}, false},
                                         {G::Safe, {}, false},
                                         {G::ReportOnly, {}, false}}) {
    dm::AnalysisConfig config = config_with(0, c.goal);
    config.targeted_categories = c.targeted;
    Search search;
    const DuplicateFindings found = search.run(records, config);
    ASSERT_EQ(found.candidates.size(), 1u);
    EXPECT_EQ(found.candidates[0].recommended, c.recommended) << dm::json_name(c.goal);
  }
}

// Both groups reclaim one copy of 300 bytes, so their order falls back to the group id, ascending.
TEST(ExactDuplicates, GroupsWithEqualReclaimableBytesFollowTheirIds) {
  TempDir dir;
  std::vector<FileRecord> records;
  for (const char* name : {"m1", "m2"}) records.push_back(record_of(dir.write(name, pattern(300, 'm'))));
  for (const char* name : {"n1", "n2"}) records.push_back(record_of(dir.write(name, pattern(300, 'n'))));
  Search search;
  const DuplicateFindings found = search.run(records, config_with());
  ASSERT_EQ(found.groups.size(), 2u);
  EXPECT_LT(found.groups[0].id, found.groups[1].id);
}

}  // namespace
