/*
 * Tests for the disk analyzer's file classifier. classify_file takes a path, its FileInfo, an
 * allocated size, an AnalysisConfig, a fixed now and a list of safe roots, and gives back an
 * optional DiskCandidate. The candidate carries one piece of evidence, a category, risk and
 * confidence scores, an action class and a recommendation. The helpers fix the clock at kNow, give
 * a file's modification time as a whole-day Age, and build the safe roots once from a Windows-like
 * environment whose folders exist only as text. The remaining tests cover what classify_file
 * relies on: safe-root matching through links, case-insensitive component lists, protected-path
 * substrings, per-goal recommendation bounds and whole-day age arithmetic.
 */
#include "disk_analyzer/classifier.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "disk_analyzer/models_fixtures.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace classifier = kelvanor::disk_analyzer::classifier;
namespace profiles = kelvanor::disk_analyzer::profiles;
using kelvanor::disk_analyzer::metadata_age_days;
using kelvanor::disk_analyzer::metadata_modified_unix;
using kelvanor::disk_analyzer::models::ActionClass;
using kelvanor::disk_analyzer::models::AnalysisConfig;
using kelvanor::disk_analyzer::models::AnalysisDepth;
using kelvanor::disk_analyzer::models::AnalysisGoal;
using kelvanor::disk_analyzer::models::DiskCandidate;
using kelvanor::disk_analyzer::models::DiskCategory;
using kelvanor::platform::files::FileInfo;
using kelvanor::platform::files::FileKind;
using kelvanor::platform::time::Instant;
using kelvanor::testing::TempDir;
using kelvanor::testing::disk::kDay;
using kelvanor::testing::disk::kGiB;

