// Whole documents of the disk family: report files through the bounded input, positions of
// direct reading, array forms, repeated keys on both paths, and a worker line whose payload
// comes before or after its type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "disk_analyzer/models_fixtures.hpp"
#include "disk_analyzer/models_json.hpp"
#include "disk_analyzer/report_sorted.hpp"
#include "support/test_support.hpp"

namespace {

namespace json = kelvanor::common::json;
namespace ji = kelvanor::common::json_input;
using namespace kelvanor::disk_analyzer::models;
using kelvanor::testing::TempDir;
using kelvanor::testing::disk::sample_event;
using kelvanor::testing::disk::sample_report;

// Pretty text of the shared sample report. The position arithmetic below relies on its layout: one
// member per line, the closing brace alone on the last line, and no line break after it.
std::string pretty_report() { return *json::to_pretty(sample_report()); }

// Reads a file through the bounded report input and returns the displayed error. If the read
// wrongly succeeds, it records a failure and returns an empty string, so the caller's comparison
// fails as well.
std::string read_error(const std::filesystem::path& path) {
  const auto read = ji::read_json_file<AnalysisReport>(path, ji::kDiskAnalysisReport);
  EXPECT_FALSE(read) << path;
  return read ? std::string() : read.error().display();
}

TEST(ModelDocument, ReportFileReadsWithOnlyWhiteSpaceAfterIt) {
  TempDir dir;
  const std::string page = pretty_report();
  // Only white space may follow the document. No tail, a newline, and a mix of space, tab,
  // carriage return and newline all read back to the sample report.
  for (const char* tail : {"", "\n", " \t\r\n  "}) {
    const auto read = ji::read_json_file<AnalysisReport>(dir.write("ok.json", page + tail), ji::kDiskAnalysisReport);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, sample_report());
  }
  // The pretty text has no final line break, so its line count is the newline count plus one, and
  // the closing brace is on that last line. The characters after the last newline give the brace's
  // column: 1 for a page ending in "\n}".
  const size_t lines = static_cast<size_t>(std::count(page.begin(), page.end(), '\n')) + 1;
  const size_t last_column = page.size() - page.rfind('\n') - 1;  // the closing brace
  // The stray "x" sits right after the brace, so it is reported one column further, at column 2
  // for a page ending in "\n}".
  EXPECT_EQ(read_error(dir.write("x.json", page + "x")),
            fmt::format("Parse error: invalid disk analysis report JSON: trailing characters at line {} column {}", lines,
                        last_column + 1));
  // A second document on a new line is reported at column 1 of the line after the brace.
  EXPECT_EQ(read_error(dir.write("two.json", page + "\n{}")),
            fmt::format("Parse error: invalid disk analysis report JSON: trailing characters at line {} column 1",
                        lines + 1));
  // A form feed is not taken as white space; it is refused at the same place as a letter would be.
  EXPECT_EQ(read_error(dir.write("ff.json", page + "\f")),
            fmt::format("Parse error: invalid disk analysis report JSON: trailing characters at line {} column {}", lines,
                        last_column + 1));
  EXPECT_EQ(read_error(dir.write("empty.json", " \n")),
            "Parse error: invalid disk analysis report JSON: EOF while parsing a value at line 2 column 0");
  // The bounded input refuses deep nesting before the reader sees the bytes.
  EXPECT_EQ(read_error(dir.write("deep.json", "{\"limitations\":" + std::string(64, '[') + std::string(64, ']') + "}")),
            "Parse error: disk analysis report JSON nesting exceeds the depth limit of 64");
  // A top-level array is read as the positional form of the report. Its first element must be a
  // string, so the integer is refused at column 2.
  EXPECT_EQ(read_error(dir.write("list.json", "[1]")),
            "Parse error: invalid disk analysis report JSON: invalid type: integer `1`, expected a string at line 1 column 2");
  // A bare string is not a report; the position is the end of the 8-character string token.
  EXPECT_EQ(read_error(dir.write("string.json", "\"report\"")),
            "Parse error: invalid disk analysis report JSON: invalid type: string \"report\", expected struct "
            "AnalysisReport at line 1 column 8");
}

