// What the analyze options set: order of scope paths, last-wins values, saturation, the
// sticky redacted flag, and what may stand beside a resumed checkpoint.
#include "main/disk_options.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using kelvanor::disk_analyzer::checkpoint::CheckpointMode;
using kelvanor::disk_analyzer::models::AnalysisDepth;
using kelvanor::disk_analyzer::models::AnalysisGoal;
using kelvanor::disk_analyzer::models::DiskCategory;
using kelvanor_core::DiskAnalyzeOptions;
using kelvanor_core::DiskEventStream;

// The value a megabyte or gigabyte size takes when the multiplication would overflow 64 bits.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Parses in-process, with no child run. On failure the error is recorded and a default-constructed
// DiskAnalyzeOptions is returned, so the calling test's own checks also fail instead of crashing.
DiskAnalyzeOptions parse_analyze(std::vector<std::string> args) {
  auto parsed = kelvanor_core::parse_disk_analyze_options(args);
  EXPECT_TRUE(parsed) << parsed.error().display();
  return parsed.value_or(DiskAnalyzeOptions{});
}

// No words leave the config exactly at default_config, with no JSON, no redaction, no checkpoint,
// no report, no cancel marker and no event stream.
TEST(DiskAnalyzeOptionValues, NoWordsGiveTheDefaultConfiguration) {
  const DiskAnalyzeOptions options = parse_analyze({});
  EXPECT_EQ(options.config, kelvanor::disk_analyzer::models::AnalysisConfig::default_config());
  EXPECT_FALSE(options.json || options.redacted || options.checkpoint || options.report || options.cancel_file);
  EXPECT_EQ(options.events, DiskEventStream::None);
}

