/*
 * Turns one file into a cleanup candidate. It first derives a FileFacts record: the name lists its
 * path components fall in, its lowercased extension, its safe root, its size and its age. A fixed
 * sequence of rules then reads that record, and the first rule that holds wins. classify_file
 * derives the facts from a full path, while classify_named reuses the lists and safe root that a
 * walk works out once per folder, and builds the path text only after a rule has matched.
 * classify_facts then applies the shared adjustments: a protected path is forced to risk 100 and
 * the protected class; any other gets a risk bump when its age is missing or zero, a class raise
 * at high risk, and the goal's recommendation.
 */
#include "disk_analyzer/classifier.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "disk_analyzer/pruning.hpp"
#include "platform/paths.hpp"
#include "platform/system_areas.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer {

namespace {
// One day as metadata_age_days counts it; calendar days and leap seconds play no part.
constexpr uint64_t kSecondsPerDay = 86'400;
}  // namespace

std::optional<uint64_t> metadata_modified_unix(const platform::files::FileInfo& info) {
  // A last write before 1970 gives no Unix time, so the candidate's id and modified_at_unix are
  // built without one.
  if (info.modified_seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(info.modified_seconds);
}

std::optional<uint64_t> metadata_age_days(const platform::files::FileInfo& info, platform::time::Instant now) {
  const platform::time::Instant modified{info.modified_seconds, info.modified_nanos};
  // A write stamped after `now` has no age, and the rules below treat that exactly like a missing
  // age.
  if (modified > now) return std::nullopt;
  // The difference of two 64-bit second counts always fits 64 unsigned bits.
  uint64_t elapsed = static_cast<uint64_t>(now.seconds) - static_cast<uint64_t>(modified.seconds);
  if (now.nanos < modified.nanos) --elapsed;  // a partial second is dropped with the rest of the day
  // Example: now 200000.5 s and modified 13600.7 s give 186400 seconds, less one for the
  // nanoseconds, so 186399, which is 2 days.
  return elapsed / kSecondsPerDay;
}

}  // namespace kelvanor::disk_analyzer

namespace kelvanor::disk_analyzer::classifier {

namespace {

using models::ActionClass;
using models::AnalysisDepth;
using models::AnalysisGoal;
using models::DiskCategory;

// The top of the risk and confidence scales; a protected candidate and the capped missing-age bump
// both land on it.
constexpr uint8_t kMaxScore = 100;
// A non-protected candidate whose risk reaches this is raised to at least AdvancedReview.
constexpr uint8_t kAdvancedReviewRisk = 66;
// A fixed threshold, unlike the configured ones, for how long a file must sit under a downloads
// component before old_download matches.
constexpr uint64_t kOldDownloadDays = 90;
// Added to risk when the file has no age, or an age of 0 days, and capped at kMaxScore.
constexpr uint8_t kMissingAgeRisk = 15;
constexpr std::string_view kProtectedSuffix = "; путь относится к защищённой области";

bool ascii_iequals(std::string_view a, std::string_view b) { return common::ascii::equal_ignoring_case(a, b); }

// Exact comparison, used for extensions, which are already lowercased, against the lowercase
// tables.
bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

// Case is ignored only for ASCII letters, so "CACHES" matches "caches", but non-ASCII letters must
// match exactly.
bool named_in(std::string_view component, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view name) { return ascii_iequals(component, name); });
}

// The name lists in the order of their bits.
constexpr std::span<const std::string_view> kLists[] = {
    kTrashComponents,     kCacheComponents,  kTemporaryComponents, kLogComponents,
    kDeveloperComponents, kBackupComponents, kDownloadComponents,
};
// Bit i must belong to kLists[i], because lists_of_name sets 1 << i for a match in kLists[i] and
// the rules test these named bits.
enum ListBit : ComponentLists {
  kTrashBit = 1 << 0,
  kCacheBit = 1 << 1,
  kTemporaryBit = 1 << 2,
  kLogBit = 1 << 3,
  kDeveloperBit = 1 << 4,
  kBackupBit = 1 << 5,
  kDownloadBit = 1 << 6,
};

// The lengths of the listed names: a name of another length is in no list, which settles
// most names of a walk without comparing them.
constexpr bool kListedLength[17] = {false, false, false, true,  true,  true,  true,  true, false,
                                    true,  true,  true,  true,  false, false, false, true};

