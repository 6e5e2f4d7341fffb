/*
 * Tests an EndpointSecurity client that cannot really start but can simulate its decisions.
 * start() always fails as unsupported and turns simulation off; handle_sim_event logs each event
 * and, only while simulating with a scanner, scans files with a watched extension and logs a deny
 * verdict for Create and Exec or an allow verdict for Open, Rename and Unlink. Log output is
 * captured from stderr with the client's module raised to debug.
 */
#include "macos/es_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "scanner/filescanner_test_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::common::types::ScanResult;
using kelvanor::platform::macos::es_client::ESClient;
using kelvanor::platform::macos::es_client::ESEventType;
using kelvanor::scanner::filescanner::Scanner;
using kelvanor::testing::TempDir;

// The client's log lines while `body` runs, every level shown.
template <class F>
std::string logged(F body) {
  // The filter raises only the client's module to debug so every line it writes is captured; it is
  // set back to "error" afterwards so later tests stay quiet.
  kelvanor::common::log::init_from_env();
  kelvanor::common::log::set_filter("kelvanor::platform::macos::es_client=debug");
  ::testing::internal::CaptureStderr();
  body();
  const std::string log = ::testing::internal::GetCapturedStderr();
  kelvanor::common::log::set_filter("error");
  return log;
}

ESClient active_client() {
  namespace t = kelvanor::scanner::filescanner::test;
  // The scanner has an empty store and heuristics off; the tests still expect an EICAR file to be
  // reported as "EICAR-Test-Signature".
  ESClient client = ESClient().with_scanner(
      Scanner::create(t::store_with({}), t::config_with(kelvanor::common::types::HeuristicLevel::Off)));
  client.set_simulation_active(true);
  return client;
}

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

TEST(ESClientTest, StartingAlwaysFailsAndLeavesTheClientInactive) {
  ESClient client = active_client();
  EXPECT_EQ(client.subscriptions(), (std::vector<ESEventType>{ESEventType::Create, ESEventType::Exec, ESEventType::Open,
                                                              ESEventType::Rename, ESEventType::Unlink}));
  // Starting fails even with simulation on, and the failure turns simulation off; stop still logs
  // its line on a client that never ran.
  const auto started = client.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), kelvanor::KelvanorError::Kind::Unsupported);
  // The message is pinned by length as well as by text; display() adds the "Platform unsupported:
  // " prefix.
  EXPECT_EQ(started.error().message().size(), 120u);
  EXPECT_EQ(started.error().display(),
            "Platform unsupported: EndpointSecurity execution blocking is unavailable: install a signed native system "
            "extension with a real ES event bridge");
  EXPECT_FALSE(client.is_running());
  EXPECT_FALSE(client.simulation_active());
  EXPECT_TRUE(has(logged([&] { client.stop(); }), "ESClient stopped"));
  EXPECT_FALSE(client.is_running());
}

TEST(ESClientTest, ScansOnlyWatchedExtensionsWhileSimulating) {
  TempDir dir;
  const std::string eicar = kelvanor::testing::eicar_test_string();
  struct Case {
    std::string name;
    bool scanned;
  };
  // Extensions match case-sensitively, only the last extension counts (".gz"), and ".exe" alone is
  // a name with no extension.
  const std::vector<Case> cases = {
      {"tool.exe", true},  {"lib.dylib", true}, {"run.python", true}, {"TOOL.EXE", false},
      {"tool.txt", false}, {"tool", false},     {".exe", false},       {"archive.exe.gz", false},
  };
  const ESClient client = active_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.write(c.name, eicar);
    // Every event is logged whether or not its file is scanned.
    const std::string log = logged([&] { client.handle_sim_event(ESEventType::Exec, path.string()); });
    EXPECT_TRUE(has(log, "ES event: Exec on " + path.string()));
    EXPECT_EQ(has(log, "\U0001F534 ES simulation would deny: " + path.string() + " \u2014 EICAR-Test-Signature"),
              c.scanned)
        << log;
  }

  const fs::path infected = dir / "tool.exe";
  const std::vector<std::pair<ESEventType, std::string>> verdicts = {
      {ESEventType::Create, "\U0001F534 ES simulation would deny: "},
      {ESEventType::Exec, "\U0001F534 ES simulation would deny: "},
      {ESEventType::Open, "\U0001F7E1 ES simulation would allow: "},
      {ESEventType::Rename, "\U0001F7E1 ES simulation would allow: "},
      {ESEventType::Unlink, "\U0001F7E1 ES simulation would allow: "},
  };
  for (const auto& [type, prefix] : verdicts) {
    const std::string log = logged([&] { client.handle_sim_event(type, infected.string()); });
    EXPECT_TRUE(has(log, prefix + infected.string() + " \u2014 EICAR-Test-Signature")) << log;
  }
  // A clean file logs only the event; a scan error its own line.
  const fs::path clean = dir.write("clean.sh", "echo hello\n");
  // A clean file raises no verdict line, and a file that cannot be read logs a scan error with the
  // system's error text instead.
  EXPECT_FALSE(has(logged([&] { client.handle_sim_event(ESEventType::Exec, clean.string()); }), "ES simulation"));
  const std::string gone = (dir / "gone.so").string();
  const std::string log = logged([&] { client.handle_sim_event(ESEventType::Open, gone); });
  EXPECT_TRUE(has(log, "ES scan error for " + gone + ": IO error: No such file or directory (os error 2)")) << log;
  EXPECT_FALSE(has(log, "ES simulation"));
}

TEST(ESClientTest, DoesNothingUnlessSimulatingWithAScanner) {
  TempDir dir;
  const fs::path infected = dir.write("tool.exe", kelvanor::testing::eicar_test_string());
  const ESClient inactive;
  // An inactive client logs nothing at all, not even the event.
  EXPECT_EQ(logged([&] { inactive.handle_sim_event(ESEventType::Exec, infected.string()); }), "");
  ESClient without_scanner;
  without_scanner.set_simulation_active(true);
  const std::string log = logged([&] { without_scanner.handle_sim_event(ESEventType::Exec, infected.string()); });
  EXPECT_TRUE(has(log, "ES event: Exec on "));
  EXPECT_FALSE(has(log, "ES simulation"));
}

TEST(ESClientTest, VerdictNamesTheFirstThreatOrUnknown) {
  ScanResult result;
  result.file_path = "/Applications/x.app";
  result.is_infected = true;
  // With no threats the verdict names "unknown"; with several, only the first one's name is used.
  EXPECT_EQ(verdict_line(ESEventType::Create, result), "\U0001F534 ES simulation would deny: /Applications/x.app \u2014 unknown");
  result.threats.resize(2);
  result.threats[0].name = "First";
  result.threats[1].name = "Second";
  EXPECT_EQ(verdict_line(ESEventType::Unlink, result), "\U0001F7E1 ES simulation would allow: /Applications/x.app \u2014 First");
}

}  // namespace
