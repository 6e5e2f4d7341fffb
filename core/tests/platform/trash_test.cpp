/*
 * Checks moving files to the Trash: which Trash is chosen, how the name and the .trashinfo record
 * of a trashed file are made, and which sources are refused and at which Step. The TrashTest
 * fixture builds an Environment whose data home lies in a temporary folder, and whose locate
 * places everything under mnt/ on a second volume, so one run covers both the home Trash and a
 * Trash at a volume's top. Fault points let tests fail a syscall, or act between the check, the
 * rename and what follows it. They show that a file is not replaced, copied or reported moved when
 * it was not the verified one.
 */
#include "platform/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "platform/files.hpp"
#include "base/utf8.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace trash = kelvanor::platform::trash;
using kelvanor::testing::names_in_folder;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;
using trash::Step;

// The value of a "Key=" line of a .trashinfo.
std::string info_value(const fs::path& info, std::string_view key) {
  // The search text begins with "\n", so only a key at the start of a line matches and the "[Trash
  // Info]" header line never does. A missing key gives an empty string.
  const std::string text = read_file(info);
  const std::string start = "\n" + std::string(key) + "=";
  const size_t at = text.find(start);
  if (at == std::string::npos) return {};
  const size_t from = at + start.size();
  // When no newline follows the value, find gives npos, and substr then takes the rest of the
  // text.
  return text.substr(from, text.find('\n', from) - from);
}
std::string recorded_path(const fs::path& info) { return info_value(info, "Path"); }

// YYYY-MM-DDThh:mm:ss
bool is_local_date(std::string_view text) {
  // Each '0' in the shape stands for any digit, and every other character must match exactly. A
  // date with an offset or a fraction is longer and fails.
  static constexpr std::string_view shape = "0000-00-00T00:00:00";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
  }
  return true;
}

class TrashTest : public ::testing::Test {
 protected:
  TrashTest() {
    env.data_home = dir / "data";
    // The effective user id, which names per-user Trash folders such as .Trash-<uid>.
    env.uid = ::geteuid();
    // Everything under mnt/ plays a second mounted file system with its top at mnt/.
    env.locate = [this](const fs::path& p) -> kelvanor::Result<trash::Volume> {
      // For paths outside mnt, lexically_relative gives an empty path or one starting with "..".
      // So only mnt and the paths below it are placed on the second volume; the rest go to the
      // real volume_of.
      const fs::path rel = p.lexically_relative(mnt);
      if (!rel.empty() && *rel.begin() != "..") return trash::Volume{1, 99, mnt};
      return trash::volume_of(p);
    };
  }
  // Faults are cleared after each test, so a planted fault never reaches the next one.
  void TearDown() override { kelvanor::faults::clear_faults(); }
  fs::path home_files() const { return env.home_trash() / "files"; }
  fs::path home_info() const { return env.home_trash() / "info"; }

  TempDir dir;
  // mnt is declared after dir, so dir already exists when mnt is built from it.
  fs::path mnt = dir / "mnt";
  trash::Environment env;
};

