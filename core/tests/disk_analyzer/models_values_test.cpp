// The plain records: command-line words, display names, defaults, equality and candidate
// identifiers.
#include "disk_analyzer/models.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/digest.hpp"

namespace {

using namespace kelvanor::disk_analyzer::models;

// Pairs an input word with its expected parse result; an empty optional means the parser must
// refuse the word.
template <class E>
struct WordCase {
  std::string_view word;
  std::optional<E> expected;
};

// Parsing folds ASCII case (FAST, Normal and DEEP are accepted), but Cyrillic words match only in
// exact lowercase. There is no trimming or prefix matching, so padded words, "q" and "quicker" all
// fail.
TEST(ModelWords, DepthFoldsAsciiOnlyAndComparesWholeWords) {
  const WordCase<AnalysisDepth> cases[] = {
      {"FAST", AnalysisDepth::Quick},     {"Quick", AnalysisDepth::Quick},      {"быстрый", AnalysisDepth::Quick},
      {"Normal", AnalysisDepth::Standard}, {"стандартный", AnalysisDepth::Standard},
      {"DEEP", AnalysisDepth::Full},      {"полный", AnalysisDepth::Full},
      {"", std::nullopt},                 {" quick", std::nullopt},             {"quick ", std::nullopt},
      {"Быстрый", std::nullopt},          {"q", std::nullopt},                  {"quicker", std::nullopt},
  };
  // Each failure message names its word, so one bad case identifies itself inside the loop.
  for (const auto& c : cases) EXPECT_EQ(parse_analysis_depth(c.word), c.expected) << c.word;
}

// "report_only" is accepted but "report-only" and the display form "ReportOnly" are refused, so
// display names cannot be read back through the parser. Capitalised Cyrillic fails here as it does
// for depth.
TEST(ModelWords, GoalAcceptsItsAliases) {
  const WordCase<AnalysisGoal> cases[] = {
      {"AUDIT", AnalysisGoal::ReportOnly},     {"report", AnalysisGoal::ReportOnly},
      {"report_only", AnalysisGoal::ReportOnly}, {"безопасный", AnalysisGoal::Safe},
      {"Max", AnalysisGoal::Maximum},          {"aggressive", AnalysisGoal::Maximum},
      {"максимальный", AnalysisGoal::Maximum}, {"target", AnalysisGoal::Targeted},
      {"точечный", AnalysisGoal::Targeted},    {"оптимальный", AnalysisGoal::Balanced},
      {"report-only", std::nullopt},           {"ReportOnly", std::nullopt},
      {"Оптимальный", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_analysis_goal(c.word), c.expected) << c.word;
}

// Relies on `kDiskCategoryNames` being indexed by enum value: the name at index i must parse to
// the enumerator whose value is i, so reordering either the array or the enum breaks this.
TEST(ModelWords, CategoryAcceptsEveryJsonNameAndItsFurtherWords) {
  for (size_t i = 0; i < kDiskCategoryNames.size(); ++i) {
    EXPECT_EQ(parse_disk_category(kDiskCategoryNames[i]), static_cast<DiskCategory>(i)) << kDiskCategoryNames[i];
  }
  // Folding applies to whole JSON names too ("Developer_Artifact"). Hyphenated forms, plurals,
  // padded words and a Cyrillic word are refused.
  const WordCase<DiskCategory> cases[] = {
      {"CACHE", DiskCategory::Cache},
      {"Temp", DiskCategory::Temporary},
      {"dev", DiskCategory::DeveloperArtifact},
      {"DEV", DiskCategory::DeveloperArtifact},
      {"Developer_Artifact", DiskCategory::DeveloperArtifact},
      {"old", DiskCategory::OldFile},
      {"leftovers", DiskCategory::AppLeftover},
      {"system", DiskCategory::SystemManaged},
      {"", std::nullopt},
      {" cache", std::nullopt},
      {"cache ", std::nullopt},
      {"crash-report", std::nullopt},
      {"large-file", std::nullopt},
      {"caches", std::nullopt},
      {"кэш", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_disk_category(c.word), c.expected) << c.word;
}

// Display names and JSON names differ in case and separators. The EXPECT_LT lines pin the enum
// declaration order that comparisons rely on.
TEST(ModelWords, DisplayNamesAreNotJsonNames) {
  EXPECT_EQ(display_name(AnalysisGoal::ReportOnly), "ReportOnly");
  EXPECT_EQ(json_name(AnalysisGoal::ReportOnly), "report_only");
  EXPECT_EQ(display_name(AnalysisDepth::Full), "Full");
  EXPECT_EQ(display_name(AnalysisStatus::Failed), "Failed");
  EXPECT_EQ(json_name(AnalysisStatus::Partial), "partial");
  EXPECT_EQ(json_name(AnalysisBudgetStopReason::DuplicateHashLimit), "duplicate_hash_limit");
  EXPECT_EQ(json_name(AnalysisPhase::Cancelled), "cancelled");
  EXPECT_EQ(json_name(ActionClass::AdvancedReview), "advanced_review");
  EXPECT_LT(ActionClass::Review, ActionClass::AdvancedReview);
  EXPECT_LT(AnalysisDepth::Quick, AnalysisDepth::Full);
}

// Equality compares members exactly as stored. The order of targeted categories and the letter
// case of paths are not normalised, so either one makes two configs unequal.
TEST(ModelValues, EqualityIsExact) {
  const AnalysisConfig base = [] {
    AnalysisConfig c = AnalysisConfig::default_config();
    c.paths = {"C:\\Users\\a"};
    c.targeted_categories = {DiskCategory::Cache, DiskCategory::Log};
    return c;
  }();
  EXPECT_EQ(base, base);

  AnalysisConfig reordered = base;
  reordered.targeted_categories = {DiskCategory::Log, DiskCategory::Cache};
  EXPECT_NE(base, reordered);

  AnalysisConfig path_case = base;
  path_case.paths = {"C:\\users\\a"};
  EXPECT_NE(base, path_case);

  // Only `max_files` changes here, so passing requires the default config's limit to be non-zero;
  // 0 is compared as an ordinary value.
  AnalysisConfig zero_limit = base;
  zero_limit.resource_budget.max_files = 0;
  EXPECT_NE(base, zero_limit);

  // The platform string is compared with case sensitivity. A default-constructed descriptor equals
  // `legacy_unversioned()`, which in turn differs from `current()`.
  RuleSetDescriptor upper = RuleSetDescriptor::current();
  upper.platform = "Windows";
  EXPECT_NE(upper, RuleSetDescriptor::current());
  EXPECT_EQ(RuleSetDescriptor{}, RuleSetDescriptor::legacy_unversioned());
  EXPECT_NE(RuleSetDescriptor::legacy_unversioned(), RuleSetDescriptor::current());
}

// A copy duplicates the nested evidence vector and the category map. Editing the copy leaves the
// original intact, and report inequality detects the nested change.
TEST(ModelValues, CopiesOfAReportShareNothing) {
  AnalysisReport report;
  DiskCandidate candidate;
  candidate.id = "a";
  candidate.evidence = {{"r", "x"}};
  report.candidates.push_back(candidate);
  report.category_bytes["cache"] = 5;
  AnalysisReport copy = report;
  copy.candidates[0].evidence[0].reason = "changed";
  copy.category_bytes["cache"] = 6;
  EXPECT_EQ(report.candidates[0].evidence[0].reason, "x");
  EXPECT_EQ(report.category_bytes.at("cache"), 5u);
  EXPECT_NE(report, copy);
}

// The identifier is recomputed here from its definition, byte layout included, so a change
// of field order, width or endianness shows.
TEST(ModelValues, CandidateIdentifiersFollowTheirByteLayout) {
  // The expected id is built by hand: the path bytes, then the two eight-byte fields, hashed with
  // SHA-256 and cut to the first 32 hex characters.
  const std::string path = "C:\\Temp\\a.tmp";
  std::string message = path;
  message += std::string("\x10\x00\x00\x00\x00\x00\x00\x00", 8);  // size 16
  message += std::string("\x00\x5e\xd0\xb2\x00\x00\x00\x00", 8);  // 3000000000 s
  const std::string expected = kelvanor::common::digest::sha256_hex(message).substr(0, 32);
  EXPECT_EQ(candidate_id(path, 16, 3'000'000'000ull), expected);

  // A missing time is written as eight zero bytes. As a result, a timestamp of 0 gives the same id
  // as no timestamp, which the next check asserts.
  std::string no_time = path + std::string("\x10\0\0\0\0\0\0\0", 8) + std::string(8, '\0');
  EXPECT_EQ(candidate_id(path, 16, std::nullopt), kelvanor::common::digest::sha256_hex(no_time).substr(0, 32));
  EXPECT_EQ(candidate_id(path, 16, 0), candidate_id(path, 16, std::nullopt));

  // Duplicate ids hash the path immediately followed by the group string, with no separator or
  // length prefix between them.
  const std::string group(32, 'a');
  EXPECT_EQ(duplicate_candidate_id(path, group), kelvanor::common::digest::sha256_hex(path + group).substr(0, 32));
}

}  // namespace
