// Output files of the disk commands: created new and never over anything, the analyze
// reports replaced whole but never through a link, and paths compared in comparable form.
#include "main/disk_output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "disk_analyzer/privacy.hpp"
#include "platform/files.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::testing::names_in_folder;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;
using kelvanor_core::normalize_absolute_path;
using kelvanor_core::resolve_path_for_comparison;

// Runs a block with the working folder moved, and moves it back.
class WorkingFolder {
 public:
  // The previous folder is read in the initializer, before the body moves, so the destructor can
  // return to it. A failed ASSERT leaves the test body early, and the destructor still runs on
  // that path.
  explicit WorkingFolder(const fs::path& to) : from_(fs::current_path()) { fs::current_path(to); }
  ~WorkingFolder() { fs::current_path(from_); }

 private:
  // The folder the process was in when the object was made, restored on destruction.
  fs::path from_;
};

// Three kinds of occupied path are tried: a regular file, a link whose target does not exist, and
// a folder. Both writers must refuse each one with the operating-system code EEXIST, not with a
// message of their own.
TEST(DiskOutputFiles, NewFilesNeverReplaceAnythingAndNeverFollowALink) {
  TempDir dir;
  const fs::path taken = dir.write("taken.json", "old");
  fs::create_symlink(dir / "target.json", dir / "link.json");
  kelvanor::disk_analyzer::privacy::RedactedAnalysisExport document;

  // The dangling link is the telling case. A writer that opened through it would create
  // target.json, which the check after the loop rules out.
  for (const fs::path& occupied : {taken, dir / "link.json", dir.path()}) {
    auto json = kelvanor_core::write_new_json_file(occupied.string(), document);
    ASSERT_FALSE(json) << occupied;
    // The refusal carries the raw OS code through io_error(). By contrast,
    // ensure_new_disk_artifact below reports an occupied path as a Config error with a message.
    EXPECT_EQ(json.error().io_error()->raw_os_error(), EEXIST) << occupied;
    auto text = kelvanor_core::write_new_text_file(occupied.string(), "x");
    ASSERT_FALSE(text) << occupied;
    EXPECT_EQ(text.error().io_error()->raw_os_error(), EEXIST) << occupied;
  }
  // The refused writes left the earlier content in place and created nothing through the link.
  EXPECT_EQ(read_file(taken), "old");
  EXPECT_FALSE(fs::exists(dir / "target.json"));

  ASSERT_TRUE(kelvanor_core::write_new_json_file((dir / "export.json").string(), document));
  const std::string written = read_file(dir / "export.json");
  // Even an empty export starts with schema_version and then document_type at two-space indent,
  // and ends with a newline after the closing brace.
  EXPECT_TRUE(written.starts_with("{\n  \"schema_version\": \"1.0\",\n  \"document_type\": ")) << written;
  EXPECT_TRUE(written.ends_with("\n}\n")) << written;
  // Text is stored byte for byte, so the UTF-8 bytes of the non-ASCII letter come back unchanged.
  ASSERT_TRUE(kelvanor_core::write_new_text_file((dir / "page.html").string(), "<p>ü</p>"));
  EXPECT_EQ(read_file(dir / "page.html"), "<p>ü</p>");
}

// A plan or page that fails while it is written (a full disk, a stop) must not leave a torn
// file under its name: the next run would refuse the name as taken, or a reader would find
// half a document.
TEST(DiskOutputFiles, ANewFileHasItsNameOnlyWhenWhole) {
  KELVANOR_REQUIRE_FAULTS();
  namespace files = kelvanor::platform::files;
  TempDir dir;
  kelvanor::disk_analyzer::privacy::RedactedAnalysisExport document;
  const fs::path json = dir / "plan.json";
  const fs::path page = dir / "plan.html";
  // Each pass makes one step of publishing, either the write or the naming, fail with ENOSPC. Both
  // writers must then fail and leave the folder empty: no file under the final name and no
  // leftover temporary file.
  for (const auto point : {files::FaultPoint::PublishWrite, files::FaultPoint::PublishName}) {
    SCOPED_TRACE(static_cast<int>(point));
    kelvanor::faults::set_fault(point, [] { return ENOSPC; });
    EXPECT_FALSE(kelvanor_core::write_new_json_file(json.string(), document));
    EXPECT_FALSE(kelvanor_core::write_new_text_file(page.string(), "<p>page</p>"));
    // Faults are cleared before the emptiness check and before the next pass, so each point is
    // tested on its own and the writes after the loop run without any fault.
    kelvanor::faults::clear_faults();
    EXPECT_TRUE(names_in_folder(dir.path()).empty());
  }
  // The same names now succeed, which shows the failed attempts did not claim them.
  ASSERT_TRUE(kelvanor_core::write_new_json_file(json.string(), document));
  ASSERT_TRUE(kelvanor_core::write_new_text_file(page.string(), "<p>page</p>"));
  EXPECT_EQ(names_in_folder(dir.path()), (std::set<std::string>{"plan.json", "plan.html"}));
  EXPECT_EQ(read_file(page), "<p>page</p>");
}