// Fixed clock for every test. Its nanoseconds are nonzero, so MetadataTimes can place a file's
// time one nanosecond before or after now.
constexpr Instant kNow{1'800'000'000, 500'000'000};

// How old the file is at kNow.
struct Age {
  // Ten seconds past d whole days, so the age floors to exactly d. Age::days(2) lands at 2 days
  // and 10 seconds, clear of the day boundary where the floor could tip either way.
  static Age days(int64_t d) { return {kNow.seconds - d * kDay - 10}; }
  // One second after kNow, which metadata_age_days reports as no age at all. The rule table treats
  // such a file like one changed today.
  static Age future() { return {kNow.seconds + 1}; }
  int64_t modified_seconds;
};

// Sets only kind, size and whole seconds. The cases vary each of these while the path picks the
// rule.
FileInfo file_info(Age age, uint64_t size = 4096, FileKind kind = FileKind::Regular) {
  FileInfo info;
  info.kind = kind;
  info.size = size;
  info.modified_seconds = age.modified_seconds;
  return info;
}

// Windows-like folders laid out as plain path text: the rules read the text only. The
// roots do not exist, so the safe roots are matched in the form given.
const std::vector<profiles::KnownSafeRoot>& safe_roots() {
  // Built once on first use and shared by every test that calls classify. In the rule table, paths
  // under /la-17/AppData/Local/CrashDumps, /la-17/AppData/Local/Temp and /systmp-17 all get the
  // safe-root confidence of 96.
  static const std::vector<profiles::KnownSafeRoot> roots = [] {
    profiles::Environment environment;
    environment.local_app_data = "/la-17/AppData/Local";
    environment.temp_directory = "/systmp-17";
    return classifier::safe_roots_for_matching(environment);
  }();
  return roots;
}

AnalysisConfig config_for(AnalysisDepth depth, AnalysisGoal goal) {
  AnalysisConfig config;
  config.depth = depth;
  config.goal = goal;
  // Only the Targeted goal reads this list. A cache, which is listed, is recommended under that
  // goal, while an installer, which is not listed, is not.
  config.targeted_categories = {DiskCategory::Cache, DiskCategory::Download};
  return config;
}

std::optional<DiskCandidate> classify(const fs::path& path, Age age, uint64_t size, AnalysisDepth depth,
                                      AnalysisGoal goal) {
  // The same size is passed as both logical and allocated bytes, so the large-file rule sees a
  // single number whichever one it reads.
  return classifier::classify_file(path, file_info(age, size), size, config_for(depth, goal), kNow, safe_roots());
}

// Short names keep each row of the rule table on one or two lines.
constexpr auto Quick = AnalysisDepth::Quick;
constexpr auto Standard = AnalysisDepth::Standard;
constexpr auto Full = AnalysisDepth::Full;
constexpr auto ReportOnly = AnalysisGoal::ReportOnly;
constexpr auto Safe = AnalysisGoal::Safe;
constexpr auto Balanced = AnalysisGoal::Balanced;
constexpr auto Maximum = AnalysisGoal::Maximum;
constexpr auto Targeted = AnalysisGoal::Targeted;

// Expected reason texts, compared whole. For the age-bound rules, each text is a description
// followed by either the age threshold in days or the recent-change note.
const std::string kCrashOld = "старый отчёт или дамп аварийного завершения; старше 14 дней";
const std::string kCrashRecent = "старый отчёт или дамп аварийного завершения; требует проверки из-за недавнего изменения";
const std::string kAlreadyInTrash = "файл уже находится в системной Корзине";
const std::string kCacheOld = "файл находится в распознанном каталоге кэша; старше 2 дней";
const std::string kCacheRecent = "файл находится в распознанном каталоге кэша; требует проверки из-за недавнего изменения";
const std::string kTempOld = "файл находится в каталоге временных данных; старше 2 дней";
const std::string kTempRecent = "файл находится в каталоге временных данных; требует проверки из-за недавнего изменения";
const std::string kLogOld = "журнал работы приложения или системы; старше 14 дней";
const std::string kInstaller = "установочный пакет; после установки часто больше не требуется";
const std::string kDeveloper = "распознанный каталог зависимостей или результатов сборки";
const std::string kBackup = "резервная копия или образ виртуального диска";
// The threshold in this text comes from the configuration, as ThresholdsComeFromTheConfiguration
// shows by changing it to 1000.
const std::string kLarge = "размер файла превышает 1073741824 байт";
const std::string kDownload = "файл давно находится в каталоге загрузок";
const std::string kOld = "файл не изменялся не менее 365 дней";
// Appended after the rule's own reason on protected paths. The rule id and confidence stay, but
// risk becomes 100, the action class becomes Protected and recommended becomes false.
const std::string kProtected = "; путь относится к защищённой области";

// Everything one classification must yield. protected_ has no field of its own because the loop
// requires it to equal action_class == Protected.
struct Expected {
  const char* rule_id;
  DiskCategory category;
  uint8_t risk;
  uint8_t confidence;
  ActionClass action_class;
  bool recommended;
  std::string reason;
};

// One row of the table: the inputs to classify, then either the expected candidate or std::nullopt
// when no rule may fire.
struct RuleCase {
  const char* name;
  const char* path;
  Age age;
  uint64_t size;
  AnalysisDepth depth;
  AnalysisGoal goal;
  std::optional<Expected> expected;
};

TEST(ClassifyFile, RuleTable) {
  using enum DiskCategory;
  using enum ActionClass;
  // The table's numbers fit one pattern. Crash, cache, temp and log start at risk 12, add 30 when
  // younger than their threshold, and add 15 more when the age is 0 or unknown (12, 42, 57).
  // Trash, installer and build artifacts add only the 15 (30 to 45, 40 to 55, 48 to 63).
  // Confidence is 96 under a safe root and 74 elsewhere, and AutoSafe needs both a safe root and
  // an old-enough file.
  const RuleCase cases[] = {
      // Crash reports: by extension in any case, or anything under CrashDumps.
      {"dump elsewhere", "/c/MEMORY.DMP", Age::days(14), 10, Standard, Balanced,
       Expected{"crash_report", CrashReport, 12, 74, Review, true, kCrashOld}},
      {"crash extension", "/c/Users/me/app.Crash", Age::days(20), 10, Quick, Safe,
       Expected{"crash_report", CrashReport, 12, 74, Review, false, kCrashOld}},
      {"ips one day too young", "/c/x.ips", Age::days(13), 10, Quick, Balanced,
       Expected{"crash_report", CrashReport, 42, 74, Review, true, kCrashRecent}},
      {"under CrashDumps, old", "/la-17/AppData/Local/CrashDumps/app.bin", Age::days(30), 10, Quick, Safe,
       Expected{"crash_report", CrashReport, 12, 96, AutoSafe, true, kCrashOld}},
      {"under CrashDumps, today", "/la-17/AppData/Local/CrashDumps/app.bin", Age::days(0), 10, Quick, Safe,
       Expected{"crash_report", CrashReport, 57, 96, Review, false, kCrashRecent}},
      {"dump in system temp", "/systmp-17/core.dmp", Age::days(30), 10, Quick, Safe,
       Expected{"crash_report", CrashReport, 12, 96, AutoSafe, true, kCrashOld}},

      // Trash: fixed scores, never auto_safe.
      {"recycle bin", "/c/$Recycle.Bin/S-1-5/$R1.doc", Age::days(30), 10, Quick, Balanced,
       Expected{"trash_item", Trash, 30, 95, Review, true, kAlreadyInTrash}},
      {"trash under safe goal", "/Volumes/x/.Trashes-not/.TRASH/f", Age::days(30), 10, Quick, Safe,
       Expected{"trash_item", Trash, 30, 95, Review, false, kAlreadyInTrash}},
      {"trash without age", "/c/$RECYCLE.BIN/f", Age::future(), 10, Quick, Balanced,
       Expected{"trash_item", Trash, 45, 95, Review, true, kAlreadyInTrash}},

      // Caches before temporary folders.
      {"cache", "/home/me/.cache/app/blob", Age::days(3), 10, Quick, Balanced,
       Expected{"recreatable_cache", Cache, 12, 74, Review, true, kCacheOld}},
      {"Caches any case", "/Users/me/Library/Caches/x", Age::days(2), 10, Quick, Safe,
       Expected{"recreatable_cache", Cache, 12, 74, Review, false, kCacheOld}},
      {"cache in system temp", "/systmp-17/.cache/x", Age::days(5), 10, Quick, Safe,
       Expected{"recreatable_cache", Cache, 12, 96, AutoSafe, true, kCacheOld}},
      {"cache modified in the future", "/home/me/.cache/x", Age::future(), 10, Quick, Balanced,
       Expected{"recreatable_cache", Cache, 57, 74, Review, false, kCacheRecent}},
      {"same under maximum", "/home/me/.cache/x", Age::future(), 10, Quick, Maximum,
       Expected{"recreatable_cache", Cache, 57, 74, Review, true, kCacheRecent}},

      // Temporary files: a temp safe root or a Temp/tmp component (the file's own name too).
      {"system temp, exactly old enough", "/systmp-17/a.bin", Age::days(2), 10, Quick, Safe,
       Expected{"expired_temporary_file", Temporary, 12, 96, AutoSafe, true, kTempOld}},
      {"system temp, a day younger", "/systmp-17/a.bin", Age::days(1), 10, Quick, Safe,
       Expected{"expired_temporary_file", Temporary, 42, 96, Review, false, kTempRecent}},
      {"local Temp folder", "/la-17/AppData/Local/Temp/x/y.dat", Age::days(9), 10, Quick, Safe,
       Expected{"expired_temporary_file", Temporary, 12, 96, AutoSafe, true, kTempOld}},
      {"a file named tmp", "/home/me/tmp", Age::days(9), 10, Quick, Balanced,
       Expected{"expired_temporary_file", Temporary, 12, 74, Review, true, kTempOld}},
      {"TEMP folder elsewhere", "/d/TEMP/x.iso", Age::days(9), 5 * kGiB, Full, Safe,
       Expected{"expired_temporary_file", Temporary, 12, 74, Review, false, kTempOld}},

      // Logs.
      {"log extension", "/srv/notes.LOG", Age::days(20), 10, Quick, Balanced,
       Expected{"expired_log_file", Log, 12, 74, Review, true, kLogOld}},
      {"Logs folder", "/srv/Logs/app.txt", Age::days(14), 10, Quick, Balanced,
       Expected{"expired_log_file", Log, 12, 74, Review, true, kLogOld}},
      {"a file named .log has no extension", "/srv/.log", Age::days(20), 10, Standard, Balanced, std::nullopt},

      // Quick depth knows only the five rules above.
      {"quick: big old file", "/data/big.iso", Age::days(400), 2 * kGiB, Quick, Maximum, std::nullopt},
      {"quick: installer", "/data/setup.msi", Age::days(400), 10, Quick, Maximum, std::nullopt},

      // Installers and developer artifacts from the standard depth.
      {"installer", "/home/me/setup.MSI", Age::days(10), 10, Standard, Balanced,
       Expected{"installer_package", Installer, 40, 92, Review, true, kInstaller}},
      {"installer today", "/home/me/x.AppImage", Age::days(0), 10, Standard, Balanced,
       Expected{"installer_package", Installer, 55, 92, Review, true, kInstaller}},
      {"node_modules", "/src/p/node_modules/x.js", Age::days(10), 10, Standard, Balanced,
       Expected{"developer_build_artifact", DeveloperArtifact, 48, 72, Review, true, kDeveloper}},
      {"a file named build", "/src/p/build", Age::days(10), 10, Standard, Balanced,
       Expected{"developer_build_artifact", DeveloperArtifact, 48, 72, Review, true, kDeveloper}},
      {"build today", "/src/p/Target/x.o", Age::days(0), 10, Standard, Balanced,
       Expected{"developer_build_artifact", DeveloperArtifact, 63, 72, Review, false, kDeveloper}},

      // Backups and disk images only at full depth.
      {"disk image, full", "/vm/disk.VMDK", Age::days(10), 10, Full, Maximum,
       Expected{"backup_or_disk_image", Backup, 78, 80, AdvancedReview, true, kBackup}},
      {"MobileSync, full", "/Users/me/mobilesync/Backup/x", Age::days(10), 10, Full, Balanced,
       Expected{"backup_or_disk_image", Backup, 78, 80, AdvancedReview, false, kBackup}},
      {"disk image, standard, small", "/vm/disk.vmdk", Age::days(10), 10, Standard, Maximum, std::nullopt},
      {"disk image, standard, large", "/vm/disk.vmdk", Age::days(10), kGiB, Standard, Maximum,
       Expected{"large_file_threshold", LargeFile, 75, 100, AdvancedReview, true, kLarge}},

      // Large files, old downloads, old files.
      {"one byte short of large", "/data/a.bin", Age::days(10), kGiB - 1, Standard, Maximum, std::nullopt},
      {"large download", "/home/me/Downloads/a.iso", Age::days(200), 2 * kGiB, Standard, Maximum,
       Expected{"large_file_threshold", LargeFile, 75, 100, AdvancedReview, true, kLarge}},
      {"large, balanced", "/data/a.bin", Age::days(10), kGiB, Standard, Balanced,
       Expected{"large_file_threshold", LargeFile, 75, 100, AdvancedReview, false, kLarge}},
      {"download of 90 days", "/home/me/downloads/a.zip", Age::days(90), 10, Standard, Maximum,
       Expected{"old_download", Download, 62, 85, Review, true, kDownload}},
      {"download under balanced", "/home/me/Downloads/a.zip", Age::days(90), 10, Standard, Balanced,
       Expected{"old_download", Download, 62, 85, Review, false, kDownload}},
      {"download of 89 days", "/home/me/Downloads/a.zip", Age::days(89), 10, Standard, Maximum, std::nullopt},
      {"old file", "/data/a.bin", Age::days(365), 10, Full, Maximum,
       Expected{"old_file_threshold", OldFile, 72, 85, AdvancedReview, true, kOld}},
      {"a day short of old", "/data/a.bin", Age::days(364), 10, Full, Maximum, std::nullopt},
      {"no age is not old", "/data/a.bin", Age::future(), 10, Full, Maximum, std::nullopt},

      // Goals.
      {"report only", "/systmp-17/a.bin", Age::days(30), 10, Quick, ReportOnly,
       Expected{"expired_temporary_file", Temporary, 12, 96, AutoSafe, false, kTempOld}},
      {"targeted listed", "/home/me/.cache/x", Age::days(30), 10, Quick, Targeted,
       Expected{"recreatable_cache", Cache, 12, 74, Review, true, kCacheOld}},
      {"targeted unlisted", "/home/me/setup.msi", Age::days(30), 10, Standard, Targeted,
       Expected{"installer_package", Installer, 40, 92, Review, false, kInstaller}},

      // Protected locations stay candidates but are never recommended.
      {"protected temp", "/c/Windows/Temp/a.tmp", Age::days(30), 10, Quick, Maximum,
       Expected{"expired_temporary_file", Temporary, 100, 74, Protected, false, kTempOld + kProtected}},
      {"protected without age", "/c/Program Files (x86)/App/x.log", Age::future(), 10, Quick, Maximum,
       Expected{"expired_log_file", Log, 100, 74, Protected, false,
                "журнал работы приложения или системы; требует проверки из-за недавнего изменения" + kProtected}},
      {"protected large file", "/c/Program Files/App/big.bin", Age::days(0), kGiB, Standard, Maximum,
       Expected{"large_file_threshold", LargeFile, 100, 100, Protected, false, kLarge + kProtected}},
      // This system's own folders: what a package keeps in a "build", "caches" or "logs"
      // folder is not the user's to clean; the same folders of the user's own tree are.
      {"a package's build module", "/usr/lib/python3/dist-packages/pip/_internal/build/wheel.py", Age::days(400), 10,
       Standard, Maximum, Expected{"developer_build_artifact", DeveloperArtifact, 100, 72, Protected, false,
                                   kDeveloper + kProtected}},
      {"a package's logs module", "/usr/lib/python3/dist-packages/pip/_internal/utils/logs/tail.py", Age::days(400),
       10, Quick, Maximum, Expected{"expired_log_file", Log, 100, 74, Protected, false, kLogOld + kProtected}},
      {"a package's caches", "/var/cache/app/caches/x", Age::days(30), 10, Quick, Maximum,
       Expected{"recreatable_cache", Cache, 100, 74, Protected, false, kCacheOld + kProtected}},
      {"installed software", "/opt/app/old.bin", Age::days(400), 10, Full, Maximum,
       Expected{"old_file_threshold", OldFile, 100, 85, Protected, false, kOld + kProtected}},
      {"the user's own build folder", "/home/me/project/build/out.o", Age::days(400), 10, Standard, Maximum,
       Expected{"developer_build_artifact", DeveloperArtifact, 48, 72, Review, true, kDeveloper}},
      {"the user's own usr folder", "/home/me/usr/logs/app.txt", Age::days(30), 10, Quick, Maximum,
       Expected{"expired_log_file", Log, 12, 74, Review, true, kLogOld}},
  };

  // Each case runs under its own name in the failure trace. An ASSERT failure ends the whole test,
  // so the rows after it go unchecked until that row passes.
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto candidate = classify(c.path, c.age, c.size, c.depth, c.goal);
    if (!c.expected) {
      // gtest builds this message only when the check fails, that is when a candidate exists. In
      // that case front() names the rule that fired.
      EXPECT_FALSE(candidate) << candidate->evidence.front().rule_id;
      continue;
    }
    ASSERT_TRUE(candidate);
    const Expected& e = *c.expected;
    // Each candidate carries a single piece of evidence, the winning rule. Rows that fit two rules
    // show the order: crash over temp, cache over temp, temp over large (the 5 GiB TEMP file) and
    // large over old_download.
    ASSERT_EQ(candidate->evidence.size(), 1u);
    EXPECT_EQ(candidate->evidence[0].rule_id, e.rule_id);
    EXPECT_EQ(candidate->evidence[0].reason, e.reason);
    EXPECT_EQ(candidate->category, e.category);
    EXPECT_EQ(candidate->risk_score, e.risk);
    EXPECT_EQ(candidate->confidence_score, e.confidence);
    EXPECT_EQ(candidate->action_class, e.action_class);
    EXPECT_EQ(candidate->recommended, e.recommended);
    // The boolean flag and the action class must never disagree.
    EXPECT_EQ(candidate->protected_, e.action_class == ActionClass::Protected);
  }
}

