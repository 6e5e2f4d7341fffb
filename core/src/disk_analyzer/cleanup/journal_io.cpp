#include "disk_analyzer/cleanup/journal_io.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/fault_points.hpp"
#include "common/digest.hpp"
#include "common/json_input.hpp"
#include "common/json_writer.hpp"
#include "disk_analyzer/file_records.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::disk_analyzer::cleanup {

namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

constexpr std::string_view kSchemaVersions[] = {"1.0", "1.1", "1.2", "1.3", "1.4"};
constexpr std::string_view kFallbackName = "cleanup-journal.json";
constexpr mode_t kPrivateMode = 0600;

KelvanorError os_error(int code) { return KelvanorError(common::error::IoError::from_errno(code)); }

KelvanorError refuse(std::string_view text) { return KelvanorError::Config(std::string(text)); }

// The journal's file name when it is UTF-8, else the fixed name the side files then use.
std::string side_name(const fs::path& journal_path) {
  if (auto name = platform::utf8::path_to_utf8(journal_path.filename()); name && !name->empty()) return *name;
  return std::string(kFallbackName);
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Result<void> create_parent_folders(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return ok();
  return files::create_directories(parent);
}

uint64_t trash_pending_records(const CleanupExecutionReport& journal) {
  return static_cast<uint64_t>(std::ranges::count_if(journal.records, [](const CleanupActionRecord& r) {
    return r.status == CleanupItemStatus::TrashPending && r.action == CleanupAction::MoveToSystemTrash;
  }));
}

}  // namespace

Result<void> verify_execution(const CleanupExecutionReport& journal) {
  if (std::ranges::find(kSchemaVersions, journal.schema_version) == std::end(kSchemaVersions) ||
      journal.document_type != kExecutionDocumentType) {
    return refuse("unsupported cleanup execution schema or document type");
  }
  auto digest = calculate_execution_integrity(journal);
  if (!digest) return digest.error();
  if (*digest != journal.integrity_sha256) return refuse("cleanup journal integrity check failed");
  if (!platform::uuid::parse(journal.execution_id) || !platform::uuid::parse(journal.plan_id) ||
      journal.planned_count != journal.records.size()) {
    return refuse("cleanup journal identifiers or item count are invalid");
  }
  if ((journal.schema_version == "1.3" || journal.schema_version == "1.4") &&
      journal.trash_pending_count != trash_pending_records(journal)) {
    return refuse("cleanup journal Trash pending count is inconsistent");
  }
  const auto suffix = execution_token_suffix(journal.execution_id);
  if (!suffix || journal.rollback_token != std::string(kRollbackTokenPrefix) + *suffix ||
      journal.purge_token != std::string(kPurgeTokenPrefix) + *suffix ||
      !platform::time::parse_rfc3339(journal.purge_available_at)) {
    return refuse("cleanup journal confirmation tokens or retention time are invalid");
  }
  return ok();
}

Result<void> seal_execution(CleanupExecutionReport& journal) {
  auto digest = calculate_execution_integrity(journal);
  if (!digest) return digest.error();
  journal.integrity_sha256 = std::move(*digest);
  return ok();
}

namespace {

// A new private file filled by `fill`, then one line feed, flushed.
Result<void> write_private_file(const fs::path& path, const std::function<Result<void>(int fd)>& fill) {
  auto fd = files::create_new(path, kPrivateMode);
  if (!fd) return fd.error();
  if (auto written = fill(fd->get()); !written) return written;
  if (auto r = files::write_all(fd->get(), "\n"); !r) return r;
  if (auto r = files::sync_fd(fd->get()); !r) return r;
  return fd->close();
}

Result<void> write_pretty(int fd, const CleanupExecutionReport& journal) {
  common::json::FdSink sink(fd);
  return journal.serialize(sink);
}

// Lays out the writer's compact text (no white space anywhere) as its pretty form: two
// spaces per level, one member or element per line, ": " after a key, "[]" and "{}" for
// empty containers. Texts are copied as they are: the writer escapes every quote and
// backslash in them and leaves no line feed unescaped.
class PrettyLayout {
 public:
  explicit PrettyLayout(std::string& out) : out_(out) {}

  void feed(std::string_view compact) {
    for (const char c : compact) {
      if (in_text_) {
        out_.push_back(c);
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_text_ = false;
        }
        continue;
      }
      if (opened_) {
        opened_ = false;
        if (c == '}' || c == ']') {
          --depth_;
          out_.push_back(c);
          continue;
        }
        newline();
      }
      switch (c) {
        case '{':
        case '[':
          out_.push_back(c);
          ++depth_;
          opened_ = true;
          break;
        case '}':
        case ']':
          --depth_;
          newline();
          out_.push_back(c);
          break;
        case ',':
          out_.push_back(c);
          newline();
          break;
        case ':': out_.append(": "); break;
        case '"':
          in_text_ = true;
          out_.push_back(c);
          break;
        default: out_.push_back(c);
      }
    }
  }

 private:
  void newline() {
    out_.push_back('\n');
    out_.append(depth_ * 2, ' ');
  }

  std::string& out_;
  size_t depth_ = 0;
  bool in_text_ = false;
  bool escaped_ = false;
  bool opened_ = false;
};

// Bytes laid out at a time before they go to the file.
constexpr size_t kLayoutChunk = size_t{1} << 20;

// The pretty text of `compact` into the file, a chunk at a time.
Result<void> write_laid_out(int fd, std::initializer_list<std::string_view> compact_parts) {
  std::string out;
  PrettyLayout layout(out);
  for (std::string_view part : compact_parts) {
    while (!part.empty()) {
      const size_t n = std::min(part.size(), kLayoutChunk);
      layout.feed(part.substr(0, n));
      part.remove_prefix(n);
      if (out.size() >= kLayoutChunk) {
        if (auto r = files::write_all(fd, out); !r) return r;
        out.clear();
      }
    }
  }
  return files::write_all(fd, out);
}

