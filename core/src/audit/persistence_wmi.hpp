#pragma once
// Permanent WMI event subscriptions: an event filter names a system event, a consumer what
// runs when it fires (a command line or a script), a binding ties the two. They are read
// through the bounded PowerShell collector (audit/powershell.hpp) with a fixed script that
// prints one compact JSON snapshot; every command-line and script consumer becomes a finding
// and its command text goes through the command heuristics, filters and bindings are only
// counted. Command lines and scripts are text here: nothing is started, changed or resolved.
//
// The snapshot is read strictly (member names exact, a repeated member or a value of the
// wrong type refused, unlisted members skipped) and bounded: at most kWmiObjectLimit objects
// of each class are kept, the rest only counted, so memory follows that limit and not the
// size of the document. A failure of the collector or of the reading is one error line of
// the report, never a clean result.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/persistence.hpp"
#include "audit/powershell.hpp"

namespace kelvanor::audit::persistence {

// The script passed after "-Command": asks each class for one object more than the audit
// examines, so that a class over the limit is recognised.
inline constexpr std::string_view kWmiScript =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
    "$OutputEncoding = [Console]::OutputEncoding\n"
    "$filters = @(Get-CimInstance -Namespace root/subscription -ClassName __EventFilter | Select-Object -First 4097 "
    "Name,Query,EventNamespace)\n"
    "$commands = @(Get-CimInstance -Namespace root/subscription -ClassName CommandLineEventConsumer | Select-Object "
    "-First 4097 Name,CommandLineTemplate,ExecutablePath)\n"
    "$scripts = @(Get-CimInstance -Namespace root/subscription -ClassName ActiveScriptEventConsumer | Select-Object "
    "-First 4097 Name,ScriptingEngine,ScriptText)\n"
    "$bindings = @(Get-CimInstance -Namespace root/subscription -ClassName __FilterToConsumerBinding | Select-Object "
    "-First 4097 Filter,Consumer)\n"
    "[pscustomobject]@{\n"
    "    schema_version = '1.0'\n"
    "    filters = $filters\n"
    "    command_consumers = $commands\n"
    "    script_consumers = $scripts\n"
    "    bindings = $bindings\n"
    "} | ConvertTo-Json -Depth 5 -Compress\n";

// Objects of each class that are counted and, for consumers, reported.
inline constexpr uint64_t kWmiObjectLimit = 4096;

// One list of the snapshot: its first kWmiObjectLimit elements and how many it held.
template <class T>
struct WmiObjectList {
  std::vector<T> kept;
  uint64_t total = 0;
};

// An element whose content is never looked at (event filters, bindings).
struct WmiUnexamined {};

struct WmiCommandConsumer {
  std::optional<std::string> Name;
  std::optional<std::string> CommandLineTemplate;
  std::optional<std::string> ExecutablePath;
};

struct WmiScriptConsumer {
  std::optional<std::string> Name;
  std::optional<std::string> ScriptingEngine;
  std::optional<std::string> ScriptText;
};

struct WmiSubscriptionSnapshot {
  std::string schema_version;
  WmiObjectList<WmiUnexamined> filters;
  WmiObjectList<WmiCommandConsumer> command_consumers;
  WmiObjectList<WmiScriptConsumer> script_consumers;
  WmiObjectList<WmiUnexamined> bindings;
};

// The collector of this audit: the script above, 15 seconds, 4 MiB caps.
const powershell::CollectorInstance& wmi_collector_instance();
// One run with the system's PowerShell.
powershell::CollectorResult collect_windows_wmi_snapshot();

// Reads the collector's standard output; "invalid WMI snapshot JSON: ..." when it is not a
// snapshot.
std::expected<WmiSubscriptionSnapshot, std::string> parse_wmi_subscription_snapshot(std::string_view bytes);

// "wmi://root/subscription/<class>/<label>", the label percent-encoded byte by byte (only
// ASCII letters, digits, "-", ".", "_" and "~" stay as they are).
std::string wmi_consumer_source(std::string_view class_name, std::string_view label);

// The WMI location of the default audit: names "wmi://root/subscription" and appends the
// counts, findings and error lines of one collector run (`collect`) to the report.
void audit_windows_wmi_subscriptions(PersistenceAuditReport& report, const WmiCollector& collect);
void audit_windows_wmi_subscriptions(PersistenceAuditReport& report);

}  // namespace kelvanor::audit::persistence
