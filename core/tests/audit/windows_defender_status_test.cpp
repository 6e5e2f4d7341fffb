// The Defender status report: the strict reading of the script's document, the state that
// only the three core components decide, the "unavailable" report for every failure with
// the warning that says why, the exact pretty JSON, and the whole road through a scripted
// stand-in for PowerShell.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "audit/windows_defender.hpp"
#include "common/log.hpp"
#include "support/test_support.hpp"

namespace {

namespace wd = kelvanor::audit::windows_defender;
namespace ps = kelvanor::audit::powershell;
namespace sysdir = kelvanor::platform::system_directory;
using kelvanor::testing::TempDir;
namespace fs = std::filesystem;

// The two contract members without braces, so document() can put them first in an object. The
// cases below show the parser refusing a pair that differs from these by case, by a trailing space
// or by report type.
const std::string kHead = R"("schema_version":"1.0","report_type":"kelvanor.windows_defender_status")";

// A document with the contract members and `members` after them.
std::string document(const std::string& members = "") {
  // With no members the result is the bare contract object; otherwise a comma joins them, so
  // document("\"x\":1") gives {kHead,"x":1}. Joining an empty string would leave a trailing comma
  // and invalid JSON.
  return "{" + kHead + (members.empty() ? "" : "," + members) + "}";
}

const std::string kAllEnabled = document(
    R"("service_enabled":true,"antivirus_enabled":true,"real_time_protection_enabled":true,)"
    R"("behavior_monitor_enabled":true,"ioav_protection_enabled":true,"network_inspection_enabled":true,)"
    R"("on_access_protection_enabled":true,"signature_version":"1.421.7.0",)"
    R"("signature_last_updated":"2026-12-01T08:15:30.0000000Z","quick_scan_age_days":1,"full_scan_age_days":12)");

// The report of a run whose collector answered `collected`, and the warnings it logged.
struct DefenderOutcome {
  // The report windows_defender_status_from built from the collector's answer.
  wd::WindowsDefenderStatusReport report;
  // Everything written to stderr while that report was built, with the filter at warn.
  std::string log;
};
// Callers pass document text directly, which converts to a successful CollectorResult. The log is
// set up from the environment and lowered to warn so that warnings reach the captured stderr. Only
// the report call runs inside the capture, and the filter returns to error afterwards so later
// tests print no warnings of their own.
DefenderOutcome status_from(const ps::CollectorResult& collected) {
  kelvanor::common::log::init_from_env();
  kelvanor::common::log::set_filter("warn");
  ::testing::internal::CaptureStderr();
  // The log member starts empty and is filled once capture stops, because the report has to be
  // built while stderr is still captured.
  DefenderOutcome outcome{wd::windows_defender_status_from(collected), {}};
  outcome.log = ::testing::internal::GetCapturedStderr();
  kelvanor::common::log::set_filter("error");
  return outcome;
}

// Parsing alone, with no collector: which byte strings become a snapshot, and which of the two
// error families a refused one falls in.
TEST(DefenderSnapshot, ReadsTheScriptsDocumentStrictly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_prefix;  // empty: accepted
  };
  // Malformed JSON is reported with this prefix followed by a location. A well-formed document
  // with the wrong contract gets the second message exactly, with nothing added.
  const std::string invalid = "invalid Defender status JSON: ";
  const std::string contract = "unsupported Defender status snapshot contract";
  // Builds `levels` opening brackets and then as many closing ones, so nested(2) is "[[]]". Inside
  // document() the enclosing object adds one more level, so the accepted case reaches 127 levels
  // in all and the refused one 128.
  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // Nulls count as absent, and unknown members are skipped whatever they hold. Scan ages cover the
  // signed 64-bit range and no more. The positional array form takes from 4 up to 13 elements: two
  // contract strings, seven booleans, then version, update time and two ages, so a fourteenth
  // element is refused. Repeated members, wrong types, trailing values, a byte order mark and
  // empty output are invalid JSON.
  const Case cases[] = {
      {"every member", kAllEnabled, ""},
      {"only the contract", document(), ""},
      {"white space around", " \r\n\t" + document() + "\r\n ", ""},
      {"nulls are absent", document(R"("service_enabled":null,"signature_version":null,"full_scan_age_days":null)"), ""},
      {"unlisted members of any value are skipped", document(R"("Extra":{"a":[1,2,{"b":null}]},"other":1.5)"), ""},
      {"126 levels inside an unlisted member", document("\"deep\":" + nested(126)), ""},
      {"127 levels inside an unlisted member", document("\"deep\":" + nested(127)), invalid},
      {"negative and extreme scan ages",
       document(R"("quick_scan_age_days":-9223372036854775808,"full_scan_age_days":9223372036854775807)"), ""},
      {"positional array form", R"(["1.0","kelvanor.windows_defender_status",true,false])", ""},
      {"array form with every member",
       R"(["1.0","kelvanor.windows_defender_status",true,true,true,true,true,true,true,"v",null,1,2])", ""},
      {"array form with a surplus element",
       R"(["1.0","kelvanor.windows_defender_status",true,true,true,true,true,true,true,"v",null,1,2,3])", invalid},
      {"a repeated member", document(R"("antivirus_enabled":true,"antivirus_enabled":true)"), invalid},
      {"a boolean written as text", document(R"("service_enabled":"yes")"), invalid},
      {"a boolean written as a number", document(R"("service_enabled":1)"), invalid},
      {"a fractional scan age", document(R"("quick_scan_age_days":1.5)"), invalid},
      {"a scan age beyond 64 bits", document(R"("quick_scan_age_days":9223372036854775808)"), invalid},
      {"a version written as a number", document(R"("signature_version":1.4)"), invalid},
      {"a second value after the document", document() + " {}", invalid},
      {"a byte order mark", "\xEF\xBB\xBF" + document(), invalid},
      {"empty output", "", invalid},
      {"not an object", "\"1.0\"", invalid},
      {"no report type", R"({"schema_version":"1.0"})", contract},
      {"another report type", R"({"schema_version":"1.0","report_type":"other"})", contract},
      {"a schema version with a trailing space",
       R"({"schema_version":"1.0 ","report_type":"kelvanor.windows_defender_status"})", contract},
      {"a report type in other case", R"({"schema_version":"1.0","report_type":"Kelvanor.Windows_Defender_Status"})",
       contract},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns an expected holding either a snapshot or the error text that the checks below
    // inspect.
    const auto snapshot = wd::parse_mp_computer_status_snapshot(c.bytes);
    if (c.error_prefix.empty()) {
      // When an accepted case fails, the error text is printed to show what the parser refused.
      EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
    } else {
      ASSERT_FALSE(snapshot.has_value());
      EXPECT_TRUE(snapshot.error().starts_with(c.error_prefix)) << snapshot.error();
      if (c.error_prefix == invalid) {
        // Invalid-JSON errors carry a position, found here by the " at line " text.
        EXPECT_NE(snapshot.error().find(" at line "), std::string::npos) << snapshot.error();
      } else {
        // For a contract refusal the message is the whole error, with no position appended.
        EXPECT_EQ(snapshot.error(), contract);
      }
    }
  }
}

