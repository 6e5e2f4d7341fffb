// The worker protocol: the request, the message lines, the run directory and its markers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "disk_analyzer/models_fixtures.hpp"
#include "disk_analyzer/models_json.hpp"
#include "disk_analyzer/worker.hpp"

namespace {

namespace json = kelvanor::common::json;
namespace dm = kelvanor::disk_analyzer::models;
namespace checkpoint = kelvanor::disk_analyzer::checkpoint;
using namespace kelvanor::disk_analyzer::worker;
using kelvanor::common::error::KelvanorError;
using kelvanor::testing::disk::kIsolation;
using kelvanor::testing::disk::sample_event;
using kelvanor::testing::disk::sample_report;


DiskWorkerRequest sample_request() {
  DiskWorkerRequest r;
  r.config.paths = {"/home/анна", "/data"};
  r.config.resource_budget = {250'000, 300, 0};
  r.cancel_marker_path = "/tmp/run/cancel";
  r.pause_marker_path = "/tmp/run/pause";
  return r;
}

std::string request_text(const DiskWorkerRequest& r, std::string_view checkpoint) {
  return fmt::format(R"({{"protocol_version":"{}","config":{},"cancel_marker_path":"{}","pause_marker_path":"{}"{}}})",
                     r.protocol_version, *json::to_compact(r.config), r.cancel_marker_path, r.pause_marker_path,
                     checkpoint);
}

TEST(WorkerRequest, IsOneCompactDocumentThatReadsBack) {
  DiskWorkerRequest request = sample_request();
  EXPECT_EQ(*encode_request(request), request_text(request, R"(,"checkpoint":null)"));
  EXPECT_EQ(*parse_request(*encode_request(request)), request);

  request.checkpoint =
      checkpoint::CheckpointControl{checkpoint::CheckpointMode::Resume, "/home/анна/analysis.checkpoint"};
  EXPECT_EQ(*encode_request(request),
            request_text(request, R"(,"checkpoint":{"mode":"resume","path":"/home/анна/analysis.checkpoint"})"));
  EXPECT_EQ(*parse_request(*encode_request(request)), request);

  // A request without the checkpoint key is one without a checkpoint.
  const auto without_key = parse_request(request_text(request, ""));
  ASSERT_TRUE(without_key) << without_key.error().display();
  EXPECT_EQ(without_key->checkpoint, std::nullopt);
}

TEST(WorkerRequest, IsMappedBeforeItsVersionIsChecked) {
  const DiskWorkerRequest request = sample_request();
  const std::string good = *encode_request(request);
  auto with_version = [&](std::string_view version) {
    std::string text = good;
    text.replace(text.find("1.2"), 3, version);
    return text;
  };
  const std::string extra_key = good.substr(0, good.size() - 1) + R"(,"extra":1})";
  struct Case {
    std::string text;
    std::string display;
  };
  const std::vector<Case> cases = {
      {with_version("1.1"), "Configuration error: unsupported disk worker protocol: 1.1"},
      {with_version("1.20"), "Configuration error: unsupported disk worker protocol: 1.20"},
      {extra_key,
       "Parse error: invalid disk worker request JSON: unknown field `extra`, expected one of `protocol_version`, "
       "`config`, `cancel_marker_path`, `pause_marker_path`, `checkpoint` at line 1 column " +
           std::to_string(extra_key.size() - 3)},
      // The unknown key is found before the wrong version is looked at.
      {with_version("1.1").substr(0, good.size() - 1) + R"(,"extra":1})",
       "Parse error: invalid disk worker request JSON: unknown field `extra`, expected one of `protocol_version`, "
       "`config`, `cancel_marker_path`, `pause_marker_path`, `checkpoint` at line 1 column " +
           std::to_string(extra_key.size() - 3)},
      {good + " {}", "Parse error: invalid disk worker request JSON: trailing characters at line 1 column " +
                         std::to_string(good.size() + 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_request(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), c.display);
  }
}

TEST(WorkerRequest, MayFillExactlyTheByteLimit) {
  const std::string good = *encode_request(sample_request());
  const size_t limit = 8'388'608;
  const std::string exact = good + std::string(limit - good.size(), ' ');
  EXPECT_TRUE(parse_request(exact));
  const auto over = parse_request(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "Parse error: disk worker request exceeds the 8388608 byte limit (observed at least 8388609 bytes)");
}

TEST(WorkerMessage, LinesCarryTheTypeThenThePayload) {
  const std::string event = *json::to_compact(sample_event());
  const std::string report = *json::to_compact(sample_report());
  const DiskWorkerFailure failure{"checkpoint_error", "Parse error: \"bad\"\nline"};
  EXPECT_EQ(*encode_message(sample_event()), R"({"message_type":"progress","payload":)" + event + "}");
  EXPECT_EQ(*encode_message(sample_report()), R"({"message_type":"result","payload":)" + report + "}");
  EXPECT_EQ(
      *encode_message(failure),
      R"({"message_type":"failure","payload":{"code":"checkpoint_error","message":"Parse error: \"bad\"\nline"}})");

  for (const DiskWorkerMessage& message : std::vector<DiskWorkerMessage>{sample_event(), sample_report(), failure}) {
    const std::string line = *encode_message(message);
    EXPECT_EQ(*parse_message(line), message);
    // The payload may come first; it is then read from a buffered tree.
    const size_t payload_at = line.find(R"(,"payload":)");
    const std::string type_member = line.substr(1, payload_at - 1);
    const std::string payload_member = line.substr(payload_at + 1, line.size() - payload_at - 2);
    const auto swapped = parse_message("{" + payload_member + "," + type_member + "}");
    ASSERT_TRUE(swapped) << swapped.error().display();
    EXPECT_EQ(*swapped, message);
  }
}

TEST(WorkerMessage, RefusesWhatIsNotExactlyOneMessage) {
  const std::string event = *json::to_compact(sample_event());
  const std::string prefix = "Parse error: invalid disk worker message JSON: ";
  struct Case {
    std::string line;
    std::string message;  // after the prefix, without the position
  };
  const std::vector<Case> cases = {
      {R"({"message_type":"done","payload":{}})",
       "unknown variant `done`, expected one of `progress`, `result`, `failure`"},
      {"", "EOF while parsing a value"},
      {R"({"message_type":"progress","payload":)" + event + "}" + R"({"message_type":"progress","payload":)" + event +
           "}",
       "trailing characters"},
      {R"({"message_type":"progress","message_type":"progress","payload":)" + event + "}",
       "duplicate field `message_type`"},
      {R"({"message_type":"progress","payload":)" + event + R"(,"payload":)" + event + "}",
       "duplicate field `payload`"},
      {R"({"message_type":"progress","payload":)" + event + R"(,"extra":1})",
       "unknown field `extra`, expected `message_type` or `payload`"},
      {R"({"message_type":"progress"})", "missing field `payload`"},
      {R"({"payload":)" + event + "}", "missing field `message_type`"},
      {R"({"message_type":"failure","payload":{"code":"x","message":"y","extra":1}})",
       "unknown field `extra`, expected `code` or `message`"},
      {R"({"message_type":"failure","payload":{"code":"x"}})", "missing field `message`"},
      // A buffered payload keeps a repeated key, so it is refused as in the text.
      {R"({"payload":{"code":"x","code":"x","message":"y"},"message_type":"failure"})", "duplicate field `code`"},
      {R"({"payload":{"code":"x"},"message_type":"failure"})", "missing field `message`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = parse_message(c.line);
    ASSERT_FALSE(parsed);
    const std::string display = parsed.error().display();
    EXPECT_EQ(display.substr(0, display.find(" at line ")), prefix + c.message);
  }
}

// The worker's output handed out a few bytes at a time, so that every check meets lines,
// characters and brackets cut at the end of a read.
class ChunkedSource final : public json::ByteSource {
 public:
  ChunkedSource(std::string bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  std::expected<size_t, kelvanor::common::error::IoError> read(char* buffer, size_t size) override {
    const size_t n = std::min({size, chunk_, bytes_.size() - at_});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t at_ = 0;
};

// What reading each line whole and then parsing it gives, item by item.
std::vector<std::string> read_whole_lines(const std::string& output, uint64_t limit) {
  ChunkedSource source(output, output.size() + 1);
  kelvanor::common::json_input::BufferedReader reader(source);
  std::vector<std::string> items;
  for (;;) {
    auto line = kelvanor::common::json_input::read_bounded_line(reader, limit, "disk worker message");
    if (!line) {
      items.push_back("cannot read worker output: " + line.error().display());
      continue;
    }
    if (!*line) return items;
    auto message = parse_message(**line);
    items.push_back(message ? *encode_message(*message)
                            : "invalid worker protocol message: " + message.error().display());
  }
}

std::vector<std::string> read_streamed(const std::string& output, uint64_t limit, size_t chunk) {
  ChunkedSource source(output, chunk);
  MessageStream stream(source, limit);
  std::vector<std::string> items;
  while (auto item = stream.next()) items.push_back(item->message ? *encode_message(*item->message) : item->error);
  return items;
}

TEST(WorkerOutput, StreamedLinesReadAsWholeLinesDo) {
  const std::string event = *encode_message(sample_event());
  const std::string lines[] = {
      event,
      event + "\r",                          // CR LF
      "",                                    // an empty line
      "this is not a message",
      "{\"message_type\":\"progress\",\"payload\":" + std::string(70, '[') + std::string(70, ']') + "}",
      "{\"message_type\":\"progress\",\"payload\":[}",  // mismatched brackets
      "{\"payload\":\"\xD0\xB0\xD0\"}",             // a character cut short inside a string
      "{\"a\":\"\xE2\x82\"}",                         // a sequence broken off
      "{\"a\":1}\xE2\x82\r",                          // one cut short before the final CR
      "{\"a\":\"\xC3\x28\"}",                         // not UTF-8
      event.substr(0, event.size() - 1) + std::string(300, ' ') + "}",  // longer than the limit
      R"({"message_type":"progress","payload":{"current_path":")" + std::string(400, 'x') + "\"}}",
      "{\"message_type\":\"progress\",\"payload\":" + std::string(1, '"') + "\\\"\"}",
      // Brackets inside strings, next to escaped quotes and backslashes, are no nesting.
      R"({"message_type":"progress","payload":{"a":"]\"}","b":"[\\","c":[{"d":"\\\"]"}]}})",
  };
  std::string output;
  for (const auto& line : lines) output += line + "\n";
  output += event;  // the last line has no line feed
  constexpr uint64_t kLimit = 256;
  const std::vector<std::string> whole = read_whole_lines(output, kLimit);
  ASSERT_EQ(whole.size(), std::size(lines) + 1);
  for (const size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    const std::vector<std::string> streamed = read_streamed(output, kLimit, chunk);
    ASSERT_EQ(streamed.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(streamed[i], whole[i]) << "line " << i;
  }
}

