// The registry's autostart keys on the in-memory registry: each key's finding, its error
// lines, what is counted, and the order in which the locations are named.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audit/persistence_registry.hpp"
#include "platform/memory_registry.hpp"

namespace {

namespace reg = kelvanor::platform::registry;
namespace ap = kelvanor::audit::persistence;
using Node = reg::MemoryRegistry::Node;

// Key paths below a hive, given to MemoryRegistry::key together with kCurrentUser or
// kLocalMachine.
constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::u16string_view kRunOnceKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr std::u16string_view kWindowsKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
constexpr std::u16string_view kWowWindowsKey = u"Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
constexpr std::u16string_view kIfeoKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
constexpr std::u16string_view kSilentExitKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit";
constexpr std::u16string_view kAppCertKey = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls";
constexpr std::u16string_view kWinlogonKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr std::u16string_view kSessionKey = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// Locations as the report names them, hive then path, used to build expected finding paths; a
// value name follows after '#', a subkey after '/'.
const std::string kRun = "registry://HKCU/Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kMachineRun = "registry://HKLM/Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kMachineRunOnce = "registry://HKLM/Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const std::string kWindows = "registry://HKLM/Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
const std::string kIfeo = "registry://HKLM/Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
const std::string kSilentExit = "registry://HKLM/Software\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit";
const std::string kAppCert = "registry://HKLM/SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls";
const std::string kWinlogon = "registry://HKLM/SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
const std::string kSession = "registry://HKLM/SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const std::string kKnownDlls32 = "registry://HKLM/SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs32";

// Encodes text as string-value bytes for MemoryRegistry::set.
std::string sz(std::u16string_view text) { return reg::string_bytes(text); }

// A distinct value or subkey name for each index.
std::u16string name_of(size_t index) {
  // Only 'e' and decimal digits appear, so widening each char to char16_t is exact: index 12 gives
  // u"e12".
  const std::string name = fmt::format("e{}", index);
  return std::u16string(name.begin(), name.end());
}

// Flattened result so one EXPECT_EQ compares findings, error lines and the inspected count
// together.
struct AutostartOutcome {
  std::vector<std::string> findings;  // "rule severity path label", in report order
  std::vector<std::string> errors;
  uint64_t inspected = 0;
  bool operator==(const AutostartOutcome&) const = default;
};

// gtest calls this to print an outcome when an equality check fails, one finding or error per
// line.
void PrintTo(const AutostartOutcome& o, std::ostream* os) {
  *os << "findings:\n";
  for (const auto& f : o.findings) *os << "  " << f << "\n";
  *os << "errors:\n";
  for (const auto& e : o.errors) *os << "  " << e << "\n";
  *os << "inspected: " << o.inspected;
}

// Runs the audit, completes the report and then flattens it; each call starts from its own report,
// so nothing carries over between cases.
AutostartOutcome audit_autostart(reg::MemoryRegistry& registry) {
  ap::PersistenceAuditReport report;
  ap::audit_registry_autostart_locations(registry, report);
  report.complete();
  // Every key the audit opened, including those whose reads failed in a case's setup, must be
  // closed by the time it returns.
  EXPECT_EQ(registry.open_key_count(), 0u) << "every key is closed";
  AutostartOutcome outcome{{}, report.errors, report.inspected_items};
  // Every expected list below is ordered by path, then rule ID (so #After precedes #Before), and
  // the comparison requires the report to match that order.
  for (const auto& f : report.findings) {
    outcome.findings.push_back(fmt::format("{} {} {} {}", f.rule_id, f.severity, f.path, f.label));
  }
  return outcome;
}

// The seventeen locations, including the WOW6432Node views of the HKLM Run and RunOnce, Windows,
// IFEO and SilentProcessExit keys, must be named in this order whether or not they exist or can be
// read.
TEST(PersistenceAutostartTest, EveryKeyIsNamedInOrderAndAnUnreadableOneIsNeverClean) {
  const std::vector<std::string> locations = {
      kRun,
      "registry://HKCU/Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
      kMachineRun,
      kMachineRunOnce,
      "registry://HKLM/Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
      "registry://HKLM/Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
      kWindows,
      "registry://HKLM/Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
      kIfeo,
      "registry://HKLM/Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options",
      kSilentExit,
      "registry://HKLM/Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit",
      kAppCert,
      kWinlogon,
      kSession,
      "registry://HKLM/SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs",
      kKnownDlls32,
  };
  // Keys that do not exist are named and add nothing.
  reg::MemoryRegistry empty;
  ap::PersistenceAuditReport report;
  ap::audit_registry_autostart_locations(empty, report);
  EXPECT_EQ(report.scanned_locations, locations);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(report.inspected_items, 0u);

  // A registry that cannot be read gives each key its own line.
  ap::PersistenceAuditReport unreadable;
  // The expected lines require every read of system_registry() here to fail with code 50; each
  // location gets its own line, and a suffix such as for AppInit, for IFEO or for KnownDLLs32
  // names the check that read it.
  ap::audit_registry_autostart_locations(reg::system_registry(), unreadable);
  EXPECT_EQ(unreadable.scanned_locations, locations);
  EXPECT_EQ(unreadable.errors, (std::vector<std::string>{
      "Unable to read HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: Windows error 50",
      "Unable to read HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce: Windows error 50",
      "Unable to read HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: Windows error 50",
      "Unable to read HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce: Windows error 50",
      "Unable to read HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run: Windows error 50",
      "Unable to read HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce: Windows error 50",
      "Unable to read HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows for AppInit: Windows error 50",
      "Unable to read HKLM\\Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Windows for AppInit: "
      "Windows error 50",
      "Unable to read HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options for IFEO: "
      "Windows error 50",
      "Unable to read HKLM\\Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
      "Options for IFEO: Windows error 50",
      "Unable to read HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit for IFEO: Windows "
      "error 50",
      "Unable to read HKLM\\Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit for IFEO: "
      "Windows error 50",
      "Unable to read HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls: Windows error 50",
      "Unable to read HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon: Windows error 50",
      "Unable to read HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager: Windows error 50",
      "Unable to read HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs for KnownDLLs: Windows "
      "error 50",
      "Unable to read HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs32 for KnownDLLs32: "
      "Windows error 50",
  }));
}

// Each case builds a fresh registry and compares the whole outcome, so an extra finding or error
// line fails a case as much as a missing one.
TEST(PersistenceAutostartTest, EachKeyGivesItsFindingsAndErrorLines) {
  using Setup = void (*)(reg::MemoryRegistry&);
  struct Case {
    const char* name;
    Setup setup;
    AutostartOutcome expected;
  };
  const Case cases[] = {
      {"a Run entry goes through the command heuristics",
       [](reg::MemoryRegistry& r) {
         // One Run value can raise several rules: the encoded command and the shell interpreter
         // add to the plain Run-entry finding, and the value still counts once.
         r.key(reg::kCurrentUser, kRunKey).set(u"Updater", reg::kTypeString,
                                               sz(u"PowerShell.exe -NoProfile -EncodedCommand AAA"));
       },
       {{"persistence.encoded_command medium " + kRun + "#Updater Updater",
         "persistence.registry_run_entry low " + kRun + "#Updater Updater",
         "persistence.shell_interpreter low " + kRun + "#Updater Updater"},
        {},
        1}},
      {"the unnamed value is labelled (Default); expandable texts stay unexpanded; numbers and blanks are skipped",
       [](reg::MemoryRegistry& r) {
         // The empty value name gives a path ending in '#' and the label (Default); the DWORD and
         // the all-space text add nothing and are not counted, so inspected is 1.
         r.key(reg::kLocalMachine, kRunKey)
             .set(u"", reg::kTypeExpandString, sz(u"%TEMP%\\x.exe"))
             .set(u"Number", reg::kTypeDword, reg::dword_bytes(1))
             .set(u"Blank", reg::kTypeString, sz(u"   "));
       },
       {{"persistence.registry_run_entry low " + kMachineRun + "# (Default)",
         "persistence.temporary_target medium " + kMachineRun + "# (Default)"},
        {},
        1}},
      {"a Run key that cannot be opened costs only its own entries",
       [](reg::MemoryRegistry& r) {
         // Open failure code 5 of HKLM Run gives one line for that key, and HKLM RunOnce is still
         // read and reported.
         r.key(reg::kLocalMachine, kRunKey).fail_open(5);
         r.key(reg::kLocalMachine, kRunOnceKey).set(u"Once", reg::kTypeString, sz(u"C:\\Tools\\once.exe"));
       },
       {{"persistence.registry_run_entry low " + kMachineRunOnce + "#Once Once"},
        {"Unable to read HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: Windows error 5"},
        1}},
      {"an oversized Run value keeps the entries around it and adds the key's line",
       [](reg::MemoryRegistry& r) {
         // Huge is 1 MiB plus 2 bytes; it is dropped with its key's line, while Before and After
         // are both reported and counted.
         r.key(reg::kLocalMachine, kRunKey)
             .set(u"Before", reg::kTypeString, sz(u"C:\\a.exe"))
             .set(u"Huge", reg::kTypeString, std::string(1048578, 'x'))
             .set(u"After", reg::kTypeString, sz(u"C:\\b.exe"));
       },
       {{"persistence.registry_run_entry low " + kMachineRun + "#After After",
         "persistence.registry_run_entry low " + kMachineRun + "#Before Before"},
        {"Unable to read HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: Windows error 234"},
        2}},
      {"AppInit_DLLs in force naming a user folder",
       [](reg::MemoryRegistry& r) {
         // A DWORD switch of 1 puts the list in force, and the path below a user folder adds the
         // high-severity rule.
         r.key(reg::kLocalMachine, kWindowsKey)
             .set(u"LoadAppInit_DLLs", reg::kTypeDword, reg::dword_bytes(1))
             .set(u"AppInit_DLLs", reg::kTypeString, sz(u"C:\\Users\\a\\hook.dll"));
       },
       {{"persistence.appinit_dlls medium " + kWindows + "#AppInit_DLLs AppInit DLLs",
         "persistence.appinit_user_writable_target high " + kWindows + "#AppInit_DLLs AppInit DLLs"},
        {},
        1}},
      {"AppInit_DLLs switched off, or switched on only as text, is not in force",
       [](reg::MemoryRegistry& r) {
         // The switch as the text "1" and as the DWORD 0 both leave AppInit_DLLs out of force in
         // both views, so nothing is inspected.
         r.key(reg::kLocalMachine, kWindowsKey)
             .set(u"LoadAppInit_DLLs", reg::kTypeString, sz(u"1"))
             .set(u"AppInit_DLLs", reg::kTypeString, sz(u"C:\\Users\\a\\hook.dll"));
         r.key(reg::kLocalMachine, kWowWindowsKey)
             .set(u"LoadAppInit_DLLs", reg::kTypeDword, reg::dword_bytes(0))
             .set(u"AppInit_DLLs", reg::kTypeString, sz(u"C:\\Users\\a\\hook.dll"));
       },
       {{}, {}, 0}},
      {"a switch stored too wide for a number is an error of its key",
       [](reg::MemoryRegistry& r) {
         // A QWORD switch is not read as a number; it becomes the Windows key's error line with
         // code 234, and the list is not inspected.
         r.key(reg::kLocalMachine, kWindowsKey)
             .set(u"LoadAppInit_DLLs", reg::kTypeQword, reg::qword_bytes(1))
             .set(u"AppInit_DLLs", reg::kTypeString, sz(u"C:\\Users\\a\\hook.dll"));
       },
       {{},
        {"Unable to read LoadAppInit_DLLs from HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows: "
         "Windows error 234"},
        0}},
      {"IFEO debuggers and SilentProcessExit monitors; subkeys without the value are not counted",
       [](reg::MemoryRegistry& r) {
         // Here notepad.exe raises three rules; calc.exe, with no Debugger value, is neither
         // reported nor counted.
         auto& ifeo = r.key(reg::kLocalMachine, kIfeoKey);
         ifeo.subkey(u"notepad.exe").set(u"Debugger", reg::kTypeString, sz(u"C:\\Users\\a\\AppData\\Local\\Temp\\d.exe"));
         ifeo.subkey(u"calc.exe").set(u"GlobalFlag", reg::kTypeDword, reg::dword_bytes(2));
         // An open failure of one subkey gives its own line, error 5 without the Windows prefix,
         // and the other subkeys are still read.
         ifeo.subkey(u"locked.exe").fail_open(5);
         // Appending one byte gives the value an odd byte length, reported as error 13 for that
         // subkey only.
         ifeo.subkey(u"odd.exe").set(u"Debugger", reg::kTypeString, sz(u"x") + "y");
         // kMoreData at enumeration index 4 skips that name with a line and does not end the key,
         // unlike the failure in the next case.
         ifeo.fail_subkey_at(4, reg::kMoreData);
         r.key(reg::kLocalMachine, kSilentExitKey)
             .subkey(u"app.exe")
             .set(u"MonitorProcess", reg::kTypeString, sz(u"C:\\Tools\\mon.exe"));
       },
       {{"persistence.ifeo_debugger medium " + kIfeo + "/notepad.exe#Debugger notepad.exe",
         "persistence.ifeo_user_writable_target high " + kIfeo + "/notepad.exe#Debugger notepad.exe",
         "persistence.temporary_target medium " + kIfeo + "/notepad.exe#Debugger notepad.exe",
         "persistence.ifeo_silent_process_exit_monitor medium " + kSilentExit + "/app.exe#MonitorProcess app.exe"},
        {"Unable to inspect IFEO entry locked.exe below Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File "
         "Execution Options: error 5",
         "Unable to read IFEO Debugger for odd.exe: error 13", "Skipped oversized IFEO entry name at index 4"},
        2}},
      {"an IFEO enumeration that fails drops the whole key",
       [](reg::MemoryRegistry& r) {
         auto& ifeo = r.key(reg::kLocalMachine, kIfeoKey);
         ifeo.subkey(u"notepad.exe").set(u"Debugger", reg::kTypeString, sz(u"C:\\d.exe"));
         // Code 1018 at index 1 ends the enumeration and drops the finding notepad.exe would have
         // raised, leaving one key line and nothing counted.
         ifeo.fail_subkey_at(1, 1018);
       },
       {{},
        {"Unable to read HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options for IFEO: "
         "Windows error 1018"},
        0}},
      {"AppCertDlls entries, the unnamed one labelled as such, around an oversized value",
       [](reg::MemoryRegistry& r) {
         // The unnamed value is labelled AppCertDlls (Default); the binary value of 1 MiB plus 1
         // byte costs only a key line, and both other values are counted.
         r.key(reg::kLocalMachine, kAppCertKey)
             .set(u"", reg::kTypeString, sz(u"C:\\Users\\Public\\x.dll"))
             .set(u"Huge", reg::kTypeBinary, std::string(1048577, 'x'))
             .set(u"Helper", reg::kTypeString, sz(u"C:\\Windows\\helper.dll"));
       },
       {{"persistence.appcert_dll medium " + kAppCert + "# AppCertDlls (Default)",
         "persistence.appcert_dll_user_writable_target high " + kAppCert + "# AppCertDlls (Default)",
         "persistence.appcert_dll medium " + kAppCert + "#Helper AppCertDlls Helper"},
        {"Unable to read HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls: Windows error 234"},
        2}},
      {"Winlogon values in their standard forms",
       [](reg::MemoryRegistry& r) {
         // Surrounding spaces, quotes and letter case around Explorer.exe, and forward slashes
         // with a trailing comma in Userinit, still count as standard: two inspected, no findings.
         r.key(reg::kLocalMachine, kWinlogonKey)
             .set(u"Shell", reg::kTypeString, sz(u" \"Explorer.exe\" "))
             .set(u"Userinit", reg::kTypeString, sz(u"C:/Windows/System32/userinit.exe,"));
       },
       {{}, {}, 2}},
      {"Winlogon values that start something else; a Shell that cannot be read does not stop Userinit",
       [](reg::MemoryRegistry& r) {
         // The failed Shell query leaves one line; Userinit naming a second program under a user
         // folder raises two rules, and only Userinit is counted.
         r.key(reg::kLocalMachine, kWinlogonKey)
             .fail_query(u"Shell", 5)
             .set(u"Userinit", reg::kTypeString, sz(u"C:\\Windows\\system32\\userinit.exe, C:\\Users\\a\\x.exe"));
       },
       {{"persistence.winlogon_user_writable_target high " + kWinlogon + "#Userinit Winlogon Userinit",
         "persistence.winlogon_userinit medium " + kWinlogon + "#Userinit Winlogon Userinit"},
        {"Unable to read Shell from HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon: Windows error 5"},
        1}},
      {"a Shell with a full path is not the standard shell",
       [](reg::MemoryRegistry& r) {
         // Only the bare program name is standard; the full path to the same file is reported.
         r.key(reg::kLocalMachine, kWinlogonKey).set(u"Shell", reg::kTypeString, sz(u"C:\\Windows\\explorer.exe"));
       },
       {{"persistence.winlogon_shell medium " + kWinlogon + "#Shell Winlogon Shell"}, {}, 1}},
      {"the standard BootExecute in any letter case",
       [](reg::MemoryRegistry& r) {
         // Padding and upper case still match the standard command; the value counts as one item
         // however many strings it holds.
         const std::vector<std::u16string> commands = {u" AUTOCHECK autochk * "};
         r.key(reg::kLocalMachine, kSessionKey).set(u"BootExecute", reg::kTypeMultiString,
                                                    reg::multi_string_bytes(commands));
       },
       {{}, {}, 1}},
      {"a BootExecute with a second command",
       [](reg::MemoryRegistry& r) {
         // A second command makes the value non-standard, and its user-folder path adds the
         // high-severity rule.
         const std::vector<std::u16string> commands = {u"autocheck autochk *", u"C:\\Users\\a\\boot.exe"};
         r.key(reg::kLocalMachine, kSessionKey).set(u"BootExecute", reg::kTypeMultiString,
                                                    reg::multi_string_bytes(commands));
       },
       {{"persistence.boot_execute high " + kSession + "#BootExecute Session Manager BootExecute",
         "persistence.boot_execute_user_writable_target high " + kSession +
             "#BootExecute Session Manager BootExecute"},
        {},
        1}},
      {"a BootExecute of empty strings is present and not standard",
       [](reg::MemoryRegistry& r) {
         // Two empty strings are present and not standard, and with no path in them they raise no
         // user-folder rule.
         const std::vector<std::u16string> commands = {u"", u""};
         r.key(reg::kLocalMachine, kSessionKey)
             .set(u"BootExecute", reg::kTypeMultiString, reg::multi_string_bytes(commands));
       },
       {{"persistence.boot_execute high " + kSession + "#BootExecute Session Manager BootExecute"}, {}, 1}},
      {"an AppInit_DLLs text that cannot be read is an error of its key, whatever the switch",
       [](reg::MemoryRegistry& r) {
         // With the switch on, the odd-length AppInit_DLLs of the native view is error 13 and the
         // failed WOW query is error 5; neither view is counted.
         r.key(reg::kLocalMachine, kWindowsKey)
             .set(u"LoadAppInit_DLLs", reg::kTypeDword, reg::dword_bytes(1))
             .set(u"AppInit_DLLs", reg::kTypeString, sz(u"C:\\Users\\a\\hook.dll") + "x");
         r.key(reg::kLocalMachine, kWowWindowsKey).fail_query(u"AppInit_DLLs", 5);
       },
       {{},
        {"Unable to read AppInit_DLLs from HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows: "
         "Windows error 13",
         "Unable to read AppInit_DLLs from HKLM\\Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\"
         "Windows: Windows error 5"},
        0}},
      {"a BootExecute that cannot be read adds its line and no entry",
       [](reg::MemoryRegistry& r) { r.key(reg::kLocalMachine, kSessionKey).fail_query(u"BootExecute", 5); },
       {{},
        {"Unable to read BootExecute from HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager: Windows "
         "error 5"},
        0}},
      {"a BootExecute stored as a single text is absent",
       [](reg::MemoryRegistry& r) {
         // BootExecute is read only as a multi-string; stored as plain text it is neither reported
         // nor counted.
         r.key(reg::kLocalMachine, kSessionKey).set(u"BootExecute", reg::kTypeString, sz(u"C:\\Users\\a\\x.exe"));
       },
       {{}, {}, 0}},
      {"a DllDirectory that cannot be read is an error of its key only",
       [](reg::MemoryRegistry& r) {
         // The oversized DllDirectory of KnownDLLs is only its key's line; KnownDLLs32 is still
         // read and D:\dlls reported.
         r.key(reg::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs")
             .set(u"DllDirectory", reg::kTypeString, std::string(1048578, 'x'));
         r.key(reg::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs32")
             .set(u"DllDirectory", reg::kTypeString, sz(u"D:\\dlls"));
       },
       {{"persistence.known_dll_directory high " + kKnownDlls32 + "#DllDirectory KnownDLLs32 DllDirectory"},
        {"Unable to read DllDirectory from HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs: "
         "Windows error 234"},
        1}},
      {"KnownDLLs directories: the standard ones, another one, and one in a user folder",
       [](reg::MemoryRegistry& r) {
         // The literal is the quoted text C:/Windows/System32 followed by two backslashes, stored
         // expandable, and it is still standard; the user folder under KnownDLLs32 raises two
         // rules.
         r.key(reg::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs")
             .set(u"DllDirectory", reg::kTypeExpandString, sz(u"\"C:/Windows/System32\\\\\""));
         r.key(reg::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs32")
             .set(u"DllDirectory", reg::kTypeString, sz(u"C:\\Users\\a\\dlls"));
       },
       {{"persistence.known_dll_directory high " + kKnownDlls32 + "#DllDirectory KnownDLLs32 DllDirectory",
         "persistence.known_dll_user_writable_directory high " + kKnownDlls32 +
             "#DllDirectory KnownDLLs32 DllDirectory"},
        {},
        2}},
  };
  for (const auto& c : cases) {
    reg::MemoryRegistry registry;
    c.setup(registry);
    EXPECT_EQ(audit_autostart(registry), c.expected) << c.name;
  }
}

// Environment-variable forms, a trailing separator, forward slashes and other letter case of
// System32 and SysWOW64 are standard; another drive or a folder below System32 is not.
TEST(PersistenceAutostartTest, DllDirectoriesAreStandardOnlyInTheSystemFolders) {
  struct Case {
    std::u16string value;
    bool standard;
  };
  const Case cases[] = {
      {u"%SystemRoot%\\system32", true},  {u"C:\\Windows\\System32\\", true}, {u"C:/Windows/SysWOW64", true},
      {u"%windir%\\SysWOW64", true},      {u"D:\\dlls", false},              {u"C:\\Windows\\System32\\x", false},
  };
  for (const auto& c : cases) {
    reg::MemoryRegistry registry;
    // KnownDLLs32 alone is set, so a non-standard value yields just the known_dll_directory rule;
    // none of the six lies below a user folder.
    registry.key(reg::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs32")
        .set(u"DllDirectory", reg::kTypeString, sz(c.value));
    const AutostartOutcome outcome = audit_autostart(registry);
    // Each DllDirectory counts as one item, standard or not.
    EXPECT_EQ(outcome.inspected, 1u);
    // Never a command-heuristics finding: a directory is not a command.
    EXPECT_EQ(outcome.findings.size(), c.standard ? 0u : 1u) << outcome.findings.size();
  }
}

// Run and IFEO report their stop line once 4096 entries are read even when no 4097th exists, while
// BootExecute reports only when a 4097th command is present; what was read before the stop stays
// counted.
TEST(PersistenceAutostartTest, EachLimitStopsItsKeyWithItsLineAndKeepsWhatWasRead) {
  using Fill = void (*)(reg::MemoryRegistry&, size_t);
  struct Case {
    const char* name;
    Fill fill;
    size_t count;
    std::vector<std::string> errors;
    uint64_t inspected;
  };
  // Each fill writes n distinct names from name_of, so no entry overwrites another.
  const auto fill_run = [](reg::MemoryRegistry& r, size_t n) {
    auto& key = r.key(reg::kLocalMachine, kRunKey);
    for (size_t i = 0; i < n; ++i) key.set(name_of(i), reg::kTypeString, sz(u"C:\\Tools\\a.exe"));
  };
  const auto fill_app_cert = [](reg::MemoryRegistry& r, size_t n) {
    auto& key = r.key(reg::kLocalMachine, kAppCertKey);
    for (size_t i = 0; i < n; ++i) key.set(name_of(i), reg::kTypeString, sz(u"C:\\Windows\\a.dll"));
  };
  const auto fill_ifeo = [](reg::MemoryRegistry& r, size_t n) {
    auto& key = r.key(reg::kLocalMachine, kIfeoKey);
    for (size_t i = 0; i < n; ++i) key.subkey(name_of(i)).set(u"Debugger", reg::kTypeString, sz(u"C:\\d.exe"));
  };
  // The command past the limit would fire the shell rule if it were still inspected.
  const auto fill_boot = [](reg::MemoryRegistry& r, size_t n) {
    std::vector<std::u16string> commands(n, u"C:\\Tools\\boot.exe");
    // At n = 4096 the shell command is the last one inspected; at 4097 it is the one past the
    // limit.
    commands.back() = u"cmd.exe /c x";
    r.key(reg::kLocalMachine, kSessionKey)
        .set(u"BootExecute", reg::kTypeMultiString, reg::multi_string_bytes(commands));
  };
  // The Run and IFEO lines name the location; the AppCertDlls line expected below carries no path.
  const std::string run_line = "Registry Run audit stopped at the 4096-value safety limit for " + kMachineRun;
  const std::string ifeo_line = "IFEO audit stopped at the 4096-entry safety limit for " + kIfeo;
  const Case cases[] = {
      {"Run below the limit", fill_run, 4095, {}, 4095},
      {"Run at the limit", fill_run, 4096, {run_line}, 4096},
      // Run and AppCertDlls share the reader whose boundary the reader tests pin from both sides.
      {"AppCertDlls at the limit", fill_app_cert, 4096, {"AppCertDlls audit stopped at the 4096-value safety limit"},
       4096},
      {"IFEO below the limit", fill_ifeo, 4095, {}, 4095},
      {"IFEO at the limit", fill_ifeo, 4096, {ifeo_line}, 4096},
      {"BootExecute at the limit", fill_boot, 4096, {}, 1},
      {"BootExecute over the limit", fill_boot, 4097, {"BootExecute audit stopped at the 4096-command safety limit"},
       1},
  };
  // Every case starts from an empty registry, so only the one filled key can add errors or counts.
  for (const auto& c : cases) {
    reg::MemoryRegistry registry;
    c.fill(registry, c.count);
    const AutostartOutcome outcome = audit_autostart(registry);
    EXPECT_EQ(outcome.errors, c.errors) << c.name;
    EXPECT_EQ(outcome.inspected, c.inspected) << c.name;
    // The captureless lambda converts to a Fill pointer, so comparing it with the case's fill
    // picks out the BootExecute cases.
    if (c.fill == static_cast<Fill>(fill_boot)) {
      const bool shell = std::any_of(outcome.findings.begin(), outcome.findings.end(), [](const std::string& f) {
        return f.starts_with("persistence.shell_interpreter ");
      });
      // The shell finding must be present at 4096 commands and absent at 4097.
      EXPECT_EQ(shell, c.count <= 4096) << c.name;
    }
  }
}

}  // namespace
