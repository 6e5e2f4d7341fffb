/*
 * Builds the allow-list of system cleanup tools from the host's Windows folder and derives two
 * read-only documents from it: capabilities, which say whether each executable is a plain file and
 * what command would run, and an inspection, which walks each adapter's managed roots within a
 * file limit and a time limit. The JSON Enum and Record specializations map those document types
 * to keys and words for the pretty writers. The list is rebuilt on every call to the capabilities,
 * inspection and lookup functions, so all three see the same adapters for a given Host.
 * hash_regular_file examines a path without following a link, opens it, checks it is the same
 * file, then streams it through SHA-256.
 */
#include "disk_analyzer/system_cleanup/adapters.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "common/digest.hpp"
#include "common/json_codec.hpp"
#include "disk_analyzer/file_records.hpp"
#include "platform/files.hpp"
#include "platform/walk.hpp"

namespace sc = kelvanor::disk_analyzer::system_cleanup;

namespace kelvanor::common::json {

// Statuses are written as the word at the enumerator's index, so the array must stay in the order
// Complete, Partial, Unavailable.
template <>
struct Enum<sc::SystemCleanupInspectionStatus> {
  static constexpr std::string_view name = "SystemCleanupInspectionStatus";
  static constexpr auto& words = sc::kInspectionStatusNames;
};

template <>
struct Record<sc::SystemCleanupAdapterCapability> {
  using T = sc::SystemCleanupAdapterCapability;
  static constexpr std::string_view name = "SystemCleanupAdapterCapability";
  // The tuple order is the key order of the pretty output.
  static constexpr auto fields = std::tuple{
      required("adapter_id", &T::adapter_id),
      required("title", &T::title),
      required("provider", &T::provider),
      required("available", &T::available),
      required("requires_elevation", &T::requires_elevation),
      required("rollback_supported", &T::rollback_supported),
      required("managed_roots", &T::managed_roots),
      required("command_preview", &T::command_preview),
      required("detail", &T::detail),
  };
};

template <>
struct Record<sc::SystemCleanupCapabilities> {
  using T = sc::SystemCleanupCapabilities;
  static constexpr std::string_view name = "SystemCleanupCapabilities";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("document_type", &T::document_type),
      required("platform", &T::platform),
      required("adapter_version", &T::adapter_version),
      required("adapters", &T::adapters),
      required("limitations", &T::limitations),
  };
};

template <>
struct Record<sc::SystemCleanupInspectionItem> {
  using T = sc::SystemCleanupInspectionItem;
  static constexpr std::string_view name = "SystemCleanupInspectionItem";
  // The two optional entries are the ones inspect_adapter leaves unset when it returns early for a
  // missing executable.
  static constexpr auto fields = std::tuple{
      required("adapter_id", &T::adapter_id),
      required("title", &T::title),
      required("status", &T::status),
      optional("managed_bytes_upper_bound", &T::managed_bytes_upper_bound),
      optional("regular_files", &T::regular_files),
      required("inaccessible_entries", &T::inaccessible_entries),
      required("detail", &T::detail),
  };
};

template <>
struct Record<sc::SystemCleanupInspectionReport> {
  using T = sc::SystemCleanupInspectionReport;
  static constexpr std::string_view name = "SystemCleanupInspectionReport";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("document_type", &T::document_type),
      required("platform", &T::platform),
      required("inspected_at", &T::inspected_at),
      required("adapter_version", &T::adapter_version),
      required("items", &T::items),
      required("limitations", &T::limitations),
  };
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::system_cleanup {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace json = common::json;
namespace sysdir = platform::system_directory;
using platform::utf8::path_to_utf8_lossy;

namespace {

// 256 KiB read buffer, allocated once per hash and reused for every chunk.
constexpr size_t kHashChunkBytes = 262'144;
// Upper bound for validate_adapter_id, matching the 1 to 64 bytes documented on
// AdapterDefinition::id.
constexpr size_t kIdMaxBytes = 64;

// Clamps instead of wrapping: with a = UINT64_MAX - 1 and b = 5, a > UINT64_MAX - 5 holds, so the
// result is UINT64_MAX rather than 3.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

template <class Document>
std::string pretty(const Document& document) {
  // Texts that are not UTF-8 are replaced, so the writer has nothing left to refuse.
  auto text = json::to_pretty(document);
  return text ? std::move(*text) : std::string();
}

std::vector<std::string> texts_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  // Lossy conversion keeps a path with invalid encoding in the output instead of dropping it.
  for (const fs::path& p : paths) out.push_back(path_to_utf8_lossy(p));
  return out;
}

}  // namespace

Host Host::system() {
  // Binds the real Windows folder lookup and clock with default runner limits; another Host can
  // supply other callables.
  return Host{[] { return sysdir::windows_directory(); }, [] { return platform::time::now(); }, RunnerLimits{}};
}

