// The task definition audit: element extraction, decoding, the walk of the task folder with
// its limits and refusals, and locating the folder from the environment.
#include "audit/persistence.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/walk.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::audit::persistence::audit_scheduled_task_directory;
using kelvanor::audit::persistence::audit_scheduled_tasks;
using kelvanor::audit::persistence::decode_scheduled_task_xml;
using kelvanor::audit::persistence::extract_xml_values;
using kelvanor::audit::persistence::PersistenceAuditReport;
using kelvanor::audit::persistence::read_scheduled_task_xml;
using kelvanor::audit::persistence::ScheduledTaskLimits;
using kelvanor::testing::ScopedEnv;
using kelvanor::testing::TempDir;

// Wraps an Exec body and an optional Settings body in a complete task definition with the task
// namespace, so each test fills only the parts it checks.
std::string task_xml(std::string_view actions, std::string_view settings = "") {
  return "<?xml version=\"1.0\"?>\n<Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <Settings>" +
         std::string(settings) + "</Settings>\n  <Actions Context=\"Author\">\n    <Exec>" + std::string(actions) +
         "</Exec>\n  </Actions>\n</Task>\n";
}

// Prefixes the little-endian mark and follows each byte with a zero high byte, which is correct
// only for ASCII input.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

std::vector<std::string> summary_with_severity(const PersistenceAuditReport& report) {
  std::vector<std::string> out;
  for (const auto& f : report.findings) out.push_back(f.rule_id + " " + f.path + " " + f.label + " " + f.severity);
  return out;
}

// No complete() here, so findings stay in the order the walk produced them; tests that need sorted
// findings call it themselves.
PersistenceAuditReport audit_tasks(const fs::path& root, const ScheduledTaskLimits& limits = {}) {
  PersistenceAuditReport report;
  audit_scheduled_task_directory(root, report, limits);
  return report;
}

// Matching uses the exact tag: no attributes, case-sensitive, no prefixes. Texts are trimmed, and
// entities are decoded once, so "&amp;lt;" becomes "&lt;", while a numeric reference stays as
// written. An unclosed element is dropped, CDATA comes back raw, and text inside an XML comment is
// still found. An empty element gives one empty string, and empty input gives nothing.
TEST(PersistenceTasksTest, ElementTextsAreFoundByExactTagsAndDecodedOnce) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {"<Command>a</Command><Other>x</Other><Command>\n  b c \t</Command>", {"a", "b c"}},
      {"<Command></Command>", {""}},
      {"<Command x=\"1\">a</Command><command>b</command><t:Command>c</t:Command>", {}},
      {"<Command>&amp;lt; &quot;q&quot; &apos;a&apos; &lt;x&gt; &#x41;</Command>", {"&lt; \"q\" 'a' <x> &#x41;"}},
      {"<Command>open</Command><Command>never closed", {"open"}},
      {"<Command><![CDATA[a]]></Command>", {"<![CDATA[a]]>"}},
      {"<!-- <Command>hidden</Command> -->", {"hidden"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_xml_values(c.text, "Command"), c.values) << c.text;
}

