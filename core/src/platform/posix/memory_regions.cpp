/*
 * Reads a process's memory map text from `<root>/<pid>/maps` and turns each line into a Region
 * holding its start and end addresses, permissions, and either a path or a bracketed label.
 * `parse_maps` splits the text into lines and hands each to `parse_line`, which checks every fixed
 * field. A single malformed line fails the whole parse, and the error names that line's number.
 * `system_region_source` hands out one shared source that every caller reuses.
 */
#include "platform/memory_regions.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace kelvanor::platform::memory_regions {
namespace {

// The next field of a line: the text up to the next space, the spaces after it skipped.
std::string_view next_field(std::string_view& line) {
  const auto end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  // With no space left, the whole remainder is the field and the line becomes empty, so repeated
  // calls past the end return empty fields.
  line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  const auto next = line.find_first_not_of(' ');
  line = next == std::string_view::npos ? std::string_view{} : line.substr(next);
  return field;
}

bool parse_hex(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  // The whole text must be consumed, so "12g" fails; a value wider than 64 bits fails through the
  // error code.
  return error == std::errc{} && end == text.data() + text.size();
}

bool valid_permissions(std::string_view p) {
  return p.size() == 4 && (p[0] == 'r' || p[0] == '-') && (p[1] == 'w' || p[1] == '-') &&
         (p[2] == 'x' || p[2] == '-') && (p[3] == 'p' || p[3] == 's');
}

std::optional<Region> parse_line(std::string_view line) {
  std::string_view rest = line;
  const std::string_view range = next_field(rest);
  const std::string_view permissions = next_field(rest);
  const std::string_view offset = next_field(rest);
  const std::string_view device = next_field(rest);
  const std::string_view inode = next_field(rest);
  const auto dash = range.find('-');
  Region region;
  uint64_t unused = 0;
  // An empty range such as "1000-1000" passes, since only end below start is refused.
  if (dash == std::string_view::npos || !parse_hex(range.substr(0, dash), region.start) ||
      !parse_hex(range.substr(dash + 1), region.end) || region.end < region.start ||
      !valid_permissions(permissions) || !parse_hex(offset, unused) || device.find(':') == std::string_view::npos ||
      inode.empty() || inode.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  region.permissions = std::string(permissions);
  // The rest of the line is the name, spaces included.
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
    region.label = std::string(rest);
  } else {
    region.path = std::string(rest);
  }
  return region;
}

}  // namespace

std::string Region::address_range() const { return fmt::format("{:x}-{:x}", start, end); }

TextResult<std::vector<Region>> parse_maps(std::string_view text) {
  std::vector<Region> regions;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A trailing newline leaves the text empty, so it adds no extra line; a blank line in the
    // middle still fails.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto region = parse_line(line);
    // Lines are numbered from 1.
    if (!region) return std::unexpected(fmt::format("memory region line {} is not in the kernel's form", number));
    regions.push_back(std::move(*region));
  }
  return regions;
}

Result<std::vector<Region>> ProcMapsSource::regions_of(uint32_t pid) const {
  const std::filesystem::path maps = root_ / std::to_string(pid) / "maps";
  auto text = files::read_regular_file(maps, kMaxMapsBytes);
  if (!text) return text.error().to_error(maps);
  auto regions = parse_maps(*text);
  if (!regions) {
    return KelvanorError::Io(common::error::IoError::custom(common::error::IoErrorKind::InvalidData,
                                                            fmt::format("{}: {}", maps.string(), regions.error())));
  }
  return std::move(*regions);
}

std::shared_ptr<const RegionSource> system_region_source() {
  // A function-local static is built once, even with concurrent first calls.
  static const auto source = std::make_shared<const ProcMapsSource>();
  return source;
}

}  // namespace kelvanor::platform::memory_regions
