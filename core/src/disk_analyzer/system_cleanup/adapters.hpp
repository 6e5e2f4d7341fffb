#pragma once
// The allow-list of system cleanup: the cleanup tools of the operating system that the
// program itself names, each with an absolute executable and arguments that the program
// itself fixes, and the two read-only views of them (capabilities and inspection).
//
// The list is rebuilt from the operating system at every call. On Windows it holds one
// adapter, the component store cleanup:
//   id "windows-component-store", provider "dism", executable {Windows folder}/System32/dism.exe,
//   arguments /Online /Cleanup-Image /StartComponentCleanup /NoRestart, no managed roots,
//   elevation required, and the note "Delegates WinSxS servicing cleanup to DISM; /ResetBase
//   is intentionally forbidden".
// The Windows folder comes only from the platform (Host::windows_directory), never from a
// search path, an environment variable or a registry value. Where there is none (Linux) or
// it is not an absolute path, the list is empty: the capabilities document then has no
// adapters, the inspection no items, and every adapter ID is unknown.
//
// Nothing here changes a file or starts a process.
//
// Errors (exact texts):
//   find_adapter          Unsupported "unknown system cleanup adapter for windows: {id}"
//   validate_adapter_id   Config "system cleanup adapter ID is invalid"
//   hash_regular_file     Io for a path that cannot be examined, opened or read;
//                         Config "system cleanup executable is not a regular non-symbolic-link file: {path}"
//                         for a folder, a link or any other non-regular file at the path;
//                         Config "system cleanup executable changed during validation" when the
//                         opened file is not the one the path showed a moment before.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/system_cleanup/host.hpp"

namespace kelvanor::disk_analyzer::system_cleanup {

inline constexpr std::string_view kPlatformWord = "windows";
inline constexpr std::string_view kAdapterVersion = "2026.08.1";
inline constexpr std::string_view kCapabilitiesDocumentType = "kelvanor.disk-system-cleanup.capabilities";
inline constexpr std::string_view kInspectionDocumentType = "kelvanor.disk-system-cleanup.inspection";
inline constexpr std::string_view kComponentStoreAdapterId = "windows-component-store";

// The inspection stops once more files than this were counted, or more whole seconds than
// kInspectionSecondsLimit have passed.
inline constexpr uint64_t kInspectionFileLimit = 999'999;
inline constexpr uint64_t kInspectionSecondsLimit = 29;

struct SystemCleanupAdapterCapability;
struct SystemCleanupInspectionItem;

// One built-in adapter; only ever in memory.
struct AdapterDefinition {
  std::string id;  // 1 to 64 of a-z, 0-9 and "-"
  std::string title;
  std::string provider;
  std::filesystem::path executable;  // absolute; the only program that may run
  std::vector<std::string> arguments;  // fixed, in order; nothing is ever added
  std::vector<std::filesystem::path> managed_roots;  // inspected read-only; may be empty
  std::string note;
  bool requires_elevation = false;

  // Whether the executable is a regular file (looked at without following a link), and
  // what would run.
  SystemCleanupAdapterCapability capability() const;
};

struct SystemCleanupAdapterCapability {
  std::string adapter_id;
  std::string title;
  std::string provider;
  bool available = false;
  bool requires_elevation = false;
  bool rollback_supported = false;  // always false
  std::vector<std::string> managed_roots;
  std::vector<std::string> command_preview;  // the executable, then the arguments
  // The note; when unavailable "{note}; required executable is unavailable: {executable}".
  std::string detail;
};

// The capabilities document ("kelvanor.disk-system-cleanup.capabilities").
struct SystemCleanupCapabilities {
  std::string schema_version = "1.0";
  std::string document_type = std::string(kCapabilitiesDocumentType);
  std::string platform = std::string(kPlatformWord);
  std::string adapter_version = std::string(kAdapterVersion);
  std::vector<SystemCleanupAdapterCapability> adapters;
  std::vector<std::string> limitations;
};

enum class SystemCleanupInspectionStatus : uint8_t { Complete, Partial, Unavailable };
inline constexpr std::array<std::string_view, 3> kInspectionStatusNames = {"complete", "partial", "unavailable"};
inline constexpr std::string_view json_name(SystemCleanupInspectionStatus s) {
  return kInspectionStatusNames[static_cast<size_t>(s)];
}
// "Complete", "Partial", "Unavailable".
std::string_view display_name(SystemCleanupInspectionStatus s);

struct SystemCleanupInspectionItem {
  std::string adapter_id;
  std::string title;
  SystemCleanupInspectionStatus status = SystemCleanupInspectionStatus::Unavailable;
  // Bytes of the distinct physical files found; absent when unavailable.
  std::optional<uint64_t> managed_bytes_upper_bound;
  std::optional<uint64_t> regular_files;
  uint64_t inaccessible_entries = 0;
  std::string detail;
};

// The inspection document ("kelvanor.disk-system-cleanup.inspection").
struct SystemCleanupInspectionReport {
  std::string schema_version = "1.0";
  std::string document_type = std::string(kInspectionDocumentType);
  std::string platform = std::string(kPlatformWord);
  std::string inspected_at;  // RFC 3339 UTC, "+00:00"
  std::string adapter_version = std::string(kAdapterVersion);
  std::vector<SystemCleanupInspectionItem> items;
  std::vector<std::string> limitations;
};

// The platform's adapters (empty where there is no Windows folder); never fails.
std::vector<AdapterDefinition> current_adapter_definitions(const Host& host = Host::system());

// The four limitations every capabilities and inspection document carries, in order.
std::vector<std::string> common_limitations();

SystemCleanupCapabilities system_cleanup_capabilities(const Host& host = Host::system());

// Reads the managed roots within the limits above; never fails (problems are counted).
// Hard links of one file count in `regular_files` each time and in the bytes once.
SystemCleanupInspectionItem inspect_adapter(const AdapterDefinition& definition);
SystemCleanupInspectionReport inspect_system_cleanup(const Host& host = Host::system());

// The definition whose id equals `id` byte for byte (no folding, no trimming).
Result<AdapterDefinition> find_adapter(std::string_view id, const Host& host = Host::system());
Result<void> validate_adapter_id(std::string_view id);

// Lowercase hexadecimal SHA-256 of a regular file reached without a final link.
Result<std::string> hash_regular_file(const std::filesystem::path& path);

// Whether the executable is a regular file, its path looked at without following a link.
bool executable_is_plain_file(const std::filesystem::path& executable);

// The pretty forms (two-space indent, keys in declaration order), no final line feed.
std::string capabilities_to_pretty(const SystemCleanupCapabilities& document);
std::string inspection_to_pretty(const SystemCleanupInspectionReport& document);

}  // namespace kelvanor::disk_analyzer::system_cleanup
