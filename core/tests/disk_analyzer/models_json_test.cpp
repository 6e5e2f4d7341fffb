// The written forms of the disk analysis records: exact compact and pretty text, the
// generic value's key order, the streamed and hashed forms, and round trips.
#include "common/json_codec.hpp"
#include "disk_analyzer/models_json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "disk_analyzer/models_fixtures.hpp"
#include "support/test_support.hpp"

namespace {

namespace json = kelvanor::common::json;
using namespace kelvanor::disk_analyzer::models;
using kelvanor::testing::disk::sample_candidate;
using kelvanor::testing::disk::sample_event;
using kelvanor::testing::disk::sample_report;

// Returns the compact text, or an empty string after recording the failure, so a failed write
// shows up as a failed comparison rather than a crash.
template <class T>
std::string compact(const T& v) {
  auto text = json::to_compact(v);
  EXPECT_TRUE(text) << text.error().to_string();
  return text.value_or("");
}

// Same as compact, for the indented text.
template <class T>
std::string pretty(const T& v) {
  auto text = json::to_pretty(v);
  EXPECT_TRUE(text) << text.error().to_string();
  return text.value_or("");
}

// Dumps the generic tree of a value. As the tests below show, its object keys come out sorted,
// unlike the declared order of the compact and pretty text.
template <class T>
std::string value_text(const T& v) {
  auto tree = json::to_tree(v);
  EXPECT_TRUE(tree) << tree.error().to_string();
  return tree ? json::dump(*tree) : "";
}

// The exact compact text of the default configuration: members in declared order, and the three
// budget limits written as null rather than left out.
constexpr std::string_view kDefaultConfig =
    R"({"schema_version":"1.5","depth":"standard","goal":"balanced","paths":[],"excluded_paths":[],)"
    R"("stay_on_filesystem":true,"include_hidden":true,"min_temp_age_days":2,"min_log_age_days":14,)"
    R"("old_file_age_days":365,"large_file_bytes":1073741824,"duplicate_min_bytes":1048576,)"
    R"("progress_interval_entries":250,"top_directories_limit":20,"targeted_categories":[],)"
    R"("resource_budget":{"max_files":null,"max_duration_seconds":null,"max_duplicate_hash_bytes":null}})";

TEST(ModelJson, DefaultConfigurationWritesItsExactText) {
  EXPECT_EQ(compact(AnalysisConfig::default_config()), kDefaultConfig);
  // Reading that text back gives the same default configuration.
  EXPECT_EQ(json::from_text<AnalysisConfig>(kDefaultConfig), AnalysisConfig::default_config());

  AnalysisConfig c;
  c.paths = {"/home"};
  c.targeted_categories = {DiskCategory::CrashReport};
  // A zero file limit is written as 0, not null, next to the two absent limits.
  c.resource_budget.max_files = 0;
  // Pretty layout: a two-space indent per level, one array element per line, an empty array kept
  // as [] on one line, and no line break after the closing brace.
  EXPECT_EQ(pretty(c),
            "{\n"
            "  \"schema_version\": \"1.5\",\n"
            "  \"depth\": \"standard\",\n"
            "  \"goal\": \"balanced\",\n"
            "  \"paths\": [\n"
            "    \"/home\"\n"
            "  ],\n"
            "  \"excluded_paths\": [],\n"
            "  \"stay_on_filesystem\": true,\n"
            "  \"include_hidden\": true,\n"
            "  \"min_temp_age_days\": 2,\n"
            "  \"min_log_age_days\": 14,\n"
            "  \"old_file_age_days\": 365,\n"
            "  \"large_file_bytes\": 1073741824,\n"
            "  \"duplicate_min_bytes\": 1048576,\n"
            "  \"progress_interval_entries\": 250,\n"
            "  \"top_directories_limit\": 20,\n"
            "  \"targeted_categories\": [\n"
            "    \"crash_report\"\n"
            "  ],\n"
            "  \"resource_budget\": {\n"
            "    \"max_files\": 0,\n"
            "    \"max_duration_seconds\": null,\n"
            "    \"max_duplicate_hash_bytes\": null\n"
            "  }\n"
            "}");
  // As a generic value the budget's keys come out sorted.
  EXPECT_NE(value_text(c).find(R"("resource_budget":{"max_duplicate_hash_bytes":null,"max_duration_seconds":null,)"
                               R"("max_files":0})"),
            std::string::npos);
}

TEST(ModelJson, CandidateTextEscapesOnlyWhatJsonRequires) {
  // With the optional values reset, they are written as null. protected_ is written under the key
  // "protected".
  DiskCandidate c = sample_candidate();
  c.modified_at_unix.reset();
  c.age_days.reset();
  c.duplicate_group_id.reset();
  c.evidence.clear();
  c.protected_ = true;
  // Only the quotes, the backslashes and the tab are escaped; the Cyrillic letters stay as raw
  // UTF-8.
  EXPECT_EQ(compact(c),
            R"({"id":"0123456789abcdef0123456789abcdef","path":"C:\\Users\\Анна\\AppData\\Local\\Temp\\\"quoted\"\tname.tmp",)"
            R"("category":"temporary","logical_bytes":4096,"allocated_bytes":8192,"modified_at_unix":null,"age_days":null,)"
            R"("risk_score":10,"confidence_score":95,"action_class":"auto_safe","recommended":true,"protected":true,)"
            R"("duplicate_group_id":null,"evidence":[]})");
  EXPECT_NE(pretty(c).find("\"evidence\": []"), std::string::npos);
  // The compact text reads back to an equal candidate.
  EXPECT_EQ(json::from_text<DiskCandidate>(compact(c)), c);