// The replace of an existing journal (the steps described in the header), its new version
// written by `fill`.
Result<void> replace_journal(const fs::path& path, const std::function<Result<void>(int fd)>& fill) {
  if (auto r = create_parent_folders(path); !r) return r;
  const fs::path temp = journal_temp_path(path, platform::uuid::new_v4().to_simple());
  if (auto r = write_private_file(temp, fill); !r) return r;
  if (const int code = KELVANOR_FAULT(JournalFaultPoint::TempWritten)) return os_error(code);

  if (files::stat_follow(path)) {
    // Only a regular file reached without a link is copied: a journal swapped for a link
    // or a device stops the write instead of copying what it leads to.
    auto current = files::read_regular_file(path, common::json_input::kDiskCleanupArtifact.max_bytes);
    if (!current) return current.error().to_error(path);
    files::ReplaceOptions options;
    options.mode = kPrivateMode;
    if (auto r = files::durable_replace(journal_backup_path(path), *current, options); !r) return r;
    if (const int code = KELVANOR_FAULT(JournalFaultPoint::BackupCopied)) return os_error(code);
  }
  auto present = files::exists_no_follow(path);
  if (!present) return present.error();
  if (*present) {
    if (auto r = files::remove_file(path); !r) return r;
    if (auto r = files::sync_directory(folder_of(path)); !r) return r;
    if (const int code = KELVANOR_FAULT(JournalFaultPoint::Removed)) return os_error(code);
  }
  // Whatever took the name in the meantime is kept: the write fails instead.
  if (auto r = files::rename_no_replace(temp, path, files::WithoutNoReplace::Fail); !r) return r;
  if (const int code = KELVANOR_FAULT(JournalFaultPoint::Renamed)) return os_error(code);
  if (auto r = files::sync_directory(folder_of(path)); !r) return r;
  if (const int code = KELVANOR_FAULT(JournalFaultPoint::Durable)) return os_error(code);
  return ok();
}

}  // namespace

Result<void> write_private_json_file(const fs::path& path, const CleanupExecutionReport& journal) {
  return write_private_file(path, [&](int fd) { return write_pretty(fd, journal); });
}

Result<void> write_json_synced_new(const fs::path& path, const CleanupExecutionReport& journal) {
  if (auto r = create_parent_folders(path); !r) return r;
  // The journal gets its name only when it is whole and flushed (and the name is flushed
  // before any file moves): a stop while it is written leaves the name free for the next
  // run, never an empty or torn journal that every later command would refuse.
  auto published = files::publish_new(
      path,
      [&](int fd) -> Result<void> {
        if (auto r = write_pretty(fd, journal); !r) return r;
        return files::write_all(fd, "\n");
      },
      {.unique = {}, .mode = kPrivateMode});
  if (!published) return published;
  if (const int code = KELVANOR_FAULT(JournalFaultPoint::Created)) return os_error(code);
  return ok();
}

Result<void> write_json_synced(const fs::path& path, const CleanupExecutionReport& journal) {
  return replace_journal(path, [&](int fd) { return write_pretty(fd, journal); });
}

Result<void> seal_and_write_json_synced(const fs::path& path, CleanupExecutionReport& journal) {
  auto compact = execution_to_compact_for_seal(journal);
  if (!compact) return compact.error();
  // The seal is the journal's last member: its empty value in the digest's input becomes the
  // digest in the file.
  constexpr std::string_view kEmptySeal = R"("integrity_sha256":""})";
  if (!compact->ends_with(kEmptySeal)) return KelvanorError::Parse("the journal does not end with its seal");
  journal.integrity_sha256 = common::digest::sha256_hex(*compact);
  const std::string_view head = std::string_view(*compact).substr(0, compact->size() - 3);
  const std::string seal = "\"" + journal.integrity_sha256 + "\"}";
  return replace_journal(path, [&](int fd) { return write_laid_out(fd, {head, seal}); });
}

size_t next_batch_size(size_t done, size_t total) {
  if (done >= total) return 0;
  const size_t share = (total + kBatchesAtLeast - 1) / kBatchesAtLeast;
  return std::min(total - done, std::max({size_t{1}, done, share}));
}

fs::path journal_backup_path(const fs::path& journal_path) {
  return journal_path.parent_path() / (side_name(journal_path) + ".previous");
}

fs::path journal_temp_path(const fs::path& journal_path, std::string_view unique) {
  return journal_path.parent_path() / fmt::format(".{}.{}.tmp", side_name(journal_path), unique);
}

std::optional<uint64_t> modified_at_unix(platform::time::Instant file_time) { return unix_seconds_of(file_time); }

Result<CleanupExecutionReport> read_execution_with_fallback(const fs::path& path,
                                                            const std::function<void(std::string_view)>& warn) {
  auto journal = read_cleanup_execution_file(path);
  if (journal) return journal;
  const auto info = files::stat_no_follow(path);
  const bool usable_name = info ? (info->kind != files::FileKind::Directory && info->kind != files::FileKind::Symlink)
                                : files::is_not_found(info.error());
  const fs::path backup = journal_backup_path(path);
  if (!usable_name || !files::stat_no_follow(backup)) return journal;
  if (warn) {
    warn(fmt::format("Primary cleanup journal is unreadable; using previous snapshot: {}",
                     platform::utf8::path_to_utf8_lossy(backup)));
  }
  return read_cleanup_execution_file(backup);
}

}  // namespace kelvanor::disk_analyzer::cleanup
