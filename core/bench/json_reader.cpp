// Direct (streamed, record by record) reading of a large report-shaped document against
// nlohmann::json::parse of the same bytes: throughput and peak resident memory.
//
// The document is generated once into a temporary file: an object whose "candidates" member
// is an array of small candidate records (texts, numbers, booleans, a nested evidence list).
// Size: KELVANOR_BENCH_JSON_MB (default 64). Peak memory of each reader is measured in a
// forked child that reads the file once (counter peak_rss_MiB).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json_codec.hpp"

namespace bench {

enum class Category { Cache, Temporary, Log, CrashReport, Trash, Download, LargeFile, Duplicate };
enum class ActionClass { AutoSafe, Review, AdvancedReview, Protected };

struct Evidence {
  std::string rule_id;
  std::string reason;
};

struct Candidate {
  std::string id;
  std::string path;
  Category category = Category::Cache;
  uint64_t logical_bytes = 0;
  uint64_t allocated_bytes = 0;
  std::optional<uint64_t> modified_at_unix;
  std::optional<uint64_t> age_days;
  uint8_t risk_score = 0;
  uint8_t confidence_score = 0;
  ActionClass action_class = ActionClass::Review;
  bool recommended = false;
  bool is_protected = false;
  std::optional<std::string> duplicate_group_id;
  std::vector<Evidence> evidence;
};

}  // namespace bench

namespace kelvanor::common::json {
template <>
struct Enum<bench::Category> {
  static constexpr std::string_view name = "DiskCategory";
  static constexpr std::array<std::string_view, 8> words = {"cache",      "temporary", "log",        "crash_report",
                                                            "trash",      "download",  "large_file", "duplicate"};
};
template <>
struct Enum<bench::ActionClass> {
  static constexpr std::string_view name = "ActionClass";
  static constexpr std::array<std::string_view, 4> words = {"auto_safe", "review", "advanced_review", "protected"};
};
template <>
struct Record<bench::Evidence> {
  using T = bench::Evidence;
  static constexpr std::string_view name = "CandidateEvidence";
  static constexpr auto fields = std::tuple{required("rule_id", &T::rule_id), required("reason", &T::reason)};
};
template <>
struct Record<bench::Candidate> {
  using T = bench::Candidate;
  static constexpr std::string_view name = "DiskCandidate";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("path", &T::path),
      required("category", &T::category),
      required("logical_bytes", &T::logical_bytes),
      required("allocated_bytes", &T::allocated_bytes),
      optional("modified_at_unix", &T::modified_at_unix),
      optional("age_days", &T::age_days),
      required("risk_score", &T::risk_score),
      required("confidence_score", &T::confidence_score),
      required("action_class", &T::action_class),
      required("recommended", &T::recommended),
      required("protected", &T::is_protected),
      optional("duplicate_group_id", &T::duplicate_group_id),
      required("evidence", &T::evidence)};
};
}  // namespace kelvanor::common::json

