// "windows-defender" as a user runs it. This system has no Windows system folder, so
// Defender cannot be read: the report is "unavailable" in both forms, the reason goes to the
// log only, no banner is printed and nothing is loaded or written; a stray word refuses the
// command before Defender is asked.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace {

using kelvanor::testing::cli_options;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;
using Json = nlohmann::ordered_json;

const std::string kUnavailableDetail =
    "Microsoft Defender status could not be read. Kelvanor did not change Windows Security or infer protection state.";

TEST(DefenderCommand, PrintsTheUnavailableStatusAsText) {
  TempDir dir;
  const auto r = run_cli({"windows-defender"}, cli_options(dir));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Windows Defender Status — read-only\n"
            "  State:                 unavailable\n"
            "  Service:               unavailable\n"
            "  Antivirus:             unavailable\n"
            "  Real-time (Defender):  unavailable\n"
            "  Behavior monitor:      unavailable\n"
            "  Signature version:     unavailable\n"
            "  Note:                  " + kUnavailableDetail + "\n"
            "  No Defender setting, scan, exclusion, or signature was changed.\n");
  EXPECT_EQ(r.err, "");
  // Self-contained: no data folder was settled or created.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(DefenderCommand, PrintsOnePrettyDocumentForJson) {
  TempDir dir;
  const auto r = run_cli({"windows-defender", "--json", "--json"}, cli_options(dir));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("{\n  \"schema_version\": \"1.0\",\n")) << r.out;
  ASSERT_TRUE(r.out.ends_with("\n}\n")) << r.out;
  const Json doc = Json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "report_type", "generated_at", "read_only", "provider",
                                            "state", "source", "protection", "detail"}));
  EXPECT_EQ(doc["report_type"], "kelvanor.windows_defender_status");
  EXPECT_EQ(doc["state"], "unavailable");
  EXPECT_EQ(doc["read_only"], true);
  EXPECT_EQ(doc["detail"], kUnavailableDetail);
  EXPECT_EQ(doc["protection"].size(), 11u);
  for (const auto& [key, value] : doc["protection"].items()) EXPECT_TRUE(value.is_null()) << key;
}

TEST(DefenderCommand, LogsWhyDefenderCouldNotBeRead) {
  TempDir dir;
  const auto r = run_cli({"windows-defender"}, cli_options(dir, {{"KELVANOR_LOG", "warn"}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Microsoft Defender status is unavailable: unable to resolve the Windows system directory: "),
            std::string::npos)
      << r.err;
}

TEST(DefenderCommand, RefusesAStrayWordBeforeAskingDefender) {
  TempDir dir;
  for (const std::string word : {"--JSON", "json", "--json=1", "status", ""}) {
    SCOPED_TRACE(word);
    const auto r = run_cli({"windows-defender", "--json", word, "--unknown"}, cli_options(dir, {{"KELVANOR_LOG", "warn"}}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // No warning: the collector never ran.
    EXPECT_EQ(r.err, "Error: Config(\"unknown windows-defender option: " + word + "\")\n");
  }
}

}  // namespace
