// One file through the whole detection chain on one core: a clean 100 MiB file of real binary
// data (the system's shared libraries, read at run time, one after another) and a 4 KiB file,
// with the built-in store plus 10,000 hash signatures, 50 byte patterns and 20 rules. Clean
// files are the common case and the worst: every stage runs, the heuristic analyzer last.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/digest.hpp"
#include "scanner/filescanner.hpp"
#include "signatures/database.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::common::types::KelvanorConfig;
using kelvanor::common::types::SignatureEntry;
using kelvanor::scanner::filescanner::Scanner;
using kelvanor::signatures::database::SignatureDatabase;

// Sizes in bytes: 100 MiB is 104,857,600 and 4 KiB is 4,096. The large file can come out shorter
// if the system's libraries add up to less.
constexpr size_t kLargeFile = 100u << 20;
constexpr size_t kSmallFile = 4u << 10;

// Real binary data: the shared libraries of the system, concatenated until `size` bytes.
std::string library_bytes(size_t size) {
  std::string out;
  out.reserve(size);
  std::error_code ec;
  // The folders are tried in this order, and bytes are taken until `size` is reached. On a system
  // with only some of these folders, the missing ones add nothing.
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && out.size() < size; it.increment(ec)) {
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      // Any name that contains ".so" counts, so versioned names such as "libz.so.1" are included
      // along with plain ".so" files.
      if (it->path().filename().string().find(".so") == std::string::npos) continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Appends at most what is still missing. For example, with 99 MiB held and a 3 MiB library,
      // only its first 1 MiB is taken, and the loop condition then stops the walk.
      out.append(content, 0, std::min(content.size(), size - out.size()));
    }
    // Resets the error so that a missing or failing folder does not keep the next folder from
    // being walked.
    ec.clear();
  }
  return out;
}

SignatureEntry entry(const std::string& id) {
  SignatureEntry e;
  e.id = id;
  e.name = "Bench." + id;
  e.category = kelvanor::common::types::ThreatCategory::Trojan;
  e.severity = kelvanor::common::types::Severity::High;
  e.version = 1;
  e.added_at = kelvanor::common::types::SystemTime::unix_epoch();
  return e;
}

std::string random_word(std::mt19937_64& rng, size_t length) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::string word;
  for (size_t i = 0; i < length; ++i) word += kLetters[rng() % kLetters.size()];
  return word;
}

std::shared_ptr<SignatureDatabase> bench_store() {
  auto db = SignatureDatabase::create("bench-store");
  (void)db->load_defaults();
  // A fixed seed makes every run build the same hashes, patterns and rules.
  std::mt19937_64 rng(2024);
  db->reserve(10'080);
  for (int i = 0; i < 10'000; ++i) {
    std::vector<uint8_t> digest(32);
    for (auto& b : digest) b = static_cast<uint8_t>(rng());
    auto e = entry(fmt::format("BENCH.HASH.{}", i));
    e.hash = kelvanor::common::digest::hex_encode(digest);
    (void)db->add(std::move(e));
  }
  for (int i = 0; i < 50; ++i) {
    // Pattern lengths run from 8 to 16 bytes, since rng() % 9 gives 0 to 8.
    std::vector<uint8_t> pattern(8 + rng() % 9);
    for (auto& b : pattern) b = static_cast<uint8_t>(rng());
    auto e = entry(fmt::format("BENCH.PATTERN.{}", i));
    e.pattern = pattern;
    (void)db->add(std::move(e));
  }
  for (int i = 0; i < 20; ++i) {
    auto e = entry(fmt::format("BENCH.RULE.{}", i));
    std::string hex;
    // Twelve random bytes as upper-case hex pairs, each followed by a space, for the hex string
    // $c.
    for (int k = 0; k < 12; ++k) hex += fmt::format("{:02X} ", static_cast<unsigned>(rng() & 0xFF));
    // Doubled braces are literal braces in fmt. Each rule has a plain string, a case-insensitive
    // string and a hex string, and it fires on any one of them.
    e.yara_rule = fmt::format(
        "rule bench_rule_{} {{\n  strings:\n    $a = \"{}\"\n    $b = \"{}\" nocase\n    $c = {{ {}}}\n"
        "  condition:\n    any of them\n}}",
        i, random_word(rng, 12), random_word(rng, 10), hex);
    // A refused rule is reported on standard error, and the benchmark then runs with one rule
    // fewer.
    if (auto added = db->add(std::move(e)); !added) fmt::print(stderr, "rule refused: {}\n", added.error().display());
  }
  return db;
}

struct Fixture {
  fs::path dir;
  fs::path large;
  fs::path small;
  std::shared_ptr<Scanner> scanner;

  Fixture() {
    // The process id in the folder name keeps concurrent runs from writing each other's files.
    dir = fs::temp_directory_path() / fmt::format("kelvanor-bench-scan-file-{}", ::getpid());
    fs::create_directories(dir);
    const std::string data = library_bytes(kLargeFile);
    large = dir / "clean-large.bin";
    small = dir / "clean-small.bin";
    std::ofstream(large, std::ios::binary) << data;
    // The small file is 4 KiB from the middle of the large data. substr clamps if fewer bytes
    // remain.
    std::ofstream(small, std::ios::binary) << data.substr(data.size() / 2, kSmallFile);
    scanner = Scanner::create(bench_store(), KelvanorConfig{});
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // The fixture is built on the first call, so the reading, writing and store setup happen outside
  // any timed loop. Its destructor removes the folder when the program exits.
  static Fixture f;
  return f;
}

void scan(benchmark::State& state, const fs::path& path) {
  const Scanner& scanner = *fixture().scanner;
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto result = scanner.scan_file(path);
    // A failed scan or an infected verdict ends this benchmark with a message, so no figures are
    // reported for a run that did not scan a clean file.
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    if (result->is_infected) {
      state.SkipWithError("the clean file was reported infected");
      return;
    }
    // Throughput counts the size the scanner reports, not the size the fixture wrote.
    bytes += result->file_size;
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ScanClean100MiB(benchmark::State& state) { scan(state, fixture().large); }
void BM_ScanClean4KiB(benchmark::State& state) { scan(state, fixture().small); }

BENCHMARK(BM_ScanClean100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ScanClean4KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
