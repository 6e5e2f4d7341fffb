// Runs one disk analysis of a folder and prints how long its phases took, for
// scripts/bench-disk.sh:
//   bench_disk_analysis quick|standard|full DIR [GROUPS_FILE]
// Prints "total_seconds S", "walk_seconds S", "duplicates_seconds S" (0 when the depth has no
// duplicate search), the counts of files and groups, and writes each duplicate group as one
// line of tab-separated paths (sorted) into GROUPS_FILE when given.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "disk_analyzer/analyzer.hpp"

namespace dm = kelvanor::disk_analyzer::models;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s quick|standard|full DIR [GROUPS_FILE]\n", argv[0]);
    return 2;
  }
  const auto depth = dm::parse_analysis_depth(argv[1]);
  if (!depth) {
    std::fprintf(stderr, "unknown depth: %s\n", argv[1]);
    return 2;
  }
  dm::AnalysisConfig config;
  config.depth = *depth;
  config.paths = {argv[2]};
  config.progress_interval_entries = 10'000;
  // The benchmark times the work, not the budgets.
  config.resource_budget = {0, 0, 0};
  auto analyzer = kelvanor::disk_analyzer::DiskAnalyzer::create(config);
  if (!analyzer) {
    std::fprintf(stderr, "%s\n", analyzer.error().display().c_str());
    return 1;
  }

  const auto start = Clock::now();
  Clock::time_point duplicates_start{};
  Clock::time_point duplicates_end{};
  auto report = analyzer->analyze_with_checkpoint(nullptr, [&](const dm::ProgressEvent& e) {
    if (e.phase == dm::AnalysisPhase::Duplicates) duplicates_start = Clock::now();
    if (e.phase == dm::AnalysisPhase::Finalizing) duplicates_end = Clock::now();
  });
  const auto end = Clock::now();
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().display().c_str());
    return 1;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const bool searched = duplicates_start != Clock::time_point{};
  std::printf("total_seconds %.3f\n", seconds(end - start));
  std::printf("walk_seconds %.3f\n", seconds((searched ? duplicates_start : duplicates_end) - start));
  std::printf("duplicates_seconds %.3f\n", searched ? seconds(duplicates_end - duplicates_start) : 0.0);
  std::printf("files %llu\n", static_cast<unsigned long long>(report->stats.files_scanned));
  std::printf("groups %zu\n", report->duplicate_groups.size());
  std::printf("hashed_bytes %llu\n", static_cast<unsigned long long>(report->stats.duplicate_hash_bytes_read));
  std::printf("issues %zu\n", report->issues.size());

  if (argc > 3) {
    std::vector<std::string> lines;
    for (const auto& group : report->duplicate_groups) {
      std::vector<std::string> paths = group.duplicate_paths;
      paths.push_back(group.canonical_path);
      std::sort(paths.begin(), paths.end());
      std::string line;
      for (const auto& path : paths) line += (line.empty() ? "" : "\t") + path;
      lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::ofstream out(argv[3]);
    for (const auto& line : lines) out << line << '\n';
  }
  return 0;
}
