// The self-defense monitor: read-only marks, the integrity baseline, the master password and
// the watchdog launch, on files made fresh for each test.
#include "common/self_defense.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::KelvanorError;
using kelvanor::common::error::IoErrorKind;
using kelvanor::common::self_defense::SelfDefense;
using kelvanor::common::self_defense::watchdog_parent_pid;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;

// Masking with 07777 keeps the setuid, setgid and sticky bits along with the permissions and drops
// the file-type bits. EXPECT rather than ASSERT lets a failed stat go on, in which case the zeroed
// struct yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Records a fatal failure naming the path if chmod fails.
void set_mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// The text an I/O error variant carries.
std::string io_text(const KelvanorError& error) {
  // A non-I/O error yields a marked text with its debug form, so string comparisons fail readably
  // instead of dereferencing a null variant.
  return error.io_error() != nullptr ? error.io_error()->display() : "(not an I/O error: " + error.debug() + ")";
}

// Every object starts with the two default folders; they do not exist on a test machine,
// so every operation skips them and only the files a test protects take part.
class SelfDefenseTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp skips the test body, so no test runs against real default folders whose
  // marks and hashes would depend on the host.
  void SetUp() override {
    for (const fs::path& p : SelfDefense::default_protected_paths()) {
      if (fs::exists(p)) GTEST_SKIP() << p << " exists on this machine";
    }
  }
  // The fixture's destructor removes dir after TearDown returns, so write access must be restored
  // here first.
  void TearDown() override {
    // Give back write permission so the temporary folder can be removed.
    std::error_code ec;
    // Symlinks are passed over because chmod follows them and would change their target instead;
    // with the error_code constructor a failure to open yields the end iterator and the loop does
    // nothing.
    for (auto it = fs::recursive_directory_iterator(dir.path(), ec); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(dir.path().c_str(), 0700);
  }
  // A fresh temporary folder for each test.
  TempDir dir;
};

// Checks the defaults: the two default folders, this process's id, protection off, no password and
// no watchdog id.
TEST_F(SelfDefenseTest, ANewObjectGuardsTheDefaultFoldersAndThisProcess) {
  SelfDefense defense;
  EXPECT_EQ(defense.protected_paths(),
            (std::vector<fs::path>{"/var/kelvanor/quarantine", "/var/kelvanor/signatures"}));
  EXPECT_EQ(defense.protected_pids(), std::vector<uint32_t>{static_cast<uint32_t>(::getpid())});
  EXPECT_FALSE(defense.is_enabled());
  EXPECT_FALSE(defense.has_master_password());
  EXPECT_FALSE(defense.watchdog_pid());
  // compute_sha256 returns the digest as 64 lowercase hex digits.
  EXPECT_EQ(SelfDefense::compute_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Adding an id already listed, or adding 7 twice, leaves one copy each; the list keeps insertion
  // order.
  defense.protect_process(static_cast<uint32_t>(::getpid()));
  defense.protect_process(7);
  defense.protect_process(7);
  EXPECT_EQ(defense.protected_pids(), (std::vector<uint32_t>{static_cast<uint32_t>(::getpid()), 7}));
}

// Protecting through a symlinked folder stores the resolved path, and every other spelling of that
// file matches it without adding an entry.
TEST_F(SelfDefenseTest, ProtectingMatchesTheCanonicalFormAndMarksOnlyOnce) {
  const fs::path file = dir.write("store/item.bin", "payload");
  // alias points at the store folder, so alias/item.bin is the same file reached by another path.
  fs::create_directory_symlink(dir / "store", dir / "alias");
  const fs::path canonical = fs::canonical(file);
  SelfDefense defense;

  ASSERT_TRUE(defense.protect_file(dir / "alias" / "item.bin"));
  EXPECT_EQ(defense.protected_paths().back(), canonical);
  // 0222 covers the owner, group and other write bits, and all of them must be gone.
  EXPECT_EQ(mode_of(file) & 0222, 0u);
  // Three spellings: the direct path, one with a "." component, and one through the symlink.
  for (const fs::path& spelling : {file, dir / "store" / "." / "item.bin", dir / "alias" / "item.bin"}) {
    EXPECT_TRUE(defense.is_protected(spelling)) << spelling;
    // Protecting again must succeed; the size check below shows it appends nothing.
    ASSERT_TRUE(defense.protect_file(spelling)) << spelling;
  }
  // Three entries: the two default folders plus the one canonical file.
  EXPECT_EQ(defense.protected_paths().size(), 3u);
  // The folder holding a protected file is not itself protected, so matching compares whole paths,
  // not prefixes.
  EXPECT_FALSE(defense.is_protected(dir / "store"));
}

// A path that cannot be resolved is still appended as given, then the read-only mark fails on the
// metadata lookup.
TEST_F(SelfDefenseTest, AMissingPathStaysProtectedButItsMarkFails) {
  SelfDefense defense;
  const fs::path missing = dir / "not-there";
  auto r = defense.protect_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Io);
  EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::Other);
  // The message shape is "Cannot get metadata for <path>: <OS text> (os error <errno>)".
  EXPECT_EQ(io_text(r.error()), "Cannot get metadata for " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(defense.protected_paths().back(), missing);
  EXPECT_TRUE(defense.is_protected(missing));
}

