// Loading the packaged baseline: a generated manifest of 100,000 and of 1,000,000 hash
// signatures, each with its provenance record, read, validated and indexed into a fresh
// store (target for a million: 1.8 s, 108 MB peak for the whole process); and digest lookups
// in stores of different sizes, which must not grow with the store.
//
// Counters: items_per_second is signatures loaded (or lookups) per second;
// peak_bytes_per_signature is the growth of the peak resident set during one load, divided
// by the number of signatures (the manifest text, the parsed manifest and the store).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <map>
#include <string>

#include "common/digest.hpp"
#include "platform/time.hpp"
#include "signatures/database.hpp"
#include "signatures/loader.hpp"
#include "signatures/provenance.hpp"
#include "signatures/provenance_json.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::common::types::SignatureEntry;
using kelvanor::signatures::database::SignatureDatabase;
namespace ptime = kelvanor::platform::time;

constexpr int64_t kDay = 86400;

std::string from_now(int64_t seconds) { return ptime::format_rfc3339(*ptime::add_seconds(ptime::now(), seconds)); }

SignatureEntry make_entry(size_t i) {
  SignatureEntry e;
  e.id = fmt::format("KELV.BENCH.{:06}", i);
  e.name = fmt::format("Bench.Trojan.{}", i);
  e.category = kelvanor::common::types::ThreatCategory::Trojan;
  e.severity = kelvanor::common::types::Severity::High;
  const std::string content = fmt::format("sample {}", i);
  e.hash = kelvanor::common::digest::sha256_hex(content);
  e.md5 = kelvanor::common::digest::md5_hex(content);
  e.version = 1;
  return e;
}

// Writes the manifest of `count` entries once per process and returns its folder.
const fs::path& manifest_folder(size_t count) {
  static std::map<size_t, fs::path> folders;
  if (const auto it = folders.find(count); it != folders.end()) return it->second;
  return folders[count] = [count] {
    const fs::path dir = fs::temp_directory_path() / fmt::format("kelvanor-bench-{}", ::getpid()) / std::to_string(count);
    fs::create_directories(dir);
    const std::string generated = from_now(-kDay), retrieved = from_now(-30 * kDay), verified = from_now(-kDay),
                      expires = from_now(365 * kDay);
    std::string text = fmt::format(
        "{{\"schema_version\":\"2.0\",\"package_role\":\"bundled_baseline\",\"package_version\":1,"
        "\"generated_at\":\"{}\",\"expires_at\":\"{}\",\"signatures\":[",
        generated, expires);
    std::string provenance;
    for (size_t i = 0; i < count; ++i) {
      const auto e = make_entry(i);
      if (i) {
        text += ',';
        provenance += ',';
      }
      text += fmt::format(
          "{{\"id\":\"{}\",\"name\":\"{}\",\"category\":\"Trojan\",\"severity\":\"High\",\"hash\":\"{}\","
          "\"md5\":\"{}\",\"yara_rule\":null,\"pattern\":null,\"file_size_min\":null,\"file_size_max\":null,"
          "\"version\":1,\"added_at\":{{\"secs_since_epoch\":1796083200,\"nanos_since_epoch\":0}}}}",
          e.id, e.name, *e.hash, *e.md5);
      provenance += fmt::format(
          "{{\"signature_id\":\"{}\",\"content_sha256\":\"{}\",\"source_provider\":\"Bench corpus\","
          "\"source_reference\":\"https://intel.example.org/samples/{}\",\"retrieved_at\":\"{}\","
          "\"license_id\":\"CC0-1.0\",\"redistribution_policy\":\"redistributable\",\"first_seen_at\":null,"
          "\"last_verified_at\":\"{}\",\"expires_at\":\"{}\",\"confidence_percent\":90,"
          "\"target_platforms\":[\"windows\",\"linux\"],\"author\":\"Bench\",\"reviewer\":\"Bench\","
          "\"validation_corpus_version\":\"bench-1\",\"false_positive_exceptions\":[]}}",
          e.id, *kelvanor::signatures::provenance::content_sha256(e), e.id, retrieved, verified, expires);
    }
    text += "],\"provenance\":[" + provenance + "]}";
    std::ofstream(dir / "known_malware.json", std::ios::binary) << text;
    return dir;
  }();
}

