// Services and drivers that Windows starts by itself, read from the service database. Image
// paths are judged as text: never expanded, resolved or opened.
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

// The key below HKLM whose subkeys are the services. It is named in both scanned locations and in
// the read-failure line.
constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// At most this many subkey indexes are enumerated. Reaching the limit without reaching the end of
// the list adds a safety-limit error line.
constexpr uint32_t kServiceLimit = 16384;
// Units in the reused name buffer; a longer name comes back as kMoreData and is skipped with an
// error line of its own.
constexpr size_t kServiceNameUnits = 16384;
// Marks a Start value that is absent, unreadable or not a four-byte DWORD. Because it is 3 or
// more, it keeps the entry out of both predicates below.
constexpr uint32_t kStartMissing = 0xFFFFFFFF;

// One service key as the audit needs it.
struct WindowsServiceEntry {
  std::string name;
  std::string image_path;  // empty when missing, unreadable or not a string
  uint32_t start_type = kStartMissing;
  uint32_t service_type = 0;
};

// Both predicates need Start 0, 1 or 2. A Type with any 0x30 bit is a service; failing that, any
// 0x0b bit makes it a driver, so no entry is both. Type 0x10 with Start 2 is a service, and Type
// 0x01 with Start 0 is a driver.
bool is_win32_service(const WindowsServiceEntry& e) { return e.start_type < 3 && (e.service_type & 0x30) != 0; }
bool is_driver(const WindowsServiceEntry& e) {
  return e.start_type < 3 && (e.service_type & 0x30) == 0 && (e.service_type & 0x0b) != 0;
}

// An executable path with a space before its ".exe" that is not quoted lets Windows try the
// shorter names first ("C:\Program.exe" for "C:\Program Files\...").
bool is_unquoted_path_with_spaces(std::string_view image) {
  if (image.starts_with('"')) return false;
  const std::string lower = common::ascii::to_lower(image);
  // Only the text up to the end of the first .exe is checked, so arguments after it do not count.
  // C:\Program Files\App\app.exe gives true; C:\Windows\app.exe -k x gives false.
  const size_t exe = lower.find(".exe");
  if (exe == std::string::npos) return false;
  const std::string_view head = std::string_view(lower).substr(0, exe + 4);
  // The ProgramFiles variable references are flagged as well, so %ProgramFiles%\App\app.exe counts
  // even with no literal space.
  return head.find(' ') != std::string_view::npos || head.find("%programfiles%") != std::string_view::npos ||
         head.find("%programfiles(x86)%") != std::string_view::npos;
}

bool is_system_driver_path(std::string_view image) {
  // Surrounding white space and runs of quotes at either end are stripped, slashes become
  // backslashes, and the text is lowercased before any matching.
  std::string_view text = trim_unicode_white_space(image);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  std::string normal(text);
  std::replace(normal.begin(), normal.end(), '/', '\\');
  common::ascii::lower_in_place(normal);
  if (normal.starts_with("\\??\\") || normal.starts_with("\\\\?\\")) normal.erase(0, 4);
  constexpr std::string_view kPrefixes[] = {
      "\\systemroot\\system32\\drivers\\",     "system32\\drivers\\",
      "%systemroot%\\system32\\drivers\\",     "%windir%\\system32\\drivers\\",
      "\\systemroot\\system32\\driverstore\\", "system32\\driverstore\\",
      "%systemroot%\\system32\\driverstore\\", "%windir%\\system32\\driverstore\\"};
  if (std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                  [&](std::string_view prefix) { return normal.starts_with(prefix); })) {
    return true;
  }
  const bool drive = normal.size() >= 2 && common::ascii::is_alpha(normal[0]) && normal[1] == ':';
  if (!drive) return false;
  const std::string_view rest = std::string_view(normal).substr(2);
  return rest.starts_with("\\windows\\system32\\drivers\\") || rest.starts_with("\\windows\\system32\\driverstore\\");
}

