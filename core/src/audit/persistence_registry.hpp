#pragma once
// The registry side of the persistence audit: the bounded readers through which every
// registry value is read, and the locations read through them (the autostart keys, services
// and drivers).
//
// Threat model: any value may be planted to hide an entry, exhaust memory or break a parser.
// So each reader is bounded (a value name of at most 32768 units, value data of at most
// 1048576 bytes, 4096 values per key), decodes UTF-16 leniently (an unpaired surrogate
// becomes U+FFFD), never expands an environment reference, and answers with a value instead
// of a message: absent, what was read, or the Windows error code. The locations turn codes
// into the report's error lines; code 2 (the key or value does not exist) is never an error.
//
// One value too large for the buffers does not hide its neighbours: the values of a key read
// before and after it are kept, and the key's failure is reported beside them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/persistence.hpp"
#include "platform/registry.hpp"

namespace kelvanor::audit::persistence {

namespace registry = platform::registry;

// An open key, closed when it goes away.
using WindowsRegistryKey = registry::Key;

inline constexpr uint32_t kRegistryValueNameUnits = 32768;
inline constexpr uint32_t kRegistryValueDataBytes = 1048576;
inline constexpr uint32_t kRegistryValuesPerKey = 4096;

// The non-empty string values of a key, in enumeration order.
struct WindowsRegistryStringInventory {
  std::vector<std::pair<std::string, std::string>> values;  // (name, trimmed text)
  // The enumeration stopped at kRegistryValuesPerKey indexes.
  bool truncated = false;
  // The first code met while enumerating. A value too large for the buffers (234) is
  // passed over and the enumeration goes on; any other code ends it. What was read stays.
  std::optional<registry::ErrorCode> failure;
};

// Absent (the value does not exist or has another type), the value read, or the code.
template <class T>
using RegistryRead = std::expected<std::optional<T>, registry::ErrorCode>;

// The REG_SZ and REG_EXPAND_SZ values of `subkey` below `parent`: the inventory, or the code
// of opening the key.
std::expected<WindowsRegistryStringInventory, registry::ErrorCode> read_windows_registry_strings(
    registry::Registry& registry, registry::KeyHandle parent, std::string_view subkey);

// One REG_SZ or REG_EXPAND_SZ value, trimmed (it may be empty). Larger than
// kRegistryValueDataBytes gives 234, an odd byte count 13.
RegistryRead<std::string> query_windows_registry_string(const WindowsRegistryKey& key, std::string_view name);
// One REG_DWORD value of exactly four bytes; other types and sizes are absent, a value that
// does not fit four bytes gives 234.
RegistryRead<uint32_t> query_windows_registry_dword(const WindowsRegistryKey& key, std::string_view name);
// One REG_MULTI_SZ value: its texts trimmed, the empty ones dropped (present even when none
// is left).
RegistryRead<std::vector<std::string>> query_windows_registry_multi_string(const WindowsRegistryKey& key,
                                                                            std::string_view name);

// The autostart keys, in their fixed order: Run and RunOnce, AppInit_DLLs, Image File
// Execution Options and SilentProcessExit, AppCertDlls, Winlogon Shell and Userinit,
// BootExecute, KnownDLLs DllDirectory. Each names its location address in the report and
// appends its counts, findings and error lines.
void audit_registry_autostart_locations(registry::Registry& registry, PersistenceAuditReport& report);

// Services and drivers that Windows starts by itself, from the service database.
void audit_windows_services(registry::Registry& registry, PersistenceAuditReport& report);

}  // namespace kelvanor::audit::persistence
