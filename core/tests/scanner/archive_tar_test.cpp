// TAR and TAR.GZ inspection: member types, names, counters, every limit, damaged archives,
// and the bound on what a gzip-compressed TAR may inflate.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "scanner/archive.hpp"
#include "scanner/archive_test_support.hpp"

namespace kelvanor::scanner::filescanner {
namespace {

using archive_test::as_bytes;
using archive_test::build_tar;
using archive_test::gzip;
using archive_test::kMarker;
using archive_test::kMiB;
using archive_test::marked;
using archive_test::StubDetector;
using archive_test::tar_header;
using archive_test::TarMember;

// Runs scan_tar_entries on the string's bytes with the detector's callback; the detector is passed
// by reference so its calls can be read afterwards, and scans sharing a detector add to one list.
Result<ArchiveScanOutcome> scan_tar(std::string_view path, const std::string& content, TarStream stream,
                                    StubDetector& detector) {
  return scan_tar_entries(path, as_bytes(content), stream, detector.callback());
}

// Of ten members, four are regular and inspected: run.sh, empty.txt, contiguous.bin and
// vendor.bin. Six are skipped: directory, both links, two devices, FIFO. empty.txt is counted but
// never reaches the detector, so three names are recorded, and the two marked members give two
// threats in archive order.
TEST(TarInspection, RegularMembersAreInspectedOthersCountedAndSkipped) {
  const std::string tar = build_tar({
      {.name = "etc/", .type = '5'},
      {.name = "etc/run.sh", .data = marked("#!/bin/sh")},
      {.name = "etc/link", .type = '2', .link = "run.sh"},
      {.name = "etc/hard", .type = '1', .link = "etc/run.sh"},
      {.name = "dev/tty", .type = '3'},
      {.name = "dev/sda", .type = '4'},
      {.name = "run/pipe", .type = '6'},
      {.name = "empty.txt"},
      {.name = "contiguous.bin", .type = '7', .data = "plain"},
      // Unknown types are files to extraction tools, so their data is inspected.
      {.name = "vendor.bin", .type = 'Z', .data = marked("vendor")},
  });
  // The same archive raw and gzip-compressed must give the same counts, names and threats.
  for (const auto stream : {TarStream::Plain, TarStream::Gzip}) {
    SCOPED_TRACE(stream == TarStream::Plain ? "plain" : "gzip");
    const std::string path = stream == TarStream::Plain ? "/s/a.tar" : "/s/a.tgz";
    StubDetector detector;
    const auto r = scan_tar(path, stream == TarStream::Plain ? tar : gzip(tar), stream, detector);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->entries_inspected, 4u);
    EXPECT_EQ(r->non_regular_entries_skipped, 6u);
    EXPECT_EQ(detector.names(), (std::vector<std::string>{path + "!etc/run.sh", path + "!contiguous.bin",
                                                          path + "!vendor.bin"}));
    ASSERT_EQ(r->threats.size(), 2u);
    EXPECT_EQ(r->threats[0].file_path, path + "!etc/run.sh");
    EXPECT_EQ(r->threats[1].file_path, path + "!vendor.bin");
  }
}

// Long names, extended headers and UTF-8 names as a standard pax writer makes them: the
// headers fold into their member and are not members themselves.
TEST(TarInspection, ReadsArchivesFromAStandardWriter) {
  // 150 + 1 + 120 + 4 = 275 bytes, too long for the 100-byte name field, so the writer has to add
  // an extended header.
  const std::string long_name = std::string(150, 'd') + "/" + std::string(120, 'f') + ".txt";
  // A fixed 256 KiB buffer the in-memory writer fills; used reports how much, and the string is
  // cut to it after closing.
  std::string tar(256 * 1024, '\0');
  size_t used = 0;
  struct archive* writer = archive_write_new();
  archive_write_set_format_pax(writer);
  archive_write_set_options(writer, "hdrcharset=BINARY");  // names as raw bytes, whatever the locale
  archive_write_open_memory(writer, tar.data(), tar.size(), &used);
  // ASSERT_EQ inside this void lambda returns only from the lambda, so a failed header does not
  // end the test by itself.
  const auto add = [&](const std::string& name, unsigned type, const std::string& data, const char* link = nullptr) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    if (link != nullptr) archive_entry_set_symlink(entry, link);
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    if (!data.empty()) archive_write_data(writer, data.data(), data.size());
    archive_entry_free(entry);
  };
  add("top", AE_IFDIR, "");
  add(long_name, AE_IFREG, marked("long"));
  add("top/link", AE_IFLNK, "", "../x");
  add("caf\xC3\xA9.txt", AE_IFREG, "utf-8 name");
  // Closing writes the final blocks and must come before used is read.
  archive_write_close(writer);
  archive_write_free(writer);
  tar.resize(used);

