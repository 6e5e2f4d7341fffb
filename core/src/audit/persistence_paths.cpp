// The audit of startup entries that lie directly inside given folders: shortcuts are named,
// never opened; command files are read and their commands run through the heuristics.
#include <algorithm>

#include <fmt/format.h>

#include "audit/persistence.hpp"
#include "audit/persistence_detail.hpp"
#include "base/ascii.hpp"
#include "base/text.hpp"
#include "platform/file_attributes.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"

namespace kelvanor::audit::persistence {
namespace detail {

namespace files = platform::files;
namespace attributes = platform::file_attributes;

// Prefers the I/O error's own display, which carries the operating system's wording, and falls
// back to the general error's display for other failures.
std::string describe(const KelvanorError& error) {
  if (const auto* io = error.io_error()) return io->display();
  return error.display();
}

// The entry is checked twice: first by its attributes through the folder, then on the opened file,
// so a file swapped or grown between the look and the open is still refused. The read is capped
// again so growth during reading is caught too.
TextResult<std::string> read_entry_no_follow(const files::Folder& folder, std::string_view name) {
  auto seen = attributes::read_in_folder(folder, name);
  if (!seen) return std::unexpected(describe(seen.error()));
  if (seen->is_reparse_point()) return std::unexpected("symbolic links and reparse points are not inspected");
  // Once a link is ruled out, any attribute bit left counts as not regular, so only an entry with
  // zero attributes goes on to be opened.
  if (seen->attributes != 0) return std::unexpected("not a regular file");
  if (seen->size > kInspectionLimitBytes) {
    return std::unexpected(fmt::format("file exceeds {}-byte inspection limit", kInspectionLimitBytes));
  }

  auto opened = folder.open_regular(name);
  if (!opened) {
    // The folder refuses what is no longer a regular file, or no longer the file it looked
    // at, with an error of its own words rather than an errno.
    const auto* io = opened.error().io_error();
    // Only an I/O error with no operating-system code and of kind InvalidInput or InvalidData is
    // taken as the folder's own refusal; every other failure keeps the system's wording.
    if (io && !io->raw_os_error() &&
        (io->kind() == common::error::IoErrorKind::InvalidInput || io->kind() == common::error::IoErrorKind::InvalidData)) {
      return std::unexpected("opened object is not a regular non-reparse file");
    }
    return std::unexpected(describe(opened.error()));
  }
  if (opened->info.size > kInspectionLimitBytes) {
    return std::unexpected(fmt::format("opened file exceeds {}-byte inspection limit", kInspectionLimitBytes));
  }
  auto bytes = files::read_limited(opened->fd.get(), kInspectionLimitBytes, opened->info.size);
  if (!bytes) {
    // The opened size was within the cap, so TooLarge here means the file grew while it was being
    // read; any other failure is described from its raw errno.
    if (bytes.error().reason == files::ReadFailure::Reason::TooLarge) {
      return std::unexpected(fmt::format("file grew beyond the {}-byte inspection limit", kInspectionLimitBytes));
    }
    return std::unexpected(common::error::IoError::from_errno(bytes.error().os_error).display());
  }
  return std::move(*bytes);
}

}  // namespace detail

namespace {

namespace files = platform::files;
namespace attributes = platform::file_attributes;
using platform::utf8::path_to_utf8_lossy;

// Extensions that mark command files; they must match with their exact case, while lnk is matched
// ignoring case.
constexpr std::string_view kCommandFileExtensions[] = {"cmd", "bat", "desktop", "plist"};

std::string stem_text(const std::filesystem::path& name) { return path_to_utf8_lossy(name.stem()); }

// A shortcut is only named, never read: it is counted and gets one low-severity review finding
// labelled with its stem. A link, a folder or a size above kInspectionLimitBytes becomes an error
// line instead.
void audit_shortcut(const files::Folder& folder, const std::string& name, const std::string& shown,
                    PersistenceAuditReport& report) {
  auto seen = attributes::read_in_folder(folder, name);
  if (!seen) {
    report.errors.push_back(fmt::format("Skipped {}: {}", shown, detail::describe(seen.error())));
  } else if (seen->is_name_surrogate()) {
    report.errors.push_back(fmt::format("Skipped {}: symbolic links are not inspected", shown));
  } else if (seen->is_directory()) {
    report.errors.push_back(fmt::format("Skipped {}: not a regular file", shown));
  } else if (seen->size > kInspectionLimitBytes) {
    report.errors.push_back(
        fmt::format("Skipped {}: shortcut exceeds {}-byte inspection limit", shown, kInspectionLimitBytes));
  } else {
    ++report.inspected_items;
    report.findings.push_back({"persistence.startup_shortcut", "review", "low", shown, stem_text(name),
                               "Ярлык находится в папке автозапуска Windows. Его цель не запускалась; проверьте "
                               "издателя и назначение вручную."});
  }
}

// The file goes through the no-follow reader and is refused unless it is valid UTF-8; only then is
// it counted and its extracted commands run through the heuristics.
void audit_command_file(const files::Folder& folder, const std::string& name, const std::filesystem::path& path,
                        const std::string& shown, PersistenceAuditReport& report) {
  auto bytes = detail::read_entry_no_follow(folder, name);
  if (!bytes) {
    report.errors.push_back(fmt::format("Skipped {}: {}", shown, bytes.error()));
    return;
  }
  if (auto bad = platform::utf8::validate(*bytes)) {
    report.errors.push_back(fmt::format("Skipped {}: not valid UTF-8 text: {}", shown, bad->message()));
    return;
  }
  ++report.inspected_items;
  const std::vector<std::string> values = persistence_values(path, *bytes);
  std::string label = stem_text(name);
  // The label is the first extracted value that contains a dot, else the file stem. For values
  // {"cmd", "/c", "run.exe"} in start.cmd the label is run.exe; with no dotted value it stays
  // start.
  for (const auto& value : values) {
    if (value.find('.') != std::string::npos) {
      label = value;
      break;
    }
  }
  detail::append_findings(report, findings_for_source(shown, label, values));
}

void audit_folder(const std::filesystem::path& folder, PersistenceAuditReport& report) {
  // The folder was named by the user: a link to it, or above it, is followed once here, and
  // every entry is then reached from the resolved folder without links.
  auto resolved = platform::paths::canonicalize(folder);
  // A folder that cannot be resolved is passed over without an error line; it is still listed
  // among the scanned locations.
  if (!resolved) return;
  const std::string shown_folder = path_to_utf8_lossy(folder);
  auto listing = files::list_folder(*resolved);
  if (!listing) {
    report.errors.push_back(fmt::format("Unable to list {}: {}", shown_folder, detail::describe(listing.error())));
    return;
  }
  // The listing only supplies names; each entry is then checked and read through this opened
  // folder, not by its path.
  auto opened = files::Folder::open(*resolved);
  if (!opened) {
    report.errors.push_back(fmt::format("Unable to list {}: {}", shown_folder, detail::describe(opened.error())));
    return;
  }
  for (const auto& entry : *listing) {
    const auto extension = common::text::path_extension(entry.name);
    // Entries with no extension, or with an extension that is not valid UTF-8, are neither
    // inspected nor reported.
    if (!extension || !platform::utf8::is_valid(*extension)) continue;
    // Paths shown in the report are built from the folder as the caller gave it, not from the
    // resolved one.
    const std::filesystem::path path = folder / entry.name;
    if (common::ascii::equal_ignoring_case(*extension, "lnk")) {
      audit_shortcut(*opened, entry.name, path_to_utf8_lossy(path), report);
    } else if (std::find(std::begin(kCommandFileExtensions), std::end(kCommandFileExtensions), *extension) !=
               std::end(kCommandFileExtensions)) {
      audit_command_file(*opened, entry.name, path, path_to_utf8_lossy(path), report);
    }
  }
}

}  // namespace

PersistenceAuditReport PersistenceAuditor::audit_paths(std::span<const std::filesystem::path> folders) {
  PersistenceAuditReport report;
  // Every folder is listed as scanned before any is audited, so one that fails to resolve or list
  // still appears in the report.
  for (const auto& folder : folders) report.scanned_locations.push_back(path_to_utf8_lossy(folder));
  for (const auto& folder : folders) audit_folder(folder, report);
  report.complete();
  return report;
}

TextResult<std::string> read_regular_bytes_no_follow(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // A path with no last name (such as one ending in a separator), or one ending in . or .., names
  // no file of its own and is refused before any lookup.
  if (name.empty() || name == "." || name == "..") return std::unexpected("not a regular file");
  // The folders above the file may be links (only the file's own name is never followed):
  // they are resolved once, and the file is then reached from the opened folder.
  auto parent = platform::paths::canonicalize(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  // A bare file name is resolved against the current folder; if the parent cannot be resolved or
  // opened, the system's description is returned.
  if (!parent) return std::unexpected(detail::describe(parent.error()));
  auto folder = files::Folder::open(*parent);
  if (!folder) return std::unexpected(detail::describe(folder.error()));
  return detail::read_entry_no_follow(*folder, name.native());
}

}  // namespace kelvanor::audit::persistence
