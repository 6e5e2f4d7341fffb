// The bounded PowerShell collector driven through a scripted stand-in: a shell script placed
// where the system's PowerShell would be, under a system folder handed to the collector.
// Covers locating the program, its exact command line and empty input, the byte caps from
// both sides, the deadline, every failure text and the order of the checks.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "audit/powershell.hpp"
#include "audit/windows_defender.hpp"
#include "support/test_support.hpp"

namespace {

namespace ps = kelvanor::audit::powershell;
namespace sysdir = kelvanor::platform::system_directory;
namespace files = kelvanor::platform::files;
using kelvanor::testing::TempDir;
namespace fs = std::filesystem;

// A system folder whose PowerShell is `script` (a /bin/sh script body).
class FakeSystemFolder {
 public:
  // Without a script nothing is installed, which leaves the tests free to build a missing program,
  // a directory, a FIFO or a non-executable file by hand.
  explicit FakeSystemFolder(std::string_view script = {}) {
    if (!script.empty()) install(script);
  }
  // The body follows a /bin/sh shebang line, so the collector executes it as a shell script.
  void install(std::string_view body) {
    const fs::path program = dir_.write("System32/WindowsPowerShell/v1.0/powershell.exe", "#!/bin/sh\n" + std::string(body));
    // owner_all grants read, write and execute to the owner only. Without the execute bit the
    // start fails, as the permission case further down shows.
    fs::permissions(program, fs::perms::owner_all);
  }
  // Returns the folder that the locator reports; the collector looks for
  // WindowsPowerShell/v1.0/powershell.exe beneath it.
  fs::path folder() const { return dir_ / "System32"; }
  // The lambda keeps its own copy of the path, not a reference to this object. The files it names
  // must still exist when the collector runs.
  ps::SystemDirectoryLocator locator() const {
    return [folder = folder()]() -> sysdir::SystemDirectoryResult { return folder; };
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// Used wherever the instance's own wording does not matter. The exit-status test shows that this
// instance and the WMI one describe failures differently.
const ps::CollectorInstance& defender() { return kelvanor::audit::windows_defender::defender_collector_instance(); }

// `system` lives until the collector returns, so the script stays on disk for the whole run.
ps::CollectorResult run(const ps::CollectorInstance& instance, std::string_view script) {
  FakeSystemFolder system(script);
  return ps::run_collector(instance, system.locator());
}

// On an unexpected success this records a failure with the byte count and returns an empty string.
// The caller's comparison then fails too, instead of calling error() on a value.
std::string error_of(const ps::CollectorResult& result) {
  EXPECT_FALSE(result.has_value()) << "unexpected success with " << (result ? result->size() : 0) << " bytes";
  return result ? std::string() : result.error();
}

TEST(PowerShellCollector, RefusesToStartWithoutTheSystemsOwnProgram) {
  using Kind = sysdir::SystemDirectoryError::Kind;
  // Builds a locator that fails with the given kind and an ENOENT cause.
  const auto failing = [](Kind kind) {
    return [kind]() -> sysdir::SystemDirectoryResult {
      return std::unexpected(sysdir::SystemDirectoryError{
          kind, kelvanor::common::error::IoError::from_errno(ENOENT)});
    };
  };
  // An unresolved directory carries the OS error text, while the over-long case checked next
  // carries none.
  EXPECT_EQ(error_of(ps::run_collector(defender(), failing(Kind::Unresolved))),
            "unable to resolve the Windows system directory: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(ps::run_collector(defender(), failing(Kind::TooLong))),
            "Windows system directory exceeds the configured path limit");
  // On this system there is no system folder at all.
  EXPECT_TRUE(error_of(ps::run_collector(defender())).starts_with("unable to resolve the Windows system directory: "));

  // The folders exist but the program does not, so the errno text follows "unavailable".
  FakeSystemFolder missing;
  fs::create_directories(missing.folder() / "WindowsPowerShell/v1.0");
  EXPECT_EQ(error_of(ps::run_collector(defender(), missing.locator())),
            "system PowerShell is unavailable: No such file or directory (os error 2)");

  // A directory named powershell.exe is refused by its type before any start is tried.
  FakeSystemFolder folder;
  fs::create_directories(folder.folder() / "WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(error_of(ps::run_collector(defender(), folder.locator())), "system PowerShell path is not a regular file");

  // A FIFO fails the same regular-file check as the directory.
  FakeSystemFolder fifo;
  fs::create_directories(fifo.folder() / "WindowsPowerShell/v1.0");
  ASSERT_EQ(::mkfifo((fifo.folder() / "WindowsPowerShell/v1.0/powershell.exe").c_str(), 0700), 0);
  EXPECT_EQ(error_of(ps::run_collector(defender(), fifo.locator())), "system PowerShell path is not a regular file");

  // The file passes the type check but lacks the execute bit, so the failure comes only from
  // starting it, with EACCES.
  FakeSystemFolder not_executable("exit 0\n");
  fs::permissions(not_executable.folder() / "WindowsPowerShell/v1.0/powershell.exe", fs::perms::owner_read);
  EXPECT_EQ(error_of(ps::run_collector(defender(), not_executable.locator())),
            "unable to start system PowerShell: Permission denied (os error 13)");
}

TEST(PowerShellCollector, PassesTheFixedCommandLineAndNoInput) {
  // The stand-in prints each argument on a line of its own, then how many bytes it could read.
  const auto result = run(defender(), "printf '%s\\n' \"$@\"\nprintf '%s' \"$(cat | wc -c)\"\n");
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::string script(kelvanor::audit::windows_defender::kDefenderScript);
  // The four switches come in this order, followed by the defender script as the last argument.
  // The final 0 is what $(cat | wc -c) counted on standard input, so the collector wrote nothing
  // there.
  EXPECT_EQ(*result, "-NoLogo\n-NoProfile\n-NonInteractive\n-Command\n" + script + "\n0");
}

TEST(PowerShellCollector, KeepsEachStreamAndBothTogetherWithinTheCap) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected_error;  // empty: success with `output_bytes`
    size_t output_bytes = 0;
  };
  // The cap is 262144 bytes (256 KiB) for each stream and for both together.
  const std::string stream_limit = "collector stream exceeded the 262144-byte output limit";
  const std::string combined_limit = "collector exceeded the 262144-byte combined output limit";
  // One stream alone past the cap gives the stream error, however far over, even at 3000000 bytes.
  // Both under the cap but summing past it gives the combined error: 262144 + 1 = 262145, and
  // 200000 + 70000 = 270000. Error output on success is dropped, so "out" gives 3 bytes.
  const Case cases[] = {
      {"exactly the cap on standard output", "head -c 262144 /dev/zero\n", "", 262144},
      {"one byte over on standard output", "head -c 262145 /dev/zero\n", stream_limit},
      {"far over on standard output", "head -c 3000000 /dev/zero\n", stream_limit},
      {"one byte over on standard error", "head -c 262145 /dev/zero >&2\n", stream_limit},
      {"the cap and one byte of error output", "head -c 262144 /dev/zero\nprintf x >&2\n", combined_limit},
      // The size is reported before the unsuccessful exit.
      {"too much, then a failing exit", "head -c 200000 /dev/zero\nhead -c 70000 /dev/zero >&2\nexit 1\n",
       combined_limit},
      {"over the cap, then a failing exit", "head -c 262145 /dev/zero\nexit 1\n", stream_limit},
      {"nothing at all", "exit 0\n", "", 0},
      {"error output on success is dropped", "printf out\nprintf noise >&2\n", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(defender(), c.script);
    // An empty expected error means success, which is checked by length only, since /dev/zero
    // fills the output.
    if (c.expected_error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->size(), c.output_bytes);
    } else {
      EXPECT_EQ(error_of(result), c.expected_error);
    }
  }
}

TEST(PowerShellCollector, TellsAnUnsuccessfulExitInTheInstancesWords) {
  // Built here with its argument, unlike the shared defender instance.
  const auto wmi = ps::wmi_collector_instance("Get-CimInstance");
  struct Case {
    const char* name;
    const ps::CollectorInstance* instance;
    std::string script;
    std::string expected;
  };
  const std::string long_error(5000, 'e');
  // The defender instance writes "exited unsuccessfully" with at most 320 diagnostic characters.
  // The WMI one writes the status text, then ": " and up to 512 characters, but only when there is
  // a diagnostic. CR LF becomes two spaces and the ends are trimmed, giving "first line  second
  // line". The byte 0xFF becomes U+FFFD, whose UTF-8 is EF BF BD.
  const Case cases[] = {
      {"two lines of error output", &defender(), "printf 'first line\\r\\nsecond line\\r\\n' >&2\nexit 1\n",
       "collector exited unsuccessfully: first line  second line"},
      {"no error output", &defender(), "exit 1\n", "collector exited unsuccessfully: "},
      {"long error output", &defender(), "printf '%s' '" + long_error + "' >&2\nexit 1\n",
       "collector exited unsuccessfully: " + long_error.substr(0, 320)},
      {"error output that is not UTF-8", &defender(), "printf 'bad \\377 byte' >&2\nexit 1\n",
       "collector exited unsuccessfully: bad \xEF\xBF\xBD byte"},
      {"status without a diagnostic", &wmi, "exit 2\n", "collector exited with status exit code: 2"},
      {"status and a diagnostic", &wmi, "printf '  access denied\\n' >&2\nexit 2\n",
       "collector exited with status exit code: 2: access denied"},
      {"long error output", &wmi, "printf '%s' '" + long_error + "' >&2\nexit 3\n",
       "collector exited with status exit code: 3: " + long_error.substr(0, 512)},
      {"ended by a signal", &wmi, "kill -TERM $$\n", "collector exited with status signal: 15 (SIGTERM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(run(*c.instance, c.script)), c.expected);
  }
}

TEST(PowerShellCollector, KillsAChildThatOutlivesTheDeadline) {
  // Makes a copy with a 1-second deadline so the 30-second sleep is cut off quickly.
  ps::CollectorInstance quick = defender();
  quick.deadline = std::chrono::seconds(1);
  FakeSystemFolder system("printf started\nexec sleep 30\n");
  // The printed "started" does not turn the run into a success; only the timeout is reported.
  EXPECT_EQ(error_of(ps::run_collector(quick, system.locator())), "collector exceeded the 1-second timeout");

  // A helper that left the child's process group keeps the output pipe open after the child
  // has exited: the reader is given up on rather than waited for without end. The child
  // exits only once the helper is in its own session, out of reach of the group's kill.
  FakeSystemFolder escaped(
      "setsid sh -c 'touch \"$0.ready\"; exec sleep 5' \"$0\" &\n"
      "while [ ! -e \"$0.ready\" ]; do sleep 0.05; done\n"
      "printf done\nexit 0\n");
  // The outcome is the stopped reader, neither a timeout nor a success, although the child printed
  // and exited 0. $0 is the script's own path, so the ready marker sits beside powershell.exe in
  // the temporary folder.
  EXPECT_EQ(error_of(ps::run_collector(quick, escaped.locator())),
            "unable to read collector stream: reading was stopped");
}

TEST(PowerShellCollector, ReaderReportsAStreamItCannotRead) {
  TempDir dir;
  // Opening a directory read-only succeeds, but reading it fails with EISDIR, which the reader
  // reports under its own prefix.
  files::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  std::atomic<bool> stop{false};
  // 16 is the byte limit, and stop stays false, so only the read error can end the call.
  EXPECT_EQ(error_of(ps::read_limited_stream(std::move(folder), 16, stop)),
            "unable to read collector stream: Is a directory (os error 21)");
}

TEST(PowerShellCollector, BoundsDiagnosticsToOneShortLine) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t max_chars;
    std::string expected;
  };
  const std::string cyrillic_600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "ж";
    return s;
  }();
  // The 600 copies of 'ж' take 1200 bytes, two each, so a limit of 320 characters keeps 640 bytes.
  // Trimming follows the cut: "abc   def" cut to 5 characters is "abc  ", which trims to "abc".
  // DEL and the C1 controls U+0085 and U+009F become spaces, like tab and CR LF.
  const Case cases[] = {
      {"controls become spaces, ends trimmed", "\t first\r\nsecond\x7f third \n", 320, "first  second  third"},
      {"C1 controls too", "a\xC2\x85" "b\xC2\x9F" "c", 320, "a b c"},
      {"characters are counted, not bytes", cyrillic_600, 320, cyrillic_600.substr(0, 640)},
      {"the start is kept, not the end", "head" + std::string(1000, 'x') + "tail", 8, "headxxxx"},
      {"each invalid sequence is one replacement", "a\xFF\xFE" "b", 320, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"Unicode white space is trimmed", "\xC2\xA0\xE3\x80\x80 text \xE2\x80\x83", 320, "text"},
      {"a cut inside trailing blanks is trimmed", "abc   def", 5, "abc"},
      {"only white space", " \t\r\n ", 320, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ps::bounded_diagnostic(c.bytes, c.max_chars), c.expected);
  }
}

