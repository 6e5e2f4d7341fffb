// The analyzer's single steps: configuration checks, merging duplicate candidates, recounting
// the totals, the sort, and whether a stored record still matches its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disk_analyzer/analyzer.hpp"
#include "disk_analyzer/analyzer_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace dm = kelvanor::disk_analyzer::models;
using namespace kelvanor::disk_analyzer;
using kelvanor::testing::TempDir;
using kelvanor::testing::disk::record_of;
using kelvanor::testing::disk::set_modified;

TEST(AnalyzerConfig, ChecksInOrder) {
  TempDir dir;
  fs::create_directory(dir / "inside");
  struct Case {
    std::string name;
    std::function<void(dm::AnalysisConfig&)> change;
    std::optional<std::string> error;
  };
  const std::string too_many = "Configuration error: top_directories_limit must be between 1 and 1000";
  const std::vector<Case> cases = {
      {"Valid", [](auto&) {}, std::nullopt},
      {"Schema", [](auto& c) { c.schema_version = "1.4"; }, "Configuration error: unsupported disk analysis schema version: 1.4"},
      {"SchemaFirst", [](auto& c) { c.schema_version = "1.4"; c.large_file_bytes = 0; },
       "Configuration error: unsupported disk analysis schema version: 1.4"},
      {"LargeFileBytes", [](auto& c) { c.large_file_bytes = 0; }, "Configuration error: large_file_bytes must be greater than zero"},
      {"DuplicateMinBytes", [](auto& c) { c.duplicate_min_bytes = 0; },
       "Configuration error: duplicate_min_bytes must be greater than zero"},
      {"NoRows", [](auto& c) { c.top_directories_limit = 0; }, too_many},
      {"OneRow", [](auto& c) { c.top_directories_limit = 1; }, std::nullopt},
      {"ThousandRows", [](auto& c) { c.top_directories_limit = 1000; }, std::nullopt},
      {"TooManyRows", [](auto& c) { c.top_directories_limit = 1001; }, too_many},
      {"TargetedWithout", [](auto& c) { c.goal = dm::AnalysisGoal::Targeted; },
       "Configuration error: targeted disk analysis requires at least one category"},
      {"TargetedWith", [](auto& c) { c.goal = dm::AnalysisGoal::Targeted; c.targeted_categories = {dm::DiskCategory::Log}; },
       std::nullopt},
      {"SafeWithout", [](auto& c) { c.goal = dm::AnalysisGoal::Safe; }, std::nullopt},
      {"ProgressEveryEntry", [](auto& c) { c.progress_interval_entries = 0; }, std::nullopt},
      {"EmptyScope", [](auto& c) { c.paths.clear(); }, "Configuration error: disk analysis scope is empty; pass --path or configure HOME"},
      {"BadExclusion", [](auto& c) { c.excluded_paths = {"relative"}; },
       "Configuration error: disk analysis exclusion must be absolute: relative"},
      {"GoodExclusion", [&](auto& c) { c.excluded_paths = {(dir / "inside").string()}; }, std::nullopt},
  };
  profiles::Environment nobody;  // no HOME, no USERPROFILE
  nobody.temp_directory = dir / "no-temp";
  for (const Case& c : cases) {
    dm::AnalysisConfig config;
    config.paths = {dir.path().string()};
    c.change(config);
    const auto checked = validate_config(config, nobody);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().display(), *c.error) << c.name;
    }
  }
}

TEST(AnalyzerConfig, ConstructionCompletesTheBudgetFirst) {
  TempDir dir;
  dm::AnalysisConfig config;
  config.depth = dm::AnalysisDepth::Full;
  config.paths = {dir.path().string()};
  config.resource_budget.max_files = 0;
  auto analyzer = DiskAnalyzer::create(config);
  ASSERT_TRUE(analyzer);
  EXPECT_EQ(analyzer->config().resource_budget, (dm::AnalysisResourceBudget{0, 7'200, 107'374'182'400}));

  config.schema_version = "2.0";
  EXPECT_FALSE(DiskAnalyzer::with_cancellation(config, new_flag()));
}

