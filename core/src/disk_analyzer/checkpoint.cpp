#include "disk_analyzer/checkpoint.hpp"

#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/fault_points.hpp"
#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "disk_analyzer/checkpoint_json.hpp"
#include "platform/time.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"

#include "disk_analyzer/pruning.hpp"


namespace kelvanor::disk_analyzer::checkpoint {

namespace json = common::json;
namespace files = platform::files;
namespace dm = models;

using common::error::IoError;
using StoreFault = AnalysisCheckpointStore::FaultPoint;


namespace {

constexpr std::string_view kTooLargeText = "disk analysis checkpoint exceeds the {} byte limit";
constexpr std::string_view kNotRegularText = "checkpoint destination is not a regular file: {}";
constexpr std::string_view kPathNotUtf8Message =
    "имя файла не является текстом UTF-8; файл не включён в инвентарь и рекомендации";

// Texts must be stored exactly: a byte that is not UTF-8 fails the seal and the write rather
// than being replaced, so the file never says something other than the document.
constexpr json::WriteOptions kCompactExact{json::Style::Compact, json::InvalidUtf8::Fail};

KelvanorError os_error(int code) { return KelvanorError::from_errno(code); }

std::string display(const fs::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

std::string current_time_text() {
  return platform::time::format_rfc3339(platform::time::now(), platform::time::Fraction::Shortest);
}

// The folder the checkpoint and its backup and temporary files live in.
fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

Result<void> check(bool holds, std::string_view text) {
  if (holds) return ok();
  return KelvanorError::Config(std::string(text));
}

bool phase_payload_matches(const AnalysisCheckpoint& d) {
  switch (d.phase) {
    case CheckpointPhase::Prepared: return !d.inventory && !d.final_report;
    case CheckpointPhase::InventoryComplete: return d.inventory && !d.final_report;
    case CheckpointPhase::Complete: return !d.inventory && d.final_report;
  }
  return false;
}

std::string_view phase_payload_text(CheckpointPhase phase) {
  switch (phase) {
    case CheckpointPhase::Prepared: return "prepared checkpoint contains an invalid phase payload";
    case CheckpointPhase::InventoryComplete: return "inventory checkpoint payload is missing or inconsistent";
    case CheckpointPhase::Complete: break;
  }
  return "completed checkpoint payload is missing or inconsistent";
}

bool progress_matches(const AnalysisCheckpoint& d) {
  if (!d.last_progress) return true;
  const dm::ProgressEvent& e = *d.last_progress;
  return e.schema_version == dm::kSchemaVersion && e.event == dm::kProgressEventName &&
         e.session_id == d.session_id && e.elapsed_ms <= d.active_elapsed_ms;
}

bool report_matches_envelope(const AnalysisCheckpoint& d) {
  if (d.phase != CheckpointPhase::Complete || !d.final_report) return true;
  const dm::AnalysisReport& r = *d.final_report;
  return r.schema_version == dm::kSchemaVersion && r.session_id == d.session_id &&
         r.engine_version == d.engine_version && r.rule_set == d.rule_set && r.platform == d.platform &&
         r.config == d.config && r.duration_ms == d.active_elapsed_ms;
}

bool is_time(const std::string& text) { return platform::time::parse_rfc3339(text).has_value(); }
bool is_uuid(const std::string& text) { return platform::uuid::parse(text).has_value(); }

}  // namespace

// ---- The document -------------------------------------------------------------------------

Result<std::string> calculate_integrity(const AnalysisCheckpoint& document) {
  auto seal = json::seal_sha256(document, kCompactExact.invalid_utf8);
  if (!seal) return KelvanorError::Parse(seal.error().to_string());
  return std::move(*seal);
}

Result<void> write_checkpoint_file(files::UniqueFd file, const AnalysisCheckpoint& document, uint64_t max_bytes) {
  // `file` closes itself on every early return.
  json::FdSink sink(file.get());
  if (auto done = json::write(sink, document, kCompactExact); !done) {
    return KelvanorError::Parse(done.error().to_string());
  }
  if (auto r = files::write_all(file.get(), "\n"); !r) return r.error();
  if (auto r = files::sync_fd(file.get()); !r) return r.error();
  auto info = files::stat_fd(file.get());
  if (!info) return info.error();
  if (info->size > max_bytes) return KelvanorError::Config(fmt::format(fmt::runtime(kTooLargeText), max_bytes));
  return file.close();
}

Result<void> validate_document(const AnalysisCheckpoint& d) {
  if (auto r = check(d.schema_version == kCheckpointSchemaVersion && d.document_type == kCheckpointDocumentType,
                     "unsupported disk analysis checkpoint schema or document type");
      !r) {
    return r;
  }
  if (auto r = check(d.engine_version == dm::kEngineVersion && d.rule_set == dm::RuleSetDescriptor::current() &&
                         d.platform == dm::kReportPlatform,
                     "checkpoint engine, rule-set, or platform is incompatible with this build");
      !r) {
    return r;
  }
  if (auto r = check(is_uuid(d.checkpoint_id) && is_uuid(d.session_id) && is_time(d.created_at) &&
                         is_time(d.updated_at) && is_time(d.started_at),
                     "checkpoint identifiers or timestamps are invalid");
      !r) {
    return r;
  }
  if (auto r = check(phase_payload_matches(d), phase_payload_text(d.phase)); !r) return r;
  if (auto r = check(progress_matches(d), "checkpoint progress metadata is inconsistent"); !r) return r;
  if (auto r = check(report_matches_envelope(d), "completed checkpoint report is inconsistent with its envelope");
      !r) {
    return r;
  }
  auto seal = calculate_integrity(d);
  if (!seal) return seal.error();
  return check(*seal == d.integrity_sha256, "disk analysis checkpoint integrity check failed");
}

Result<AnalysisCheckpoint> read_checkpoint_file(const fs::path& path) {
  return common::json_input::read_json_file<AnalysisCheckpoint>(path, common::json_input::kDiskAnalysisCheckpoint);
}

// ---- Paths --------------------------------------------------------------------------------

Result<void> validate_checkpoint_path(const fs::path& path) {
  if (path.is_absolute()) return ok();
  return KelvanorError::Config("disk analysis checkpoint path must be absolute");
}

std::string checkpoint_artifact_name(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || !platform::utf8::is_valid(name)) return std::string(kDefaultCheckpointFileName);
  return name;
}

fs::path checkpoint_backup_path(const fs::path& path) {
  return folder_of(path) / (checkpoint_artifact_name(path) + std::string(kBackupSuffix));
}

fs::path checkpoint_temp_path(const fs::path& path, std::string_view unique) {
  return folder_of(path) / fmt::format(".{}.{}.tmp", checkpoint_artifact_name(path), unique);
}

Result<void> restore_windows_checkpoint_backup(const fs::path& path) {
  if (auto present = files::stat_no_follow(path); present) {
    return ok();
  } else if (!files::is_not_found(present.error())) {
    return present.error();
  }
  const fs::path backup = checkpoint_backup_path(path);
  auto info = files::stat_no_follow(backup);
  if (!info) return info.error();
  if (info->kind == files::FileKind::Directory || info->kind == files::FileKind::Symlink) {
    return KelvanorError::Config(fmt::format(fmt::runtime(kNotRegularText), display(backup)));
  }
  auto document = read_checkpoint_file(backup);
  if (!document) return document.error();
  if (auto valid = validate_document(*document); !valid) return valid.error();

  if (const int code = KELVANOR_FAULT(StoreFault::BeforeRestore)) return os_error(code);
  if (auto moved = files::rename_no_replace(backup, path, files::WithoutNoReplace::LinkThenUnlink); !moved) {
    return moved.error();
  }
  return files::sync_directory(folder_of(path));
}

// ---- The store ------------------------------------------------------------------------------

Result<AnalysisCheckpointStore> AnalysisCheckpointStore::create(fs::path path, const dm::AnalysisConfig& config) {
  if (auto valid = validate_checkpoint_path(path); !valid) return valid.error();
  // Only a name that is certainly free is taken; a failed look-up is left to the
  // create-new open, which never replaces anything either.
  if (auto present = files::exists_no_follow(path); present && *present) {
    return KelvanorError::Config(
        fmt::format("disk analysis checkpoint already exists; use --resume-checkpoint: {}", display(path)));
  }
  const std::string now = current_time_text();
  AnalysisCheckpointStore store;
  store.path = std::move(path);
  AnalysisCheckpoint& d = store.checkpoint;
  d.checkpoint_id = platform::uuid::new_v4().to_string();
  d.session_id = platform::uuid::new_v4().to_string();
  d.created_at = now;
  d.updated_at = now;
  d.started_at = now;
  d.config = config;
  if (auto persisted = store.persist(PersistMode::CreateNew); !persisted) return persisted.error();
  return store;
}

Result<AnalysisCheckpointStore> AnalysisCheckpointStore::open(fs::path path) {
  if (auto valid = validate_checkpoint_path(path); !valid) return valid.error();
  if (auto restored = restore_windows_checkpoint_backup(path); !restored) return restored.error();
  auto document = read_checkpoint_file(path);
  if (!document) return document.error();
  if (auto valid = validate_document(*document); !valid) return valid.error();
  AnalysisCheckpointStore store;
  store.path = std::move(path);
  store.checkpoint = std::move(*document);
  return store;
}

Result<void> AnalysisCheckpointStore::record_progress(dm::ProgressEvent event, uint64_t active_elapsed_ms) {
  // Once the inventory is stored, progress of a resumed run is not worth a rewrite of it.
  if (checkpoint.phase != CheckpointPhase::Prepared) return ok();
  checkpoint.last_progress = std::move(event);
  checkpoint.active_elapsed_ms = active_elapsed_ms;
  checkpoint.updated_at = current_time_text();
  return persist(PersistMode::Replace);
}

Result<void> AnalysisCheckpointStore::record_inventory(InventoryCheckpoint inventory, uint64_t active_elapsed_ms) {
  checkpoint.phase = CheckpointPhase::InventoryComplete;
  checkpoint.active_elapsed_ms = active_elapsed_ms;
  checkpoint.inventory = std::move(inventory);
  checkpoint.final_report.reset();
  checkpoint.updated_at = current_time_text();
  if (auto persisted = persist(PersistMode::Replace); !persisted) return persisted;
  // The file holds it now; a whole disk's records need not stay in memory twice.
  checkpoint.inventory.reset();
  return ok();
}

Result<void> AnalysisCheckpointStore::record_complete(const dm::AnalysisReport& report) {
  checkpoint.phase = CheckpointPhase::Complete;
  checkpoint.active_elapsed_ms = report.duration_ms;
  checkpoint.last_progress.reset();
  checkpoint.inventory.reset();
  checkpoint.final_report = report;
  checkpoint.updated_at = current_time_text();
  return persist(PersistMode::Replace);
}

std::optional<dm::AnalysisReport> AnalysisCheckpointStore::completed_report() const {
  if (checkpoint.phase != CheckpointPhase::Complete) return std::nullopt;
  return checkpoint.final_report;
}

namespace {

// A checkpoint holds the scope and, once complete, the report with every candidate's path:
// its owner's alone, wherever the user keeps it.
constexpr mode_t kOwnerOnly = 0600;

}  // namespace

Result<void> AnalysisCheckpointStore::persist(PersistMode mode) {
  auto seal = calculate_integrity(checkpoint);
  if (!seal) return seal.error();
  checkpoint.integrity_sha256 = std::move(*seal);

  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto created = files::create_directories(parent); !created) return created.error();
  }
  if (mode == PersistMode::Replace) return replace_file();

  auto file = files::create_new(path, kOwnerOnly);
  if (!file) return file.error();
  // A file that fails part-way stays: a later create refuses the name and an open fails to
  // read it, so nothing half-written is ever taken for a checkpoint.
  if (auto written = write_checkpoint_file(std::move(*file), checkpoint); !written) return written;
  return files::sync_directory(folder_of(path));
}