TEST_F(TrashTest, MovesAFileIntoTheHomeTrashWithItsRecord) {
  const auto source = dir.write("docs/a b'$x;%.txt", "contents");
  auto moved = trash::move_to_trash(source, env);
  ASSERT_TRUE(moved) << moved.error().error.display();

  EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
  EXPECT_EQ(moved->trash, env.home_trash());
  EXPECT_EQ(moved->file, home_files() / "a b'$x;%.txt");
  EXPECT_EQ(moved->info, home_info() / "a b'$x;%.txt.trashinfo");
  EXPECT_EQ(read_file(moved->file), "contents");
  // Each byte that could change the record's meaning is escaped: a space becomes %20, ' %27, $
  // %24, ; %3B and % %25.
  const std::string path_text = (dir / "docs").string() + "/a%20b%27%24x%3B%25.txt";
  // The deletion date is local time with no offset, so it is read back from the record and checked
  // only for its shape.
  const std::string date = info_value(moved->info, "DeletionDate");
  EXPECT_TRUE(is_local_date(date)) << date;
  EXPECT_EQ(read_file(moved->info), "[Trash Info]\nPath=" + path_text + "\nDeletionDate=" + date + "\n");
  // The Trash folders are private.
  struct stat st {};
  ASSERT_EQ(::stat(env.home_trash().c_str(), &st), 0);
  // Trash folders are made 0700, so only their owner may list or enter them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Three files of one name and an orphan in the Trash: every file gets a name of its own and
// nothing is replaced.
void expect_colliding_names_kept_apart(const TempDir& dir, const trash::Environment& env) {
  const fs::path home_files = env.home_trash() / "files";
  const fs::path home_info = env.home_trash() / "info";
  const auto first = dir.write("one/report.pdf", "1");
  const auto second = dir.write("two/report.pdf", "2");
  // A file left in files/ without its record must not be replaced either.
  dir.write("data/Trash/files/report.3.pdf", "orphan");
  // report.pdf was taken, so the second file got report.2.pdf. report.3.pdf is held by the orphan,
  // so the third file skips to report.4.pdf.
  const auto third = dir.write("three/report.pdf", "3");

  std::vector<fs::path> trashed;
  for (const auto& source : {first, second, third}) {
    auto moved = trash::move_to_trash(source, env);
    ASSERT_TRUE(moved) << moved.error().error.display();
    trashed.push_back(moved->file);
    EXPECT_EQ(recorded_path(moved->info), source.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
    // A single link means no second name for the file is left anywhere.
    EXPECT_EQ(fs::hard_link_count(moved->file), 1u);
  }
  EXPECT_EQ(trashed, (std::vector<fs::path>{home_files / "report.pdf", home_files / "report.2.pdf",
                                            home_files / "report.4.pdf"}));
  EXPECT_EQ(read_file(home_files / "report.3.pdf"), "orphan");
  EXPECT_EQ(read_file(home_files / "report.4.pdf"), "3");
  // The record briefly made for the orphan's name was taken back.
  EXPECT_EQ(names_in_folder(home_info),
            (std::set<std::string>{"report.pdf.trashinfo", "report.2.pdf.trashinfo", "report.4.pdf.trashinfo"}));
}

TEST_F(TrashTest, CollidingNamesGetDistinctNamesAndOrphansAreNotReplaced) {
  expect_colliding_names_kept_apart(dir, env);
}

TEST_F(TrashTest, AFileSystemWithoutTheNoReplaceFlagStillNeverReplaces) {
  KELVANOR_REQUIRE_FAULTS();
  // Answering EINVAL from the no-replace rename acts as a file system without that flag, and the
  // same results must still come out.
  kelvanor::faults::set_fault(kelvanor::platform::files::FaultPoint::RenameNoReplaceSyscall, [] { return EINVAL; });
  expect_colliding_names_kept_apart(dir, env);
}

TEST_F(TrashTest, RefusesWhatIsNotARegularFileReachedWithoutLinks) {
  const auto target = dir.write("real/file.txt", "keep");
  fs::create_symlink(target, dir / "link.txt");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(dir / "real", dir / "via");

  struct Case {
    fs::path path;
    Step step;
    std::string found_or_error;
  };
  // A relative path fails before anything is looked at, and a trailing slash on a folder still
  // finds a directory. A link on the path is refused, whether it is the file itself or a folder
  // above it.
  const std::vector<Case> cases = {
      {"relative/file.txt", Step::NotAbsolute, "path is not absolute"},
      {dir / "link.txt", Step::NotRegular, "symbolic link"},
      {dir / "folder", Step::NotRegular, "directory"},
      {dir / "folder/", Step::NotRegular, "directory"},
      {dir / "fifo", Step::NotRegular, "FIFO"},
      {dir / "missing.txt", Step::InspectSource, "No such file or directory (os error 2)"},
      {dir / "via/file.txt", Step::InspectSource, "a folder on the path " + (dir / "via").string() + " is a symbolic link"},
      // Lexically real/file.txt, but after a link ".." would lead somewhere else.
      {dir / "via/../real/file.txt", Step::InspectSource, "path contains a .. component"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto moved = trash::move_to_trash(c.path, env);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().step, c.step);
    // For NotRegular the kind of file found is compared; for the other steps it is the error's
    // text.
    EXPECT_EQ(c.step == Step::NotRegular ? moved.error().found : moved.error().error.display(), c.found_or_error);
  }
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  // No refused case leaves a file or a record in the Trash.
  EXPECT_TRUE(names_in_folder(home_files()).empty());
  EXPECT_TRUE(names_in_folder(home_info()).empty());
}

// A held file moves out of the folder the caller holds, whatever its path leads to by then,
// and only while its name still leads to the verified file.
TEST_F(TrashTest, AHeldFileMovesOnlyFromItsHeldFolder) {
  const auto planned = dir.write("d/a.log", "planned");
  dir.write("u/a.log", "unrelated");
  auto folder = kelvanor::platform::files::open_folder_no_links(dir / "d");
  ASSERT_TRUE(folder);
  const auto identity = kelvanor::platform::files::identity_no_follow(planned).value();
  // HeldFile ties together the open folder, the name in it, the identity verified for that name,
  // and the path to record.
  const trash::HeldFile held{folder->get(), "a.log", identity, planned};

  // The planned folder and an unrelated one exchange their names after the check.
  fs::rename(dir / "d", dir / "swap");
  // After the swap, the planned path leads to the unrelated file, yet the move must still take the
  // file from the held folder.
  fs::rename(dir / "u", dir / "d");
  auto moved = trash::move_to_trash(held, env);
  ASSERT_TRUE(moved) << moved.error().error.display();
  EXPECT_EQ(read_file(moved->file), "planned");
  // The record keeps the planned path, not wherever the file was at the time of the move.
  EXPECT_EQ(recorded_path(moved->info), planned.string());
  EXPECT_EQ(read_file(dir / "d" / "a.log"), "unrelated");
  EXPECT_FALSE(fs::exists(dir / "swap" / "a.log"));

  // Another file under the name in the held folder: nothing moves, no record stays.
  const auto other = dir.write("swap/a.log", "replaced");
  // The held folder, now named swap, has a new file under the name. Its identity differs from the
  // verified one, so the move fails with SourceChanged.
  moved = trash::move_to_trash(held, env);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().step, Step::SourceChanged);
  EXPECT_EQ(read_file(other), "replaced");
  // Only the first move's record is left; the record made for this try was removed.
  EXPECT_EQ(names_in_folder(home_info()), (std::set<std::string>{"a.log.trashinfo"}));
}

// The source name is exchanged for an unrelated file's (RENAME_EXCHANGE) between the last look
// and the rename, so the rename takes the unrelated file. What reached the Trash is examined
// there: not being the verified file, it goes back under the source name and its record is
// taken back; where that name has been taken again, it stays in the Trash with its record,
// and the failure says where. It is never reported moved.
TEST_F(TrashTest, AFileExchangedAtTheMoveIsPutBackNeverTrashed) {
  KELVANOR_REQUIRE_FAULTS();
  // Two runs: with the source name free the wrong file is put back, and with the name taken again
  // the wrong file stays in the Trash.
  for (const bool name_taken : {false, true}) {
    SCOPED_TRACE(name_taken ? "its name taken again" : "its name free");
    // The data home is removed, so the second run starts with no Trash at all.
    fs::remove_all(env.data_home);
    const auto planned = dir.write("d/a.log", "planned");
    const auto unrelated = dir.write("u/a.log", "unrelated");
    auto folder = kelvanor::platform::files::open_folder_no_links(dir / "d");
    ASSERT_TRUE(folder);
    const trash::HeldFile held{folder->get(), "a.log",
                               kelvanor::platform::files::identity_no_follow(planned).value(), planned};
    // At the Checked point, after the source was verified, the two files swap places, so the
    // source name then leads to the unrelated file.
    kelvanor::faults::set_fault(trash::FaultPoint::Checked, [&] {
      EXPECT_EQ(::renameat2(AT_FDCWD, planned.c_str(), AT_FDCWD, unrelated.c_str(), RENAME_EXCHANGE), 0);
      return 0;
    });
    // At the Renamed point, after the rename into the Trash, a new file may take the source name,
    // so the wrong file cannot go back.
    kelvanor::faults::set_fault(trash::FaultPoint::Renamed, [&] {
      if (name_taken) dir.write("d/a.log", "newcomer");
      return 0;
    });
    auto moved = trash::move_to_trash(held, env);
    // The faults are cleared at once, so they fire for this move only.
    kelvanor::faults::clear_faults();
    ASSERT_FALSE(moved);
    // In both runs the exchange left the verified file at the unrelated path, and it was never
    // moved.
    EXPECT_EQ(read_file(unrelated), "planned");
    if (name_taken) {
      EXPECT_EQ(moved.error().step, Step::AnotherFileKept);
      EXPECT_EQ(moved.error().where, home_files() / "a.log");
      EXPECT_EQ(read_file(home_files() / "a.log"), "unrelated");
      EXPECT_EQ(recorded_path(home_info() / "a.log.trashinfo"), planned.string());
      // The newcomer keeps the source name and its contents untouched.
      EXPECT_EQ(read_file(planned), "newcomer");
    } else {
      EXPECT_EQ(moved.error().step, Step::AnotherFileReturned);
      EXPECT_EQ(moved.error().where, planned);
      EXPECT_EQ(read_file(planned), "unrelated");
      EXPECT_TRUE(names_in_folder(home_files()).empty());
      EXPECT_TRUE(names_in_folder(home_info()).empty());
    }
  }
}

TEST_F(TrashTest, FilesOnAnotherMountGoToTheTrashAtItsTop) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    std::string name;
    std::function<void()> prepare;
    fs::path trash;
  };
  // A volume's Trash is .Trash/<uid> only when .Trash is a real folder with the sticky bit.
  // Otherwise the per-user .Trash-<uid> at the top is used, and it is made when absent.
  const std::vector<Case> cases = {
      {"per-user folder created", [] {}, mnt / (".Trash-" + uid)},
      {"shared folder with the sticky bit",
       [&] {
         fs::create_directories(mnt / ".Trash");
         fs::permissions(mnt / ".Trash", fs::perms::all | fs::perms::sticky_bit);
       },
       mnt / ".Trash" / uid},
      {"shared folder without the sticky bit is not used",
       [&] {
         fs::create_directories(mnt / ".Trash");
         fs::permissions(mnt / ".Trash", fs::perms::all);
       },
       mnt / (".Trash-" + uid)},
      {"shared folder as a link is not used",
       [&] {
         fs::create_directories(dir / "elsewhere");
         fs::permissions(dir / "elsewhere", fs::perms::all | fs::perms::sticky_bit);
         fs::create_directory_symlink(dir / "elsewhere", mnt / ".Trash");
       },
       mnt / (".Trash-" + uid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mnt is removed in each case, so no folder left by a previous case decides the next one.
    fs::remove_all(mnt);
    const auto source = dir.write("mnt/photos/cat.jpg", "meow");
    c.prepare();
    auto moved = trash::move_to_trash(source, env);
    ASSERT_TRUE(moved) << moved.error().error.display();
    EXPECT_EQ(moved->trash, c.trash);
    EXPECT_EQ(read_file(c.trash / "files" / "cat.jpg"), "meow");
    // Relative to the top, so the record survives a different mount point.
    EXPECT_EQ(recorded_path(c.trash / "info" / "cat.jpg.trashinfo"), "photos/cat.jpg");
    EXPECT_FALSE(fs::exists(source));
  }
  // No case touched the home Trash: files on the second volume never go there.
  EXPECT_FALSE(fs::exists(env.home_trash()));
}

TEST_F(TrashTest, APlantedOrForeignTopTrashIsRefusedAndTheFileStays) {
  const std::string own = ".Trash-" + std::to_string(::geteuid());
  const auto source = dir.write("mnt/f.txt", "stay");
  fs::create_directories(dir / "attacker");
  // A link named .Trash-<uid> at the volume's top must be refused, not followed.
  fs::create_directory_symlink(dir / "attacker", mnt / own);
  auto moved = trash::move_to_trash(source, env);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().step, Step::PrepareTrash);
  EXPECT_EQ(moved.error().where, mnt);
  EXPECT_EQ(moved.error().error.display(), own + " is a symbolic link, not a folder");
  // Nothing was written to the folder the link leads to.
  EXPECT_TRUE(names_in_folder(dir / "attacker").empty());

  if (::geteuid() == 0) {  // only root can hand a folder to another user
    fs::remove(mnt / own);
    fs::create_directory(mnt / own);
    // A Trash folder owned by another user, 12345 here, must be refused.
    ASSERT_EQ(::chown((mnt / own).c_str(), 12345, 12345), 0);
    moved = trash::move_to_trash(source, env);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().step, Step::PrepareTrash);
    EXPECT_EQ(moved.error().error.display(), own + " belongs to user 12345, not 0");
    EXPECT_TRUE(names_in_folder(mnt / own).empty());
  }
  EXPECT_EQ(read_file(source), "stay");
}

