// The file routines the quarantine's operations share.

#include "quarantine/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "quarantine/metadata.hpp"
#include "quarantine_fixture.hpp"

namespace kelvanor::quarantine::testing {
namespace {

using kelvanor::testing::read_file;

// Read together, the cases show the ID rule: ASCII letters, digits, '-' and '_' only, from 1 to
// 128 characters. The first ID has the shape the store gives its own items.
TEST(ItemIdRule, AcceptsAsciiWordsUpTo128Characters) {
  EXPECT_TRUE(manager::is_valid_item_id("item-0b0d6a8e-2f6c-4f34-9f0e-0a6c0d7e8f90"));
  EXPECT_TRUE(manager::is_valid_item_id(std::string(128, 'a')));
  EXPECT_TRUE(manager::is_valid_item_id("A_b-9"));
  // Each refused ID breaks one part of the rule. 129 characters is one over the limit, and the
  // empty string is one under. A dot anywhere refuses "item.1", ".." and the dot-led name. Either
  // slash, a space and the two UTF-8 bytes of a non-ASCII letter are refused too.
  for (const std::string& id :
       {std::string(129, 'a'), std::string(), std::string("item.1"), std::string(".."), std::string("a/b"),
        std::string("a\\b"), std::string("caf\xC3\xA9"), std::string("a b"), std::string(".item-x-staging")}) {
    // validate_item_id returns an error value, while is_valid_item_id is the plain yes/no form of
    // the same rule. display() puts the "Quarantine error: " prefix before the message.
    auto refused = manager::validate_item_id(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().display(), "Quarantine error: Invalid quarantine item ID");
  }
}

// normalize_sha256 trims white space from both ends, Unicode spaces included, and lowercases. The
// result must then be exactly 64 hex digits.
TEST(HashNormalisation, TrimsUnicodeWhiteSpaceAndLowercases) {
  const std::string lower(64, 'a');
  EXPECT_EQ(manager::normalize_sha256(" \t" + std::string(64, 'A') + "\n").value(), lower);
  EXPECT_EQ(manager::normalize_sha256("\xC2\xA0" + lower + "\xE3\x80\x80").value(), lower);  // U+00A0, U+3000
  // Refused cases: 63 and 65 digits, a non-hex 'g', a space in the middle (only the ends are
  // trimmed) and the empty string.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                 std::string(32, 'a') + " " + std::string(32, 'a'), std::string()}) {
    auto refused = manager::normalize_sha256(bad);
    ASSERT_FALSE(refused) << bad;
    // message() is the bare text. display() is the same text after the kind's prefix.
    EXPECT_EQ(refused.error().message(), "Scan result has an invalid SHA-256 hash");
  }
}

// Uses the shared quarantine fixture (home, root, victim() and the other helpers) with nothing
// added.
class StoreFilesTest : public QuarantineTest {};

// A symbolic link, a directory and a FIFO are refused with a message naming the path. A missing
// file is an Io error instead, since the open itself fails.
TEST_F(StoreFilesTest, LinkRefusingOpenNamesWhatItRefused) {
  const fs::path file = victim("a.bin", "abc");
  const fs::path link = home / "link";
  fs::create_symlink(file, link);
  const fs::path fifo = home / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_TRUE(manager::open_regular_file_no_follow(file));
  for (const fs::path& refused : {link, home, fifo}) {
    auto opened = manager::open_regular_file_no_follow(refused);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(),
              "Quarantine error: Refusing to access a non-regular or symbolic-link file: " + refused.string());
  }
  auto missing = manager::open_regular_file_no_follow(home / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KelvanorError::Kind::Io);

  // sha256_file opens through the same no-follow path. Hashing by way of the link therefore fails
  // with the Quarantine kind instead of hashing the target.
  EXPECT_EQ(manager::sha256_file(file).value(), sha256_of("abc"));
  auto through_link = manager::sha256_file(link);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind(), KelvanorError::Kind::Quarantine);
}

