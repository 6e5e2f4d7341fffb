/*
 * Tests the file layer's functions for reading, creating, replacing, publishing, moving, linking
 * and handling folders, each against real entries in a temporary folder made for the test. Most
 * cases first build an awkward entry on disk, such as a link, a dangling link, a FIFO, a bound
 * Unix socket, a folder or /dev/null. They then check both the returned result and the names left
 * in the folder. Races are staged through fault points: a callback given to set_fault runs at a
 * named step inside the call, and either changes the folder as another process would or returns an
 * errno that fails that step. FilesTest clears every fault in TearDown, so a callback left set by
 * a test that stops early cannot fire in the next one.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "platform/uuid.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = kelvanor::platform::files;
using files::FaultPoint;
using files::FileKind;
using files::ReadFailure;
using files::ReadStep;
using kelvanor::testing::names_in_folder;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;

// Lets rename_no_replace fall back when the no-replace rename is unavailable; the tests fake that
// case by making RenameNoReplaceSyscall return EINVAL, and still expect an occupied name to be
// refused.
constexpr auto kLinkFallback = files::WithoutNoReplace::LinkThenUnlink;

void append(const fs::path& path, std::string_view bytes) {
  // Append mode puts the bytes after the existing content, which is how a test grows a file while
  // it is being read.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// A bound Unix socket at `path`; the descriptor stays open for the test's life.
files::UniqueFd make_socket(const fs::path& path) {
  // The value-initialised sockaddr_un keeps a zero in the last byte of sun_path, because strncpy
  // copies at most size minus one bytes; so the path stays terminated, and a longer path would be
  // cut short.
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A failed bind is reported with strerror, but the descriptor is still returned and the test
  // carries on.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// Every test gets a fresh TempDir; faults set inside a test are cleared after it even when an
// ASSERT ends it early, and several tests never clear them themselves.
class FilesTest : public ::testing::Test {
 protected:
  void TearDown() override { kelvanor::faults::clear_faults(); }
  TempDir dir;
};

// ---- Reading ----------------------------------------------------------------------------

TEST_F(FilesTest, NonRegularEntriesAreRefusedAtThePathWithoutBlocking) {
  // The target.json file only gives the links something to point at; every path in the cases table
  // is refused, including the dangling link, which is judged as a link and not as a missing file.
  const auto target = dir.write("target.json", "{}");
  fs::create_symlink(target, dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A socket path must fit sun_path (108 bytes); the temporary folder is short enough.
  const fs::path socket_path = dir / "s";
  auto socket = make_socket(socket_path);

  struct Case {
    fs::path path;
    FileKind found;
  };
  const std::vector<Case> cases = {
      {dir / "link", FileKind::Symlink},     {dir / "dangling", FileKind::Symlink},
      {dir / "folder", FileKind::Directory}, {dir / "fifo", FileKind::Fifo},
      {socket_path, FileKind::Socket},       {"/dev/null", FileKind::CharDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The refusal comes at InspectPath, before any open, which is why a FIFO with no writer does
    // not hang the test and /dev/null is refused without being read.
    auto opened = files::open_regular_no_follow(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().reason, ReadFailure::Reason::NotRegular);
    EXPECT_EQ(opened.error().step, ReadStep::InspectPath);
    EXPECT_EQ(opened.error().found, c.found);

    // read_regular_file reports the same reason and kind as the open, so callers see one refusal
    // whichever entry point they use.
    auto read = files::read_regular_file(c.path, 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().reason, ReadFailure::Reason::NotRegular);
    EXPECT_EQ(read.error().found, c.found);
  }

  auto refused = files::read_regular_file(dir / "fifo", 10);
  // describe gives the message without the "IO error: " prefix; to_error turns the refusal into an
  // IO error of kind InvalidInput.
  EXPECT_EQ(refused.error().describe(dir / "fifo"), (dir / "fifo").string() + " is a FIFO, not a regular file");
  const auto as_error = refused.error().to_error(dir / "fifo");
  ASSERT_NE(as_error.io_error(), nullptr);
  EXPECT_EQ(as_error.io_error()->kind(), kelvanor::common::error::IoErrorKind::InvalidInput);
}

TEST_F(FilesTest, FollowingOpenTakesALinkToARegularFileAndNothingElse) {
  const auto target = dir.write("manifest.json", "{}");
  fs::create_symlink(target, dir / "link");
  fs::create_symlink(dir / "fifo", dir / "fifo-link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The following open accepts the link because its target is a regular file; the size reported,
  // 2, is that of the target's "{}".
  auto linked = files::open_regular_follow(dir / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->info.size, 2u);
  // The empty name makes the path the test folder itself, so the refusal names a Directory;
  // fifo-link is followed and reports the FIFO it leads to, not a link.
  for (const auto& [name, found] : std::vector<std::pair<std::string, FileKind>>{
           {"fifo", FileKind::Fifo}, {"fifo-link", FileKind::Fifo}, {"", FileKind::Directory}}) {
    auto refused = files::open_regular_follow(dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().reason, ReadFailure::Reason::NotRegular) << name;
    EXPECT_EQ(refused.error().found, found) << name;
  }
  // A missing name is a not-found failure, not a NotRegular refusal.
  EXPECT_TRUE(files::open_regular_follow(dir / "missing").error().not_found());
}

// The three swaps show which step catches each entry: a FIFO and a folder get through the open and
// are refused at InspectHandle, while a link fails at Open itself, with the kind reported as
// Symlink.
TEST_F(FilesTest, NameSwappedAfterThePathCheckIsRefusedOnTheDescriptor) {
  KELVANOR_REQUIRE_FAULTS();
  const auto path = dir.write("doc.json", "{}");
  const auto other = dir.write("other.json", "secret");

  // A FIFO swapped in: the non-blocking open returns at once and the descriptor check refuses.
  kelvanor::faults::set_fault(FaultPoint::AfterPathCheck, [&] {
    fs::remove(path);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return 0;
  });
  auto fifo = files::open_regular_no_follow(path);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().reason, ReadFailure::Reason::NotRegular);
  EXPECT_EQ(fifo.error().step, ReadStep::InspectHandle);
  EXPECT_EQ(fifo.error().found, FileKind::Fifo);

  // A link swapped in: the open does not follow it.
  kelvanor::faults::set_fault(FaultPoint::AfterPathCheck, [&] {
    fs::remove(path);
    fs::create_symlink(other, path);
    return 0;
  });
  // The previous run left a FIFO at the path, so it is removed and a regular file written again;
  // the callback then removes this fresh file.
  fs::remove(path);
  dir.write("doc.json", "{}");
  auto link = files::open_regular_no_follow(path);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().reason, ReadFailure::Reason::NotRegular);
  EXPECT_EQ(link.error().step, ReadStep::Open);
  EXPECT_EQ(link.error().found, FileKind::Symlink);

  // A folder swapped in.
  kelvanor::faults::set_fault(FaultPoint::AfterPathCheck, [&] {
    fs::remove(path);
    fs::create_directory(path);
    return 0;
  });
  // The previous run left a link at the path, so the same reset is done before the folder swap.
  fs::remove(path);
  dir.write("doc.json", "{}");
  auto folder = files::open_regular_no_follow(path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().step, ReadStep::InspectHandle);
  EXPECT_EQ(folder.error().found, FileKind::Directory);
}

TEST_F(FilesTest, SizeLimitHoldsBeforeAndWhileReading) {
  KELVANOR_REQUIRE_FAULTS();
  const auto exact = dir.write("exact", std::string(100, 'a'));
  const auto over = dir.write("over", std::string(101, 'a'));
  const auto empty = dir.write("empty", "");

  // The limit is inclusive: 100 bytes under a 100-byte limit pass, and an empty file reads as an
  // empty string.
  auto ok = files::read_regular_file(exact, 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::string(100, 'a'));
  auto nothing = files::read_regular_file(empty, 100);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "");

  // Recorded size: refused before anything is opened.
  auto big = files::read_regular_file(over, 100);
  // The 101-byte file is refused at InspectPath on its recorded size, with observed 101 and limit
  // 100.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().reason, ReadFailure::Reason::TooLarge);
  EXPECT_EQ(big.error().step, ReadStep::InspectPath);
  EXPECT_EQ(big.error().observed, 101u);
  EXPECT_EQ(big.error().limit, 100u);
  EXPECT_EQ(big.error().describe(over), over.string() + " exceeds the 100 byte limit (observed at least 101 bytes)");

  // A file that grows past the limit after the size checks is refused after limit + 1 bytes.
  kelvanor::faults::set_fault(FaultPoint::BeforeRead, [&] {
    append(exact, std::string(5000, 'b'));
    return 0;
  });
  // The BeforeRead callback appends 5000 bytes after the size checks passed; the read stops and
  // reports 101, that is limit plus one, not the 5100 bytes now on disk.
  auto grown = files::read_regular_file(exact, 100);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().reason, ReadFailure::Reason::TooLarge);
  EXPECT_EQ(grown.error().step, ReadStep::Read);
  EXPECT_EQ(grown.error().observed, 101u);
}

TEST_F(FilesTest, ReadLimitedStopsOneBytePastTheLimit) {
  const auto path = dir.write("data", std::string(300000, 'x'));
  auto opened = files::open_regular_no_follow(path);
  ASSERT_TRUE(opened);
  // A misleading hint must not matter; the limit is counted on the bytes themselves.
  auto read = files::read_limited(opened->fd.get(), 200000, 10);
  // Limit 200000 with a hint of 10: the read still counts real bytes and fails with observed
  // 200001, and the file offset of 200001 shows it read exactly one byte past the limit.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().observed, 200001u);
  off_t position = ::lseek(opened->fd.get(), 0, SEEK_CUR);
  EXPECT_EQ(position, 200001);

  // After rewinding, the same descriptor read with a limit equal to the file size returns all
  // 300000 bytes.
  ASSERT_EQ(::lseek(opened->fd.get(), 0, SEEK_SET), 0);
  auto whole = files::read_limited(opened->fd.get(), 300000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 300000u);
}

TEST_F(FilesTest, MissingFileIsAnIoFailureNamedNotFound) {
  // A missing file fails at InspectPath; to_error keeps the not-found nature, so is_not_found
  // still recognises it after conversion.
  auto read = files::read_regular_file(dir / "absent", 10);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().not_found());
  EXPECT_EQ(read.error().step, ReadStep::InspectPath);
  EXPECT_TRUE(files::is_not_found(read.error().to_error(dir / "absent")));

  // exists_no_follow answers false for a missing name without failing, but true for a dangling
  // link, because the link entry itself exists.
  auto exists = files::exists_no_follow(dir / "absent");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  fs::create_symlink(dir / "absent", dir / "dangling");
  EXPECT_TRUE(*files::exists_no_follow(dir / "dangling"));
}

// ---- Creating and replacing --------------------------------------------------------------

TEST_F(FilesTest, CreateNewNeverOpensAnExistingNameOrLink) {
  // A dangling link, an existing file and a folder all count as taken; create_new does not follow
  // the link, which is why would-be-created is never made.
  const auto existing = dir.write("existing", "keep me");
  fs::create_symlink(dir / "would-be-created", dir / "dangling");
  fs::create_directory(dir / "folder");

  for (const auto& name : {"existing", "dangling", "folder"}) {
    SCOPED_TRACE(name);
    auto fd = files::create_new(dir / name, 0600);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(files::is_already_exists(fd.error())) << fd.error().debug();
  }
  EXPECT_EQ(read_file(existing), "keep me");
  EXPECT_FALSE(fs::exists(dir / "would-be-created"));

  // write_new_file creates with the given mode; the check expects exactly owner read and write.
  ASSERT_TRUE(files::write_new_file(dir / "fresh", "new bytes", 0600));
  EXPECT_EQ(read_file(dir / "fresh"), "new bytes");
  EXPECT_EQ(fs::status(dir / "fresh").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A second write with the default mode is refused because the name exists, and the first content
  // stays.
  EXPECT_FALSE(files::write_new_file(dir / "fresh", "other"));
  EXPECT_EQ(read_file(dir / "fresh"), "new bytes");
}

TEST_F(FilesTest, DurableReplaceWritesANewVersionAndLeavesNoTemporaryFile) {
  KELVANOR_REQUIRE_FAULTS();
  const auto target = dir.write("state.json", "old");
  std::set<std::string> seen_during_rename;
  // The callback returns 0, so the rename goes on; it only records the folder's names at that
  // moment.
  kelvanor::faults::set_fault(FaultPoint::ReplaceRename, [&] {
    seen_during_rename = names_in_folder(dir.path());
    return 0;
  });
  ASSERT_TRUE(files::durable_replace(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"state.json"});

  // The temporary sibling: a dot, the name, a dot, a UUID, ".tmp".
  ASSERT_EQ(seen_during_rename.size(), 2u);
  // std::set keeps names in sorted order and '.' sorts before 's', so the first name is the
  // temporary one; its length is 12 for ".state.json." plus 36 for the UUID plus 4 for ".tmp", 52
  // in all.
  const std::string temp = *seen_during_rename.begin();
  const std::string prefix = ".state.json.";
  ASSERT_EQ(temp.size(), prefix.size() + 36 + 4) << temp;
  EXPECT_EQ(temp.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(kelvanor::platform::uuid::parse(temp.substr(prefix.size(), 36))) << temp;
  EXPECT_EQ(temp.substr(prefix.size() + 36), ".tmp");

  // A missing target is created.
  ASSERT_TRUE(files::durable_replace(dir / "fresh.json", "first"));
  // durable_replace also works when the target does not exist yet.
  EXPECT_EQ(read_file(dir / "fresh.json"), "first");
  // The temporary path is built in the target's folder, with ".", the name, ".", the given id and
  // ".tmp"; a bare name gets "." as its folder.
  EXPECT_EQ(files::replace_temp_path(dir / "a.json", "u1"), dir / ".a.json.u1.tmp");
  EXPECT_EQ(files::replace_temp_path("a.json", "u1"), fs::path(".") / ".a.json.u1.tmp");
}

TEST_F(FilesTest, DurableReplaceFailureKeepsTheOldFileAndRemovesTheTemporary) {
  KELVANOR_REQUIRE_FAULTS();
  // Each fault returns EIO at the write, the sync or the rename; every time the error carries EIO,
  // the old content stays and the temporary file is gone.
  for (const auto point : {FaultPoint::ReplaceWrite, FaultPoint::ReplaceSync, FaultPoint::ReplaceRename}) {
    SCOPED_TRACE(static_cast<int>(point));
    // The target is written again each round, since the loop relies on the old version being in
    // place.
    const auto target = dir.write("state.json", "old version");
    kelvanor::faults::clear_faults();
    kelvanor::faults::set_fault(point, [] { return EIO; });
    auto replaced = files::durable_replace(target, "new version");
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(files::has_os_error(replaced.error(), EIO));
    EXPECT_EQ(read_file(target), "old version");
    EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"state.json"});
  }

  // The folder flush fails after the rename: the new version is in place and the error says so.
  kelvanor::faults::clear_faults();
  // The folder sync comes after the rename, so its failure is reported while the target already
  // holds the new version and no temporary name is left behind.
  kelvanor::faults::set_fault(FaultPoint::ReplaceSyncDirectory, [] { return EIO; });
  const auto target = dir / "state.json";
  EXPECT_FALSE(files::durable_replace(target, "new version"));
  EXPECT_EQ(read_file(target), "new version");
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"state.json"});
}

TEST_F(FilesTest, DurableReplaceWithoutFaultsRefusesAFolderAndReplacesALinkAsAName) {
  // A real failure at the rename: a non-empty folder stands at the target.
  fs::create_directory(dir / "taken");
  // The folder is not empty, so the real rename over it fails; the folder and its content survive,
  // and the temporary file is removed.
  dir.write("taken/inner", "inner");
  EXPECT_FALSE(files::durable_replace(dir / "taken", "bytes"));
  EXPECT_EQ(read_file(dir / "taken/inner"), "inner");
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"taken"});

  // A link at the target is replaced by the new file; what it pointed at is untouched.
  const auto victim = dir.write("victim", "victim content");
  // The rename replaces the link entry itself: the target becomes a regular file, and the file the
  // link pointed at keeps its content.
  fs::create_symlink(victim, dir / "doc.json");
  ASSERT_TRUE(files::durable_replace(dir / "doc.json", "document"));
  EXPECT_FALSE(fs::is_symlink(dir / "doc.json"));
  EXPECT_EQ(read_file(dir / "doc.json"), "document");
  EXPECT_EQ(read_file(victim), "victim content");
}

// A replace in two steps: the temporary file exists between them; dropped without a commit
// it goes and the target stays; committed, it takes the name once.
TEST_F(FilesTest, PendingReplaceTakesTheNameOnlyAtItsCommit) {
  // The first PendingReplace is dropped at the end of its block without a commit.
  const auto target = dir.write("report.json", "old");
  {
    auto pending = files::PendingReplace::begin(target);
    ASSERT_TRUE(pending) << pending.error().display();
    ASSERT_TRUE(files::write_all(pending->fd(), "half"));
    // While the first replace is pending, the folder holds both the target and the temporary file.
    EXPECT_EQ(names_in_folder(dir.path()).size(), 2u);
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"report.json"});

  auto pending = files::PendingReplace::begin(target);
  ASSERT_TRUE(pending);
  // 3 << 20 is 3145728 bytes, large enough that the write and the early writeback cover many
  // pages.
  const std::string bytes(3 << 20, 'r');
  ASSERT_TRUE(files::write_all(pending->fd(), bytes));
  // Handing written bytes to the disk early changes nothing of what is read.
  ASSERT_TRUE(files::start_writeback(pending->fd(), 0, bytes.size()));
  ASSERT_TRUE(pending->commit());
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"report.json"});
  // A second commit fails and leaves the committed bytes in place, so a replace can give its name
  // only once.
  EXPECT_FALSE(pending->commit());
  EXPECT_EQ(read_file(target), bytes);
}

// ---- Publishing a new file -----------------------------------------------------------------

// Writes `bytes` through publish_new, noting the names of the folder while it writes.
kelvanor::Result<void> publish_bytes(const fs::path& target, std::string_view bytes,
                                     std::set<std::string>* seen_while_writing = nullptr) {
  // The callback can record the folder's names while it writes, which shows the target name is not
  // yet taken at that point.
  files::PublishOptions options;
  options.mode = 0600;
  return files::publish_new(
      target,
      [&](int fd) {
        if (seen_while_writing) *seen_while_writing = names_in_folder(target.parent_path());
        return files::write_all(fd, bytes);
      },
      options);
}

TEST_F(FilesTest, PublishGivesTheNameOnlyToTheWholeFile) {
  const fs::path target = dir / "doc.json";
  std::set<std::string> during;
  ASSERT_TRUE(publish_bytes(target, "whole document", &during));
  EXPECT_EQ(read_file(target), "whole document");
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"doc.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored; the expected mode is
  // 0600 with the umask bits removed, for example 0400 under a umask of 0277.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~umask);
  // While the bytes were written only the temporary sibling existed: a dot, the name, a dot,
  // 32 hexadecimal digits, ".tmp".
  ASSERT_EQ(during.size(), 1u);
  // The temporary name is 10 characters for ".doc.json." plus 32 hex digits plus 4 for ".tmp", 46
  // in all.
  const std::string temp = *during.begin();
  const std::string prefix = ".doc.json.";
  ASSERT_EQ(temp.size(), prefix.size() + 32 + 4) << temp;
  EXPECT_EQ(temp.substr(0, prefix.size()), prefix);
  EXPECT_EQ(temp.substr(prefix.size() + 32), ".tmp");
}

TEST_F(FilesTest, PublishNeverTakesAnOccupiedName) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> occupy;
    // When true, the name is taken inside the write callback, so publishing fails only at the
    // naming step.
    bool while_writing;  // the name is taken after the write began
  };
  const Case cases[] = {
      {"a file", [](const fs::path& p) { std::ofstream(p) << "theirs"; }, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, false},
      {"a file made while the document is written", [](const fs::path& p) { std::ofstream(p) << "theirs"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so no case sees another case's occupant.
    const TempDir folder;
    const fs::path target = folder / "doc.json";
    if (!c.while_writing) c.occupy(target);
    bool written = false;
    auto published = files::publish_new(target, [&](int fd) {
      written = true;
      if (c.while_writing) c.occupy(target);
      return files::write_all(fd, "ours");
    });
    ASSERT_FALSE(published);
    EXPECT_TRUE(files::is_already_exists(published.error())) << published.error().display();
    // An occupied name is caught before the callback runs; only the case where the name is taken
    // during writing reaches the write.
    EXPECT_EQ(written, c.while_writing) << "a name taken from the start costs no write";
    // The temporary file is always removed, leaving only the occupant.
    EXPECT_EQ(names_in_folder(folder.path()), std::set<std::string>{"doc.json"});
    // Only a regular-file occupant can be read back; the folder and the dangling link are left as
    // they were.
    if (fs::is_regular_file(fs::symlink_status(target))) {
      EXPECT_EQ(read_file(target), "theirs");
    }
  }
}

TEST_F(FilesTest, PublishFailuresLeaveTheNameFree) {
  KELVANOR_REQUIRE_FAULTS();
  const fs::path target = dir / "doc.json";
  // EIO at the write or at the naming step leaves the folder empty: the temporary file is removed
  // and the target is never named.
  for (const auto point : {FaultPoint::PublishWrite, FaultPoint::PublishName}) {
    SCOPED_TRACE(static_cast<int>(point));
    kelvanor::faults::clear_faults();
    kelvanor::faults::set_fault(point, [] { return EIO; });
    auto published = publish_bytes(target, "document");
    ASSERT_FALSE(published);
    EXPECT_TRUE(files::has_os_error(published.error(), EIO));
    EXPECT_TRUE(names_in_folder(dir.path()).empty());
  }
  kelvanor::faults::clear_faults();
  // An error returned by the callback itself is passed through unchanged, with the same cleanup.
  auto refused = files::publish_new(target, [](int) -> kelvanor::Result<void> {
    return kelvanor::KelvanorError::Parse("cannot write the document");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot write the document");
  EXPECT_TRUE(names_in_folder(dir.path()).empty());

  // A file system without the no-replace flag: the name is given by a link and the
  // temporary name removed.
  kelvanor::faults::set_fault(FaultPoint::RenameNoReplaceSyscall, [] { return EINVAL; });
  // With the no-replace rename failing with EINVAL, the name is still given, and only the target
  // remains afterwards.
  ASSERT_TRUE(publish_bytes(target, "linked"));
  EXPECT_EQ(read_file(target), "linked");
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"doc.json"});

  // The folder flush fails after the name was given: the whole file has it.
  kelvanor::faults::clear_faults();
  // The sync fails after the naming, so the call reports failure while other.json already holds
  // the whole file.
  kelvanor::faults::set_fault(FaultPoint::PublishSyncDirectory, [] { return EIO; });
  EXPECT_FALSE(publish_bytes(dir / "other.json", "named"));
  EXPECT_EQ(read_file(dir / "other.json"), "named");
  EXPECT_EQ(names_in_folder(dir.path()), (std::set<std::string>{"doc.json", "other.json"}));
}

// ---- Moving, linking, identity -------------------------------------------------------

TEST_F(FilesTest, RenameNoReplaceRefusesAnOccupiedTargetWithAndWithoutTheFallback) {
  // The loop runs every check once with the native rename and once with EINVAL forcing the link
  // fallback.
  KELVANOR_REQUIRE_FAULTS();
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "link fallback" : "renameat2");
    kelvanor::faults::clear_faults();
    if (fallback) kelvanor::faults::set_fault(FaultPoint::RenameNoReplaceSyscall, [] { return EINVAL; });
    // A newline and control bytes in the source check that the moved content is byte for byte the
    // same.
    const auto from = dir.write("from", "source bytes\n\x01\x02");
    const auto to = dir.write("to", "occupant bytes");

    auto refused = files::rename_no_replace(from, to, kLinkFallback);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(files::is_already_exists(refused.error())) << refused.error().debug();
    EXPECT_EQ(read_file(from), "source bytes\n\x01\x02");
    EXPECT_EQ(read_file(to), "occupant bytes");

    // A dangling link also occupies the name.
    fs::remove(to);
    // The dangling link is refused as an occupant and is not followed, so nowhere is never
    // created.
    fs::create_symlink(dir / "nowhere", to);
    EXPECT_TRUE(files::is_already_exists(files::rename_no_replace(from, to, kLinkFallback).error()));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    fs::remove(to);

    // The same identity after the move shows the entry was moved, not copied, and a link count of
    // 1 shows no extra name was left behind by the fallback.
    const auto before = files::identity_no_follow(from);
    ASSERT_TRUE(files::rename_no_replace(from, to, kLinkFallback));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(read_file(to), "source bytes\n\x01\x02");
    EXPECT_EQ(*files::identity_no_follow(to), *before);
    EXPECT_EQ(fs::hard_link_count(to), 1u);

    // A missing source is reported as not found.
    EXPECT_TRUE(files::is_not_found(files::rename_no_replace(dir / "absent", dir / "elsewhere", kLinkFallback).error()));
    fs::remove(to);
  }
}

TEST_F(FilesTest, WithoutTheNoReplaceFlagAStrictRenameMovesNothing) {
  KELVANOR_REQUIRE_FAULTS();
  // With Fail instead of the fallback, EINVAL ends the call with its own message; no link is made
  // and the target never appears.
  kelvanor::faults::set_fault(FaultPoint::RenameNoReplaceSyscall, [] { return EINVAL; });
  const auto from = dir.write("from", "source");
  auto refused = files::rename_no_replace(from, dir / "to", files::WithoutNoReplace::Fail);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "IO error: the file system cannot rename without replacing the target");
  EXPECT_EQ(read_file(from), "source");
  EXPECT_EQ(fs::hard_link_count(from), 1u);
  EXPECT_EQ(names_in_folder(dir.path()), std::set<std::string>{"from"});
}

TEST_F(FilesTest, TheLinkFallbackTakesItsNameBackWhenTheSourceIsNotTheExpectedFile) {
  KELVANOR_REQUIRE_FAULTS();
  // The expected identity belongs to planned, but from is a different file, so after linking the
  // fallback finds the mismatch and removes the name it gave.
  kelvanor::faults::set_fault(FaultPoint::RenameNoReplaceSyscall, [] { return EINVAL; });
  const auto from = dir.write("from", "swapped in");
  const auto planned = files::identity_no_follow(dir.write("planned", "planned")).value();
  auto refused = files::rename_no_replace_at(AT_FDCWD, from, AT_FDCWD, dir / "to", kLinkFallback, &planned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "IO error: " + from.string() + " was replaced during the move");
  // Only from and planned remain, and from still has one link, so the temporary link at to was
  // removed.
  EXPECT_EQ(fs::hard_link_count(from), 1u);
  EXPECT_EQ(names_in_folder(dir.path()), (std::set<std::string>{"from", "planned"}));
}

TEST_F(FilesTest, RenameNoReplaceActsInTheOpenedFolders) {
  dir.write("a/f", "mine");
  fs::create_directory(dir / "b");
  auto from = files::open_folder_no_links(dir / "a");
  auto to = files::open_folder_no_links(dir / "b");
  ASSERT_TRUE(from && to);
  // Re-pointing the path after the open does not re-point the move.
  fs::rename(dir / "b", dir / "b-moved");
  // The folders were opened before this rename, so the move works on the opened descriptors: g
  // lands in b-moved, and the new b stays empty.
  fs::create_directory(dir / "b");
  ASSERT_TRUE(files::rename_no_replace_at(from->get(), "f", to->get(), "g", files::WithoutNoReplace::Fail));
  EXPECT_EQ(read_file(dir / "b-moved" / "g"), "mine");
  EXPECT_TRUE(fs::is_empty(dir / "b"));
  EXPECT_TRUE(fs::is_empty(dir / "a"));
}

TEST_F(FilesTest, RenameNoReplaceMovesAFolder) {
  fs::create_directory(dir / "staging");
  dir.write("staging/original.bin", "x");
  // Folders move too; afterwards an empty folder at staging cannot take item, which is now
  // occupied.
  ASSERT_TRUE(files::rename_no_replace(dir / "staging", dir / "item", files::WithoutNoReplace::Fail));
  EXPECT_EQ(read_file(dir / "item/original.bin"), "x");
  fs::create_directory(dir / "staging");
  EXPECT_TRUE(files::is_already_exists(
      files::rename_no_replace(dir / "staging", dir / "item", files::WithoutNoReplace::Fail).error()));
}

TEST_F(FilesTest, HardLinksShareOneIdentityAndLinksNeverReplace) {
  const auto a = dir.write("a", "content");
  const auto other = dir.write("other", "content");
  // link_no_replace refuses the taken name b even though the content is the same; identity, not
  // content, tells the entries apart.
  ASSERT_TRUE(files::link_no_replace(a, dir / "b"));
  EXPECT_TRUE(files::is_already_exists(files::link_no_replace(other, dir / "b").error()));
  EXPECT_EQ(read_file(dir / "b"), "content");

  const auto id_a = files::identity_no_follow(a);
  const auto id_b = files::identity_no_follow(dir / "b");
  ASSERT_TRUE(id_a && id_b);
  EXPECT_EQ(*id_a, *id_b);
  EXPECT_NE(*id_a, *files::identity_no_follow(other));

  auto opened = files::open_regular_no_follow(dir / "b");
  ASSERT_TRUE(opened);
  // The opened file reports the shared identity and a link count of 2, one for a and one for b.
  EXPECT_EQ(opened->info.identity, *id_a);
  EXPECT_EQ(*files::identity_of_fd(opened->fd.get()), *id_a);
  EXPECT_EQ(opened->info.link_count, 2u);

  // A symbolic link has its own identity; followed, it names its target.
  fs::create_symlink(a, dir / "sym");
  // Without following, the link is its own entry with its own identity; followed, it reports a's
  // identity and the Regular kind.
  EXPECT_NE(*files::identity_no_follow(dir / "sym"), *id_a);
  EXPECT_EQ(*files::identity_follow(dir / "sym"), *id_a);
  EXPECT_EQ(files::stat_no_follow(dir / "sym")->kind, FileKind::Symlink);
  EXPECT_EQ(files::stat_follow(dir / "sym")->kind, FileKind::Regular);
}

TEST_F(FilesTest, MetadataCarriesSizeKindAndModificationTime) {
  const auto path = dir.write("f", "12345");
  // UTIME_OMIT leaves the access time alone; the modification time is set to -86400 seconds plus
  // 250 nanoseconds, which checks that negative seconds survive the conversion.
  const timespec times[2] = {{0, UTIME_OMIT}, {-86400, 250}};  // a day before 1970
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto info = files::stat_no_follow(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::Regular);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->modified_seconds, -86400);
  EXPECT_EQ(info->modified_nanos, 250u);
  EXPECT_EQ(files::stat_no_follow("/dev/null")->kind, FileKind::CharDevice);
}

// ---- Folders --------------------------------------------------------------------------

TEST_F(FilesTest, ListingsAndFolderCreation) {
  // The listing reports each entry's own kind: the link shows as Symlink, not as the file it
  // points to.
  dir.write("tree/file.txt", "x");
  fs::create_directory(dir / "tree/sub");
  fs::create_symlink("file.txt", dir / "tree/link");
  auto listed = files::list_folder(dir / "tree");
  ASSERT_TRUE(listed);
  std::map<std::string, FileKind> kinds;
  for (const auto& entry : *listed) kinds[entry.name] = entry.kind;
  EXPECT_EQ(kinds, (std::map<std::string, FileKind>{
                       {"file.txt", FileKind::Regular}, {"link", FileKind::Symlink}, {"sub", FileKind::Directory}}));
  EXPECT_TRUE(files::is_not_found(files::list_folder(dir / "missing").error()));

  // An existing folder is accepted, but a file or a link at the name is reported as already
  // existing.
  EXPECT_TRUE(files::create_directory(dir / "tree/sub"));  // already a folder
  EXPECT_TRUE(files::is_already_exists(files::create_directory(dir / "tree/file.txt").error()));
  EXPECT_TRUE(files::is_already_exists(files::create_directory(dir / "tree/link").error()));
  ASSERT_TRUE(files::create_directories(dir / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));

  // Private folders: those made get exactly the mode, those there keep theirs, and a file in
  // the way is reported as such, whichever form is asked for.
  ASSERT_TRUE(files::create_directories(dir / "a/private/deeper", 0700));
  // Newly made folders get exactly 0700 (owner_all), while the existing a keeps its 0750 when a
  // later call passes through it.
  EXPECT_EQ(fs::status(dir / "a/private").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "a/private/deeper").permissions(), fs::perms::owner_all);
  fs::permissions(dir / "a", fs::perms(0750));
  ASSERT_TRUE(files::create_directories(dir / "a/b", 0700));
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms(0750));
  // A regular file in the middle of the path gives ENOTDIR, both with and without an explicit
  // mode.
  for (const auto& made : {files::create_directories(dir / "tree/file.txt/x"),
                           files::create_directories(dir / "tree/file.txt/x", 0700)}) {
    ASSERT_FALSE(made);
    EXPECT_TRUE(files::has_os_error(made.error(), ENOTDIR)) << made.error().display();
  }
}

TEST_F(FilesTest, RemoveTreeRemovesLinksNeverWhatTheyLeadTo) {
  const auto outside = dir.write("outside/keep.txt", "keep");
  dir.write("doomed/a/b/deep.txt", "d");
  fs::create_directory_symlink(dir / "outside", dir / "doomed/a/to-outside");
  fs::create_symlink(outside, dir / "doomed/file-link");
  ASSERT_EQ(::mkfifo((dir / "doomed/a/fifo").c_str(), 0600), 0);
  // Links inside the tree are removed as entries, so outside/keep.txt survives; the FIFO is
  // removed without being opened.
  ASSERT_TRUE(files::remove_tree(dir / "doomed"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "doomed")));
  EXPECT_EQ(read_file(outside), "keep");
  // A second call on the now missing path succeeds.
  EXPECT_TRUE(files::remove_tree(dir / "doomed")) << "a missing path is no error";

  // A link at the top is removed itself.
  fs::create_directory_symlink(dir / "outside", dir / "top-link");
  // A link given as the root is removed itself, and the folder it leads to stays.
  ASSERT_TRUE(files::remove_tree(dir / "top-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
  EXPECT_EQ(read_file(outside), "keep");
}

}  // namespace
