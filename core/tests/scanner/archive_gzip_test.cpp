// Gzip payload inspection: the payload as one virtual member, multi-member streams, limits
// and damaged streams.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.hpp"
#include "scanner/archive.hpp"
#include "scanner/archive_test_support.hpp"

namespace kelvanor::scanner::filescanner {
namespace {

using archive_test::as_bytes;
using archive_test::gzip;
using archive_test::kMarker;
using archive_test::kMiB;
using archive_test::StubDetector;

// Every test scans under /s/p.gz, so the payload's virtual name is always /s/p.gz!gzip-payload.
Result<ArchiveScanOutcome> scan_gzip(const std::string& content, StubDetector& detector) {
  return scan_gzip_payload("/s/p.gz", as_bytes(content), detector.callback());
}

// The decompressed script reaches the detector once, under the name with the !gzip-payload suffix;
// its digest proves the bytes are unchanged, and the hit becomes a threat on that name.
TEST(GzipInspection, PayloadIsOneVirtualMember) {
  const std::string script = "#!/bin/sh\necho " + std::string(kMarker) + "\n";
  StubDetector detector;
  const auto r = scan_gzip(gzip(script), detector);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->entries_inspected, 1u);
  EXPECT_EQ(r->non_regular_entries_skipped, 0u);
  ASSERT_EQ(detector.calls.size(), 1u);
  EXPECT_EQ(detector.calls[0].name, "/s/p.gz!gzip-payload");
  EXPECT_EQ(detector.calls[0].sha256, common::digest::sha256_hex(script));
  ASSERT_EQ(r->threats.size(), 1u);
  EXPECT_EQ(r->threats[0].file_path, "/s/p.gz!gzip-payload");
}

TEST(GzipInspection, MembersAreConcatenated) {
  const std::string first = "first part, ";
  const std::string second = "second part with the marker " + std::string(kMarker);
  StubDetector detector;
  // An empty member between two others adds nothing: the single call's digest is that of first +
  // second, so members are joined in order.
  const auto r = scan_gzip(gzip(first) + gzip("") + gzip(second), detector);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(detector.calls.size(), 1u);
  EXPECT_EQ(detector.calls[0].sha256, common::digest::sha256_hex(first + second));
  EXPECT_EQ(r->threats.size(), 1u);
}

TEST(GzipInspection, EmptyPayloadCountsWithoutDetection) {
  StubDetector detector;
  const auto r = scan_gzip(gzip(""), detector);
  ASSERT_TRUE(r) << r.error().display();
  // An empty payload still counts as one inspected entry with none skipped and no threats, and the
  // detector is never called.
  EXPECT_EQ(*r, (ArchiveScanOutcome{{}, 1, 0}));
  EXPECT_TRUE(detector.calls.empty());
}

// 16 MiB of stored zeros passes, since its ratio is near 1 and its size equals the limit. One byte
// more fails on size even though at level 9 its ratio would also fail, which shows that size is
// tested first. 100000 zeros at level 9 stay under the size limit but fail on ratio.
TEST(GzipInspection, SizeThenRatioLimits) {
  const std::string size_text = "GZIP payload exceeds the 16777216-byte safety limit in /s/p.gz";
  const std::string ratio_text = "GZIP payload exceeds the 200:1 compression-ratio safety limit in /s/p.gz";
  const struct {
    uint64_t payload;
    int level;  // 0 stores the bytes: a ratio of about 1
    std::string refusal;
  } cases[] = {
      {16 * kMiB, 0, ""},
      {16 * kMiB + 1, 9, size_text},  // the size is tested first
      {100'000, 9, ratio_text},       // zeros shrink about 1000 times
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload << " at level " << c.level);
    StubDetector detector;
    const auto r = scan_gzip(gzip(std::string(c.payload, '\0'), c.level), detector);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      // The detector sees all 16777216 bytes, so a payload of exactly the limit is accepted in
      // full.
      EXPECT_EQ(detector.calls.at(0).size, c.payload);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.refusal);
      EXPECT_TRUE(detector.calls.empty());
    }
  }
}

TEST(GzipInspection, NestedPayloadIsNotExpanded) {
  StubDetector detector;
  // The payload starts with a zip local-file signature, so it is refused as a nested archive
  // instead of being handed to the detector.
  const auto r = scan_gzip(gzip(std::string("PK\x03\x04 inner zip", 14)), detector);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Nested archive is not expanded; scan is incomplete for /s/p.gz!gzip-payload");
  EXPECT_TRUE(detector.calls.empty());
}

TEST(GzipInspection, DamagedStreamsAreReadFailures) {
  const std::string good = gzip("some payload text that is long enough to matter");
  std::string bad_crc = good;
  // Flips one bit in the first byte of the 8-byte gzip trailer, which holds the CRC-32, so the
  // data still inflates but its check fails.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  // Bytes after a valid member are read as the header of another member, which is why that case
  // reports a header-check error.
  const struct {
    std::string label;
    std::string content;
    std::string text;
  } cases[] = {
      {"empty", "", "unexpected end of gzip stream"},
      {"truncated", good.substr(0, good.size() - 5), "unexpected end of gzip stream"},
      {"bad CRC", bad_crc, "corrupt gzip stream: incorrect data check"},
      {"garbage after a member", good + "garbage", "corrupt gzip stream: incorrect header check"},
      {"not gzip", "plain text", "corrupt gzip stream: incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StubDetector detector;
    const auto r = scan_gzip(c.content, detector);
    ASSERT_FALSE(r);
    // Each kind of damage comes back as an Io error whose inner message comes from the
    // decompressor; the detector is never called, so no partial payload is scanned.
    ASSERT_EQ(r.error().kind(), KelvanorError::Kind::Io);
    EXPECT_EQ(r.error().io_error()->display(), c.text);
    EXPECT_TRUE(detector.calls.empty());
  }
}

TEST(GzipInspection, DetectorErrorsPassThrough) {
  StubDetector detector;
  // The stub fails only for this name, and the scan returns the detector's message unchanged as
  // its own error.
  detector.fail_on = "/s/p.gz!gzip-payload";
  const auto r = scan_gzip(gzip("payload"), detector);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "detector refused /s/p.gz!gzip-payload");
}

}  // namespace
}  // namespace kelvanor::scanner::filescanner
