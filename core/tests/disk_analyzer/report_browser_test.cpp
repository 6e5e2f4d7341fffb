// Loads the rendered pages in a real browser, headless: the page must parse into the
// expected document (hostile file names stay text, no element comes from a report value),
// log nothing to the console and render to a screenshot. Skipped where Chromium is not
// installed.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_analyzer/cleanup_report.hpp"
#include "disk_analyzer/cleanup_report_fixtures.hpp"
#include "disk_analyzer/report.hpp"
#include "disk_analyzer/models.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace report = kelvanor::disk_analyzer::report;
using kelvanor::disk_analyzer::privacy::ReportRedactor;
using kelvanor::testing::ProcessOptions;
using kelvanor::testing::ProcessResult;
using kelvanor::testing::read_file;
using kelvanor::testing::run_process;
using kelvanor::testing::TempDir;
using kelvanor::testing::disk_reports::hostile_journal;
using kelvanor::testing::disk_reports::hostile_plan;
using kelvanor::testing::disk_reports::hostile_report;

constexpr const char* kChromium = "/usr/bin/chromium";

// Runs the browser headless on one page with a fresh profile and no background network
// activity, in a window of `window` ("width,height"); prints the DOM on standard output and
// writes a screenshot.
ProcessResult load_page(const TempDir& dir, const fs::path& page, const fs::path& screenshot,
                        const std::string& window = "1280,2400") {
  const std::vector<std::string> args = {"--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--no-first-run",
                                         "--disable-sync",
                                         "--user-data-dir=" + (dir / "profile").string(),
                                         "--window-size=" + window,
                                         "--enable-logging=stderr",
                                         "--v=0",
                                         "--dump-dom",
                                         "--screenshot=" + screenshot.string(),
                                         "file://" + page.string()};
  ProcessOptions options;
  options.extra_env = {{"HOME", dir.path().string()}};
  options.timeout_seconds = 120;
  return run_process(kChromium, args, options);
}

void expect_page_loads(const std::string& name, const std::string& html, const std::vector<std::string>& dom_texts) {
  TempDir dir;
  const auto page = dir.write(name, html);
  const auto shot_path = dir / (name + ".png");
  const auto run = load_page(dir, page, shot_path);
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // The page logs nothing to the console (no script, nothing refused).
  EXPECT_EQ(run.err.find(":CONSOLE"), std::string::npos) << run.err;
  // The serialised DOM holds exactly the elements the renderer wrote: a file name with
  // markup stays escaped text.
  EXPECT_NE(run.out.find("<h1>"), std::string::npos) << run.out.substr(0, 500);
  for (const auto& forbidden : {"<img", "<script", "<b>"}) {
    EXPECT_EQ(run.out.find(forbidden), std::string::npos) << forbidden;
  }
  for (const auto& text : dom_texts) EXPECT_NE(run.out.find(text), std::string::npos) << text;

  ASSERT_TRUE(fs::exists(shot_path)) << run.err;
  const std::string png = read_file(shot_path);
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_GT(png.size(), 10'000u) << "the screenshot looks empty";
}

TEST(ReportInBrowser, PagesLoadAndRender) {
  if (!fs::exists(kChromium)) {
    GTEST_SKIP() << "Chromium is not installed at " << kChromium
                 << " (Debian package chromium); the headless page check is skipped";
  }
  const auto r = hostile_report();
  expect_page_loads("analysis.html", report::render_html(r),
                    {"Kelvanor Disk Analyzer", "&lt;img src=x onerror=alert('x')&gt;&amp;amp;.exe",
                     "&lt;script&gt;alert(1)&lt;/script&gt;"});
  ReportRedactor redactor;
  expect_page_loads("analysis-redacted.html", report::render_redacted_html(redactor.redact_report(r)),
                    {"Обезличенный экспорт:", "redacted://path/000001"});
  expect_page_loads("cleanup-plan.html", kelvanor::disk_analyzer::cleanup_report::render_cleanup_plan_html(hostile_plan()),
                    {"Kelvanor — dry-run план очистки", "CONFIRM-CLEANUP-ABCDEF012345"});
  expect_page_loads("cleanup-execution.html",
                    kelvanor::disk_analyzer::cleanup_report::render_cleanup_execution_html(hostile_journal()),
                    {"Kelvanor — итог очистки", "file changed: &lt;size&gt; &amp; \"time\""});
}

// Appended to a copy of a page by the test only (the page itself holds no script): once the
// browser has laid the page out, counts the table cells whose content runs out of them and
// notes the widths of the page and of its view (the window less its scroll bar) on the body.
constexpr std::string_view kCellOverflowProbe =
    "<script>(() => {"
    "const cells = [...document.querySelectorAll('td,th')];"
    "const out = cells.filter(c => c.scrollWidth > c.clientWidth + 1);"
    "const b = document.body.dataset;"
    "b.cells = cells.length; b.overflowing = out.length;"
    "b.first = out.length ? out[0].textContent.slice(0, 80) : '';"
    "const root = document.documentElement; b.pageWidth = root.scrollWidth; b.viewWidth = root.clientWidth;"
    "})();</script>";

// A body attribute the probe set, read from the dumped DOM; empty when it is not there.
std::string probed_value(const std::string& dom, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(dom, match, std::regex(" data-" + name + "=\"([^\"]*)\""))) return "";
  return match[1];
}

// At a 1280 px window nothing runs out of its cell: a reason that names a duplicate's long
// canonical file, and that long path itself, break inside their fixed-width cells.
TEST(ReportInBrowser, LongReasonsAndPathsStayInsideTheirCells) {
  if (!fs::exists(kChromium)) {
    GTEST_SKIP() << "Chromium is not installed at " << kChromium
                 << " (Debian package chromium); the headless page check is skipped";
  }
  auto r = hostile_report();
  std::string canonical = "/home/user/projects";
  for (int i = 0; i < 8; ++i) canonical += "/release-archive-without-any-spaces-" + std::to_string(i);
  canonical += "/installer-image.iso";
  kelvanor::disk_analyzer::models::DiskCandidate copy = r.candidates.front();
  copy.path = canonical + ".copy";
  copy.evidence = {{"exact_duplicate_sha256", "точная копия; сохранить канонический файл " + canonical}};
  r.candidates.insert(r.candidates.begin(), copy);

  std::string html = report::render_html(r);
  html.insert(html.rfind("</body>"), kCellOverflowProbe);
  TempDir dir;
  const auto page = dir.write("long-paths.html", html);
  const auto run = load_page(dir, page, dir / "long-paths.png", "1280,900");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_NE(probed_value(run.out, "cells"), "") << "the probe did not run: " << run.out.substr(0, 500);
  EXPECT_EQ(probed_value(run.out, "overflowing"), "0") << "first: " << probed_value(run.out, "first");
  EXPECT_EQ(probed_value(run.out, "page-width"), probed_value(run.out, "view-width"));
}

}  // namespace
