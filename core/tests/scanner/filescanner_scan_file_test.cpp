// The single-file scan: what a result holds, the refusals and limits, archives through
// scan_file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scanner/archive_test_support.hpp"
#include "scanner/filescanner_test_support.hpp"
#include "signatures/builtin.hpp"

namespace kelvanor::scanner::filescanner::test {
namespace {

namespace fs = std::filesystem;
using common::types::ArchiveFormat;
using common::types::ArchiveInspection;
using common::types::DetectionMethod;
using common::types::HeuristicLevel;
using common::types::Severity;
using common::types::SystemTime;
using common::types::ThreatCategory;
using kelvanor::testing::eicar_test_string;
using kelvanor::testing::TempDir;

class ScanFileTest : public ::testing::Test {
 protected:
  Scanner scanner_{store_with({}), KelvanorConfig{}};
  TempDir dir_;

  std::string scan_error(const fs::path& path) const {
    auto r = scanner_.scan_file(path);
    EXPECT_FALSE(r.has_value()) << path;
    return r ? std::string() : r.error().display();
  }
};

TEST_F(ScanFileTest, TestFileIsFoundByItsDigestWithTheEntrysFields) {
  const std::string eicar = eicar_test_string();
  const fs::path path = dir_.write("eicar.com", eicar);
  const SystemTime before = SystemTime::now();
  auto result = scanner_.scan_file(path);
  const SystemTime after = SystemTime::now();
  ASSERT_TRUE(result) << result.error().display();

  EXPECT_EQ(result->file_path, path.string());
  EXPECT_EQ(result->file_size, 68u);
  EXPECT_EQ(result->hash, sha256(eicar));
  EXPECT_TRUE(result->is_infected);
  EXPECT_FALSE(result->archive_inspection);
  ASSERT_EQ(result->threats.size(), 1u);
  const Threat& t = result->threats[0];
  EXPECT_EQ(t.id, "KELV.EICAR.001");
  EXPECT_EQ(t.name, "EICAR-Test-Signature");
  EXPECT_EQ(t.category, ThreatCategory::Virus);
  EXPECT_EQ(t.severity, Severity::Medium);
  EXPECT_EQ(t.file_path, path.string());
  EXPECT_EQ(t.hash, sha256(eicar));
  EXPECT_EQ(t.detected_by, DetectionMethod::Signature);
  EXPECT_FALSE(t.action_taken);
  EXPECT_GE(t.detected_at, before);
  EXPECT_LE(t.detected_at, after);
}

// The built-in entry's rule is bounded to 68..72 bytes and it is not a pattern entry (it has a
// rule), so a few trailing bytes are found by the rule and a longer file is not found at all;
// a pattern entry of the same bytes finds it anywhere.
TEST_F(ScanFileTest, TestStringInsideALongerFileFollowsTheChainsOrder) {
  const std::string eicar = eicar_test_string();
  const fs::path short_tail = dir_.write("short.txt", eicar + "\r\n");
  const fs::path long_file = dir_.write("long.txt", "header\n" + eicar + std::string(200, '.'));

  auto by_rule = scanner_.scan_file(short_tail);
  ASSERT_TRUE(by_rule);
  ASSERT_EQ(by_rule->threats.size(), 1u);
  EXPECT_EQ(by_rule->threats[0].id, "KELV.EICAR.001");
  EXPECT_EQ(by_rule->threats[0].hash, sha256(eicar + "\r\n")) << "the scanned bytes' digest, not the entry's";

  auto unbounded = scanner_.scan_file(long_file);
  ASSERT_TRUE(unbounded);
  EXPECT_FALSE(unbounded->is_infected);

  Scanner with_pattern(store_with({pattern_entry("TEST.PATTERN", eicar)}), KelvanorConfig{});
  auto by_pattern = with_pattern.scan_file(long_file);
  ASSERT_TRUE(by_pattern);
  ASSERT_EQ(by_pattern->threats.size(), 1u);
  EXPECT_EQ(by_pattern->threats[0].id, "TEST.PATTERN");
  EXPECT_EQ(by_pattern->threats[0].hash, by_pattern->hash);
  // The rule still wins where both apply.
  auto both = with_pattern.scan_file(short_tail);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->threats.size(), 1u);
  EXPECT_EQ(both->threats[0].id, "KELV.EICAR.001");
}

TEST_F(ScanFileTest, EmptyFiles) {
  auto empty = scanner_.scan_file(dir_.write("empty.txt", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->file_size, 0u);
  EXPECT_EQ(empty->hash, "");
  EXPECT_TRUE(empty->threats.empty());
  EXPECT_FALSE(empty->is_infected);
  EXPECT_FALSE(empty->archive_inspection);

  // Named like an archive, the archive reader decides: an empty ZIP is not a ZIP.
  const fs::path zip = dir_.write("empty.zip", "");
  EXPECT_EQ(scan_error(zip),
            "Scan error: Invalid ZIP archive " + zip.string() + ": end of central directory record not found");
}

// A file whose recorded size says nothing of its content (a kernel file) is read to its end.
TEST_F(ScanFileTest, ReadsPastARecordedSizeOfZero) {
  auto result = scanner_.scan_file("/proc/self/status");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_GT(result->file_size, 0u);
  EXPECT_EQ(result->hash.size(), 64u);
}

TEST_F(ScanFileTest, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
  const fs::path target = dir_.write("target.com", eicar_test_string());
  const fs::path link = dir_ / "link.com";
  fs::create_symlink(target, link);
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: opening it for reading would block

  for (const fs::path& path : {link, folder, fifo}) {
    EXPECT_EQ(scan_error(path), "Scan error: Refusing to scan a non-regular or symbolic-link file: " + path.string());
  }
  const fs::path missing = dir_ / "missing";
  auto r = scanner_.scan_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Io);
  EXPECT_EQ(r.error().display(), "IO error: No such file or directory (os error 2)");
}

TEST_F(ScanFileTest, SizeLimitCountsTheBytesRead) {
  // Sparse files: the size costs no disk.
  const auto sized = [&](const char* name, off_t size) {
    const fs::path path = dir_ / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  const fs::path over = sized("over.bin", 104'857'601 + 4096);
  EXPECT_EQ(scan_error(over), "Scan error: File too large (104857601 > 104857600): " + over.string());

  const fs::path exact = sized("exact.bin", 104'857'600);
  auto r = scanner_.scan_file(exact);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->file_size, 104'857'600u);
  EXPECT_FALSE(r->is_infected);
}

TEST_F(ScanFileTest, RarAnd7zAreRefusedByNameOrSignature) {
  const std::string refusal =
      "Scan error: Archive format is recognized but not supported for content inspection; "
      "scan is incomplete: ";
  const std::vector<fs::path> paths = {
      dir_.write("a.rar", eicar_test_string()),
      dir_.write("a.7Z", "anything"),
      dir_.write("rar5", std::string("Rar!\x1A\x07\x01\x00", 8) + eicar_test_string()),
      dir_.write("rar4.txt", std::string("Rar!\x1A\x07\x00", 7)),
      dir_.write("sevenzip", std::string("7z\xBC\xAF\x27\x1C", 6)),
  };
  for (const auto& path : paths) EXPECT_EQ(scan_error(path), refusal + path.string());
}

TEST_F(ScanFileTest, ZipMembersAreScannedAsVirtualFiles) {
  using archive_test::build_zip;
  const std::string eicar = eicar_test_string();
  const fs::path zip = dir_.write("bundle.zip", build_zip({{.name = "docs/"},
                                                           {.name = "docs/readme.txt", .data = "hello"},
                                                           {.name = "eicar.com", .data = eicar, .deflate = true}}));
  auto result = scanner_.scan_file(zip);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->threats.size(), 1u);
  EXPECT_EQ(result->threats[0].file_path, zip.string() + "!eicar.com");
  EXPECT_EQ(result->threats[0].hash, sha256(eicar));
  EXPECT_EQ(result->file_path, zip.string());
  EXPECT_TRUE(result->is_infected);
  EXPECT_EQ(result->archive_inspection, (ArchiveInspection{ArchiveFormat::Zip, 2, 1}));

