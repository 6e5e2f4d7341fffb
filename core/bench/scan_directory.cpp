// A directory scan of about 1 GB of real system files with every regular file selected,
// against the floor of what any scan must do: read every file and compute its SHA-256
// (OpenSSL, in this process), on all cores and on one core. The store holds no MD5
// signature, so the scan computes no MD5 either. On one core the target is at most 1.5
// times the floor. The tree is KELVANOR_BENCH_TREE when set, else
// /usr/lib or the folder in it whose regular files add up closest to 1 GB, or, when none of
// those lies between 0.5 and 2 GB, the closest among /usr/share and its folders too. Both sides
// run once before timing, so they work from the page cache and the process has its memory
// mapped. The store holds the built-in entry and 10,000 hash signatures.
//
// Reported per iteration: scan_ms (the iteration's time), floor_ms and their ratio.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <oneapi/tbb/task_arena.h>

#include "common/digest.hpp"
#include "scanner/filescanner.hpp"
#include "signatures/database.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::common::digest::Algorithm;
using kelvanor::common::digest::Hasher;
using kelvanor::common::types::KelvanorConfig;
using kelvanor::common::types::SignatureEntry;
using kelvanor::scanner::filescanner::Scanner;
using kelvanor::signatures::database::SignatureDatabase;

constexpr double kTargetBytes = 1e9;

struct Tree {
  fs::path root;
  std::vector<fs::path> files;  // the regular files a walk that follows no link reaches
  uint64_t bytes = 0;
};

Tree list_tree(const fs::path& root) {
  Tree tree{root, {}, 0};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    tree.files.push_back(it->path());
    tree.bytes += it->file_size(ec);
  }
  return tree;
}

// Regular-file sizes of `top` and of each folder directly in it, in one walk.
std::map<fs::path, uint64_t> folder_sizes(const fs::path& top) {
  std::map<fs::path, uint64_t> sizes;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const uint64_t size = it->file_size(ec);
    const fs::path relative = it->path().lexically_relative(top);
    sizes[top] += size;
    if (std::distance(relative.begin(), relative.end()) > 1) sizes[top / *relative.begin()] += size;
  }
  return sizes;
}

// The folder closest to 1 GB, and how far it is (the absolute log of the ratio).
std::pair<fs::path, double> closest(const std::map<fs::path, uint64_t>& sizes) {
  fs::path best;
  double best_distance = INFINITY;
  for (const auto& [folder, size] : sizes) {
    if (size == 0) continue;
    const double distance = std::fabs(std::log(static_cast<double>(size) / kTargetBytes));
    if (distance < best_distance) {
      best_distance = distance;
      best = folder;
    }
  }
  return {best, best_distance};
}

fs::path choose_root() {
  if (const char* named = std::getenv("KELVANOR_BENCH_TREE"); named != nullptr && *named != '\0') return named;
  auto sizes = folder_sizes("/usr/lib");
  if (auto [folder, distance] = closest(sizes); distance <= std::log(2.0)) return folder;
  sizes.merge(folder_sizes("/usr/share"));
  return closest(sizes).first;
}

const Tree& tree() {
  static const Tree t = list_tree(choose_root());
  return t;
}

// Reads every file and digests it with SHA-256 on `threads` threads (0: one per core).
void digest_floor(const Tree& t, unsigned threads = 0) {
  std::atomic<size_t> next{0};
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      std::vector<uint8_t> chunk(1 << 20);
      for (size_t i = next++; i < t.files.size(); i = next++) {
        const int fd = ::open(t.files[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        Hasher sha(Algorithm::Sha256);
        ssize_t n = 0;
        while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) {
          sha.update(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)));
        }
        ::close(fd);
        benchmark::DoNotOptimize(sha.finish());
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

std::shared_ptr<SignatureDatabase> store_with_hashes() {
  auto db = SignatureDatabase::create("bench-store");
  (void)db->load_defaults();
  db->reserve(10'000);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10'000; ++i) {
    std::vector<uint8_t> digest(32);
    for (auto& b : digest) b = static_cast<uint8_t>(rng());
    SignatureEntry e;
    e.id = fmt::format("BENCH.HASH.{}", i);
    e.name = "Bench.Hash";
    e.category = kelvanor::common::types::ThreatCategory::Trojan;
    e.severity = kelvanor::common::types::Severity::High;
    e.hash = kelvanor::common::digest::hex_encode(digest);
    e.version = 1;
    e.added_at = kelvanor::common::types::SystemTime::unix_epoch();
    (void)db->add(std::move(e));
  }
  return db;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// threads: 0 for every core, 1 for one core (the scan then runs in an arena of one thread).
void BM_ScanTreeAgainstDigestFloor(benchmark::State& state) {
  const Tree& t = tree();
  if (t.files.empty()) {
    state.SkipWithError("no tree to scan");
    return;
  }
  const auto threads = static_cast<unsigned>(state.range(0));
  const auto scanner = Scanner::create(store_with_hashes(), KelvanorConfig{});
  oneapi::tbb::task_arena arena(threads == 0 ? oneapi::tbb::task_arena::automatic : static_cast<int>(threads));
  const auto scan = [&] {
    kelvanor::scanner::filescanner::DirectoryScanReport report;
    arena.execute([&] { report = scanner->scan_directory_with_depth(t.root, true); });
    return report;
  };
  digest_floor(t, threads);  // warm-up: every file in the page cache
  benchmark::DoNotOptimize(scan());

  double floor_total = 0;
  double scan_total = 0;
  size_t results = 0;
  size_t errors = 0;
  for (auto _ : state) {
    const auto floor_start = std::chrono::steady_clock::now();
    digest_floor(t, threads);
    const double floor_seconds = seconds_since(floor_start);

    const auto scan_start = std::chrono::steady_clock::now();
    const auto report = scan();
    const double scan_seconds = seconds_since(scan_start);
    state.SetIterationTime(scan_seconds);

    floor_total += floor_seconds;
    scan_total += scan_seconds;
    results = report.results.size();
    errors = report.errors.size();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_total / iterations * 1e3;
  state.counters["scan_ms"] = scan_total / iterations * 1e3;
  state.counters["ratio"] = scan_total / floor_total;
  if (threads == 1) state.counters["target_ratio"] = 1.5;
  state.counters["files"] = static_cast<double>(t.files.size());
  state.counters["results"] = static_cast<double>(results);
  state.counters["errors"] = static_cast<double>(errors);
  state.counters["MB"] = static_cast<double>(t.bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(t.bytes * state.iterations()));
  state.SetLabel(t.root.string() + (threads == 1 ? ", one core" : ", every core"));
}

BENCHMARK(BM_ScanTreeAgainstDigestFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