// A Trash believed to be on the file's volume but really on another: the rename fails and
// nothing is copied.
TEST_F(TrashTest, NeverCopiesAcrossFileSystems) {
  // The test needs /dev/shm to be writable and on a different device from the temporary folder;
  // otherwise it is skipped.
  struct stat shm {}, tmp {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  }
  const fs::path other = fs::path("/dev/shm") / dir.path().filename();
  fs::create_directory(other);
  // Cleanup removes the folder on /dev/shm when the test ends, even after a failed assertion.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{other};
  std::ofstream(other / "big.iso") << "payload";
  // locate now claims that every path is on one volume, so the home Trash is chosen for a file
  // that really lies on /dev/shm.
  env.locate = [](const fs::path&) -> kelvanor::Result<trash::Volume> { return trash::Volume{1, 1, "/"}; };

  auto moved = trash::move_to_trash(other / "big.iso", env);
  ASSERT_FALSE(moved);
  // The rename fails across devices and no copy is made instead; where names the Trash that was
  // tried.
  EXPECT_EQ(moved.error().step, Step::CrossDevice);
  EXPECT_EQ(moved.error().where, env.home_trash());
  EXPECT_EQ(read_file(other / "big.iso"), "payload");
  EXPECT_TRUE(names_in_folder(home_files()).empty());
  EXPECT_TRUE(names_in_folder(home_info()).empty());
}