// A UTF-16 mark selects little- or big-endian decoding into UTF-8. Without one, the bytes must
// already be valid UTF-8, and a UTF-8 mark stays in the text.
TEST(PersistenceTasksTest, DefinitionsAreUtf16WithTheirMarkOrElseUtf8) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
    std::string error_prefix;
  };
  const std::string le = utf16le("<Command>a.exe</Command>");
  // Big-endian puts the zero byte first: "ok" becomes FE FF 00 6F 00 6B.
  std::string be = "\xFE\xFF";
  for (char c : std::string("ok")) be += std::string{'\0', c};
  // An odd byte count fails before decoding, with its own message. A leading low surrogate, a high
  // surrogate followed by a non-surrogate, or a high surrogate cut off by the end fails as invalid
  // UTF-16. Bytes without a mark that are not UTF-8 fail as an encoding error.
  const std::vector<Case> cases = {
      {le, "<Command>a.exe</Command>", ""},
      {be, "ok", ""},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", ""},  // a surrogate pair
      {le.substr(0, le.size() - 1), std::nullopt, "invalid odd-length UTF-16LE task XML"},
      {be + "x", std::nullopt, "invalid odd-length UTF-16BE task XML"},
      {std::string("\xFF\xFE\x00\xDC", 4), std::nullopt, "invalid UTF-16LE: "},
      {std::string("\xFF\xFE\x3D\xD8\x41\x00", 6), std::nullopt, "invalid UTF-16LE: "},
      {std::string("\xFE\xFF\xD8\x3D", 4), std::nullopt, "invalid UTF-16BE: "},
      {"\xEF\xBB\xBF<Command>x</Command>", "\xEF\xBB\xBF<Command>x</Command>", ""},  // the UTF-8 mark stays
      {"<Command>caf\xE9</Command>", std::nullopt, "invalid task XML encoding: "},
      {"\xFF", std::nullopt, "invalid task XML encoding: "},
  };
  for (const auto& c : cases) {
    auto decoded = decode_scheduled_task_xml(c.bytes);
    if (c.text) {
      EXPECT_EQ(decoded, *c.text);
    } else {
      ASSERT_FALSE(decoded) << c.error_prefix;
      // Only the prefix is fixed; the rest carries the decoder's own detail.
      EXPECT_TRUE(decoded.error().starts_with(c.error_prefix)) << decoded.error();
    }
  }
  TempDir dir;
  // read_scheduled_task_xml reads the file and decodes it the same way.
  EXPECT_EQ(read_scheduled_task_xml(dir.write("t", le)), "<Command>a.exe</Command>");
}

// Tasks under Microsoft/Windows, matched in any case, give no entry finding but are still checked
// for the hidden flag and user-writable targets. Hidden counts only for "true" in any case after
// trimming, not for "1". A task without a Command, or whose Command has an attribute, gives
// nothing, yet all ten files are inspected.
TEST(PersistenceTasksTest, FindingsOfEachTaskFollowItsPlaceCommandsAndFlags) {
  TempDir dir;
  const fs::path root = dir / "Tasks";
  // A system task with a system path raises nothing.
  dir.write("Tasks/Microsoft/Windows/Defrag/ScheduledDefrag",
            task_xml("<Command>%windir%\\system32\\defrag.exe</Command><Arguments>-c -h</Arguments>"));
  dir.write("Tasks/MICROSOFT/WINDOWS/X", task_xml("<Command>C:\\Windows\\x.exe</Command>"));
  dir.write("Tasks/Microsoft/Windows/Hidden", task_xml("<Command>C:\\Users\\a\\AppData\\Roaming\\h.exe</Command>",
                                                       "<Hidden> TRUE </Hidden>"));
  dir.write("Tasks/Vendor/Updater", task_xml("<Command>C:\\Users\\a\\AppData\\Roaming\\u.exe</Command>"));
  dir.write("Tasks/Shell", task_xml("<Command>cmd.exe</Command><Arguments>/c powershell -EncodedCommand AAA</Arguments>",
                                    "<Hidden>True</Hidden>"));
  dir.write("Tasks/NotHidden", task_xml("<Command>C:\\Tools\\n.exe</Command>", "<Hidden>1</Hidden>"));
  // Hidden, but without an Exec command, so it adds no finding.
  dir.write("Tasks/ComHandler", task_xml("<ComHandler><ClassId>{x}</ClassId></ComHandler>", "<Hidden>true</Hidden>"));
  dir.write("Tasks/EmptyCommand", task_xml("<Command></Command>"));
  dir.write("Tasks/Attributed", task_xml("<Command id=\"1\">cmd.exe</Command>"));
  // The UTF-16 file is decoded first; wscript then counts as a shell interpreter.
  dir.write("Tasks/Wide", utf16le(task_xml("<Command>wscript.exe C:\\Tools\\w.vbs</Command>")));

  auto report = audit_tasks(root);
  // A task's findings come in a fixed order; the report is sorted only when the whole audit
  // completes it.
  std::vector<std::string> shell;
  for (const auto& f : report.findings) {
    if (f.path == "task://Shell") shell.push_back(f.rule_id);
  }
  // Emission order is entry, hidden, interpreter, encoded command; after complete() the same four
  // sort by rule id, with encoded_command first.
  EXPECT_EQ(shell, (std::vector<std::string>{"persistence.scheduled_task_entry", "persistence.scheduled_task_hidden",
                                             "persistence.shell_interpreter", "persistence.encoded_command"}));
  // complete() sorts findings by path and then by rule id, as the list below shows.
  report.complete();
  EXPECT_EQ(report.errors, std::vector<std::string>{});
  EXPECT_TRUE(report.is_complete);
  // Ten definitions, including those with no findings.
  EXPECT_EQ(report.inspected_items, 10u);
  EXPECT_EQ(summary_with_severity(report),
            (std::vector<std::string>{
                "persistence.scheduled_task_entry task://EmptyCommand EmptyCommand low",
                "persistence.scheduled_task_hidden task://Microsoft/Windows/Hidden Microsoft/Windows/Hidden low",
                "persistence.scheduled_task_user_writable_target task://Microsoft/Windows/Hidden "
                "Microsoft/Windows/Hidden medium",
                "persistence.scheduled_task_entry task://NotHidden NotHidden low",
                "persistence.encoded_command task://Shell Shell medium",
                "persistence.scheduled_task_entry task://Shell Shell low",
                "persistence.scheduled_task_hidden task://Shell Shell low",
                "persistence.shell_interpreter task://Shell Shell low",
                "persistence.scheduled_task_entry task://Vendor/Updater Vendor/Updater low",
                "persistence.scheduled_task_user_writable_target task://Vendor/Updater Vendor/Updater medium",
                "persistence.scheduled_task_entry task://Wide Wide low",
                "persistence.shell_interpreter task://Wide Wide low",
            }));
  // The reason is fixed Russian text saying the XML was read but the task was neither run nor
  // changed.
  const auto entry = std::find_if(report.findings.begin(), report.findings.end(),
                                  [](const auto& f) { return f.rule_id == "persistence.scheduled_task_entry"; });
  ASSERT_NE(entry, report.findings.end());
  EXPECT_EQ(entry->reason,
            "Сторонняя задача Windows запускается по расписанию. Kelvanor прочитал XML, но не запускал и не изменял "
            "задачу.");
}

