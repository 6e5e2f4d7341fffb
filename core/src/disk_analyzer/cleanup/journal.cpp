#include "disk_analyzer/cleanup/journal.hpp"

#include <algorithm>
#include <type_traits>

#include "base/ascii.hpp"
#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "disk_analyzer/cleanup/enums_json.hpp"
#include "disk_analyzer/open_files_json.hpp"

namespace cleanup = kelvanor::disk_analyzer::cleanup;

namespace kelvanor::common::json {

template <>
struct Record<cleanup::CleanupActionRecord> {
  using T = cleanup::CleanupActionRecord;
  static constexpr std::string_view name = "CleanupActionRecord";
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
      defaulted("open_file_check", &T::open_file_check, &T::legacy_unchecked),
      optional("trash_provider", &T::trash_provider).omit_if_none(),
      required("message", &T::message),
  };
};

template <>
struct Record<cleanup::CleanupExecutionReport> {
  using T = cleanup::CleanupExecutionReport;
  static constexpr std::string_view name = "CleanupExecutionReport";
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
      defaulted("open_file_count", &T::open_file_count, 0),
      defaulted("open_file_unknown_count", &T::open_file_unknown_count, 0),
      defaulted("moved_to_recovery_count", &T::moved_to_recovery_count, 0),
      defaulted("moved_to_trash_count", &T::moved_to_trash_count, 0),
      defaulted("trash_pending_count", &T::trash_pending_count, 0),
      required("potential_bytes", &T::potential_bytes),
      required("moved_to_recovery_bytes", &T::moved_to_recovery_bytes),
      defaulted("moved_to_trash_bytes", &T::moved_to_trash_bytes, 0),
      required("actual_reclaimed_bytes", &T::actual_reclaimed_bytes),
      required("records", &T::records),
      required("rollback_token", &T::rollback_token),
      required("purge_available_at", &T::purge_available_at),
      required("purge_token", &T::purge_token),
      required("integrity_sha256", &T::integrity_sha256),
  };
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::cleanup {

namespace json = common::json;
namespace json_input = common::json_input;

namespace {

enum class Seal { AsStored, Empty };

// Counters and totals that are written only when they are not zero.
constexpr std::string_view kOmittedWhenZero[] = {"open_file_count",      "open_file_unknown_count",
                                                 "moved_to_recovery_count", "moved_to_trash_count",
                                                 "trash_pending_count",  "moved_to_trash_bytes"};

template <class Field, class T>
bool is_zero_counter(const Field& field, const T& obj) {
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(obj.*(field.member))>, uint64_t>) {
    return obj.*(field.member) == 0 && std::ranges::find(kOmittedWhenZero, field.key) != std::end(kOmittedWhenZero);
  } else {
    return false;
  }
}

void write_record(json::Writer& w, const CleanupActionRecord& record) {
  w.begin_object();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (field.omit_when_none && field.is_none(record)) return;
              if (field.key == "open_file_check" &&
                  record.open_file_check.state == open_files::OpenFileState::LegacyUnchecked) {
                return;
              }
              w.key(field.key);
              field.write(w, record);
            }(),
            ...);
      },
      json::Record<CleanupActionRecord>::fields);
  w.end_object();
}

// The one writer of both text forms and of the digest's input, driven by the field tables
// so that the order of reading, writing and digesting cannot drift apart. Seal::Empty writes
// the digest field as an empty text, without copying a journal that may be hundreds of MiB.
void write_journal(json::Writer& w, const CleanupExecutionReport& journal, Seal seal) {
  w.begin_object();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (is_zero_counter(field, journal)) return;
              w.key(field.key);
              if (field.key == "records") {
                w.begin_array();
                for (const CleanupActionRecord& record : journal.records) write_record(w, record);
                w.end_array();
              } else if (field.key == "integrity_sha256" && seal == Seal::Empty) {
                w.string("");
              } else {
                field.write(w, journal);
              }
            }(),
            ...);
      },
      json::Record<CleanupExecutionReport>::fields);
  w.end_object();
}

Result<void> write_journal_to(json::Sink& sink, const CleanupExecutionReport& journal, json::Style style, Seal seal) {
  json::Writer w(sink, json::WriteOptions{style, json::InvalidUtf8::Replace});
  write_journal(w, journal, seal);
  if (auto done = w.finish(); !done) return KelvanorError::Parse(done.error().to_string());
  return ok();
}

Result<std::string> journal_text(const CleanupExecutionReport& journal, json::Style style, Seal seal = Seal::AsStored) {
  std::string out;
  json::StringSink sink(out);
  if (auto written = write_journal_to(sink, journal, style, seal); !written) return written.error();
  return out;
}

}  // namespace

std::string_view display_name(CleanupRunStatus v) {
  switch (v) {
    case CleanupRunStatus::Complete: return "Complete";
    case CleanupRunStatus::Partial: return "Partial";
    case CleanupRunStatus::Failed: return "Failed";
  }
  return "Partial";
}

Result<void> CleanupExecutionReport::serialize(json::Sink& sink) const {
  return write_journal_to(sink, *this, json::Style::Pretty, Seal::AsStored);
}

Result<std::string> execution_to_pretty(const CleanupExecutionReport& journal) {
  return journal_text(journal, json::Style::Pretty);
}

Result<std::string> execution_to_compact(const CleanupExecutionReport& journal) {
  return journal_text(journal, json::Style::Compact);
}

Result<std::string> execution_to_compact_for_seal(const CleanupExecutionReport& journal) {
  return journal_text(journal, json::Style::Compact, Seal::Empty);
}

Result<std::string> calculate_execution_integrity(const CleanupExecutionReport& journal) {
  json::Sha256Sink sink;
  if (auto written = write_journal_to(sink, journal, json::Style::Compact, Seal::Empty); !written) {
    return written.error();
  }
  return sink.finish_hex();
}

std::optional<std::string> execution_token_suffix(std::string_view execution_id) {
  std::string suffix;
  for (const char c : execution_id) {
    if (c == '-') continue;
    suffix += common::ascii::to_upper(c);
    if (suffix.size() == kExecutionTokenDigits) return suffix;
  }
  return std::nullopt;
}

bool read_cleanup_execution(json::TextReader& reader, CleanupExecutionReport& out) { return reader.read(out); }

Result<CleanupExecutionReport> read_cleanup_execution_file(const std::filesystem::path& path) {
  return json_input::read_json_file<CleanupExecutionReport>(path, json_input::kDiskCleanupArtifact,
                                                            read_cleanup_execution);
}

Result<CleanupExecutionReport> parse_cleanup_execution(std::string_view bytes) {
  return json_input::parse_json_slice<CleanupExecutionReport>(bytes, json_input::kDiskCleanupArtifact,
                                                              read_cleanup_execution);
}

}  // namespace kelvanor::disk_analyzer::cleanup
