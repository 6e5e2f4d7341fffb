/*
 * Builds a privacy export of analysis reports and progress events. Paths, candidate ids and
 * duplicate-group ids become numbered aliases, while session id, times, hashes, modification
 * times, volume sizes and free text are hidden or coarsened. ReportRedactor keeps one alias table
 * and counter per kind of value, so a value seen again, in this report or in a later event given
 * to the same redactor, gets the same alias.
 */
#include "disk_analyzer/privacy.hpp"

#include <limits>

#include <fmt/format.h>

namespace kelvanor::disk_analyzer::privacy {

namespace {

namespace dm = models;

// Clears the low 30 bits, rounding a byte count down to whole GiB: 3,500,000,000 becomes
// 3,221,225,472, that is 3 GiB.
constexpr uint64_t kGiBMask = ~((uint64_t{1} << 30) - 1);

// Notes appended to the export's limitations, one per kind of redaction applied below.
constexpr std::string_view kAppendedLimitations[] = {
    "Privacy-export: пути и чувствительные идентификаторы обезличены; отчёт нельзя использовать для очистки",
    "Privacy-export: сведения о ёмкости томов округлены вниз до 1 GiB для снижения fingerprinting",
    "Privacy-export: свободный текст evidence заменён безопасным описанием правила",
    "Privacy-export: идентификатор сессии, время и длительность анализа нормализованы",
};

template <class N>
void increment_saturating(N& counter) {
  // At the maximum the counter stays put, so any later new value gets the same number as the last
  // one.
  if (counter != std::numeric_limits<N>::max()) ++counter;
}

// 32 lowercase hexadecimal digits: the same form as a real candidate identifier.
template <class N>
std::string format_identifier_alias(N number) {
  // The shift by 64 needs N wider than 64 bits; it is used only with Counter128. Number 1 prints
  // as 31 zeros then 1.
  const auto high = static_cast<uint64_t>(number >> 64);
  const auto low = static_cast<uint64_t>(number);
  return fmt::format("{:016x}{:016x}", high, low);
}

template <class Counter, class Format>
std::string lookup_or_register(std::unordered_map<std::string, std::string>& table, Counter& counter,
                               const std::string& key, Format format) {
  // A known key returns its alias without touching the counter; a new key first advances it, so
  // the first alias uses number 1, not 0.
  if (const auto found = table.find(key); found != table.end()) return found->second;
  increment_saturating(counter);
  std::string alias = format(counter);
  table.emplace(key, alias);
  return alias;
}

}  // namespace

// Pads the number to at least six digits after kPathAliasPrefix: 7 gives the prefix then 000007,
// while numbers past 999999 just grow longer.
std::string format_path_alias(uint64_t number) { return fmt::format("{}{:06}", kPathAliasPrefix, number); }

std::string ReportRedactor::path_alias(const std::string& path) {
  return lookup_or_register(path_aliases_, path_counter_, path, format_path_alias);
}

std::string ReportRedactor::candidate_alias(const std::string& candidate_id) {
  return lookup_or_register(candidate_aliases_, candidate_counter_, candidate_id,
                            format_identifier_alias<Counter128>);
}

std::string ReportRedactor::duplicate_alias(const std::string& duplicate_group_id) {
  return lookup_or_register(duplicate_aliases_, duplicate_counter_, duplicate_group_id,
                            format_identifier_alias<Counter128>);
}

RedactedAnalysisExport ReportRedactor::redact_report(const dm::AnalysisReport& report) {
  // Pass 1 registers every value in one fixed order, so the numbering depends on where a
  // value first appears in the document, not on the order in which pass 2 copies fields.
  for (const auto& path : report.config.paths) path_alias(path);
  for (const auto& path : report.config.excluded_paths) path_alias(path);
  for (const auto& volume : report.volumes) path_alias(volume.mount_point);
  for (const auto& entry : report.top_directories) path_alias(entry.path);
  for (const auto& group : report.duplicate_groups) {
    path_alias(group.canonical_path);
    for (const auto& path : group.duplicate_paths) path_alias(path);
    duplicate_alias(group.id);
  }
  for (const auto& candidate : report.candidates) {
    path_alias(candidate.path);
    candidate_alias(candidate.id);
    if (candidate.duplicate_group_id) duplicate_alias(*candidate.duplicate_group_id);
  }
  for (const auto& issue : report.issues) {
    if (issue.path) path_alias(*issue.path);
  }

  RedactedAnalysisExport out;
  dm::AnalysisReport& copy = out.report;
  // Starting from the whole report lets fields not rewritten below, such as stats and
  // category_bytes, pass through unchanged.
  copy = report;
  copy.session_id = kRedactedSessionId;
  copy.started_at = kRedactedTime;
  copy.finished_at = kRedactedTime;
  copy.duration_ms = 0;
  for (auto& path : copy.config.paths) path = path_alias(path);
  for (auto& path : copy.config.excluded_paths) path = path_alias(path);
  for (auto& volume : copy.volumes) {
    volume.mount_point = path_alias(volume.mount_point);
    volume.total_bytes &= kGiBMask;
    volume.available_bytes &= kGiBMask;
    // used_bytes is recomputed from the rounded figures, not rounded itself: total 10.5 GiB and
    // available 2.2 GiB give 10 and 2, so used is 8 GiB. If available exceeds total, used becomes
    // 0 instead of wrapping.
    volume.used_bytes =
        volume.available_bytes > volume.total_bytes ? 0 : volume.total_bytes - volume.available_bytes;
  }
  for (auto& entry : copy.top_directories) entry.path = path_alias(entry.path);
  for (auto& group : copy.duplicate_groups) {
    group.id = duplicate_alias(group.id);
    // Sixty-four zero characters keep the length of a SHA-256 hex digest.
    group.full_hash_sha256.assign(64, '0');
    group.canonical_path = path_alias(group.canonical_path);
    for (auto& path : group.duplicate_paths) path = path_alias(path);
  }
  for (auto& candidate : copy.candidates) {
    candidate.id = candidate_alias(candidate.id);
    candidate.path = path_alias(candidate.path);
    // The modification time is dropped while age_days is kept.
    candidate.modified_at_unix.reset();
    if (candidate.duplicate_group_id) candidate.duplicate_group_id = duplicate_alias(*candidate.duplicate_group_id);
    for (auto& evidence : candidate.evidence) {
      // Each reason keeps only its rule id.
      evidence.reason = fmt::format("Privacy-export: сработало правило {}; подробности файла скрыты", evidence.rule_id);
    }
  }
  for (auto& issue : copy.issues) {
    if (issue.path) issue.path = path_alias(*issue.path);
    // Each message keeps only the issue code; the original system text is discarded.
    issue.message = fmt::format("Подробности системной ошибки скрыты privacy-export (code={})", issue.code);
  }
  // Appended after any limitations the report already lists.
  for (const auto limitation : kAppendedLimitations) copy.limitations.emplace_back(limitation);
  return out;
}

dm::ProgressEvent ReportRedactor::redact_progress_event(const dm::ProgressEvent& event) {
  dm::ProgressEvent out = event;
  out.event = kRedactedProgressEventName;
  out.session_id = kRedactedSessionId;
  // Progress paths share the report's path table, so one redactor gives a path the same alias in
  // events and in reports.
  if (out.current_path) out.current_path = path_alias(*out.current_path);
  return out;
}

}  // namespace kelvanor::disk_analyzer::privacy