// A dangling link counts as existing just like a regular file. The refusal is a Config error
// naming both the label passed in and the full path.
TEST(DiskOutputFiles, AnythingAtThePathCountsAsExisting) {
  TempDir dir;
  dir.write("file", "x");
  fs::create_symlink(dir / "missing", dir / "dangling");
  for (const char* name : {"file", "dangling"}) {
    auto result = kelvanor_core::ensure_new_disk_artifact((dir / name).string(), "rollback JSON output");
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().debug(),
              "Config(\"rollback JSON output already exists: " + (dir / name).string() + "\")");
  }
  EXPECT_TRUE(kelvanor_core::ensure_new_disk_artifact((dir / "fresh").string(), "x"));
  // A folder that cannot be searched is a failure to look, not "absent".
  fs::create_directory(dir / "locked");
  // With no permissions on the folder, nothing inside it can be looked up. The check for locked/x
  // must then report an Io failure instead of treating the name as free.
  fs::permissions(dir / "locked", fs::perms::none);
  // A process running as root ignores permission bits, so the lookup would succeed and the check
  // is skipped there.
  if (::geteuid() != 0) {
    auto locked = kelvanor_core::ensure_new_disk_artifact((dir / "locked" / "x").string(), "x");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), kelvanor::KelvanorError::Kind::Io);
  }
  // Permissions are given back so the folder can be listed and removed again once the test ends.
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

// An existing regular file is overwritten and a missing one is created. A link or a folder at the
// path is refused with "must be a regular file" before anything is written.
TEST(DiskOutputFiles, TheAnalyzeReportIsReplacedWholeButNeverThroughALink) {
  TempDir dir;
  const fs::path report = dir.write("report.json", "old report");
  ASSERT_TRUE(kelvanor_core::replace_report_file(report.string(), "new report", "JSON report"));
  EXPECT_EQ(read_file(report), "new report");
  ASSERT_TRUE(kelvanor_core::replace_report_file((dir / "fresh.html").string(), "<html>", "HTML report"));
  EXPECT_EQ(read_file(dir / "fresh.html"), "<html>");

  const fs::path victim = dir.write("victim.txt", "precious");
  fs::create_symlink(victim, dir / "link.json");
  fs::create_directory(dir / "folder.json");
  for (const char* name : {"link.json", "folder.json"}) {
    const std::string path = (dir / name).string();
    auto refused = kelvanor_core::replace_report_file(path, "report", "JSON report");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().debug(), "Config(\"JSON report output must be a regular file: " + path + "\")");
  }
  // The link's target keeps its content, and the link itself is still a link and was not swapped
  // for a regular file.
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  // No temporary file is left beside the reports.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  // Five entries are expected: report.json, fresh.html, victim.txt, link.json and folder.json. Any
  // temporary file left behind would make six.
  EXPECT_EQ(entries, 5u);
}

