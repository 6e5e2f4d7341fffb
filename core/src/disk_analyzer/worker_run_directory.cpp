// The run folders of supervised analyses: made and removed through the temporary folder held
// open, each with the record of the supervisor that owns it, and the removal of the folders
// whose supervisor is gone.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "common/log.hpp"
#include "disk_analyzer/worker.hpp"
#include "platform/process.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::disk_analyzer::worker {

namespace files = platform::files;
namespace process = platform::process;

namespace {

constexpr std::string_view kLogTarget = "kelvanor::disk_analyzer::worker";
constexpr std::string_view kRunPrefix = "kelvanor-disk-worker-";
constexpr std::string_view kOwnerRecord = "owner";
constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;
// "{pid} {start} {namespace}\n": three numbers of at most 20 digits.
constexpr uint64_t kOwnerRecordLimit = 64;

// Who owns a run folder: the supervisor that made it.
struct RunOwner {
  uint64_t pid = 0;
  uint64_t start = 0;      // 0: unknown
  uint64_t namespace_ = 0;  // 0: unknown
};

RunOwner this_process() {
  RunOwner owner;
  owner.pid = static_cast<uint64_t>(platform::paths::process_id());
  auto start = process::process_start_time(static_cast<uint32_t>(owner.pid));
  if (start && *start) owner.start = **start;
  owner.namespace_ = process::pid_namespace().value_or(0);
  return owner;
}

// The supervisor's process id in a run folder's name, when the name is exactly ours: the
// prefix, a process id in decimal without a leading zero, "-" and a lowercase UUID.
std::optional<uint32_t> run_folder_pid(std::string_view name) {
  if (!name.starts_with(kRunPrefix)) return std::nullopt;
  name.remove_prefix(kRunPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(0, dash);
  const std::string_view id = name.substr(dash + 1);
  if (!common::ascii::is_digits(digits) || digits[0] == '0') return std::nullopt;
  const auto pid = common::ascii::parse_decimal(digits, UINT32_MAX);
  const auto uuid = platform::uuid::parse(id);
  if (!pid || !uuid || uuid->to_string() != id) return std::nullopt;
  return static_cast<uint32_t>(*pid);
}

// "{pid} {start} {namespace}\n"; nothing for any other text.
std::optional<RunOwner> parse_owner(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  uint64_t numbers[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? text.find(' ') : text.size();
    if (end == std::string_view::npos || !common::ascii::is_digits(text.substr(0, end))) return std::nullopt;
    const auto number = common::ascii::parse_decimal(text.substr(0, end));
    if (!number) return std::nullopt;
    numbers[i] = *number;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return RunOwner{numbers[0], numbers[1], numbers[2]};
}

std::optional<RunOwner> read_owner(const files::Folder& run) {
  auto opened = run.open_regular(kOwnerRecord);
  if (!opened) return std::nullopt;
  auto text = files::read_limited(opened->fd.get(), kOwnerRecordLimit);
  if (!text) return std::nullopt;
  return parse_owner(*text);
}

enum class Liveness { Gone, Running, Unknown };

// Whether the supervisor of a run folder still runs, as far as this process can tell. One
// that has ended counts as gone even before it is reaped: its worker ended with it.
Liveness owner_liveness(uint32_t named_pid, const std::optional<RunOwner>& owner, const RunOwner& self) {
  const bool whole = owner && owner->pid == named_pid && owner->start != 0;
  // Ids and start times compare within one process id namespace only.
  if (whole && (owner->namespace_ == 0 || self.namespace_ == 0 || owner->namespace_ != self.namespace_)) {
    return Liveness::Unknown;
  }
  auto start = process::process_start_time(named_pid);
  if (!start) return Liveness::Unknown;
  if (!*start) return Liveness::Gone;
  // A folder without a whole record (one made a moment ago, or by an older build) is kept
  // while the id in its name names a running process.
  if (!whole) return Liveness::Running;
  return **start == owner->start ? Liveness::Running : Liveness::Gone;
}

}  // namespace

Result<WorkerRunDirectory> WorkerRunDirectory::create(const fs::path& temp_root) {
  auto temp = files::Folder::open_named(temp_root);
  if (!temp) return temp.error();
  const RunOwner self = this_process();
  const std::string name = fmt::format("{}{}-{}", kRunPrefix, self.pid, platform::uuid::new_v4().to_string());
  auto run = temp->make_folder(name, kPrivateFolder);
  if (!run) return run.error();
  auto info = run->info();
  if (!info) return info.error();

  WorkerRunDirectory made;
  made.directory = temp_root / name;
  made.cancel_marker = made.directory / "cancel";
  made.pause_marker = made.directory / "pause";
  made.temp_folder = std::make_shared<const files::Folder>(std::move(*temp));
  made.identity = info->identity;

  // The record tells a later analysis whether this folder is still in use. It is not
  // flushed: a record lost or cut short is judged by the process id in the name alone.
  auto record = run->create_new(kOwnerRecord, kPrivateFile);
  if (!record) {
    (void)made.remove();
    return record.error();
  }
  if (auto written = files::write_all(record->get(), fmt::format("{} {} {}\n", self.pid, self.start, self.namespace_));
      !written) {
    (void)made.remove();
    return written.error();
  }
  return made;
}

Result<void> WorkerRunDirectory::remove() const {
  if (!temp_folder) return ok();
  auto removed = temp_folder->remove_tree_if(directory.filename().native(), identity);
  if (!removed) return removed.error();
  return ok();
}

size_t remove_stale_run_directories(const fs::path& temp_root) {
  auto temp = files::Folder::open_named(temp_root);
  if (!temp) return 0;
  std::vector<std::pair<std::string, uint32_t>> named;
  (void)temp->each_entry([&](const files::FolderEntry& entry) {
    if (auto pid = run_folder_pid(entry.name)) named.emplace_back(entry.name, *pid);
  });
  if (named.empty()) return 0;

  const RunOwner self = this_process();
  const uint32_t user = process::effective_user_id();
  size_t removed = 0;
  for (const auto& [name, pid] : named) {
    auto info = temp->stat(name);
    if (!info || info->kind != files::FileKind::Directory || info->owner != user) continue;
    auto run = temp->open_folder(name);
    if (!run) continue;
    auto held = run->info();
    if (!held || held->identity != info->identity) continue;
    if (owner_liveness(pid, read_owner(*run), self) != Liveness::Gone) continue;
    auto gone = temp->remove_tree_if(name, info->identity);
    if (gone && *gone) {
      ++removed;
    } else if (!gone) {
      common::log::warn(kLogTarget, "A stale disk worker run folder could not be removed: {}: {}",
                        (temp_root / name).string(), gone.error().display());
    }
  }
  if (removed > 0) common::log::info(kLogTarget, "Removed {} stale disk worker run folders.", removed);
  return removed;
}

}  // namespace kelvanor::disk_analyzer::worker