// What the rules read of one file, derived once.
struct FileFacts {
  // The union of the ListBit bits of every component of the path, the file's own name included.
  ComponentLists lists = 0;
  std::string extension;  // lowercased; empty when there is none
  std::optional<uint64_t> modified_unix;
  std::optional<uint64_t> age_days;
  // A non-owning pointer into the caller's root list, which must outlive the classification; null
  // when no root contains the file.
  const profiles::KnownSafeRoot* safe_root = nullptr;
  uint64_t size = 0;

  bool has_component(ListBit bit) const { return (lists & bit) != 0; }
  // A case-sensitive substring test on the label, so the label's own wording decides the crash and
  // temp rules.
  bool safe_root_label_contains(std::string_view word) const {
    return safe_root != nullptr && safe_root->label.find(word) != std::string_view::npos;
  }
};

// The extension of the file name, lower-cased; empty for a name whose only dot leads it, and
// when it is not UTF-8.
std::string extension_of_name(std::string_view name) {
  // A name with no usable extension yields "", which matches no extension table.
  return common::text::path_extension_lower(name).value_or("");
}

// The outcome of the rule that recognised the file, before the protected-path, age and
// recommendation adjustments.
struct RuleHit {
  // Points to a string literal, so it stays valid when it is copied into the evidence.
  std::string_view rule_id;
  DiskCategory category;
  // Owned text, because some reasons are formatted with configured numbers and a protected suffix
  // may be appended later.
  std::string reason;
  uint8_t risk;
  uint8_t confidence;
  ActionClass action_class;
};

// Example with threshold 30: a 45-day-old file under a safe root gets risk 12, confidence 96 and
// AutoSafe; a 10-day-old one gets risk 42 and Review; outside a safe root, confidence is 74 and
// the class stays Review.
RuleHit age_gated(const FileFacts& facts, std::string_view rule_id, DiskCategory category, std::string_view base,
                  uint64_t threshold_days) {
  // A missing age counts as not old enough, never as old.
  const bool old_enough = facts.age_days && *facts.age_days >= threshold_days;
  const bool under_safe_root = facts.safe_root != nullptr;
  return RuleHit{
      .rule_id = rule_id,
      .category = category,
      .reason = old_enough ? fmt::format("{}; старше {} дней", base, threshold_days)
                           : fmt::format("{}; требует проверки из-за недавнего изменения", base),
      .risk = static_cast<uint8_t>(old_enough ? 12 : 42),
      .confidence = static_cast<uint8_t>(under_safe_root ? 96 : 74),
      .action_class = under_safe_root && old_enough ? ActionClass::AutoSafe : ActionClass::Review,
  };
}