TEST(TrashRecords, InfoEscapesEveryByteThatCouldChangeItsMeaning) {
  struct tm t {};
  // tm counts years from 1900 and months from 0, so these fields give 2026-01-02 03:04:05.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(trash::trashinfo_text("/home/u/x-y_z.~1", t),
            "[Trash Info]\nPath=/home/u/x-y_z.~1\nDeletionDate=2026-01-02T03:04:05\n");
  struct Case {
    std::string path;
    std::string escaped;
  };
  // '-', '_', '.', '~' and '/' stay as they are. A line break, '=', '%', '[', ']', '#', '?' and
  // bytes such as 0xC3 and 0xFF become %XX in uppercase hex. A relative path stays relative.
  const std::vector<Case> cases = {
      {"/a b", "/a%20b"},
      // A line break must not start a new key of the record.
      {"/a\nDeletionDate=x", "/a%0ADeletionDate%3Dx"},
      {"/100%", "/100%25"},
      {"/\xc3\xa9\xff", "/%C3%A9%FF"},
      {"rel/[x]#?", "rel/%5Bx%5D%23%3F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trash::trashinfo_text(c.path, t),
              "[Trash Info]\nPath=" + c.escaped + "\nDeletionDate=2026-01-02T03:04:05\n");
  }
}

