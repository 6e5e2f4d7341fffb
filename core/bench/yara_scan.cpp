// Throughput of YaraMatcher::scan_file over 64 MiB of real binary data (the largest shared
// library of the system, repeated or cut to size) with 100 rules that mix plain, nocase, wide
// and fullword literals, hex strings with wildcards and regular expressions. Most rules do not
// match, as in real use; a few match often.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "rules/yara.hpp"

namespace {

namespace fs = std::filesystem;
namespace y = kelvanor::scanner::yara;

// 64 << 20 is 67,108,864 bytes (64 MiB), the fixed length of the scanned buffer.
constexpr size_t kBufferSize = 64u << 20;

// Returns the largest regular file whose name contains ".so" anywhere, so versioned names such as
// libc.so.6 count; symbolic links are skipped, a tie keeps the first file found, and an empty path
// comes back when nothing qualifies.
fs::path largest_shared_library() {
  fs::path best;
  uintmax_t best_size = 0;
  std::error_code ec;
  for (const auto& dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    // The error_code overloads keep an unreadable or missing folder from throwing; an error ends
    // that folder's loop, and clearing it afterwards lets the next folder still be searched.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
      if (entry.path().filename().string().find(".so") == std::string::npos) continue;
      const uintmax_t size = entry.file_size(ec);
      if (!ec && size > best_size) best_size = size, best = entry.path();
    }
    ec.clear();
  }
  return best;
}