// Marking clears every write bit and keeps the rest; taking the mark off gives the write bit
// back to the owner alone, so a file shared for reading is not opened to writers.
TEST_F(SelfDefenseTest, TheMarkClearsAllWriteBitsAndIsLiftedForTheOwnerOnly) {
  // The mode before protecting, after marking, and after disable lifts the mark.
  struct Case {
    mode_t before;
    mode_t marked;
    mode_t lifted;
  };
  // For example 0666 minus 0222 gives 0444, and lifting adds only 0200 to give 0644. With 04751
  // the setuid bit survives both steps. With 0400 the lift yields 0600, so disable does not
  // restore the original mode.
  const Case cases[] = {
      {0666, 0444, 0644},
      {0777, 0555, 0755},
      {04751, 04551, 04751},
      {0600, 0400, 0600},
      {0400, 0400, 0600},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder and file, so one case's mode cannot carry into the next.
    TempDir case_dir;
    const fs::path file = case_dir.write("f", "x");
    set_mode(file, c.before);
    // disable must be given "pw" for the lift to happen.
    auto defense = SelfDefense::new_with_password("pw");
    // This locator returns a path that cannot be started, so enable proceeds with only a logged
    // spawn failure.
    defense.set_watchdog_executable([] { return kelvanor::Result<fs::path>(fs::path("/nonexistent/kelvanor")); });
    ASSERT_TRUE(defense.protect_file(file));
    EXPECT_EQ(mode_of(file), c.marked) << std::oct << c.before;
    // The mark is lifted by disable, which here follows enable.
    ASSERT_TRUE(defense.enable());
    ASSERT_TRUE(defense.disable("pw"));
    EXPECT_EQ(mode_of(file), c.lifted) << std::oct << c.before;
    ::chmod(file.c_str(), 0600);
  }
}

// The baseline is taken on the first check, later checks compare against it, and only a new save
// replaces it.
TEST_F(SelfDefenseTest, IntegrityNoticesMissingAndChangedFilesUntilANewBaseline) {
  const fs::path a = dir.write("a.dat", "alpha");
  const fs::path b = dir.write("b.dat", "beta");
  SelfDefense defense;
  ASSERT_TRUE(defense.protect_file(a));
  ASSERT_TRUE(defense.protect_file(b));
  // protect_file does not hash anything; the baseline starts empty.
  EXPECT_TRUE(defense.baseline_hashes().empty());

  // The first check takes the baseline.
  ASSERT_EQ(defense.verify_integrity(), true);
  // A copy, so the later comparison is not affected by verify_integrity calls that follow.
  const auto baseline = defense.baseline_hashes();
  ASSERT_EQ(baseline.size(), 2u);
  // Keys are canonical path strings and values are the SHA-256 hex of the contents.
  EXPECT_EQ(baseline.at(fs::canonical(a).string()), SelfDefense::compute_sha256("alpha"));

  // The warn filter for this module lets the integrity warnings reach stderr, where they are
  // captured below.
  kelvanor::common::log::init_from_env();
  kelvanor::common::log::set_filter("kelvanor::common::self_defense=warn");
  // protect_file left b read-only; owner write is given back before it is rewritten.
  set_mode(b, 0600);
  // The same length with different bytes, so only the hash can tell the change.
  ASSERT_TRUE(kelvanor::platform::files::durable_replace(b, "BETA"));
  ::testing::internal::CaptureStderr();
  // A mismatch makes the check return false and log the canonical path with "hash mismatch".
  EXPECT_EQ(defense.verify_integrity(), false);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Integrity check FAILED for " + fs::canonical(b).string() +
                                                          ": hash mismatch"),
            std::string::npos);

  // A failed check does not replace the baseline, so writing the old bytes back passes again.
  ASSERT_TRUE(kelvanor::platform::files::durable_replace(b, "beta"));
  EXPECT_EQ(defense.verify_integrity(), true);  // the same bytes again pass

  // Taken before removal, because fs::canonical fails on a missing file.
  const std::string a_text = fs::canonical(a).string();
  ASSERT_TRUE(fs::remove(a));
  ::testing::internal::CaptureStderr();
  // A file with a baseline entry that is now absent is reported as missing, which is a separate
  // message from a mismatch.
  EXPECT_EQ(defense.verify_integrity(), false);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Integrity check — protected file is missing: " + a_text),
            std::string::npos);
  // Back to errors only, so later tests do not print warnings.
  kelvanor::common::log::set_filter("error");

  // A new baseline leaves the deleted file out.
  ASSERT_TRUE(defense.save_baseline_hashes());
  // Only b is left, and saving succeeds despite a protected file being gone, unlike the folder and
  // FIFO cases below.
  EXPECT_EQ(defense.baseline_hashes().size(), 1u);
  // a is still in the protected list and absent, yet the check passes: only files with a baseline
  // entry are compared.
  EXPECT_EQ(defense.verify_integrity(), true);
}

