// File identity and the inventory record with its JSON form.
#include "base/ascii.hpp"
#include "disk_analyzer/file_records.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/siphash.hpp"
#include "disk_analyzer/file_records_json.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kelvanor::common::json;
using kelvanor::disk_analyzer::age_in_days;
using kelvanor::disk_analyzer::file_identity;
using kelvanor::disk_analyzer::FileRecord;
using kelvanor::disk_analyzer::make_file_record;
using kelvanor::disk_analyzer::physical_identity;
using kelvanor::platform::time::Instant;
using kelvanor::testing::TempDir;

// Accepts only the exact form "physical:" followed by 16 lowercase hex digits, so the required
// length is 9 + 16 = 25; a shorter unpadded hash or uppercase digits would fail.
bool is_physical(const std::string& identity) {
  constexpr std::string_view kPrefix = "physical:";
  return identity.size() == kPrefix.size() + 16 && identity.starts_with(kPrefix) &&
         identity.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string::npos;
}

// Hard links, symbolic links and paths with "." in them must all give the identity of the file
// they reach, while a second file with the same bytes must not; a directory also gets a physical
// identity.
TEST(FileIdentity, NamesThePhysicalFileBehindEveryName) {
  TempDir dir;
  const fs::path file = dir.write("a.bin", "content");
  const fs::path other = dir.write("b.bin", "content");
  fs::create_hard_link(file, dir / "hard.bin");
  fs::create_symlink(file, dir / "link.bin");
  fs::create_directory(dir / "Folder");

  const std::string id = file_identity(file);
  EXPECT_TRUE(is_physical(id)) << id;
  EXPECT_EQ(file_identity(dir / "hard.bin"), id);
  // The link is followed to its target, so it reports the target's identity and not the link's
  // own.
  EXPECT_EQ(file_identity(dir / "link.bin"), id);
  EXPECT_EQ(file_identity(dir.path() / "." / "a.bin"), id);
  EXPECT_NE(file_identity(other), id);
  EXPECT_TRUE(is_physical(file_identity(dir / "Folder")));

  // A file replaced under the same name is another file.
  fs::remove(file);
  dir.write("a.bin", "content");
  // The recreated file must not take over the identity recorded for the removed one.
  EXPECT_NE(file_identity(file), id);
}

TEST(FileIdentity, DeviceAndInodeBothCount) {
  // Both numbers must feed the hash: changing either the device or the inode alone changes the
  // identity, while equal inputs give equal text.
  EXPECT_NE(physical_identity(1, 42), physical_identity(2, 42));
  EXPECT_NE(physical_identity(1, 42), physical_identity(1, 43));
  EXPECT_EQ(physical_identity(1, 42), physical_identity(1, 42));
}

// When a path cannot be reached, the identity is "path:" plus the native path with only ASCII
// letters lowered, so "Ü" and "ï" keep their case.
TEST(FileIdentity, UnreachablePathsFallBackToTheLoweredPath) {
  TempDir dir;
  const fs::path missing = dir / "Ünïcode DIR" / "File.TXT";
  // The expected value is built with the same ASCII-only lowering that the identity uses, rather
  // than from a literal.
  const std::string expected = "path:" + [&] {
    std::string s = missing.native();
    kelvanor::common::ascii::lower_in_place(s);
    return s;
  }();
  EXPECT_EQ(file_identity(missing), expected);
  EXPECT_NE(expected.find("Ü"), std::string::npos);  // only A to Z are lowered

  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(file_identity(fs::path("/nonexistent/\xff" "A")), "path:/nonexistent/\xEF\xBF\xBD" "a");
}

// Walks device numbers until a hash happens to start with three zero hex digits, which shows the
// value is zero-padded to 16 digits and not shortened. If none turns up in 200000 tries, the test
// is skipped rather than failed.
TEST(FileIdentity, SmallHashesKeepSixteenDigits) {
  // Search for a device number whose hash has leading zero nibbles, then check the padding.
  for (uint64_t device = 0; device < 200000; ++device) {
    const std::string id = physical_identity(device, 7);
    ASSERT_EQ(id.size(), std::string("physical:").size() + 16);
    // Offset 9 is the length of "physical:", so this compares the first three hex digits.
    if (id.compare(9, 3, "000") == 0) return;
  }
  GTEST_SKIP() << "no small hash found in the searched range";
}