namespace {

namespace json = kelvanor::common::json;

struct Document {
  std::string path;
  uint64_t bytes = 0;
  uint64_t records = 0;
};

const Document& document() {
  static const Document doc = [] {
    uint64_t megabytes = 64;
    if (const char* env = std::getenv("KELVANOR_BENCH_JSON_MB")) megabytes = std::strtoull(env, nullptr, 10);
    // Target size in bytes: the default 64 becomes 64 << 20 = 67,108,864, and a value of 0 (or
    // text strtoull cannot read) is raised to 1 MiB.
    const uint64_t target = std::max<uint64_t>(megabytes, 1) << 20;
    char name[] = "/tmp/kelvanor-bench-json-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    Document d;
    d.path = name;
    std::atexit([] { std::filesystem::remove(document().path); });

    std::ofstream out(d.path, std::ios::binary);
    std::string head =
        R"({"schema_version":"1.5","session_id":"3f1e2d4c-5b6a-4978-8a9b-0c1d2e3f4a5b","engine_version":"0.1.0",)"
        R"("candidates":[)";
    out << head;
    uint64_t written = head.size();
    std::string record;
    const char* categories[] = {"cache", "temporary", "log", "download", "large_file", "duplicate"};
    const char* actions[] = {"auto_safe", "review", "advanced_review"};
    // Writing stops only once the target is reached, so the file exceeds it by up to one record
    // plus the closing text; d.records counts exactly the records written, which run later checks
    // each reader against.
    for (uint64_t i = 0; written < target; ++i) {
      // The product is 64-bit because i is uint64_t, then zero-padded to 16 hex digits; i = 0
      // gives sixteen zeros.
      const std::string id = fmt::format("{:016x}", i * 2654435761u);
      record.clear();
      // The leading {} adds a comma before every record after the first, and doubled braces are
      // literal braces. Example for i = 3: category "download", logical_bytes 12,297,
      // allocated_bytes (12,297 + 4,095) / 4096 * 4096 = 16,384, action "auto_safe", recommended
      // true.
      fmt::format_to(std::back_inserter(record),
                     R"({}{{"id":"{}","path":"{}","category":"{}","logical_bytes":{},"allocated_bytes":{},)"
                     R"("modified_at_unix":{},"age_days":{},"risk_score":{},"confidence_score":{},)"
                     R"("action_class":"{}","recommended":{},"protected":false,"duplicate_group_id":{},)"
                     R"("evidence":[{{"rule_id":"temp.old_file","reason":"старше {} дней"}}]}})",
                     i ? "," : "", id, "C:\\\\Temp\\\\f" + std::to_string(i) + ".tmp",
                     categories[i % 6], i * 4099 % 1000003, (i * 4099 % 1000003 + 4095) / 4096 * 4096,
                     1700000000 + i, i % 400, i % 101, 50 + i % 50, actions[i % 3], i % 2 ? "true" : "false",
                     i % 5 ? std::string("null") : fmt::format("\"dup-{}\"", i / 5), 2 + i % 7);
      out << record;
      written += record.size();
      ++d.records;
    }
    // Closes the candidates array, then adds a limitations member that read_direct passes over
    // with skip_value.
    out << R"(],"limitations":[]})";
    out.close();
    d.bytes = std::filesystem::file_size(d.path);
    return d;
  }();
  return doc;
}

// Reads the document record by record from the file; each record is dropped after use.
uint64_t read_direct(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  json::FdSource source(fd);
  json::TextReader r(source);
  uint64_t count = 0;
  uint64_t bytes = 0;
  std::string_view key;
  // Only the candidates member is decoded; every other top-level member is skipped, so the header
  // values are never stored.
  if (r.begin_object()) {
    while (r.next_key(key)) {
      if (key == "candidates") {
        if (!r.begin_array()) break;
        // One Candidate is reused for every element, so memory stays at one record however large
        // the array is.
        bench::Candidate c;
        while (r.next_element()) {
          if (!r.read(c)) break;
          ++count;
          // Summing a field and passing it to DoNotOptimize keeps the decoded records in use, so
          // the reads count.
          bytes += c.logical_bytes;
        }
      } else if (!r.skip_value()) {
        break;
      }
    }
  }
  // A failed record, array or finish aborts the whole process, so a decoding error can never show
  // up as a short count.
  if (r.failed() || !r.finish()) {
    std::fprintf(stderr, "direct read failed: %s\n", r.error().to_string().c_str());
    std::abort();
  }
  ::close(fd);
  benchmark::DoNotOptimize(bytes);
  return count;
}

// Reads the whole file into one string and then builds a full tree; the text and the tree are both
// alive at the peak.
uint64_t read_nlohmann(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto tree = nlohmann::json::parse(text);
  return tree["candidates"].size();
}

// Peak resident memory of one read, measured in a child process.
double child_peak_rss_mib(uint64_t (*read)(const std::string&)) {
  // The child inherits the already generated document through fork, so its call to document()
  // returns the existing static without writing a new file.
  const pid_t pid = ::fork();
  if (pid == 0) {
    read(document().path);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB; it is the child's whole peak, not
  // a difference from a starting point.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The memory sample runs in a child before the timed loop, so the parent's own allocations do not
// enter peak_rss_MiB.
void run(benchmark::State& state, uint64_t (*read)(const std::string&)) {
  const Document& doc = document();
  state.counters["peak_rss_MiB"] = child_peak_rss_mib(read);
  state.counters["document_MiB"] = static_cast<double>(doc.bytes) / (1 << 20);
  uint64_t records = 0;
  for (auto _ : state) records = read(doc.path);
  // A count different from the generated one marks the benchmark as failed instead of reporting
  // its timing.
  if (records != doc.records) state.SkipWithError("record count mismatch");
  state.counters["records"] = static_cast<double>(records);
  // Each iteration counts the full file size, so bytes_per_second is throughput over the whole
  // document.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.bytes));
}

void BM_DirectStreamRecords(benchmark::State& state) { run(state, read_direct); }
void BM_NlohmannParse(benchmark::State& state) { run(state, read_nlohmann); }

// MinTime(1.0) repeats the read until at least one second of iterations has gone by.
BENCHMARK(BM_DirectStreamRecords)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