TEST(ClassifyFile, ThresholdsComeFromTheConfiguration) {
  AnalysisConfig config = config_for(Standard, Maximum);
  // Equal to the file's size below, so a size equal to the threshold already counts as large.
  config.large_file_bytes = 1000;
  config.old_file_age_days = 0;
  // Raises the temp threshold from 2 to 7 days. Six days now reads as recent and seven as old, and
  // the reason text shows the configured number.
  config.min_temp_age_days = 7;

  // A 3-day-old file is also old under the zero threshold, yet the evidence is the large-file
  // rule, so large is tried first.
  auto large = classifier::classify_file("/d/x.bin", file_info(Age::days(3), 1000), 1000, config, kNow, safe_roots());
  ASSERT_TRUE(large);
  EXPECT_EQ(large->evidence[0].reason, "размер файла превышает 1000 байт");

  // With the threshold 0 even a file without an age is old: 72 + 15 lifts it past maximum.
  auto old = classifier::classify_file("/d/x.bin", file_info(Age::future(), 10), 10, config, kNow, safe_roots());
  ASSERT_TRUE(old);
  EXPECT_EQ(old->evidence[0].reason, "файл не изменялся не менее 0 дней");
  // The unknown age adds the same 15 seen in the rule table.
  EXPECT_EQ(old->risk_score, 87);
  EXPECT_FALSE(old->recommended);

  // Six days passes the default of 2 but not the configured 7, so the reason takes the
  // recent-change note.
  auto temp = classifier::classify_file("/systmp-17/x", file_info(Age::days(6)), 4096, config, kNow, safe_roots());
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->evidence[0].reason, kTempRecent);
  auto temp_old = classifier::classify_file("/systmp-17/x", file_info(Age::days(7)), 4096, config, kNow, safe_roots());
  EXPECT_EQ(temp_old->evidence[0].reason, "файл находится в каталоге временных данных; старше 7 дней");
}