TEST(PowerShellCollector, BoundsLabelsOrFallsBack) {
  // The fallback is 618 characters, longer than the 512 a name keeps, yet it is expected back
  // unchanged, so it is not cut.
  const std::string fallback = "(unnamed consumer)" + std::string(600, '-');
  struct Case {
    const char* name;
    std::optional<std::string> label;
    std::string expected;
  };
  // An inner newline becomes a space and the outer blanks are trimmed. A name that is empty, blank
  // or absent yields the fallback.
  const Case cases[] = {
      {"a long name keeps 512 characters", std::string(600, 'n'), std::string(512, 'n')},
      {"a name is cleaned", std::string("\tEvil\nConsumer "), "Evil Consumer"},
      {"blank name", std::string(" \t\n"), fallback},
      {"empty name", std::string(), fallback},
      {"no name", std::nullopt, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ps::bounded_label(c.label, fallback), c.expected);
  }
}

TEST(PowerShellCollector, WritesExitStatusesAsWindowsToolsShowThem) {
  using kelvanor::platform::process::ExitStatus;
  // Code 2 shows in decimal, while 0xC000013A and -1 show as lower-case hex of their unsigned
  // 32-bit value, -1 as 0xffffffff. A signal shows its number and its name.
  EXPECT_EQ(ps::exit_status_text(ExitStatus{2, {}, false}), "exit code: 2");
  EXPECT_EQ(ps::exit_status_text(ExitStatus{static_cast<int>(0xC000013Au), {}, false}), "exit code: 0xc000013a");
  EXPECT_EQ(ps::exit_status_text(ExitStatus{-1, {}, false}), "exit code: 0xffffffff");
  EXPECT_EQ(ps::exit_status_text(ExitStatus{{}, 9, false}), "signal: 9 (SIGKILL)");
}

}  // namespace
