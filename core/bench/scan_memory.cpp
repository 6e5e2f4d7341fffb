// Memory of the scan road on inputs of hostile shape: a script of millions of short words
// through the heuristics, rules that match at every byte, and a tree thousands of folders deep
// through the walker and the directory scan. Every allocation of the process is counted; the
// counters report the peak of heap bytes above what was in use before the measured call.
//
// Targets: heuristics and rule matching below twice the input size plus a constant, and the
// walk linear in depth (well below 200 MB at 5,000 levels).
//
//   bench_scan_memory --benchmark_filter=Heuristics/80     the 80 MiB script
//   bench_scan_memory --benchmark_filter=Walk              5,000 and 10,000 levels

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/types.hpp"
#include "heuristics/analyzer.hpp"
#include "platform/walk.hpp"
#include "scanner/filescanner.hpp"
#include "rules/yara.hpp"
#include "signatures/database.hpp"
#include "support/counted_heap.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::bench::PeakScope;
using kelvanor::heuristics::analyzer::HeuristicAnalyzer;
using kelvanor::scanner::yara::YaraMatcher;

constexpr size_t kMiB = 1024 * 1024;

void report(benchmark::State& state, int64_t peak, size_t input) {
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  if (input > 0) state.counters["peak_per_input_byte"] = static_cast<double>(peak) / static_cast<double>(input);
}

// A PowerShell script of two-letter words: the shape that once cost a list entry per word.
void BM_HeuristicsShortWords(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * kMiB;
  std::string script;
  script.reserve(size);
  while (script.size() + 3 <= size) script += "ab ";
  const auto analyzer = HeuristicAnalyzer::from_sensitivity(3).value();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(script.data()), script.size());
  int64_t peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto threats = analyzer.analyze_file("words.ps1", bytes, std::string(64, '0'));
    benchmark::DoNotOptimize(threats);
    peak = scope.peak_above_base();
  }
  report(state, peak, script.size());
}
BENCHMARK(BM_HeuristicsShortWords)->Arg(16)->Arg(80)->Unit(benchmark::kMillisecond)->Iterations(1);

// Rules whose one string matches at every byte of the buffer.
void BM_RuleMatchEveryByte(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * kMiB;
  const int rules = static_cast<int>(state.range(1));
  const std::string buffer(size, 'a');
  YaraMatcher matcher;
  for (int r = 0; r < rules; ++r) {
    const std::string text = "rule every_" + std::to_string(r) + " { strings: $a = " +
                             (r % 3 == 0 ? std::string("/a/ nocase") : r % 3 == 1 ? "\"a\" nocase" : "{ 61 }") +
                             " condition: $a }";
    if (!matcher.add_rules_from_string(text)) state.SkipWithError("rule text refused");
  }
  int64_t peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto matches = matcher.scan_file(buffer);
    benchmark::DoNotOptimize(matches);
    peak = scope.peak_above_base();
  }
  report(state, peak, buffer.size());
}
BENCHMARK(BM_RuleMatchEveryByte)
    ->Args({50, 1})
    ->Args({50, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A chain of `depth` folders named like "level-00042", made relative to the open parent so
// that depths beyond the path length limit can be built.
fs::path deep_chain(const fs::path& base, int depth) {
  fs::remove_all(base);
  fs::create_directories(base);
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    char name[32];
    std::snprintf(name, sizeof name, "level-%05d", level);
    ::mkdirat(fd, name, 0755);
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
  return base;
}

void remove_chain(const fs::path& base) {
  // Bottom-up with relative names; std::filesystem would build the long paths.
  std::string command = "rm -rf '" + base.string() + "'";
  if (std::system(command.c_str()) != 0) fs::remove_all(base);
}

void BM_WalkDeepTree(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const fs::path base = fs::temp_directory_path() / ("kelvanor-bench-deep-" + std::to_string(::getpid()));
  deep_chain(base, depth);
  int64_t peak = 0;
  size_t entries = 0;
  for (auto _ : state) {
    PeakScope scope;
    kelvanor::platform::walk::Walker walker(base);
    entries = 0;
    while (auto entry = walker.next()) ++entries;
    peak = scope.peak_above_base();
  }
  remove_chain(base);
  report(state, peak, 0);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_WalkDeepTree)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same tree through the scan command's directory scan, pipeline included.
void BM_DirectoryScanDeepTree(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const fs::path base = fs::temp_directory_path() / ("kelvanor-bench-deepscan-" + std::to_string(::getpid()));
  deep_chain(base, depth);
  auto db = kelvanor::signatures::database::SignatureDatabase::create(base.string() + "-signatures");
  const kelvanor::scanner::filescanner::Scanner scanner(db, kelvanor::common::types::KelvanorConfig::default_config());
  int64_t peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto report_of_walk = scanner.scan_directory_with_depth(base, true);
    benchmark::DoNotOptimize(report_of_walk);
    peak = scope.peak_above_base();
  }
  remove_chain(base);
  report(state, peak, 0);
}
BENCHMARK(BM_DirectoryScanDeepTree)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