TEST(ClassifyFile, CandidateRecordAndIdentity) {
  const AnalysisConfig config = config_for(Quick, Balanced);
  // A size above 32 bits checks that logical_bytes keeps the full 64-bit FileInfo size, separate
  // from the allocated argument of 8192.
  FileInfo info = file_info(Age::days(30), 0x0102030405);
  // The lone 0xff byte is not valid UTF-8. The candidate path comes back with the replacement
  // character U+FFFD, encoded as EF BF BD, in its place.
  const fs::path path = "/home/me/.cache/\xff.bin";

  auto candidate = classifier::classify_file(path, info, 8192, config, kNow, safe_roots());
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->path, "/home/me/.cache/\xef\xbf\xbd.bin");
  EXPECT_EQ(candidate->logical_bytes, 0x0102030405u);
  EXPECT_EQ(candidate->allocated_bytes, 8192u);
  EXPECT_EQ(candidate->modified_at_unix, static_cast<uint64_t>(info.modified_seconds));
  EXPECT_EQ(candidate->age_days, 30u);
  // classify_file alone never groups duplicates, so this stays empty.
  EXPECT_FALSE(candidate->duplicate_group_id);

  // SHA-256 over the path text, the length and the modified seconds (8 bytes little-endian
  // each), cut to 16 bytes.
  auto id_of = [](std::string text, uint64_t size, uint64_t seconds) {
    // Appends size, then seconds, lowest byte first. For example, 0x0102030405 gives 05 04 03 02
    // 01 00 00 00.
    for (uint64_t v : {size, seconds}) {
      for (int i = 0; i < 8; ++i) text += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    // The first 32 hex characters are the 16 bytes of the cut digest.
    return kelvanor::common::digest::sha256_hex(text).substr(0, 32);
  };
  // The hash is taken over the converted path text, not the raw bytes, so the replacement
  // character is part of the identity.
  EXPECT_EQ(candidate->id, id_of(candidate->path, info.size, static_cast<uint64_t>(info.modified_seconds)));

  // Before 1970 there are no modified seconds: the identity takes 0.
  info.modified_seconds = -5;
  candidate = classifier::classify_file(path, info, 8192, config, kNow, safe_roots());
  ASSERT_TRUE(candidate);
  // Negative seconds give no modified time, which matches metadata_modified_unix at the end of the
  // file.
  EXPECT_FALSE(candidate->modified_at_unix);
  EXPECT_EQ(candidate->id, id_of(candidate->path, info.size, 0));
}

