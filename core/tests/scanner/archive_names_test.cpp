// Archive tests by name and by signature, printable member names, the nested-archive and
// unsupported-format refusals, and the choice of inspection.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scanner/archive.hpp"
#include "scanner/archive_test_support.hpp"

namespace kelvanor::scanner::filescanner {
namespace {

using archive_test::as_bytes;
using archive_test::build_tar;
using archive_test::build_zip;
using archive_test::gzip;
using archive_test::StubDetector;
using common::types::ArchiveFormat;

struct NameCase {
  std::string path;
  bool zip;
  bool tar_gzip;
  bool tar;
  bool gz;
  bool unsupported;
  bool recognized;
};

// The rows show that only the last path component counts and that case is ignored: "C.JAR" and
// "logs.TGZ" match, "tar.gz.d/readme" does not, and "archive.zip/" still counts as a ZIP name. A
// bare ".zip" is a ZIP name and "zip" is not. "logs.tar.gz" is TAR.GZ but not plain gzip, so the
// double suffix wins over ".gz".
TEST(ArchiveNameTests, ClassifyByLastComponent) {
  // A lone 0xE9 byte is not valid UTF-8, so this name must match no predicate even though it ends
  // in ".zip".
  const std::string not_utf8 = std::string("dir/caf\xE9") + ".zip";
  const NameCase cases[] = {
      {"a/report.zip", true, false, false, false, false, true},
      {"C.JAR", true, false, false, false, false, true},
      {"app.apk", true, false, false, false, false, true},
      {"letter.DocX", true, false, false, false, false, true},
      {"sheet.xlsm", true, false, false, false, false, true},
      {"deck.pptm", true, false, false, false, false, true},
      {"old.doc", false, false, false, false, false, false},
      {"logs.tar.gz", false, true, false, false, false, true},
      {"logs.TGZ", false, true, false, false, false, true},
      {"backup.tar", false, false, true, false, false, true},
      {"notes.txt.gz", false, false, false, true, false, true},
      {"tar.gz.d/readme", false, false, false, false, false, false},
      {"archive.zip/", true, false, false, false, false, true},
      {"x.rar", false, false, false, false, true, true},
      {"x.7Z", false, false, false, false, true, true},
      {".zip", true, false, false, false, false, true},
      {"zip", false, false, false, false, false, false},
      {not_utf8, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::filesystem::path path(c.path);
    EXPECT_EQ(is_zip_container_path(path), c.zip);
    EXPECT_EQ(is_tar_gzip_path(path), c.tar_gzip);
    // Empty content leaves these two content-aware predicates to the name alone.
    EXPECT_EQ(is_tar_container(path, {}), c.tar);
    EXPECT_EQ(is_gzip_container(path, {}), c.gz);
    EXPECT_EQ(is_recognized_unsupported_archive_path(path), c.unsupported);
    // In every row recognized is true exactly when one of the five other flags is.
    EXPECT_EQ(is_recognized_archive_path(path), c.recognized);
  }
}

// Each signature appears at its full length and one byte short, and the short form must fail every
// test. Two RAR forms, seven and eight bytes, are both accepted, while the first seven bytes of
// the longer one are not.
TEST(ArchiveNameTests, SignaturesNeedTheirMinimumLength) {
  // The TAR signature is "ustar" at offset 257, so it needs 257 + 5 = 262 bytes; the 261-byte row
  // loses its last letter.
  std::string tar(262, '\0');
  tar.replace(257, 5, "ustar");
  const struct {
    std::string bytes;
    bool zip, gz, tar, sevenzip, rar;
  } cases[] = {
      {std::string("PK\x03\x04", 4), true, false, false, false, false},
      {std::string("PK\x05\x06", 4), true, false, false, false, false},
      {std::string("PK\x07\x08rest", 8), true, false, false, false, false},
      {std::string("PK\x03", 3), false, false, false, false, false},
      {std::string("PK\x01\x02", 4), false, false, false, false, false},
      {std::string("\x1F\x8B", 2), false, true, false, false, false},
      {std::string("\x1F", 1), false, false, false, false, false},
      {tar, false, false, true, false, false},
      {tar.substr(0, 261), false, false, false, false, false},
      {std::string("7z\xBC\xAF\x27\x1C", 6), false, false, false, true, false},
      {std::string("7z\xBC\xAF\x27", 5), false, false, false, false, false},
      {std::string("Rar!\x1A\x07\x00", 7), false, false, false, false, true},
      {std::string("Rar!\x1A\x07\x01\x00", 8), false, false, false, false, true},
      {std::string("Rar!\x1A\x07\x01", 7), false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control and high bytes so the trace of a failing row stays readable.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto bytes = as_bytes(c.bytes);
    EXPECT_EQ(has_zip_signature(bytes), c.zip);
    EXPECT_EQ(has_gzip_signature(bytes), c.gz);
    EXPECT_EQ(has_tar_signature(bytes), c.tar);
    EXPECT_EQ(has_7z_signature(bytes), c.sevenzip);
    EXPECT_EQ(has_rar_signature(bytes), c.rar);
    EXPECT_EQ(has_recognized_unsupported_archive_magic(bytes), c.sevenzip || c.rar);
    // Content makes a container whatever the name.
    EXPECT_EQ(is_zip_container("plain.bin", bytes), c.zip);
    // "plain.bin" has no archive suffix, so these container tests must answer on content exactly
    // as the bare signature tests did.
    EXPECT_EQ(is_tar_container("plain.bin", bytes), c.tar);
    EXPECT_EQ(is_gzip_container("plain.bin", bytes), c.gz);
    EXPECT_EQ(is_recognized_unsupported_archive("plain.bin", bytes), c.sevenzip || c.rar);
  }
}

// TAR.GZ is recognized by name, or by decompressing the start of the content and finding a TAR
// header; a decompression failure comes back as an error, not as false.
TEST(ArchiveNameTests, TarGzipByNameOrByDecompressedHeader) {
  const std::string tar = build_tar({{.name = "a.txt", .data = "hello"}});
  EXPECT_TRUE(*is_tar_gzip_container("anything.bin", as_bytes(gzip(tar))));
  EXPECT_FALSE(*is_tar_gzip_container("anything.bin", as_bytes(gzip("just text, no tar header"))));
  // An uncompressed TAR is not TAR.GZ, since decompression comes first.
  EXPECT_FALSE(*is_tar_gzip_container("anything.bin", as_bytes(tar)));
  // The name decides alone, even over content that is not gzip at all.
  EXPECT_TRUE(*is_tar_gzip_container("x.tar.gz", as_bytes("not gzip")));

  // The header may span gzip members: the start is decompressed as one multi-member stream.
  const std::string split = gzip(tar.substr(0, 200)) + gzip(tar.substr(200));
  // The cut at 200 falls inside the first 512-byte TAR header, so both gzip members must be read
  // to see it.
  EXPECT_TRUE(*is_tar_gzip_container("anything.bin", as_bytes(split)));

  // Only the first 512 decompressed bytes are looked at: damage further on is not seen here.
  std::string late_damage = gzip(tar);
  late_damage.resize(late_damage.size() - 4);
  EXPECT_TRUE(*is_tar_gzip_container("anything.bin", as_bytes(late_damage)));

  // Bytes that match the gzip signature but cannot be inflated: the failed decompression decides,
  // not the signature.
  const std::string broken = std::string("\x1F\x8B\x08\x00", 4) + std::string(16, '\xFF');
  const auto failed = is_tar_gzip_container("anything.bin", as_bytes(broken));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), KelvanorError::Kind::Scan);
  // Only the prefix is compared; the rest is whatever the decompressor reports.
  EXPECT_TRUE(failed.error().message().starts_with("Unable to inspect GZIP header: ")) << failed.error().message();
}

// Control characters and bytes that are not valid UTF-8 each become U+FFFD, an empty name becomes
// a placeholder, and long names are cut to 512 characters.
TEST(ArchiveNameTests, PrintableEntryNames) {
  const std::string six_hundred(600, 'a');
  std::string wide;
  // 600 two-byte characters are 1200 bytes; the expected 512 characters are 1024 bytes, while the
  // ASCII row keeps 512 bytes, so the cut counts characters, not bytes.
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";  // é, two bytes each
  std::string wide_512;
  for (int i = 0; i < 512; ++i) wide_512 += "\xC3\xA9";
  // Literals are split after each \x escape because a hex escape takes every hex digit that
  // follows, so "\x01b" would be a single character.
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"dir/file.txt", "dir/file.txt"},
      {"", "(unnamed entry)"},
      {std::string("a\x01" "b\x1F" "c\x7F" "d\n", 8), "a\uFFFDb\uFFFDc\uFFFDd\uFFFD"},
      {"c1\xC2\x85" "end", "c1\uFFFDend"},       // U+0085, a C1 control
      {"nbsp\xC2\xA0" "kept", "nbsp\u00A0kept"},  // U+00A0 is not a control
      {"bad\xFF" "byte", "bad\uFFFDbyte"},
      {six_hundred, six_hundred.substr(0, 512)},
      {wide, wide_512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(safe_archive_entry_name(c.name), c.expected);
  }
}

// A member is refused when its name has an archive suffix or its bytes start with an archive
// signature; "x.gz" is refused even when empty. The negative rows mark edges: three ZIP signature
// bytes are too few, "ustar" at offset 256 is not a TAR, and a bare "docx" has no suffix.
TEST(ArchiveNameTests, NestedArchivesByNameOrSignature) {
  // The member name is appended after the "!", completing the virtual path, e.g.
  // "/scan/outer.zip!inner.zip".
  const std::string expected = "Nested archive is not expanded; scan is incomplete for /scan/outer.zip!";
  const struct {
    std::string name;
    std::string bytes;
    bool nested;
  } cases[] = {
      {"inner.zip", "text", true},
      {"dir/deep.TGZ", "text", true},
      {"x.tar", "text", true},
      {"x.gz", "", true},
      {"x.rar", "text", true},
      {"x.7z", "text", true},
      {"payload.bin", std::string("\x1F\x8B", 2), true},
      {"payload.bin", std::string("PK\x03\x04", 4), true},
      {"payload.bin", std::string("7z\xBC\xAF\x27\x1C", 6), true},
      {"payload.bin", std::string("Rar!\x1A\x07\x00", 7), true},
      {"payload.bin", std::string(257, ' ') + "ustar", true},
      {"payload.bin", std::string("PK\x03", 3), false},
      {"payload.bin", std::string(256, ' ') + "ustar", false},
      {"notes.txt", "plain text", false},
      {"docx", "plain text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + testing::PrintToString(c.bytes));
    const auto r = reject_unexpanded_nested_archive("/scan/outer.zip", c.name, as_bytes(c.bytes));
    EXPECT_EQ(!r, c.nested);
    if (!r) {
      EXPECT_EQ(r.error().message(), expected + c.name);
    }
  }
}

// RAR and 7z are refused by suffix whatever the content, or by signature under a neutral name;
// text that merely starts with "Rar!" is let through, as is a ZIP.
TEST(ArchiveNameTests, RarAndSevenZipAreRefusedByNameOrSignature) {
  // The message ends in "/d/f" in every row, also for "/d/f.rar", because it prints the second
  // argument rather than the tested path.
  const std::string text =
      "Archive format is recognized but not supported for content inspection; scan is incomplete: /d/f";
  const struct {
    std::string path;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"/d/f.rar", "anything", true},
      {"/d/f.7z", "", true},
      {"/d/f", std::string("Rar!\x1A\x07\x01\x00", 8), true},
      {"/d/f", std::string("Rar!\x1A\x07\x00", 7), true},
      {"/d/f", std::string("7z\xBC\xAF\x27\x1C", 6), true},
      {"/d/f.zip", std::string("PK\x03\x04", 4), false},
      {"/d/f", "Rar! but not quite", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = reject_unsupported_archive(c.path, "/d/f", as_bytes(c.bytes));
    EXPECT_EQ(!r, c.refused);
    if (!r) {
      EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Scan);
      EXPECT_EQ(r.error().message(), text);
    }
  }
}

// inspect_archive gives a failed Result, an empty optional for content that is no archive, or the
// chosen format. A ".gz" holding a gzipped TAR comes out as TAR.GZ, and ".bin" files are placed by
// content. Each archive holds only m.txt, hence one inspection per row.
TEST(ArchiveInspectionChoice, FirstMatchingFormatRuns) {
  const std::string tar = build_tar({{.name = "m.txt", .data = "member"}});
  const std::string zip = build_zip({{.name = "m.txt", .data = "member"}});
  const struct {
    std::string path;
    std::string content;
    std::optional<ArchiveFormat> format;
    uint64_t inspected;
  } cases[] = {
      {"/d/a.zip", zip, ArchiveFormat::Zip, 1},
      {"/d/a.bin", zip, ArchiveFormat::Zip, 1},
      {"/d/a.tgz", gzip(tar), ArchiveFormat::TarGzip, 1},
      {"/d/a.gz", gzip(tar), ArchiveFormat::TarGzip, 1},  // the content shows a TAR inside
      {"/d/a.bin", tar, ArchiveFormat::Tar, 1},
      {"/d/a.tar", tar, ArchiveFormat::Tar, 1},
      {"/d/a.gz", gzip("payload"), ArchiveFormat::Gzip, 1},
      {"/d/a.bin", gzip("payload"), ArchiveFormat::Gzip, 1},
      {"/d/a.txt", "plain text", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StubDetector detector;
    const auto r = inspect_archive(c.path, c.path, as_bytes(c.content), detector.callback());
    ASSERT_TRUE(r) << r.error().display();
    // The outer Result succeeded; the inner optional is empty only for the plain text row.
    ASSERT_EQ(r->has_value(), c.format.has_value());
    if (!c.format) continue;
    EXPECT_EQ((*r)->format, *c.format);
    EXPECT_EQ((*r)->inspection(), (common::types::ArchiveInspection{*c.format, c.inspected, 0}));
  }
}

// A name picks the reader before any signature is checked, and that reader's error is returned.
// With empty files, the ZIP reader fails, the TAR reader succeeds with zero entries, and the gzip
// reader fails as I/O.
TEST(ArchiveInspectionChoice, NameChoosesTheReaderThatThenRefuses) {
  StubDetector detector;
  // A document named like a ZIP is inspected as one even without a ZIP signature.
  auto docx = inspect_archive("/d/letter.docx", "/d/letter.docx", as_bytes("not a zip at all"), detector.callback());
  ASSERT_FALSE(docx);
  EXPECT_EQ(docx.error().message(), "Invalid ZIP archive /d/letter.docx: end of central directory record not found");

  auto tgz = inspect_archive("/d/x.tar.gz", "/d/x.tar.gz", as_bytes("plain text"), detector.callback());
  ASSERT_FALSE(tgz);
  EXPECT_TRUE(tgz.error().message().starts_with("Invalid TAR archive /d/x.tar.gz: ")) << tgz.error().message();

  // The TAR.GZ test itself fails on a gzip start that cannot be decompressed.
  const std::string broken = std::string("\x1F\x8B\x08\x00", 4) + std::string(16, '\xFF');
  auto sniff = inspect_archive("/d/x.bin", "/d/x.bin", as_bytes(broken), detector.callback());
  ASSERT_FALSE(sniff);
  EXPECT_TRUE(sniff.error().message().starts_with("Unable to inspect GZIP header: ")) << sniff.error().message();

  // An empty file named like an archive reaches its reader, which decides.
  auto empty_zip = inspect_archive("/d/e.zip", "/d/e.zip", {}, detector.callback());
  ASSERT_FALSE(empty_zip);
  EXPECT_EQ(empty_zip.error().message(), "Invalid ZIP archive /d/e.zip: end of central directory record not found");
  auto empty_tar = inspect_archive("/d/e.tar", "/d/e.tar", {}, detector.callback());
  ASSERT_TRUE(empty_tar) << empty_tar.error().display();
  EXPECT_EQ((*empty_tar)->inspection(), (common::types::ArchiveInspection{ArchiveFormat::Tar, 0, 0}));
  auto empty_gz = inspect_archive("/d/e.gz", "/d/e.gz", {}, detector.callback());
  ASSERT_FALSE(empty_gz);
  EXPECT_EQ(empty_gz.error().kind(), KelvanorError::Kind::Io);
  // No case reached a member, so the shared detector was never called.
  EXPECT_TRUE(detector.calls.empty());
}

}  // namespace
}  // namespace kelvanor::scanner::filescanner
