// The audit of Task Scheduler definition files: the task folder is walked without links,
// within a depth and a file count, and each definition is read from its opened folder, never
// registered with, run by or changed in the Task Scheduler.
#include <algorithm>

#include <fmt/format.h>

#include "audit/persistence.hpp"
#include "audit/persistence_detail.hpp"
#include "base/ascii.hpp"
#include "base/text.hpp"
#include "platform/file_attributes.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"
#include "platform/walk.hpp"

namespace kelvanor::audit::persistence {
namespace {

namespace files = platform::files;
namespace walk = platform::walk;
using platform::utf8::path_to_utf8_lossy;

// Strict UTF-16 after the byte-order mark: an unpaired surrogate is refused, never replaced.
TextResult<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
  // Names the byte order in every error message of this decoder.
  const char* label = little_endian ? "UTF-16LE" : "UTF-16BE";
  // Each UTF-16 unit takes two bytes, so an odd count leaves a dangling byte; it is refused before
  // any decoding.
  if (bytes.size() % 2 != 0) return std::unexpected(fmt::format("invalid odd-length {} task XML", label));
  // Joins two bytes into one 16-bit unit in the chosen byte order: bytes 0x41 0x00 give 0x0041 in
  // little-endian and 0x4100 in big-endian.
  auto unit_at = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  std::string out;
  // Two input bytes never make more than three UTF-8 bytes, so 1.5 times the input is enough for
  // any result.
  out.reserve(bytes.size() + bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = unit_at(i);
    // A low surrogate can only follow a high one, so one found here has nothing before it to pair
    // with.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::unexpected(fmt::format("invalid {}: unpaired surrogate found: {:x}", label, static_cast<uint32_t>(unit)));
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate in the last unit has no partner; 0 then fails the range test below.
      const char32_t low = i + 2 < bytes.size() ? unit_at(i + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF) {
        return std::unexpected(
            fmt::format("invalid {}: unpaired surrogate found: {:x}", label, static_cast<uint32_t>(unit)));
      }
      // Worked example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      platform::utf8::append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      // Steps over the low unit already used; the loop's own step then moves to the next pair.
      i += 2;
      continue;
    }
    platform::utf8::append_code_point(out, unit);
  }
  return out;
}

// Scanning resumes just past the inserted text, so a replacement is never matched again in the
// same pass.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// The base is the resolved root the walk ran under; the root is the path as given, and it names
// the file in messages.
void inspect_task(const std::filesystem::path& base, const std::filesystem::path& root,
                  const std::filesystem::path& file, PersistenceAuditReport& report) {
  // Walk entries lie under the resolved base, so the relative part is taken against it and then
  // shown under the given root.
  const std::filesystem::path relative = file.lexically_relative(base);
  const std::string shown = path_to_utf8_lossy(root / relative);

  // The resolved root holds no link, so the definition's folder is reached without any: a
  // folder swapped for a link since the walk listed it is refused here.
  auto folder = files::Folder::open(file.parent_path());
  if (!folder) {
    report.errors.push_back(fmt::format("Skipped Scheduled Task {}: {}", shown, detail::describe(folder.error())));
    return;
  }
  // The file is read by name inside the opened folder, so a link put in its place is not followed.
  auto bytes = detail::read_entry_no_follow(*folder, file.filename().native());
  // A read failure and a decoding failure both end as one text error and take the same skip path
  // below.
  auto text = bytes ? decode_scheduled_task_xml(*bytes) : TextResult<std::string>(std::unexpected(bytes.error()));
  if (!text) {
    report.errors.push_back(fmt::format("Skipped Scheduled Task {}: {}", shown, text.error()));
    return;
  }
  // Counted once decoded, whether or not it names any command.
  ++report.inspected_items;

  const std::string label = path_to_utf8_lossy(relative);
  // Command values come first and Arguments values after them, so the order of the combined list
  // is fixed.
  std::vector<std::string> values = extract_xml_values(*text, "Command");
  for (auto& argument : extract_xml_values(*text, "Arguments")) values.push_back(std::move(argument));
  // A task with neither element yields no findings at all, not even the third-party one.
  if (values.empty()) return;

  std::string address = label;
  std::replace(address.begin(), address.end(), '\\', '/');
  const std::string source = "task://" + address;

  // The prefix test ignores case, so "MICROSOFT/Windows/..." is also treated as a system task.
  if (!common::ascii::to_lower(address).starts_with("microsoft/windows/")) {
    report.findings.push_back({"persistence.scheduled_task_entry", "review", "low", source, label,
                               "Сторонняя задача Windows запускается по расписанию. Kelvanor прочитал XML, но не "
                               "запускал и не изменял задачу."});
  }
  // All commands and arguments are joined and checked together for a target that users can write
  // to.
  if (auto finding = user_writable_target_finding(UserWritableTarget::ScheduledTask, detail::join_values(values),
                                                  source, label)) {
    report.findings.push_back(std::move(*finding));
  }
  const auto hidden = extract_xml_values(*text, "Hidden");
  // One Hidden element equal to "true" in any case is enough for the finding.
  if (std::any_of(hidden.begin(), hidden.end(),
                  [](const std::string& h) { return common::ascii::equal_ignoring_case(h, "true"); })) {
    report.findings.push_back({"persistence.scheduled_task_hidden", "review", "low", source, label,
                               "Задача помечена как скрытая. Это допустимо для системных задач, но требует проверки "
                               "вместе с издателем и командой."});
  }
  // The command heuristics then run over each value separately.
  detail::append_findings(report, findings_for_source(source, label, values));
}

