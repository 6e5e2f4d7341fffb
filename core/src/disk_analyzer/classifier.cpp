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
constexpr uint64_t kSecondsPerDay = 86'400;
}  // namespace

std::optional<uint64_t> metadata_modified_unix(const platform::files::FileInfo& info) {
  if (info.modified_seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(info.modified_seconds);
}

std::optional<uint64_t> metadata_age_days(const platform::files::FileInfo& info, platform::time::Instant now) {
  const platform::time::Instant modified{info.modified_seconds, info.modified_nanos};
  if (modified > now) return std::nullopt;
  // The difference of two 64-bit second counts always fits 64 unsigned bits.
  uint64_t elapsed = static_cast<uint64_t>(now.seconds) - static_cast<uint64_t>(modified.seconds);
  if (now.nanos < modified.nanos) --elapsed;  // a partial second is dropped with the rest of the day
  return elapsed / kSecondsPerDay;
}

}  // namespace kelvanor::disk_analyzer

namespace kelvanor::disk_analyzer::classifier {

namespace {

using models::ActionClass;
using models::AnalysisDepth;
using models::AnalysisGoal;
using models::DiskCategory;

constexpr uint8_t kMaxScore = 100;
constexpr uint8_t kAdvancedReviewRisk = 66;
constexpr uint64_t kOldDownloadDays = 90;
constexpr uint8_t kMissingAgeRisk = 15;
constexpr std::string_view kProtectedSuffix = "; путь относится к защищённой области";

std::string ascii_lowered(std::string_view text) { return common::ascii::to_lower(text); }

bool ascii_iequals(std::string_view a, std::string_view b) { return common::ascii::equal_ignoring_case(a, b); }

bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

bool any_component_named(std::span<const PathComponent> components, std::span<const std::string_view> names) {
  return std::ranges::any_of(components, [&](const PathComponent& c) {
    return std::ranges::any_of(names, [&](std::string_view name) { return ascii_iequals(c.name, name); });
  });
}

// What the rules read of one file, derived once.
struct FileFacts {
  std::vector<PathComponent> components;
  std::string extension;  // lowercased; empty when there is none
  std::optional<uint64_t> modified_unix;
  std::optional<uint64_t> age_days;
  std::optional<profiles::KnownSafeRoot> safe_root;
  uint64_t size = 0;