// The first rule that holds wins, so a crash dump inside a trash folder is a crash_report, and a
// log inside a cache folder is a cache item.
std::optional<RuleHit> first_matching_rule(const FileFacts& facts, const models::AnalysisConfig& config) {
  if (contains(kCrashExtensions, facts.extension) || facts.safe_root_label_contains("crash")) {
    return age_gated(facts, "crash_report", DiskCategory::CrashReport,
                     "старый отчёт или дамп аварийного завершения", config.min_log_age_days);
  }
  // A trash item is never AutoSafe: it is always Review with risk 30, whatever its age.
  if (facts.has_component(kTrashBit)) {
    return RuleHit{"trash_item", DiskCategory::Trash, "файл уже находится в системной Корзине", 30, 95,
                   ActionClass::Review};
  }
  if (facts.has_component(kCacheBit)) {
    return age_gated(facts, "recreatable_cache", DiskCategory::Cache, "файл находится в распознанном каталоге кэша",
                     config.min_temp_age_days);
  }
  if (facts.safe_root_label_contains("temp") || facts.has_component(kTemporaryBit)) {
    return age_gated(facts, "expired_temporary_file", DiskCategory::Temporary,
                     "файл находится в каталоге временных данных", config.min_temp_age_days);
  }
  if (facts.extension == "log" || facts.has_component(kLogBit)) {
    return age_gated(facts, "expired_log_file", DiskCategory::Log, "журнал работы приложения или системы",
                     config.min_log_age_days);
  }
  // At Quick depth only the five rules above can match.
  if (config.depth == AnalysisDepth::Quick) return std::nullopt;

  if (contains(kInstallerExtensions, facts.extension)) {
    return RuleHit{"installer_package", DiskCategory::Installer,
                   "установочный пакет; после установки часто больше не требуется", 40, 92, ActionClass::Review};
  }
  if (facts.has_component(kDeveloperBit)) {
    return RuleHit{"developer_build_artifact", DiskCategory::DeveloperArtifact,
                   "распознанный каталог зависимостей или результатов сборки", 48, 72, ActionClass::Review};
  }
  // Considered only at Full depth; at other depths such a file can still fall to the size or age
  // rules below.
  if (config.depth == AnalysisDepth::Full &&
      (facts.has_component(kBackupBit) || contains(kDiskImageExtensions, facts.extension))) {
    return RuleHit{"backup_or_disk_image", DiskCategory::Backup, "резервная копия или образ виртуального диска", 78,
                   80, ActionClass::AdvancedReview};
  }
  // Tried before the download and age rules, so a large old download is reported as large_file.
  if (facts.size >= config.large_file_bytes) {
    return RuleHit{"large_file_threshold", DiskCategory::LargeFile,
                   fmt::format("размер файла превышает {} байт", config.large_file_bytes), 75, 100,
                   ActionClass::AdvancedReview};
  }
  // Tried before the generic age rule, so a download 90 or more days old reports as old_download
  // with risk 62, not as old_file.
  if (facts.has_component(kDownloadBit) && facts.age_days && *facts.age_days >= kOldDownloadDays) {
    return RuleHit{"old_download", DiskCategory::Download, "файл давно находится в каталоге загрузок", 62, 85,
                   ActionClass::Review};
  }
  // A missing age counts as 0 days here, so it matches only when old_file_age_days is 0.
  if (facts.age_days.value_or(0) >= config.old_file_age_days) {
    return RuleHit{"old_file_threshold", DiskCategory::OldFile,
                   fmt::format("файл не изменялся не менее {} дней", config.old_file_age_days), 72, 85,
                   ActionClass::AdvancedReview};
  }
  return std::nullopt;
}

}  // namespace

bool path_has_component(const fs::path& path, std::span<const std::string_view> names) {
  return std::ranges::any_of(path_components(path), [&](const PathComponent& c) { return named_in(c.name, names); });
}

ComponentLists lists_of_name(std::string_view name) {
  // Rejects by length before any comparison; a name of 17 or more bytes is turned away without
  // indexing past the table.
  if (name.size() >= std::size(kListedLength) || !kListedLength[name.size()]) return 0;
  ComponentLists lists = 0;
  // A name can sit in several lists, and each hit adds its own bit.
  for (size_t i = 0; i < std::size(kLists); ++i) {
    if (named_in(name, kLists[i])) lists |= static_cast<ComponentLists>(1u << i);
  }
  return lists;
}

ComponentLists lists_of_path(const fs::path& path) {
  ComponentLists lists = 0;
  // Gives the same lists classify_file derives inline, for callers that keep them per folder as
  // classify_named expects.
  for (const PathComponent& c : path_components(path)) lists |= lists_of_name(c.name);
  return lists;
}

std::vector<profiles::KnownSafeRoot> safe_roots_for_matching(const profiles::Environment& environment) {
  std::vector<profiles::KnownSafeRoot> roots;
  // Each root is moved out of the freshly returned list, so the environment's form comes first and
  // its canonical twin, when it differs, follows right after.
  for (profiles::KnownSafeRoot& root : profiles::known_safe_roots(environment)) {
    auto canonical = platform::paths::canonicalize(root.path);
    const std::string_view label = root.label;
    roots.push_back(std::move(root));
    // A root whose canonicalisation fails, or whose canonical form equals it, is kept once.
    if (canonical && !paths_equal(*canonical, roots.back().path)) roots.push_back({std::move(*canonical), label});
  }
  return roots;
}

std::optional<profiles::KnownSafeRoot> matching_safe_root(const fs::path& path,
                                                          std::span<const profiles::KnownSafeRoot> safe_roots) {
  // A linear scan in list order, so an outer root listed earlier hides a more specific one listed
  // later.
  for (const profiles::KnownSafeRoot& root : safe_roots) {
    if (path_starts_with(path, root.path)) return root;
  }
  return std::nullopt;
}

std::optional<profiles::KnownSafeRoot> matching_safe_root(const fs::path& path) {
  // Rebuilds and canonicalises the roots at every call.
  return matching_safe_root(path, safe_roots_for_matching(profiles::Environment::current()));
}