TEST(TrashRecords, NamesKeepTheirExtensionAndFitBesideTheirRecord) {
  struct Case {
    std::string base;
    std::string tag;
    std::string name;
  };
  // The tag goes before the last extension. A name whose only dot is its first character, like
  // .profile, or a name with no dot takes the tag at its end.
  const std::vector<Case> cases = {
      {"report.pdf", "", "report.pdf"},
      {"report.pdf", "2", "report.2.pdf"},
      {"archive.tar.gz", "3", "archive.tar.3.gz"},
      {".profile", "2", ".profile.2"},
      {"noext", "12", "noext.12"},
  };
  for (const auto& c : cases) EXPECT_EQ(trash::trash_name(c.base, c.tag), c.name);

  // 250 bytes of two-byte characters: shortened to at most 245 bytes without splitting one.
  std::string wide;
  // 125 two-byte characters make 250 bytes. With ".txt" that is 254 bytes, too long to leave room
  // for ".trashinfo".
  for (int i = 0; i < 125; ++i) wide += "\xc3\xa9";
  for (const std::string tag : {"", "7", "0123456789ab"}) {
    const std::string name = trash::trash_name(wide + ".txt", tag);
    EXPECT_LE(name.size() + std::string(".trashinfo").size(), 255u);
    EXPECT_TRUE(kelvanor::platform::utf8::is_valid(name));
    // With an empty tag the check always passes. With a tag, the shortened name must still end in
    // ".<tag>.txt", so shortening cuts only the base.
    EXPECT_TRUE(name.ends_with((tag.empty() ? "" : "." + tag) + ".txt") || tag.empty()) << name;
  }
}

TEST_F(TrashTest, HomeTrashCheckCreatesNothing) {
  // With no Trash yet, the check passes and creates nothing, not even the data home.
  EXPECT_TRUE(trash::check_home_trash(env));
  EXPECT_FALSE(fs::exists(env.data_home));

  // A plain file where the Trash folder should be makes the check fail.
  dir.write("data/Trash", "a file, not a folder");
  auto blocked = trash::check_home_trash(env);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), env.home_trash().string() + " is not a folder");

  // With no data home there is nowhere to put the home Trash, and the check fails.
  env.data_home.clear();
  ASSERT_FALSE(trash::check_home_trash(env));
  EXPECT_EQ(trash::check_home_trash(env).error().display(), "no home folder is known for the Trash");
}

}  // namespace