  // The archive's own bytes hold a pattern (the stored member) and the member matches by digest:
  // the file's threat comes first.
  Scanner with_pattern(store_with({pattern_entry("TEST.PATTERN", "X5O!P%@AP")}), KelvanorConfig{});
  const fs::path stored = dir_.write("stored.zip", build_zip({{.name = "eicar.com", .data = eicar}}));
  auto both = with_pattern.scan_file(stored);
  ASSERT_TRUE(both) << both.error().display();
  ASSERT_EQ(both->threats.size(), 2u);
  EXPECT_EQ(both->threats[0].id, "TEST.PATTERN");
  EXPECT_EQ(both->threats[0].file_path, stored.string());
  EXPECT_EQ(both->threats[1].id, "KELV.EICAR.001");
  EXPECT_EQ(both->threats[1].file_path, stored.string() + "!eicar.com");
}

TEST_F(ScanFileTest, ArchiveFailuresFailTheWholeScan) {
  using archive_test::build_zip;
  const fs::path nested = dir_.write("outer.zip", build_zip({{.name = "eicar.com", .data = eicar_test_string()},
                                                             {.name = "inner.zip", .data = build_zip({})}}));
  EXPECT_EQ(scan_error(nested),
            "Scan error: Nested archive is not expanded; scan is incomplete for " + nested.string() + "!inner.zip");

  const fs::path gz = dir_.write("payload.gz", archive_test::gzip(eicar_test_string()));
  auto result = scanner_.scan_file(gz);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->threats.size(), 1u);
  EXPECT_EQ(result->threats[0].file_path, gz.string() + "!gzip-payload");
  EXPECT_EQ(result->archive_inspection, (ArchiveInspection{ArchiveFormat::Gzip, 1, 0}));
}