// Direct reading names the line and column where it stopped: at the end of an offending key,
// at the offending value, or at the closing brace for a missing key.
TEST(ModelDocument, DirectReadingGivesPositions) {
  const std::string page = pretty_report();
  // Reads straight from text and returns the error with its position, or an empty string after
  // recording an unexpected success.
  const auto at = [&](const std::string& doc) {
    const auto read = json::from_text<AnalysisReport>(doc);
    EXPECT_FALSE(read);
    return read ? std::string() : read.error().to_string();
  };
  std::string unknown = page;
  unknown.replace(unknown.find("  \"session_id\""), 14, "  \"sessionid\"");
  // The message lists every key, so only its start and end are checked. The position is the end of
  // the 13-character key, column 13.
  EXPECT_EQ(at(unknown).substr(0, 32), "unknown field `sessionid`, expec");
  EXPECT_TRUE(at(unknown).ends_with("`limitations` at line 3 column 13")) << at(unknown);

  std::string bad_value = page;
  bad_value.replace(bad_value.find("\"duration_ms\": 31250"), 20, "\"duration_ms\": -31250");
  EXPECT_EQ(at(bad_value), "invalid value: integer `-31250`, expected u64 at line 13 column 23");

  std::string missing = page;
  // Cuts from the comma before "limitations" up to the final line break, so the previous member
  // ends the object and the last line is the bare closing brace.
  const size_t from = missing.find(",\n  \"limitations\"");
  missing.erase(from, missing.rfind("\n}") - from);
  const size_t lines = static_cast<size_t>(std::count(missing.begin(), missing.end(), '\n')) + 1;
  // A missing key is reported at the closing brace, column 1 of the last line.
  EXPECT_EQ(at(missing), fmt::format("missing field `limitations` at line {} column 1", lines));

  std::string duplicate = page;
  duplicate.replace(duplicate.find("  \"platform\": \"windows\",\n  \"started_at\""), 24,
                    "  \"platform\": \"windows\",\n  \"platform\": \"windows\",");
  EXPECT_EQ(at(duplicate), "duplicate field `platform` at line 11 column 12");
}

TEST(ModelDocument, RepeatedKeysAreRefusedOnBothPaths) {
  // Each case repeats a key in a small record; the record type is chosen below by whether the case
  // contains rule_id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"rule_id":"a","rule_id":"a","reason":"b"})", "duplicate field `rule_id`"},
      {R"({"id":"x","id":"y","version":"1","platform":"p"})", "duplicate field `id`"},
  };
  for (const auto& [doc, message] : cases) {
    // The generic tree parse accepts the repeat, so on the tree path the refusal has to come from
    // the record reader as well.
    const auto tree = json::parse_ordered_tree(doc);
    ASSERT_TRUE(tree) << doc;
    const auto direct = doc.find("rule_id") != std::string::npos
                            ? json::from_text<CandidateEvidence>(doc).error().message()
                            : json::from_text<RuleSetDescriptor>(doc).error().message();
    const auto buffered = doc.find("rule_id") != std::string::npos
                              ? json::from_tree<CandidateEvidence>(*tree).error().message()
                              : json::from_tree<RuleSetDescriptor>(*tree).error().message();
    // Both paths must give the bare message, with no position text in it.
    EXPECT_EQ(direct, message);
    EXPECT_EQ(buffered, message);
  }
  // Inside a report: "goal" twice in the configuration, even with equal values.
  std::string doc = *json::to_compact(sample_report());
  // Replaces the 17-character "goal" member of the compact text. The repeat sits inside the nested
  // config object, so the refusal is checked below the top level.
  doc.replace(doc.find("\"goal\":\"targeted\""), 17, R"("goal":"safe","goal":"safe")");
  EXPECT_EQ(json::from_text<AnalysisReport>(doc).error().message(), "duplicate field `goal`");
  EXPECT_EQ(json::from_tree<AnalysisReport>(*json::parse_ordered_tree(doc)).error().message(),
            "duplicate field `goal`");
}