// Whatever the umask, the files the disk commands write are their owner's alone: they list
// the user's files, and are often written into a shared temporary folder.
TEST(DiskOutputFiles, EveryOutputIsOwnerOnly) {
  TempDir dir;
  dir.write("old.json", "old report");
  kelvanor::disk_analyzer::privacy::RedactedAnalysisExport document;
  // These cover every output route: the two new-file writers, replacement of a missing and of an
  // existing report, and the two-step begin-and-commit replacement.
  const std::vector<std::pair<std::string, std::function<kelvanor::Result<void>(const std::string&)>>> writers = {
      {"new.json", [&](const std::string& p) { return kelvanor_core::write_new_json_file(p, document); }},
      {"new.html", [](const std::string& p) { return kelvanor_core::write_new_text_file(p, "<p>"); }},
      {"fresh.json", [](const std::string& p) { return kelvanor_core::replace_report_file(p, "{}", "JSON report"); }},
      {"old.json", [](const std::string& p) { return kelvanor_core::replace_report_file(p, "{}", "JSON report"); }},
      {"pending.json",
       [](const std::string& p) -> kelvanor::Result<void> {
         // The pending replacement does nothing visible until commit. A failure to begin is turned
         // into the Result<void> the table expects.
         auto pending = kelvanor_core::begin_report_replacement(p, "JSON report");
         if (!pending) return pending.error();
         return pending->commit();
       }},
  };
  // A mask of 0 would let an ordinary create give group and others access. The outputs must still
  // come out as owner read and write only.
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    // umask returns the mask it replaces, which is put back after each pass.
    const mode_t previous = ::umask(mask);
    for (const auto& [name, write] : writers) {
      // Names are prefixed with the mask in decimal, so 022 becomes "18" and 0 becomes "0". This
      // keeps the two passes apart, since the new-file writers refuse a name that is already
      // taken.
      const std::string path = (dir / (std::to_string(mask) + name)).string();
      // The replace-existing case needs a file already at the path, so the earlier report is
      // copied there first.
      if (name == "old.json") fs::copy_file(dir / "old.json", path);
      ASSERT_TRUE(write(path)) << path;
      // Exactly owner read plus owner write, with no other bits, whatever the mask was.
      EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write) << path;
    }
    ::umask(previous);
  }
}

// Purely lexical, with no look at the disk. "." is dropped and ".." removes one component. Trace
// for "/a/b/../../..": it goes to "/a", then "/", and stays at "/". Repeated and trailing slashes
// vanish. A relative input loses a ".." that has nothing to remove, so "a/../../b" gives "b".
TEST(DiskOutputPaths, LexicalNormalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/./b/../c", "/a/c"}, {"/..", "/"}, {"/a/b/../../..", "/"}, {"/a//b/", "/a/b"}, {"a/../../b", "b"},
      {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_absolute_path(in), fs::path(out)) << in;
}

TEST(DiskOutputPaths, TwoSpellingsOfOneLocationCompareEqual) {
  TempDir dir;
  fs::create_directories(dir / "real" / "inner");
  dir.write("real/input.json", "{}");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // The resolved results are fully resolved paths, so expectations are built on the canonical form
  // of the temporary folder rather than its spelling.
  const fs::path canonical_dir = fs::canonical(dir.path());
  // Relative inputs below are resolved against real/inner.
  WorkingFolder here(dir / "real" / "inner");

  const auto input = resolve_path_for_comparison((dir / "real" / "input.json").string()).value();
  EXPECT_EQ(input, canonical_dir / "real" / "input.json");
  // From real/inner, "../input.json" lands on real/input.json, the same result as the absolute
  // spelling.
  EXPECT_EQ(resolve_path_for_comparison("../input.json").value(), input);
  EXPECT_EQ(resolve_path_for_comparison("./.././input.json").value(), input);
  // The folder link alias is resolved to real, so both spellings compare equal.
  EXPECT_EQ(resolve_path_for_comparison((dir / "alias" / "input.json").string()).value(), input);
  // Folders that do not exist yet resolve through the deepest one that does.
  EXPECT_EQ(resolve_path_for_comparison("new/deeper/../out.json").value(),
            canonical_dir / "real" / "inner" / "new" / "out.json");
  // The link is resolved even though the folder no beneath it does not exist yet.
  EXPECT_EQ(resolve_path_for_comparison((dir / "alias" / "no" / "out.json").string()).value(),
            canonical_dir / "real" / "no" / "out.json");
  // Letter case counts.
  EXPECT_NE(resolve_path_for_comparison("../Input.json").value(), input);
}

}  // namespace