  StubDetector detector;
  const auto r = scan_tar("/s/w.tar", tar, TarStream::Plain, detector);
  ASSERT_TRUE(r) << r.error().display();
  // Inspected are the long name and the UTF-8 name; skipped are the directory and the link. The
  // extended headers add to neither count.
  EXPECT_EQ(r->entries_inspected, 2u);
  EXPECT_EQ(r->non_regular_entries_skipped, 2u);
  EXPECT_EQ(detector.names(), (std::vector<std::string>{"/s/w.tar!" + long_name, "/s/w.tar!caf\u00E9.txt"}));
  ASSERT_EQ(r->threats.size(), 1u);
}

// A name that is not valid UTF-8 is replaced by its zero-based position, so the second member is
// "entry-1", while a valid name keeps its text with U+FFFD for the control character.
TEST(TarInspection, NamesThatAreNotUtf8UseTheirPosition) {
  const std::string tar = build_tar({
      {.name = "ok.txt", .data = "a"},
      {.name = "caf\xE9.txt", .data = "b"},
      {.name = std::string("ctl\x1B.txt"), .data = "c"},
  });
  StubDetector detector;
  const auto r = scan_tar("/s/n.tar", tar, TarStream::Plain, detector);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(detector.names(),
            (std::vector<std::string>{"/s/n.tar!ok.txt", "/s/n.tar!entry-1", "/s/n.tar!ctl\uFFFD.txt"}));
}

// 256 directories and 256 files make exactly 512 entries and pass; a 513th fails though it is a
// directory that would only be skipped.
TEST(TarInspection, MemberLimitCountsEveryType) {
  std::vector<TarMember> members;
  for (int i = 0; i < 256; ++i) members.push_back({.name = fmt::format("d{}/", i), .type = '5'});
  for (int i = 0; i < 256; ++i) members.push_back({.name = fmt::format("f{}", i), .data = "x"});
  StubDetector detector;
  const auto full = scan_tar("/s/m.tar", build_tar(members), TarStream::Plain, detector);
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->entries_inspected + full->non_regular_entries_skipped, 512u);

  members.push_back({.name = "one-more/", .type = '5'});
  const auto over = scan_tar("/s/m.tar", build_tar(members), TarStream::Plain, detector);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "TAR archive has more than the 512-entry safety limit: /s/m.tar");
}

// The second member, entry 1, declares its size. At exactly 16 MiB the size test passes and
// reading the missing data fails as I/O; one byte more, or 4 GiB, is refused from the header. The
// first member is inspected every time.
TEST(TarInspection, MemberSizeLimitFromTheHeader) {
  const std::string size_text = "TAR entry 1 exceeds the 16777216-byte safety limit in /s/big.tar";
  for (const uint64_t declared : {uint64_t{16'777'216}, uint64_t{16'777'217}, uint64_t{4096} * kMiB}) {
    SCOPED_TRACE(declared);
    // The header lies: the data is absent, so a passing size fails later, in reading.
    const std::string tar = build_tar({{.name = "first", .data = "x"},
                                       {.name = "huge.bin", .data = "", .declared_size = declared}});
    StubDetector detector;
    const auto r = scan_tar("/s/big.tar", tar, TarStream::Plain, detector);
    ASSERT_FALSE(r);
    if (declared == 16'777'216) {
      EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Io) << r.error().display();
    } else {
      EXPECT_EQ(r.error().message(), size_text);
    }
    EXPECT_EQ(detector.names(), (std::vector<std::string>{"/s/big.tar!first"}));
  }
}

