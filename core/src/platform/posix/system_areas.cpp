#include "platform/system_areas.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace kelvanor::platform::system_areas {

namespace {

constexpr std::array<std::string_view, 19> kAreas = {
    "/usr",     "/etc",       "/boot",      "/bin",     "/sbin",      "/lib*",     "/opt",
    "/snap",    "/proc",      "/sys",       "/dev",     "/run",       "/var/lib",  "/var/cache",
    "/var/log", "/var/spool", "/var/mail",  "/var/backups", "/var/opt",
};

// Folders inside an area that are no part of it.
constexpr std::array<std::string_view, 1> kExempt = {"/dev/shm"};

// The components of a path after lexical normalisation: "" and "." dropped, ".." taking back
// the component before it (never past the root).
std::vector<std::string_view> normalized_components(std::string_view path) {
  std::vector<std::string_view> names;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  return names;
}

// Whether the path's components continue the folder, an absolute path text of plain names in
// which a name ending in "*" stands for every name it begins.
bool within(std::span<const std::string_view> path, std::string_view folder) {
  size_t i = 0;
  size_t at = 1;
  while (at < folder.size()) {
    size_t end = folder.find('/', at);
    if (end == std::string_view::npos) end = folder.size();
    std::string_view name = folder.substr(at, end - at);
    at = end + 1;
    if (i >= path.size()) return false;
    if (name.ends_with('*')) {
      name.remove_suffix(1);
      if (!path[i].starts_with(name)) return false;
    } else if (path[i] != name) {
      return false;
    }
    ++i;
  }
  return true;
}

// The components of a path that needs no normalisation (no "", "." or ".." component), as far
// as the areas reach (two names); false for any other path.
bool plain_leading_components(std::string_view path, std::array<std::string_view, 2>& leading, size_t& count) {
  count = 0;
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    if (name.empty()) {
      if (end == path.size()) break;  // one final "/"
      return false;
    }
    if (name == "." || name == "..") return false;
    if (count < leading.size()) leading[count++] = name;
    at = end + 1;
  }
  return true;
}

}  // namespace

std::span<const std::string_view> protected_areas() { return kAreas; }

bool is_inside(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // Most paths are plain: their first two names decide, with nothing allocated.
  std::array<std::string_view, 2> leading;
  size_t count = 0;
  std::vector<std::string_view> normalized;
  std::span<const std::string_view> names(leading.data(), 0);
  if (plain_leading_components(path, leading, count)) {
    names = std::span<const std::string_view>(leading.data(), count);
  } else {
    normalized = normalized_components(path);
    names = normalized;
  }
  if (std::ranges::any_of(kExempt, [&](std::string_view folder) { return within(names, folder); })) return false;
  return std::ranges::any_of(kAreas, [&](std::string_view area) { return within(names, area); });
}

}  // namespace kelvanor::platform::system_areas