// Resident-set figures of this process from /proc/self/status, in bytes.
uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

// Resets the recorded peak resident set to the current one (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_LoadManifest(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const fs::path& folder = manifest_folder(count);
  double peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<SignatureDatabase>("bench-signatures");
    const uint64_t before = status_bytes("VmRSS:");
    reset_peak();
    state.ResumeTiming();
    kelvanor::signatures::loader::LoadStats stats;
    auto loaded = kelvanor::signatures::loader::SignatureLoader::load_from_dir(*db, folder, {}, &stats);
    // The store is torn down outside the measured time: at start-up it lives on.
    state.PauseTiming();
    state.counters["one_pass"] = stats.one_pass ? 1 : 0;
    state.counters["record_readers"] = stats.record_readers;
    if (!loaded || *loaded != count) {
      state.SkipWithError(loaded ? "wrong count" : loaded.error().display().c_str());
      return;
    }
    peak_growth = std::max(peak_growth, static_cast<double>(status_bytes("VmHWM:") - before));
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.counters["peak_bytes_per_signature"] = peak_growth / static_cast<double>(count);
  // The fixed target for a million signatures is 1.8 s and 108 MB for the whole process;
  // the growth here leaves out what the process holds before loading.
  state.counters["peak_growth_MB"] = peak_growth / 1e6;
  state.counters["manifest_bytes_per_signature"] =
      static_cast<double>(fs::file_size(folder / "known_malware.json")) / static_cast<double>(count);
}
BENCHMARK(BM_LoadManifest)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The phases of one load, each on its own: reading the JSON text into the manifest record,
// the manifest and provenance rules, the entry checks.
void BM_ParseManifest(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::ifstream in(manifest_folder(count) / "known_malware.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) benchmark::DoNotOptimize(kelvanor::signatures::provenance::read_manifest(text));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ParseManifest)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ValidateManifest(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::ifstream in(manifest_folder(count) / "known_malware.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto manifest = kelvanor::signatures::provenance::read_manifest(text);
  const auto now = ptime::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(manifest->validate(now));
    benchmark::DoNotOptimize(SignatureDatabase::validate_entries(manifest->signatures));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ValidateManifest)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Indexing alone: entries added to a fresh store, without reading or validating a manifest.
void BM_AddEntries(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<SignatureEntry> entries;
  for (size_t i = 0; i < count; ++i) entries.push_back(make_entry(i));
  for (auto _ : state) {
    SignatureDatabase db("bench-signatures");
    for (const auto& e : entries) benchmark::DoNotOptimize(db.add(e));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_AddEntries)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_Lookup(benchmark::State& state, bool md5) {
  const auto count = static_cast<size_t>(state.range(0));
  SignatureDatabase db("bench-signatures");
  std::vector<std::string> keys;
  for (size_t i = 0; i < count; ++i) {
    auto e = make_entry(i);
    keys.push_back(md5 ? *e.md5 : *e.hash);
    (void)db.add(std::move(e));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto found = md5 ? db.lookup_md5(keys[i % count]) : db.lookup_hash(keys[i % count]);
    benchmark::DoNotOptimize(found);
    i += 7919;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Lookup, sha256, false)->Arg(1'000)->Arg(100'000)->Arg(1'000'000);
BENCHMARK_CAPTURE(BM_Lookup, md5, true)->Arg(1'000)->Arg(100'000)->Arg(1'000'000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(fs::temp_directory_path() / fmt::format("kelvanor-bench-{}", ::getpid()), ec);
  return 0;
}