TEST(TarInspection, TotalLimitCountsDeclaredSizes) {
  // Four members of 16 MiB make exactly 64 MiB and are inspected; one more byte breaks the
  // total before that member is read.
  const std::string zeros(16 * kMiB, '\0');
  std::vector<TarMember> members;
  for (int i = 0; i < 4; ++i) members.push_back({.name = fmt::format("z{}", i), .data = zeros});
  members.push_back({.name = "last", .data = "y"});
  StubDetector detector;
  const auto r = scan_tar("/s/t.tar", build_tar(members), TarStream::Plain, detector);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TAR entries exceed the 67108864-byte total safety limit in /s/t.tar");
  EXPECT_EQ(detector.calls.size(), 4u);
}

TEST(TarInspection, TarGzipRatioAgainstTheWholeFile) {
  // A member declares one byte more than 200 times the compressed file: the header alone
  // refuses it. The declared size changes the compressed length, so settle both together.
  std::string tgz;
  uint64_t declared = 200'000;
  // Each pass rebuilds the archive and stops once declared equals 200 times its compressed size
  // plus one; if it never settles in twenty passes the ASSERT below fails.
  for (int round = 0; round < 20; ++round) {
    tgz = gzip(build_tar({{.name = "a.txt", .data = "small"}, {.name = "b.bin", .declared_size = declared}}));
    if (declared == tgz.size() * 200 + 1) break;
    declared = tgz.size() * 200 + 1;
  }
  ASSERT_EQ(declared, tgz.size() * 200 + 1);
  StubDetector detector;
  const auto r = scan_tar("/s/r.tgz", tgz, TarStream::Gzip, detector);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TAR.GZ payload exceeds the 200:1 compression-ratio safety limit in /s/r.tgz");
  // a.txt precedes the refused header and is inspected, hence one call.
  EXPECT_EQ(detector.calls.size(), 1u);

  // The same TAR uncompressed has no ratio test: it fails only because the data is missing.
  const std::string tar = build_tar({{.name = "a.txt", .data = "small"}, {.name = "b.bin", .declared_size = declared}});
  const auto plain = scan_tar("/s/r.tar", tar, TarStream::Plain, detector);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), KelvanorError::Kind::Io);
}

TEST(TarInspection, TarGzipAcrossGzipMembers) {
  const std::string tar = build_tar({{.name = "one.txt", .data = marked("1")}, {.name = "two.txt", .data = "2"}});
  // 700 falls in one.txt's data block (512 to 1024) and the middle member holds the whole second
  // header (1024 to 1536).
  const std::string tgz = gzip(tar.substr(0, 700)) + gzip(tar.substr(700, 900)) + gzip(tar.substr(1600));
  StubDetector detector;
  const auto r = scan_tar("/s/m.tgz", tgz, TarStream::Gzip, detector);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->entries_inspected, 2u);
  EXPECT_EQ(r->threats.size(), 1u);
}

// A pax hard link may carry a body, which the reader skips by inflating it. The decompressed
// stream is held to what the members can account for, so such a body cannot be a bomb.
TEST(TarInspection, TarGzipSkippedBodiesCannotInflateWithoutLimit) {
  // A pax record starts with its own total length: "14", space, "path=hlink" and newline are 2 + 1
  // + 10 + 1 = 14 bytes.
  const std::string record = "14 path=hlink\n";
  std::string tar = tar_header({.name = "PaxHeader/hlink", .type = 'x', .data = record}) + record;
  tar.append(512 - record.size(), '\0');
  const std::string body(8 * kMiB, '\0');
  // The hard link declares the 8 MiB body and is followed by it.
  tar += tar_header({.name = "hlink", .type = '1', .data = body, .link = "target"}) + body;
  tar += build_tar({{.name = "after.txt", .data = marked("after")}});
  const std::string tgz = gzip(tar);
  // Far more than 200 times the file plus room for the headers.
  ASSERT_LT(tgz.size() * 200 + 4 * kMiB, body.size());

  StubDetector detector;
  const auto r = scan_tar("/s/h.tgz", tgz, TarStream::Gzip, detector);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TAR.GZ payload exceeds the 200:1 compression-ratio safety limit in /s/h.tgz");
  // The refusal comes before after.txt reaches the detector.
  EXPECT_TRUE(detector.calls.empty());

  // Uncompressed, skipping costs nothing: the member after the body is reached.
  const auto plain = scan_tar("/s/h.tar", tar, TarStream::Plain, detector);
  ASSERT_TRUE(plain) << plain.error().display();
  // The hard link is the only skipped entry; the extended header is not counted.
  EXPECT_EQ(plain->non_regular_entries_skipped, 1u);
  EXPECT_EQ(plain->threats.size(), 1u);
}

