// "disk analyze" from its options to its outputs, with a scripted worker standing in for
// the analyzer: the files it writes, the history rows, and the one result on standard
// output in each form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "disk_analyzer/history.hpp"
#include "main/commands.hpp"
#include "main/disk_analyze.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace history = kelvanor::disk_analyzer::history;
namespace worker = kelvanor::disk_analyzer::worker;
namespace dm = kelvanor::disk_analyzer::models;
using kelvanor::Result;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;

// The supervisor's side: every configuration is taken; the worker itself is scripted.
class AcceptingBackend final : public worker::AnalysisBackend {
 public:
  Result<ResumePoint> open_resume(const std::string&) override { return kelvanor::KelvanorError::Scan("no resume"); }
  Result<void> validate(const dm::AnalysisConfig&) override { return kelvanor::ok(); }
  Result<void> record_complete(const std::string&, const dm::AnalysisReport&) override { return kelvanor::ok(); }
  Result<void> prepare_checkpoint(const kelvanor::disk_analyzer::checkpoint::CheckpointControl&,
                                  const dm::AnalysisConfig&) override {
    return kelvanor::KelvanorError::Scan("not a worker");
  }
  Result<dm::AnalysisReport> analyze(const dm::AnalysisConfig&, const worker::AnalysisFlags&,
                                     const worker::ProgressCallback&) override {
    return kelvanor::KelvanorError::Scan("not a worker");
  }
};

struct Captured {
  Result<void> result;
  std::string out;
  std::string err;
};

class DiskAnalyzeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("KELVANOR_HISTORY_DB");
    saved_history_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("KELVANOR_HISTORY_DB", db().c_str(), 1);
  }
  void TearDown() override {
    if (saved_history_) {
      ::setenv("KELVANOR_HISTORY_DB", saved_history_->c_str(), 1);
    } else {
      ::unsetenv("KELVANOR_HISTORY_DB");
    }
  }

  std::string db() const { return (dir_ / "history.sqlite3").string(); }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  Captured run(std::vector<std::string> args) {
    char* out_buffer = nullptr;
    char* err_buffer = nullptr;
    size_t out_size = 0, err_size = 0;
    kelvanor_core::CommandContext context;
    context.out = open_memstream(&out_buffer, &out_size);
    context.err = open_memstream(&err_buffer, &err_size);
    AcceptingBackend backend;
    worker::WorkerLaunch launch;
    launch.program = KELVANOR_FAKE_DISK_WORKER;
    launch.arguments = {std::string(worker::kWorkerArgument), "complete"};
    args.insert(args.begin(), {"--path", dir_.path().string()});
    Captured captured{kelvanor_core::run_disk_analyze_with(context, args, backend, launch), {}, {}};
    std::fclose(context.out);
    std::fclose(context.err);
    captured.out.assign(out_buffer, out_size);
    captured.err.assign(err_buffer, err_size);
    std::free(out_buffer);
    std::free(err_buffer);
    return captured;
  }

  std::vector<history::DiskHistoryEntry> rows() {
    auto store = history::DiskHistoryStore::open(db());
    EXPECT_TRUE(store) << store.error().display();
    return store->list(50, std::nullopt).value();
  }

  TempDir dir_;
  std::optional<std::string> saved_history_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return out;
}

TEST_F(DiskAnalyzeTest, WritesTheRequestedFilesRecordsThemAndPrintsTheSummary) {
  dir_.write("report.json", "an older report");
  auto r = run({"--report", path("report.json"), "--html-report", path("report.html"), "--csv-report",
                path("report.csv")});
  ASSERT_TRUE(r.result) << r.result.error().display() << "\n" << r.err;
  EXPECT_EQ(r.err, "Disk analysis report saved: " + path("report.json") + "\n" +
                       "Disk analysis HTML report saved: " + path("report.html") + "\n" +
                       "Disk analysis CSV candidate report saved: " + path("report.csv") + "\n");
  EXPECT_TRUE(r.out.starts_with("Kelvanor Disk Analyzer — read-only report\n  Session:       fake-session\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("  No files were changed.\n"));

  // The older report was replaced by the pretty report, without a final line feed.
  const std::string report = read_file(path("report.json"));
  EXPECT_TRUE(report.starts_with("{\n  \"schema_version\": \"1.5\",\n  \"session_id\": \"fake-session\",")) << report;
  EXPECT_TRUE(report.ends_with("\n}"));
  EXPECT_TRUE(read_file(path("report.html")).starts_with("<!doctype html>"));
  EXPECT_FALSE(read_file(path("report.csv")).empty());

  const auto recorded = rows();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].id, "fake-session");
  EXPECT_EQ(recorded[0].kind, history::DiskHistoryKind::Analysis);
  EXPECT_EQ(recorded[0].status, "complete");
  EXPECT_EQ(recorded[0].artifact_path, path("report.json"));
  EXPECT_EQ(recorded[0].secondary_artifact_path, path("report.html"));
  EXPECT_EQ(recorded[0].tertiary_artifact_path, path("report.csv"));
}