// Both private writers create their target exclusively. An existing file is kept, and a dangling
// link is neither replaced nor followed, so its target "nowhere" never appears.
TEST_F(StoreFilesTest, PrivateWritesNeverReplaceAnExistingName) {
  const fs::path source = victim("a.bin", "new bytes");
  const fs::path existing = victim("existing", "keep me");
  const fs::path dangling = home / "dangling";
  fs::create_symlink(home / "nowhere", dangling);

  for (const fs::path& target : {existing, dangling}) {
    auto copied = manager::copy_private_file(source, target);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), KelvanorError::Kind::Io);
    EXPECT_FALSE(manager::write_private_metadata(target, nlohmann::json::object()));
  }
  EXPECT_EQ(read_file(existing), "keep me");
  EXPECT_FALSE(fs::exists(home / "nowhere"));

  const fs::path fresh = home / "fresh";
  ASSERT_TRUE(manager::copy_private_file(source, fresh));
  EXPECT_EQ(read_file(fresh), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Group and other permission bits must all be zero, so only the owner can read the copy.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the private copy is readable by its owner only";

  // The keys are given out of order. The expected text shows the writer sorts keys, indents by two
  // spaces and adds no trailing newline.
  nlohmann::json value = {{"b", 1}, {"a", "x"}};
  ASSERT_TRUE(manager::write_private_metadata(home / "meta.json", value));
  EXPECT_EQ(read_file(home / "meta.json"), "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
}

// 200 KiB + 7 = 204807 bytes is odd, so it is no multiple of any power-of-two buffer and the last
// chunk is partial. The i*31+7 pattern makes the bytes vary, so a misplaced chunk would change the
// hash.
TEST_F(StoreFilesTest, CopyOfAnEmptyAndOfAMultiBlockFileIsExact) {
  std::string big(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  for (const std::string& content : {std::string(), big}) {
    const fs::path source = victim("src", content);
    const fs::path copy = home / "copy";
    ASSERT_TRUE(manager::copy_private_file(source, copy));
    EXPECT_EQ(read_file(copy), content);
    EXPECT_EQ(manager::sha256_file(copy).value(), sha256_of(content));
    // Both files are removed because the next round's copy_private_file refuses a name that
    // already exists.
    fs::remove(source);
    fs::remove(copy);
  }
}

// path_entry_exists looks at the entry itself, so a dangling link counts as present.
// regular_file_matches answers false, not an error, for anything that is not a regular file
// reached without a link.
TEST_F(StoreFilesTest, ExistenceAndMatchTests) {
  const fs::path file = victim("a.bin", "abc");
  const fs::path dangling = home / "dangling";
  fs::create_symlink(home / "nowhere", dangling);
  const fs::path link = home / "link";
  fs::create_symlink(file, link);

  EXPECT_TRUE(manager::path_entry_exists(dangling).value());
  EXPECT_FALSE(manager::path_entry_exists(home / "missing").value());

  const std::string hash = sha256_of("abc");
  // The expected hash goes through the same normalisation, so padding and case do not matter.
  EXPECT_TRUE(manager::regular_file_matches(file, "  " + hash + "\n").value());
  EXPECT_FALSE(manager::regular_file_matches(file, sha256_of("abd")).value());
  for (const fs::path& other : {home / "missing", home, link, dangling}) {
    EXPECT_FALSE(manager::regular_file_matches(other, hash).value()) << other;
  }
  // A malformed expected hash is an error, not a plain mismatch.
  EXPECT_FALSE(manager::regular_file_matches(file, "not a hash"));
}

// source_identity records size and modification time. Two calls on an untouched file compare
// equal.
TEST_F(StoreFilesTest, SourceIdentityNoticesSizeAndTimeAndRefusesLinks) {
  const fs::path file = victim("a.bin", "abc");
  const auto before = manager::source_identity(file).value();
  EXPECT_EQ(before.size, 3u);
  ASSERT_TRUE(before.modified.has_value());
  EXPECT_EQ(manager::source_identity(file).value(), before);

  // UTIME_OMIT keeps the access time. Only the modification time moves, to a fixed second plus 5
  // ns, so the identity changes while the size stays 3.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto touched = manager::source_identity(file).value();
  EXPECT_NE(touched, before);
  EXPECT_EQ(touched.size, before.size);

  // A modification time 10 seconds before the epoch leaves modified empty.
  struct timespec ancient[2] = {{0, UTIME_OMIT}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ancient, 0), 0);
  EXPECT_FALSE(manager::source_identity(file).value().modified.has_value());

  fs::create_symlink(file, home / "link");
  auto refused = manager::source_identity(home / "link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Refusing to identify a non-regular or symbolic-link file: " + (home / "link").string());
}

// The links inside the item are removed as links. Neither home nor the file outside behind them
// loses anything.
TEST_F(StoreFilesTest, ItemFolderRemovalDoesNotFollowLinks) {
  const fs::path outside = victim("outside.bin", "keep");
  const fs::path item = build_item(root, {.states = {State::Intent}});
  fs::create_symlink(home, item / "link-to-home");
  fs::create_symlink(outside, item / "journal" / "x.json");
  ASSERT_TRUE(manager::remove_item_folder(item));
  // symlink_status checks that no entry of any kind is left at the item's path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
  EXPECT_EQ(read_file(outside), "keep");
}

}  // namespace
}  // namespace kelvanor::quarantine::testing