TEST(ClassifyFile, OnlyFilesAreClassified) {
  const AnalysisConfig config = config_for(Full, Maximum);
  const fs::path path = "/systmp-17/entry.dmp";
  // Directories and symbolic links give no candidate. A FIFO still does, so classification is not
  // limited to Regular files.
  EXPECT_FALSE(classifier::classify_file(path, file_info(Age::days(30), 10, FileKind::Directory), 10, config, kNow,
                                         safe_roots()));
  EXPECT_FALSE(classifier::classify_file(path, file_info(Age::days(30), 10, FileKind::Symlink), 10, config, kNow,
                                         safe_roots()));
  EXPECT_TRUE(classifier::classify_file(path, file_info(Age::days(30), 10, FileKind::Fifo), 10, config, kNow,
                                        safe_roots()));
}

TEST(ClassifyFile, SafeRootsMatchThroughALinkedFolder) {
  TempDir dir;
  // real/Temp exists on disk and alias links to real. The environment's Local folder and the
  // walked path therefore differ in text but lead to the same folder.
  fs::create_directories(dir / "real/Temp");
  fs::create_symlink(dir / "real", dir / "alias");
  profiles::Environment environment;
  environment.local_app_data = (dir / "alias").string();
  environment.temp_directory = "/systmp-17";
  const auto roots = classifier::safe_roots_for_matching(environment);

  // The walk sees the canonical path; the environment names the folder through a link.
  const fs::path walked = fs::canonical(dir / "real/Temp") / "x.bin";
  // A match here shows the roots list covers the resolved form as well as the form the environment
  // gave. The label says which known root matched.
  const auto matched = classifier::matching_safe_root(walked, roots);
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->label, profiles::kKnownWindowsTempRoot);
  // A path through the link itself matches the root in the link form the environment gave.
  EXPECT_EQ(classifier::matching_safe_root(dir / "alias/Temp", roots)->path, dir / "alias/Temp");
  // A path equal to a root counts as inside it.
  EXPECT_EQ(classifier::matching_safe_root("/systmp-17", roots)->label, profiles::kKnownSystemTempRoot);
  // Matching goes by whole components: /systmp-170 shares the text prefix of /systmp-17 but is a
  // different folder.
  EXPECT_FALSE(classifier::matching_safe_root("/systmp-170/x", roots));

  // Three days passes the default two-day temp threshold, and the resolved path finds its safe
  // root, so the result is AutoSafe.
  auto candidate = classifier::classify_file(walked, file_info(Age::days(3)), 4096, config_for(Quick, Safe), kNow, roots);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->confidence_score, 96);
  EXPECT_EQ(candidate->action_class, ActionClass::AutoSafe);
}