const std::vector<uint8_t>& sample_buffer() {
  // Built once per process on first use and shared by all three benchmarks; a missing library
  // gives an empty path, the read yields nothing, and the empty buffer makes each benchmark skip.
  static const std::vector<uint8_t> buffer = [] {
    const fs::path library = largest_shared_library();
    std::ifstream in(library, std::ios::binary);
    std::vector<uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.empty()) return std::vector<uint8_t>();
    std::vector<uint8_t> out;
    out.reserve(kBufferSize);
    // Repeats the library until the buffer is full, cutting the last copy short: a 24 MiB library
    // gives copies of 24, 24 and 16 MiB.
    while (out.size() < kBufferSize) {
      const size_t take = std::min(content.size(), kBufferSize - out.size());
      out.insert(out.end(), content.begin(), content.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
  }();
  return buffer;
}

// Each byte becomes two upper-case hex digits and a space, so a count of 3 yields nine characters
// such as "0A FF 3C ".
std::string hex_bytes(std::mt19937& rng, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += fmt::format("{:02X} ", rng() & 0xFF);
  return out;
}

enum class Mix { All, LiteralsAndHex, Regexes };

// 100 rules of the given mix (for the partial mixes, only the rules of those kinds).
std::string rule_text(Mix mix) {
  // A fixed seed makes the generated hex strings, and so the whole rule text, the same on every
  // run.
  std::mt19937 rng(7);
  std::string text;
  // n numbers the rules r0, r1, ... in the order add is called, so every rule name is unique
  // within one text.
  int n = 0;
  const bool literals = mix != Mix::Regexes;
  const bool regexes = mix != Mix::LiteralsAndHex;
  const auto add = [&](const std::string& strings, const std::string& condition) {
    text += fmt::format("rule r{} {{\n  strings:\n{}  condition:\n    {}\n}}\n", n++, strings, condition);
  };
  // This branch adds 74 rules: 12 + 8 + 8 + 6 + 30 + 6 non-matching literal and hex rules plus 4
  // that match. With the 20 regex rules and the 6 combined rules, the full mix reaches 100.
  if (literals) {
    for (int i = 0; i < 12; ++i) add(fmt::format("    $a = \"TrojanDownloader.Agent{}\"\n", i), "$a");
    for (int i = 0; i < 8; ++i) add(fmt::format("    $a = \"powershell -enc {}\" nocase\n", i), "$a");
    for (int i = 0; i < 8; ++i) add(fmt::format("    $a = \"Invoke-Mimikatz{}\" wide\n", i), "$a");
    for (int i = 0; i < 6; ++i) add(fmt::format("    $a = \"keylogger{}\" fullword nocase\n", i), "$a");
    for (int i = 0; i < 30; ++i) {
      // A fixed head with wildcards in the middle, as in packer and shellcode signatures.
      add(fmt::format("    $a = {{ {}?? ?? {}?? {}}}\n", hex_bytes(rng, 4), hex_bytes(rng, 2), hex_bytes(rng, 3)),
          "$a");
    }
    for (int i = 0; i < 6; ++i) add(fmt::format("    $a = {{ E8 ?? ?? ?? ?? {}}}\n", hex_bytes(rng, 3)), "$a");
    // Rules that do match, some of them often.
    add("    $a = \"GLIBC_2.\"\n", "#$a > 2");
    add("    $a = { 7F 45 4C 46 ?? ?? 01 }\n", "$a");
    add("    $a = \"llvm\" nocase fullword\n    $b = \"std\" wide\n", "any of them");
    add("    $a = { 48 89 E5 }\n", "$a");
  }
  // This branch adds 20 rules, which are the whole of the Regexes mix.
  if (regexes) {
    for (int i = 0; i < 8; ++i) add(fmt::format("    $a = /evil{}[0-9]{{4}}\\\\.(com|net)/\n", i), "$a");
    for (int i = 0; i < 6; ++i) add(fmt::format("    $a = /https?:\\/\\/[a-z0-9]+\\\\.onion\\/{}/ nocase\n", i), "$a");
    for (int i = 0; i < 4; ++i) add(fmt::format("    $a = /cmd\\\\.exe \\/c [a-z]+{}/\n", i), "$a");
    add("    $a = /GLIBC_2\\\\.[0-9]+/\n", "$a");
    add("    $a = /[A-Za-z0-9+\\/]{64,}={0,2}/\n", "$a");
  }
  // Combinations of strings under one condition.
  if (literals && regexes) {
    for (int i = 0; i < 6; ++i) {
      add(fmt::format(
              "    $a = \"DropperStage{}\"\n    $b = {{ 6A 40 68 00 30 00 00 {}}}\n    $c = /stage{}_[a-f0-9]{{8}}/\n",
              i, hex_bytes(rng, 2), i),
          "2 of them");
    }
  }
  return text;
}

void scan(benchmark::State& state, Mix mix) {
  const std::vector<uint8_t>& buffer = sample_buffer();
  if (buffer.empty()) {
    state.SkipWithError("no shared library found to read");
    return;
  }
  y::YaraMatcher matcher;
  // A rule text the matcher rejects skips the benchmark, reporting the matcher's own error
  // message.
  if (auto added = matcher.add_rules_from_string(rule_text(mix)); !added) {
    state.SkipWithError(added.error().c_str());
    return;
  }
  // This first scan runs outside the timed loop, and it also leaves a count in matched should the
  // loop run zero iterations.
  size_t matched = matcher.scan_file(buffer).size();  // builds the search structures
  for (auto _ : state) {
    auto found = matcher.scan_file(buffer);
    matched = found.size();
    benchmark::DoNotOptimize(found);
  }
  // Iterations times the buffer length lets the library report throughput; for example, 10
  // iterations count as 640 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
  state.counters["rules"] = static_cast<double>(matcher.rules().size());
  state.counters["rules_matched"] = static_cast<double>(matched);
}

void BM_ScanMixedRules(benchmark::State& state) { scan(state, Mix::All); }
void BM_ScanLiteralAndHexRules(benchmark::State& state) { scan(state, Mix::LiteralsAndHex); }
void BM_ScanRegexRules(benchmark::State& state) { scan(state, Mix::Regexes); }

// Times are reported in milliseconds of wall-clock time rather than the main thread's CPU time.
BENCHMARK(BM_ScanMixedRules)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanLiteralAndHexRules)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanRegexRules)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