// Links to a file or a folder are not followed and are only counted in one closing line.
// Unreadable definitions each get their own line, and none of these count as inspected.
TEST(PersistenceTasksTest, LinksAndUnreadableDefinitionsAreSkippedAndCounted) {
  TempDir dir;
  const fs::path root = dir / "Tasks";
  dir.write("outside/Evil", task_xml("<Command>cmd.exe</Command>"));
  dir.write("Tasks/Real", task_xml("<Command>C:\\Tools\\r.exe</Command>"));
  // The link target lies outside the root and must not be read through the link.
  fs::create_symlink(dir / "outside" / "Evil", root / "LinkedFile");
  fs::create_symlink(dir / "outside", root / "LinkedFolder");
  // One byte over the 1048576-byte limit.
  fs::resize_file(dir.write("Tasks/Big", ""), 1048577);
  const std::string odd = utf16le(task_xml("<Command>x</Command>"));
  // Dropping the last byte leaves an odd UTF-16 length.
  dir.write("Tasks/Odd", odd.substr(0, odd.size() - 1));

  const auto report = audit_tasks(root);
  auto errors = report.errors;
  ASSERT_EQ(errors.size(), 3u);
  // The skipped count closes the list; the two read failures come in walk order.
  EXPECT_EQ(errors.back(), "Skipped 2 Scheduled Task reparse point(s) or unreadable path(s)");
  errors.pop_back();
  // The two read failures are sorted because walk order is the file system's.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Skipped Scheduled Task " + (root / "Big").string() +
                            ": file exceeds 1048576-byte inspection limit",
                        "Skipped Scheduled Task " + (root / "Odd").string() + ": invalid odd-length UTF-16LE task XML",
                    }));
  EXPECT_FALSE(report.is_complete);
  EXPECT_EQ(report.inspected_items, 1u);
  // Only Real was read.
  EXPECT_EQ(summary_with_severity(report), std::vector<std::string>{"persistence.scheduled_task_entry task://Real Real low"});
}