std::string_view display_name(SystemCleanupInspectionStatus s) {
  switch (s) {
    case SystemCleanupInspectionStatus::Complete: return "Complete";
    case SystemCleanupInspectionStatus::Partial: return "Partial";
    case SystemCleanupInspectionStatus::Unavailable: return "Unavailable";
  }
  // Reached only for a value outside the three enumerators, such as an out-of-range cast.
  return "Unavailable";
}

std::vector<AdapterDefinition> current_adapter_definitions(const Host& host) {
  // No folder (the platform has none, or it is longer than the buffer the system fills) and
  // a folder that is not absolute both leave the list empty: an adapter whose executable
  // could resolve against the working folder must never exist.
  auto windows = host.windows_directory ? host.windows_directory() : sysdir::SystemDirectoryResult(std::unexpected(
                                                                         sysdir::SystemDirectoryError{}));
  if (!windows || !windows->is_absolute()) return {};
  AdapterDefinition dism;
  dism.id = std::string(kComponentStoreAdapterId);
  dism.title = "Windows component store cleanup";
  dism.provider = "dism";
  // For example, a Windows folder of C:\Windows gives C:\Windows\System32\dism.exe.
  dism.executable = *windows / "System32" / "dism.exe";
  // No managed_roots are set, so inspecting this adapter walks nothing and reports Complete with
  // zero bytes and the "no stable filesystem root" detail.
  dism.arguments = {"/Online", "/Cleanup-Image", "/StartComponentCleanup", "/NoRestart"};
  dism.note = "Delegates WinSxS servicing cleanup to DISM; /ResetBase is intentionally forbidden";
  dism.requires_elevation = true;
  return {std::move(dism)};
}

std::vector<std::string> common_limitations() {
  return {
      "Managed bytes are an upper bound, not a promise of reclaimable space",
      "Only built-in absolute executables and fixed arguments are permitted",
      "Every mutating run requires a separate unexpired plan and exact confirmation token",
      "Native system cleanup has no Kelvanor rollback and is never retried automatically",
  };
}

bool executable_is_plain_file(const fs::path& executable) {
  // Only a regular file is a program we may start: a folder, a link, a FIFO or a device
  // under that name is not the system's tool.
  auto info = files::stat_no_follow(executable);
  // A failed stat, for example a missing path, also yields false.
  return info && info->is_regular();
}

SystemCleanupAdapterCapability AdapterDefinition::capability() const {
  SystemCleanupAdapterCapability c;
  c.adapter_id = id;
  c.title = title;
  c.provider = provider;
  // Checked on each call, not cached, so the document reflects the file at the moment it is built.
  c.available = executable_is_plain_file(executable);
  c.requires_elevation = requires_elevation;
  c.rollback_supported = false;
  c.managed_roots = texts_of(managed_roots);
  c.command_preview.push_back(path_to_utf8_lossy(executable));
  // The preview is the executable followed by the fixed arguments, in their stored order.
  c.command_preview.insert(c.command_preview.end(), arguments.begin(), arguments.end());
  c.detail = c.available ? note
                         : fmt::format("{}; required executable is unavailable: {}", note,
                                       path_to_utf8_lossy(executable));
  return c;
}

SystemCleanupCapabilities system_cleanup_capabilities(const Host& host) {
  SystemCleanupCapabilities document;
  for (const AdapterDefinition& definition : current_adapter_definitions(host)) {
    document.adapters.push_back(definition.capability());
  }
  document.limitations = common_limitations();
  return document;
}