// The array form of a report: every length below 20 fails at the first required position
// at or after its end; defaulted positions are passed over.
TEST(ModelDocument, ReportArrayFormLengths) {
  // The ordered tree keeps members in declared order, so taking its values in turn gives the
  // positional array form.
  auto tree = json::to_tree<AnalysisReport, nlohmann::ordered_json>(sample_report());
  ASSERT_TRUE(tree);
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const auto& [key, value] : tree->items()) values.push_back(value);
  ASSERT_EQ(values.size(), 20u);

  // The full 20-element array reads back to the sample report, on the same footing as the object
  // form.
  const auto whole = json::from_text<AnalysisReport>(json::dump(values));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(*whole, sample_report());

  // Entry n is the length named for an n-element array: the first required index not below n. The
  // defaulted indexes are 3 (rule_set), 9 (budget_stop_reason) and 12 to 14 (volumes,
  // top_directories, top_directories_total_count). For n = 3, index 3 is skipped and 4 is named;
  // for n = 12, indexes 12 to 14 are skipped and 15 is named.
  const size_t expected[20] = {0, 1, 2, 4, 4, 5, 6, 7, 8, 10, 10, 11, 15, 15, 15, 15, 16, 17, 18, 19};
  for (size_t n = 0; n < 20; ++n) {
    nlohmann::ordered_json shorter = nlohmann::ordered_json::array();
    for (size_t i = 0; i < n; ++i) shorter.push_back(values[i]);
    const std::string message =
        fmt::format("invalid length {}, expected struct AnalysisReport with 20 elements", expected[n]);
    // Both reading paths must give the identical message for every length.
    EXPECT_EQ(json::from_text<AnalysisReport>(json::dump(shorter)).error().message(), message) << n;
    EXPECT_EQ(json::from_tree<AnalysisReport>(shorter).error().message(), message) << n;
  }
  nlohmann::ordered_json longer = values;
  longer.push_back(1);
  // With one extra element, the text reader stops at it as trailing characters, while the tree
  // reader sees the whole array and names its length, 21.
  EXPECT_EQ(json::from_text<AnalysisReport>(json::dump(longer)).error().message(), "trailing characters");
  EXPECT_EQ(json::from_tree<AnalysisReport>(longer).error().message(),
            "invalid length 21, expected 20 elements in sequence");

  // Configurations: 15 values default the budget, 14 stop at the categories.
  auto config = json::to_tree<AnalysisConfig, nlohmann::ordered_json>(sample_report().config);
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const auto& [key, value] : config->items()) fields.push_back(value);
  // erase with an index removes that array element; index 15 is the resource budget.
  fields.erase(15);
  const auto fifteen = json::from_text<AnalysisConfig>(json::dump(fields));
  ASSERT_TRUE(fifteen) << fifteen.error().to_string();
  EXPECT_EQ(fifteen->resource_budget, AnalysisResourceBudget{});
  fields.erase(14);
  EXPECT_EQ(json::from_text<AnalysisConfig>(json::dump(fields)).error().message(),
            "invalid length 14, expected struct AnalysisConfig with 16 elements");
  // With 13 values, index 13 (the top directories limit) is defaulted and passed over, so 14 is
  // still named, this time on the tree path.
  fields.erase(13);
  EXPECT_EQ(json::from_tree<AnalysisConfig>(fields).error().message(),
            "invalid length 14, expected struct AnalysisConfig with 16 elements");
}

// A worker line names its payload's type in "message_type". When the type comes first the
// payload is read straight from the text; when the payload comes first it has to be kept
// as a tree until the type is known. Both must give the same record, and a fault in the
// payload the same message apart from its position.
struct Line {
  // Stays empty until a message_type is read. read_line uses this emptiness to decide whether a
  // payload has to be kept as a tree.
  std::string type;
  // Filled by emplace just before the payload is read into it: "result" uses report and "progress"
  // uses event.
  std::optional<AnalysisReport> report;
  std::optional<ProgressEvent> event;
};

// Reads the payload straight from the text into the member that the type selects. Any other type
// fails the reader with "unknown message type", and fail's result is returned.
bool read_payload(json::TextReader& r, const std::string& type, Line& out) {
  if (type == "result") return r.read(out.report.emplace());
  if (type == "progress") return r.read(out.event.emplace());
  return r.fail("unknown message type");
}

// Reads a payload kept as a tree. A fault found by the tree reader is passed to the text reader by
// its message only, so it takes the text reader's current position. An unmatched type leaves ok
// false while the tree reader has not failed, which gives "unknown message type".
bool read_buffered_payload(json::TextReader& r, const nlohmann::ordered_json& payload, Line& out) {
  json::TreeReader t;
  bool ok = false;
  if (out.type == "result") ok = t.read(payload, out.report.emplace());
  if (out.type == "progress") ok = t.read(payload, out.event.emplace());
  return ok || r.fail(t.failed() ? t.error().message() : "unknown message type");
}

