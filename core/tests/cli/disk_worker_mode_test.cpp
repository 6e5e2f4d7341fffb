// The hidden worker mode of the executable, driven the way its supervisor drives it: one
// request on standard input, message lines on standard output, and the exit status.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "disk_analyzer/worker.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dm = kelvanor::disk_analyzer::models;
namespace worker = kelvanor::disk_analyzer::worker;
namespace checkpoint = kelvanor::disk_analyzer::checkpoint;
using kelvanor::testing::ProcessOptions;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;

// Splits standard output into line-feed-terminated lines and parses each one with
// worker::parse_message. Empty output gives no messages. A trailing fragment without a line feed
// fails the test and ends parsing. A line that does not parse fails the test but is skipped, so
// the lines after it are still checked.
std::vector<worker::DiskWorkerMessage> message_lines(const std::string& out) {
  std::vector<worker::DiskWorkerMessage> messages;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
    // Without this break, `at = end + 1` would wrap npos around to zero and the loop would rescan
    // the output forever.
    if (end == std::string::npos) break;
    auto message = worker::parse_message(std::string_view(out).substr(at, end - at));
    EXPECT_TRUE(message) << message.error().display();
    if (message) messages.push_back(std::move(*message));
    at = end + 1;
  }
  return messages;
}

// Runs the executable in worker mode with a hand-built request and checks what the process
// produces, never the worker's internals.
class DiskWorkerMode : public ::testing::Test {
 protected:
  // The data folder is set to a path that must stay untouched: the mode loads nothing.
  kelvanor::testing::ProcessResult run(const std::string& request) {
    ProcessOptions options;
    options.working_dir = dir.path();
    // The data folder is named but not created; the check after the run fails if worker mode
    // created anything there.
    options.extra_env = {{"KELVANOR_DATA_DIR", (dir / "data").string()}};
    options.stdin_data = request;
    // The worker argument is the only command-line argument; the whole request arrives on standard
    // input.
    auto result = run_cli({std::string(worker::kWorkerArgument)}, options);
    EXPECT_FALSE(fs::exists(dir / "data"));
    return result;
  }
  // The baseline request scans the "scope" folder. The cancel and pause markers it names exist
  // only when a test writes them.
  worker::DiskWorkerRequest request() const {
    worker::DiskWorkerRequest r;
    r.config.paths = {(dir / "scope").string()};
    r.cancel_marker_path = (dir / "cancel").string();
    r.pause_marker_path = (dir / "pause").string();
    return r;
  }
  std::string encoded(const worker::DiskWorkerRequest& r) const {
    auto text = worker::encode_request(r);
    // If encoding fails, the test fails and the empty string is sent instead, which the worker
    // treats like the "no request" case.
    EXPECT_TRUE(text);
    return text.value_or("");
  }
  TempDir dir;
};

TEST_F(DiskWorkerMode, RequestsItCannotServeEndWithoutAReport) {
  worker::DiskWorkerRequest old_version = request();
  // Any version other than the one the worker speaks is rejected before work starts; the expected
  // error names it back.
  old_version.protocol_version = "1.1";
  worker::DiskWorkerRequest missing_checkpoint = request();
  // Asks to resume from a checkpoint file that is never created, so opening it fails.
  missing_checkpoint.checkpoint =
      checkpoint::CheckpointControl{checkpoint::CheckpointMode::Resume, (dir / "none.checkpoint").string()};
  struct Case {
    std::string name;
    std::string stdin_text;
    int exit_code;
    std::optional<std::string> failure_code;  // the one "failure" line, when there is one
    std::string stderr_part;
  };
  // A missing or unsupported request ends with status 1 and no message lines. A request that
  // parses but fails later ends with status 0 and exactly one failure line.
  const std::vector<Case> cases = {
      {"no request", "", 1, std::nullopt, "Error: "},
      {"another protocol version", encoded(old_version), 1, std::nullopt, "unsupported disk worker protocol: 1.1"},
      {"a checkpoint that cannot be opened", encoded(missing_checkpoint), 0, "checkpoint_error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.stdin_text);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // An empty stderr_part is found in any text, so the checkpoint case places no demand on
    // standard error.
    EXPECT_NE(r.err.find(c.stderr_part), std::string::npos) << r.err;
    const auto messages = message_lines(r.out);
    if (!c.failure_code) {
      EXPECT_TRUE(messages.empty()) << r.out;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << r.out;
    const auto* failure = std::get_if<worker::DiskWorkerFailure>(&messages[0]);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code, *c.failure_code);
  }
}

TEST_F(DiskWorkerMode, ACancelMarkerPresentAtTheStartGivesACancelledReport) {
  dir.write("scope/file.txt", "content");
  dir.write("cancel", "cancel\n");
  const auto r = run(encoded(request()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto messages = message_lines(r.out);
  ASSERT_FALSE(messages.empty()) << r.out;
  // Every message before the last must be a progress event; `i + 1 < size` keeps the last one out
  // of this check.
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<dm::ProgressEvent>(messages[i])) << i;
  }
  const auto* report = std::get_if<dm::AnalysisReport>(&messages.back());
  ASSERT_NE(report, nullptr) << r.out;
  EXPECT_EQ(report->status, dm::AnalysisStatus::Cancelled);
  // Zero files scanned shows that the cancel marker is seen before any file in the scope is read.
  EXPECT_EQ(report->stats.files_scanned, 0u);
}

}  // namespace
