/*
 * Tests the CSV export of candidates: the cell escaping that guards against spreadsheet formulas
 * and handles quoting, the exact header, golden output for a hostile fixture, and the redacted
 * variant. The redacted file is checked against its own golden copy. It is also checked as the
 * plain rendering of the redacted report with only the document type renamed, which keeps the two
 * renderers on one layout.
 */
#include <gtest/gtest.h>

#include "disk_analyzer/report.hpp"
#include "disk_analyzer/report_fixtures.hpp"

namespace {

namespace dm = kelvanor::disk_analyzer::models;
namespace report = kelvanor::disk_analyzer::report;
using kelvanor::disk_analyzer::privacy::ReportRedactor;
using kelvanor::testing::disk_reports::expect_golden;
using kelvanor::testing::disk_reports::fixture_secrets;
using kelvanor::testing::disk_reports::hostile_report;

// The UTF-8 byte-order mark comes first, then one header line ending in a line feed. An empty
// report renders to exactly this.
constexpr std::string_view kHeader =
    "\xEF\xBB\xBF"
    "document_type,cleanup_compatible,session_id,finished_at,status,candidate_id,path,category_id,category,"
    "allocated_bytes,risk_score,action_class_id,action_class,confidence_score,recommended,protected,evidence\n";

// Splits on every line feed without regard to quoting, so a quoted line feed splits one record
// into two lines. Any text after the last line feed is not returned, and the test fails.
std::vector<std::string> lines_of(const std::string& csv) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = csv.find('\n'); at != std::string::npos; at = csv.find('\n', start)) {
    out.push_back(csv.substr(start, at - start));
    start = at + 1;
  }
  EXPECT_EQ(start, csv.size()) << "the text must end with a line feed";
  return out;
}

// A cell whose first character after leading white space and byte-order marks is =, +, - or @ gets
// an apostrophe in front. The cell is then quoted if it holds a comma, quote, CR or LF, with inner
// quotes doubled. For example, "=a,b" becomes "'=a,b" and then "\"'=a,b\"". Semicolons and tabs do
// not cause quoting.
TEST(CsvCell, FormulaGuardThenQuoting) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a;b\tc", "a;b\tc"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"a=1", "a=1"},
      {"  \t=cmd", "'  \t=cmd"},
      {"\xC2\xA0=x", "'\xC2\xA0=x"},                     // no-break space is white space
      {"\xEF\xBB\xBF=x", "'\xEF\xBB\xBF=x"},             // byte-order mark
      {" \xEF\xBB\xBF\xEF\xBB\xBF-x", "' \xEF\xBB\xBF\xEF\xBB\xBF-x"},
      {"\xEF\xBB\xBF =x", "\xEF\xBB\xBF =x"},            // white space after a mark is content
      {"\xFF=x", "\xFF=x"},                              // not UTF-8: no character to skip
      {"=a,b", "\"'=a,b\""},
      {"=\"x\"", "\"'=\"\"x\"\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(report::escape_csv_cell(in), out) << in;
}

TEST(CandidatesCsv, EmptyReportIsMarkAndHeader) {
  EXPECT_EQ(report::render_candidates_csv(dm::AnalysisReport{}), kHeader);
}

TEST(CandidatesCsv, GoldenFilesOfTheHostileFixture) {
  const auto report_in = hostile_report();
  const auto local = report::render_candidates_csv(report_in);
  expect_golden("candidates.csv", local);
  ASSERT_TRUE(local.starts_with(kHeader));

  const auto lines = lines_of(local);
  // Header, three single-line candidates, one whose evidence holds a line feed inside quotes.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1],
            "kelvanor.disk-analysis.local-candidate-csv,false,3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f,"
            "2026-08-01T10:16:01Z,partial,11111111111111111111111111111111,"
            "C:\\Users\\alice\\AppData\\Local\\Cache\\data_1,cache,Кэши,1073741824,10,auto_safe,"
            "Автоматически безопасно,90,true,false,Кэш приложения в C:\\Users\\alice");
  EXPECT_TRUE(lines[2].ends_with(",true,false,Установщик <b>старый</b>; Крупный"));
  // This candidate's evidence starts with "-1+2", so it is guarded. Because it holds a line feed
  // it is also quoted, and its record goes on into lines[4].
  EXPECT_TRUE(lines[3].ends_with(",advanced_review,Расширенная проверка,90,false,false,\"'-1+2 копия"));
  EXPECT_EQ(lines[4], "вторая строка\"");
  // A formula in the path is guarded and then quoted, with each inner quote doubled.
  EXPECT_TRUE(lines[5].find(",\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"open\"\"), invoice.tmp\",temporary,") !=
              std::string::npos);
  // A protected candidate with empty evidence ends its line with the separator and an empty last
  // cell.
  EXPECT_TRUE(lines[5].ends_with(",protected,Защищено,90,false,true,"));

  const auto exported = ReportRedactor().redact_report(report_in);
  const auto redacted = report::render_redacted_candidates_csv(exported);
  expect_golden("candidates-redacted.csv", redacted);
  // None of the fixture's secrets may survive redaction anywhere in the file.
  for (const auto& secret : fixture_secrets()) EXPECT_EQ(redacted.find(secret), std::string::npos) << secret;

  // The redacted file is the local rendering of the export's report but for the type.
  std::string expected = report::render_candidates_csv(exported.report);
  // Five characters, "local", are replaced by "redacted". The next search starts at the replaced
  // spot, where the new text no longer matches, so the loop ends.
  for (size_t at = expected.find("local-candidate-csv"); at != std::string::npos;
       at = expected.find("local-candidate-csv", at)) {
    expected.replace(at, 5, "redacted");
  }
  EXPECT_EQ(redacted, expected);
}

}  // namespace