TEST_F(DiskAnalyzeTest, JsonFormsOnStandardOutput) {
  auto plain = run({"--format", "json", "--report", path("r.json")});
  ASSERT_TRUE(plain.result) << plain.err;
  EXPECT_EQ(plain.out, read_file(path("r.json")) + "\n");

  auto redacted = run({"--format", "redacted-json", "--format", "json"});
  ASSERT_TRUE(redacted.result) << redacted.err;
  EXPECT_TRUE(redacted.out.starts_with("{\n  \"schema_version\": \"1.0\",\n  \"document_type\": "
                                       "\"kelvanor.disk-analysis.redacted\",\n"))
      << redacted.out;
  EXPECT_EQ(redacted.out.find("fake-session"), std::string::npos);
  // A redacted document on standard output is no export file: only the analysis is recorded.
  for (const auto& row : rows()) EXPECT_EQ(row.kind, history::DiskHistoryKind::Analysis);
}

TEST_F(DiskAnalyzeTest, TheEventStreamDecidesTheOutputAlone) {
  auto r = run({"--events", "ndjson", "--format", "json"});
  ASSERT_TRUE(r.result) << r.err;
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  // Progress lines in declaration order, compact.
  EXPECT_TRUE(out[0].starts_with("{\"schema_version\":\"1.5\",\"event\":\"disk_analysis_progress\","
                                 "\"session_id\":\"fake-session\",\"sequence\":1,"))
      << out[0];
  EXPECT_NE(out[1].find("\"current_path\":\"/scope/file-2\""), std::string::npos) << out[1];
  // The result line is a generic value: every key in byte order, the report's too.
  const auto result = nlohmann::json::parse(out[2]);
  EXPECT_EQ(result["event"], "disk_analysis_result");
  EXPECT_EQ(result["schema_version"], "1.5");
  EXPECT_TRUE(out[2].starts_with("{\"event\":\"disk_analysis_result\",\"report\":{\"budget_stop_reason\":null,"))
      << out[2];
  EXPECT_TRUE(out[2].ends_with("},\"schema_version\":\"1.5\"}"));
  EXPECT_EQ(r.err, "");
}

TEST_F(DiskAnalyzeTest, TheRedactedStreamUsesOneAliasTableAndRecordsNoExport) {
  auto r = run({"--events", "redacted-ndjson"});
  ASSERT_TRUE(r.result) << r.err;
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  for (int i : {0, 1}) {
    EXPECT_NE(out[i].find("\"event\":\"disk_analysis_progress_redacted\""), std::string::npos) << out[i];
    EXPECT_EQ(out[i].find("/scope/"), std::string::npos) << out[i];
  }
  EXPECT_NE(out[0].find("\"current_path\":\"redacted://path/000001\""), std::string::npos) << out[0];
  EXPECT_NE(out[1].find("\"current_path\":\"redacted://path/000002\""), std::string::npos) << out[1];
  EXPECT_TRUE(out[2].starts_with("{\"event\":\"disk_analysis_redacted_result\",\"export\":{")) << out[2];
  EXPECT_TRUE(out[2].ends_with(",\"schema_version\":\"1.0\"}"));
  EXPECT_EQ(out[2].find("fake-session"), std::string::npos);
  const auto recorded = rows();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, history::DiskHistoryKind::Analysis);
}

TEST_F(DiskAnalyzeTest, ARedactedFileOutputAlsoRecordsAnExport) {
  auto r = run({"--redacted-csv-report", path("share.csv"), "--redacted-report", path("share.json")});
  ASSERT_TRUE(r.result) << r.err;
  EXPECT_EQ(r.err, "Redacted disk analysis report saved: " + path("share.json") + "\n" +
                       "Redacted disk analysis CSV candidate report saved: " + path("share.csv") + "\n");
  EXPECT_EQ(read_file(path("share.json")).find("fake-session"), std::string::npos);
  const auto recorded = rows();
  ASSERT_EQ(recorded.size(), 2u);
  const auto& exported = recorded[0].kind == history::DiskHistoryKind::PrivacyExport ? recorded[0] : recorded[1];
  EXPECT_EQ(exported.kind, history::DiskHistoryKind::PrivacyExport);
  EXPECT_EQ(exported.parent_id, "fake-session");
  EXPECT_EQ(exported.artifact_path, path("share.json"));
  EXPECT_EQ(exported.secondary_artifact_path, std::nullopt);
  EXPECT_EQ(exported.tertiary_artifact_path, path("share.csv"));
}

TEST_F(DiskAnalyzeTest, AHistoryThatCannotBeWrittenOnlyWarns) {
  const fs::path blocker = dir_.write("blocker", "a file where a folder should be");
  ::setenv("KELVANOR_HISTORY_DB", (blocker / "h.sqlite3").c_str(), 1);
  auto r = run({"--format", "json"});
  ASSERT_TRUE(r.result) << r.err;
  EXPECT_EQ(r.err, "Disk history warning: IO error: Not a directory (os error 20)\n");
  EXPECT_TRUE(r.out.starts_with("{\n"));
}

TEST_F(DiskAnalyzeTest, AFailedWriteEndsTheCommandKeepsEarlierFilesAndRecordsNothing) {
  auto r = run({"--report", path("r.json"), "--csv-report", path("missing/r.csv"), "--format", "json"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind(), kelvanor::KelvanorError::Kind::Io);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Disk analysis report saved: " + path("r.json") + "\n");
  EXPECT_TRUE(fs::exists(path("r.json")));
  EXPECT_FALSE(fs::exists(db()));
}

}  // namespace
