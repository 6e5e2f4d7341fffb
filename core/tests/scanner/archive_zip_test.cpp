// ZIP inspection: members through the detector, counters, names, every limit and refusal,
// and bombs refused from the central directory before anything is inflated.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/digest.hpp"
#include "scanner/archive.hpp"
#include "scanner/archive_test_support.hpp"

namespace kelvanor::scanner::filescanner {
namespace {

using archive_test::as_bytes;
using archive_test::build_zip;
using archive_test::kMarker;
using archive_test::kMiB;
using archive_test::marked;
using archive_test::StubDetector;
using archive_test::ZipMember;

// Every detector name and every message in these tests starts with this path, then "!" and the
// member name for members.
constexpr std::string_view kPath = "/scan/in.zip";
// Scans the in-memory bytes with the stub's callback, so a test can then read from the same
// detector what it was handed.
Result<ArchiveScanOutcome> scan_zip(const std::string& zip, StubDetector& detector) {
  return scan_zip_entries(kPath, as_bytes(zip), detector.callback());
}

// Random-looking bytes that deflate cannot shrink.
std::string noise(size_t size, uint32_t seed = 1) {
  // Seeded, so each call with the same seed and size gives the same bytes.
  std::string out(size, '\0');
  for (auto& c : out) {
    // Linear congruential step on 32-bit unsigned arithmetic, which wraps modulo 2^32.
    seed = seed * 1664525u + 1013904223u;
    // Takes the top byte of the state, which varies more from step to step than the low bits.
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The directory member is skipped as non-regular, and the empty member is counted but never passed
// on. The detector sees the rest in the order they were built.
TEST(ZipInspection, MembersThroughDetectorInDirectoryOrder) {
  const std::string zip = build_zip({
      {.name = "docs/"},
      {.name = "docs/clean.txt", .data = "nothing to see", .deflate = true},
      {.name = "docs/empty.txt"},
      {.name = "bin/dropper.js", .data = marked("payload"), .deflate = true},
      {.name = "readme.md", .data = marked("stored")},
  });
  StubDetector detector;
  const auto r = scan_zip(zip, detector);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->entries_inspected, 4u);  // the empty member counts, the directory does not
  // Only "docs/" is skipped here.
  EXPECT_EQ(r->non_regular_entries_skipped, 1u);
  // The empty member never reaches the detector.
  EXPECT_EQ(detector.names(), (std::vector<std::string>{"/scan/in.zip!docs/clean.txt", "/scan/in.zip!bin/dropper.js",
                                                        "/scan/in.zip!readme.md"}));
  // calls[1] is dropper.js, because the empty member made no call; its digest is taken over the
  // inflated content, not the deflated bytes.
  EXPECT_EQ(detector.calls[1].sha256, common::digest::sha256_hex(marked("payload")));
  // Only the two members built with marked() become threats, and they are kept in directory order.
  ASSERT_EQ(r->threats.size(), 2u);
  // A threat's path joins the archive path and the member name with "!".
  EXPECT_EQ(r->threats[0].file_path, "/scan/in.zip!bin/dropper.js");
  EXPECT_EQ(r->threats[0].hash, common::digest::sha256_hex(marked("payload")));
  EXPECT_EQ(r->threats[1].file_path, "/scan/in.zip!readme.md");
}

// A ZIP as a common writer makes it: deflate, data descriptors after the data, extra fields.
TEST(ZipInspection, ReadsArchivesFromAStandardWriter) {
  // Fixed 64 KiB buffer: the archive_write_open_memory call writes into it and stores the bytes
  // written in used, so the three members (about 5 KB of noise plus two small ones) must fit.
  std::string zip(64 * 1024, '\0');
  size_t used = 0;
  struct archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_set_options(writer, "zip:compression=deflate");
  archive_write_open_memory(writer, zip.data(), zip.size(), &used);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.ps1", marked("first")}, {"b/c.txt", noise(5000)}, {"d.bin", marked("third")}};
  for (const auto& [name, data] : files) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size is set before the header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    // archive_write_data returns the byte count it took, which must equal the member's full size.
    ASSERT_EQ(archive_write_data(writer, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    archive_entry_free(entry);
  }
  // Closing writes the central directory and end record; only after this is used final.
  archive_write_close(writer);
  archive_write_free(writer);
  // Trims the unused zeros so the archive ends at its end record.
  zip.resize(used);

  StubDetector detector;
  const auto r = scan_zip(zip, detector);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->entries_inspected, 3u);
  EXPECT_EQ(detector.names(),
            (std::vector<std::string>{"/scan/in.zip!a.ps1", "/scan/in.zip!b/c.txt", "/scan/in.zip!d.bin"}));
  // calls[1] is b/c.txt; its size is the 5000 bytes of content, even though noise does not shrink
  // under deflate.
  EXPECT_EQ(detector.calls[1].size, 5000u);
  // Two threats, from the two marked() members.
  EXPECT_EQ(r->threats.size(), 2u);
}

TEST(ZipInspection, MemberNamesArePrintable) {
  // 600 bytes, so the expected name is cut to its first 512.
  const std::string long_name(600, 'n');
  const std::string zip = build_zip({
      {.name = "evil\x1B[2J\x07.txt", .data = "a"},
      {.name = long_name, .data = "b"},
      {.name = "", .data = "c"},
      {.name = "caf\x82.txt", .data = "d"},                          // code page 437 without the UTF-8 flag
      {.name = "caf\xC3\xA9.txt", .data = "e"},                      // UTF-8 written without the flag
      {.name = "bad\xFF.txt", .data = "f", .flags = 0x0800},          // flagged UTF-8 that is not
  });
  StubDetector detector;
  const auto r = scan_zip(zip, detector);
  ASSERT_TRUE(r) << r.error().display();
  // ESC and BEL each become U+FFFD, while "[2J" stays. The long name is cut at 512 bytes, and the
  // empty name is shown as "(unnamed entry)". 0x82 without the flag is read as code page 437 and
  // gives é. Valid UTF-8 without the flag is kept as UTF-8 and also gives é. The flagged name's
  // invalid 0xFF becomes U+FFFD.
  EXPECT_EQ(detector.names(), (std::vector<std::string>{
                                  "/scan/in.zip!evil\uFFFD[2J\uFFFD.txt",
                                  "/scan/in.zip!" + long_name.substr(0, 512),
                                  "/scan/in.zip!(unnamed entry)",
                                  "/scan/in.zip!caf\u00E9.txt",
                                  "/scan/in.zip!caf\u00E9.txt",
                                  "/scan/in.zip!bad\uFFFD.txt",
                              }));
}

TEST(ZipInspection, MemberCountLimitIsDecidedBeforeAnyMember) {
  // 512 is the last count allowed and 513 the first refused.
  for (const size_t count : {size_t{512}, size_t{513}}) {
    SCOPED_TRACE(count);
    std::vector<ZipMember> members;
    // Names f0, f1, … keep every member distinct; each holds one stored byte.
    for (size_t i = 0; i < count; ++i) members.push_back({.name = fmt::format("f{}", i), .data = "x"});
    StubDetector detector;
    const auto r = scan_zip(build_zip(members), detector);
    if (count == 512) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->entries_inspected, 512u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "ZIP archive has more than the 512-entry safety limit: /scan/in.zip");
      // Not even the first 512 members reach the detector, so the count is checked before any
      // member is read.
      EXPECT_TRUE(detector.calls.empty());
    }
  }
}

// The size, total and ratio limits come from the central directory. Members whose declared
// size passes but whose data does not match fail later, in reading: so "passes" shows as any
// failure other than the limit's own text.
TEST(ZipInspection, SizeAndRatioLimitsFromTheCentralDirectory) {
  // 16777216 bytes is 16 MiB, the per-member limit.
  const std::string size_text = "ZIP entry 0 exceeds the 16777216-byte safety limit in /scan/in.zip";
  const std::string ratio_text = "ZIP entry 0 exceeds the 200:1 compression-ratio safety limit in /scan/in.zip";
  // Each case declares a size and a compressed size. The two boundary pairs: 16777216 in 83887 is
  // 16777216/83887 ≈ 199.998, just under 200:1, so only the size can decide it. 2000 in 10 is
  // exactly 200:1 and passes, while 2001 in 10 fails. A nonzero size in 0 bytes is refused by
  // ratio. The 4 GiB and UINT64_MAX cases break both limits yet expect the size text, so size is
  // checked first.
  const struct {
    uint64_t declared;
    uint64_t compressed;
    bool zip64;
    std::string refusal;  // empty: the limits pass
  } cases[] = {
      {16'777'216, 83'887, false, ""},
      {16'777'217, 83'887, false, size_text},
      {2'000, 10, false, ""},
      {2'001, 10, false, ratio_text},
      {1, 0, false, ratio_text},
      {4 * 1024 * kMiB, 1024, true, size_text},  // a 4 GiB member in 1 KiB
      {UINT64_MAX, 1024, true, size_text},
  };
  // The trace names the case, as declared size and compressed size.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.declared << " in " << c.compressed);
    // The member's data is noise: inflating it would fail, so a limit text proves that nothing
    // was inflated.
    const std::string zip = build_zip({{.name = "m.bin",
                                        .data = "x",
                                        .deflate = true,
                                        .declared_size = c.declared,
                                        .compressed_size = c.compressed,
                                        .zip64 = c.zip64,
                                        .stored_bytes = noise(c.compressed)}});
    StubDetector detector;
    const auto r = scan_zip(zip, detector);
    // Every case fails. The limit cases fail with the limit text; the passing ones fail later,
    // because the noise cannot be inflated.
    ASSERT_FALSE(r);
    // No case reaches the detector.
    EXPECT_TRUE(detector.calls.empty());
    if (c.refusal.empty()) {
      // Passing cases only have to fail with some other text.
      EXPECT_NE(r.error().message(), size_text);
      EXPECT_NE(r.error().message(), ratio_text);
    } else {
      // Limit refusals are scan errors, not I/O errors.
      EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Scan);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
}

TEST(ZipInspection, DeflateBombIsRefusedBeforeInflating) {
  // Zeros deflate about 1000 times. The member after the bomb is never reached.
  const std::string zeros(4 * kMiB, '\0');
  const std::string zip = build_zip({{.name = "bomb.bin", .data = zeros, .deflate = true},
                                     {.name = "after.txt", .data = marked("x")}});
  // Under 16 KiB holds 4194304 bytes at a ratio above 4194304/16384 = 256, which is over 200:1
  // even if the whole archive counted as compressed data.
  ASSERT_LT(zip.size(), 16 * 1024u);
  StubDetector detector;
  const auto r = scan_zip(zip, detector);
  ASSERT_FALSE(r);
  // Entries are counted from 0, so the bomb is entry 0.
  EXPECT_EQ(r.error().message(), "ZIP entry 0 exceeds the 200:1 compression-ratio safety limit in /scan/in.zip");
  // Nothing was inflated or handed on, including after.txt.
  EXPECT_TRUE(detector.calls.empty());
}

TEST(ZipInspection, TotalLimitCountsDeclaredSizes) {
  // Four central records declare 16 MiB each over one stored member: exactly 64 MiB passes;
  // one more byte in a fifth member breaks the total before that member is read.
  std::vector<ZipMember> members = {{.name = "m0", .data = std::string(16 * kMiB, '\0')}};  // stored: ratio 1
  // Three more central records point at m0's local data and declare 16 MiB each, so 4 × 16777216 =
  // 67108864, exactly the total limit.
  for (size_t i = 1; i < 4; ++i) members.push_back({.name = fmt::format("m{}", i), .share_local_of = 0});
  // One more byte brings the total to 67108865.
  members.push_back({.name = "last", .data = "y"});
  StubDetector detector;
  const auto r = scan_zip(build_zip(members), detector);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ZIP entries exceed the 67108864-byte total safety limit in /scan/in.zip");
  // The first four members were scanned before the fifth record's size broke the running total.
  EXPECT_EQ(detector.calls.size(), 4u);

  // Without "last" the total is exactly 64 MiB, which passes.
  members.pop_back();
  // The same detector is reused, so its calls are cleared first.
  detector.calls.clear();
  const auto exact = scan_zip(build_zip(members), detector);
  ASSERT_TRUE(exact) << exact.error().display();
  // The shared local data is counted once per record.
  EXPECT_EQ(exact->entries_inspected, 4u);
}

TEST(ZipInspection, NestedArchivesAreNotExpanded) {
  // A real ZIP, used as member content.
  const std::string inner = build_zip({{.name = "inner.txt", .data = marked("deep")}});
  // The four cases: a ZIP by its name, the same bytes under another name (so detection by
  // content), a .tgz name over plain text (so detection by name), and gzip magic under a plain
  // name.
  const struct {
    ZipMember member;
    std::string name;
  } cases[] = {
      {{.name = "inner.zip", .data = inner}, "inner.zip"},
      {{.name = "renamed.dat", .data = inner}, "renamed.dat"},
      {{.name = "logs/old.tgz", .data = "not really compressed"}, "logs/old.tgz"},
      {{.name = "blob", .data = std::string("\x1F\x8B rest", 7)}, "blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubDetector detector;
    // A member ahead of the nested one proves the scan got as far as the second member before
    // refusing.
    const auto r = scan_zip(build_zip({{.name = "first.txt", .data = marked("a")}, c.member}), detector);
    ASSERT_FALSE(r);
    // The whole scan fails, with the nested member's full path.
    EXPECT_EQ(r.error().message(), "Nested archive is not expanded; scan is incomplete for /scan/in.zip!" + c.name);
    EXPECT_EQ(detector.calls.size(), 1u);  // the member before it was inspected, its threat dropped
  }
}

TEST(ZipInspection, UnreadableMembersFailTheInspection) {
  // 36 bytes of content, longer than the 10 that the grown case declares.
  const std::string data = "some member data that is long enough";
  // Each case has a label, the member, the expected error kind, and the expected text: a full
  // message for scan errors or a prefix for I/O errors.
  const struct {
    std::string label;
    ZipMember member;
    KelvanorError::Kind kind;
    std::string text;  // the message, or the start of the I/O error's text
  } cases[] = {
      {"encrypted", {.name = "secret.txt", .data = data, .flags = 0x0001}, KelvanorError::Kind::Scan,
       "Unable to inspect ZIP entry 1 in /scan/in.zip: encrypted entries are not supported"},
      {"corrupt deflate", {.name = "bad.txt", .data = data, .deflate = true, .stored_bytes = std::string(20, '\xFF')},
       KelvanorError::Kind::Io, ""},
      {"wrong CRC", {.name = "crc.txt", .data = data, .crc = 0x12345678}, KelvanorError::Kind::Io, "ZIP bad CRC"},
      {"longer than declared", {.name = "grown.txt", .data = data, .declared_size = 10}, KelvanorError::Kind::Scan,
       "ZIP entry 1 changed size while reading /scan/in.zip"},
      {"data past the end", {.name = "cut.txt", .data = data, .compressed_size = 1'000'000}, KelvanorError::Kind::Io,
       "ZIP entry data extends beyond the end of the archive"},
  };
  // Each case is run on its own, with a fresh detector.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StubDetector detector;
    // ok.txt comes first, so each bad member is entry 1.
    const auto r = scan_zip(build_zip({{.name = "ok.txt", .data = marked("fine")}, c.member}), detector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    // Scan errors are compared in full; I/O errors only by the start of their I/O text. The empty
    // prefix of the corrupt-deflate case matches any text.
    if (c.kind == KelvanorError::Kind::Scan) {
      EXPECT_EQ(r.error().message(), c.text);
    } else {
      EXPECT_TRUE(r.error().io_error()->display().starts_with(c.text)) << r.error().display();
    }
  }
}

TEST(ZipInspection, CorruptArchivesAreInvalid) {
  const std::string good = build_zip({{.name = "a.txt", .data = "alpha"}, {.name = "b.txt", .data = "beta"}});
  // Offset of the first central directory header, found by its signature.
  const size_t directory = good.find(std::string("PK\x01\x02", 4));
  std::string bad_local = good;
  // Breaks the first local header's signature while the central directory stays intact, so the
  // failure comes at reading entry 0.
  bad_local[0] = 'X';
  std::string bad_offset = good;
  // With no archive comment, the end record is the last 22 bytes, and its directory offset field
  // starts 16 bytes in, at size − 6. This overwrites the offset's low byte.
  bad_offset[good.size() - 6] = static_cast<char>(0x7F);  // directory offset into nowhere
  // The cases: no bytes at all. Then a cut of 30 bytes, which removes the 22-byte end record. Then
  // a first central header with only 20 of its bytes, followed by the end record. Then a bad
  // directory offset. Then a bad local header.
  const struct {
    std::string label;
    std::string zip;
    std::string text;
  } cases[] = {
      {"empty", "", "Invalid ZIP archive /scan/in.zip: end of central directory record not found"},
      {"truncated", good.substr(0, good.size() - 30),
       "Invalid ZIP archive /scan/in.zip: end of central directory record not found"},
      {"cut directory", good.substr(0, directory + 20) + good.substr(good.size() - 22),
       "Invalid ZIP archive /scan/in.zip: invalid central directory header 0"},
      {"directory offset", bad_offset, "Invalid ZIP archive /scan/in.zip: central directory not found"},
      {"local header", bad_local, "Unable to inspect ZIP entry 0 in /scan/in.zip: invalid local file header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StubDetector detector;
    const auto r = scan_zip(c.zip, detector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    // Every failure comes before the first member reaches the detector.
    EXPECT_TRUE(detector.calls.empty());
  }
}

TEST(ZipInspection, EmptyArchiveAndPrefixedArchive) {
  StubDetector detector;
  // No members at all is a success.
  const auto empty = scan_zip(build_zip({}), detector);
  ASSERT_TRUE(empty) << empty.error().display();
  // All counters are zero and there are no threats, equal to a default outcome.
  EXPECT_EQ(*empty, ArchiveScanOutcome{});

  // Data in front of the archive (a self-extractor stub) moves every offset.
  const auto prefixed =
      scan_zip(build_zip({{.name = "x.txt", .data = marked("x")}}, {.prefix = "MZ stub in front"}), detector);
  // Offsets shifted by the prefix's length still resolve to the member.
  ASSERT_TRUE(prefixed) << prefixed.error().display();
  EXPECT_EQ(prefixed->threats.size(), 1u);
}

TEST(ZipInspection, Zip64EndRecord) {
  // One file and one directory, listed through a ZIP64 end record.
  const std::vector<ZipMember> members = {{.name = "a.txt", .data = marked("a")}, {.name = "b/"}};
  StubDetector detector;
  const auto r = scan_zip(build_zip(members, {.zip64_end = true}), detector);
  ASSERT_TRUE(r) << r.error().display();
  // The directory is counted as skipped, not as inspected.
  EXPECT_EQ(r->entries_inspected, 1u);
  EXPECT_EQ(r->non_regular_entries_skipped, 1u);
  EXPECT_EQ(r->threats.size(), 1u);

  // A count far beyond the records present is refused once the records run out, without
  // reserving room for that many.
  const auto huge = scan_zip(build_zip(members, {.zip64_end = true, .declared_count = uint64_t{1} << 40}), detector);
  // Records 0 and 1 exist, so the failure is at the first missing one, record 2.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "Invalid ZIP archive /scan/in.zip: invalid central directory header 2");

  // With the records present, more than 512 is the member limit, decided before any member.
  std::vector<ZipMember> many;
  // 600 members, past the 512 limit.
  for (int i = 0; i < 600; ++i) many.push_back({.name = fmt::format("f{}", i), .data = marked("x")});
  // The detector is reused, so calls from the earlier scans are cleared.
  detector.calls.clear();
  const auto over = scan_zip(build_zip(many, {.zip64_end = true}), detector);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "ZIP archive has more than the 512-entry safety limit: /scan/in.zip");
  // As with the plain end record, no member reaches the detector.
  EXPECT_TRUE(detector.calls.empty());
}

TEST(ZipInspection, DetectorErrorsPassThrough) {
  const std::string zip = build_zip({{.name = "a.txt", .data = marked("a")}, {.name = "b.txt", .data = "b"}});
  StubDetector detector;
  // The stub fails only on this name, after a.txt was handed on.
  detector.fail_on = "/scan/in.zip!b.txt";
  const auto r = scan_zip(zip, detector);
  ASSERT_FALSE(r);
  // The detector's own message comes back unchanged.
  EXPECT_EQ(r.error().message(), "detector refused /scan/in.zip!b.txt");
}

}  // namespace
}  // namespace kelvanor::scanner::filescanner