// ok.txt is inspected, the archive-named member ends the scan with an error, and never.txt is not
// reached.
TEST(TarInspection, NestedArchivesAreNotExpanded) {
  const std::string tar = build_tar({{.name = "ok.txt", .data = "fine"},
                                     {.name = "pkg/inner.zip", .data = "text"},
                                     {.name = "never.txt", .data = marked("x")}});
  StubDetector detector;
  const auto r = scan_tar("/s/n.tar", tar, TarStream::Plain, detector);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Nested archive is not expanded; scan is incomplete for /s/n.tar!pkg/inner.zip");
  EXPECT_EQ(detector.names(), (std::vector<std::string>{"/s/n.tar!ok.txt"}));
}

TEST(TarInspection, DamagedArchivesFail) {
  const std::string good = build_tar({{.name = "a.txt", .data = std::string(3000, 'a')},
                                      {.name = "b.txt", .data = "b"}});
  std::string bad_checksum = good;
  // Offset 148 is where tar_header writes the checksum, so changing a digit there breaks the
  // stored sum.
  bad_checksum[3584 + 148] = '7';  // the second header starts after 512 + 3072 bytes
  std::string tgz_cut = gzip(good);
  tgz_cut.resize(tgz_cut.size() - 12);

  // "entry 1" is the second member, whose header was damaged; 2000 bytes end inside a.txt's data
  // (512 to 3512), an I/O error whose text is unchecked, as the empty prefix matches anything.
  const struct {
    std::string label;
    std::string path;
    std::string content;
    TarStream stream;
    KelvanorError::Kind kind;
    std::string text;  // the start of the message or of the I/O error's text
  } cases[] = {
      {"not a tar", "/s/x.tar", "hello, this is text", TarStream::Plain, KelvanorError::Kind::Scan,
       "Invalid TAR archive /s/x.tar: "},
      {"not gzip", "/s/x.tgz", "hello, this is text", TarStream::Gzip, KelvanorError::Kind::Scan,
       "Invalid TAR archive /s/x.tgz: corrupt gzip stream"},
      {"damaged header", "/s/x.tar", bad_checksum, TarStream::Plain, KelvanorError::Kind::Scan,
       "Unable to inspect TAR entry 1 in /s/x.tar: "},
      {"cut in member data", "/s/x.tar", good.substr(0, 2000), TarStream::Plain, KelvanorError::Kind::Io, ""},
      {"cut gzip", "/s/x.tgz", tgz_cut, TarStream::Gzip, KelvanorError::Kind::Io, "unexpected end of gzip stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StubDetector detector;
    const auto r = scan_tar(c.path, c.content, c.stream, detector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    // I/O errors keep their text in the wrapped io_error, other kinds in message().
    const std::string text = c.kind == KelvanorError::Kind::Io ? r.error().io_error()->display() : r.error().message();
    EXPECT_TRUE(text.starts_with(c.text)) << text;
  }
}

// Empty input and two zero blocks, raw or gzipped, must each succeed with a default outcome.
TEST(TarInspection, EmptyStreams) {
  StubDetector detector;
  for (const auto& [content, stream] : {std::pair{std::string(), TarStream::Plain},
                                        std::pair{std::string(1024, '\0'), TarStream::Plain},
                                        std::pair{gzip(""), TarStream::Gzip},
                                        std::pair{gzip(std::string(1024, '\0')), TarStream::Gzip}}) {
    const auto r = scan_tar("/s/e.tar", content, stream, detector);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, ArchiveScanOutcome{});
  }
}

}  // namespace
}  // namespace kelvanor::scanner::filescanner
