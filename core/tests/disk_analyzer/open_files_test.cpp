/*
 * Tests two things. First, `probe_open_file`: whether a file counts as held open, not held, or
 * undecided, which provider reached that verdict, and the exact detail text. Second, the JSON
 * codec for `OpenFileCheck`. `TempDir` supplies scratch files. `FileHolder` keeps a file open for
 * its scope and exposes the pid that the process scan reports. The JSON half checks the key order
 * on write, the three input shapes accepted on read, and the refusal messages with their line and
 * column positions.
 */
#include "common/json_codec.hpp"
#include "disk_analyzer/open_files.hpp"

#include <gtest/gtest.h>

#include "disk_analyzer/open_files_json.hpp"
#include "support/file_holder.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kelvanor::common::json;
using kelvanor::disk_analyzer::open_files::OpenFileCheck;
using kelvanor::disk_analyzer::open_files::OpenFileState;
using kelvanor::disk_analyzer::open_files::probe_open_file;
using kelvanor::testing::FileHolder;
using kelvanor::testing::TempDir;

// Path validation runs before any filesystem access, so a relative path is Unknown from provider
// path_validation. An idle file is granted a write lease by the default provider, which reports
// NotDetected.
TEST(OpenFileProbe, HeldIdleAndUndecidedFiles) {
  TempDir dir;
  const auto file = dir.write("in-use.log", "log line");

  EXPECT_EQ(probe_open_file("relative/in-use.log"),
            (OpenFileCheck{OpenFileState::Unknown, "path_validation", "path is not absolute"}));
  EXPECT_EQ(probe_open_file(file), (OpenFileCheck{OpenFileState::NotDetected, "linux_write_lease",
                                                  "a write lease was granted, so no other open handle exists"}));
  {
    // While `holder` is alive the lease is refused, so the file counts as Open. With the first
    // option field set to false, the probe uses the process scan instead, and its detail names the
    // holder's pid.
    FileHolder holder(file);
    EXPECT_EQ(probe_open_file(file), (OpenFileCheck{OpenFileState::Open, "linux_write_lease",
                                                    "Linux refused a write lease because another open handle exists"}));
    EXPECT_EQ(probe_open_file(file, {false}),
              (OpenFileCheck{OpenFileState::Open, "linux_proc_scan",
                             "process " + std::to_string(holder.pid()) + " holds an open handle or mapping of the file"}));
  }
  // An empty process table: nobody holds anything.
  std::filesystem::create_directory(dir / "proc");
  // The second option field sets the process-table root that is scanned. An empty directory has no
  // process entries, so nothing is found and the result is NotDetected.
  EXPECT_EQ(probe_open_file(file, {false, dir / "proc"}),
            (OpenFileCheck{OpenFileState::NotDetected, "linux_proc_scan",
                           "no process holds an open handle or mapping of the file"}));

  // A missing file fails the lease attempt itself, giving Unknown with the OS error text and code.
  // A directory is refused as not a regular file, and its detail carries the full path.
  EXPECT_EQ(probe_open_file(dir / "missing"),
            (OpenFileCheck{OpenFileState::Unknown, "linux_write_lease",
                           "exclusive handle check failed: No such file or directory (os error 2)"}));
  const auto folder = probe_open_file(dir.path());
  EXPECT_EQ(folder.state, OpenFileState::Unknown);
  EXPECT_EQ(folder.detail, "exclusive handle check failed: " + dir.path().string() + " is a directory, not a regular file");
}

TEST(OpenFileCheckJson, WritesKeysInOrderAndReadsBothForms) {
  // Compact output keeps declaration order (state, provider, detail), not sorted keys. `pending()`
  // fills all three fields with placeholder text.
  EXPECT_EQ(json::to_compact(OpenFileCheck::pending()).value(),
            R"({"state":"pending","provider":"pending","detail":"open-file check has not run yet"})");
  const OpenFileCheck open{OpenFileState::Open, "linux_write_lease", "held"};
  EXPECT_EQ(json::from_text<OpenFileCheck>(json::to_pretty(open).value()).value(), open);

  struct Case {
    std::string text;
    std::optional<OpenFileState> state;  // none: refused
    std::string error;
  };
  // Accepted inputs are keys in any order, the state as a one-key object with a null value, and a
  // three-element array in field order. Refused inputs are a missing, unknown or repeated field,
  // an unknown state word, an array of the wrong length, and a bare scalar. Each error ends with
  // the line and column where reading stopped.
  const std::vector<Case> cases = {
      {R"({"detail":"d","provider":"p","state":"legacy_unchecked"})", OpenFileState::LegacyUnchecked, ""},
      {R"({"state":{"unknown":null},"provider":"p","detail":"d"})", OpenFileState::Unknown, ""},
      {R"(["not_detected","p","d"])", OpenFileState::NotDetected, ""},
      {R"({"state":"open","provider":"p"})", std::nullopt, "missing field `detail` at line 1 column 31"},
      {R"({"state":"open","provider":"p","detail":"d","pid":1})", std::nullopt,
       "unknown field `pid`, expected one of `state`, `provider`, `detail` at line 1 column 49"},
      {R"({"state":"open","state":"open","provider":"p","detail":"d"})", std::nullopt,
       "duplicate field `state` at line 1 column 23"},
      {R"({"state":"closed","provider":"p","detail":"d"})", std::nullopt,
       "unknown variant `closed`, expected one of `legacy_unchecked`, `pending`, `not_detected`, `open`, `unknown` at "
       "line 1 column 17"},
      {R"(["open","p"])", std::nullopt, "invalid length 2, expected struct OpenFileCheck with 3 elements at line 1 column 12"},
      {R"("open")", std::nullopt, "invalid type: string \"open\", expected struct OpenFileCheck at line 1 column 6"},
  };
  // `SCOPED_TRACE` labels every failure below with the input text, so one broken case is
  // identifiable inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<OpenFileCheck>(c.text);
    if (c.state) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->state, *c.state);
      EXPECT_EQ(read->provider, "p");
      EXPECT_EQ(read->detail, "d");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), c.error);
      // The tree path refuses the same documents (a parsed tree no longer shows a repeated key).
      if (c.error.starts_with("duplicate")) continue;
      // The tree path parses to a generic tree first and converts afterwards. It must refuse the
      // same inputs, apart from repeated keys, which are skipped above.
      auto tree = json::parse_tree(c.text);
      ASSERT_TRUE(tree);
      EXPECT_FALSE(json::from_tree<OpenFileCheck>(*tree));
    }
  }
}

}  // namespace
