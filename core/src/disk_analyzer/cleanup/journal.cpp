/*
 * Binds the journal's record and document types to the JSON codec's field tables and builds every
 * text form on them: pretty and compact text, the seal stream whose digest becomes
 * integrity_sha256, and the strict readers. Each writer or digest failure is rewrapped as a Parse
 * error carrying the writer's message. display_name and execution_token_suffix are small helpers
 * for the run summary and for the confirmation tokens.
 */
#include "disk_analyzer/cleanup/journal.hpp"

#include "base/ascii.hpp"
#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "disk_analyzer/cleanup/enums_json.hpp"
#include "disk_analyzer/open_files_json.hpp"

namespace cleanup = kelvanor::disk_analyzer::cleanup;

namespace kelvanor::common::json {

// A record from before the open-file probe carries no check in its text.
constexpr bool is_legacy_check(const kelvanor::disk_analyzer::open_files::OpenFileCheck& check) {
  // Only the state is compared, not the texts, and an absent member reads back as
  // legacy_unchecked(), whose texts are empty.
  return check.state == kelvanor::disk_analyzer::open_files::OpenFileState::LegacyUnchecked;
}

template <>
struct Record<cleanup::CleanupActionRecord> {
  using T = cleanup::CleanupActionRecord;
  static constexpr std::string_view name = "CleanupActionRecord";
  // Reordering these entries changes the compact text and with it the digest of every existing
  // journal, which verify_execution would then refuse.
  static constexpr auto fields = std::tuple{
      required("candidate_id", &T::candidate_id),
      required("source_path", &T::source_path),
      required("recovery_path", &T::recovery_path),
      required("status", &T::status),
      required("action", &T::action),
      required("logical_bytes", &T::logical_bytes),
      required("allocated_bytes", &T::allocated_bytes),
      required("physical_identity", &T::physical_identity),
      required("parent_identity", &T::parent_identity),
      required("content_sha256", &T::content_sha256),
      defaulted("open_file_check", &T::open_file_check, &T::legacy_unchecked).omit_if(is_legacy_check),
      optional("trash_provider", &T::trash_provider).omit_if_none(),
      required("message", &T::message),
  };
};

template <>
struct Record<cleanup::CleanupExecutionReport> {
  using T = cleanup::CleanupExecutionReport;
  static constexpr std::string_view name = "CleanupExecutionReport";
  // integrity_sha256 must stay the last entry: seal_and_write_json_synced checks that the seal
  // stream ends with its empty value and writes the digest in its place.
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("document_type", &T::document_type),
      required("execution_id", &T::execution_id),
      required("plan_id", &T::plan_id),
      required("plan_integrity_sha256", &T::plan_integrity_sha256),
      required("started_at", &T::started_at),
      required("finished_at", &T::finished_at),
      required("status", &T::status),
      required("scope_roots", &T::scope_roots),
      required("planned_count", &T::planned_count),
      required("moved_count", &T::moved_count),
      required("stale_count", &T::stale_count),
      required("failed_count", &T::failed_count),
      defaulted("open_file_count", &T::open_file_count, 0).omit_if_default(),
      defaulted("open_file_unknown_count", &T::open_file_unknown_count, 0).omit_if_default(),
      defaulted("moved_to_recovery_count", &T::moved_to_recovery_count, 0).omit_if_default(),
      defaulted("moved_to_trash_count", &T::moved_to_trash_count, 0).omit_if_default(),
      defaulted("trash_pending_count", &T::trash_pending_count, 0).omit_if_default(),
      required("potential_bytes", &T::potential_bytes),
      required("moved_to_recovery_bytes", &T::moved_to_recovery_bytes),
      defaulted("moved_to_trash_bytes", &T::moved_to_trash_bytes, 0).omit_if_default(),
      required("actual_reclaimed_bytes", &T::actual_reclaimed_bytes),
      required("records", &T::records),
      required("rollback_token", &T::rollback_token),
      required("purge_available_at", &T::purge_available_at),
      required("purge_token", &T::purge_token),
      required("integrity_sha256", &T::integrity_sha256).seal(),
  };
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::cleanup {

namespace json = common::json;
namespace json_input = common::json_input;

namespace {

// Both text forms and the digest's input come from the field tables above, so the order of
// reading, writing and digesting cannot drift apart.
Result<std::string> journal_text(const CleanupExecutionReport& journal, json::Style style) {
  auto text = style == json::Style::Pretty ? json::to_pretty(journal) : json::to_compact(journal);
  // Whichever stage of the writer failed, callers see only a Parse error with its text.
  if (!text) return KelvanorError::Parse(text.error().to_string());
  return std::move(*text);
}

}  // namespace

std::string_view display_name(CleanupRunStatus v) {
  switch (v) {
    case CleanupRunStatus::Complete: return "Complete";
    case CleanupRunStatus::Partial: return "Partial";
    case CleanupRunStatus::Failed: return "Failed";
  }
  // Reached only for a value outside the three enumerators, such as one cast from a bad byte; it
  // falls back to Partial, the default status of a new report.
  return "Partial";
}

Result<void> CleanupExecutionReport::serialize(json::Sink& sink) const {
  // serialize always writes the pretty style, the form that journal_io.cpp puts into journal
  // files.
  if (auto done = json::write(sink, *this, json::WriteOptions{json::Style::Pretty, json::InvalidUtf8::Replace});
      !done) {
    return KelvanorError::Parse(done.error().to_string());
  }
  return ok();
}

Result<std::string> execution_to_pretty(const CleanupExecutionReport& journal) {
  return journal_text(journal, json::Style::Pretty);
}

Result<std::string> execution_to_compact(const CleanupExecutionReport& journal) {
  return journal_text(journal, json::Style::Compact);
}

Result<std::string> execution_to_compact_for_seal(const CleanupExecutionReport& journal) {
  // The whole digest input is built in memory; seal_and_write_json_synced hashes it and then
  // writes the same text with the seal filled in.
  std::string out;
  json::StringSink sink(out);
  if (auto done = json::write_seal_stream(sink, journal); !done) return KelvanorError::Parse(done.error().to_string());
  return out;
}

Result<std::string> calculate_execution_integrity(const CleanupExecutionReport& journal) {
  // The digest member written empty: the digest's input, without copying a journal that may
  // be hundreds of MiB.
  auto digest = json::seal_sha256(journal);
  if (!digest) return KelvanorError::Parse(digest.error().to_string());
  return std::move(*digest);
}

// For the ID "1b4e28ba-2fa1-11d2-883f-0016d3cca427" the hyphens are skipped, and the first twelve
// remaining characters give "1B4E28BA2FA1". The loop returns as soon as the twelfth is added. An
// ID with fewer than twelve non-hyphen characters, including an empty one, yields nothing, and
// verify_execution refuses such a journal.
std::optional<std::string> execution_token_suffix(std::string_view execution_id) {
  std::string suffix;
  for (const char c : execution_id) {
    if (c == '-') continue;
    suffix += common::ascii::to_upper(c);
    if (suffix.size() == kExecutionTokenDigits) return suffix;
  }
  return std::nullopt;
}

// Shared by the file reader and the slice reader, so both apply the same field table.
bool read_cleanup_execution(json::TextReader& reader, CleanupExecutionReport& out) { return reader.read(out); }

Result<CleanupExecutionReport> read_cleanup_execution_file(const std::filesystem::path& path) {
  // kDiskCleanupArtifact also bounds the copy of the current journal that replace_journal reads
  // before replacing it.
  return json_input::read_json_file<CleanupExecutionReport>(path, json_input::kDiskCleanupArtifact,
                                                            read_cleanup_execution);
}

Result<CleanupExecutionReport> parse_cleanup_execution(std::string_view bytes) {
  return json_input::parse_json_slice<CleanupExecutionReport>(bytes, json_input::kDiskCleanupArtifact,
                                                              read_cleanup_execution);
}

}  // namespace kelvanor::disk_analyzer::cleanup