// A result is as long as its report: its line passes a limit that holds every other line,
// while a result written payload first, which must be kept whole to be read, does not.
TEST(WorkerOutput, AResultLineIsNotBoundByTheLineLimit) {
  dm::AnalysisReport report = sample_report();
  report.candidates.resize(200, report.candidates.empty() ? dm::DiskCandidate{} : report.candidates.front());
  const std::string result = *encode_message(report);
  const std::string payload = result.substr(result.find(R"("payload":)"), result.size() - 1 - result.find(R"("payload":)"));
  const std::string payload_first = "{" + payload + R"(,"message_type":"result"})";
  const uint64_t limit = result.size() / 10;
  ASSERT_GT(result.size(), limit * 9);

  const std::vector<std::string> streamed =
      read_streamed(result + "\n" + payload_first + "\n" + *encode_message(sample_event()) + "\n", limit, 4096);
  ASSERT_EQ(streamed.size(), 3u);
  EXPECT_EQ(streamed[0], result);
  EXPECT_EQ(streamed[1], fmt::format("cannot read worker output: disk worker message exceeds the {} byte limit", limit));
  EXPECT_EQ(streamed[2], *encode_message(sample_event()));
}

// A sink that takes `room` bytes, then fails as a full disk does.
class FillingSink final : public json::Sink {
 public:
  explicit FillingSink(size_t room) : room_(room) {}
  std::expected<void, kelvanor::common::error::IoError> write(std::string_view bytes) override {
    if (bytes.size() > room_) {
      return std::unexpected(kelvanor::common::error::IoError::custom(kelvanor::common::error::IoErrorKind::Other,
                                                                      "No space left on device"));
    }
    room_ -= bytes.size();
    text += bytes;
    return {};
  }
  std::string text;

