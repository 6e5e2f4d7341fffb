// Findings, the report and the command-text heuristics shared by every autostart location.
#include "audit/persistence.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "audit/persistence_detail.hpp"
#include "audit/persistence_json.hpp"
#include "base/ascii.hpp"
#include "common/json_codec.hpp"
#include "base/text.hpp"

namespace kelvanor::audit::persistence {
namespace {

using common::text::trim_unicode_white_space;

// A plain, case-sensitive substring search, so callers pass lowered text and every needle below is
// written in lower case; an empty list gives false.
bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// Entries ending in a space match only when a space follows: "pwsh " finds "pwsh -c x" but not
// "pwsh" at the very end of the text.
constexpr std::string_view kShellInterpreters[] = {"/bin/sh",  "/bin/bash",  "/bin/zsh", "powershell",
                                                   "pwsh ",    "pwsh.exe",   "cmd.exe",  "wscript",
                                                   "cscript",  "python.exe", "pythonw.exe", "node.exe",
                                                   "osascript"};
constexpr std::string_view kProxyExecution[] = {"mshta.exe", "rundll32.exe", "regsvr32.exe"};
constexpr std::string_view kDownloadWords[] = {"curl ", "wget ", "invoke-webrequest", "iwr "};
constexpr std::string_view kWebSchemes[] = {"http://", "https://"};
constexpr std::string_view kDownloadFolders[] = {"/downloads/", "\\downloads\\"};
// " -enc " needs a space on both sides, so it misses "-encodedcommand", which is therefore listed
// on its own.
constexpr std::string_view kEncodedCommand[] = {"-encodedcommand", " -enc "};
constexpr std::string_view kTemporaryFolders[] = {"/tmp/",    "/var/tmp/", "/private/tmp/", "\\appdata\\local\\temp\\",
                                                  "%temp%",   "%tmp%"};
// These are Windows forms only; contains_user_writable_windows_location also checks the temporary
// folders, so the two lists together decide what counts as user-writable.
constexpr std::string_view kUserWritableFolders[] = {"/downloads/", "\\downloads\\", "\\users\\",  "\\appdata\\",
                                                     "\\programdata\\", "%appdata%",  "%localappdata%",
                                                     "%programdata%",  "%userprofile%"};

struct CommandRule {
  std::string_view id;
  std::string_view severity;
  std::string_view reason;
  // Receives the already lowered text; the table's captureless lambdas convert to this pointer
  // type, which keeps kCommandRules constexpr.
  bool (*holds)(std::string_view lowered);
};

constexpr CommandRule kCommandRules[] = {
    {"persistence.shell_interpreter", "low",
     "Автозапуск вызывает интерпретатор команд. Проверьте назначение и автора задачи.",
     [](std::string_view t) { return contains_any(t, kShellInterpreters); }},
    {"persistence.windows_proxy_execution", "medium",
     "Автозапуск использует системный Windows-компонент для косвенного выполнения кода. Проверьте аргументы и "
     "источник файла.",
     [](std::string_view t) { return contains_any(t, kProxyExecution); }},
    {"persistence.remote_download", "medium", "Автозапуск содержит загрузку из сети. Автоматических действий не выполнено.",
     [](std::string_view t) { return contains_any(t, kDownloadWords) && contains_any(t, kWebSchemes); }},
    {"persistence.temporary_target", "medium",
     "Автозапуск ссылается на временный каталог, где исполняемые файлы легче подменить.",
     [](std::string_view t) { return contains_temporary_directory(t); }},
    {"persistence.downloads_target", "low",
     "Автозапуск ссылается на каталог загрузок. Проверьте, нужен ли этот запуск при входе.",
     [](std::string_view t) { return contains_any(t, kDownloadFolders); }},
    {"persistence.encoded_command", "medium",
     "Автозапуск использует кодированную команду; содержимое не декодировалось и не запускалось.",
     [](std::string_view t) { return contains_any(t, kEncodedCommand); }},
};

// Maps one kind of target location to the finding raised when that target lies in a user-writable
// place.
struct TargetRule {
  UserWritableTarget location;
  std::string_view id;
  std::string_view severity;
  std::string_view reason;
};

// Looked up by location, and the first match wins; both WMI locations share one rule id but keep
// their own reason.
constexpr TargetRule kTargetRules[] = {
    {UserWritableTarget::AppInitDlls, "persistence.appinit_user_writable_target", "high",
     "AppInit_DLLs references a user-writable or temporary location, where a loaded DLL is easier to replace."},
    {UserWritableTarget::IfeoCommand, "persistence.ifeo_user_writable_target", "high",
     "IFEO command references a user-writable or temporary location. Review the target, publisher, and intended "
     "debugging workflow."},
    {UserWritableTarget::AppCertDlls, "persistence.appcert_dll_user_writable_target", "high",
     "AppCertDlls references a user-writable or temporary location, where the loaded DLL is easier to replace."},
    {UserWritableTarget::Winlogon, "persistence.winlogon_user_writable_target", "high",
     "Winlogon startup references a user-writable or temporary location. Review the target, publisher, and login "
     "workflow."},
    {UserWritableTarget::BootExecute, "persistence.boot_execute_user_writable_target", "high",
     "BootExecute references a user-writable or temporary location. Review the target, publisher, and boot-time "
     "configuration."},
    {UserWritableTarget::KnownDllDirectory, "persistence.known_dll_user_writable_directory", "high",
     "KnownDLLs DllDirectory references a user-writable or temporary location. Review the system DLL loader "
     "configuration immediately."},
    {UserWritableTarget::ScheduledTask, "persistence.scheduled_task_user_writable_target", "medium",
     "Задача запускает файл из пользовательского или временного каталога, где цель легче подменить."},
    {UserWritableTarget::Service, "persistence.service_user_writable_target", "medium",
     "Автозапускаемая служба ссылается на пользовательский или временный каталог, где исполняемый файл легче "
     "подменить."},
    {UserWritableTarget::Driver, "persistence.driver_user_writable_target", "high",
     "Boot/system Windows-драйвер ссылается на пользовательский или временный каталог. Такой kernel target требует "
     "немедленной проверки издателя и подписи."},
    {UserWritableTarget::WmiCommandLineConsumer, "persistence.wmi_user_writable_target", "medium",
     "WMI consumer ссылается на пользовательский или временный каталог, где цель легче подменить."},
    {UserWritableTarget::WmiScriptConsumer, "persistence.wmi_user_writable_target", "medium",
     "WMI-сценарий ссылается на пользовательский или временный каталог, где цель легче подменить."},
};

// Parameters come in the order id, severity, reason, path, label, unlike add_finding; the second
// field of every finding is the fixed text "review".
PersistenceFinding make_finding(std::string_view id, std::string_view severity, std::string_view reason,
                                std::string_view path, std::string_view label) {
  return {std::string(id), "review", std::string(severity), std::string(path), std::string(label),
          std::string(reason)};
}

// Lines end at a line feed, which takes a carriage return directly before it along; the last
// line needs no line feed, and an empty text has no line at all.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Examples: "a\r\nb\n" gives a and b; "a\n\nb" gives a, an empty line and b; "a\r" keeps its
  // carriage return because no line feed follows it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // Dropping everything through the line feed means a final "\n" leaves text empty, so no empty
    // last line is added.
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> desktop_exec_values(std::string_view text) {
  std::vector<std::string> values;
  for (std::string_view line : split_lines(text)) {
    line = trim_unicode_white_space(line);
    // Matches the exact, case-sensitive prefix of the trimmed line in any section. The value keeps
    // everything after the equals sign, so "Exec= foo" yields " foo".
    if (line.starts_with("Exec=")) values.emplace_back(line.substr(5));
  }
  return values;
}

std::vector<std::string> plist_string_values(std::string_view text) {
  // Character references stay as written: nothing read from a startup file is decoded.
  std::vector<std::string> values;
  // Each view is copied into a string, because element_texts returns views into text.
  for (std::string_view value : detail::element_texts(text, "string")) values.emplace_back(value);
  return values;
}

}  // namespace

namespace detail {

void add_finding(PersistenceAuditReport& report, std::string_view rule_id, std::string_view severity,
                 std::string_view path, std::string_view label, std::string_view reason) {
  // Reorders the arguments into make_finding's order, with reason before path and label.
  report.findings.push_back(make_finding(rule_id, severity, reason, path, label));
}

void append_findings(PersistenceAuditReport& report, std::vector<PersistenceFinding> found) {
  report.findings.insert(report.findings.end(), std::make_move_iterator(found.begin()),
                         std::make_move_iterator(found.end()));
}

// Single spaces separate the values, with none added at either end: {"a", "b c"} becomes "a b c".
std::string join_values(std::span<const std::string> values) {
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += values[i];
  }
  return joined;
}

// Finds non-nested elements written exactly as <name>...</name>, so an open tag carrying
// attributes is missed. The returned views point into text, which must outlive them.
std::vector<std::string_view> element_texts(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  std::vector<std::string_view> values;
  size_t pos = 0;
  for (;;) {
    const size_t start = text.find(open, pos);
    if (start == std::string_view::npos) break;
    const size_t body = start + open.size();
    const size_t end = text.find(close, body);
    // An open tag without a closing one ends the search, even if later elements are complete.
    if (end == std::string_view::npos) break;
    values.push_back(trim_unicode_white_space(text.substr(body, end - body)));
    // The search resumes after the close tag: "<string> a </string><string>b</string>" yields a
    // and b, each trimmed.
    pos = end + close.size();
  }
  return values;
}

}  // namespace detail

