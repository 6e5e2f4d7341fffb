#include "platform/processes.hpp"

#include <algorithm>

#include "platform/files.hpp"

namespace kelvanor::platform::processes {

std::optional<uint32_t> parse_process_folder_name(std::string_view name) {
  if (name.empty() || name.size() > 10 || (name.size() > 1 && name.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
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
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::vector<uint32_t>> list_process_ids() { return list_process_ids_in("/proc"); }

}  // namespace kelvanor::platform::processes