// The root itself must be a real directory. A link to one, a file, or a missing path each give one
// error, and nothing below is read.
TEST(PersistenceTasksTest, TheRootMustBeAPlainFolder) {
  TempDir dir;
  fs::create_directories(dir / "real");
  dir.write("real/T", task_xml("<Command>cmd.exe</Command>"));
  // Named "junction" but created as a symbolic link; the walk refuses it as a root.
  fs::create_symlink(dir / "real", dir / "junction");
  const fs::path file = dir.write("file", "");
  struct Case {
    fs::path root;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir / "junction", "Scheduled Task root is not a safe regular directory: " + (dir / "junction").string()},
      {file, "Scheduled Task root is not a safe regular directory: " + file.string()},
      {dir / "missing",
       "Unable to inspect Scheduled Task root " + (dir / "missing").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto report = audit_tasks(c.root);
    EXPECT_EQ(report.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(report.inspected_items, 0u) << "nothing behind the root is read";
    EXPECT_FALSE(report.is_complete);
  }
}

// The root is depth 0, so folder 7 sits at depth 7 and its file is read. Folders 8 and 8b at depth
// 8 are not entered, and both cut-offs share one error line.
TEST(PersistenceTasksTest, TheWalkStopsAtItsDepthWithOneLine) {
  TempDir dir;
  const fs::path root = dir / "Tasks";
  const std::string seven = "Tasks/1/2/3/4/5/6/7/";
  dir.write(seven + "AtDepthEight", task_xml("<Command>a.exe</Command>"));  // read: its folder is at depth 7
  dir.write(seven + "8/Beyond", task_xml("<Command>b.exe</Command>"));
  dir.write(seven + "8b/Beyond", task_xml("<Command>c.exe</Command>"));
  const auto report = audit_tasks(root);
  EXPECT_EQ(report.inspected_items, 1u);
  EXPECT_EQ(report.errors, std::vector<std::string>{"Scheduled Task audit reached the configured depth limit of 8"});
  EXPECT_EQ(summary_with_severity(report),
            std::vector<std::string>{"persistence.scheduled_task_entry task://1/2/3/4/5/6/7/AtDepthEight "
                                     "1/2/3/4/5/6/7/AtDepthEight low"});

  // One level less and nothing is cut off.
  const auto shallow = audit_tasks(dir / "Tasks" / "1");
  EXPECT_EQ(shallow.inspected_items, 3u);
  EXPECT_TRUE(shallow.is_complete);
}

TEST(PersistenceTasksTest, TheWalkStopsAtItsFileLimitBeforeTheClosingLines) {
  TempDir dir;
  const fs::path root = dir / "Tasks";
  for (const char* name : {"A", "B", "C"}) dir.write(std::string("Tasks/") + name, task_xml("<Command>x</Command>"));
  // Reading exactly max_files files keeps the report complete; one file more stops the walk.
  const auto at_limit = audit_tasks(root, {.max_depth = 8, .max_files = 3});
  EXPECT_EQ(at_limit.inspected_items, 3u);
  EXPECT_TRUE(at_limit.is_complete);

  const auto over = audit_tasks(root, {.max_depth = 8, .max_files = 2});
  EXPECT_EQ(over.inspected_items, 2u);
  // Only the limit line: the walk ends before any closing line such as the skipped count.
  EXPECT_EQ(over.errors, std::vector<std::string>{"Scheduled Task audit stopped at the 2-file safety limit"});
}

// A folder that fails to open adds one error with the OS text, and the walk carries on; here
// nothing else exists, so nothing is inspected.
TEST(PersistenceTasksTest, AFolderThatCannotBeListedCostsOnlyItsOwnLine) {
  KELVANOR_REQUIRE_FAULTS();
  TempDir dir;
  const fs::path root = dir / "Tasks";
  dir.write("Tasks/Locked/T", task_xml("<Command>x</Command>"));
  // The root is the first folder opened, the locked folder the second.
  int opens = 0;
  // The fault runs on each folder open and returns an errno to inject, with 0 meaning the open
  // proceeds.
  kelvanor::faults::set_fault(kelvanor::platform::walk::FaultPoint::OpenFolder,
                              [&] { return ++opens == 2 ? EACCES : 0; });
  const auto report = audit_tasks(root);
  // Cleared before the ASSERT below, so a failing assert cannot leave the fault set for later
  // tests.
  kelvanor::faults::clear_faults();
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_TRUE(report.errors[0].starts_with("Unable to inspect a Scheduled Task entry: ")) << report.errors[0];
  EXPECT_NE(report.errors[0].find("Permission denied"), std::string::npos) << report.errors[0];
  EXPECT_EQ(report.inspected_items, 0u);
}

// The fault runs after the path was checked and replaces the file with a link. The open then sees
// a non-regular object, so the outside definition is never read.
TEST(PersistenceTasksTest, ADefinitionSwappedForALinkAfterItsLookIsNotReadThroughIt) {
  KELVANOR_REQUIRE_FAULTS();
  TempDir dir;
  const fs::path root = dir / "Tasks";
  const fs::path task = dir.write("Tasks/Swapped", task_xml("<Command>C:\\Tools\\s.exe</Command>"));
  dir.write("outside/Secret", task_xml("<Command>cmd.exe /c secret</Command>"));
  // Returning 0 lets the read continue with the swapped link in place.
  kelvanor::faults::set_fault(kelvanor::platform::files::FaultPoint::AfterPathCheck, [&] {
    fs::remove(task);
    fs::create_symlink(dir / "outside" / "Secret", task);
    return 0;
  });
  const auto report = audit_tasks(root);
  kelvanor::faults::clear_faults();
  EXPECT_EQ(report.errors, std::vector<std::string>{"Skipped Scheduled Task " + task.string() +
                                                    ": opened object is not a regular non-reparse file"});
  // Nothing is reported from either file.
  EXPECT_TRUE(report.findings.empty());
}


// SystemRoot is used when set, otherwise WINDIR; with neither, there is one error and no location.
// The chosen folder is used even without a Tasks folder: it is recorded and adds nothing, with no
// fallback to WINDIR.
TEST(PersistenceTasksTest, TheTaskFolderIsFoundFromTheWindowsFolderVariables) {
  TempDir dir;
  dir.write("win/System32/Tasks/Vendor", task_xml("<Command>C:\\Tools\\v.exe</Command>"));
  const std::string win = (dir / "win").string();
  const std::string tasks = "tasks://" + win + "/System32/Tasks";
  struct Case {
    std::optional<std::string> system_root;
    std::optional<std::string> windir;
    std::vector<std::string> locations;
    std::vector<std::string> errors;
    uint64_t inspected;
  };
  const std::vector<Case> cases = {
      {win, "/elsewhere", {tasks}, {}, 1},
      {std::nullopt, win, {tasks}, {}, 1},
      {std::nullopt, std::nullopt, {}, {"Unable to resolve the Windows directory for Scheduled Tasks"}, 0},
      // A Windows folder without tasks is named and adds nothing.
      {(dir / "none").string(), win, {"tasks://" + (dir / "none").string() + "/System32/Tasks"}, {}, 0},
  };
  for (const auto& c : cases) {
    ScopedEnv system_root("SystemRoot", c.system_root);
    ScopedEnv windir("WINDIR", c.windir);
    PersistenceAuditReport report;
    // audit_scheduled_tasks reads the variables itself, and the report is compared without
    // complete().
    audit_scheduled_tasks(report);
    EXPECT_EQ(report.scanned_locations, c.locations);
    EXPECT_EQ(report.errors, c.errors);
    EXPECT_EQ(report.inspected_items, c.inspected);
  }
}

}  // namespace