// A name that is not UTF-8 is keyed by its lossy text, but the file itself is what is read
// again: its check must not report it missing.
TEST_F(SelfDefenseTest, AFileWhoseNameIsNotUtf8IsVerifiedByItsRealName) {
  // The 0xff byte makes the name invalid UTF-8.
  const fs::path odd = dir.write(std::string("odd-\xff.bin"), "content");
  SelfDefense defense;
  ASSERT_TRUE(defense.protect_file(odd));
  ASSERT_TRUE(defense.save_baseline_hashes());
  const auto baseline = defense.baseline_hashes();
  ASSERT_EQ(baseline.size(), 1u);
  // The key holds the UTF-8 replacement character where the invalid byte was.
  EXPECT_NE(baseline.begin()->first.find("odd-\xEF\xBF\xBD.bin"), std::string::npos);
  // Passing shows the check opens the real path, not the lossy key text.
  EXPECT_EQ(defense.verify_integrity(), true);
}

// Only regular files are hashed: a folder fails the baseline, a FIFO fails it without the
// read blocking; either way the earlier baseline stays, and enable fails with the flag set.
TEST_F(SelfDefenseTest, ABaselineOverSomethingThatIsNotAFileFailsAndKeepsTheOldOne) {
  // Each case has a label and a maker that creates the non-file entry inside the case folder.
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> make;
  };
  // The FIFO is made with mode 0600; with no writer, opening it for reading could block.
  const Case cases[] = {
      {"folder", [](const TempDir& d) { fs::create_directory(d / "folder"); return d / "folder"; }},
      {"fifo", [](const TempDir& d) { ::mkfifo((d / "fifo").c_str(), 0600); return d / "fifo"; }},
  };
  for (const Case& c : cases) {
    TempDir case_dir;
    // A regular file baselined first, to show the old baseline survives the failed save.
    const fs::path file = case_dir.write("kept.dat", "kept");
    SelfDefense defense;
    defense.set_watchdog_executable([] { return kelvanor::Result<fs::path>(fs::path("/nonexistent/kelvanor")); });
    ASSERT_TRUE(defense.protect_file(file));
    // The baseline now has exactly one entry.
    ASSERT_TRUE(defense.save_baseline_hashes());
    const fs::path odd = c.make(case_dir);
    // Marking a folder or a FIFO succeeds; only hashing it fails.
    ASSERT_TRUE(defense.protect_file(odd)) << c.name;

    auto saved = defense.save_baseline_hashes();
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().kind(), KelvanorError::Kind::Io);
    // Only the prefix is compared, because the OS text after it differs between the folder and the
    // FIFO.
    EXPECT_TRUE(io_text(saved.error()).starts_with("Cannot read " + fs::canonical(odd).string() + " for baseline hash: "))
        << io_text(saved.error());
    // The failed save left the earlier one-entry baseline untouched, so a save either completes or
    // changes nothing.
    EXPECT_EQ(defense.baseline_hashes().size(), 1u) << c.name;

    // enable takes a baseline over the same set, so it fails in the same way.
    auto enabled = defense.enable();
    ASSERT_FALSE(enabled) << c.name;
    EXPECT_TRUE(io_text(enabled.error()).starts_with("Cannot read ")) << io_text(enabled.error());
    // The flag is on although enable failed, so it is set before the baseline is attempted.
    EXPECT_TRUE(defense.is_enabled());
    // A second enable returns success without retrying the baseline.
    EXPECT_TRUE(defense.enable());  // already on: nothing more happens
    // No password was set, so an empty one is accepted.
    ASSERT_TRUE(defense.disable(""));
    // The lift restores owner write on the non-file entry and the regular file alike.
    EXPECT_NE(mode_of(odd) & S_IWUSR, 0u) << c.name;
    EXPECT_NE(mode_of(file) & S_IWUSR, 0u) << c.name;
  }
}