void PersistenceAuditReport::complete() {
  // A stable sort by path, then by rule id; findings with equal keys keep the order they were
  // added in.
  std::stable_sort(findings.begin(), findings.end(), [](const PersistenceFinding& a, const PersistenceFinding& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.rule_id < b.rule_id;
  });
  // The report counts as complete only when no error was recorded; the sort and the flag reflect
  // only what was added before this call.
  is_complete = errors.empty();
}

Result<std::string> to_compact_json(const PersistenceAuditReport& report) {
  auto text = common::json::to_compact(report);
  // An encoder failure becomes a Parse error carrying the encoder's message.
  if (!text) return KelvanorError::Parse(text.error().message());
  return std::move(*text);
}

bool contains_temporary_directory(std::string_view lowered) { return contains_any(lowered, kTemporaryFolders); }

bool contains_user_writable_windows_location(std::string_view lowered) {
  return contains_temporary_directory(lowered) || contains_any(lowered, kUserWritableFolders);
}

std::vector<PersistenceFinding> findings_for_source(std::string_view source, std::string_view label,
                                                    std::span<const std::string> values) {
  std::string joined = detail::join_values(values);
  common::ascii::lower_in_place(joined);

  std::vector<PersistenceFinding> findings;
  std::set<std::string_view> emitted;
  // Each rule is tested once against the joined text, so a source yields at most one finding per
  // rule, however many values match it.
  for (const CommandRule& rule : kCommandRules) {
    if (emitted.contains(rule.id) || !rule.holds(joined)) continue;
    emitted.insert(rule.id);
    findings.push_back(make_finding(rule.id, rule.severity, rule.reason, source, label));
  }
  return findings;
}

std::optional<PersistenceFinding> user_writable_target_finding(UserWritableTarget location, std::string_view target,
                                                               std::string_view path, std::string_view label) {
  if (!contains_user_writable_windows_location(common::ascii::to_lower(target))) return std::nullopt;
  for (const TargetRule& rule : kTargetRules) {
    if (rule.location == location) return make_finding(rule.id, rule.severity, rule.reason, path, label);
  }
  // A location without a row in kTargetRules gives no finding, even for a user-writable target.
  return std::nullopt;
}

std::vector<std::string> persistence_values(const std::filesystem::path& path, std::string_view text) {
  const auto extension = common::text::path_extension(path.native());
  // Desktop entries give their Exec values, plists give their string elements, and any other file
  // gives each line as written, empty lines included.
  if (extension == "desktop") return desktop_exec_values(text);
  if (extension == "plist") return plist_string_values(text);
  std::vector<std::string> values;
  for (std::string_view line : split_lines(text)) values.emplace_back(line);
  return values;
}

}  // namespace kelvanor::audit::persistence
