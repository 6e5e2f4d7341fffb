// "disk analyze" from its options to its outputs: first with a scripted worker standing in
// for the analyzer (the files it writes, the history rows, the one result on standard output
// in each form), then as a user runs the built executable with its real worker.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/disk_cli_support.hpp"
#include "disk_analyzer/analyzer_fixtures.hpp"
#include "disk_analyzer/history.hpp"
#include "main/commands.hpp"
#include "main/disk_analyze.hpp"
#include "platform/time.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace history = kelvanor::disk_analyzer::history;
namespace worker = kelvanor::disk_analyzer::worker;
namespace dm = kelvanor::disk_analyzer::models;
using kelvanor::Result;
using kelvanor::testing::ProcessOptions;
using kelvanor::testing::ProcessResult;
using kelvanor::testing::disk::allocated;
using kelvanor::testing::disk::NeutralDir;
using kelvanor::testing::disk::set_modified;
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

  Captured run(std::vector<std::string> args, std::string scenario = "complete") {
    char* out_buffer = nullptr;
    char* err_buffer = nullptr;
    size_t out_size = 0, err_size = 0;
    kelvanor_core::CommandContext context;
    context.out = open_memstream(&out_buffer, &out_size);
    context.err = open_memstream(&err_buffer, &err_size);
    AcceptingBackend backend;
    worker::WorkerLaunch launch;
    launch.program = KELVANOR_FAKE_DISK_WORKER;
    launch.arguments = {std::string(worker::kWorkerArgument), std::move(scenario)};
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

// With nothing else asking for the candidates, the report file is written while the worker's
// report arrives: the same bytes as the report written after it, and only once the worker has
// ended well.
TEST_F(DiskAnalyzeTest, AReportFileWrittenAsItArrivesIsTheSameDocument) {
  auto whole = run({"--report", path("whole.json"), "--format", "json"}, "candidates");
  ASSERT_TRUE(whole.result) << whole.err;
  dir_.write("streamed.json", "an older report");
  auto streamed = run({"--report", path("streamed.json")}, "candidates");
  ASSERT_TRUE(streamed.result) << streamed.err;
  EXPECT_EQ(streamed.err, "Disk analysis report saved: " + path("streamed.json") + "\n");
  const std::string document = read_file(path("streamed.json"));
  EXPECT_NE(document.find("\"path\": \"/scope/logs/app.log\""), std::string::npos) << document;
  EXPECT_EQ(document, read_file(path("whole.json")));
  EXPECT_EQ(whole.out, document + "\n");
  EXPECT_TRUE(streamed.out.starts_with("Kelvanor Disk Analyzer — read-only report\n")) << streamed.out;

  // A worker that sends its report and then fails: the file holds the diagnostic report, and
  // no temporary file stays behind.
  auto failed = run({"--report", path("streamed.json")}, "result-exit-1");
  ASSERT_TRUE(failed.result) << failed.err;
  EXPECT_NE(read_file(path("streamed.json")).find("\"status\": \"failed\""), std::string::npos);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  // A folder at the report's name is refused as before, and nothing is recorded.
  fs::create_directory(path("folder.json"));
  auto refused = run({"--report", path("folder.json")}, "candidates");
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().display(), "Configuration error: JSON report output must be a regular file: " + path("folder.json"));
  // One session throughout: its one row holds the last run that ended.
  const auto recorded = rows();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].status, "failed");
}

