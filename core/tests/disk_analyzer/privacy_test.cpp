/*
 * Tests `ReportRedactor`, which turns an analysis report into an export with identifying data
 * removed. Paths become numbered aliases in order of first sight, and candidate and group ids
 * become zero-padded counters. Hashes, the session id and times are replaced with fixed values,
 * volume sizes are rounded down to whole GiB, and free text becomes rule-based wording. One
 * redactor keeps its alias table across calls, so progress events and reports redacted by the same
 * instance share numbers. The final test compares the JSON with a golden file and checks that no
 * fixture secret appears in it.
 */
#include "common/json_codec.hpp"
#include "disk_analyzer/privacy.hpp"

#include <gtest/gtest.h>

#include "disk_analyzer/privacy_json.hpp"
#include "disk_analyzer/report_fixtures.hpp"

namespace {

namespace dm = kelvanor::disk_analyzer::models;
namespace json = kelvanor::common::json;
using kelvanor::disk_analyzer::privacy::format_path_alias;
using kelvanor::disk_analyzer::privacy::RedactedAnalysisExport;
using kelvanor::disk_analyzer::privacy::RedactedExportPrivacy;
using kelvanor::disk_analyzer::privacy::ReportRedactor;
using kelvanor::testing::disk_reports::expect_golden;
using kelvanor::testing::disk_reports::fixture_secrets;
using kelvanor::testing::disk_reports::hostile_report;

// Builds the expected 32-character id alias by left-padding n with zeros; for example, 1 becomes
// 31 zeros followed by "1".
std::string id_alias(int n) {
  std::string digits = std::to_string(n);  // the tests stay below 10
  return std::string(32 - digits.size(), '0') + digits;
}

// The redactor appends these four notes, in this order, after the report's own limitations.
const std::vector<std::string> kAppended = {
    "Privacy-export: пути и чувствительные идентификаторы обезличены; отчёт нельзя использовать для очистки",
    "Privacy-export: сведения о ёмкости томов округлены вниз до 1 GiB для снижения fingerprinting",
    "Privacy-export: свободный текст evidence заменён безопасным описанием правила",
    "Privacy-export: идентификатор сессии, время и длительность анализа нормализованы",
};

// Even an empty report gets a fixed schema version and document type, a default privacy block, an
// all-zero session id, epoch times and zero duration. The report's own limitation stays first.
TEST(ReportRedactor, EmptyReportIsNormalisedAndRegistersNothing) {
  dm::AnalysisReport report;
  report.session_id = "real-session";
  report.started_at = "2026-01-01T00:00:00Z";
  report.finished_at = "2026-01-01T00:01:00Z";
  report.duration_ms = 60'000;
  report.limitations = {"own"};
  ReportRedactor redactor;
  const auto out = redactor.redact_report(report);

  EXPECT_EQ(out.schema_version, "1.0");
  EXPECT_EQ(out.document_type, "kelvanor.disk-analysis.redacted");
  EXPECT_EQ(out.privacy, RedactedExportPrivacy{});
  EXPECT_EQ(out.report.session_id, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(out.report.started_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(out.report.finished_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(out.report.duration_ms, 0u);
  std::vector<std::string> limitations = {"own"};
  limitations.insert(limitations.end(), kAppended.begin(), kAppended.end());
  EXPECT_EQ(out.report.limitations, limitations);
  // No counter moved: the first path seen afterwards is still number 1.
  dm::ProgressEvent event;
  event.current_path = "/x";
  EXPECT_EQ(redactor.redact_progress_event(event).current_path, "redacted://path/000001");
}

TEST(ReportRedactor, AliasesFollowTheRegistrationOrderAndKeepLinks) {
  const auto report = hostile_report();
  ReportRedactor redactor;
  const auto r = redactor.redact_report(report).report;

  // Scope paths 1-2, exclusions 3-4, mount points 5-6, top directories (the first is new:
  // 7, Downloads 8), then the group's canonical 9 and copy 10, then the candidates.
  EXPECT_EQ(r.config.paths, (std::vector<std::string>{"redacted://path/000001", "redacted://path/000002"}));
  EXPECT_EQ(r.config.excluded_paths, (std::vector<std::string>{"redacted://path/000003", "redacted://path/000004"}));
  EXPECT_EQ(r.volumes[0].mount_point, "redacted://path/000005");
  EXPECT_EQ(r.volumes[1].mount_point, "redacted://path/000006");
  EXPECT_EQ(r.top_directories[1].path, "redacted://path/000008");
  EXPECT_EQ(r.duplicate_groups[0].canonical_path, "redacted://path/000009");
  EXPECT_EQ(r.duplicate_groups[0].duplicate_paths, std::vector<std::string>{"redacted://path/000010"});
  // Group ids and candidate ids use separate counters, so the group and the first candidate both
  // get alias 1.
  EXPECT_EQ(r.duplicate_groups[0].id, id_alias(1));
  // The full hash becomes 64 zeros, which keeps the length of a SHA-256 hex string.
  EXPECT_EQ(r.duplicate_groups[0].full_hash_sha256, std::string(64, '0'));

  // The duplicate candidate is the group's copy: same path alias, and the group's alias.
  EXPECT_EQ(r.candidates[2].path, "redacted://path/000010");
  // A candidate's group reference is mapped through the same table as the group ids, so the link
  // survives. A candidate without a group stays without one.
  EXPECT_EQ(r.candidates[2].duplicate_group_id, id_alias(1));
  EXPECT_EQ(r.candidates[0].duplicate_group_id, std::nullopt);
  for (size_t i = 0; i < r.candidates.size(); ++i) {
    EXPECT_EQ(r.candidates[i].id, id_alias(static_cast<int>(i) + 1));
    // The modification time is dropped, while age in days and allocated size pass through
    // unchanged.
    EXPECT_EQ(r.candidates[i].modified_at_unix, std::nullopt);
    EXPECT_EQ(r.candidates[i].age_days, report.candidates[i].age_days);
    EXPECT_EQ(r.candidates[i].allocated_bytes, report.candidates[i].allocated_bytes);
  }
  // Evidence keeps its rule id, but the reason is replaced by fixed text naming only that rule.
  EXPECT_EQ(r.candidates[1].evidence[0].rule_id, "installer_package");
  EXPECT_EQ(r.candidates[1].evidence[0].reason,
            "Privacy-export: сработало правило installer_package; подробности файла скрыты");

  // Issues: the path-less one stays path-less, every message is replaced.
  EXPECT_EQ(r.issues[1].path, std::nullopt);
  // Messages are replaced by text that names only the code. The code itself is copied verbatim,
  // including unusual characters such as angle brackets.
  EXPECT_EQ(r.issues[1].message, "Подробности системной ошибки скрыты privacy-export (code=walk_error)");
  EXPECT_EQ(r.issues[2].code, "custom<code>");
  EXPECT_EQ(r.issues[2].message, "Подробности системной ошибки скрыты privacy-export (code=custom<code>)");

  // What is not identifying stays as it was.
  EXPECT_EQ(r.stats, report.stats);
  EXPECT_EQ(r.category_bytes, report.category_bytes);
  EXPECT_EQ(r.rule_set, report.rule_set);
  EXPECT_EQ(r.budget_stop_reason, report.budget_stop_reason);
  EXPECT_EQ(r.config.targeted_categories, report.config.targeted_categories);
  EXPECT_EQ(r.volumes[0].file_system, "NTFS");
}

// Aliases are keyed by the exact path string, so paths differing only in case get separate
// numbers. Later occurrences in top directories, candidates and issues reuse the alias assigned at
// first sight.
TEST(ReportRedactor, OnePathOneAliasAndLetterCaseMatters) {
  dm::AnalysisReport report;
  report.config.paths = {"C:\\Data", "c:\\data"};
  report.top_directories = {{"c:\\data", 1, 1}, {"C:\\Data", 1, 1}};
  auto c = hostile_report().candidates[0];
  c.path = "C:\\Data";
  c.duplicate_group_id = "not-a-listed-group";
  report.candidates = {c};
  report.issues = {{"C:\\Data", "walk_error", "x"}};
  ReportRedactor redactor;
  const auto r = redactor.redact_report(report).report;

  EXPECT_EQ(r.config.paths, (std::vector<std::string>{"redacted://path/000001", "redacted://path/000002"}));
  EXPECT_EQ(r.top_directories[0].path, "redacted://path/000002");
  EXPECT_EQ(r.top_directories[1].path, "redacted://path/000001");
  EXPECT_EQ(r.candidates[0].path, "redacted://path/000001");
  EXPECT_EQ(r.issues[0].path, "redacted://path/000001");
  // A group id that names no listed group still gets an alias of its own.
  EXPECT_EQ(r.candidates[0].duplicate_group_id, id_alias(1));
}

TEST(ReportRedactor, VolumeSizesRoundDownToWholeGiB) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  constexpr uint64_t MiB = uint64_t{1} << 20;
  dm::AnalysisReport report;
  report.volumes = {
      {"A", "NTFS", 500 * GiB + 700 * MiB, GiB + 10, 1, 1, 2, 3, 4},
      {"B", "", GiB - 1, GiB - 1, 0, 0, 0, 0, 0},
      {"C", "", 2 * GiB, 3 * GiB + 5, 0, 0, 0, 0, 0},
  };
  const auto volumes = ReportRedactor().redact_report(report).report.volumes;

  // 500 GiB + 700 MiB rounds down to 500 GiB (536870912000). GiB + 10 rounds down to 1 GiB. Used
  // then equals rounded total minus rounded available: 499 GiB, or 535797170176. Reclaimable bytes
  // are not rounded.
  EXPECT_EQ(volumes[0].total_bytes, 536'870'912'000u);
  EXPECT_EQ(volumes[0].available_bytes, 1'073'741'824u);
  EXPECT_EQ(volumes[0].used_bytes, 535'797'170'176u);
  EXPECT_EQ(volumes[0].potential_reclaimable_bytes, 4u);
  // A size just under 1 GiB rounds down to 0, so both fields and the used value become zero.
  EXPECT_EQ(volumes[1].total_bytes, 0u);
  EXPECT_EQ(volumes[1].used_bytes, 0u);
  EXPECT_EQ(volumes[2].available_bytes, 3 * GiB);
  EXPECT_EQ(volumes[2].used_bytes, 0u);  // rounded available above rounded total
}

// The event name and session id are replaced, while sequence and elapsed time are kept. The path
// shares the redactor's counter, so the candidate path seen here becomes 1 and the report's first
// scope path moves to 2.
TEST(ReportRedactor, ProgressPathsAreNumberedFirstAndKeptInTheReport) {
  auto report = hostile_report();
  ReportRedactor redactor;
  dm::ProgressEvent event;
  event.session_id = report.session_id;
  event.sequence = 7;
  event.elapsed_ms = 1234;
  event.current_path = report.candidates[0].path;
  const auto redacted = redactor.redact_progress_event(event);

  EXPECT_EQ(redacted.event, "disk_analysis_progress_redacted");
  EXPECT_EQ(redacted.session_id, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(redacted.current_path, "redacted://path/000001");
  EXPECT_EQ(redacted.sequence, 7u);
  EXPECT_EQ(redacted.elapsed_ms, 1234u);
  // An absent path stays absent and consumes no alias number.
  event.current_path.reset();
  EXPECT_EQ(redactor.redact_progress_event(event).current_path, std::nullopt);

  const auto r = redactor.redact_report(report).report;
  EXPECT_EQ(r.config.paths[0], "redacted://path/000002");
  EXPECT_EQ(r.candidates[0].path, "redacted://path/000001");
}

// The second call finds every path already registered by the first, so both exports are equal. The
// input report is left unchanged.
TEST(ReportRedactor, RedactingTwiceGivesTheSameExportAndLeavesTheReport) {
  const auto report = hostile_report();
  ReportRedactor redactor;
  const auto first = redactor.redact_report(report);
  const auto second = redactor.redact_report(report);
  EXPECT_EQ(first, second);
  EXPECT_EQ(report, hostile_report());
}

// Six digits is only the minimum padding; larger numbers widen the alias rather than being cut.
TEST(ReportRedactor, PathAliasWidthIsAMinimum) {
  EXPECT_EQ(format_path_alias(1), "redacted://path/000001");
  EXPECT_EQ(format_path_alias(999'999), "redacted://path/999999");
  EXPECT_EQ(format_path_alias(1'000'000), "redacted://path/1000000");
}

TEST(RedactedExportJson, MatchesTheGoldenFileAndHoldsNoSecret) {
  const auto exported = ReportRedactor().redact_report(hostile_report());
  const auto pretty = json::to_pretty(exported);
  ASSERT_TRUE(pretty.has_value());
  // The pretty text plus a trailing newline must match the golden file byte for byte, and no
  // fixture secret may appear anywhere in it.
  expect_golden("export.json", *pretty + "\n");
  for (const auto& secret : fixture_secrets()) {
    EXPECT_EQ(pretty->find(secret), std::string::npos) << secret;
  }

  // The generic form sorts keys; reading the text back gives the same export.
  const auto tree = json::to_tree(exported);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->begin().key(), "document_type");
  EXPECT_EQ(json::from_text<RedactedAnalysisExport>(*pretty).value(), exported);
  // Reading refuses unknown fields and bare scalars. `message()` gives the text without the line
  // and column suffix that `to_string()` adds in the open-file test.
  const auto unknown = json::from_text<RedactedExportPrivacy>(R"({"path_policy":"x","extra":1})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message().starts_with("unknown field `extra`"));
  const auto scalar = json::from_text<RedactedAnalysisExport>("3");
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().message(), "invalid type: integer `3`, expected struct RedactedAnalysisExport");
}

}  // namespace
