// Damaged and hostile archives: many mutations of valid ZIP, TAR, TAR.GZ and gzip files go
// through the inspection, which must answer with a result or an error and never read out of
// bounds (the sanitizers watch), hang or run past its limits.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scanner/archive.hpp"
#include "scanner/archive_test_support.hpp"

namespace kelvanor::scanner::filescanner {
namespace {

using archive_test::as_bytes;
using archive_test::build_tar;
using archive_test::build_zip;
using archive_test::gzip;
using archive_test::kMarker;
using archive_test::StubDetector;

std::string mutate(std::string bytes, std::mt19937& rng) {
  if (bytes.empty()) return bytes;
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  switch (pick(4)) {
    case 0:  // a few bytes set at random
      for (size_t n = 1 + pick(4); n > 0; --n) bytes[pick(bytes.size())] = static_cast<char>(pick(256));
      break;
    case 1:  // cut short
      bytes.resize(pick(bytes.size()));
      break;
    case 2: {  // a field set to all ones, the favourite value of size and count fields
      const size_t at = pick(bytes.size());
      for (size_t i = at; i < std::min(bytes.size(), at + 4); ++i) bytes[i] = '\xFF';
      break;
    }
    default: {  // a block repeated, as if a header were duplicated
      const size_t at = pick(bytes.size());
      const size_t length = std::min<size_t>(1 + pick(64), bytes.size() - at);
      bytes.insert(pick(bytes.size()), bytes.substr(at, length));
      break;
    }
  }
  return bytes;
}

TEST(ArchiveRobustness, MutatedArchivesGiveAResultOrAnError) {
  const std::string script = "#!/bin/sh\necho " + std::string(kMarker) + "\n";
  const std::string tar = build_tar({{.name = "dir/", .type = '5'},
                                     {.name = "dir/run.sh", .data = script},
                                     {.name = "dir/link", .type = '2', .link = "run.sh"},
                                     {.name = "notes.txt", .data = std::string(700, 'n')}});
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"/m/x.zip", build_zip({{.name = "dir/"},
                              {.name = "dir/run.sh", .data = script, .deflate = true},
                              {.name = "notes.txt", .data = std::string(700, 'n') + "tail", .deflate = true},
                              {.name = "raw.bin", .data = "stored bytes"}})},
      {"/m/y.zip", build_zip({{.name = "a.txt", .data = script, .zip64 = true}}, {.zip64_end = true})},
      {"/m/x.tar", tar},
      {"/m/x.tgz", gzip(tar)},
      {"/m/x.gz", gzip(script) + gzip(" second member")},
  };
  std::mt19937 rng(20240611);
  for (const auto& [path, base] : bases) {
    SCOPED_TRACE(path);
    {
      StubDetector detector;
      const auto clean = inspect_archive(path, path, as_bytes(base), detector.callback());
      ASSERT_TRUE(clean && clean->has_value()) << (clean ? "" : clean.error().display());
      ASSERT_FALSE((*clean)->outcome.threats.empty());
    }
    for (int round = 0; round < 400; ++round) {
      const std::string damaged = mutate(base, rng);
      StubDetector detector;
      const auto r = inspect_archive(path, path, as_bytes(damaged), detector.callback());
      if (!r || !r->has_value()) continue;
      const auto& outcome = (*r)->outcome;
      EXPECT_LE(outcome.entries_inspected + outcome.non_regular_entries_skipped, kArchiveMaxEntries);
      EXPECT_LE(detector.calls.size(), outcome.entries_inspected);
      for (const auto& call : detector.calls) {
        EXPECT_TRUE(call.name.starts_with(path + "!")) << call.name;
        EXPECT_LE(call.size, kArchiveMaxEntryBytes);
      }
    }
  }
}

}  // namespace
}  // namespace kelvanor::scanner::filescanner
