/*
 * Lists and reads processes from a /proc-style tree whose root is a parameter, with
 * list_process_ids and read_process fixing it at "/proc". Listing keeps only folders whose names
 * are canonical decimal ids and returns them sorted. Reading a process parses its "stat" line for
 * id, name and parent id, then fills the executable from its "exe" link.
 */
#include "platform/processes.hpp"

#include <climits>
#include <unistd.h>

#include <algorithm>

#include "platform/files.hpp"

namespace kelvanor::platform::processes {
namespace {

// A status line is a few hundred bytes; a longer file is not one.
constexpr uint64_t kMaxStatusBytes = 64 * 1024;

// Where a link leads, as the bytes it holds; nothing when it cannot be read.
std::optional<std::string> read_link(const std::filesystem::path& link) {
  // readlink writes no terminating NUL, so the returned length alone marks the end of the target.
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  // A length that fills the whole buffer may be a cut-off target, so it is treated as unreadable.
  if (length < 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(length));
  return target;
}

}  // namespace

std::optional<uint32_t> parse_process_folder_name(std::string_view name) {
  // UINT32_MAX has ten digits, so longer text cannot fit; a leading zero is refused except in "0",
  // so "007" fails and each id has one spelling.
  if (name.empty() || name.size() > 10 || (name.size() > 1 && name.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    // With at most ten digits the value stays below 10^10 and cannot overflow uint64_t.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still exceed the range: "4294967296" is refused here.
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Result<std::vector<uint32_t>> list_process_ids_in(const std::filesystem::path& root) {
  auto listing = files::list_folder(root);
  if (!listing) return listing.error();
  std::vector<uint32_t> ids;
  for (const auto& entry : *listing) {
    const auto id = parse_process_folder_name(entry.name);
    if (!id) continue;
    bool folder = entry.kind == files::FileKind::Directory;
    if (entry.kind == files::FileKind::Unknown) {
      // The listing gave no type: ask the entry itself, without following it. A process that
      // ended in between is simply not listed.
      const auto info = files::stat_no_follow(root / entry.name);
      folder = info && info->kind == files::FileKind::Directory;
    }
    if (folder) ids.push_back(*id);
  }
  // The folder listing promises no order, so ids are sorted for callers.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::vector<uint32_t>> list_process_ids() { return list_process_ids_in("/proc"); }

std::optional<ProcessEntry> parse_process_status(std::string_view line) {
  const auto open = line.find('(');
  // The name may itself hold ')', so the last one closes it: "12 (a) b) S 1" gives the name "a)
  // b".
  const auto close = line.rfind(')');
  // open == 0 means no id comes before the name.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || open == 0) {
    return std::nullopt;
  }
  std::string_view id = line.substr(0, open);
  while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
  const auto pid = parse_process_folder_name(id);
  if (!pid) return std::nullopt;
  // After the name: " S ppid ...".
  std::string_view rest = line.substr(close + 1);
  const auto fields = rest.find_first_not_of(' ');
  if (fields == std::string_view::npos) return std::nullopt;
  rest = rest.substr(fields);
  // Skips the one-letter state field to reach the parent id.
  const auto state_end = rest.find(' ');
  if (state_end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(state_end + 1);
  // The parent id ends at a space or a newline; with neither, npos makes substr take the rest of
  // the line.
  const auto ppid_end = rest.find_first_of(" \n");
  const std::string_view ppid_text = rest.substr(0, ppid_end);
  const auto ppid = parse_process_folder_name(ppid_text);
  if (!ppid) return std::nullopt;
  return ProcessEntry{*pid, *ppid, std::string(line.substr(open + 1, close - open - 1)), {}};
}

std::optional<ProcessEntry> read_process_in(const std::filesystem::path& root, uint32_t pid) {
  const std::filesystem::path folder = root / std::to_string(pid);
  auto status = files::read_regular_file(folder / "stat", kMaxStatusBytes);
  if (!status) return std::nullopt;
  auto entry = parse_process_status(*status);
  // The parsed id must match the folder read, so a stat line naming another process is refused.
  if (!entry || entry->pid != pid) return std::nullopt;
  // An unreadable link leaves the executable empty but still returns the entry.
  entry->executable = read_link(folder / "exe").value_or(std::string());
  return entry;
}

std::optional<ProcessEntry> read_process(uint32_t pid) { return read_process_in("/proc", pid); }

}  // namespace kelvanor::platform::processes