// The password must match exactly: a prefix, an empty string and different letter case are all
// refused. Without a password, any text is accepted.
TEST_F(SelfDefenseTest, OnlyTheMasterPasswordSwitchesProtectionOff) {
  const fs::path file = dir.write("guarded", "x");
  struct Case {
    bool with_password;
    std::string given;
    bool accepted;
  };
  const Case cases[] = {
      {true, "correct horse", true}, {true, "correct hors", false}, {true, "", false},
      {true, "Correct horse", false}, {false, "", true},           {false, "anything", true},
  };
  for (const Case& c : cases) {
    // A refused case leaves the file at 0400, so each case starts again from 0600.
    set_mode(file, 0600);
    SelfDefense plain;
    auto guarded = SelfDefense::new_with_password("correct horse");
    // Both objects are built on each pass, and the reference picks the one this case needs.
    SelfDefense& defense = c.with_password ? guarded : plain;
    defense.set_watchdog_executable([] { return kelvanor::Result<fs::path>(fs::path("/nonexistent/kelvanor")); });
    ASSERT_TRUE(defense.protect_file(file));
    ASSERT_TRUE(defense.enable());

    auto r = defense.disable(c.given);
    EXPECT_EQ(r.has_value(), c.accepted) << c.given;
    if (c.accepted) {
      EXPECT_FALSE(defense.is_enabled());
      // 0400 from the mark plus owner write gives 0600.
      EXPECT_EQ(mode_of(file), 0600u);
    } else {
      // The debug form shows a Permission error variant carrying this text.
      EXPECT_EQ(r.error().debug(), "Permission(\"Incorrect master password for self-defense\")");
      EXPECT_TRUE(defense.is_enabled());
      // A refused disable leaves the mark in place.
      EXPECT_EQ(mode_of(file), 0400u);
    }
    // Switched off already, the password is still checked.
    auto again = defense.disable(c.given);
    // For refused cases protection is still on, so this repeats the first attempt with the same
    // outcome.
    EXPECT_EQ(again.has_value(), c.accepted) << c.given;
  }
}

// With only the two missing default folders protected, enable succeeds and records nothing to
// hash.
TEST_F(SelfDefenseTest, EnablingWithNothingToProtectRecordsAnEmptyBaseline) {
  SelfDefense defense;
  defense.set_watchdog_executable([] { return kelvanor::Result<fs::path>(fs::path("/nonexistent/kelvanor")); });
  kelvanor::common::log::init_from_env();
  // The info level is needed for the enable summary as well as the spawn warning.
  kelvanor::common::log::set_filter("kelvanor::common::self_defense=info");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(defense.enable());  // the watchdog cannot start: only a warning
  const std::string log = ::testing::internal::GetCapturedStderr();
  kelvanor::common::log::set_filter("error");
  EXPECT_TRUE(defense.is_enabled());
  // The missing default folders are passed over, so the baseline has no entries.
  EXPECT_TRUE(defense.baseline_hashes().empty());
  // A failed spawn records no id.
  EXPECT_FALSE(defense.watchdog_pid());
  // The logged text wraps the spawn error's display in "Failed to spawn watchdog process: IO
  // error: ".
  EXPECT_NE(log.find("Failed to spawn watchdog process: IO error: Failed to spawn watchdog: "), std::string::npos) << log;
  // The counts include the missing default folders as files and this process as the one id.
  EXPECT_NE(log.find("Self-defense enabled for 2 files and 1 PIDs"), std::string::npos) << log;
}