  const std::string value = value_text(sample_candidate());
  // rfind from position 0 checks a prefix: the generic value begins with the alphabetically first
  // keys.
  EXPECT_EQ(value.rfind(R"({"action_class":"auto_safe","age_days":400,"allocated_bytes":8192,"category":"temporary",)", 0),
            0u)
      << value;
  // Evidence entries become objects whose keys are sorted too, so reason comes before rule_id.
  EXPECT_NE(value.find(R"("evidence":[{"reason":)"), std::string::npos);
  EXPECT_TRUE(value.ends_with(R"(,"recommended":true,"risk_score":10})")) << value;
}

TEST(ModelJson, IssuesAndVolumesWriteEveryMember) {
  const AnalysisIssue issue{std::nullopt, "walk_error", "\x01"};
  EXPECT_EQ(compact(issue), R"({"path":null,"code":"walk_error","message":"\u0001"})");
  // The generic form holds the same three members, with path moved last by the sorting.
  EXPECT_EQ(value_text(issue), R"({"code":"walk_error","message":"\u0001","path":null})");

  // The last three counts are absent and read as 0; writing the volume back adds them explicitly.
  const auto volume = json::from_text<DiskVolumeSummary>(
      R"({"mount_point":"/mnt/диск","file_system":"ext4","total_bytes":9,"available_bytes":4,"used_bytes":5,"scope_root_count":1})");
  ASSERT_TRUE(volume) << volume.error().to_string();
  EXPECT_EQ(compact(*volume),
            R"({"mount_point":"/mnt/диск","file_system":"ext4","total_bytes":9,"available_bytes":4,"used_bytes":5,)"
            R"("scope_root_count":1,"candidate_count":0,"recommended_count":0,"potential_reclaimable_bytes":0})");
}

TEST(ModelJson, PrettyReportReadsBackToTheSameCompactBytes) {
  const AnalysisReport report = sample_report();
  const std::string first = compact(report);
  const std::string page = pretty(report);
  EXPECT_EQ(page.back(), '}');  // no line break after the document
  // The category map is written with sorted keys in the pretty text as well.
  EXPECT_NE(page.find("\n  \"category_bytes\": {\n    \"cache\": 0,\n    \"log\": 1,\n    \"temporary\": 8192\n  },"),
            std::string::npos);

  const auto read = json::from_text<AnalysisReport>(page);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, report);
  // Reading the pretty page and writing compact text again must reproduce the first compact bytes
  // exactly.
  EXPECT_EQ(compact(*read), first);

  const std::string value = value_text(report);
  // budget_stop_reason sorts first among the report's keys, and candidates comes next.
  EXPECT_EQ(value.rfind(R"({"budget_stop_reason":"time_limit","candidates":[)", 0), 0u);
  // The current rule set's fixed id, version and platform appear, sorted, in the generic value.
  EXPECT_NE(value.find(R"("rule_set":{"id":"kelvanor.disk-analysis","platform":"windows","version":"2026.08.1"})"),
            std::string::npos);
  EXPECT_NE(value.find(R"("top_directories":[{"allocated_bytes":8192,"path":)"), std::string::npos);
  EXPECT_NE(value.rfind(R"(,"volumes":[{"available_bytes":400,)"), std::string::npos);
  EXPECT_EQ(value.back(), '}');

  AnalysisReport empty_map = report;
  empty_map.category_bytes.clear();
  empty_map.budget_stop_reason.reset();
  // An absent stop reason is written as null and an empty map as {}, and the pretty text keeps {}
  // on one line.
  EXPECT_NE(compact(empty_map).find(R"("budget_stop_reason":null,)"), std::string::npos);
  EXPECT_NE(compact(empty_map).find(R"("category_bytes":{},)"), std::string::npos);
  EXPECT_NE(pretty(empty_map).find("\"category_bytes\": {},\n"), std::string::npos);
}