// Every figure of the summary comes from the one report that feeds all outputs: without any
// other output the candidates are not kept, yet the summary still counts their classes, and it
// reads the same beside each output that does keep them.
TEST_F(DiskAnalyzeTest, TheSummaryIsTheSameWithAndWithoutEachOtherOutput) {
  const auto alone = run({}, "candidates");
  ASSERT_TRUE(alone.result) << alone.err;
  EXPECT_NE(alone.out.find("  Candidates:    2\n"), std::string::npos) << alone.out;
  EXPECT_NE(alone.out.find("    Проверить вручную: 2 found / 2 recommended / 16.0 KiB allocated (not a reclaim "
                           "estimate)\n"),
            std::string::npos)
      << alone.out;
  const std::vector<std::vector<std::string>> others = {
      {"--report", path("r.json")},
      {"--html-report", path("r.html")},
      {"--csv-report", path("r.csv")},
      {"--redacted-report", path("s.json")},
      {"--redacted-html-report", path("s.html")},
      {"--redacted-csv-report", path("s.csv")},
      {"--format", "redacted-json", "--format", "human"},
  };
  for (const auto& other : others) {
    const auto r = run(other, "candidates");
    ASSERT_TRUE(r.result) << kelvanor::testing::disk_command_text(other) << "\n" << r.err;
    EXPECT_EQ(r.out, alone.out) << kelvanor::testing::disk_command_text(other);
  }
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

// ---- The built executable with its own worker --------------------------------------------
// "disk analyze" as a user runs it: the real analysis in the executable's worker mode, on a
// tree outside the temporary folder (under it every file would count as temporary): two old
// cache files, an old log and a recent note.
class DiskAnalyzeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tree_.usable()) GTEST_SKIP() << "no folder outside the temporary folder to build the tree in";
    const int64_t forty_days_ago = kelvanor::platform::time::now().seconds - 40 * 86'400;
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"scope/.cache/a.bin", "aaaa"},
             {"scope/.cache/b.bin", "bbbbbbbb"},
             {"scope/logs/app.log", std::string(300, 'l')}}) {
      set_modified(tree_.write(name, content), forty_days_ago);
    }
    tree_.write("scope/docs/notes.txt", "n");
    scope_ = (tree_ / "scope").string();
  }

  // Output paths are relative to the test's folder; the history is a fresh database there.
  ProcessOptions options() const {
    ProcessOptions o = kelvanor::testing::disk_cli_options(dir_);
    o.extra_env["KELVANOR_HISTORY_DB"] = db().string();
    std::erase(o.unset_env, "KELVANOR_HISTORY_DB");
    return o;
  }
  ProcessResult disk(std::vector<std::string> args, const ProcessOptions& o) const {
    args.insert(args.begin(), "disk");
    return kelvanor::testing::run_cli(args, o);
  }
  ProcessResult disk(std::vector<std::string> args) const { return disk(std::move(args), options()); }
  fs::path db() const { return dir_ / "history" / "disk.sqlite3"; }

  nlohmann::json history_rows() const {
    const auto r = disk({"history", "list", "--format", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? nlohmann::json::parse(r.out)["entries"] : nlohmann::json::array();
  }

  TempDir dir_;
  NeutralDir tree_;
  std::string scope_;
};

TEST_F(DiskAnalyzeRun, TheSummaryTheFilesAndTheHistoryRowOfOneAnalysis) {
  // The scope as a bare word.
  const auto r = disk({"analyze", scope_, "--report", "r.json", "--html-report", "r.html", "--csv-report", "r.csv"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Disk analysis report saved: r.json\n"
                   "Disk analysis HTML report saved: r.html\n"
                   "Disk analysis CSV candidate report saved: r.csv\n");

  const auto report = nlohmann::json::parse(read_file(dir_ / "r.json"));
  const std::string session = report["session_id"];
  EXPECT_EQ(report["status"], "complete");
  std::set<std::string> recommended;
  for (const auto& c : report["candidates"]) {
    if (c["recommended"] == true) recommended.insert(c["path"].get<std::string>());
  }
  const std::set<std::string> expected = {scope_ + "/.cache/a.bin", scope_ + "/.cache/b.bin", scope_ + "/logs/app.log"};
  EXPECT_EQ(recommended, expected);

  EXPECT_TRUE(r.out.starts_with("Kelvanor Disk Analyzer — read-only report\n"
                                "  Session:       " + session + "\n"
                                "  Status:        Complete\n"))
      << r.out;
  // The recommended files' allocated blocks.
  uint64_t potential = 0;
  for (const auto& path : expected) potential += allocated(path);
  EXPECT_NE(r.out.find("  Files:         4\n"
                       "  Directories:   4\n"
                       "  Candidates:    3\n"
                       "  Recommended:   3\n"
                       "  Duplicates:    0 groups\n"
                       "  Potential:     " + std::to_string(potential) + " bytes\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("  Coverage:      complete in the selected scope\n  No files were changed.\n")) << r.out;

  const std::string html = read_file(dir_ / "r.html");
  EXPECT_TRUE(html.starts_with("<!doctype html>"));
  EXPECT_NE(html.find(session), std::string::npos);
  const std::string csv = read_file(dir_ / "r.csv");
  EXPECT_EQ(std::ranges::count(csv, '\n'), 4) << csv;  // a header and three rows
  for (const auto& path : expected) EXPECT_NE(csv.find("," + path + ","), std::string::npos) << path;

  const auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u) << rows.dump(2);
  EXPECT_EQ(rows[0]["id"], session);
  EXPECT_EQ(rows[0]["kind"], "analysis");
  EXPECT_EQ(rows[0]["status"], "complete");
  EXPECT_EQ(rows[0]["item_count"], 3);
  EXPECT_EQ(rows[0]["bytes"], potential);
  EXPECT_EQ(rows[0]["artifact_path"], "r.json");
  EXPECT_EQ(rows[0]["secondary_artifact_path"], "r.html");
  EXPECT_EQ(rows[0]["tertiary_artifact_path"], "r.csv");
  EXPECT_EQ(rows[0]["summary"], "depth=standard; goal=balanced; rules=kelvanor.disk-analysis@2026.08.1; files=4; "
                                "issues=0; budget_stop=none");
}


TEST_F(DiskAnalyzeRun, AMissingPathIsReportedThenFailsTheCommand) {
  const std::string missing = scope_ + "/no-such-folder";
  const auto r = disk({"analyze", "--path", missing, "--report", "r.json"});
  EXPECT_EQ(r.exit_code, 1);
  // The report and the summary still show the missing path, then the command fails.
  EXPECT_TRUE(r.out.starts_with("Kelvanor Disk Analyzer — read-only report\n")) << r.out;
  EXPECT_TRUE(r.err.ends_with("Error: NotFound(\"path not found: " + missing + "\")\n")) << r.err;
  const auto report = nlohmann::json::parse(read_file(dir_ / "r.json"));
  ASSERT_EQ(report["issues"].size(), 1u) << report["issues"].dump();
  EXPECT_EQ(report["issues"][0]["code"], "path_not_found");
  EXPECT_EQ(report["issues"][0]["path"], missing);
}
TEST_F(DiskAnalyzeRun, JsonAndEventStreamsOnStandardOutput) {
  // The report on standard output is the saved report; the smallest folder limit is taken.
  auto r = disk(
      {"analyze", "--path", scope_, "--format", "json", "--report", "r.json", "--top-directories-limit", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, read_file(dir_ / "r.json") + "\n");
  const auto report = nlohmann::json::parse(r.out);
  ASSERT_EQ(report["top_directories"].size(), 1u);
  // The location that occupies most: the most allocated bytes, then the most files.
  const std::vector<std::pair<uint64_t, std::string>> locations = {
      {allocated(scope_ + "/.cache/a.bin") + allocated(scope_ + "/.cache/b.bin"), scope_ + "/.cache"},
      {allocated(scope_ + "/logs/app.log"), scope_ + "/logs"},
      {allocated(scope_ + "/docs/notes.txt"), scope_ + "/docs"}};
  const auto largest = std::ranges::max_element(locations, {}, &std::pair<uint64_t, std::string>::first);
  EXPECT_EQ(report["top_directories"][0]["path"], largest->second);
  EXPECT_EQ(report["top_directories_total_count"], 3);

  // Every progress line of the worker, in order, then the one result line; "--format" has
  // no say beside "--events".
  r = disk({"analyze", "--path", scope_, "--events", "ndjson", "--format", "json", "--progress-every", "1",
            "--top-directories-limit", "1000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto out = lines(r.out);
  ASSERT_GE(out.size(), 3u) << r.out;
  const auto result = nlohmann::json::parse(out.back());
  EXPECT_EQ(result["event"], "disk_analysis_result");
  EXPECT_EQ(result["schema_version"], "1.5");
  EXPECT_EQ(result["report"]["stats"]["files_scanned"], 4);
  const std::string session = result["report"]["session_id"];
  std::set<std::string> walked;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const auto event = nlohmann::json::parse(out[i]);
    EXPECT_EQ(event["event"], "disk_analysis_progress") << out[i];
    EXPECT_EQ(event["session_id"], session);
    EXPECT_EQ(event["sequence"], i + 1);
    if (event["current_path"].is_string()) walked.insert(event["current_path"].get<std::string>());
  }
  EXPECT_EQ(nlohmann::json::parse(out.front())["phase"], "preparing");
  EXPECT_EQ(nlohmann::json::parse(out[out.size() - 2])["phase"], "complete");
  EXPECT_TRUE(walked.contains(scope_ + "/logs/app.log")) << r.out;

  // The redacted stream names neither a path of the tree nor the session.
  r = disk({"analyze", "--path", scope_, "--events", "redacted-ndjson", "--progress-every", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  out = lines(r.out);
  ASSERT_GE(out.size(), 3u) << r.out;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(out[i])["event"], "disk_analysis_progress_redacted") << out[i];
  }
  EXPECT_EQ(nlohmann::json::parse(out.back())["event"], "disk_analysis_redacted_result");
  EXPECT_EQ(r.out.find(tree_.path().string()), std::string::npos) << r.out;

  // One analysis row per run, the newest first; a redacted stream records no export.
  const auto rows = history_rows();
  ASSERT_EQ(rows.size(), 3u) << rows.dump(2);
  for (const auto& row : rows) EXPECT_EQ(row["kind"], "analysis");
  EXPECT_EQ(rows[1]["id"], session);
  EXPECT_EQ(r.out.find(rows[0]["id"].get<std::string>()), std::string::npos);
}

// This system's own folders are protected as the other platform's system folders are: whatever
// rule recognises a file there, it is a protected candidate that no goal recommends and no plan
// takes, while the same kinds of folders in the user's own tree are still offered.
TEST_F(DiskAnalyzeRun, SystemFoldersAreNeverRecommendedNorPlanned) {
  const std::string system = "/usr/share/common-licenses";
  if (!fs::is_directory(system)) GTEST_SKIP() << "no " << system << " to analyze";
  // With no age threshold every file there is at least an old-file candidate.
  auto r = disk({"analyze", "--depth", "full", "--goal", "maximum", "--old-days", "0", "--path", system, "--report",
                 "system.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto report = nlohmann::json::parse(read_file(dir_ / "system.json"));
  ASSERT_FALSE(report["candidates"].empty());
  for (const auto& c : report["candidates"]) {
    EXPECT_EQ(c["protected"], true) << c["path"];
    EXPECT_EQ(c["action_class"], "protected") << c["path"];
    EXPECT_EQ(c["risk_score"], 100) << c["path"];
    EXPECT_EQ(c["recommended"], false) << c["path"];
  }
  EXPECT_EQ(report["stats"]["recommended_count"], 0);
  r = disk({"plan", "--report", "system.json", "--recommended", "--output", "system-plan.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cleanup selection is empty"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "system-plan.json"));

  // The user's own build, caches and logs folders.
  const int64_t forty_days_ago = kelvanor::platform::time::now().seconds - 40 * 86'400;
  for (const char* name : {"scope/project/build/out.o", "scope/app/caches/c.bin", "scope/app/logs/run.txt"}) {
    set_modified(tree_.write(name, "x"), forty_days_ago);
  }
  r = disk({"analyze", "--depth", "full", "--goal", "maximum", "--path", scope_, "--report", "own.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> recommended;
  const auto own = nlohmann::json::parse(read_file(dir_ / "own.json"));
  for (const auto& c : own["candidates"]) {
    if (c["recommended"] == true) recommended.insert(c["path"].get<std::string>());
  }
  for (const char* name : {"/project/build/out.o", "/app/caches/c.bin", "/app/logs/run.txt"}) {
    EXPECT_TRUE(recommended.contains(scope_ + name)) << name;
  }
  r = disk({"plan", "--report", "own.json", "--recommended", "--output", "own-plan.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> planned;
  const auto plan = nlohmann::json::parse(read_file(dir_ / "own-plan.json"));
  for (const auto& item : plan["items"]) {
    planned.insert(item["source_path"].get<std::string>());
  }
  EXPECT_EQ(planned, recommended);
}

// Ctrl-C during the duplicate search of a large tree: the run stops within the grace and its
// report, marked cancelled, keeps what the walk found.
TEST_F(DiskAnalyzeRun, CtrlCDuringTheDuplicateSearchKeepsWhatWasFound) {
  // 48 identical files of 64 MiB (sparse, so they take no space) in a caches folder: 48 cache
  // candidates, and a duplicate search that would read 3 GiB.
  constexpr int kCopies = 48;
  for (int i = 0; i < kCopies; ++i) {
    fs::resize_file(tree_.write("scope/app/caches/copy" + std::to_string(i) + ".bin", ""), 64 << 20);
  }
  ProcessOptions o = options();
  bool interrupted = false;
  o.on_output = [&interrupted](pid_t pid, const std::string& out) {
    if (!interrupted && out.find(R"("phase":"duplicates")") != std::string::npos) {
      interrupted = ::kill(pid, SIGINT) == 0;
    }
  };
  const auto r = disk({"analyze", scope_, "--events", "ndjson"}, o);
  ASSERT_TRUE(interrupted) << r.out;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  const auto report = nlohmann::json::parse(last)["report"];
  EXPECT_EQ(report["status"], "cancelled");
  // Not the diagnostic report of a worker killed after the grace: the walk's candidates are there.
  for (const auto& issue : report["issues"]) EXPECT_NE(issue["code"], "worker_cancel_timeout");
  size_t copies = 0;
  for (const auto& c : report["candidates"]) copies += c["path"].get<std::string>().find("/caches/copy") != std::string::npos;
  EXPECT_EQ(copies, kCopies);
  EXPECT_LT(report["stats"]["duplicate_hash_bytes_read"].get<uint64_t>(), uint64_t{kCopies} * (64 << 20));
}

// Values the options accept but the analysis refuses when the run starts: the command ends
// with the analysis's own text before any file or history row is written.
TEST_F(DiskAnalyzeRun, RefusalsOfTheAnalysisConfiguration) {
  const std::string elsewhere = fs::canonical(dir_.path()).string();
  ProcessOptions homeless = options();
  homeless.extra_env.erase("HOME");
  homeless.unset_env.push_back("HOME");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool without_home = false;
  };
  const std::vector<Case> cases = {
      {{scope_, "--large-file-mb", "0"}, "large_file_bytes must be greater than zero"},
      {{scope_, "--duplicate-min-mb", "0"}, "duplicate_min_bytes must be greater than zero"},
      {{scope_, "--top-directories-limit", "0"}, "top_directories_limit must be between 1 and 1000"},
      {{scope_, "--top-directories-limit", "1001"}, "top_directories_limit must be between 1 and 1000"},
      {{scope_, "--goal", "targeted"}, "targeted disk analysis requires at least one category"},
      // The checks run in a fixed order: the first fault is the one reported.
      {{scope_, "--top-directories-limit", "0", "--large-file-mb", "0"}, "large_file_bytes must be greater than zero"},
      {{scope_, "--exclude-path", elsewhere}, "disk analysis exclusion is outside the selected scope: " + elsewhere},
      // No scope path, and no profile folder to fall back on.
      {{}, "disk analysis scope is empty; pass --path or configure HOME", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"analyze", "--report", "r.json", "--csv-report", "r.csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    const auto r = disk(args, c.without_home ? homeless : options());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Config(\"" + c.message + "\")\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "r.json"));
  EXPECT_FALSE(fs::exists(dir_ / "r.csv"));
  EXPECT_FALSE(fs::exists(db().parent_path()));
}

}  // namespace