// Some ".sys" ends the text or is followed by white space or a double quote.
bool names_sys_image(std::string_view lowered) {
  // Every occurrence is tried, so x.system.sys passes at its second .sys, while x.system alone
  // fails.
  for (size_t at = lowered.find(".sys"); at != std::string_view::npos; at = lowered.find(".sys", at + 1)) {
    const size_t after = at + 4;
    if (after == lowered.size() || lowered[after] == '"') return true;
    size_t next = after;
    // The character after .sys is decoded as a whole code point, so any Unicode white space
    // counts, as in x.sys followed by a space and -p.
    auto c = utf8::next_code_point(lowered, next);
    if (c && common::text::is_unicode_white_space(*c)) return true;
  }
  return false;
}

// Every service passed here is counted, even one with an empty ImagePath, which gets only the
// missing-image finding.
void audit_win32_service(const WindowsServiceEntry& entry, PersistenceAuditReport& report) {
  ++report.inspected_items;
  const std::string source = "service://" + entry.name;
  const std::string_view image = trim_unicode_white_space(entry.image_path);
  if (image.empty()) {
    add_finding(report, "persistence.service_missing_image", "medium", source, entry.name,
                "Автозапускаемая Windows-служба не содержит читаемого ImagePath. Проверьте конфигурацию службы "
                "вручную.");
    return;
  }
  // The trimmed image goes to the user-writable check and the unquoted test; the heuristics at the
  // end get the untrimmed ImagePath as a single value.
  if (auto finding = user_writable_target_finding(UserWritableTarget::Service, image, source, entry.name)) {
    report.findings.push_back(std::move(*finding));
  }
  if (is_unquoted_path_with_spaces(image)) {
    add_finding(report, "persistence.service_unquoted_path", "medium", source, entry.name,
                "ImagePath службы содержит пробелы, но путь к EXE не заключён в кавычки. Это может допустить подмену "
                "исполняемого файла.");
  }
  append_findings(report, findings_for_source(source, entry.name, std::span(&entry.image_path, 1)));
}

// Every driver is counted, but one with an empty ImagePath gets no finding at all.
void audit_driver(const WindowsServiceEntry& entry, PersistenceAuditReport& report) {
  ++report.inspected_items;
  const std::string source = "driver://" + entry.name;
  const std::string_view image = trim_unicode_white_space(entry.image_path);
  if (image.empty()) return;
  const std::string lowered = common::ascii::to_lower(image);
  // The user-writable and .sys checks get the lowercased image; the system-folder test does its
  // own lowercasing.
  if (auto finding = user_writable_target_finding(UserWritableTarget::Driver, lowered, source, entry.name)) {
    report.findings.push_back(std::move(*finding));
  }
  if (!is_system_driver_path(image)) {
    // Start 0 or 1 makes the non-system finding high; Start 2 makes it medium.
    add_finding(report, "persistence.driver_non_system_target", entry.start_type <= 1 ? "high" : "medium", source,
                entry.name,
                "Автозапускаемый Windows-драйвер загружается не из стандартного System32\\Drivers или DriverStore. "
                "Проверьте путь, издателя и цифровую подпись.");
  }
  // A driver whose image names no .sys ending at white space, a quote or the end of the text gets
  // a high finding.
  if (!names_sys_image(lowered)) {
    add_finding(report, "persistence.driver_unexpected_image", "high", source, entry.name,
                "ImagePath kernel/file-system driver не содержит ожидаемый .sys-образ. Конфигурация требует ручной "
                "проверки.");
  }
  append_findings(report, findings_for_source(source, entry.name, std::span(&entry.image_path, 1)));
}

