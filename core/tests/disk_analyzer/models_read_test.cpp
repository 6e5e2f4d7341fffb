// Strict reading of the disk analysis records: per record, documents that read to exact
// values and documents refused with exact messages, on both reading paths (straight from
// the text, and from a payload already parsed into a tree).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "disk_analyzer/models_fixtures.hpp"
#include "disk_analyzer/models_json.hpp"

namespace {

namespace json = kelvanor::common::json;
using namespace kelvanor::disk_analyzer::models;
using kelvanor::testing::disk::sample_candidate;
using kelvanor::testing::disk::sample_event;
using kelvanor::testing::disk::sample_report;

// The sentinel that ReadCase::buffered defaults to. It means the tree path expects the same
// message as the text path.
constexpr const char* kSame = "=";

// `direct` is the message of reading from text without its position ("" for success),
// `buffered` that of reading from a tree ("=" for the same text).
struct ReadCase {
  std::string doc;
  // Compared with the message only, not its position; the empty string means the read must
  // succeed.
  std::string direct;
  // An explicit "" means the tree read must succeed even where the text read fails, as some
  // enumeration cases need.
  std::string buffered = kSame;
};

// Runs each case on both paths. A failed text read must carry a position. Text that does not parse
// as JSON, such as an unclosed object, is checked only on the text path.
template <class T>
void run(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto direct = json::from_text<T>(c.doc);
    if (c.direct.empty()) {
      EXPECT_TRUE(direct) << direct.error().to_string();
    } else {
      EXPECT_FALSE(direct);
      if (!direct) {
        EXPECT_EQ(direct.error().message(), c.direct);
        EXPECT_TRUE(direct.error().position().has_value());
      }
    }
    // Malformed text never becomes a tree; the enclosing reader reports it.
    const auto tree = json::parse_ordered_tree(c.doc);
    if (!tree) continue;
    // Resolves the sentinel to the text path's expectation.
    const std::string want = c.buffered == kSame ? c.direct : c.buffered;
    const auto buffered = json::from_tree<T>(*tree);
    if (want.empty()) {
      ASSERT_TRUE(buffered) << buffered.error().to_string();
      // When both reads succeed, they must give equal records.
      if (direct) {
        EXPECT_EQ(*buffered, *direct);
      }
    } else {
      EXPECT_FALSE(buffered);
      if (!buffered) {
        // The whole to_string is compared, so a tree error must carry no position text.
        EXPECT_EQ(buffered.error().to_string(), want);
      }
    }
  }
}

// The compact text of a record with one member replaced by raw JSON (added when absent) or
// removed (raw empty). Key order is kept.
template <class T>
std::string edit(const T& value, std::initializer_list<std::pair<const char*, const char*>> changes) {
  // The ordered tree keeps declared order. Assigning a key that is not there appends it at the
  // end, so unknown keys come last in the text.
  auto tree = json::to_tree<T, nlohmann::ordered_json>(value);
  EXPECT_TRUE(tree);
  for (const auto& [key, raw] : changes) {
    if (std::string_view(raw).empty()) {
      tree->erase(key);
    } else {
      (*tree)[key] = *json::parse_ordered_tree(raw);
    }
  }
  return json::dump(*tree);
}

template <class T>
T read_ok(const std::string& doc) {
  // On failure, records the document and the error, then returns a default T so the test can go
  // on.
  auto read = json::from_text<T>(doc);
  EXPECT_TRUE(read) << doc << ": " << read.error().to_string();
  return read.value_or(T{});
}

// The configuration's keys in declared order, as unknown-field messages list them.
const std::string kConfigKeys =
    "one of `schema_version`, `depth`, `goal`, `paths`, `excluded_paths`, `stay_on_filesystem`, `include_hidden`, "
    "`min_temp_age_days`, `min_log_age_days`, `old_file_age_days`, `large_file_bytes`, `duplicate_min_bytes`, "
    "`progress_interval_entries`, `top_directories_limit`, `targeted_categories`, `resource_budget`";

