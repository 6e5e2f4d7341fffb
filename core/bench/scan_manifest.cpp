// Writes a packaged baseline manifest of N SHA-256 signatures, each with its provenance
// record, into a folder, for timing start-up and scans at a realistic signature count:
//   bench_scan_manifest FOLDER [COUNT]
// The text is compact and written as it is generated, so a million entries (about 700 MB)
// take seconds and little memory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "platform/time.hpp"
#include "signatures/provenance.hpp"

namespace {

namespace ptime = kelvanor::platform::time;
using kelvanor::common::types::SignatureEntry;

// Returns the time `seconds` from now, with negative values in the past, as RFC 3339 text.
std::string from_now(int64_t seconds) { return ptime::format_rfc3339(*ptime::add_seconds(ptime::now(), seconds)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [COUNT]\n", argv[0]);
    return 2;
  }
  // COUNT is read as decimal and defaults to 10,000. Text that is not a number reads as 0, which
  // writes empty arrays.
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  std::filesystem::create_directories(argv[1]);
  // The file is always named known_malware.json. Opening it with "wb" replaces an existing one.
  const std::string path = (std::filesystem::path(argv[1]) / "known_malware.json").string();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    return 1;
  }
  constexpr int64_t kDay = 86400;
  // Generation and last verification are one day ago, retrieval thirty days ago, and expiry a year
  // ahead, all relative to the moment of writing.
  const std::string generated = from_now(-kDay), retrieved = from_now(-30 * kDay), verified = from_now(-kDay),
                    expires = from_now(365 * kDay);
  fmt::print(out,
             "{{\"schema_version\":\"2.0\",\"package_role\":\"bundled_baseline\",\"package_version\":1,"
             "\"generated_at\":\"{}\",\"expires_at\":\"{}\",\"signatures\":[",
             generated, expires);
  // Each entry is rebuilt from its index for the second array instead of being kept. Memory
  // therefore stays flat for any count, and both arrays agree because the entry depends only on i.
  const auto entry_of = [](size_t i) {
    SignatureEntry e;
    // The id is zero-padded to seven digits, for example KELV.BENCH.0000042.
    e.id = fmt::format("KELV.BENCH.{:07}", i);
    e.name = fmt::format("Bench.Trojan.{}", i);
    e.category = kelvanor::common::types::ThreatCategory::Trojan;
    e.severity = kelvanor::common::types::Severity::High;
    e.hash = kelvanor::common::digest::sha256_hex(fmt::format("bench sample {}", i));
    e.version = 1;
    return e;
  };
  for (size_t i = 0; i < count; ++i) {
    const auto e = entry_of(i);
    // The comma goes before every entry except the first, so the array needs no trailing fix-up.
    fmt::print(out,
               "{}{{\"id\":\"{}\",\"name\":\"{}\",\"category\":\"Trojan\",\"severity\":\"High\",\"hash\":\"{}\","
               "\"md5\":null,\"yara_rule\":null,\"pattern\":null,\"file_size_min\":null,\"file_size_max\":null,"
               "\"version\":1,\"added_at\":{{\"secs_since_epoch\":1796083200,\"nanos_since_epoch\":0}}}}",
               i ? "," : "", e.id, e.name, *e.hash);
  }
  std::fputs("],\"provenance\":[", out);
  for (size_t i = 0; i < count; ++i) {
    const auto e = entry_of(i);
    // Each provenance record names its signature by id and carries the content digest computed
    // from that same rebuilt entry.
    fmt::print(out,
               "{}{{\"signature_id\":\"{}\",\"content_sha256\":\"{}\",\"source_provider\":\"Bench corpus\","
               "\"source_reference\":\"https://intel.example.org/samples/{}\",\"retrieved_at\":\"{}\","
               "\"license_id\":\"CC0-1.0\",\"redistribution_policy\":\"redistributable\",\"first_seen_at\":null,"
               "\"last_verified_at\":\"{}\",\"expires_at\":\"{}\",\"confidence_percent\":90,"
               "\"target_platforms\":[\"windows\",\"linux\"],\"author\":\"Bench\",\"reviewer\":\"Bench\","
               "\"validation_corpus_version\":\"bench-1\",\"false_positive_exceptions\":[]}}",
               i ? "," : "", e.id, *kelvanor::signatures::provenance::content_sha256(e), e.id, retrieved, verified,
               expires);
  }
  std::fputs("]}", out);
  // Buffered output can fail only when it is flushed, so a write error may surface here rather
  // than in fmt::print.
  if (std::fclose(out) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  return 0;
}
