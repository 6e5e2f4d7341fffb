#pragma once
// The read-only audit of autostart locations: what it finds is never run, opened through a
// link, expanded or changed; everything it notices becomes a finding for a human to review.
//
// Threat model: every folder, file and task definition it reads may be planted by someone
// who wants the audit to look elsewhere, hang, or exhaust memory. So
//   - no link or other reparse point is read through: a startup entry or task definition is
//     opened without following its own name, every folder on the way is reached without
//     links, and what was opened is checked again, so a name swapped for a link in between
//     is refused;
//   - a file is read only while it is a regular file, and never more than 1048576 bytes;
//   - the task walk stops at a fixed depth and a fixed number of files;
//   - the text tests are plain substring tests on ASCII-lowercased text: nothing is decoded,
//     resolved or run, so no content can steer the audit.
//
// The registry is read through bounded readers (audit/persistence_registry.hpp) and WMI
// through the bounded PowerShell collector (audit/persistence_wmi.hpp); what they read is
// text to judge, never a command to run.
//
// Errors: nothing here fails as a whole. A location or entry that cannot be read becomes one
// English line in the report's `errors`, which makes the report incomplete; the audit goes on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::platform::registry {
class Registry;
}  // namespace kelvanor::platform::registry

namespace kelvanor::audit::persistence {

// The most bytes read of one startup file, shortcut or task definition.
inline constexpr uint64_t kInspectionLimitBytes = 1048576;

// One observation about one autostart entry. `severity` is "low", "medium" or "high";
// `disposition` is always "review": the audit asks, it never decides or acts.
struct PersistenceFinding {
  std::string rule_id;
  std::string disposition;
  std::string severity;
  std::string path;   // a file path, or a location address ("task://...", "registry://...")
  std::string label;  // a short human name of the entry
  std::string reason;
  bool operator==(const PersistenceFinding&) const = default;
};

struct PersistenceAuditReport {
  std::string schema_version = "1.0";
  std::string report_type = "persistence_audit_report";
  std::vector<std::string> scanned_locations;  // in the order examined
  uint64_t inspected_items = 0;
  std::vector<PersistenceFinding> findings;
  std::vector<std::string> errors;  // one English line per location or item that could not be read
  bool is_complete = true;

  // Sorts the findings by path, then rule id (bytes, stable), and sets is_complete from
  // errors. Every audit ends with it.
  void complete();
};

// The compact JSON form: members in field order, no white space, invalid UTF-8 replaced.
Result<std::string> to_compact_json(const PersistenceAuditReport& report);

// The command heuristics for the command texts of one entry: the values are joined with one
// space and ASCII-lowercased, and each rule fires at most once. `source` and `label` become
// every finding's path and label.
std::vector<PersistenceFinding> findings_for_source(std::string_view source, std::string_view label,
                                                    std::span<const std::string> values);

// Substring tests on text the caller has already lowercased (ASCII).
bool contains_temporary_directory(std::string_view lowered);
bool contains_user_writable_windows_location(std::string_view lowered);

// The locations that raise a finding when their target lies in a user-writable or temporary
// folder, each with its own rule, severity and reason.
enum class UserWritableTarget {
  AppInitDlls,
  IfeoCommand,
  AppCertDlls,
  Winlogon,
  BootExecute,
  KnownDllDirectory,
  ScheduledTask,
  Service,
  Driver,
  WmiCommandLineConsumer,
  WmiScriptConsumer,
};
// The location's finding when `target` (lowercased here) names a user-writable location.
std::optional<PersistenceFinding> user_writable_target_finding(UserWritableTarget location, std::string_view target,
                                                               std::string_view path, std::string_view label);

// The command values of a startup file, chosen by its extension: "Exec=" lines of a desktop
// entry, string elements of a property list, every line of anything else.
std::vector<std::string> persistence_values(const std::filesystem::path& path, std::string_view text);

// Reads a regular file without following its own name (the folders above it may be links;
// they are resolved once and the file is then reached from its opened folder without links).
// At most kInspectionLimitBytes; anything else is refused with an English reason.
TextResult<std::string> read_regular_bytes_no_follow(const std::filesystem::path& path);

// A task definition as text: UTF-16 with its byte-order mark, else UTF-8.
TextResult<std::string> read_scheduled_task_xml(const std::filesystem::path& path);
// Decodes task definition bytes as read_scheduled_task_xml does.
TextResult<std::string> decode_scheduled_task_xml(std::string_view bytes);

// The texts of every <name>...</name> element (exact tags, no attributes), trimmed, with the
// five predefined entities decoded once. Nothing else of XML is interpreted.
std::vector<std::string> extract_xml_values(std::string_view text, std::string_view name);

struct ScheduledTaskLimits {
  size_t max_depth = 8;  // below the task root, which is depth 0
  uint64_t max_files = 8192;  // definition files read per run
};

// Audits the task definitions under the task root into the report (findings, errors and
// inspected items) and sets is_complete from errors.
void audit_scheduled_task_directory(const std::filesystem::path& root, PersistenceAuditReport& report,
                                    const ScheduledTaskLimits& limits = {});
// Locates the task root from "SystemRoot" (else "WINDIR"), names it in scanned_locations and
// audits it; a missing root is silently skipped.
void audit_scheduled_tasks(PersistenceAuditReport& report);

// One run of the WMI collector: the bytes it printed, or why it failed.
using WmiCollector = std::function<std::expected<std::string, std::string>()>;

// What the default audit reads besides files and the environment; tests hand in their own.
struct DefaultAuditSources {
  platform::registry::Registry* registry = nullptr;
  WmiCollector collect_wmi;
};

class PersistenceAuditor {
 public:
  // Audits the entries directly inside each folder (shortcuts and command files), in the
  // given order; a folder that does not exist is named but adds nothing.
  static PersistenceAuditReport audit_paths(std::span<const std::filesystem::path> folders);

  // The whole machine, in this order: the startup folders, the registry's autostart keys,
  // the scheduled task definitions, services and drivers, WMI subscriptions. Every location
  // is named in scanned_locations; one that cannot be read is an error line, so the report
  // is complete only when every location was read.
  static PersistenceAuditReport audit_default();
  static PersistenceAuditReport audit_default(const DefaultAuditSources& sources);
};

}  // namespace kelvanor::audit::persistence