TEST(ModelRead, Configuration) {
  const AnalysisConfig base = AnalysisConfig::default_config();
  // Removing the three defaulted members still reads. For {} the first missing key in declared
  // order, schema_version, is named, and with paths and targeted_categories both gone, paths is
  // named. Keys match exactly, down to case and a trailing space. null is refused even for
  // defaulted members, unlike absence. 2^64 overflows into a floating point value shown as
  // 18446744073709552000.0, and 1e3 is refused even though it is integral.
  run<AnalysisConfig>({
      {edit(base, {{"excluded_paths", ""}, {"top_directories_limit", ""}, {"resource_budget", ""}}), ""},
      {"{}", "missing field `schema_version`"},
      {edit(base, {{"progress_interval_entries", ""}}), "missing field `progress_interval_entries`"},
      {edit(base, {{"paths", ""}, {"targeted_categories", ""}}), "missing field `paths`"},
      {edit(base, {{"Depth", "\"quick\""}}), "unknown field `Depth`, expected " + kConfigKeys},
      {edit(base, {{"depth ", "\"quick\""}}), "unknown field `depth `, expected " + kConfigKeys},
      {edit(base, {{"top_directories_limit", "null"}}), "invalid type: null, expected u64"},
      {edit(base, {{"resource_budget", "null"}}), "invalid type: null, expected struct AnalysisResourceBudget"},
      {edit(base, {{"excluded_paths", "null"}}), "invalid type: null, expected a sequence"},
      {edit(base, {{"include_hidden", "\"true\""}}), "invalid type: string \"true\", expected a boolean"},
      {edit(base, {{"min_log_age_days", "\"14\""}}), "invalid type: string \"14\", expected u64"},
      {edit(base, {{"large_file_bytes", "-1"}}), "invalid value: integer `-1`, expected u64"},
      {edit(base, {{"large_file_bytes", "18446744073709551616"}}),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {edit(base, {{"duplicate_min_bytes", "1e3"}}), "invalid type: floating point `1000.0`, expected u64"},
      {edit(base, {{"paths", "[\"a\",2]"}}), "invalid type: integer `2`, expected a string"},
      {edit(base, {{"resource_budget", "{\"max_files\":1.0}"}}), "invalid type: floating point `1.0`, expected u64"},
      {edit(base, {{"resource_budget", "{\"max_files\":-5}"}}), "invalid value: integer `-5`, expected u64"},
      {edit(base, {{"resource_budget", "{\"files\":1}"}}),
       "unknown field `files`, expected one of `max_files`, `max_duration_seconds`, `max_duplicate_hash_bytes`"},
      {"[]", "invalid length 0, expected struct AnalysisConfig with 16 elements"},
      {"\"config\"", "invalid type: string \"config\", expected struct AnalysisConfig"},
      {"null", "invalid type: null, expected struct AnalysisConfig"},
  });

  // Values are read as given: nothing is validated.
  const auto odd = read_ok<AnalysisConfig>(edit(
      base, {{"schema_version", "\"0.9\""}, {"large_file_bytes", "0"}, {"resource_budget", "{\"max_files\":null}"}}));
  EXPECT_EQ(odd.schema_version, "0.9");
  EXPECT_EQ(odd.large_file_bytes, 0u);
  // A budget holding only max_files as null equals the default budget.
  EXPECT_EQ(odd.resource_budget, AnalysisResourceBudget{});
  const auto limits =
      read_ok<AnalysisConfig>(edit(base, {{"resource_budget", "{\"max_duplicate_hash_bytes\":0,\"max_files\":7}"}}));
  // Budget keys may come in any order and in part; the zero limit is kept, not turned into
  // absence.
  EXPECT_EQ(limits.resource_budget, (AnalysisResourceBudget{7, std::nullopt, 0}));
}

TEST(ModelRead, EnumerationsTakeOnlyTheirJsonNames) {
  const AnalysisConfig base = AnalysisConfig::default_config();
  // Variant names are matched exactly. A one-key map with a null value is accepted as that
  // variant. The paths differ here: {"full":{}} is refused from text but read from the tree, while
  // {} and 2 fail from text with "expected value" and get specific messages from the tree.
  run<AnalysisConfig>({
      {edit(base, {{"depth", "\"Quick\""}}), "unknown variant `Quick`, expected one of `quick`, `standard`, `full`"},
      {edit(base, {{"depth", "\"fast\""}}), "unknown variant `fast`, expected one of `quick`, `standard`, `full`"},
      {edit(base, {{"depth", "{\"full\":null}"}}), ""},
      {edit(base, {{"depth", "{\"full\":{}}"}}), "invalid type: map, expected unit", ""},
      {edit(base, {{"depth", "{}"}}), "expected value", "invalid value: map, expected map with a single key"},
      {edit(base, {{"depth", "2"}}), "expected value", "invalid type: integer `2`, expected string or map"},
      {edit(base, {{"goal", "\"ReportOnly\""}}),
       "unknown variant `ReportOnly`, expected one of `report_only`, `safe`, `balanced`, `maximum`, `targeted`"},
      {edit(base, {{"goal", "\"optimal\""}}),
       "unknown variant `optimal`, expected one of `report_only`, `safe`, `balanced`, `maximum`, `targeted`"},
      {edit(base, {{"targeted_categories", "[\"cache\",{\"trash\":null}]"}}), ""},
      {edit(base, {{"targeted_categories", "[\"temp\"]"}}),
       "unknown variant `temp`, expected one of `cache`, `temporary`, `log`, `crash_report`, `trash`, `installer`, "
       "`download`, `large_file`, `old_file`, `duplicate`, `app_leftover`, `developer_artifact`, `backup`, "
       "`system_managed`"},
  });
  // The map forms read to the named variants, inside a list as well.
  const auto read = read_ok<AnalysisConfig>(
      edit(base, {{"depth", "{\"full\":null}"}, {"targeted_categories", "[\"cache\",{\"trash\":null}]"}}));
  EXPECT_EQ(read.depth, AnalysisDepth::Full);
  EXPECT_EQ(read.targeted_categories, (std::vector{DiskCategory::Cache, DiskCategory::Trash}));

  // Reads a status enumeration on its own, outside any record.
  const auto status = [](const char* word) { return json::from_text<AnalysisStatus>(word); };
  EXPECT_EQ(status("\"partial\""), AnalysisStatus::Partial);
  EXPECT_EQ(status("\"Partial\"").error().message(),
            "unknown variant `Partial`, expected one of `complete`, `partial`, `cancelled`, `failed`");
  EXPECT_EQ(json::from_text<AnalysisBudgetStopReason>("\"Time_limit\"").error().message(),
            "unknown variant `Time_limit`, expected one of `file_limit`, `time_limit`, `duplicate_hash_limit`");
  EXPECT_EQ(json::from_text<ActionClass>("\"Review\"").error().message(),
            "unknown variant `Review`, expected one of `auto_safe`, `review`, `advanced_review`, `protected`");
  EXPECT_EQ(json::from_text<AnalysisPhase>("\"Inventory\"").error().message(),
            "unknown variant `Inventory`, expected one of `preparing`, `inventory`, `classifying`, `duplicates`, "
            "`paused`, `resuming`, `finalizing`, `complete`, `cancelled`");
  EXPECT_EQ(json::from_text<AnalysisPhase>("\"classifying\""), AnalysisPhase::Classifying);
  // Only the start of the long message is checked.
  EXPECT_EQ(json::from_text<DiskCategory>("\"Cache\"").error().message().rfind("unknown variant `Cache`", 0), 0u);
}

TEST(ModelRead, CandidatesAndEvidence) {
  const DiskCandidate base = sample_candidate();
  // Optional members read the same whether absent or null. Scores are limited only by u8: 255 and
  // 150 read, while 256 and -1 are refused. Evidence entries may be objects in any key order or
  // two-element arrays. The positional candidate has 14 elements. Index 7 is risk_score, so null
  // there is refused, and 13 elements fail because evidence at index 13 is required.
  run<DiskCandidate>({
      {edit(base, {{"modified_at_unix", ""}, {"age_days", ""}, {"duplicate_group_id", ""}}), ""},
      {edit(base, {{"modified_at_unix", "null"}, {"age_days", "null"}, {"duplicate_group_id", "null"}}), ""},
      {edit(base, {{"risk_score", "255"}, {"confidence_score", "150"}}), ""},
      {edit(base, {{"risk_score", "256"}}), "invalid value: integer `256`, expected u8"},
      {edit(base, {{"risk_score", "-1"}}), "invalid value: integer `-1`, expected u8"},
      {edit(base, {{"risk_score", "1.5"}}), "invalid type: floating point `1.5`, expected u8"},
      {edit(base, {{"risk_score", "null"}}), "invalid type: null, expected u8"},
      {edit(base, {{"evidence", ""}}), "missing field `evidence`"},
      {edit(base, {{"note", "\"x\""}}),
       "unknown field `note`, expected one of `id`, `path`, `category`, `logical_bytes`, `allocated_bytes`, "
       "`modified_at_unix`, `age_days`, `risk_score`, `confidence_score`, `action_class`, `recommended`, "
       "`protected`, `duplicate_group_id`, `evidence`"},
      {edit(base, {{"evidence", "[{\"rule_id\":\"a\",\"reason\":\"b\",\"weight\":1}]"}}),
       "unknown field `weight`, expected `rule_id` or `reason`"},
      {edit(base, {{"evidence", "[[\"a\",\"b\"],{\"reason\":\"d\",\"rule_id\":\"c\"}]"}}), ""},
      {edit(base, {{"evidence", "[[\"a\"]]"}}), "invalid length 1, expected struct CandidateEvidence with 2 elements"},
      {edit(base, {{"evidence", "[7]"}}), "invalid type: integer `7`, expected struct CandidateEvidence"},
      {edit(base, {{"category", "\"temp\""}}),
       "unknown variant `temp`, expected one of `cache`, `temporary`, `log`, `crash_report`, `trash`, `installer`, "
       "`download`, `large_file`, `old_file`, `duplicate`, `app_leftover`, `developer_artifact`, `backup`, "
       "`system_managed`"},
      {"[\"id\",\"p\",\"cache\",1,2,null,null,3,4,\"review\",true,false,null,[]]", ""},
      {"[\"id\",\"p\",\"cache\",1,2,null,null,null,4,\"review\",true,false,null,[]]", "invalid type: null, expected u8"},
      {"[\"id\",\"p\",\"cache\",1,2,null,null,3,4,\"review\",true,false,null]",
       "invalid length 13, expected struct DiskCandidate with 14 elements"},
      {"true", "invalid type: boolean `true`, expected struct DiskCandidate"},
  });
  // A score over 100 is kept as is, and empty evidence is accepted.
  const auto scores = read_ok<DiskCandidate>(edit(base, {{"risk_score", "101"}, {"evidence", "[]"}}));
  EXPECT_EQ(scores.risk_score, 101);
  EXPECT_TRUE(scores.evidence.empty());
  // In positional form, null at index 5 leaves modified_at_unix absent, while index 6 sets
  // age_days to 9.
  const auto array = read_ok<DiskCandidate>("[\"id\",\"p\",\"log\",1,2,null,9,3,4,\"review\",true,false,null,[]]");
  EXPECT_EQ(array.age_days, 9u);
  EXPECT_FALSE(array.modified_at_unix);
}

TEST(ModelRead, GroupsVolumesIssuesStatsAndFolders) {
  const DuplicateGroup group = sample_report().duplicate_groups[0];
  // An empty hash string and an empty duplicate list both read. The five-element array fails
  // because duplicate_paths, at index 5, is required.
  run<DuplicateGroup>({
      {edit(group, {{"full_hash_sha256", "\"\""}, {"duplicate_paths", "[]"}}), ""},
      {edit(group, {{"duplicate_paths", ""}}), "missing field `duplicate_paths`"},
      {edit(group, {{"size", "1"}}),
       "unknown field `size`, expected one of `id`, `full_hash_sha256`, `logical_bytes_each`, "
       "`reclaimable_allocated_bytes`, `canonical_path`, `duplicate_paths`"},
      {"[\"a\",\"b\",1,2,\"c\"]", "invalid length 5, expected struct DuplicateGroup with 6 elements"},
      {"7", "invalid type: integer `7`, expected struct DuplicateGroup"},
  });

  const DiskVolumeSummary volume = sample_report().volumes[0];
  // The three counts may be absent. Six and eight elements read, with the missing counts
  // defaulted, while five elements fail at scope_root_count. With ten elements the text reader
  // stops at trailing characters, while the tree reader names the length.
  run<DiskVolumeSummary>({
      {edit(volume, {{"candidate_count", ""}, {"recommended_count", ""}, {"potential_reclaimable_bytes", ""}}), ""},
      {edit(volume, {{"candidate_count", "null"}}), "invalid type: null, expected u64"},
      {edit(volume, {{"used_bytes", ""}}), "missing field `used_bytes`"},
      {edit(volume, {{"scope_root_count", ""}}), "missing field `scope_root_count`"},
      {edit(volume, {{"label", "\"x\""}}),
       "unknown field `label`, expected one of `mount_point`, `file_system`, `total_bytes`, `available_bytes`, "
       "`used_bytes`, `scope_root_count`, `candidate_count`, `recommended_count`, `potential_reclaimable_bytes`"},
      {"[\"/\",\"ext4\",1,2,3,4]", ""},
      {"[\"/\",\"ext4\",1,2,3,4,5,6]", ""},
      {"[\"/\",\"ext4\",1,2,3]", "invalid length 5, expected struct DiskVolumeSummary with 9 elements"},
      {"[\"/\",\"ext4\",1,2,3,4,5,6,7,8]", "trailing characters", "invalid length 10, expected 9 elements in sequence"},
  });
  // Seven elements set candidate_count to 5 and default the last two counts to 0.
  EXPECT_EQ(read_ok<DiskVolumeSummary>("[\"/\",\"ext4\",1,2,3,4,5]"),
            (DiskVolumeSummary{"/", "ext4", 1, 2, 3, 4, 5, 0, 0}));

  // path may be absent or null in object form, and null in positional form. Its position still
  // counts, so two elements fail, naming index 2, the required message.
  run<AnalysisIssue>({
      {R"({"code":"c","message":"m"})", ""},
      {R"({"path":null,"code":"c","message":"m"})", ""},
      {R"(["p","c","m"])", ""},
      {R"([null,"c","m"])", ""},
      {R"(["c","m"])", "invalid length 2, expected struct AnalysisIssue with 3 elements"},
      {R"({"Code":"c","message":"m"})", "unknown field `Code`, expected one of `path`, `code`, `message`"},
      {R"({"path":"p","message":"m"})", "missing field `code`"},
  });
  // Object members may come in any order, and an absent path reads as nullopt.
  EXPECT_EQ(read_ok<AnalysisIssue>(R"({"message":"m","code":"c"})"), (AnalysisIssue{std::nullopt, "c", "m"}));

  const AnalysisStats stats = sample_report().stats;
  // Every stats member is required. With two removed, the one earlier in declared order is named.
  run<AnalysisStats>({
      {edit(stats, {{"duplicate_hash_bytes_read", ""}}), "missing field `duplicate_hash_bytes_read`"},
      {edit(stats, {{"candidate_count", ""}, {"duplicate_files", ""}}), "missing field `candidate_count`"},
      {edit(stats, {{"files_scanned", "-2"}}), "invalid value: integer `-2`, expected u64"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13]", "invalid length 13, expected struct AnalysisStats with 14 elements"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14]", ""},
  });

  // Directory summaries accept any key order, and all three members are required.
  run<DirectoryUsageSummary>({
      {R"({"physical_file_count":1,"allocated_bytes":2,"path":"/a"})", ""},
      {R"({"path":"/a","allocated_bytes":2})", "missing field `physical_file_count`"},
      {R"(["/a",2])", "invalid length 2, expected struct DirectoryUsageSummary with 3 elements"},
      {R"({"path":"/a","allocated_bytes":2,"physical_file_count":1,"files":1})",
       "unknown field `files`, expected one of `path`, `allocated_bytes`, `physical_file_count`"},
  });
  // version is required, and a two-element array fails at index 2. The legacy default seen in
  // reports does not apply to the descriptor read on its own.
  run<RuleSetDescriptor>({
      {R"({"id":"a"})", "missing field `version`"},
      {R"(["a","b"])", "invalid length 2, expected struct RuleSetDescriptor with 3 elements"},
      {R"(["a","b","c"])", ""},
  });
}

