// Reading a whole analysis report file on the direct path (bounded input, then the strict
// reader straight from the text into the records) against nlohmann::json::parse of the same
// bytes.
//
// The report is generated once into a temporary file, streamed candidate by candidate so
// that generating it does not hold the records: KELVANOR_BENCH_REPORT_CANDIDATES candidates
// (default 1000000, about 300 MB). Counters:
// - document_MiB: size of the file;
// - peak_rss_MiB: peak resident memory of one read in a fresh child process, above the
//   child's resident memory before the read;
// - records_MiB: resident memory the records still hold once the read returned (the text is
//   released by then), measured in the same child;
// - peak_over_records: peak_rss_MiB / records_MiB; the aim is below 2.
// Throughput is the file size over the time of one read (bytes_per_second).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "disk_analyzer/models_json.hpp"

namespace {

namespace json = kelvanor::common::json;
namespace ji = kelvanor::common::json_input;
namespace dm = kelvanor::disk_analyzer::models;

struct Document {
  std::string path;
  uint64_t bytes = 0;
  uint64_t candidates = 0;
};

dm::DiskCandidate candidate(uint64_t i) {
  dm::DiskCandidate c;
  c.path = fmt::format("C:\\Temp\\s{:03}\\f{:07}.tmp", i % 997, i);
  c.category = static_cast<dm::DiskCategory>(i % 14);
  c.logical_bytes = i * 4099 % 1000003;
  c.allocated_bytes = (c.logical_bytes + 4095) / 4096 * 4096;
  c.modified_at_unix = 1'700'000'000 + i;
  c.age_days = i % 900;
  c.id = dm::candidate_id(c.path, c.logical_bytes, c.modified_at_unix);
  c.risk_score = static_cast<uint8_t>(i % 101);
  c.confidence_score = static_cast<uint8_t>(50 + i % 50);
  c.action_class = static_cast<dm::ActionClass>(i % 3);
  c.recommended = i % 2 == 0;
  if (i % 5 == 0) c.duplicate_group_id = fmt::format("{:032x}", i / 5);
  c.evidence = {{"temporary_old_file", fmt::format("Старше {} дней", 2 + i % 7)}};
  return c;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

const Document& document() {
  static const Document doc = [] {
    uint64_t count = 1'000'000;
    if (const char* env = std::getenv("KELVANOR_BENCH_REPORT_CANDIDATES")) count = std::strtoull(env, nullptr, 10);
    char name[] = "/tmp/kelvanor-bench-report-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    Document d;
    d.path = name;
    d.candidates = count;

    // Everything but the candidates comes from the writer; the candidates are spliced in.
    dm::AnalysisReport report;
    report.session_id = "3f1e2d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
    report.started_at = "2026-08-01T10:15:30+00:00";
    report.finished_at = "2026-08-01T10:45:30.125+00:00";
    report.status = dm::AnalysisStatus::Complete;
    report.config.paths = {"C:\\Users\\Пользователь"};
    report.stats.candidate_count = count;
    report.category_bytes = {{"cache", 1}, {"temporary", 2}};
    report.limitations = {"Анализ только для чтения."};
    const std::string frame = *json::to_compact(report);
    const size_t split = frame.find("\"candidates\":[]") + std::string_view("\"candidates\":[").size();
    write_all(fd, std::string_view(frame).substr(0, split));
    std::string chunk;
    for (uint64_t i = 0; i < count; ++i) {
      if (i) chunk.push_back(',');
      if (!json::append_compact(chunk, candidate(i))) std::abort();
      if (chunk.size() > (1u << 20)) {
        write_all(fd, chunk);
        chunk.clear();
      }
    }
    write_all(fd, chunk);
    write_all(fd, std::string_view(frame).substr(split));
    ::close(fd);
    d.bytes = std::filesystem::file_size(d.path);
    return d;
  }();
  // Registered after the document exists, so the removal runs before it is destroyed.
  static const bool cleanup = std::atexit([] { std::filesystem::remove(document().path); }) == 0;
  (void)cleanup;
  return doc;
}

uint64_t read_direct(const std::string& path) {
  auto report = ji::read_json_file<dm::AnalysisReport>(path, ji::kDiskAnalysisReport);
  if (!report) {
    std::fprintf(stderr, "direct read failed: %s\n", report.error().display().c_str());
    std::abort();
  }
  return report->candidates.size();
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t read_nlohmann(const std::string& path) {
  const std::string text = read_bytes(path);
  const auto tree = nlohmann::json::parse(text);
  return tree["candidates"].size();
}

uint64_t resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

struct Memory {
  double peak_mib = 0;
  double retained_mib = 0;
};

// One read in a fresh child: its peak above the starting point and what the result still
// holds after the read returned (the result is kept alive until then).
template <class Read>
Memory child_memory(Read read) {
  (void)document();  // generated once, in this process, before the child starts
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const uint64_t before = resident_kib("VmRSS:");
    uint64_t after = 0;
    read(document().path, after);
    const uint64_t peak = resident_kib("VmHWM:");
    const Memory m{static_cast<double>(peak - before) / 1024.0, static_cast<double>(after - before) / 1024.0};
    write_all(pipe_fds[1], std::string_view(reinterpret_cast<const char*>(&m), sizeof m));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Memory m;
  if (::read(pipe_fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
}

void set_counters(benchmark::State& state, const Memory& m) {
  const Document& doc = document();
  state.counters["document_MiB"] = static_cast<double>(doc.bytes) / (1 << 20);
  state.counters["peak_rss_MiB"] = m.peak_mib;
  state.counters["records_MiB"] = m.retained_mib;
  if (m.retained_mib > 0) state.counters["peak_over_records"] = m.peak_mib / m.retained_mib;
}

void BM_ReportDirectRead(benchmark::State& state) {
  const Document& doc = document();
  set_counters(state, child_memory([](const std::string& path, uint64_t& after) {
    auto report = ji::read_json_file<dm::AnalysisReport>(path, ji::kDiskAnalysisReport);
    after = resident_kib("VmRSS:");
    if (!report) std::abort();
  }));
  uint64_t candidates = 0;
  for (auto _ : state) candidates = read_direct(doc.path);
  if (candidates != doc.candidates) state.SkipWithError("candidate count mismatch");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.bytes));
}

void BM_NlohmannParse(benchmark::State& state) {
  const Document& doc = document();
  set_counters(state, child_memory([](const std::string& path, uint64_t& after) {
    const std::string text = read_bytes(path);
    const auto tree = nlohmann::json::parse(text);
    after = resident_kib("VmRSS:");
    benchmark::DoNotOptimize(tree.size());
  }));
  uint64_t candidates = 0;
  for (auto _ : state) candidates = read_nlohmann(doc.path);
  if (candidates != doc.candidates) state.SkipWithError("candidate count mismatch");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.bytes));
}

BENCHMARK(BM_ReportDirectRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