TEST(ClassifierNames, ComponentListsIgnoreAsciiCaseOnly) {
  EXPECT_TRUE(classifier::path_has_component("/x/MobileSync/y", classifier::kBackupComponents));
  EXPECT_TRUE(classifier::path_has_component("/x/VIRTUAL MACHINES", classifier::kBackupComponents));
  // Whole components must match. The hyphen differs from the space, so folding case is not enough.
  EXPECT_FALSE(classifier::path_has_component("/x/virtual-machines", classifier::kBackupComponents));
  EXPECT_FALSE(classifier::path_has_component("/x/Kaches/y", classifier::kCacheComponents));
  // Non-ASCII letters are not folded: a Cyrillic "Т" does not make "temp".
  EXPECT_FALSE(classifier::path_has_component("/x/\xd0\xa2" "emp", classifier::kTemporaryComponents));
  // std::filesystem yields the root directory as its own element "/", so a list holding "/"
  // matches the root path.
  EXPECT_TRUE(classifier::path_has_component("/", std::vector<std::string_view>{"/"}));
}

TEST(IsProtectedPath, SubstringTestsOnTheText) {
  // Windows folders are matched anywhere in the text, in either slash style and any case, but only
  // with a separator after them. So /c/Windows and windows.txt stay out. The .kelvanor and
  // .kelvanor-recovery names also match at the very end, but not inside longer names. System areas
  // count only as the path's leading components, and /var/tmp is not one of them.
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Windows\\Temp\\a.tmp", true},
      {"/c/WINDOWS/System32/x.dll", true},
      {"/c/Windows", false},  // the folder itself is not inside it
      {"/d/Archive/Windows/old.bin", true},
      {"\\\\?\\C:\\Windows\\x", true},
      {"/c/Program Files/App/x", true},
      {"/c/Program Files (x86)/App/x.log", true},
      {"/c/Program Files (x86)", false},
      {"/c/ProgramData/Package Cache/{id}/setup.exe", true},
      {"/c/ProgramData/Other/x", false},
      {"/home/me/.kelvanor", true},
      {"/home/me/.Kelvanor-Recovery", true},
      {"/home/me/.kelvanor/history.db", true},
      {"/scope/.kelvanor-recovery/run/x", true},
      {"/home/me/.kelvanor-old/x", false},
      {"/home/me/x.kelvanor", false},
      {"/home/me/windows.txt", false},
      // This system's own areas, by the path's leading components.
      {"/usr/lib/x", true},
      {"/var/lib/dpkg/status", true},
      {"/home/me/usr/lib/x", false},
      {"/var/tmp/x", false},
  };
  // The failing path is printed, because a structured binding gives no SCOPED_TRACE name.
  for (const auto& [path, expected] : cases) EXPECT_EQ(classifier::is_protected_path(path), expected) << path;
}