dm::DiskCandidate candidate(std::string path, dm::ActionClass action_class, uint8_t risk, uint8_t confidence,
                            bool recommended, bool is_protected = false) {
  dm::DiskCandidate c;
  c.id = "id:" + path;
  c.path = std::move(path);
  c.category = dm::DiskCategory::Cache;
  c.action_class = action_class;
  c.risk_score = risk;
  c.confidence_score = confidence;
  c.recommended = recommended;
  c.protected_ = is_protected;
  c.evidence = {{"rule", "why"}};
  return c;
}

dm::DiskCandidate duplicate(std::string path, std::string group) {
  dm::DiskCandidate d = candidate(std::move(path), dm::ActionClass::Review, 32, 100, true);
  d.category = dm::DiskCategory::Duplicate;
  d.duplicate_group_id = std::move(group);
  d.evidence = {{"exact_duplicate_sha256", "copy"}};
  return d;
}

TEST(AnalyzerSteps, DuplicateCandidatesMergeIntoTheSamePath) {
  using A = dm::ActionClass;
  std::vector<dm::DiskCandidate> list = {candidate("/safe", A::AutoSafe, 12, 96, true),
                                         candidate("/review", A::Review, 42, 74, false),
                                         candidate("/advanced", A::AdvancedReview, 72, 85, false),
                                         candidate("/protected", A::Protected, 100, 74, false, true)};
  merge_duplicate_candidates(list, {duplicate("/safe", "g1"), duplicate("/review", "g1"), duplicate("/advanced", "g2"),
                                    duplicate("/protected", "g2"), duplicate("/new", "g3"), duplicate("/new", "g4")});
  ASSERT_EQ(list.size(), 5u);

  // An auto_safe or protected candidate keeps its verdict and gains the evidence and group.
  for (const size_t i : {0u, 3u}) {
    EXPECT_NE(list[i].category, dm::DiskCategory::Duplicate) << list[i].path;
    EXPECT_EQ(list[i].evidence.size(), 2u);
    EXPECT_EQ(list[i].evidence[1].rule_id, "exact_duplicate_sha256");
  }
  EXPECT_EQ(list[0].duplicate_group_id, "g1");
  EXPECT_EQ(list[0].risk_score, 12);
  EXPECT_EQ(list[3].action_class, A::Protected);
  EXPECT_FALSE(list[3].recommended);

  // Others become duplicates with the lower risk, the higher confidence and the safer class.
  for (const size_t i : {1u, 2u}) {
    EXPECT_EQ(list[i].category, dm::DiskCategory::Duplicate);
    EXPECT_EQ(list[i].risk_score, 32);
    EXPECT_EQ(list[i].confidence_score, 100);
    EXPECT_EQ(list[i].action_class, A::Review);
    EXPECT_TRUE(list[i].recommended);
    EXPECT_EQ(list[i].evidence.front().rule_id, "rule") << "the candidate's own evidence first";
  }
  // A new path is appended once; a later copy of it merges into it.
  EXPECT_EQ(list[4].path, "/new");
  EXPECT_EQ(list[4].duplicate_group_id, "g4");
  EXPECT_EQ(list[4].evidence.size(), 2u);
}

TEST(AnalyzerSteps, TotalsCountCandidatesButBytesOncePerFile) {
  using A = dm::ActionClass;
  std::vector<dm::DiskCandidate> list = {candidate("/h1", A::Review, 12, 74, true), candidate("/h2", A::Review, 12, 74, true),
                                         candidate("/other", A::Review, 12, 74, false),
                                         candidate("/unrecorded", A::Review, 12, 74, true)};
  list[2].category = dm::DiskCategory::Log;
  for (auto& c : list) c.allocated_bytes = 100;
  FileRecord h1, h2, other;
  h1.path = "/h1";
  h2.path = "/h2";
  other.path = "/other";
  h1.identity = h2.identity = "physical:1";
  other.identity = "physical:2";
  dm::AnalysisStats stats;
  std::map<std::string, uint64_t> bytes = {{"stale", 1}};
  recompute_candidate_totals(stats, bytes, list, std::vector<FileRecord>{h1, h2, other});
  EXPECT_EQ(stats.candidate_count, 4u);
  EXPECT_EQ(stats.candidate_bytes, 300u);
  EXPECT_EQ(stats.recommended_count, 3u);
  EXPECT_EQ(stats.potential_reclaimable_bytes, 200u);
  EXPECT_EQ(bytes, (std::map<std::string, uint64_t>{{"cache", 200}, {"log", 100}}));
}