// The report's keys in declared order, as unknown-field messages list them.
const std::string kReportKeys =
    "one of `schema_version`, `session_id`, `engine_version`, `rule_set`, `platform`, `started_at`, `finished_at`, "
    "`duration_ms`, `status`, `budget_stop_reason`, `config`, `stats`, `volumes`, `top_directories`, "
    "`top_directories_total_count`, `category_bytes`, `duplicate_groups`, `candidates`, `issues`, `limitations`";

TEST(ModelRead, Report) {
  const AnalysisReport base = sample_report();
  // Defaulted members may be removed. null is allowed for the stop reason but refused for the
  // defaulted lists, the rule set and the count. With status and config both missing, status is
  // named first. Category values must be u64, and the member must be a map. The unclosed object
  // forms no tree, so it is checked on the text path only.
  run<AnalysisReport>({
      {edit(base, {{"rule_set", ""}, {"volumes", ""}, {"top_directories", ""}, {"top_directories_total_count", ""}}),
       ""},
      {edit(base, {{"budget_stop_reason", "null"}}), ""},
      {edit(base, {{"limitations", ""}}), "missing field `limitations`"},
      {edit(base, {{"status", ""}, {"config", ""}}), "missing field `status`"},
      {edit(base, {{"volumes", "null"}}), "invalid type: null, expected a sequence"},
      {edit(base, {{"rule_set", "null"}}), "invalid type: null, expected struct RuleSetDescriptor"},
      {edit(base, {{"top_directories_total_count", "null"}}), "invalid type: null, expected u64"},
      {edit(base, {{"notes", "\"x\""}}), "unknown field `notes`, expected " + kReportKeys},
      {edit(base, {{"status", "\"Partial\""}}),
       "unknown variant `Partial`, expected one of `complete`, `partial`, `cancelled`, `failed`"},
      {edit(base, {{"budget_stop_reason", "\"Time_limit\""}}),
       "unknown variant `Time_limit`, expected one of `file_limit`, `time_limit`, `duplicate_hash_limit`"},
      {edit(base, {{"category_bytes", "{\"cache\":-1}"}}), "invalid value: integer `-1`, expected u64"},
      {edit(base, {{"category_bytes", "[]"}}), "invalid type: sequence, expected a map"},
      {edit(base, {{"stats", ""}}), "missing field `stats`"},
      {"{\"schema_version\":\"1.5\"", "EOF while parsing an object"},
  });

  // An absent rule set reads as the legacy descriptor, which differs from the current one.
  // Timestamps are kept as text, unchecked.
  const auto legacy = read_ok<AnalysisReport>(edit(base, {{"rule_set", ""}, {"started_at", "\"yesterday\""}}));
  EXPECT_EQ(legacy.rule_set, RuleSetDescriptor::legacy_unversioned());
  EXPECT_NE(legacy.rule_set, RuleSetDescriptor::current());
  EXPECT_EQ(legacy.started_at, "yesterday");
  const auto reason = read_ok<AnalysisReport>(edit(base, {{"budget_stop_reason", "\"file_limit\""}}));
  EXPECT_EQ(reason.budget_stop_reason, AnalysisBudgetStopReason::FileLimit);

  // A repeated category keeps its later value; keys come out sorted whatever their order.
  const auto bytes = read_ok<AnalysisReport>(edit(base, {{"category_bytes", R"({"z":1,"cache":10,"a":2})"}}));
  EXPECT_EQ(bytes.category_bytes, (std::map<std::string, uint64_t>{{"a", 2}, {"cache", 10}, {"z", 1}}));
  // The second key is renamed in the text after editing, so the document holds "cache" twice.
  // Unlike repeated record fields, the map keeps the later value, 25, on both paths.
  std::string repeated = edit(base, {{"category_bytes", R"({"cache":10,"zz":25})"}});
  repeated.replace(repeated.find("\"zz\""), 4, "\"cache\"");
  EXPECT_EQ(read_ok<AnalysisReport>(repeated).category_bytes, (std::map<std::string, uint64_t>{{"cache", 25}}));
  const auto buffered = json::from_tree<AnalysisReport>(*json::parse_ordered_tree(repeated));
  ASSERT_TRUE(buffered) << buffered.error().to_string();
  EXPECT_EQ(buffered->category_bytes, (std::map<std::string, uint64_t>{{"cache", 25}}));
}

