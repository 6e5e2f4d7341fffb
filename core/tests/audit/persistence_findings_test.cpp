// The command heuristics, the location tests, the value extraction of startup files and the
// report's completion and JSON form.
#include "audit/persistence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvanor::audit::persistence::contains_temporary_directory;
using kelvanor::audit::persistence::contains_user_writable_windows_location;
using kelvanor::audit::persistence::findings_for_source;
using kelvanor::audit::persistence::PersistenceAuditReport;
using kelvanor::audit::persistence::PersistenceFinding;
using kelvanor::audit::persistence::persistence_values;
using kelvanor::audit::persistence::to_compact_json;
using kelvanor::audit::persistence::user_writable_target_finding;
using kelvanor::audit::persistence::UserWritableTarget;

// Keeps the findings' order, so a comparison checks both which rules fired and their order.
std::vector<std::string> rule_ids(const std::vector<PersistenceFinding>& findings) {
  std::vector<std::string> ids;
  for (const auto& f : findings) ids.push_back(f.rule_id);
  return ids;
}

TEST(PersistenceFindingsTest, CommandRulesFireOnTheJoinedLowercasedValues) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> rules;  // in rule order
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"C:\\Program Files\\Vendor\\tool.exe"}, {}},
      {{"PowerShell.exe -NoProfile -EncodedCommand SQBFAFgA"},
       {"persistence.shell_interpreter", "persistence.encoded_command"}},
      {{"PWSH -Enc AAA"}, {"persistence.shell_interpreter", "persistence.encoded_command"}},
      {{"tool.exe -enc"}, {}},  // " -enc " needs a space on both sides
      // "pwsh" needs a following space: at the very end of the last value it is not one,
      // but the join puts a space after it when another value follows.
      {{"run", "pwsh"}, {}},
      {{"pwsh", "-c x"}, {"persistence.shell_interpreter"}},
      {{"/usr/bin/curl http://x.example/a"}, {"persistence.remote_download"}},
      {{"curl ftp://x.example/a"}, {}},
      {{"open https://x.example/a"}, {}},
      {{"Invoke-WebRequest", "HTTPS://x.example/p.ps1"}, {"persistence.remote_download"}},
      {{"curl https://x.example/a -o %TEMP%\\a.exe"}, {"persistence.remote_download", "persistence.temporary_target"}},
      {{"C:\\Users\\a\\Downloads\\setup.exe"}, {"persistence.downloads_target"}},
      {{"C:\\Users\\a\\AppData\\Local\\Temp\\setup.exe"}, {"persistence.temporary_target"}},
      {{"rundll32.exe shell32.dll,Control_RunDLL"}, {"persistence.windows_proxy_execution"}},
      {{"cmd.exe /c a", "cmd.exe /c b", "CMD.EXE"}, {"persistence.shell_interpreter"}},
  };
  for (const auto& c : cases) {
    // The source and label do not affect which rules fire, so placeholder text is enough.
    const auto findings = findings_for_source("src", "lbl", c.values);
    EXPECT_EQ(rule_ids(findings), c.rules) << (c.values.empty() ? "(none)" : c.values.front());
  }
}

// The source path and label pass through unchanged, the disposition is "review", and severity
// depends on the rule. Reasons are compared byte for byte, so any edit to their Russian text must
// be made here too.
TEST(PersistenceFindingsTest, AFindingCarriesTheSourceLabelSeverityAndVerbatimReason) {
  const std::vector<std::string> values = {"powershell -encodedcommand x"};
  const auto findings = findings_for_source("/s/run.cmd", "run", values);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0], (PersistenceFinding{"persistence.shell_interpreter", "review", "low", "/s/run.cmd", "run",
                                             "Автозапуск вызывает интерпретатор команд. Проверьте назначение и автора "
                                             "задачи."}));
  EXPECT_EQ(findings[1].severity, "medium");
  EXPECT_EQ(findings[1].reason,
            "Автозапуск использует кодированную команду; содержимое не декодировалось и не запускалось.");
}

TEST(PersistenceFindingsTest, LocationTestsAreSubstringTestsOnLoweredText) {
  struct Case {
    std::string text;
    bool temporary;
    bool user_writable;
  };
  // Every temporary location in the table is also counted as user-writable, while Downloads,
  // ProgramData, %localappdata% and %userprofile% are user-writable only.
  const std::vector<Case> cases = {
      {"c:\\windows\\system32\\svchost.exe", false, false},
      {"/tmp/x", true, true},
      {"/var/tmp/x", true, true},
      {"%temp%\\x.exe", true, true},
      {"%tmp%", true, true},
      {"c:\\users\\a\\appdata\\local\\temp\\x", true, true},
      {"c:\\users\\a\\downloads\\x", false, true},
      {"c:\\programdata\\x", false, true},
      {"%localappdata%\\x", false, true},
      {"%userprofile%", false, true},
      {"/tmp", false, false},  // no trailing separator
      // The caller lowers the text: these tests do not.
      {"C:\\USERS\\A\\X", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_temporary_directory(c.text), c.temporary) << c.text;
    EXPECT_EQ(contains_user_writable_windows_location(c.text), c.user_writable) << c.text;
  }
}

