// The default audit end to end: every location in its order, one report sorted as a whole,
// and the folders it starts from.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "audit/persistence.hpp"
#include "platform/memory_registry.hpp"
#include "platform/startup_folders.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = kelvanor::platform::registry;
namespace ap = kelvanor::audit::persistence;
using kelvanor::testing::ScopedEnv;
using kelvanor::testing::TempDir;

// The startup folder under a Windows profile root, written with forward slashes; the expected
// paths are built from it under both APPDATA and PROGRAMDATA.
constexpr const char* kStartup = "Microsoft/Windows/Start Menu/Programs/Startup";

// Seeds exactly one suspicious item per kind of source (startup file, Run value, task, service,
// WMI consumer), then checks the location order, that nothing failed, and that all findings form
// one report sorted as a whole.
TEST(PersistenceDefaultAuditTest, EveryLocationIsReadInOrderIntoOneSortedReport) {
  TempDir dir;
  const fs::path user = dir / "user", machine = dir / "machine", windows = dir / "Windows";
  dir.write(std::string("user/") + kStartup + "/evil.cmd", "powershell -enc AAAA\n");
  // The task's command points under a user's AppData, which is what should raise the
  // scheduled-task user-writable-target rule.
  dir.write("Windows/System32/Tasks/Vendor/Updater",
            "<Task><Exec><Command>C:\\Users\\a\\AppData\\Roaming\\u.exe</Command></Exec></Task>");
  // The three variables point the user, machine and Windows roots at the temporary tree, so the
  // audit reads only the files written above.
  ScopedEnv app_data("APPDATA", user.string());
  ScopedEnv program_data("PROGRAMDATA", machine.string());
  ScopedEnv system_root("SystemRoot", windows.string());

  reg::MemoryRegistry registry;
  registry.key(reg::kLocalMachine, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run")
      .set(u"Agent", reg::kTypeString, reg::string_bytes(u"C:\\Tools\\agent.exe"));
  // The ImagePath under C:\Users is what should raise the service user-writable-target rule; Start
  // and Type are set as the audit expects a service entry to have them.
  registry.key(reg::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\Updater")
      .set(u"Start", reg::kTypeDword, reg::dword_bytes(2))
      .set(u"Type", reg::kTypeDword, reg::dword_bytes(0x10))
      .set(u"ImagePath", reg::kTypeString, reg::string_bytes(u"C:\\Users\\a\\svc.exe"));
  // One command consumer in the snapshot; the supplier lambda below always hands this text back as
  // a successful result.
  const std::string snapshot =
      R"({"schema_version":"1.0","command_consumers":[{"Name":"Beacon","CommandLineTemplate":"cmd.exe /c x"}]})";

  const auto report =
      ap::PersistenceAuditor::audit_default({&registry, [&]() -> std::expected<std::string, std::string> { return snapshot; }});

  std::vector<std::string> expected_locations = {(user / kStartup).string(), (machine / kStartup).string()};
  const auto& locations = report.scanned_locations;
  // Two startup folders, seventeen registry autostart keys, one task folder, two service views and
  // one WMI namespace give 23 entries: indices 0–1 are the folders, 2–18 the registry keys, 19 the
  // tasks, 20–21 services and drivers, 22 WMI.
  ASSERT_EQ(locations.size(), 2u + 17u + 1u + 2u + 1u);
  EXPECT_EQ(std::vector(locations.begin(), locations.begin() + 2), expected_locations);
  EXPECT_EQ(locations[2], "registry://HKCU/Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(locations[18], "registry://HKLM/SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs32");
  EXPECT_EQ(locations[19], "tasks://" + (windows / "System32" / "Tasks").string());
  EXPECT_EQ(locations[20], "registry://HKLM/SYSTEM\\CurrentControlSet\\Services");
  EXPECT_EQ(locations[21], "drivers://HKLM/SYSTEM\\CurrentControlSet\\Services");
  EXPECT_EQ(locations[22], "wmi://root/subscription");

  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_TRUE(report.is_complete);
  // Each seeded item is counted once.
  EXPECT_EQ(report.inspected_items, 5u);  // the batch file, Run value, task, service and consumer
  std::set<std::string> rules;
  for (const auto& f : report.findings) rules.insert(f.rule_id);
  for (const char* rule : {"persistence.encoded_command", "persistence.registry_run_entry",
                           "persistence.scheduled_task_user_writable_target", "persistence.service_user_writable_target",
                           "persistence.wmi_command_consumer"}) {
    EXPECT_TRUE(rules.contains(rule)) << rule;
  }
  // Sorting is checked over the whole list by path and then rule id, so findings from different
  // sources must interleave rather than stay grouped by source.
  EXPECT_TRUE(std::is_sorted(report.findings.begin(), report.findings.end(), [](const auto& a, const auto& b) {
    return std::tie(a.path, a.rule_id) < std::tie(b.path, b.rule_id);
  }));
}

TEST(PersistenceDefaultAuditTest, StartupFoldersAreTheWindowsOnesWhereNamedElseThisSystemsAutostartFolders) {
  struct Case {
    std::map<std::string, std::string> env;  // every other variable of the table is unset
    std::vector<std::string> folders;
  };
  const std::string suffix = std::string("/") + kStartup;
  // Windows variables win over HOME whenever either is set. Otherwise XDG_CONFIG_HOME and the
  // colon-separated XDG_CONFIG_DIRS are used, with relative and empty entries dropped, so
  // "/x:relative::/y" gives /x and /y. A relative value falls back to HOME/.config or /etc/xdg.
  const std::vector<Case> cases = {
      {{{"APPDATA", "/u"}, {"PROGRAMDATA", "/p"}, {"HOME", "/h"}}, {"/u" + suffix, "/p" + suffix}},
      {{{"HOME", "/h"}}, {"/h/.config/autostart", "/etc/xdg/autostart"}},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CONFIG_DIRS", "/x:relative::/y"}},
       {"/c/autostart", "/x/autostart", "/y/autostart"}},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "relative"}, {"XDG_CONFIG_DIRS", "relative"}},
       {"/h/.config/autostart", "/etc/xdg/autostart"}},
      {{{"PROGRAMDATA", "/p"}}, {"/p" + suffix}},
  };
  for (const auto& c : cases) {
    // All six variables are set or cleared for every case, so the host's own environment cannot
    // change the result; each guard lives until the end of its iteration.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : {"APPDATA", "PROGRAMDATA", "HOME", "USERPROFILE", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
      const auto it = c.env.find(name);
      env.push_back(std::make_unique<ScopedEnv>(name, it == c.env.end() ? std::nullopt
                                                                          : std::optional<std::string>(it->second)));
    }
    std::vector<std::string> folders;
    for (const auto& folder : kelvanor::platform::startup_folders::startup_folders()) folders.push_back(folder.string());
    // Every case lists at least one folder, so front() is always valid here.
    EXPECT_EQ(folders, c.folders) << c.folders.front();
  }
}

}  // namespace
