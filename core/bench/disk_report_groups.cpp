// Reads an analysis report for scripts/bench-disk.sh:
//   bench_disk_report_groups REPORT
// Prints "candidates N" and then each duplicate group as one line of its paths (the kept copy
// and its duplicates), sorted and joined by tabs, the lines sorted.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s REPORT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
  if (report.is_discarded() || !report.is_object()) {
    std::fprintf(stderr, "%s is not a JSON report\n", argv[1]);
    return 1;
  }
  std::vector<std::string> lines;
  for (const auto& group : report.value("duplicate_groups", nlohmann::json::array())) {
    std::vector<std::string> paths{group.at("canonical_path").get<std::string>()};
    for (const auto& path : group.at("duplicate_paths")) paths.push_back(path.get<std::string>());
    std::ranges::sort(paths);
    std::string line;
    for (const auto& path : paths) line += (line.empty() ? "" : "\t") + path;
    lines.push_back(std::move(line));
  }
  std::ranges::sort(lines);
  std::printf("candidates %zu\n", report.value("candidates", nlohmann::json::array()).size());
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}