// Returns an empty result when the target is outside the user-writable locations. Unlike the
// substring tests, it lowers the target itself, so "C:\USERS" matches. Severity depends on the
// kind: medium for a task, high for a driver.
TEST(PersistenceFindingsTest, UserWritableTargetRulesLowerTheTargetAndNameTheirLocation) {
  EXPECT_FALSE(user_writable_target_finding(UserWritableTarget::ScheduledTask, "C:\\Windows\\x.exe", "p", "l"));
  auto task = user_writable_target_finding(UserWritableTarget::ScheduledTask, "C:\\USERS\\a\\x.exe", "task://V", "V");
  ASSERT_TRUE(task);
  EXPECT_EQ(*task, (PersistenceFinding{"persistence.scheduled_task_user_writable_target", "review", "medium",
                                       "task://V", "V",
                                       "Задача запускает файл из пользовательского или временного каталога, где цель "
                                       "легче подменить."}));
  auto driver = user_writable_target_finding(UserWritableTarget::Driver, "%TEMP%\\d.sys", "driver://d", "d");
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->rule_id, "persistence.driver_user_writable_target");
  EXPECT_EQ(driver->severity, "high");
  // The two WMI consumers share a rule id and differ in the reason.
  auto command = user_writable_target_finding(UserWritableTarget::WmiCommandLineConsumer, "/tmp/a", "w", "w");
  auto script = user_writable_target_finding(UserWritableTarget::WmiScriptConsumer, "/tmp/a", "w", "w");
  ASSERT_TRUE(command && script);
  EXPECT_EQ(command->rule_id, script->rule_id);
  EXPECT_NE(command->reason, script->reason);
}

// Dispatch is by the file's own extension. In .desktop files the line is trimmed before the
// case-sensitive "Exec=" prefix is matched, so a space after "=" survives. In .plist files each
// complete <string> element is trimmed, entities are kept as written, and an unclosed element is
// dropped. In .cmd and .bat files every line, empty or not, is kept verbatim.
TEST(PersistenceFindingsTest, ValuesOfAStartupFileDependOnItsExtension) {
  struct Case {
    std::string path;
    std::string text;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {"a.desktop", "[Desktop Entry]\nExec=one\r\nName=x\nExec=two", {"one", "two"}},
      {"a.desktop", "exec=run\n", {}},
      {"a.desktop", "  Exec= /usr/bin/tool  \n", {" /usr/bin/tool"}},
      {"a.desktop", "Exec=\n", {""}},
      {"a.desktop", "Name=x\n", {}},
      {"a.plist", "<key>L</key><string> com.example.agent </string><array><string>/bin/a &amp; b</string></array>",
       {"com.example.agent", "/bin/a &amp; b"}},
      {"a.plist", "<string>   </string>", {""}},
      {"a.plist", "<string>one</string><string>never closed", {"one"}},
      {"a.cmd", "a\r\n\n  b  \nlast", {"a", "", "  b  ", "last"}},
      {"a.bat", "one\rtwo\n", {"one\rtwo"}},  // a bare carriage return ends nothing
      {"a.cmd", "", {}},
      {"dir.desktop/a.bat", "Exec=x", {"Exec=x"}},  // only the file's own extension counts
  };
  for (const auto& c : cases) EXPECT_EQ(persistence_values(c.path, c.text), c.values) << c.path << ": " << c.text;
}

// Labels 3 and 5 share path "a" and rule "persistence.a" and keep their input order, which shows
// the sort is stable; "a" sorts before "ab", which sorts before "b".
TEST(PersistenceFindingsTest, CompletionSortsStablyByPathThenRuleAndFollowsTheErrors) {
  auto finding = [](std::string path, std::string rule, std::string label) {
    return PersistenceFinding{rule, "review", "low", path, label, "r"};
  };
  PersistenceAuditReport report;
  report.findings = {finding("b", "persistence.a", "1"), finding("a", "persistence.z", "2"),
                     finding("a", "persistence.a", "3"), finding("ab", "persistence.a", "4"),
                     finding("a", "persistence.a", "5")};
  report.complete();
  std::vector<std::string> labels;
  for (const auto& f : report.findings) labels.push_back(f.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"3", "5", "2", "4", "1"}));
  EXPECT_TRUE(report.is_complete);  // findings alone do not make a report partial

  PersistenceAuditReport failed;
  failed.errors.push_back("Unable to list x: denied");
  // is_complete is recomputed from the errors on every call to complete(), so clearing the errors
  // and calling it again turns the report complete.
  failed.complete();
  EXPECT_FALSE(failed.is_complete);
  failed.errors.clear();
  failed.complete();
  EXPECT_TRUE(failed.is_complete);
}

// Members appear in a fixed order with no whitespace, and even empty lists are written.
TEST(PersistenceFindingsTest, ReportJsonIsCompactInFieldOrderWithEveryMember) {
  PersistenceAuditReport empty;
  // A fresh report already serialises as complete without a call to complete().
  EXPECT_EQ(to_compact_json(empty).value(),
            "{\"schema_version\":\"1.0\",\"report_type\":\"persistence_audit_report\",\"scanned_locations\":[],"
            "\"inspected_items\":0,\"findings\":[],\"errors\":[],\"is_complete\":true}");

  PersistenceAuditReport report;
  report.scanned_locations = {"C:\\St\"art"};
  report.inspected_items = 3;
  report.findings = {{"persistence.startup_shortcut", "review", "low", "p\n", "Ярлык", "r"}};
  report.errors = {"bad \x01 byte \xff"};
  report.complete();
  EXPECT_EQ(to_compact_json(report).value(),
            "{\"schema_version\":\"1.0\",\"report_type\":\"persistence_audit_report\","
            "\"scanned_locations\":[\"C:\\\\St\\\"art\"],\"inspected_items\":3,"
            "\"findings\":[{\"rule_id\":\"persistence.startup_shortcut\",\"disposition\":\"review\",\"severity\":\"low\","
            "\"path\":\"p\\n\",\"label\":\"Ярлык\",\"reason\":\"r\"}],"
            "\"errors\":[\"bad \\u0001 byte \xEF\xBF\xBD\"],\"is_complete\":false}");
}

}  // namespace