TEST(ModelJson, AbsentOptionalMembersReadToTheirDefaults) {
  AnalysisReport report = sample_report();
  auto tree = json::to_tree<AnalysisReport, nlohmann::ordered_json>(report);
  ASSERT_TRUE(tree);
  // Removes the report members that may be absent; further down, nested optional members are
  // removed or set to null.
  for (const char* key : {"rule_set", "volumes", "top_directories", "top_directories_total_count", "budget_stop_reason"}) {
    tree->erase(key);
  }
  (*tree)["config"].erase("excluded_paths");
  (*tree)["config"].erase("top_directories_limit");
  (*tree)["config"].erase("resource_budget");
  (*tree)["candidates"][0].erase("modified_at_unix");
  (*tree)["candidates"][0]["age_days"] = nullptr;
  (*tree)["issues"][1].erase("path");
  const std::string text = json::dump(*tree);

  // The values absent members read to: the legacy unversioned rule set, empty lists, a zero count,
  // a limit of 20 and the empty budget.
  AnalysisReport expected = report;
  expected.rule_set = RuleSetDescriptor::legacy_unversioned();
  expected.volumes.clear();
  expected.top_directories.clear();
  expected.top_directories_total_count = 0;
  expected.budget_stop_reason.reset();
  expected.config.excluded_paths.clear();
  expected.config.top_directories_limit = 20;
  expected.config.resource_budget = {};
  expected.candidates[0].modified_at_unix.reset();
  expected.candidates[0].age_days.reset();
  expected.issues[1].path.reset();

  const auto direct = json::from_text<AnalysisReport>(text);
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(*direct, expected);
  // The tree path must give the same defaults as the text path.
  const auto buffered = json::from_tree<AnalysisReport>(*tree);
  ASSERT_TRUE(buffered) << buffered.error().to_string();
  EXPECT_EQ(*buffered, expected);
  // Written again, the legacy rule set and every defaulted member are present.
  EXPECT_NE(compact(*direct).find(R"("rule_set":{"id":"legacy.unversioned","version":"0","platform":"unknown"})"),
            std::string::npos);
  EXPECT_NE(compact(*direct).find(R"("volumes":[],"top_directories":[],"top_directories_total_count":0,)"),
            std::string::npos);
}

TEST(ModelJson, StreamedAndHashedFormsAreTheCompactBytes) {
  AnalysisReport report = sample_report();
  // Enough candidates that the writer hands its output over in several pieces.
  for (int i = 0; i < 2000; ++i) report.candidates.push_back(sample_candidate());
  const std::string text = compact(report);
  // At least three times 64 KiB (196608 bytes), so the text cannot reach the sink as a single
  // small piece.
  ASSERT_GT(text.size(), 3u * 64 * 1024);

  // The hashing sink must see the same bytes: its byte count equals the text size, and its hex
  // digest equals the digest of the text.
  json::Sha256Sink hash;
  ASSERT_TRUE(json::write(hash, report));
  EXPECT_EQ(hash.size(), text.size());
  EXPECT_EQ(hash.finish_hex(), kelvanor::common::digest::sha256_hex(text));

  // The sink receives the document in bounded pieces, never the whole text at once.
  struct Pieces final : json::Sink {
    std::string joined;
    size_t largest = 0;
    size_t count = 0;
    // Keeps every piece, counts the calls and records the largest piece seen.
    std::expected<void, kelvanor::common::error::IoError> write(std::string_view bytes) override {
      joined.append(bytes);
      largest = std::max(largest, bytes.size());
      ++count;
      return {};
    }
  } pieces;
  ASSERT_TRUE(json::write(pieces, report));
  EXPECT_EQ(pieces.joined, text);
  // More than two pieces, each under half the document.
  EXPECT_GT(pieces.count, 2u);
  EXPECT_LT(pieces.largest, text.size() / 2);

  kelvanor::testing::TempDir dir;
  const auto path = dir / "report.json";
  // O_EXCL creates the file only if it is new, and mode 0600 limits access to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  json::FdSink file(fd);
  // Pretty text written straight to the descriptor must match the pretty string byte for byte.
  ASSERT_TRUE(json::write(file, report, {json::Style::Pretty}));
  ::close(fd);
  EXPECT_EQ(kelvanor::testing::read_file(path), pretty(report));
}

TEST(ModelJson, ProgressEventCompactText) {
  // A default event with only the session and sequence set: fixed schema version and event name,
  // the preparing phase, a null path and zero counters.
  ProgressEvent first;
  first.session_id = "s";
  first.sequence = 1;
  EXPECT_EQ(compact(first),
            R"({"schema_version":"1.5","event":"disk_analysis_progress","session_id":"s","sequence":1,"phase":"preparing",)"
            R"("current_path":null,"files_scanned":0,"directories_scanned":0,"processed_bytes":0,"candidates_found":0,)"
            R"("duplicate_groups_found":0,"potential_reclaimable_bytes":0,"issues":0,"elapsed_ms":0})");
  const ProgressEvent event = sample_event();
  // The sample event survives a round trip through compact text.
  EXPECT_EQ(json::from_text<ProgressEvent>(compact(event)), event);
}

TEST(ModelJson, EnumerationValuesAreTheirJsonNames) {
  // An enumeration on its own is a bare JSON string of its snake_case name, in both the generic
  // and compact forms.
  EXPECT_EQ(value_text(AnalysisStatus::Cancelled), R"("cancelled")");
  EXPECT_EQ(value_text(AnalysisBudgetStopReason::DuplicateHashLimit), R"("duplicate_hash_limit")");
  EXPECT_EQ(compact(AnalysisGoal::ReportOnly), R"("report_only")");
  EXPECT_EQ(compact(RuleSetDescriptor::current()),
            R"({"id":"kelvanor.disk-analysis","version":"2026.08.1","platform":"windows"})");
}

}  // namespace
