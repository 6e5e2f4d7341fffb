// "scan" and the quarantine it fills, as a user runs them.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "support/test_support.hpp"

namespace {

using kelvanor::testing::after_text_banner;
using kelvanor::testing::cli_options;
using kelvanor::testing::eicar_test_string;
using kelvanor::testing::ProcessResult;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;
namespace fs = std::filesystem;

// Parses with the project's own reader. A parse failure is recorded without stopping the test, and
// a null value is returned so that later comparisons fail with context.
nlohmann::json parse(const std::string& text) {
  auto tree = kelvanor::common::json::parse_tree(text);
  EXPECT_TRUE(tree.has_value()) << text;
  return tree ? *tree : nlohmann::json();
}

// A folder with the test file, a clean script, and two files the default selection skips.
class ScanCommandTest : public ::testing::Test {
 protected:
  // The default selection scans eicar.com and hello.bat and skips the other two, which gives
  // files_scanned 2, clean 1 and infected 1 in the JSON test.
  ScanCommandTest() {
    infected = dir.write("target/eicar.com", eicar_test_string());
    dir.write("target/notes.txt", "nothing but notes\n");
    dir.write("target/hello.bat", "echo hello\r\n");
    dir.write("target/picture.png.unknownext", "plain bytes");
  }
  // Takes the arguments by value so it can prepend "scan" without touching the caller's list.
  ProcessResult scan(std::vector<std::string> args) {
    args.insert(args.begin(), "scan");
    return run_cli(args, cli_options(dir));
  }
  // Each test gets a fresh directory, so no store or report carries over between tests.
  TempDir dir;
  fs::path infected;
};

TEST_F(ScanCommandTest, TextScanOfAFolderFindsTheTestFile) {
  auto r = scan({"target"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string out = after_text_banner(r.out);
  EXPECT_TRUE(out.starts_with("📁 Scanning directory: target\n\n📊 Scan Summary:\n")) << out;
  EXPECT_NE(out.find("   Infected:    1\n"), std::string::npos) << out;
  // The coverage note counts the two skipped files and reports zero links.
  EXPECT_NE(out.find("ℹ️  Coverage: 2 file(s) with unsupported extensions and 0 symbolic link(s) were not scanned.\n"
                     "   A clean result does not cover those excluded items.\n"),
            std::string::npos)
      << out;
  // The threat list is the last block of the text output. The "(Medium)" shown there is the
  // severity.
  EXPECT_TRUE(out.ends_with("⚠️  Threats Found:\n   🔴 EICAR-Test-Signature — target/eicar.com (Medium)\n")) << out;
  // infected must survive, because only --quarantine moves files.
  EXPECT_TRUE(fs::exists(infected));  // a plain scan changes nothing
}

TEST_F(ScanCommandTest, JsonScanPrintsOneSortedDocumentAndTheBannerOnStandardError) {
  auto r = scan({"target", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("Kelvanor v0.1.0 — signatures: ")) << r.err;
  // Exactly one newline means the whole document sits on one line, with nothing else on standard
  // output.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const auto doc = parse(r.out);
  EXPECT_EQ(doc["type"], "threat_scan_report");
  EXPECT_EQ(doc["schema_version"], "1.0");
  EXPECT_EQ(doc["files_scanned"], 2);
  EXPECT_EQ(doc["threats_found"], 1);
  EXPECT_EQ(doc["clean_files"], 1);
  EXPECT_EQ(doc["is_complete"], true);
  EXPECT_EQ(doc["scan_coverage"]["unsupported_extension_files"], 2);
  // skipped_files equals unsupported_extension_files here, because extension is the only reason
  // anything was skipped.
  EXPECT_EQ(doc["scan_coverage"]["skipped_files"], 2);
  EXPECT_EQ(doc["scan_coverage"]["all_regular_files"], false);
  // Keys print in byte order: the compact line equals the sorted dump of its own tree.
  EXPECT_EQ(r.out, doc.dump() + "\n");
  bool found = false;
  // The infected result is located by its flag rather than by index, so the test does not depend
  // on result order.
  for (const auto& result : doc["results"]) {
    if (result["is_infected"] == true) {
      found = true;
      EXPECT_EQ(result["file_path"], "target/eicar.com");
      const auto& threat = result["threats"][0];
      EXPECT_EQ(threat["name"], "EICAR-Test-Signature");
      EXPECT_EQ(threat["id"], "KELV.EICAR.001");
      EXPECT_EQ(threat["detected_by"], "Signature");
      EXPECT_EQ(threat["severity"], "Medium");
      EXPECT_EQ(threat["category"], "Virus");
      // action_taken stays null because this scan ran without --quarantine.
      EXPECT_TRUE(threat["action_taken"].is_null());
    }
  }
  EXPECT_TRUE(found) << r.out;
}

TEST_F(ScanCommandTest, AllFilesScansEveryRegularFile) {
  auto r = scan({"target", "--all-files", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto doc = parse(r.out);
  // With --all-files all four regular files are scanned, and nothing is counted as unsupported.
  EXPECT_EQ(doc["files_scanned"], 4);
  EXPECT_EQ(doc["scan_coverage"]["all_regular_files"], true);
  EXPECT_EQ(doc["scan_coverage"]["unsupported_extension_files"], 0);
}

// An existing report is replaced. The copy on disk is pretty-printed, but parses equal to the
// compact stdout line.
TEST_F(ScanCommandTest, ReportOutputHoldsTheSameDocumentAsTheJsonLine) {
  dir.write("reports/old.json", "old report");
  auto r = scan({"target", "--json", "--report-output", "reports/old.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string on_disk = kelvanor::testing::read_file(dir / "reports/old.json");
  EXPECT_NE(on_disk.find("\n  \"archive_inspection\": {\n"), std::string::npos) << on_disk;  // pretty, two spaces
  EXPECT_TRUE(on_disk.ends_with("}\n"));
  EXPECT_EQ(parse(on_disk), parse(r.out));
  // Nothing but the report is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "reports"), fs::directory_iterator()), 1);

  // Missing parent folders are created; the report appears only under its own name.
  auto nested = scan({"target", "--report-output", "a/b/report.json"});
  ASSERT_EQ(nested.exit_code, 0) << nested.err;
  // This run has no --json, yet the report is still written as JSON.
  EXPECT_EQ(parse(kelvanor::testing::read_file(dir / "a/b/report.json"))["files_scanned"], 2);
}

// Three refused targets: an existing folder, a link whose target does not exist, and a path whose
// last component is "..".
TEST_F(ScanCommandTest, ReportOutputRefusesLinksFoldersAndNamelessPaths) {
  fs::create_directories(dir / "a-folder");
  fs::create_symlink(dir / "elsewhere.json", dir / "link.json");
  struct Case {
    std::string output;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"a-folder", "Error: Config(\"scan report output must not be a symlink or special file\")\n"},
           {"link.json", "Error: Config(\"scan report output must not be a symlink or special file\")\n"},
           {"reports/..", "Error: Config(\"scan report output must name a file\")\n"},
       }) {
    auto r = scan({"target", "--report-output", c.output});
    EXPECT_EQ(r.exit_code, 1) << c.output;
    // Each refusal exits with 1 and prints only the configuration error on standard error.
    EXPECT_EQ(r.err, c.error) << c.output;
  }
  // The link's target is never created, so the write did not follow the link.
  EXPECT_FALSE(fs::exists(dir / "elsewhere.json"));  // never written through the link
  EXPECT_TRUE(fs::is_empty(dir / "a-folder"));
}

TEST_F(ScanCommandTest, OptionErrorsEndWithTheirConfigurationError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Covers unknown options, before or after the path; a second path; a missing or whitespace-only
  // report path; and a repeated --report-output.
  const std::vector<Case> cases = {
      {{"target", "--fast"}, "unknown scan option: --fast"},
      {{"-x", "target"}, "unknown scan option: -x"},
      {{"target", "other"}, "scan accepts only one file or directory path"},
      {{"target", "--report-output"}, "--report-output requires a file path"},
      {{"target", "--report-output", " \t"}, "--report-output requires a file path"},
      {{"target", "--report-output", "a.json", "--report-output", "b.json"},
       "--report-output can be supplied only once"},
  };
  for (const auto& c : cases) {
    auto r = scan(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    // In text mode nothing follows the banner; the error goes only to standard error, wrapped as
    // Config("...").
    EXPECT_EQ(after_text_banner(r.out), "") << c.message;
    EXPECT_EQ(r.err, fmt::format("Error: Config(\"{}\")\n", c.message));
  }
  // A value that looks like an option names a file; --json may be repeated.
  auto r = scan({"target", "--json", "--json", "--report-output", "--quick"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // "--quick" was taken as the report's file name, so a file of that name exists in the working
  // folder.
  EXPECT_TRUE(fs::exists(dir / "--quick"));
}

// Every target gets the same "Path not found" line on standard output. The error kind on standard
// error tells them apart: NotFound, Scan or Io.
TEST_F(ScanCommandTest, AMissingPathFailsAfterItsMessage) {
  // The defined message, then exit status 1: nothing was scanned.
  const std::pair<std::string, std::string> targets[] = {
      {"no-such-thing", "Error: NotFound(\"path not found: no-such-thing\")\n"},
      {"", "Error: NotFound(\"path not found: \")\n"},
      {"/dev/null", "Error: Scan(\"not a file or folder: /dev/null\")\n"},
      {"target/eicar.com/below", "Error: Io("},
  };
  for (const auto& [target, error] : targets) {
    auto text = scan({target});
    EXPECT_EQ(text.exit_code, 1) << target;
    EXPECT_EQ(after_text_banner(text.out), "❌ Path not found: " + target + "\n") << target;
    // Only a prefix is compared, because the Io case fixes nothing beyond "Error: Io(".
    EXPECT_TRUE(text.err.starts_with(error)) << text.err;
  }

  // A missing path with --json still prints a JSON document, and the same document is written to
  // the report file.
  auto json = scan({"no-such-thing", "--json", "--report-output", "missing.json"});
  EXPECT_EQ(json.exit_code, 1);
  const auto doc = parse(json.out);
  // The document has five keys; four of them are checked below.
  EXPECT_EQ(doc.size(), 5u);
  EXPECT_EQ(doc["error"], "path_not_found");
  EXPECT_EQ(doc["path"], "no-such-thing");
  EXPECT_EQ(doc["type"], "threat_scan_report");
  EXPECT_EQ(parse(kelvanor::testing::read_file(dir / "missing.json")), doc);
  const std::string generated = doc["generated_at"];
  // generated_at is written with a +00:00 offset.
  EXPECT_TRUE(generated.ends_with("+00:00")) << generated;
}

TEST_F(ScanCommandTest, AScanThatSkippedSomePathsStillSucceeds) {
  // A file over the scan's size limit (sparse, so it costs no disk) is left unscanned.
  const fs::path big = dir.write("target/big.exe", "");
  // resize_file extends the empty file without writing data. The skipped path is listed as
  // incomplete, but the exit status stays 0.
  fs::resize_file(big, 104'857'601);
  auto r = scan({"target"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(after_text_banner(r.out).find("⚠️  Scan incomplete: 1 path(s) were not scanned\n   • target/big.exe"),
            std::string::npos)
      << r.out;
}

// A known file that starts like a gzip stream but is none: its archive test fails, and still
// the finding counts, is reported and can be quarantined, while the scan says it is incomplete.
TEST_F(ScanCommandTest, AKnownFileWhoseArchiveCannotBeInspectedIsAFindingAndAScanError) {
  const fs::path damaged = dir.write("damaged/evil.bin", "\x1f\x8b" + eicar_test_string());
  const std::string error = "damaged/evil.bin: Scan error: Unable to inspect GZIP header: ";
  // The file is scanned both through its folder and named directly, and both give the same counts.
  for (const std::string target : {"damaged", "damaged/evil.bin"}) {
    SCOPED_TRACE(target);
    auto r = scan({target, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto doc = parse(r.out);
    EXPECT_EQ(doc["files_scanned"], 1);
    EXPECT_EQ(doc["threats_found"], 1);
    EXPECT_EQ(doc["is_complete"], false);
    ASSERT_EQ(doc["scan_errors"].size(), 1u);
    // Only the prefix is compared, because the text after "GZIP header: " comes from the
    // inspection failure.
    EXPECT_TRUE(doc["scan_errors"][0].get<std::string>().starts_with(error)) << doc["scan_errors"];
    ASSERT_EQ(doc["results"].size(), 1u);
    EXPECT_EQ(doc["results"][0]["is_infected"], true);
    EXPECT_EQ(doc["results"][0]["threats"][0]["id"], "KELV.EICAR.001");
  }

  // The failed archive inspection does not stop the quarantine from moving the file.
  auto r = scan({"damaged", "--quarantine"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string out = after_text_banner(r.out);
  EXPECT_NE(out.find("📦 Quarantine result: 1 moved, 0 left in place\n"), std::string::npos) << out;
  EXPECT_NE(out.find("⚠️  Scan incomplete: 1 path(s) were not scanned\n   • " + error), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("   🔴 EICAR-Test-Signature — damaged/evil.bin (Medium)\n")) << out;
  EXPECT_FALSE(fs::exists(damaged));
}

// Every run uses cli_options(dir), so the scan and each quarantine subcommand act on the same
// store.
TEST_F(ScanCommandTest, QuarantineMovesDetectionsAndTheStoreManagesThem) {
  const std::string content = kelvanor::testing::read_file(infected);
  auto r = scan({"target", "--quarantine"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With --quarantine the quarantine result line follows the scanning line directly, with no blank
  // line between them as in a plain scan.
  EXPECT_TRUE(after_text_banner(r.out).starts_with("📁 Scanning directory: target\n📦 Quarantine result: 1 moved, 0 left in place\n"))
      << r.out;
  EXPECT_FALSE(fs::exists(infected));
  EXPECT_TRUE(fs::exists(dir / "target/hello.bat"));

  const auto options = cli_options(dir);
  auto list = run_cli({"quarantine", "list", "--json"}, options);
  ASSERT_EQ(list.exit_code, 0) << list.err;
  const auto items = parse(list.out);
  ASSERT_EQ(items.size(), 1u) << list.out;
  // This id is used by the restore calls below.
  const std::string id = items[0]["id"];
  EXPECT_EQ(items[0]["threat_name"], "EICAR-Test-Signature");
  // As in the scan report, the list line equals the compact dump of its own parsed tree.
  EXPECT_EQ(list.out, items.dump() + "\n");  // keys in byte order

  auto text_list = run_cli({"quarantine", "list"}, options);
  EXPECT_EQ(after_text_banner(text_list.out),
            fmt::format("📦 Quarantined items (1):\n   🔴 [{}] EICAR-Test-Signature — Medium (originally: {})\n", id,
                        items[0]["original_path"].get<std::string>()));

  auto status = run_cli({"quarantine", "status"}, options);
  EXPECT_EQ(after_text_banner(status.out),
            "📋 Quarantine transaction status: 1 committed, 0 pending, 0 corrupt, 0 legacy\n");

  // Restore refuses to overwrite a file that took the old name, and loses nothing.
  dir.write("target/eicar.com", "a new file under the old name");
  auto refused = run_cli({"quarantine", "restore", id}, options);
  EXPECT_EQ(refused.exit_code, 1);
  // The refused restore exits with 1 and leaves the newcomer's content in place.
  EXPECT_EQ(kelvanor::testing::read_file(infected), "a new file under the old name");
  // Clearing the name lets the second restore succeed and put back the original bytes.
  fs::remove(infected);

  auto restored = run_cli({"quarantine", "restore", id}, options);
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(after_text_banner(restored.out), "♻️ Quarantine item restored\n");
  EXPECT_EQ(kelvanor::testing::read_file(infected), content);

  // Quarantine again, then delete it; and purge an emptied store.
  ASSERT_EQ(scan({"target", "--quarantine", "--json"}).exit_code, 0);
  auto again = parse(run_cli({"quarantine", "list", "--json"}, options).out);
  ASSERT_EQ(again.size(), 1u);
  // The second quarantine gave a new item, so its id is read from a fresh list.
  auto deleted = run_cli({"quarantine", "delete", again[0]["id"].get<std::string>()}, options);
  EXPECT_EQ(after_text_banner(deleted.out), "🗑️ Quarantine item deleted\n");
  EXPECT_EQ(run_cli({"quarantine", "list", "--json"}, options).out, "[]\n");
  auto reconcile = run_cli({"quarantine", "reconcile"}, options);
  // After the delete nothing is pending, so reconcile repairs nothing.
  EXPECT_EQ(after_text_banner(reconcile.out), "🛠️ Quarantine reconciliation: 0 repaired, 0 still pending, 0 corrupt\n");
  auto purge = run_cli({"quarantine", "purge"}, options);
  EXPECT_EQ(after_text_banner(purge.out), "🗑️ Quarantine purged\n");
}

// A file name that holds terminal control sequences is shown escaped in the threat list and
// in "quarantine list", never sent to the terminal as it is.
TEST_F(ScanCommandTest, ControlCharactersOfNamesNeverReachTheTerminal) {
  // The file name mixes control bytes with a plain ".com" suffix.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\r\xc2\x9b" "fake.com";
  // The escaped form expected wherever the name is shown as text.
  const std::string shown = "\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\r\\u{9b}fake.com";
  dir.write("hostile/" + hostile, eicar_test_string());
  auto r = scan({"hostile", "--quarantine"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(after_text_banner(r.out).ends_with("   🔴 EICAR-Test-Signature — hostile/" + shown + " (Medium)\n"))
      << r.out;
  // The check covers all of standard output, including the banner and the summary.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  auto list = run_cli({"quarantine", "list"}, cli_options(dir));
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("(originally: hostile/" + shown + ")\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(list.out.find('\r'), std::string::npos);
  // The JSON form keeps the exact name, escaped by JSON itself.
  auto json = parse(run_cli({"quarantine", "list", "--json"}, cli_options(dir)).out);
  ASSERT_EQ(json.size(), 1u);
  // Only the JSON list keeps the raw bytes of the name.
  EXPECT_EQ(json[0]["original_path"], "hostile/" + hostile);
}

// A single named file is scanned even though the default selection skips .txt files inside a
// folder.
TEST_F(ScanCommandTest, ASingleCleanFileHasZeroCountersAndAnEmptyArchiveSummary) {
  auto r = scan({"target/notes.txt", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto doc = parse(r.out);
  EXPECT_EQ(doc["files_scanned"], 1);
  EXPECT_EQ(doc["clean_files"], 1);
  EXPECT_EQ(doc["threats_found"], 0);
  EXPECT_EQ(doc["archive_inspection"],
            parse(R"({"archives_inspected":0,"entries_inspected":0,"non_regular_entries_skipped":0})"));
  // Every coverage counter except the all_regular_files flag must be zero.
  for (const auto& [key, value] : doc["scan_coverage"].items()) {
    if (key != "all_regular_files") {
      EXPECT_EQ(value, 0) << key;
    }
  }
  auto text = scan({"target/notes.txt"});
  // A single file is announced as "Scanning file", where a folder gets "Scanning directory".
  EXPECT_TRUE(after_text_banner(text.out).starts_with("📄 Scanning file: target/notes.txt\n\n📊 Scan Summary:\n"));
}

}  // namespace