// Reads one worker line: an object with message_type and payload in either order. Any other key
// fails, and the leftover text is checked by finish.
json::JsonResult<Line> read_line(std::string_view text) {
  json::TextReader r(text);
  Line line;
  // Holds the payload tree when the payload comes before its type.
  std::optional<nlohmann::ordered_json> buffered;
  std::string_view key;
  if (!r.begin_object()) return std::unexpected(r.take_error());
  while (r.next_key(key)) {
    if (key == "message_type") {
      // Each break ends the loop on a failure; the reader's error is examined after the loop.
      if (!r.read(line.type)) break;
    } else if (key == "payload") {
      // An empty type, whether not yet read or given as "", means the payload is kept as a tree
      // for later.
      if (line.type.empty()) {
        if (!r.read_tree(buffered.emplace())) break;
      } else if (!read_payload(r, line.type, line)) {
        break;
      }
    } else if (!r.fail("unexpected key")) {
      break;
    }
  }
  // A type that came after the payload is known only here, after the loop. The buffered payload is
  // read only if nothing has failed; its result shows up through the reader's failed state.
  if (!r.failed() && buffered) (void)read_buffered_payload(r, *buffered, line);
  // finish checks what follows the object, and any earlier failure is returned as the reader's
  // error.
  if (r.failed() || !r.finish()) return std::unexpected(r.take_error());
  return line;
}

TEST(ModelDocument, PayloadFirstLinesReadLikeTypeFirstLines) {
  const std::string report = *json::to_compact(sample_report());
  const std::string event = *json::to_compact(sample_event());
  // Each sample payload is read in both key orders, and both orders must fill the same optional
  // members.
  for (const auto& [type, payload] : {std::pair{"result", report}, std::pair{"progress", event}}) {
    const auto type_first = read_line(fmt::format(R"({{"message_type":"{}","payload":{}}})", type, payload));
    const auto payload_first = read_line(fmt::format(R"({{"payload":{},"message_type":"{}"}})", payload, type));
    ASSERT_TRUE(type_first) << type_first.error().to_string();
    ASSERT_TRUE(payload_first) << payload_first.error().to_string();
    EXPECT_EQ(type_first->report, payload_first->report);
    EXPECT_EQ(type_first->event, payload_first->event);
  }
  // On the type-first path, the payload reads back to the sample report exactly.
  EXPECT_EQ(read_line(R"({"message_type":"result","payload":)" + report + "}")->report, sample_report());

  // Faults inside the payload: the same text on both paths, only the position differs.
  std::string faulty = report;
  // Capitalises the 18-character status member, so the report inside the payload is refused by its
  // enumeration.
  faulty.replace(faulty.find("\"status\":\"partial\""), 18, R"("status":"Partial")");
  const auto type_first = read_line(R"({"message_type":"result","payload":)" + faulty + "}");
  const auto payload_first = read_line(R"({"payload":)" + faulty + R"(,"message_type":"result"})");
  ASSERT_FALSE(type_first);
  ASSERT_FALSE(payload_first);
  // The message is the same on both paths. The position differs because the buffered fault is
  // reported where the text reader stood after the loop, not inside the payload.
  EXPECT_EQ(type_first.error().message(), payload_first.error().message());
  EXPECT_NE(type_first.error().position(), payload_first.error().position());
}

// The generic form written straight from the report is the generic tree's own text, with
// absent and present optional values alike.
TEST(ModelDocument, SortedReportIsTheGenericTreesText) {
  // The report is changed in place, so the second pass keeps the cleared values.
  AnalysisReport report = sample_report();
  for (const bool absent : {false, true}) {
    // Clears optional values, the resource budget and the category map, so that nulls, an empty
    // object and the default budget are compared too.
    if (absent) {
      report.budget_stop_reason.reset();
      report.candidates[0].age_days.reset();
      report.candidates[0].modified_at_unix.reset();
      report.candidates[0].duplicate_group_id.reset();
      report.config.resource_budget = {};
      report.category_bytes.clear();
    }
    for (const auto style : {json::Style::Compact, json::Style::Pretty}) {
      std::string sorted;
      // write_sorted writes into sorted through this writer; finish must succeed before the text
      // is complete.
      json::Writer w(sorted, json::WriteOptions{style});
      write_sorted(w, report);
      ASSERT_TRUE(w.finish());
      // The generic tree dumps its object keys sorted, so its dump in the same style is the
      // expected text.
      EXPECT_EQ(sorted, json::dump(*json::to_tree(report), style)) << absent;
    }
  }
}

}  // namespace