// Bytes that are not UTF-8 become U+FFFD before the text test.
bool is_protected_path(const fs::path& path) { return is_protected_text(platform::utf8::path_to_utf8_lossy(path)); }

bool is_protected_text(std::string_view path) {
  // The system areas are checked on the original text, before case folding and slash conversion.
  if (platform::system_areas::is_inside(path)) return true;
  std::string text(path);
  // Example: "D:\Program Files\App\a.dll" becomes "d:/program files/app/a.dll", which contains
  // "/program files/".
  std::ranges::replace(text, '\\', '/');
  common::ascii::lower_in_place(text);
  const std::string_view t = text;
  constexpr std::string_view kInside[] = {"/.kelvanor/", "/.kelvanor-recovery/", "/windows/",
                                          "/program files/", "/program files (x86)/", "/programdata/package cache/"};
  // These match only at the end of the text, so "/home/u/.kelvanor" is protected while
  // "/home/u/.kelvanor-old" matches neither list.
  constexpr std::string_view kItself[] = {"/.kelvanor", "/.kelvanor-recovery"};
  return std::ranges::any_of(kInside, [&](std::string_view s) { return t.find(s) != std::string_view::npos; }) ||
         std::ranges::any_of(kItself, [&](std::string_view s) { return t.ends_with(s); });
}

bool is_recommended(const models::AnalysisConfig& config, DiskCategory category, ActionClass action_class,
                    uint8_t risk_score) {
  // Checked before the goal, so not even Maximum recommends a protected candidate.
  if (action_class == ActionClass::Protected) return false;
  switch (config.goal) {
    case AnalysisGoal::ReportOnly: return false;
    // The thresholds are strict: under Safe, an AutoSafe candidate of risk 25 is recommended and
    // one of 26 is not.
    case AnalysisGoal::Safe: return action_class == ActionClass::AutoSafe && risk_score < 26;
    case AnalysisGoal::Balanced:
      return (action_class == ActionClass::AutoSafe || action_class == ActionClass::Review) && risk_score < 56;
    // Maximum ignores the class, so AdvancedReview candidates below 86 are recommended too.
    case AnalysisGoal::Maximum: return risk_score < 86;
    case AnalysisGoal::Targeted:
      // An empty target list recommends nothing.
      return std::ranges::find(config.targeted_categories, category) != config.targeted_categories.end() &&
             risk_score < 86;
  }
  return false;
}

namespace {

// The candidate of the first rule that holds, with the protected-path, age and goal
// adjustments; `path_text` is asked for only when a rule holds.
template <class PathText>
std::optional<models::DiskCandidate> classify_facts(FileFacts& facts, PathText path_text,
                                                    const platform::files::FileInfo& info, uint64_t allocated_bytes,
                                                    const models::AnalysisConfig& config, platform::time::Instant now) {
  // Both callers leave these facts to this shared step; the rules read them next.
  facts.modified_unix = metadata_modified_unix(info);
  facts.age_days = metadata_age_days(info, now);
  facts.size = info.size;

  std::optional<RuleHit> hit = first_matching_rule(facts, config);
  // With no rule, there is no candidate, and the path text is never built.
  if (!hit) return std::nullopt;

  // Built once and reused for the protected test, the id and the candidate's path.
  std::string text = path_text();
  const bool is_protected = is_protected_text(text);
  bool recommended = false;
  // A protected candidate gets risk 100 and the class Protected, and recommended stays false; the
  // age bump and the goal test are skipped.
  if (is_protected) {
    hit->risk = kMaxScore;
    hit->action_class = ActionClass::Protected;
    std::string reason;
    reason.reserve(hit->reason.size() + kProtectedSuffix.size());
    reason.append(hit->reason).append(kProtectedSuffix);
    hit->reason = std::move(reason);
  } else {
    // A file without an age, or changed today, may still be in use.
    if (!facts.age_days || *facts.age_days == 0) {
      // Computed in int, so 100 + 15 cannot wrap before the cap; for example, trash_item at age 0
      // goes from 30 to 45 and stays Review.
      hit->risk = static_cast<uint8_t>(std::min(int{kMaxScore}, hit->risk + kMissingAgeRisk));
    }
    // An age-gated hit with no age reaches 42 + 15 = 57, below 66, and keeps its class; std::max
    // raises the class to at least AdvancedReview in the enum's order.
    if (hit->risk >= kAdvancedReviewRisk) hit->action_class = std::max(hit->action_class, ActionClass::AdvancedReview);
    recommended = is_recommended(config, hit->category, hit->action_class, hit->risk);
  }

  models::DiskCandidate candidate;
  // The id is computed from the text before the next line moves the text into path.
  candidate.id = models::candidate_id(text, info.size, facts.modified_unix);
  candidate.path = std::move(text);
  candidate.category = hit->category;
  candidate.logical_bytes = info.size;
  candidate.allocated_bytes = allocated_bytes;
  candidate.modified_at_unix = facts.modified_unix;
  candidate.age_days = facts.age_days;
  candidate.risk_score = hit->risk;
  candidate.confidence_score = hit->confidence;
  candidate.action_class = hit->action_class;
  candidate.recommended = recommended;
  candidate.protected_ = is_protected;
  // The rule's id and reason form the candidate's single evidence entry.
  candidate.evidence.push_back({std::string(hit->rule_id), std::move(hit->reason)});
  return candidate;
}

bool is_classified_kind(const platform::files::FileInfo& info) {
  using platform::files::FileKind;
  // Every kind other than a folder or a link is classified.
  return info.kind != FileKind::Directory && info.kind != FileKind::Symlink;
}

}  // namespace