// Reads one service key; its read failures go to `errors` and leave the field's default.
std::optional<WindowsServiceEntry> read_service(const WindowsRegistryKey& services, std::u16string_view raw_name,
                                                std::vector<std::string>& errors) {
  WindowsServiceEntry entry;
  entry.name = utf8::from_utf16_lossy(raw_name);
  // Only a failure to open the key drops the service. After that each of the three values is read
  // on its own, so one failed read leaves the others.
  auto key = registry::open(services.registry(), services.handle(), raw_name);
  if (!key) {
    errors.push_back(fmt::format("Unable to inspect Windows Service {}: error {}", entry.name, key.error()));
    return std::nullopt;
  }
  // A failed read adds an error line and an absent value adds none; in both cases the field keeps
  // its default.
  if (auto image = query_windows_registry_string(*key, "ImagePath"); !image) {
    errors.push_back(fmt::format("Unable to read ImagePath for Windows Service {}: error {}", entry.name, image.error()));
  } else if (*image) {
    entry.image_path = std::move(**image);
  }
  if (auto start = query_windows_registry_dword(*key, "Start"); !start) {
    errors.push_back(fmt::format("Unable to read Start for Windows Service {}: error {}", entry.name, start.error()));
  } else if (*start) {
    entry.start_type = **start;
  }
  if (auto type = query_windows_registry_dword(*key, "Type"); !type) {
    errors.push_back(fmt::format("Unable to read Type for Windows Service {}: error {}", entry.name, type.error()));
  } else if (*type) {
    entry.service_type = **type;
  }
  return entry;
}

}  // namespace

void audit_windows_services(registry::Registry& source, PersistenceAuditReport& report) {
  // Both locations are named before the key is opened, so they appear even when it cannot be
  // opened.
  report.scanned_locations.push_back(fmt::format("registry://HKLM/{}", kServicesKey));
  report.scanned_locations.push_back(fmt::format("drivers://HKLM/{}", kServicesKey));
  const auto failed = [&](ErrorCode code) {
    report.errors.push_back(fmt::format("Unable to read HKLM\\{}: Windows error {}", kServicesKey, code));
  };
  auto services = registry::open(source, registry::kLocalMachine, utf8::to_utf16(kServicesKey));
  if (!services) return failed(services.error());

  // Each service is judged as soon as its key is read, so memory holds one image path at a
  // time however many services there are. What a failed enumeration had added is taken back
  // (the findings' order among services and drivers is settled by the report's sort).
  const size_t findings_before = report.findings.size();
  const uint64_t items_before = report.inspected_items;
  // Per-service error lines gather here and reach the report only after the loop, so an
  // enumeration failure discards them along with the findings.
  std::vector<std::string> errors;
  // Only reaching the end of the list clears this flag; leaving the loop at kServiceLimit keeps it
  // set.
  bool truncated = true;
  std::vector<char16_t> buffer(kServiceNameUnits);
  for (uint32_t index = 0; index < kServiceLimit; ++index) {
    uint32_t length = 0;
    const ErrorCode code = source.enum_key(services->handle(), index, buffer, length);
    // A name too long for the buffer costs only its own index; the enumeration goes on with the
    // next one.
    if (code == registry::kMoreData) {
      errors.push_back(fmt::format("Skipped oversized Windows Service name at index {}", index));
      continue;
    }
    if (code == registry::kNoMoreItems) {
      truncated = false;
      break;
    }
    if (code != registry::kSuccess) {
      // The findings and the item count go back to their values from before the loop, leaving only
      // the single read-failure line.
      report.findings.resize(findings_before);
      report.inspected_items = items_before;
      services->reset();
      return failed(code);
    }
    // The returned length is capped at the buffer size before the name is viewed.
    auto entry = read_service(*services, std::u16string_view(buffer.data(), std::min<size_t>(length, buffer.size())),
                              errors);
    if (!entry) continue;
    if (is_win32_service(*entry)) audit_win32_service(*entry, report);
    if (is_driver(*entry)) audit_driver(*entry, report);
  }
  services->reset();
  // Per-service lines follow any error lines already in the report, and the safety-limit line
  // comes last.
  report.errors.insert(report.errors.end(), errors.begin(), errors.end());
  if (truncated) report.errors.push_back(fmt::format("Windows Service audit stopped at the {}-service safety limit", kServiceLimit));
}

}  // namespace kelvanor::audit::persistence