  bool has_component(std::span<const std::string_view> names) const {
    return any_component_named(components, names);
  }
  bool safe_root_label_contains(std::string_view word) const {
    return safe_root && safe_root->label.find(word) != std::string_view::npos;
  }
};

// The extension of the file name; empty for a name whose only dot leads it, and when it is
// not UTF-8.
std::string extension_of(const std::vector<PathComponent>& components) {
  if (components.empty() || components.back().kind != PathComponent::Kind::Normal) return {};
  return common::text::path_extension_lower(components.back().name).value_or("");
}

// The outcome of the rule that recognised the file, before the protected-path, age and
// recommendation adjustments.
struct RuleHit {
  std::string_view rule_id;
  DiskCategory category;
  std::string reason;
  uint8_t risk;
  uint8_t confidence;
  ActionClass action_class;
};

RuleHit age_gated(const FileFacts& facts, std::string_view rule_id, DiskCategory category, std::string_view base,
                  uint64_t threshold_days) {
  const bool old_enough = facts.age_days && *facts.age_days >= threshold_days;
  const bool under_safe_root = facts.safe_root.has_value();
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

std::optional<RuleHit> first_matching_rule(const FileFacts& facts, const models::AnalysisConfig& config) {
  if (contains(kCrashExtensions, facts.extension) || facts.safe_root_label_contains("crash")) {
    return age_gated(facts, "crash_report", DiskCategory::CrashReport,
                     "старый отчёт или дамп аварийного завершения", config.min_log_age_days);
  }
  if (facts.has_component(kTrashComponents)) {
    return RuleHit{"trash_item", DiskCategory::Trash, "файл уже находится в системной Корзине", 30, 95,
                   ActionClass::Review};
  }
  if (facts.has_component(kCacheComponents)) {
    return age_gated(facts, "recreatable_cache", DiskCategory::Cache, "файл находится в распознанном каталоге кэша",
                     config.min_temp_age_days);
  }
  if (facts.safe_root_label_contains("temp") || facts.has_component(kTemporaryComponents)) {
    return age_gated(facts, "expired_temporary_file", DiskCategory::Temporary,
                     "файл находится в каталоге временных данных", config.min_temp_age_days);
  }
  if (facts.extension == "log" || facts.has_component(kLogComponents)) {
    return age_gated(facts, "expired_log_file", DiskCategory::Log, "журнал работы приложения или системы",
                     config.min_log_age_days);
  }
  if (config.depth == AnalysisDepth::Quick) return std::nullopt;

  if (contains(kInstallerExtensions, facts.extension)) {
    return RuleHit{"installer_package", DiskCategory::Installer,
                   "установочный пакет; после установки часто больше не требуется", 40, 92, ActionClass::Review};
  }
  if (facts.has_component(kDeveloperComponents)) {
    return RuleHit{"developer_build_artifact", DiskCategory::DeveloperArtifact,
                   "распознанный каталог зависимостей или результатов сборки", 48, 72, ActionClass::Review};
  }
  if (config.depth == AnalysisDepth::Full &&
      (facts.has_component(kBackupComponents) || contains(kDiskImageExtensions, facts.extension))) {
    return RuleHit{"backup_or_disk_image", DiskCategory::Backup, "резервная копия или образ виртуального диска", 78,
                   80, ActionClass::AdvancedReview};
  }
  if (facts.size >= config.large_file_bytes) {
    return RuleHit{"large_file_threshold", DiskCategory::LargeFile,
                   fmt::format("размер файла превышает {} байт", config.large_file_bytes), 75, 100,
                   ActionClass::AdvancedReview};
  }
  if (facts.has_component(kDownloadComponents) && facts.age_days && *facts.age_days >= kOldDownloadDays) {
    return RuleHit{"old_download", DiskCategory::Download, "файл давно находится в каталоге загрузок", 62, 85,
                   ActionClass::Review};
  }
  if (facts.age_days.value_or(0) >= config.old_file_age_days) {
    return RuleHit{"old_file_threshold", DiskCategory::OldFile,
                   fmt::format("файл не изменялся не менее {} дней", config.old_file_age_days), 72, 85,
                   ActionClass::AdvancedReview};
  }
  return std::nullopt;
}

}  // namespace

bool path_has_component(const fs::path& path, std::span<const std::string_view> names) {
  return any_component_named(path_components(path), names);
}

std::vector<profiles::KnownSafeRoot> safe_roots_for_matching(const profiles::Environment& environment) {
  std::vector<profiles::KnownSafeRoot> roots;
  for (profiles::KnownSafeRoot& root : profiles::known_safe_roots(environment)) {
    auto canonical = platform::paths::canonicalize(root.path);
    const std::string_view label = root.label;
    roots.push_back(std::move(root));
    if (canonical && !paths_equal(*canonical, roots.back().path)) roots.push_back({std::move(*canonical), label});
  }
  return roots;
}

std::optional<profiles::KnownSafeRoot> matching_safe_root(const fs::path& path,
                                                          std::span<const profiles::KnownSafeRoot> safe_roots) {
  for (const profiles::KnownSafeRoot& root : safe_roots) {
    if (path_starts_with(path, root.path)) return root;
  }
  return std::nullopt;
}

std::optional<profiles::KnownSafeRoot> matching_safe_root(const fs::path& path) {
  return matching_safe_root(path, safe_roots_for_matching(profiles::Environment::current()));
}

bool is_protected_path(const fs::path& path) {
  std::string text = platform::utf8::path_to_utf8_lossy(path);
  if (platform::system_areas::is_inside(text)) return true;
  std::ranges::replace(text, '\\', '/');
  text = ascii_lowered(text);
  const std::string_view t = text;
  constexpr std::string_view kInside[] = {"/.kelvanor/", "/.kelvanor-recovery/", "/windows/",
                                          "/program files/", "/program files (x86)/", "/programdata/package cache/"};
  constexpr std::string_view kItself[] = {"/.kelvanor", "/.kelvanor-recovery"};
  return std::ranges::any_of(kInside, [&](std::string_view s) { return t.find(s) != std::string_view::npos; }) ||
         std::ranges::any_of(kItself, [&](std::string_view s) { return t.ends_with(s); });
}

bool is_recommended(const models::AnalysisConfig& config, DiskCategory category, ActionClass action_class,
                    uint8_t risk_score) {
  if (action_class == ActionClass::Protected) return false;
  switch (config.goal) {
    case AnalysisGoal::ReportOnly: return false;
    case AnalysisGoal::Safe: return action_class == ActionClass::AutoSafe && risk_score < 26;
    case AnalysisGoal::Balanced:
      return (action_class == ActionClass::AutoSafe || action_class == ActionClass::Review) && risk_score < 56;
    case AnalysisGoal::Maximum: return risk_score < 86;
    case AnalysisGoal::Targeted:
      return std::ranges::find(config.targeted_categories, category) != config.targeted_categories.end() &&
             risk_score < 86;
  }
  return false;
}

std::optional<models::DiskCandidate> classify_file(const fs::path& path, const platform::files::FileInfo& info,
                                                   uint64_t allocated_bytes, const models::AnalysisConfig& config,
                                                   platform::time::Instant now,
                                                   std::span<const profiles::KnownSafeRoot> safe_roots) {
  using platform::files::FileKind;
  if (info.kind == FileKind::Directory || info.kind == FileKind::Symlink) return std::nullopt;

  FileFacts facts;
  facts.components = path_components(path);
  facts.extension = extension_of(facts.components);
  facts.modified_unix = metadata_modified_unix(info);
  facts.age_days = metadata_age_days(info, now);
  facts.safe_root = matching_safe_root(path, safe_roots);
  facts.size = info.size;

  std::optional<RuleHit> hit = first_matching_rule(facts, config);
  if (!hit) return std::nullopt;

  const bool is_protected = is_protected_path(path);
  bool recommended = false;
  if (is_protected) {
    hit->risk = kMaxScore;
    hit->action_class = ActionClass::Protected;
    hit->reason += kProtectedSuffix;
  } else {
    // A file without an age, or changed today, may still be in use.
    if (!facts.age_days || *facts.age_days == 0) {
      hit->risk = static_cast<uint8_t>(std::min(int{kMaxScore}, hit->risk + kMissingAgeRisk));
    }
    if (hit->risk >= kAdvancedReviewRisk) hit->action_class = std::max(hit->action_class, ActionClass::AdvancedReview);
    recommended = is_recommended(config, hit->category, hit->action_class, hit->risk);
  }

  std::string path_text = platform::utf8::path_to_utf8_lossy(path);
  models::DiskCandidate candidate;
  candidate.id = models::candidate_id(path_text, info.size, facts.modified_unix);
  candidate.path = std::move(path_text);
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
  candidate.evidence.push_back({std::string(hit->rule_id), std::move(hit->reason)});
  return candidate;
}

std::optional<models::DiskCandidate> classify_file(const fs::path& path, const platform::files::FileInfo& info,
                                                   uint64_t allocated_bytes, const models::AnalysisConfig& config,
                                                   platform::time::Instant now) {
  return classify_file(path, info, allocated_bytes, config, now,
                       safe_roots_for_matching(profiles::Environment::current()));
}

}  // namespace kelvanor::disk_analyzer::classifier