// ---- The watchdog launch -----------------------------------------------------------------

TEST(WatchdogCommandTest, CarriesTheParentIdAndItsArgumentsAfterTheSeparator) {
  // The trailing empty argument must survive as its own argument.
  const std::vector<std::string> parent_args = {"scan", "/home/user/Downloads", ""};
  auto command = SelfDefense::watchdog_command("/opt/kelvanor/kelvanor-core", 4242, parent_args);
  EXPECT_EQ(command.program, fs::path("/opt/kelvanor/kelvanor-core"));
  // The flag, the parent id in decimal and "--" come first, then the parent's arguments unchanged.
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{"--watchdog", "4242", "--", "scan", "/home/user/Downloads", ""}));
  // The child inherits the environment and gets no added variables.
  EXPECT_EQ(command.environment, kelvanor::platform::process::Environment::Inherit);
  EXPECT_TRUE(command.variables.empty());
}

TEST(WatchdogArgumentsTest, TheParentIdIsADecimalUnsigned32BitNumber) {
  // The usage error covers a missing or unreadable id; the other covers an absent flag.
  const std::string usage = "Config(\"Usage: <exe> --watchdog <parent_pid> -- <command...>\")";
  const std::string missing = "Config(\"missing --watchdog flag\")";
  struct Case {
    std::vector<std::string> args;
    std::optional<uint32_t> pid;  // else the error below
    std::string error;
  };
  // The accepted forms are an optional single '+', leading zeros, and values up to 4294967295. A
  // '-', an empty value, spaces, a doubled sign and anything past 32 bits fail. Only the first
  // --watchdog counts, so "x --watchdog 5" fails, and the flag match is case-sensitive.
  const std::vector<Case> cases = {
      {{"exe", "--watchdog", "123", "--", "scan", "x"}, 123, ""},
      {{"exe", "--watchdog", "+7"}, 7, ""},
      {{"exe", "--watchdog", "0"}, 0, ""},
      {{"exe", "--watchdog", "007"}, 7, ""},
      {{"exe", "--watchdog", "4294967295"}, 4294967295u, ""},
      {{"exe", "--watchdog", "12", "scan", "--watchdog", "x"}, 12, ""},
      {{"--watchdog", "5"}, 5, ""},  // the program name is searched too
      {{"exe", "--watchdog"}, std::nullopt, usage},
      {{"exe", "--watchdog", "x"}, std::nullopt, usage},
      {{"exe", "--watchdog", "-1"}, std::nullopt, usage},
      {{"exe", "--watchdog", ""}, std::nullopt, usage},
      {{"exe", "--watchdog", "+"}, std::nullopt, usage},
      {{"exe", "--watchdog", "++1"}, std::nullopt, usage},
      {{"exe", "--watchdog", " 1"}, std::nullopt, usage},
      {{"exe", "--watchdog", "1 "}, std::nullopt, usage},
      {{"exe", "--watchdog", "4294967296"}, std::nullopt, usage},
      {{"exe", "--watchdog", "99999999999999999999999"}, std::nullopt, usage},
      {{"exe", "--watchdog", "x", "--watchdog", "5"}, std::nullopt, usage},
      {{"exe", "--Watchdog", "5"}, std::nullopt, missing},
      {{"exe"}, std::nullopt, missing},
      {{}, std::nullopt, missing},
  };
  for (const Case& c : cases) {
    auto r = watchdog_parent_pid(c.args);
    // The third element is the id text for most cases; shorter lists show "(short)".
    const std::string shown = c.args.size() > 2 ? c.args[2] : "(short)";
    if (c.pid) {
      // The streamed message is evaluated only when the assertion fails, so r.error() is read only
      // when r holds an error.
      ASSERT_TRUE(r) << shown << ": " << r.error().debug();
      EXPECT_EQ(*r, *c.pid) << shown;
    } else {
      ASSERT_FALSE(r) << shown;
      EXPECT_EQ(r.error().debug(), c.error) << shown;
    }
  }
}