// Repeats show last-wins. depth quick then full gives Full. duplicate-min-mb 3 then
// duplicate-min-bytes +7 gives 7, and max-hash-bytes 5 then max-hash-gb 1 gives the gigabyte
// value. Relative report names are accepted here, since only markers and checkpoints must be
// absolute.
TEST(DiskAnalyzeOptionValues, EveryOptionSetsItsField) {
  const DiskAnalyzeOptions o = parse_analyze({"first",         "--path",        "second",        "",
                                      "--exclude-path", "second/cache", "--depth",       "quick",
                                      "--depth",        "full",          "--goal",        "targeted",
                                      "--category",     "cache",         "--category",    "log",
                                      "--category",     "cache",         "--large-file-mb", "2",
                                      "--duplicate-min-mb", "3",         "--duplicate-min-bytes", "+7",
                                      "--old-days",     "30",            "--top-directories-limit", "1001",
                                      "--max-files",    "0",             "--max-seconds", "60",
                                      "--max-hash-bytes", "5",           "--max-hash-gb", "1",
                                      "--progress-every", "10",          "--exclude-hidden",
                                      "--cross-filesystems", "--cancel-file", "/run/cancel",
                                      "--pause-file",   "/run/pause",    "--checkpoint",  "/run/a.ckpt",
                                      "--events",       "redacted-ndjson", "--report",    "r.json",
                                      "--html-report",  "r.html",        "--csv-report",  "r.csv",
                                      "--redacted-report", "s.json",     "--redacted-html-report", "s.html",
                                      "--redacted-csv-report", "s.csv"});
  const auto& c = o.config;
  // A bare word is a scope path, in order with the "--path" values; the empty word too.
  EXPECT_EQ(c.paths, (std::vector<std::string>{"first", "second", ""}));
  EXPECT_EQ(c.excluded_paths, std::vector<std::string>{"second/cache"});
  EXPECT_EQ(c.depth, AnalysisDepth::Full);
  EXPECT_EQ(c.goal, AnalysisGoal::Targeted);
  // cache, log, cache becomes Cache, Log: a repeated category is dropped and the first order is
  // kept.
  EXPECT_EQ(c.targeted_categories, (std::vector<DiskCategory>{DiskCategory::Cache, DiskCategory::Log}));
  // Megabytes are multiplied by 1048576, so "2" gives 2097152 bytes.
  EXPECT_EQ(c.large_file_bytes, 2u * 1'048'576);
  EXPECT_EQ(c.duplicate_min_bytes, 7u);  // the later of the two options that set it
  EXPECT_EQ(c.old_file_age_days, 30u);
  EXPECT_EQ(c.top_directories_limit, 1001u);  // the analysis refuses it, not the parser
  EXPECT_EQ(c.resource_budget.max_files, 0u);
  EXPECT_EQ(c.resource_budget.max_duration_seconds, 60u);
  // The later --max-hash-gb 1 replaces the earlier --max-hash-bytes 5, giving 1 × 1073741824.
  EXPECT_EQ(c.resource_budget.max_duplicate_hash_bytes, 1'073'741'824u);
  EXPECT_EQ(c.progress_interval_entries, 10u);
  // "--exclude-hidden" and "--cross-filesystems" both clear flags. They turn off include_hidden
  // and stay_on_filesystem.
  EXPECT_FALSE(c.include_hidden);
  EXPECT_FALSE(c.stay_on_filesystem);
  // None of the words above sets this value.
  EXPECT_EQ(c.min_temp_age_days, 2u);
  EXPECT_EQ(o.cancel_file, "/run/cancel");
  EXPECT_EQ(o.pause_file, "/run/pause");
  ASSERT_TRUE(o.checkpoint);
  EXPECT_EQ(o.checkpoint->mode, CheckpointMode::Create);
  EXPECT_EQ(o.checkpoint->path, "/run/a.ckpt");
  EXPECT_EQ(o.events, DiskEventStream::RedactedNdjson);
  EXPECT_EQ(o.report, "r.json");
  EXPECT_EQ(o.html_report, "r.html");
  EXPECT_EQ(o.csv_report, "r.csv");
  EXPECT_EQ(o.redacted_report, "s.json");
  EXPECT_EQ(o.redacted_html_report, "s.html");
  EXPECT_EQ(o.redacted_csv_report, "s.csv");
}

// Sizes are scaled by 2^20 for megabytes and 2^30 for gigabytes, and they clamp at kMax instead of
// wrapping. For example, 17592186044416 is 2^44, and 2^44 × 2^20 = 2^64, which overflows, so the
// result is kMax. One less than that still fits. Likewise 17179869184 is 2^34, and times 2^30 it
// also reaches 2^64.
TEST(DiskAnalyzeOptionValues, SizesInMegabytesAndGigabytesSaturate) {
  struct Case {
    std::string option, value;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"--large-file-mb", "17592186044415", 17592186044415u * 1'048'576},
      {"--large-file-mb", "17592186044416", kMax},
      {"--duplicate-min-mb", "18446744073709551615", kMax},
      {"--max-hash-gb", "17179869183", 17179869183u * 1'073'741'824},
      {"--max-hash-gb", "17179869184", kMax},
  };
  for (const auto& c : cases) {
    const DiskAnalyzeOptions o = parse_analyze({c.option, c.value});
    // max_duplicate_hash_bytes is optional, so it is dereferenced here. The gigabyte case always
    // sets it.
    const uint64_t actual = c.option == "--large-file-mb"      ? o.config.large_file_bytes
                            : c.option == "--duplicate-min-mb" ? o.config.duplicate_min_bytes
                                                               : *o.config.resource_budget.max_duplicate_hash_bytes;
    EXPECT_EQ(actual, c.expected) << c.option << " " << c.value;
  }
}

// A later "--format" sets json on or off, but once "redacted-json" has been chosen, redacted stays
// true. With "json" and then "human", it was never set.
TEST(DiskAnalyzeOptionValues, TheRedactedFormatStaysOnceChosen) {
  struct Case {
    std::vector<std::string> args;
    bool json, redacted;
  };
  const std::vector<Case> cases = {
      {{"--format", "json"}, true, false},
      {{"--format", "redacted-json", "--format", "json"}, true, true},
      {{"--format", "redacted-json", "--format", "human"}, false, true},
      {{"--format", "json", "--format", "human"}, false, false},
  };
  for (const auto& c : cases) {
    const DiskAnalyzeOptions o = parse_analyze(c.args);
    EXPECT_EQ(o.json, c.json) << c.args.back();
    EXPECT_EQ(o.redacted, c.redacted) << c.args.back();
  }
}

// A resumed checkpoint may be combined with events, format, report outputs and the cancel and
// pause markers. The scope stays empty because it comes from the sealed checkpoint.
TEST(DiskAnalyzeOptionValues, AResumedCheckpointTakesOutputsMarkersAndEventsOnly) {
  const DiskAnalyzeOptions o =
      parse_analyze({"--resume-checkpoint", "/run/a.ckpt", "--events", "ndjson", "--report", "r.json", "--format", "json",
             "--cancel-file", "/run/c", "--pause-file", "/run/p", "--html-report", "-h"});
  ASSERT_TRUE(o.checkpoint);
  EXPECT_EQ(o.checkpoint->mode, CheckpointMode::Resume);
  EXPECT_EQ(o.events, DiskEventStream::Ndjson);
  EXPECT_EQ(o.html_report, "-h");  // a help word in a value position is the value
  EXPECT_TRUE(o.config.paths.empty());
}

// The backup-name collision compares whole paths. "a.ckpt.previous" in another folder, and a name
// that merely begins with the backup name, are both accepted.
TEST(DiskAnalyzeOptionValues, TheBackupNameOfACheckpointElsewhereDoesNotCollide) {
  // Same final name in another folder, and a name that only starts like the backup.
  const DiskAnalyzeOptions o = parse_analyze({"--checkpoint", "/run/a.ckpt", "--report", "/other/a.ckpt.previous",
                                      "--html-report", "/run/a.ckpt.previous.html"});
  EXPECT_EQ(o.report, "/other/a.ckpt.previous");
}

}  // namespace