// The state depends on service_enabled, antivirus_enabled and real_time_protection_enabled alone.
// Any of them false, null or missing gives attention_required, while the other members may be
// false, null or negative with no effect on the state.
TEST(DefenderStatus, OnlyTheThreeCoreComponentsDecideTheState) {
  const std::string core = R"("service_enabled":true,"antivirus_enabled":true,"real_time_protection_enabled":true)";
  struct Case {
    const char* name;
    std::string bytes;
    std::string state;
  };
  const Case cases[] = {
      {"everything enabled", kAllEnabled, "defender_reports_enabled"},
      {"the rest disabled or missing",
       document(core + R"(,"behavior_monitor_enabled":false,"ioav_protection_enabled":null,"full_scan_age_days":-3)"),
       "defender_reports_enabled"},
      {"real-time protection off", document(R"("service_enabled":true,"antivirus_enabled":true,"real_time_protection_enabled":false)"),
       "attention_required"},
      {"real-time protection null", document(R"("service_enabled":true,"antivirus_enabled":true,"real_time_protection_enabled":null)"),
       "attention_required"},
      {"real-time protection missing", document(R"("service_enabled":true,"antivirus_enabled":true)"), "attention_required"},
      {"service off", document(R"("service_enabled":false,"antivirus_enabled":true,"real_time_protection_enabled":true)"),
       "attention_required"},
      {"antivirus missing", document(R"("service_enabled":true,"real_time_protection_enabled":true)"), "attention_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The document text converts to a successful collector result, so parsing and the state
    // decision run as they would after a collection.
    const DefenderOutcome outcome = status_from(c.bytes);
    EXPECT_EQ(outcome.report.state, c.state);
    // The state fixes the detail text; these two sentences are the whole text for their states.
    EXPECT_EQ(outcome.report.detail,
              c.state == "attention_required"
                  ? "Microsoft Defender reports one or more core antivirus components as disabled or unavailable. "
                    "Review Windows Security."
                  : "Microsoft Defender reports its core antivirus and real-time components as enabled. This is not "
                    "a Kelvanor enforcement layer.");
    // Neither state logs anything; warnings come with the unavailable state, as the failure test
    // shows.
    EXPECT_EQ(outcome.log, "");
  }
}

// Values are copied as Defender wrote them: false stays false, null and a missing member both
// become nullopt, an empty version stays an empty string, and a negative scan age is kept.
TEST(DefenderStatus, CopiesWhatDefenderSaidUnchanged) {
  const DefenderOutcome outcome = status_from(document(
      R"("service_enabled":true,"antivirus_enabled":true,"real_time_protection_enabled":true,)"
      R"("behavior_monitor_enabled":false,"ioav_protection_enabled":null,"signature_version":"",)"
      R"("signature_last_updated":"2026-12-01T08:15:30.0000000Z","quick_scan_age_days":-7)"));
  const wd::DefenderProtectionStatus& p = outcome.report.protection;
  EXPECT_EQ(p.behavior_monitor_enabled, false);
  EXPECT_EQ(p.ioav_protection_enabled, std::nullopt);
  EXPECT_EQ(p.network_inspection_enabled, std::nullopt);
  // The empty string is a present value, distinct from the nullopt that a null or missing member
  // gives.
  EXPECT_EQ(p.signature_version, "");
  EXPECT_EQ(p.signature_last_updated, "2026-12-01T08:15:30.0000000Z");
  EXPECT_EQ(p.quick_scan_age_days, -7);
  EXPECT_EQ(p.full_scan_age_days, std::nullopt);
}

// Three failures, one from the collector and two from the parser, each give the same unavailable
// report and a one-line warning that names its reason.
TEST(DefenderStatus, EveryFailureGivesTheUnavailableReportAndOneWarning) {
  struct Case {
    const char* name;
    ps::CollectorResult collected;
    std::string warning;
  };
  const std::string prefix = "Microsoft Defender status is unavailable: ";
  // For the invalid document only the message prefix is checked, because the parser appends a
  // location. The refused-contract document carries service_enabled true, yet the report below
  // keeps that member empty, so nothing is copied from a refused document.
  const Case cases[] = {
      {"collector failure", std::unexpected(std::string("collector exceeded the 8-second timeout")),
       prefix + "collector exceeded the 8-second timeout"},
      {"refused contract", R"({"schema_version":"1.0","report_type":"other","service_enabled":true})",
       prefix + "unsupported Defender status snapshot contract"},
      {"invalid document", document(R"("service_enabled":"yes")"), prefix + "invalid Defender status JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DefenderOutcome outcome = status_from(c.collected);
    EXPECT_EQ(outcome.report.state, "unavailable");
    // read_only is set in the unavailable report as well.
    EXPECT_TRUE(outcome.report.read_only);
    EXPECT_EQ(outcome.report.detail,
              "Microsoft Defender status could not be read. Kelvanor did not change Windows Security or infer "
              "protection state.");
    EXPECT_EQ(outcome.report.protection.service_enabled, std::nullopt);
    EXPECT_NE(outcome.log.find(c.warning), std::string::npos) << outcome.log;
    // The first newline must be the log's last character, so the warning fills a single line.
    EXPECT_EQ(outcome.log.find('\n'), outcome.log.size() - 1) << "one warning line: " << outcome.log;
    // The reason stays in the log.
    auto json = wd::windows_defender_report_json(outcome.report);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->find("8-second"), std::string::npos);
    EXPECT_EQ(json->find("contract"), std::string::npos);
  }
}

TEST(DefenderStatus, WritesThePrettyReport) {
  // A collector error yields the unavailable report whatever its reason. generated_at is then
  // replaced with a fixed stamp so the whole JSON can be compared byte for byte.
  wd::WindowsDefenderStatusReport report = status_from(std::unexpected(std::string("none"))).report;
  report.generated_at = "2026-12-14T09:30:00.5+00:00";
  auto unavailable = wd::windows_defender_report_json(report);
  ASSERT_TRUE(unavailable.has_value());
  // The output uses two-space indentation and a fixed member order, with null for each protection
  // member and detail last.
  EXPECT_EQ(*unavailable, R"({
  "schema_version": "1.0",
  "report_type": "kelvanor.windows_defender_status",
  "generated_at": "2026-12-14T09:30:00.5+00:00",
  "read_only": true,
  "provider": "microsoft_defender",
  "state": "unavailable",
  "source": "get_mp_computer_status",
  "protection": {
    "service_enabled": null,
    "antivirus_enabled": null,
    "real_time_protection_enabled": null,
    "behavior_monitor_enabled": null,
    "ioav_protection_enabled": null,
    "network_inspection_enabled": null,
    "on_access_protection_enabled": null,
    "signature_version": null,
    "signature_last_updated": null,
    "quick_scan_age_days": null,
    "full_scan_age_days": null
  },
  "detail": "Microsoft Defender status could not be read. Kelvanor did not change Windows Security or infer protection state."
})");

  // Three members are filled to test the writer: a boolean false, text that needs escapes, and the
  // smallest 64-bit integer. That integer is written as -9223372036854775807 - 1 because the
  // literal 9223372036854775808 does not fit a long long.
  report.protection.service_enabled = false;
  report.protection.signature_version = "quote \" back \\ tab \t ж";
  report.protection.quick_scan_age_days = -9223372036854775807LL - 1;
  auto filled = wd::windows_defender_report_json(report);
  ASSERT_TRUE(filled.has_value());
  EXPECT_NE(filled->find("    \"service_enabled\": false,\n"), std::string::npos);
  // The quote and the backslash get a backslash, the tab becomes \t, and the non-ASCII letter is
  // written as its raw UTF-8 bytes.
  EXPECT_NE(filled->find(R"("signature_version": "quote \" back \\ tab \t ж",)"), std::string::npos) << *filled;
  // The minimum value is printed in full, sign included.
  EXPECT_NE(filled->find("\"quick_scan_age_days\": -9223372036854775808,"), std::string::npos);
}

// The stamp is UTC written with a "+00:00" offset rather than "Z". It has either no fraction or a
// fraction of 3, 6 or 9 digits.
TEST(DefenderStatus, StampsTheReportInUtcWithANumericOffset) {
  const auto report = status_from(kAllEnabled).report;
  EXPECT_TRUE(std::regex_match(report.generated_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << report.generated_at;
}

// The whole road: PowerShell stood in for by a script under a system folder.
TEST(DefenderStatus, ReadsDefenderThroughTheCollector) {
  struct Case {
    const char* name;
    std::string script;
    std::string state;
    std::string warning;
  };
  // Three scripts run as the collector's program. The first prints kAllEnabled, which holds no
  // single quote, so the shell's single quotes keep it intact. The second writes an error to
  // stderr and exits 1. The third follows the document with 262144 zero bytes, so stdout goes past
  // the 262144-byte limit.
  const Case cases[] = {
      {"a healthy machine", "printf '%s' '" + kAllEnabled + "'\n", "defender_reports_enabled", ""},
      {"Get-MpComputerStatus refused", "printf 'Get-MpComputerStatus : Access denied\\r\\n' >&2\nexit 1\n",
       "unavailable", "collector exited unsuccessfully: Get-MpComputerStatus : Access denied"},
      {"too much output", "printf '%s' '" + kAllEnabled + "'\nhead -c 262144 /dev/zero\n", "unavailable",
       "collector stream exceeded the 262144-byte output limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so each script is looked up in its own System32.
    TempDir dir;
    // The script sits at the PowerShell path under the system folder, and its "#!/bin/sh" line
    // lets the host run it.
    const fs::path program = dir.write("System32/WindowsPowerShell/v1.0/powershell.exe", "#!/bin/sh\n" + c.script);
    // Owner read, write and execute, so the collector can start the script.
    fs::permissions(program, fs::perms::owner_all);
    kelvanor::common::log::init_from_env();
    kelvanor::common::log::set_filter("warn");
    ::testing::internal::CaptureStderr();
    // The system-directory lookup is passed in as a callable. Returning the temporary System32
    // folder makes the collector start the script written above.
    const auto report = wd::current_windows_defender_status(
        [folder = dir / "System32"]() -> sysdir::SystemDirectoryResult { return folder; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    kelvanor::common::log::set_filter("error");
    EXPECT_EQ(report.state, c.state);
    if (c.warning.empty()) {
      EXPECT_EQ(log, "");
      // The healthy case's values come back unchanged through the process, the parse and the
      // report.
      EXPECT_EQ(report.protection.signature_version, "1.421.7.0");
      EXPECT_EQ(report.protection.full_scan_age_days, 12);
    } else {
      // Each failure reason is checked as a substring that follows the common prefix.
      EXPECT_NE(log.find("Microsoft Defender status is unavailable: " + c.warning), std::string::npos) << log;
    }
  }
}

}  // namespace