// A stand-in for the executable that writes down how it was started and exits.
class WatchdogSpawnTest : public ::testing::Test {
 protected:
  // The script writes a record of its pid, its arguments, the targets of streams 0 to 2 and its
  // session id. It writes to pending.<pid> and then renames that to runs.<pid>, so a reader never
  // sees a half-written record.
  fs::path fake_program() const {
    const fs::path script = dir / "fake-watchdog.sh";
    // Later calls reuse the script already written.
    if (!fs::exists(script)) {
      const fs::path log = dir / "runs";
      // The streams and session are read before the record's own redirection.
      dir.write("fake-watchdog.sh",
                "#!/bin/sh\n"
                "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)\n"
                "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                "{ echo \"pid $$\"; for a in \"$@\"; do echo \"arg [$a]\"; done;\n"
                "  echo \"fd0 $f0\"; echo \"fd1 $f1\"; echo \"fd2 $f2\"; echo \"sid $sid\"; } > '" +
                    (dir / "pending.").string() + "'$$\n"
                "mv '" + (dir / "pending.").string() + "'$$ '" + log.string() + ".'$$\n");
      // owner_all sets mode 0700, so the script can be executed.
      fs::permissions(script, fs::perms::owner_all);
    }
    return script;
  }
  // Waits for the run of the fake with this id to be written down.
  std::string run_record(uint32_t pid) const {
    // $$ in the script is its own pid, which is the id the spawn returns.
    const fs::path record = dir / ("runs." + std::to_string(pid));
    // Polls up to 200 times at 50 ms, about ten seconds, for the rename to appear.
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // An empty string means the run never completed its record.
    return fs::exists(record) ? read_file(record) : std::string();
  }
  size_t runs() const {
    size_t n = 0;
    // Adds one for each record file, whatever the run it came from.
    for (const auto& entry : fs::directory_iterator(dir.path())) n += entry.path().filename().string().starts_with("runs.");
    return n;
  }
  TempDir dir;
};

TEST_F(WatchdogSpawnTest, TheWatchdogGetsTheParentsIdAndArgumentsAndNoStreams) {
  SelfDefense defense;
  // The locator captures the script path by value.
  defense.set_watchdog_executable([p = fake_program()] { return kelvanor::Result<fs::path>(p); });
  // spawn_watchdog returns the child's id and also stores it.
  auto pid = defense.spawn_watchdog();
  ASSERT_TRUE(pid) << pid.error().debug();
  EXPECT_EQ(defense.watchdog_pid(), *pid);

  // The expected lines are the pid, "--watchdog", this test process's id and "--", followed by
  // this process's own arguments.
  std::string expected = "pid " + std::to_string(*pid) + "\narg [--watchdog]\narg [" + std::to_string(::getpid()) +
                         "]\narg [--]\n";
  auto own = kelvanor::platform::process::own_arguments();
  ASSERT_TRUE(own);
  // Starts at index 1, so the program name is not forwarded.
  for (size_t i = 1; i < own->size(); ++i) expected += "arg [" + (*own)[i] + "]\n";
  // All three standard streams of the child point at /dev/null.
  expected += "fd0 /dev/null\nfd1 /dev/null\nfd2 /dev/null\n";
  const std::string record = run_record(*pid);
  ASSERT_TRUE(record.starts_with(expected)) << record;
  // It runs in a session of its own, apart from this process's.
  const std::string session = record.substr(expected.size());
  ASSERT_TRUE(session.starts_with("sid ")) << session;
  // A session id different from this process's shows the child was detached into its own session.
  EXPECT_NE(std::stol(session.substr(4)), static_cast<long>(::getsid(0)));
}

// ensure_watchdog_alive starts a watchdog only when no id is recorded, while spawn_watchdog always
// starts one and overwrites the stored id.
TEST_F(WatchdogSpawnTest, EnsureStartsOneOnlyWhileNoneIsRecorded) {
  SelfDefense fresh;
  fresh.set_watchdog_executable([p = fake_program()] { return kelvanor::Result<fs::path>(p); });
  ASSERT_TRUE(fresh.ensure_watchdog_alive());
  ASSERT_TRUE(fresh.watchdog_pid());
  // Waiting for the record also keeps the run count below stable.
  EXPECT_FALSE(run_record(*fresh.watchdog_pid()).empty());
  // That child has ended by now; its recorded id still counts.
  ASSERT_TRUE(fresh.ensure_watchdog_alive());
  // One record: the second ensure started nothing.
  EXPECT_EQ(runs(), 1u);

  SelfDefense spawned;
  spawned.set_watchdog_executable([p = fake_program()] { return kelvanor::Result<fs::path>(p); });
  auto first = spawned.spawn_watchdog();
  ASSERT_TRUE(first);
  EXPECT_FALSE(run_record(*first).empty());
  // An id is already stored from the direct spawn, so this ensure starts nothing.
  ASSERT_TRUE(spawned.ensure_watchdog_alive());
  auto second = spawned.spawn_watchdog();  // each spawn starts one more; the later id wins
  ASSERT_TRUE(second);
  EXPECT_FALSE(run_record(*second).empty());
  EXPECT_EQ(spawned.watchdog_pid(), *second);
  // Three records: one from fresh plus the two direct spawns, since both objects share the fixture
  // folder.
  EXPECT_EQ(runs(), 3u);
}

// Six threads calling ensure at once must produce one spawn, so the check and the spawn happen
// together under mutual exclusion.
TEST_F(WatchdogSpawnTest, ConcurrentEnsuresStartOneWatchdog) {
  SelfDefense defense;
  defense.set_watchdog_executable([p = fake_program()] { return kelvanor::Result<fs::path>(p); });
  std::vector<std::thread> threads;
  // The threads capture defense by reference and are joined before it goes out of scope.
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { ASSERT_TRUE(defense.ensure_watchdog_alive()); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(defense.watchdog_pid());
  EXPECT_FALSE(run_record(*defense.watchdog_pid()).empty());
  EXPECT_EQ(runs(), 1u);
}

TEST_F(WatchdogSpawnTest, AWatchdogThatCannotStartIsReportedAndNotRecorded) {
  struct Case {
    SelfDefense::ExecutableLocator locator;
    std::string spawn_error;
    std::string ensure_error;
    IoErrorKind kind;
  };
  // A locator that fails outright, carrying ENOENT.
  const auto no_exe = [] { return kelvanor::Result<fs::path>(KelvanorError::from_errno(ENOENT)); };
  // A path that does not exist.
  const auto bad_exe = [p = dir / "missing-program"] { return kelvanor::Result<fs::path>(p); };
  // A file without execute permission, which the expected errors show fails with EACCES.
  const auto not_executable = [p = dir.write("plain.txt", "not a program")] { return kelvanor::Result<fs::path>(p); };
  // spawn and ensure wrap the same failure with different prefixes, and only a locator failure
  // maps to NotFound; failed launches map to Other.
  const std::vector<Case> cases = {
      {no_exe, "Cannot determine current executable path: No such file or directory (os error 2)",
       "Cannot find exe: No such file or directory (os error 2)", IoErrorKind::NotFound},
      {bad_exe, "Failed to spawn watchdog: No such file or directory (os error 2)",
       "Failed to re-spawn watchdog: No such file or directory (os error 2)", IoErrorKind::Other},
      {not_executable, "Failed to spawn watchdog: Permission denied (os error 13)",
       "Failed to re-spawn watchdog: Permission denied (os error 13)", IoErrorKind::Other},
  };
  for (const Case& c : cases) {
    SelfDefense defense;
    defense.set_watchdog_executable(c.locator);
    auto spawned = defense.spawn_watchdog();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(io_text(spawned.error()), c.spawn_error);
    EXPECT_EQ(spawned.error().io_error()->kind(), c.kind);
    // No id was recorded, so ensure tries again and fails the same way.
    auto ensured = defense.ensure_watchdog_alive();
    ASSERT_FALSE(ensured);
    EXPECT_EQ(io_text(ensured.error()), c.ensure_error);
    EXPECT_FALSE(defense.watchdog_pid());
  }
}

TEST_F(WatchdogSpawnTest, EnablingStartsTheWatchdog) {
  SelfDefense defense;
  defense.set_watchdog_executable([p = fake_program()] { return kelvanor::Result<fs::path>(p); });
  // enable starts the watchdog through the same locator.
  ASSERT_TRUE(defense.enable());
  ASSERT_TRUE(defense.watchdog_pid());
  EXPECT_FALSE(run_record(*defense.watchdog_pid()).empty());
  // No password was set, so any text is accepted.
  ASSERT_TRUE(defense.disable("any"));
  EXPECT_TRUE(defense.watchdog_pid());  // never cleared
}

}  // namespace