// A known file that only looks like an archive (its name or first bytes say so, its content
// is no such archive) stays a finding: the inspection's error goes along with the infected
// result instead of replacing it. A clean file in the same state is the error alone.
TEST_F(ScanFileTest, AFindingOnTheWholeFileSurvivesAFailedArchiveInspection) {
  const std::string eicar = eicar_test_string();
  struct Case {
    std::string name;
    std::string prefix;  // before the test string; the built-in rule takes 68 to 72 bytes
    std::string error;   // how the inspection's error begins, after "Scan error: "
  };
  const std::vector<Case> cases = {
      {"gzip-magic.bin", "\x1f\x8b", "Scan error: Unable to inspect GZIP header: "},
      {"named.gz", "", "IO error: "},
      {"named.tgz", "", "Scan error: Invalid TAR archive "},
      {"named.zip", "", "Scan error: Invalid ZIP archive "},
      {"named.tar", "", "Scan error: Invalid TAR archive "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.write(c.name, c.prefix + eicar);
    const FileScanOutcome outcome = scanner_.scan_file_outcome(path);
    ASSERT_TRUE(outcome.result);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->display().starts_with(c.error)) << outcome.error->display();
    EXPECT_TRUE(outcome.result->is_infected);
    ASSERT_EQ(outcome.result->threats.size(), 1u);
    EXPECT_EQ(outcome.result->threats[0].id, "KELV.EICAR.001");
    EXPECT_EQ(outcome.result->threats[0].file_path, path.string());
    EXPECT_FALSE(outcome.result->archive_inspection);
    // A caller that takes one answer gets the finding.
    auto single = scanner_.scan_file(path);
    ASSERT_TRUE(single) << single.error().display();
    EXPECT_EQ(without_clock(*single), without_clock(*outcome.result));

    const fs::path clean = dir_.write("clean-" + c.name, c.prefix + std::string(eicar.size(), 'c'));
    const FileScanOutcome clean_outcome = scanner_.scan_file_outcome(clean);
    EXPECT_FALSE(clean_outcome.result);
    ASSERT_TRUE(clean_outcome.error);
    EXPECT_TRUE(scan_error(clean).starts_with(c.error)) << scan_error(clean);
  }
}

TEST(ScannerConstruction, RulesHeuristicsAndExtensions) {
  const auto first = rule_entry("RULE.FIRST", "shared_name", "one");
  const auto second = rule_entry("RULE.SECOND", "shared_name", "two");
  Scanner scanner(store_with({first, second, rule_entry("RULE.OTHER", "other", "three")}),
                  config_with(HeuristicLevel::Off));
  EXPECT_FALSE(scanner.heuristic_analyzer());
  ASSERT_TRUE(scanner.yara_matcher());
  EXPECT_EQ(scanner.rule_entries().size(), 3u);  // the built-in rule, shared_name, other
  EXPECT_EQ(scanner.rule_entries().at("shared_name").id, "RULE.FIRST");
  EXPECT_EQ(scanner.max_file_size(), 104'857'600u);
  EXPECT_EQ(scanner.supported_extensions().size(), 44u);
  EXPECT_EQ(scanner.supported_extensions().front(), "exe");
  EXPECT_EQ(scanner.supported_extensions().back(), "gz");

  Scanner empty(store_with({}, false), config_with(HeuristicLevel::High));
  EXPECT_FALSE(empty.yara_matcher());
  EXPECT_TRUE(empty.rule_entries().empty());
  ASSERT_TRUE(empty.heuristic_analyzer());
  EXPECT_EQ(empty.heuristic_analyzer()->score_threshold, 40u);
}

}  // namespace
}  // namespace kelvanor::scanner::filescanner::test
