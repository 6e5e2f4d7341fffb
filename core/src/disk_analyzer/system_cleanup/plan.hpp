#pragma once
// The system cleanup plan: the sealed dry run of one future run of a built-in adapter. It
// names the adapter, the exact command (executable, fixed arguments, SHA-256 of the
// executable's bytes), when it was made and until when it may run, what the adapter manages,
// a fixed warning, the integrity hash over the plan and the confirmation token derived from
// it. Sealing and verification are in seal.hpp; this header holds the records and their
// JSON forms only.
//
// Text forms. Members in declaration order in every form. The compact form (the input of the
// integrity hash) has no white space between tokens and escapes only the quote, the
// backslash and characters below U+0020 (\b \f \n \r \t, else \u00xx); "/" and all
// non-ASCII text (the warning) are raw UTF-8, so only a Windows path's backslashes are
// doubled. The pretty form indents by two spaces. An absent estimate is null.
//
// Reading is strict: an unknown key fails at once ("unknown field `x`, expected one of ..."),
// a repeated key fails ("duplicate field `x`"), every key but the estimate is required
// ("missing field `x`", the first missing in declaration order), the same inside `command`;
// an array of the values in declaration order is accepted in place of an object; only white
// space may follow. Reading checks no value: versions, times and hashes are verification's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::common::json {
class Sink;
class TextReader;
}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::system_cleanup {

inline constexpr std::string_view kPlanSchemaVersion = "1.0";
inline constexpr std::string_view kPlanDocumentType = "kelvanor.disk-system-cleanup.plan";
inline constexpr std::string_view kEngineVersion = "0.1.0";
// Tells the user that the standard operation changes data that the operating system or a
// package manager manages and that the program cannot roll it back (167 bytes of UTF-8).
inline constexpr std::string_view kPlanWarning =
    "Штатная операция изменяет данные, управляемые ОС или package manager; Kelvanor не может выполнить rollback";

// The exact native command a plan authorises.
struct SystemCleanupCommand {
  std::string program;  // the executable path as text
  std::vector<std::string> arguments;
  std::string executable_sha256;  // 64 lowercase hexadecimal characters

  bool operator==(const SystemCleanupCommand&) const = default;
};

// The plan document ("kelvanor.disk-system-cleanup.plan"), 19 members.
struct SystemCleanupPlan {
  std::string schema_version;
  std::string document_type;
  std::string plan_id;     // random version-4 UUID, lowercase hyphenated
  std::string created_at;  // RFC 3339 UTC, "+00:00"
  std::string expires_at;  // created_at + 86400 s, same form
  std::string engine_version;
  std::string adapter_version;
  std::string platform;
  std::string adapter_id;
  std::string title;
  std::string provider;
  std::vector<std::string> managed_roots;
  std::optional<uint64_t> estimated_managed_bytes_upper_bound;
  bool requires_elevation = false;
  bool rollback_supported = false;
  SystemCleanupCommand command;
  std::string warning;
  std::string integrity_sha256;    // 64 lowercase hexadecimal characters
  std::string confirmation_token;  // "CONFIRM-SYSTEM-CLEANUP-" and 12 upper-case hex digits

  // The pretty form without a final line feed into a sink; Parse with the writer's message.
  Result<void> serialize(common::json::Sink& sink) const;
  bool operator==(const SystemCleanupPlan&) const = default;
};

Result<std::string> plan_to_pretty(const SystemCleanupPlan& plan);
Result<std::string> plan_to_compact(const SystemCleanupPlan& plan);

// The strict reader, for the bounded JSON input.
bool read_system_cleanup_plan(common::json::TextReader& reader, SystemCleanupPlan& out);
// A plan file under the "disk system cleanup artifact" policy (8 MiB, depth 32, a regular
// file reached without a link); a refused document is Parse "invalid disk system cleanup
// artifact JSON: {reader message}".
Result<SystemCleanupPlan> read_system_cleanup_plan_file(const std::filesystem::path& path);
Result<SystemCleanupPlan> parse_system_cleanup_plan(std::string_view bytes);

}  // namespace kelvanor::disk_analyzer::system_cleanup