TEST(AnalyzerSteps, AnIdentityKeyIsCountedOnce) {
  // A physical identity and a text key of one number are two files; 0 is a number like any
  // other; thousands of keys make the set grow without losing one.
  IdentityKeySet set;
  const std::vector<std::pair<IdentityKey, bool>> inserts = {
      {{7, true}, true}, {{7, false}, true}, {{7, true}, false}, {{0, true}, true}, {{0, false}, true}, {{0, true}, false},
  };
  for (const auto& [key, added] : inserts) EXPECT_EQ(set.insert(key), added) << key.value << key.physical;
  for (uint64_t v = 1; v <= 5000; ++v) EXPECT_EQ(set.insert({v << 20, true}), true) << v;
  for (uint64_t v = 1; v <= 5000; ++v) EXPECT_EQ(set.insert({v << 20, true}), false) << v;
  EXPECT_TRUE(set.insert({uint64_t{5001} << 20, true}));
}

TEST(AnalyzerSteps, CandidatesSortLargestFirstThenByPath) {
  using A = dm::ActionClass;
  std::vector<dm::DiskCandidate> list = {candidate("b", A::Review, 0, 0, false), candidate("c", A::Review, 0, 0, false),
                                         candidate("a", A::Review, 0, 0, false), candidate("ab", A::Review, 0, 0, false)};
  list[0].allocated_bytes = 10;
  list[1].allocated_bytes = 30;
  list[2].allocated_bytes = 30;
  list[3].allocated_bytes = 30;
  // The keyed sort orders the same way and carries each candidate's key with it.
  std::vector<dm::DiskCandidate> keyed = list;
  std::vector<IdentityKey> keys;
  for (const auto& c : keyed) keys.push_back({c.path.size() * 100 + c.allocated_bytes, true});
  sort_candidates(list);
  sort_candidates(keyed, keys);
  std::vector<std::string> order;
  for (const auto& c : list) order.push_back(c.path);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "c", "b"}));
  EXPECT_EQ(keyed, list);
  for (size_t i = 0; i < keyed.size(); ++i) EXPECT_EQ(keys[i].value, keyed[i].path.size() * 100 + keyed[i].allocated_bytes);
}

TEST(AnalyzerSteps, AStoredRecordIsCurrentOnlyWhileItsFileIsUnchanged) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool current;
  };
  const std::vector<Case> cases = {
      {"Unchanged", [](const fs::path&) {}, true},
      {"Grown", [](const fs::path& p) { fs::resize_file(p, 11); }, false},
      {"OtherSecond", [](const fs::path& p) { set_modified(p, 1'600'000'001, 5); }, false},
      {"OtherNanosecond", [](const fs::path& p) { set_modified(p, 1'600'000'000, 6); }, false},
      {"Replaced",
       [&](const fs::path& p) {
         const fs::path other = dir.write("replacement", "0123456789");
         set_modified(other, 1'600'000'000, 5);
         fs::rename(other, p);
       },
       false},
      {"Deleted", [](const fs::path& p) { fs::remove(p); }, false},
      {"Folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, false},
      {"Link",
       [&](const fs::path& p) {
         fs::rename(p, dir / "moved");
         fs::create_symlink(dir / "moved", p);
       },
       false},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.write(c.name, "0123456789");
    set_modified(file, 1'600'000'000, 5);
    const FileRecord record = record_of(file);
    c.change(file);
    EXPECT_EQ(checkpoint_record_is_current(record), c.current) << c.name;
  }
}

}  // namespace