// Turns the errno of a failed walk entry into the platform's wording.
std::string describe_errno(int code) { return common::error::IoError::from_errno(code).display(); }

}  // namespace

// A byte-order mark picks UTF-16 (FF FE little-endian, FE FF big-endian); any other text must be
// valid UTF-8 and is returned byte for byte, a UTF-8 byte-order mark included.
TextResult<std::string> decode_scheduled_task_xml(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return decode_utf16(bytes.substr(2), true);
  if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return decode_utf16(bytes.substr(2), false);
  if (auto bad = platform::utf8::validate(bytes)) {
    return std::unexpected(fmt::format("invalid task XML encoding: {}", bad->message()));
  }
  return std::string(bytes);
}

// The path is read without following a final link and then decoded like any other definition.
TextResult<std::string> read_scheduled_task_xml(const std::filesystem::path& path) {
  auto bytes = read_regular_bytes_no_follow(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_scheduled_task_xml(*bytes);
}

// Returns the text of every element with that name, in document order, with the five predefined
// entities decoded.
std::vector<std::string> extract_xml_values(std::string_view text, std::string_view name) {
  std::vector<std::string> values;
  for (std::string_view raw : detail::element_texts(text, name)) {
    // Each reference is replaced once over the whole value, "&amp;" last, so "&amp;lt;"
    // becomes "&lt;" and not "<".
    std::string value(raw);
    value = replace_all(std::move(value), "&quot;", "\"");
    value = replace_all(std::move(value), "&apos;", "'");
    value = replace_all(std::move(value), "&lt;", "<");
    value = replace_all(std::move(value), "&gt;", ">");
    value = replace_all(std::move(value), "&amp;", "&");
    values.push_back(std::move(value));
  }
  return values;
}

void audit_scheduled_task_directory(const std::filesystem::path& root, PersistenceAuditReport& report,
                                    const ScheduledTaskLimits& limits) {
  const std::string shown_root = path_to_utf8_lossy(root);
  // The report is complete only when it holds no error line at all, including lines added before
  // this audit ran.
  auto finish = [&] { report.is_complete = report.errors.empty(); };

  // The root's own attributes are read without following it, so a root that is itself a link can
  // be detected.
  auto seen = platform::file_attributes::read_no_follow(root);
  if (!seen) {
    report.errors.push_back(
        fmt::format("Unable to inspect Scheduled Task root {}: {}", shown_root, detail::describe(seen.error())));
    return finish();
  }
  // A root that is a link or junction is refused outright, not resolved.
  if (!seen->is_directory() || seen->is_reparse_point()) {
    report.errors.push_back(fmt::format("Scheduled Task root is not a safe regular directory: {}", shown_root));
    return finish();
  }
  // The Windows folder named by the environment may lie behind links; they are resolved
  // once, and below the resolved root nothing is followed.
  auto base = platform::paths::canonicalize(root);
  if (!base) {
    report.errors.push_back(
        fmt::format("Unable to inspect Scheduled Task root {}: {}", shown_root, detail::describe(base.error())));
    return finish();
  }

  // Metadata is asked for so that each entry arrives with its kind and its link flags.
  walk::Walker walker(*base, walk::Options{.metadata = true});
  uint64_t files_read = 0;
  uint64_t skipped = 0;
  bool depth_reached = false;
  while (auto entry = walker.next()) {
    // An entry the walker could not read becomes one error line, and the walk goes on with the
    // next one.
    if (entry->kind == walk::EntryKind::Error) {
      report.errors.push_back(fmt::format("Unable to inspect a Scheduled Task entry: {}: {}",
                                          path_to_utf8_lossy(entry->path), describe_errno(entry->error)));
      continue;
    }
    const bool folder = entry->kind == walk::EntryKind::Directory;
    // Links and other reparse points, and entries whose own metadata cannot be read, are
    // dropped with whatever lies below them.
    if (entry->error != 0 || entry->kind == walk::EntryKind::Symlink || entry->followed_link) {
      ++skipped;
      // Only a folder has children to skip; a skipped file just drops out.
      if (folder) walker.skip_children();
      continue;
    }
    if (folder) {
      // A folder at the depth limit is kept, but nothing below it is listed, and one summary line
      // is written after the walk.
      if (entry->depth >= limits.max_depth) {
        depth_reached = true;
        walker.skip_children();
      }
      continue;
    }
    // Entries that are neither folders nor files are passed over without a count.
    if (entry->kind != walk::EntryKind::File) continue;
    // The limit is tested before reading, so with max_files of 100, exactly 100 files are
    // inspected and meeting a 101st file stops the walk.
    if (files_read >= limits.max_files) {
      report.errors.push_back(
          fmt::format("Scheduled Task audit stopped at the {}-file safety limit", limits.max_files));
      break;
    }
    ++files_read;
    inspect_task(*base, root, entry->path, report);
  }
  // The skipped entries are reported as one count, not one line each.
  if (skipped > 0) {
    report.errors.push_back(fmt::format("Skipped {} Scheduled Task reparse point(s) or unreadable path(s)", skipped));
  }
  if (depth_reached) {
    report.errors.push_back(
        fmt::format("Scheduled Task audit reached the configured depth limit of {}", limits.max_depth));
  }
  finish();
}

// SystemRoot is tried first and WINDIR second; the audit needs one of them to find the task
// folder.
void audit_scheduled_tasks(PersistenceAuditReport& report) {
  auto windows = platform::paths::environment_variable("SystemRoot");
  if (!windows) windows = platform::paths::environment_variable("WINDIR");
  if (!windows) {
    report.errors.push_back("Unable to resolve the Windows directory for Scheduled Tasks");
    report.is_complete = false;
    return;
  }
  const std::filesystem::path root = std::filesystem::path(*windows) / "System32" / "Tasks";
  // The location is recorded before the existence check, so it is listed even when there is no
  // folder.
  report.scanned_locations.push_back("tasks://" + path_to_utf8_lossy(root));
  // A task folder that cannot be reached adds no error line; the audit ends with only its location
  // recorded.
  if (!platform::files::stat_follow(root)) return;
  audit_scheduled_task_directory(root, report);
}

}  // namespace kelvanor::audit::persistence