TEST(IsRecommended, GoalBoundsFromBothSides) {
  using enum ActionClass;
  struct Case {
    AnalysisGoal goal;
    DiskCategory category;
    ActionClass action_class;
    uint8_t risk;
    bool expected;
  };
  // Each row sits at a goal's edge or one step past it. ReportOnly recommends nothing; Safe
  // recommends only AutoSafe up to risk 25; Balanced recommends AutoSafe or Review up to 55.
  // Maximum takes AdvancedReview up to 85 but refuses Protected. Targeted has the same bound, but
  // only for categories in targeted_categories, which are Cache and Download here.
  const Case cases[] = {
      {ReportOnly, DiskCategory::Cache, AutoSafe, 0, false},
      {Safe, DiskCategory::Cache, AutoSafe, 25, true},
      {Safe, DiskCategory::Cache, AutoSafe, 26, false},
      {Safe, DiskCategory::Cache, Review, 0, false},
      {Balanced, DiskCategory::Log, Review, 55, true},
      {Balanced, DiskCategory::Log, Review, 56, false},
      {Balanced, DiskCategory::Log, AutoSafe, 55, true},
      {Balanced, DiskCategory::Log, AdvancedReview, 0, false},
      {Maximum, DiskCategory::Backup, AdvancedReview, 85, true},
      {Maximum, DiskCategory::Backup, AdvancedReview, 86, false},
      {Maximum, DiskCategory::Backup, Protected, 0, false},
      {Targeted, DiskCategory::Download, AdvancedReview, 85, true},
      {Targeted, DiskCategory::Download, AdvancedReview, 86, false},
      {Targeted, DiskCategory::Log, AutoSafe, 0, false},
      {Targeted, DiskCategory::Cache, Protected, 0, false},
  };
  for (const Case& c : cases) {
    // Enum values are printed as integers, so a failing row can be found among the cases.
    EXPECT_EQ(classifier::is_recommended(config_for(Standard, c.goal), c.category, c.action_class, c.risk), c.expected)
        << static_cast<int>(c.goal) << " " << static_cast<int>(c.action_class) << " " << int{c.risk};
  }
}