 private:
  size_t room_;
};

// A report read without keeping its candidates: each is checked, and the copy written while
// they pass is the document the report with its candidates and the isolation limitation
// gives, byte for byte.
TEST(WorkerOutput, AReportCopiedWhileReadIsTheDocumentOfTheReturnedReport) {
  dm::AnalysisReport report = sample_report();
  // A candidate without the optional members after one with them: one record is reused for
  // every candidate, and must not keep what the one before it had.
  dm::DiskCandidate bare = report.candidates.front();
  bare.path = "/home/анна/\\x\\u0001\x01.cache";
  bare.modified_at_unix.reset();
  bare.age_days.reset();
  bare.duplicate_group_id.reset();
  bare.evidence = {{"cache", "кэш"}};
  report.candidates.push_back(bare);
  report.candidates.push_back(report.candidates.front());
  dm::AnalysisReport expected = report;
  expected.limitations.emplace_back(kIsolation);
  const std::string document = *json::to_pretty(expected);
  expected.candidates.clear();

  for (const size_t chunk : {size_t{5}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    FillingSink sink(SIZE_MAX);
    ResultDelivery delivery;
    delivery.keep_candidates = false;
    int opened = 0;
    delivery.open_copy = [&]() -> kelvanor::Result<json::Sink*> {
      ++opened;
      return &sink;
    };
    ChunkedSource source(*encode_message(sample_event()) + "\n" + *encode_message(report) + "\n", chunk);
    MessageStream stream(source, 1 << 20, &delivery);
    ASSERT_TRUE(stream.next()->message);
    auto item = stream.next();
    ASSERT_TRUE(item && item->message) << (item ? item->error : "end");
    EXPECT_EQ(std::get<dm::AnalysisReport>(*item->message), expected);
    EXPECT_TRUE(stream.copy_state().whole);
    EXPECT_FALSE(stream.copy_state().error);
    EXPECT_EQ(sink.text, document);
    EXPECT_EQ(opened, 1);
  }

  // A limitation the worker already wrote is not said twice.
  report.limitations.emplace_back(kIsolation);
  FillingSink sink(SIZE_MAX);
  ResultDelivery delivery;
  delivery.keep_candidates = false;
  delivery.open_copy = [&]() -> kelvanor::Result<json::Sink*> { return &sink; };
  ChunkedSource source(*encode_message(report) + "\n", 4096);
  MessageStream stream(source, 1 << 20, &delivery);
  ASSERT_TRUE(stream.next()->message);
  EXPECT_EQ(sink.text, document);
}

// What stops a copy: a result that is not the report as the worker writes it (a protocol
// error, so no report is returned), a second result, a sink that fills up or cannot be opened
// (the report is returned, the error kept), and a report that only checks its candidates.
TEST(WorkerOutput, WhatARunWithoutCandidatesMakesOfEachResult) {
  const dm::AnalysisReport report = sample_report();
  const std::string result = *encode_message(report);
  // The payload's last two members, swapped, or the last one left out.
  const size_t issues = result.find(",\"issues\":");
  const size_t limitations = result.find(",\"limitations\":");
  const size_t end = result.size() - 2;
  const std::string swapped = result.substr(0, issues) + result.substr(limitations, end - limitations) +
                              result.substr(issues, limitations - issues) + result.substr(end);
  const std::string without_limitations = result.substr(0, limitations) + result.substr(end);
  const std::string prefix = "invalid worker protocol message: Parse error: invalid disk worker message JSON: ";
  struct Case {
    std::string output;
    size_t room;         // of the sink; 0: it cannot be opened
    bool open_copy;      // false: candidates only checked
    std::vector<std::string> items;  // an error's text up to its position, or "result"
    bool whole;
    std::string copy_error;
  };
  const std::vector<Case> cases = {
      {swapped + "\n", SIZE_MAX, true,
       {prefix + "report member `limitations` before `issues`"}, false, ""},
      {without_limitations + "\n", SIZE_MAX, true, {prefix + "missing field `limitations`"}, false, ""},
      {result + "\n" + result + "\n", SIZE_MAX, true,
       {"result", prefix + "a second result after the copied one"}, true, ""},
      {result + "\n", 100, true, {"result"}, false, "IO error: No space left on device"},
      {result + "\n", 0, true, {"result"}, false, "Configuration error: no room"},
      {result + "\n" + result + "\n", SIZE_MAX, false, {"result", "result"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.back());
    FillingSink sink(c.room);
    ResultDelivery delivery;
    delivery.keep_candidates = false;
    if (c.open_copy) {
      delivery.open_copy = [&]() -> kelvanor::Result<json::Sink*> {
        if (c.room == 0) return KelvanorError::Config("no room");
        return &sink;
      };
    }
    ChunkedSource source(c.output, 4096);
    MessageStream stream(source, 1 << 20, &delivery);
    std::vector<std::string> items;
    while (auto item = stream.next()) {
      if (item->message) {
        EXPECT_TRUE(std::get<dm::AnalysisReport>(*item->message).candidates.empty());
        items.push_back("result");
      } else {
        items.push_back(item->error.substr(0, item->error.find(" at line ")));
      }
    }
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(stream.copy_state().whole, c.whole);
    EXPECT_EQ(stream.copy_state().error ? stream.copy_state().error->display() : "", c.copy_error);
  }
}

// A result brings its candidates' caution classes whether the report keeps them, drops them,
// or drops them while copying the document: a summary must not depend on which.
TEST(WorkerOutput, AResultCountsItsCautionClassesKeptOrNot) {
  dm::AnalysisReport report = sample_report();
  const dm::DiskCandidate base = report.candidates.front();
  const std::pair<dm::ActionClass, bool> kinds[] = {{dm::ActionClass::AutoSafe, true},
                                                    {dm::ActionClass::Review, false},
                                                    {dm::ActionClass::Review, true},
                                                    {dm::ActionClass::Protected, false}};
  for (const auto& [action_class, recommended] : kinds) {
    report.candidates.push_back(base);
    report.candidates.back().action_class = action_class;
    report.candidates.back().recommended = recommended;
  }
  // The sample's own candidate is auto_safe and recommended, as the first added one.
  using Summary = kelvanor::disk_analyzer::report::CandidateActionSummary;
  const std::array<Summary, 4> expected = {{{dm::ActionClass::AutoSafe, 2, 2, 16384},
                                            {dm::ActionClass::Review, 2, 1, 16384},
                                            {dm::ActionClass::AdvancedReview, 0, 0, 0},
                                            {dm::ActionClass::Protected, 1, 0, 8192}}};

  enum class Mode { Kept, Dropped, Copied };
  for (const Mode mode : {Mode::Kept, Mode::Dropped, Mode::Copied}) {
    SCOPED_TRACE(static_cast<int>(mode));
    FillingSink sink(SIZE_MAX);
    ResultDelivery delivery;
    delivery.keep_candidates = mode == Mode::Kept;
    if (mode == Mode::Copied) delivery.open_copy = [&]() -> kelvanor::Result<json::Sink*> { return &sink; };
    ChunkedSource source(*encode_message(sample_event()) + "\n" + *encode_message(report) + "\n", 4096);
    MessageStream stream(source, 1 << 20, &delivery);
    auto progress = stream.next();
    ASSERT_TRUE(progress && progress->message);
    EXPECT_EQ(progress->caution.summaries(), kelvanor::disk_analyzer::report::CandidateActionTally().summaries());
    auto result = stream.next();
    ASSERT_TRUE(result && result->message) << (result ? result->error : "end");
    EXPECT_EQ(std::get<dm::AnalysisReport>(*result->message).candidates.size(),
              mode == Mode::Kept ? report.candidates.size() : 0u);
    EXPECT_EQ(result->caution.summaries(), expected);
  }
}

TEST(WorkerRunDirectory, IsPrivateNewAndRemovedWhole) {
  auto first = WorkerRunDirectory::create();
  auto second = WorkerRunDirectory::create();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(first->directory, second->directory);
  const std::string prefix = fmt::format("kelvanor-disk-worker-{}-", ::getpid());
  const std::string name = first->directory.filename().string();
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name.size(), prefix.size() + 36);
  EXPECT_EQ(first->cancel_marker, first->directory / "cancel");
  EXPECT_EQ(first->pause_marker, first->directory / "pause");
  struct stat st {};
  ASSERT_EQ(::stat(first->directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Markers: the cancel marker can be written again; the pause marker comes and goes.
  EXPECT_FALSE(marker_present(first->cancel_marker));
  ASSERT_TRUE(write_cancel_marker(first->cancel_marker));
  ASSERT_TRUE(write_cancel_marker(first->cancel_marker));
  EXPECT_TRUE(marker_present(first->cancel_marker));
  ASSERT_TRUE(set_pause_marker(first->pause_marker, true));
  EXPECT_TRUE(marker_present(first->pause_marker));
  ASSERT_TRUE(set_pause_marker(first->pause_marker, false));
  EXPECT_FALSE(marker_present(first->pause_marker));
  EXPECT_TRUE(set_pause_marker(first->pause_marker, false));
  ASSERT_TRUE(set_pause_marker(first->pause_marker, true));

  std::error_code ec;
  std::filesystem::remove_all(first->directory, ec);
  std::filesystem::remove_all(second->directory, ec);
}

}  // namespace