TEST(FileRecordTimes, FieldsFollowTheLastWriteTime) {
  // The start is 1,800,000,000 s plus 500 ns. An age is counted in whole days only when the file
  // is not newer than the start. For example, a time exactly 86,400 s earlier gives 1, and 501 ns
  // instead of 500 falls one nanosecond short and gives 0. Seconds and nanoseconds are left empty
  // before 1970, and nanoseconds are also empty past 2^64 − 1. For example, 2e10 s is 2e19 ns,
  // which overflows.
  const Instant start{1'800'000'000, 500};
  const struct {
    Instant last_write;
    std::optional<uint64_t> seconds;
    std::optional<uint64_t> nanos;
    std::optional<uint64_t> age;
  } cases[] = {
      {{1'800'000'000 - 86'400, 500}, 1'799'913'600, 1'799'913'600'000'000'500ULL, 1},
      // One nanosecond short of a full day is still day 0.
      {{1'800'000'000 - 86'400, 501}, 1'799'913'600, 1'799'913'600'000'000'501ULL, 0},
      {{1'800'000'000, 501}, 1'800'000'000, 1'800'000'000'000'000'501ULL, std::nullopt},  // after the start
      {{0, 0}, 0, 0, 20'833},
      {{-1, 999'999'999}, std::nullopt, std::nullopt, 20'833},  // before 1970
      {{20'000'000'000, 0}, 20'000'000'000, std::nullopt, std::nullopt},  // nanoseconds beyond 64 bits
      {{INT64_MIN, 0}, std::nullopt, std::nullopt, 106'751'991'188'133ULL},
  };
  for (const auto& c : cases) {
    // The arguments are the path, the identity, 10 logical bytes, 4096 allocated bytes, the last
    // write time and the start. The allocated size is copied through unchanged whatever the times
    // are.
    const FileRecord r = make_file_record("/f", "id", 10, 4096, c.last_write, start);
    EXPECT_EQ(r.modified_at_unix, c.seconds) << c.last_write.seconds;
    EXPECT_EQ(r.modified_at_unix_nanos, c.nanos) << c.last_write.seconds;
    EXPECT_EQ(r.age_days, c.age) << c.last_write.seconds;
    EXPECT_EQ(r.allocated_bytes, 4096u);
  }
}

// Writing emits all seven keys in a fixed order, with absent times as null. Backslash, quote and
// tab are escaped, and the Cyrillic text is written as raw UTF-8.
TEST(FileRecordJson, WritesEveryKeyAndReadsAbsentTimesAsNull) {
  FileRecord r;
  r.path = "C:\\Users\\Ан\\\"q\"\t.txt";
  r.identity = "physical:00000000000000ff";
  r.logical_bytes = 5;
  r.allocated_bytes = 5;
  const auto text = json::to_compact(r);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text,
            R"({"path":"C:\\Users\\Ан\\\"q\"\t.txt","identity":"physical:00000000000000ff","logical_bytes":5,)"
            R"("allocated_bytes":5,"modified_at_unix":null,"modified_at_unix_nanos":null,"age_days":null})");
  EXPECT_EQ(json::from_text<FileRecord>(*text), r);
  // Reading accepts the keys in any order and treats the time keys, when left out, as absent.
  EXPECT_EQ(json::from_text<FileRecord>(
                R"({"allocated_bytes":5,"logical_bytes":5,"identity":"physical:00000000000000ff","path":"C:\\Users\\Ан\\\"q\"\t.txt"})"),
            r);

  r.modified_at_unix = 1;
  r.modified_at_unix_nanos = 1'000'000'000;
  r.age_days = 0;
  EXPECT_EQ(json::from_text<FileRecord>(*json::to_compact(r)), r);
}

// Each document is refused, and the message text is compared exactly: a missing required key, an
// unknown key (listing the seven accepted ones), a repeated key, a negative size, and a non-string
// path.
TEST(FileRecordJson, RefusesWhatIsNotARecord) {
  const struct {
    const char* doc;
    const char* message;
  } cases[] = {
      {R"({"path":"/a","logical_bytes":1,"allocated_bytes":1})", "missing field `identity`"},
      {R"({"path":"/a","identity":"x","logical_bytes":1,"allocated_bytes":1,"inode":3})",
       "unknown field `inode`, expected one of `path`, `identity`, `logical_bytes`, `allocated_bytes`, "
       "`modified_at_unix`, `modified_at_unix_nanos`, `age_days`"},
      {R"({"path":"/a","path":"/b","identity":"x","logical_bytes":1,"allocated_bytes":1})", "duplicate field `path`"},
      {R"({"path":"/a","identity":"x","logical_bytes":-1,"allocated_bytes":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"path":7,"identity":"x","logical_bytes":1,"allocated_bytes":1})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto read = json::from_text<FileRecord>(c.doc);
    ASSERT_FALSE(read) << c.doc;
    EXPECT_EQ(read.error().message(), c.message);
  }
}

// A path whose bytes are not UTF-8 cannot be written. The failed append leaves the buffer exactly
// as it was ("kept"), and the tree form fails too.
TEST(FileRecordJson, APathThatIsNotUtf8IsNotWritten) {
  FileRecord r;
  r.path = fs::path("/data/\xff.bin");
  std::string out = "kept";
  const auto done = json::append_compact(out, r);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(json::to_tree(r));
}

}  // namespace