// The replace keeps one complete version reachable at every step: the new version is
// complete and flushed before the old one leaves its name, the old one is the backup until
// the new one has the name and the folder is flushed, and neither move replaces a name that
// appeared in between (a link or file planted there makes the move fail instead).
Result<void> AnalysisCheckpointStore::replace_file() {
  auto current = files::stat_no_follow(path);
  if (!current) return current.error();
  if (!current->is_regular()) return KelvanorError::Config(fmt::format(fmt::runtime(kNotRegularText), display(path)));

  const fs::path temp = checkpoint_temp_path(path, platform::uuid::new_v4().to_simple());
  auto file = files::create_new(temp, kOwnerOnly);
  if (!file) return file.error();
  auto discard_temp = [&](KelvanorError error) -> Result<void> {
    (void)files::remove_file(temp);
    return error;
  };
  if (const int code = KELVANOR_FAULT(StoreFault::BeforeWrite)) {
    file->reset();
    return discard_temp(os_error(code));
  }
  if (auto written = write_checkpoint_file(std::move(*file), checkpoint); !written) {
    return discard_temp(written.error());
  }

  // From here on a failure leaves the temporary file: it is a complete new version, and
  // whether it may be removed is not the store's to guess.
  const fs::path backup = checkpoint_backup_path(path);
  if (const int code = KELVANOR_FAULT(StoreFault::BeforeBackupRemoval)) return os_error(code);
  auto stale = files::exists_no_follow(backup);
  if (!stale) return stale.error();
  if (*stale) {
    if (auto removed = files::remove_file(backup); !removed) return removed;
  }
  if (const int code = KELVANOR_FAULT(StoreFault::BeforeMoveToBackup)) return os_error(code);
  if (auto moved = files::rename_no_replace(path, backup, files::WithoutNoReplace::LinkThenUnlink); !moved) return moved;

  Result<void> placed = [&]() -> Result<void> {
    if (const int code = KELVANOR_FAULT(StoreFault::BeforeMoveIntoPlace)) return os_error(code);
    return files::rename_no_replace(temp, path, files::WithoutNoReplace::LinkThenUnlink);
  }();
  if (!placed) {
    // Put the old version back; if that fails too, the backup alone holds it and the next
    // open restores it.
    if (KELVANOR_FAULT(StoreFault::BeforeMoveBack) == 0) {
      (void)files::rename_no_replace(backup, path, files::WithoutNoReplace::LinkThenUnlink);
    }
    return placed;
  }
  if (const int code = KELVANOR_FAULT(StoreFault::BeforeFolderFlush)) return os_error(code);
  if (auto flushed = files::sync_directory(folder_of(path)); !flushed) return flushed;

  // The backup is only removed when it is still the version this replace moved aside.
  if (KELVANOR_FAULT(StoreFault::BeforeBackupDeletion) == 0) {
    if (auto aside = files::identity_no_follow(backup); aside && *aside == current->identity) {
      (void)files::remove_file(backup);
    }
  }
  return ok();
}

// ---- Paths the inventory cannot keep --------------------------------------------------------

std::optional<dm::AnalysisIssue> unstorable_path_issue(const fs::path& path) {
  if (platform::utf8::is_valid(path.native())) return std::nullopt;
  return dm::AnalysisIssue{display(path), std::string(kPathNotUtf8IssueCode), std::string(kPathNotUtf8Message)};
}

}  // namespace kelvanor::disk_analyzer::checkpoint