TEST(ModelRead, ProgressEvent) {
  const ProgressEvent base = sample_event();
  // current_path may be absent or null. message_type, the worker line's key, is unknown inside the
  // event itself. Fourteen positions read. With fifteen, the text reader stops at trailing
  // characters and the tree reader names the length.
  run<ProgressEvent>({
      {edit(base, {{"current_path", ""}}), ""},
      {edit(base, {{"current_path", "null"}}), ""},
      {edit(base, {{"issues", ""}}), "missing field `issues`"},
      {edit(base, {{"message_type", "\"progress\""}}),
       "unknown field `message_type`, expected one of `schema_version`, `event`, `session_id`, `sequence`, `phase`, "
       "`current_path`, `files_scanned`, `directories_scanned`, `processed_bytes`, `candidates_found`, "
       "`duplicate_groups_found`, `potential_reclaimable_bytes`, `issues`, `elapsed_ms`"},
      {edit(base, {{"phase", "\"Inventory\""}}),
       "unknown variant `Inventory`, expected one of `preparing`, `inventory`, `classifying`, `duplicates`, "
       "`paused`, `resuming`, `finalizing`, `complete`, `cancelled`"},
      {R"(["1.5","e","s",1,"paused"])", "invalid length 5, expected struct ProgressEvent with 14 elements"},
      {R"(["1.5","e","s",1,"paused",null,1,2,3,4,5,6,7,8])", ""},
      {R"(["1.5","e","s",1,"paused",null,1,2,3,4,5,6,7,8,9])", "trailing characters",
       "invalid length 15, expected 14 elements in sequence"},
  });
  // An absent path reads as empty and is written back as null.
  const auto absent = read_ok<ProgressEvent>(edit(base, {{"current_path", ""}}));
  EXPECT_FALSE(absent.current_path);
  EXPECT_NE(json::to_compact(absent)->find(R"("current_path":null)"), std::string::npos);
}

}  // namespace