TEST(MetadataTimes, AgeInWholeDaysUpToNow) {
  FileInfo info;
  const struct {
    int64_t seconds;
    uint32_t nanos;
    std::optional<uint64_t> age;
  } cases[] = {
      {kNow.seconds + 1, 0, std::nullopt},
      {kNow.seconds, kNow.nanos + 1, std::nullopt},  // a nanosecond after now
      {kNow.seconds, kNow.nanos, 0},
      {kNow.seconds - (kDay - 1), kNow.nanos, 0},
      {kNow.seconds - kDay, kNow.nanos + 1, 0},
      {kNow.seconds - kDay, kNow.nanos, 1},
      {-kDay, 0, (kNow.seconds + kDay) / kDay},  // before 1970 the age still counts
  };
  // The same FileInfo is reused for every row. Each row sets both fields, so no value carries
  // over.
  for (const auto& c : cases) {
    info.modified_seconds = c.seconds;
    info.modified_nanos = c.nanos;
    EXPECT_EQ(metadata_age_days(info, kNow), c.age) << c.seconds << "." << c.nanos;
  }
  // Negative seconds give no Unix time, even though metadata_age_days still gives such a file an
  // age.
  info.modified_seconds = -1;
  EXPECT_FALSE(metadata_modified_unix(info));
  // Zero is a valid time and is returned as it is.
  info.modified_seconds = 0;
  EXPECT_EQ(metadata_modified_unix(info), 0u);
}

}  // namespace