SystemCleanupInspectionItem inspect_adapter(const AdapterDefinition& definition) {
  SystemCleanupInspectionItem item;
  item.adapter_id = definition.id;
  item.title = definition.title;
  if (!executable_is_plain_file(definition.executable)) {
    item.status = SystemCleanupInspectionStatus::Unavailable;
    item.detail = fmt::format("Adapter executable is unavailable: {}", path_to_utf8_lossy(definition.executable));
    return item;
  }

  // A steady clock keeps a wall-clock change during the walk from shortening or stretching the
  // time limit.
  const auto started = std::chrono::steady_clock::now();
  auto over_limits = [&](uint64_t files_counted) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // Elapsed time is truncated to whole seconds, so 29.9 s counts as 29 and is not over. The
    // count is checked before each entry, so the walk stops at the first entry seen after
    // 1,000,000 files were counted.
    return files_counted > kInspectionFileLimit || static_cast<uint64_t>(elapsed.count()) > kInspectionSecondsLimit;
  };
  // One identity per distinct physical file: memory grows with the files, never with paths.
  std::set<std::string> seen;
  uint64_t file_count = 0;
  uint64_t bytes = 0;
  uint64_t inaccessible = 0;
  bool partial = false;
  bool stopped = false;
  for (const fs::path& root : definition.managed_roots) {
    if (stopped) break;
    // stat_follow accepts a root that is a link to a folder; a root that cannot be examined adds
    // nothing to the inaccessible count.
    if (!files::stat_follow(root)) continue;  // a root that is not there is no finding
    platform::walk::Walker walker(root, platform::walk::Options{.metadata = true});
    while (auto entry = walker.next()) {
      // Checked before every entry, including errors and folders, so a tree of only folders still
      // hits the time limit.
      if (over_limits(file_count)) {
        partial = true;
        stopped = true;
        break;
      }
      using platform::walk::EntryKind;
      if (entry->kind == EntryKind::Error) {
        inaccessible = saturating_add(inaccessible, 1);
        partial = true;
        continue;
      }
      // Links are skipped, not followed, so nothing outside the root is counted through them.
      if (entry->kind == EntryKind::Directory || entry->kind == EntryKind::Symlink) continue;
      if (!entry->info || entry->error != 0) {
        inaccessible = saturating_add(inaccessible, 1);
        partial = true;
        continue;
      }
      ++file_count;
      // A second hard link to the same device and inode fails the insert: regular_files grows, but
      // its size is not added again.
      if (seen.insert(physical_identity(entry->info->identity.device, entry->info->identity.inode)).second) {
        bytes = saturating_add(bytes, entry->info->size);
      }
    }
  }
  // Partial comes only from an inaccessible entry or a hit limit. An empty or missing root still
  // yields Complete with zero bytes.
  item.status = partial ? SystemCleanupInspectionStatus::Partial : SystemCleanupInspectionStatus::Complete;
  item.managed_bytes_upper_bound = bytes;
  item.regular_files = file_count;
  item.inaccessible_entries = inaccessible;
  // The detail depends only on whether roots were configured, not on what the walk found.
  item.detail = definition.managed_roots.empty()
                    ? "The provider does not expose a stable filesystem root; managed bytes are unknown"
                    : "Read-only upper bound over recognized managed roots; the provider decides what is eligible";
  return item;
}

SystemCleanupInspectionReport inspect_system_cleanup(const Host& host) {
  SystemCleanupInspectionReport document;
  for (const AdapterDefinition& definition : current_adapter_definitions(host)) {
    document.items.push_back(inspect_adapter(definition));
  }
  // The timestamp is taken after every adapter has been inspected, so it marks the end of the
  // inspection.
  document.inspected_at = platform::time::format_rfc3339(host.clock ? host.clock() : platform::time::now());
  document.limitations = common_limitations();
  return document;
}

Result<AdapterDefinition> find_adapter(std::string_view id, const Host& host) {
  for (AdapterDefinition& definition : current_adapter_definitions(host)) {
    // Exact byte comparison. The match is moved out of the temporary list, which is discarded
    // after the loop.
    if (definition.id == id) return std::move(definition);
  }
  // On a host without a Windows folder every ID lands here, because the list is empty.
  return KelvanorError::Unsupported(fmt::format("unknown system cleanup adapter for {}: {}", kPlatformWord, id));
}

Result<void> validate_adapter_id(std::string_view id) {
  // Only lowercase letters, digits and "-" are accepted: "Windows-x" fails at "W", and a 65-byte
  // ID fails on length.
  const bool valid = !id.empty() && id.size() <= kIdMaxBytes && std::ranges::all_of(id, [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
  if (!valid) return KelvanorError::Config("system cleanup adapter ID is invalid");
  return ok();
}

Result<std::string> hash_regular_file(const fs::path& path) {
  auto before = files::stat_no_follow(path);
  if (!before) return before.error();
  // Looked at without following a link, so a link to a real executable is refused here rather than
  // hashed.
  if (!before->is_regular()) {
    return KelvanorError::Config(
        fmt::format("system cleanup executable is not a regular non-symbolic-link file: {}", path_to_utf8_lossy(path)));
  }
  auto opened = files::open_regular_no_follow(path);
  if (!opened) {
    // NotRegular at open means the path stopped being a regular file after the look above.
    if (opened.error().reason == files::ReadFailure::Reason::NotRegular) {
      return KelvanorError::Config("system cleanup executable changed during validation");
    }
    return opened.error().to_error(path);
  }
  // Another file under the name since the look above: not the executable that was examined.
  if (opened->info.identity != before->identity) {
    return KelvanorError::Config("system cleanup executable changed during validation");
  }
  common::digest::Hasher hasher(common::digest::Algorithm::Sha256);
  std::string chunk(kHashChunkBytes, '\0');
  for (;;) {
    auto n = files::read_some(opened->fd.get(), chunk.data(), chunk.size());
    if (!n) return KelvanorError(std::move(n.error()));
    // A zero-byte read marks end of file; each earlier chunk is fed to the hasher only up to the
    // bytes actually read.
    if (*n == 0) break;
    hasher.update(std::string_view(chunk.data(), *n));
  }
  return hasher.finish_hex();
}

// Both wrappers share pretty() and return an empty string if the writer reports an error.
std::string capabilities_to_pretty(const SystemCleanupCapabilities& document) { return pretty(document); }
std::string inspection_to_pretty(const SystemCleanupInspectionReport& document) { return pretty(document); }

}  // namespace kelvanor::disk_analyzer::system_cleanup