std::optional<models::DiskCandidate> classify_file(const fs::path& path, const platform::files::FileInfo& info,
                                                   uint64_t allocated_bytes, const models::AnalysisConfig& config,
                                                   platform::time::Instant now,
                                                   std::span<const profiles::KnownSafeRoot> safe_roots) {
  if (!is_classified_kind(info)) return std::nullopt;
  // Built once and used both for the lists and for the extension.
  const std::vector<PathComponent> components = path_components(path);
  FileFacts facts;
  for (const PathComponent& c : components) facts.lists |= lists_of_name(c.name);
  // Only a normal last component carries an extension; any other last component leaves it "".
  if (!components.empty() && components.back().kind == PathComponent::Kind::Normal) {
    facts.extension = extension_of_name(components.back().name);
  }
  // Chooses the first containing root, as matching_safe_root does, but keeps a pointer into
  // safe_roots instead of a copy.
  const auto safe_root = std::ranges::find_if(safe_roots, [&](const auto& root) { return path_starts_with(path, root.path); });
  if (safe_root != safe_roots.end()) facts.safe_root = &*safe_root;
  // The path is converted to UTF-8 only when a rule has matched.
  return classify_facts(facts, [&] { return platform::utf8::path_to_utf8_lossy(path); }, info, allocated_bytes, config,
                        now);
}

std::optional<models::DiskCandidate> classify_named(ComponentLists folder_lists, const profiles::KnownSafeRoot* safe_root,
                                                    std::string_view folder_path, std::string_view name,
                                                    const platform::files::FileInfo& info, uint64_t allocated_bytes,
                                                    const models::AnalysisConfig& config, platform::time::Instant now) {
  if (!is_classified_kind(info)) return std::nullopt;
  FileFacts facts;
  // ORs the folder's lists with those of the name, as lists_of_path would do over the joined
  // path's components.
  facts.lists = folder_lists | lists_of_name(name);
  facts.extension = extension_of_name(name);
  facts.safe_root = safe_root;
  return classify_facts(facts,
                        [&] {
                          std::string text;
                          text.reserve(folder_path.size() + 1 + name.size());
                          text.append(folder_path);
                          // A slash goes only between a non-empty folder not already ending in one
                          // and the name: "/a/b" with "c" gives "/a/b/c", "/" gives "/c", and ""
                          // gives "c".
                          if (!text.empty() && text.back() != '/') text.push_back('/');
                          text.append(name);
                          // The walk hands over UTF-8 paths: the text is kept, not copied.
                          if (platform::utf8::is_valid(text)) return text;
                          // Invalid bytes become U+FFFD.
                          return platform::utf8::to_lossy(text);
                        },
                        info, allocated_bytes, config, now);
}

std::optional<models::DiskCandidate> classify_file(const fs::path& path, const platform::files::FileInfo& info,
                                                   uint64_t allocated_bytes, const models::AnalysisConfig& config,
                                                   platform::time::Instant now) {
  return classify_file(path, info, allocated_bytes, config, now,
                       safe_roots_for_matching(profiles::Environment::current()));
}

}  // namespace kelvanor::disk_analyzer::classifier
