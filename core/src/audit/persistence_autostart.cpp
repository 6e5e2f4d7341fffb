// The registry's autostart keys: what each key may hold that starts a program, read through
// the bounded readers and turned into findings. Nothing read is expanded, resolved or run.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "audit/persistence_detail.hpp"
#include "audit/persistence_registry.hpp"
#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kelvanor::audit::persistence {
namespace {

using registry::ErrorCode;
namespace utf8 = platform::utf8;
using detail::add_finding;
using detail::append_findings;
using common::text::trim_unicode_white_space;

// Pairs the hive prefix written in addresses and error lines with the root handle the registry
// reader opens from.
struct Hive {
  std::string_view name;  // as addresses and error lines write it
  registry::KeyHandle root;
};
// Only the Run and RunOnce keys use the current-user hive; every other location in this file is
// read from the local-machine hive.
constexpr Hive kCurrentUser{"HKCU", registry::kCurrentUser};
constexpr Hive kLocalMachine{"HKLM", registry::kLocalMachine};

// At most this many subkey indexes are enumerated below one IFEO or SilentProcessExit key;
// reaching it marks the inventory truncated, which becomes an error line.
constexpr uint32_t kIfeoSubkeysPerKey = 4096;
// Size in UTF-16 units of the reusable subkey name buffer; a longer name comes back as kMoreData
// and is skipped with an error line.
constexpr size_t kIfeoNameUnits = 16384;
// BootExecute keeps only this many commands; any beyond are dropped after an error line is added.
constexpr size_t kBootExecuteCommands = 4096;

std::string location_address(const Hive& hive, std::string_view key) {
  return fmt::format("registry://{}/{}", hive.name, key);
}

// Adds at most one finding; nothing is added when the target names no user-writable or temporary
// location.
void add_user_writable(PersistenceAuditReport& report, UserWritableTarget location, std::string_view target,
                       std::string_view path, std::string_view label) {
  if (auto finding = user_writable_target_finding(location, target, path, label)) {
    report.findings.push_back(std::move(*finding));
  }
}

// Opens a location's key; a failure other than "does not exist" adds `error_line` (which
// receives the code).
template <class Line>
std::optional<WindowsRegistryKey> open_location(registry::Registry& source, const Hive& hive, std::string_view key,
                                                PersistenceAuditReport& report, Line&& error_line) {
  // A key that does not exist is normal and adds no error line; the caller has already named the
  // location in scanned_locations, so it counts as read.
  auto opened = registry::open(source, hive.root, utf8::to_utf16(key));
  if (opened) return std::move(*opened);
  if (opened.error() != registry::kFileNotFound) report.errors.push_back(error_line(opened.error()));
  return std::nullopt;
}

// Trimmed, without any double quotes at either end.
std::string_view unquoted(std::string_view text) {
  // Returns a view into the caller's text, so that text must outlive the result. Example: `
  // "C:\\a.exe"  ` becomes `C:\\a.exe`; quotes inside the text stay, so `"a" b` becomes `a" b`.
  text = trim_unicode_white_space(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Run and RunOnce; AppCertDlls: every string value of the key is an entry.

struct StringValueLocation {
  // Points at one of the constexpr hives above, which live for the whole program.
  const Hive* hive;
  std::string_view key;
};

// The order here is the order of these keys in scanned_locations; the WOW6432Node rows are the
// 32-bit registry view of the same machine keys.
constexpr StringValueLocation kRunKeys[] = {
    {&kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {&kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {&kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {&kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {&kLocalMachine, "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {&kLocalMachine, "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
};

// The string values of one key with the key's failure line; nothing when the key does not
// exist or could not be opened (the line is then already added).
std::optional<WindowsRegistryStringInventory> read_string_location(registry::Registry& source,
                                                                    const StringValueLocation& location,
                                                                    PersistenceAuditReport& report) {
  // The reader either fails outright, or returns the values it managed to read along with a
  // failure that stopped it part-way; both are folded into one failure code.
  auto inventory = read_windows_registry_strings(source, location.hive->root, location.key);
  const std::optional<ErrorCode> failure = inventory ? inventory->failure : std::optional(inventory.error());
  // A partly read key gets the error line yet still returns its values below, so what was read is
  // audited while the report becomes incomplete.
  if (failure && *failure != registry::kFileNotFound) {
    report.errors.push_back(
        fmt::format("Unable to read {}\\{}: Windows error {}", location.hive->name, location.key, *failure));
  }
  if (!inventory) return std::nullopt;
  return std::move(*inventory);
}

// Every value of a Run or RunOnce key is reported as a low finding whatever its text, and then its
// command text goes through the command heuristics.
void audit_run_keys(registry::Registry& source, PersistenceAuditReport& report) {
  for (const auto& location : kRunKeys) {
    const std::string address = location_address(*location.hive, location.key);
    report.scanned_locations.push_back(address);
    auto inventory = read_string_location(source, location, report);
    if (!inventory) continue;
    for (const auto& [name, value] : inventory->values) {
      ++report.inspected_items;
      const std::string entry = address + "#" + name;
      const std::string label = name.empty() ? "(Default)" : name;
      add_finding(report, "persistence.registry_run_entry", "low", entry, label,
                  "Запись Windows Run/RunOnce запускается при входе пользователя. Kelvanor её не запускал и не "
                  "изменял; проверьте издателя и путь.");
      // A one-element span hands this single value to the heuristics without building a vector.
      append_findings(report, findings_for_source(entry, label, std::span(&value, 1)));
    }
    // The reader stopped at kRegistryValuesPerKey values; the values before the limit were
    // audited, and the error line marks the report incomplete.
    if (inventory->truncated) {
      report.errors.push_back(fmt::format("Registry Run audit stopped at the {}-value safety limit for {}",
                                          kRegistryValuesPerKey, address));
    }
  }
}

// Same flow as the Run keys but medium severity, and the value is also checked for a user-writable
// DLL location before the command heuristics.
void audit_app_cert_dlls(registry::Registry& source, PersistenceAuditReport& report) {
  const StringValueLocation location{&kLocalMachine,
                                     "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls"};
  const std::string address = location_address(*location.hive, location.key);
  report.scanned_locations.push_back(address);
  auto inventory = read_string_location(source, location, report);
  if (!inventory) return;
  for (const auto& [name, value] : inventory->values) {
    ++report.inspected_items;
    const std::string entry = address + "#" + name;
    const std::string label = name.empty() ? "AppCertDlls (Default)" : "AppCertDlls " + name;
    add_finding(report, "persistence.appcert_dll", "medium", entry, label,
                "AppCertDlls configures a DLL to be loaded when processes are created. Kelvanor read the registry "
                "value but did not load or modify the DLL.");
    add_user_writable(report, UserWritableTarget::AppCertDlls, value, entry, label);
    append_findings(report, findings_for_source(entry, label, std::span(&value, 1)));
  }
  if (inventory->truncated) {
    report.errors.push_back(fmt::format("AppCertDlls audit stopped at the {}-value safety limit", kRegistryValuesPerKey));
  }
}

// ---------------------------------------------------------------------------------------------
// AppInit_DLLs

void audit_app_init(registry::Registry& source, PersistenceAuditReport& report) {
  // Both the native and the WOW6432Node view are read; each is a separate location with its own
  // address.
  constexpr std::string_view kKeys[] = {"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
                                        "Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Windows"};
  for (std::string_view key_path : kKeys) {
    const std::string address = location_address(kLocalMachine, key_path);
    report.scanned_locations.push_back(address);
    auto key = open_location(source, kLocalMachine, key_path, report, [&](ErrorCode code) {
      return fmt::format("Unable to read HKLM\\{} for AppInit: Windows error {}", key_path, code);
    });
    if (!key) continue;
    // The queries give an error when the read failed and an empty optional when the value is
    // absent; a failed read skips this key without judging the list.
    const auto load = query_windows_registry_dword(*key, "LoadAppInit_DLLs");
    if (!load) {
      report.errors.push_back(
          fmt::format("Unable to read LoadAppInit_DLLs from HKLM\\{}: Windows error {}", key_path, load.error()));
      continue;
    }
    const auto dlls = query_windows_registry_string(*key, "AppInit_DLLs");
    if (!dlls) {
      report.errors.push_back(
          fmt::format("Unable to read AppInit_DLLs from HKLM\\{}: Windows error {}", key_path, dlls.error()));
      continue;
    }
    // Windows loads the list only while the switch is the number 1.
    if (*load != std::optional<uint32_t>(1) || !*dlls || (*dlls)->empty()) continue;
    const std::string& text = **dlls;
    ++report.inspected_items;
    const std::string entry = address + "#AppInit_DLLs";
    const std::string_view label = "AppInit DLLs";
    add_finding(report, "persistence.appinit_dlls", "medium", entry, label,
                "Windows AppInit_DLLs configured for loading into eligible user-mode processes. Kelvanor did not "
                "load or modify the listed DLLs.");
    add_user_writable(report, UserWritableTarget::AppInitDlls, text, entry, label);
    append_findings(report, findings_for_source(entry, label, std::span(&text, 1)));
  }
}

// ---------------------------------------------------------------------------------------------
// Image File Execution Options Debugger and SilentProcessExit MonitorProcess

enum class IfeoKind { Debugger, SilentProcessExitMonitor };

struct IfeoEntry {
  std::string address;
  std::string name;
  std::string command;
  IfeoKind kind;
};

// `errors` holds per-subkey problems that did not stop the walk; the caller appends them to the
// report after this location's findings.
struct WindowsIfeoInventory {
  std::vector<IfeoEntry> entries;
  std::vector<std::string> errors;
  bool truncated = false;
};

struct IfeoLocation {
  std::string_view key;
  std::string_view value_name;
  IfeoKind kind;
};

// Debugger values live under Image File Execution Options, MonitorProcess values under
// SilentProcessExit, each in the native and the WOW6432Node view.
constexpr IfeoLocation kIfeoKeys[] = {
    {"Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options", "Debugger", IfeoKind::Debugger},
    {"Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options", "Debugger",
     IfeoKind::Debugger},
    {"Software\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit", "MonitorProcess",
     IfeoKind::SilentProcessExitMonitor},
    {"Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit", "MonitorProcess",
     IfeoKind::SilentProcessExitMonitor},
};

// The subkeys of an open IFEO or SilentProcessExit key that carry the command value; the
// code that ended the enumeration when it failed as a whole.
std::expected<WindowsIfeoInventory, ErrorCode> read_ifeo_inventory(const WindowsRegistryKey& key,
                                                                   const IfeoLocation& location) {
  WindowsIfeoInventory inventory;
  registry::Registry& source = key.registry();
  // Allocated once and reused for every index, so the name buffer never grows with the subkey
  // count.
  std::vector<char16_t> buffer(kIfeoNameUnits);
  for (uint32_t index = 0; index < kIfeoSubkeysPerKey; ++index) {
    uint32_t length = 0;
    std::fill(buffer.begin(), buffer.end(), u'\0');
    const ErrorCode code = source.enum_key(key.handle(), index, buffer, length);
    // An oversized name does not end the walk: the index still advances, so the remaining subkeys
    // are enumerated.
    if (code == registry::kMoreData) {
      inventory.errors.push_back(fmt::format("Skipped oversized IFEO entry name at index {}", index));
      continue;
    }
    // The normal end: fewer subkeys than the limit, and the inventory holds every entry found.
    if (code == registry::kNoMoreItems) return inventory;
    // Any other code abandons the whole key, and entries gathered so far are discarded; the caller
    // reports the code with the open-failure wording.
    if (code != registry::kSuccess) return std::unexpected(code);

    // The subkey is opened by the name exactly as enumerated, not by its decoded text.
    const std::u16string_view raw(buffer.data(), std::min<size_t>(length, buffer.size()));
    const std::string name = utf8::from_utf16_lossy(raw);
    auto subkey = registry::open(source, key.handle(), raw);
    if (!subkey) {
      inventory.errors.push_back(
          fmt::format("Unable to inspect IFEO entry {} below {}: error {}", name, location.key, subkey.error()));
      continue;
    }
    auto command = query_windows_registry_string(*subkey, location.value_name);
    if (!command) {
      inventory.errors.push_back(
          fmt::format("Unable to read IFEO {} for {}: error {}", location.value_name, name, command.error()));
      continue;
    }
    // Subkeys without the value, or with an empty one, are not entries and are not counted as
    // inspected items.
    if (!*command || (*command)->empty()) continue;
    inventory.entries.push_back(
        IfeoEntry{fmt::format("registry://HKLM/{}/{}#{}", location.key, name, location.value_name), name,
                  std::move(**command), location.kind});
  }
  // Reached only after kIfeoSubkeysPerKey indexes were tried; the entries read so far are kept and
  // returned.
  inventory.truncated = true;
  return inventory;
}

void audit_ifeo(registry::Registry& source, PersistenceAuditReport& report) {
  for (const auto& location : kIfeoKeys) {
    const std::string address = location_address(kLocalMachine, location.key);
    report.scanned_locations.push_back(address);
    auto open_failure = [&](ErrorCode code) {
      return fmt::format("Unable to read HKLM\\{} for IFEO: Windows error {}", location.key, code);
    };
    auto key = open_location(source, kLocalMachine, location.key, report, open_failure);
    if (!key) continue;
    auto inventory = read_ifeo_inventory(*key, location);
    // The parent key is released as soon as enumeration ends; the findings below use only the
    // strings copied into the entries.
    key.reset();
    if (!inventory) {
      // An enumeration that ends with "not found" is treated like a missing key and adds no error
      // line.
      if (inventory.error() != registry::kFileNotFound) report.errors.push_back(open_failure(inventory.error()));
      continue;
    }
    for (const auto& entry : inventory->entries) {
      ++report.inspected_items;
      // The kind picked by the location decides the rule id and reason; severity, the
      // user-writable check and the heuristics are the same for both.
      if (entry.kind == IfeoKind::Debugger) {
        add_finding(report, "persistence.ifeo_debugger", "medium", entry.address, entry.name,
                    "Image File Execution Options configures a debugger command for this executable. Kelvanor read "
                    "the registry value but did not start or modify it.");
      } else {
        add_finding(report, "persistence.ifeo_silent_process_exit_monitor", "medium", entry.address, entry.name,
                    "SilentProcessExit configures a monitor process after a target exits. Kelvanor read the "
                    "registry value but did not start or modify it.");
      }
      add_user_writable(report, UserWritableTarget::IfeoCommand, entry.command, entry.address, entry.name);
      append_findings(report, findings_for_source(entry.address, entry.name, std::span(&entry.command, 1)));
    }
    // Per-subkey error lines follow this location's findings, and the truncation line, if any,
    // comes last.
    report.errors.insert(report.errors.end(), inventory->errors.begin(), inventory->errors.end());
    if (inventory->truncated) {
      report.errors.push_back(
          fmt::format("IFEO audit stopped at the {}-entry safety limit for {}", kIfeoSubkeysPerKey, address));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Winlogon Shell and Userinit

bool is_default_winlogon_value(std::string_view value_name, std::string_view value) {
  // Shell is standard only as exactly "explorer.exe" after trimming, unquoting and lowercasing, so
  // a full path to explorer.exe still gives a finding. For Userinit the list must hold exactly one
  // non-empty item.
  const std::string normal = common::ascii::to_lower(unquoted(value));
  if (value_name == "Shell") return normal == "explorer.exe";
  std::vector<std::string_view> programs = common::text::split_list(normal);
  std::erase(programs, std::string_view());
  if (programs.size() != 1) return false;
  std::string program(programs.front());
  if (program == "userinit.exe") return true;
  std::replace(program.begin(), program.end(), '/', '\\');
  return program.ends_with("\\system32\\userinit.exe");
}

void audit_winlogon(registry::Registry& source, PersistenceAuditReport& report) {
  constexpr std::string_view kKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
  const std::string address = location_address(kLocalMachine, kKey);
  report.scanned_locations.push_back(address);
  auto key = open_location(source, kLocalMachine, kKey, report, [&](ErrorCode code) {
    return fmt::format("Unable to read HKLM\\{}: Windows error {}", kKey, code);
  });
  if (!key) return;

  struct WinlogonValue {
    std::string_view name;
    std::string_view rule_id;
    std::string_view label;
    std::string_view reason;
  };
  constexpr WinlogonValue kValues[] = {
      {"Shell", "persistence.winlogon_shell", "Winlogon Shell",
       "Winlogon Shell differs from the standard explorer.exe shell. Kelvanor read the value but did not start or "
       "modify it."},
      {"Userinit", "persistence.winlogon_userinit", "Winlogon Userinit",
       "Winlogon Userinit differs from the standard userinit.exe launch. Kelvanor read the value but did not start "
       "or modify it."},
  };
  for (const auto& value : kValues) {
    auto text = query_windows_registry_string(*key, value.name);
    if (!text) {
      report.errors.push_back(
          fmt::format("Unable to read {} from HKLM\\{}: Windows error {}", value.name, kKey, text.error()));
      continue;
    }
    // A missing or empty value adds nothing and is not counted as inspected.
    if (!*text || (*text)->empty()) continue;
    const std::string& stored = **text;
    // Counted before the standard check, so a standard value is an inspected item that raises no
    // finding.
    ++report.inspected_items;
    if (is_default_winlogon_value(value.name, stored)) continue;
    const std::string entry = address + "#" + std::string(value.name);
    add_finding(report, value.rule_id, "medium", entry, value.label, value.reason);
    // Shell and Userinit share one user-writable rule, while each has its own finding rule and
    // label.
    add_user_writable(report, UserWritableTarget::Winlogon, stored, entry, value.label);
    append_findings(report, findings_for_source(entry, value.label, std::span(&stored, 1)));
  }
}

// ---------------------------------------------------------------------------------------------
// BootExecute

void audit_boot_execute(registry::Registry& source, PersistenceAuditReport& report) {
  constexpr std::string_view kKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  const std::string address = location_address(kLocalMachine, kKey);
  report.scanned_locations.push_back(address);
  auto key = open_location(source, kLocalMachine, kKey, report, [&](ErrorCode code) {
    return fmt::format("Unable to read HKLM\\{}: Windows error {}", kKey, code);
  });
  if (!key) return;
  auto commands = query_windows_registry_multi_string(*key, "BootExecute");
  if (!commands) {
    report.errors.push_back(
        fmt::format("Unable to read BootExecute from HKLM\\{}: Windows error {}", kKey, commands.error()));
    return;
  }
  // An absent BootExecute value adds nothing and is not counted; the whole list counts as one
  // inspected item.
  if (!*commands) return;
  std::vector<std::string>& list = **commands;
  ++report.inspected_items;
  if (list.size() > kBootExecuteCommands) {
    report.errors.push_back(
        fmt::format("BootExecute audit stopped at the {}-command safety limit", kBootExecuteCommands));
    // The first kBootExecuteCommands commands are kept and judged; the error line already makes
    // the report incomplete.
    list.resize(kBootExecuteCommands);
  }
  // Only a list of exactly one command equal to the standard autocheck line, ignoring case and
  // surrounding space, is left alone. Example: ["autocheck autochk *", "x.exe"] raises the high
  // finding.
  if (list.size() == 1 && common::ascii::equal_ignoring_case(trim_unicode_white_space(list.front()),
                                                              "autocheck autochk *")) {
    return;
  }
  const std::string entry = address + "#BootExecute";
  const std::string_view label = "Session Manager BootExecute";
  add_finding(report, "persistence.boot_execute", "high", entry, label,
              "BootExecute differs from the standard autocheck command and can start a program before user logon. "
              "Kelvanor read the value but did not start or modify it.");
  // The user-writable test sees the commands joined into one text, while the heuristics receive
  // the list and join it themselves.
  add_user_writable(report, UserWritableTarget::BootExecute, detail::join_values(list), entry, label);
  append_findings(report, findings_for_source(entry, label, list));
}

// ---------------------------------------------------------------------------------------------
// KnownDLLs DllDirectory

bool is_standard_dll_directory(std::string_view value) {
  // Variables are matched literally, never expanded. Example: "C:/Windows/System32/" becomes
  // "c:\\windows\\system32", ends with "\\windows\\system32" and is standard; because this is a
  // suffix test, any drive letter is accepted.
  std::string normal(unquoted(value));
  std::replace(normal.begin(), normal.end(), '/', '\\');
  while (!normal.empty() && normal.back() == '\\') normal.pop_back();
  common::ascii::lower_in_place(normal);
  constexpr std::string_view kStandard[] = {"\\windows\\system32",     "\\windows\\syswow64",
                                            "%systemroot%\\system32", "%systemroot%\\syswow64",
                                            "%windir%\\system32",     "%windir%\\syswow64"};
  return std::any_of(std::begin(kStandard), std::end(kStandard),
                     [&](std::string_view suffix) { return normal.ends_with(suffix); });
}

void audit_known_dlls(registry::Registry& source, PersistenceAuditReport& report) {
  struct KnownDllsKey {
    std::string_view key;
    std::string_view display;
  };
  constexpr KnownDllsKey kKeys[] = {
      {"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs", "KnownDLLs"},
      {"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs32", "KnownDLLs32"},
  };
  for (const auto& location : kKeys) {
    const std::string address = location_address(kLocalMachine, location.key);
    report.scanned_locations.push_back(address);
    auto key = open_location(source, kLocalMachine, location.key, report, [&](ErrorCode code) {
      return fmt::format("Unable to read HKLM\\{} for {}: Windows error {}", location.key, location.display, code);
    });
    if (!key) continue;
    auto directory = query_windows_registry_string(*key, "DllDirectory");
    if (!directory) {
      report.errors.push_back(fmt::format("Unable to read DllDirectory from HKLM\\{}: Windows error {}", location.key,
                                          directory.error()));
      continue;
    }
    if (!*directory || (*directory)->empty()) continue;
    const std::string& stored = **directory;
    // Counted before the standard check, so a standard directory is inspected without a finding.
    ++report.inspected_items;
    if (is_standard_dll_directory(stored)) continue;
    const std::string entry = address + "#DllDirectory";
    const std::string label = std::string(location.display) + " DllDirectory";
    add_finding(report, "persistence.known_dll_directory", "high", entry, label,
                "KnownDLLs DllDirectory differs from a standard Windows System32 or SysWOW64 directory. This setting "
                "affects how Windows resolves selected system DLLs; Kelvanor read it but did not load or modify any "
                "DLL.");
    // A directory is not a command: the command heuristics do not apply.
    add_user_writable(report, UserWritableTarget::KnownDllDirectory, stored, entry, label);
  }
}

}  // namespace

// Runs the registry locations in a fixed order, which is their order in scanned_locations. Each
// part only appends to the shared report, and a part whose keys fail adds error lines without
// stopping the ones after it.
void audit_registry_autostart_locations(registry::Registry& source, PersistenceAuditReport& report) {
  audit_run_keys(source, report);
  audit_app_init(source, report);
  audit_ifeo(source, report);
  audit_app_cert_dlls(source, report);
  audit_winlogon(source, report);
  audit_boot_execute(source, report);
  audit_known_dlls(source, report);
}

}  // namespace kelvanor::audit::persistence
