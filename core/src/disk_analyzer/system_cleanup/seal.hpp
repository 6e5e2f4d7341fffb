#pragma once
// Sealing a system cleanup plan, and deciding whether a plan may still stand.
//
// Creation binds a plan to the adapter's executable as it is now (its SHA-256), dates it
// from one clock reading with a lifetime of exactly 86400 seconds, seals every member with
// `integrity_sha256` (the SHA-256 of the plan's compact form written with the two seal
// members empty) and derives the token "CONFIRM-SYSTEM-CLEANUP-" + the first 12 digest
// characters in upper case. It then verifies the finished plan, which catches an executable
// that changed while the plan was being made.
//
// The seal only proves that a document is self-consistent: anyone can recompute it after an
// edit. What a plan may ask for is decided by comparing it with the built-in definition and
// with the executable's present bytes, at every verification; nothing is cached.
//
// Verification, first failure wins (all Config unless said otherwise):
//   envelope   fixed texts (schema "1.0", type, engine "0.1.0", adapter version "2026.08.1",
//              platform "windows") and a plan_id that parses as a UUID
//                                       "unsupported or incompatible system cleanup plan"
//              created_at is RFC 3339   "system cleanup plan timestamp is invalid"
//              expires_at is RFC 3339   "system cleanup plan expiry is invalid"
//              expires_at - created_at is exactly 86400 s 0 ns
//                                       "system cleanup plan lifetime is invalid"
//   adapter_id form                     "system cleanup adapter ID is invalid"
//   (full verification only) the adapter lookup's own error (Unsupported)
//   the executable is a plain file, title, provider, managed roots, elevation, rollback
//   false, the warning, program, arguments, the executable's digest
//                                       "system cleanup plan no longer matches the built-in adapter policy"
//   recomputed digest and token         "system cleanup plan integrity check failed"
// Errors of hashing the executable pass through unchanged. The envelope never looks at the
// current time: expiry and the user's token are the execution's decision (execute.hpp).

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "disk_analyzer/system_cleanup/adapters.hpp"
#include "disk_analyzer/system_cleanup/plan.hpp"

namespace kelvanor::disk_analyzer::system_cleanup {

inline constexpr std::string_view kConfirmationTokenPrefix = "CONFIRM-SYSTEM-CLEANUP-";
inline constexpr size_t kConfirmationTokenDigits = 12;
inline constexpr int64_t kPlanLifetimeSeconds = 86'400;

Result<SystemCleanupPlan> create_system_cleanup_plan(std::string_view adapter_id, const Host& host = Host::system());

Result<void> verify_system_cleanup_plan(const SystemCleanupPlan& plan, const Host& host = Host::system());
Result<void> verify_plan_against_definition(const SystemCleanupPlan& plan, const AdapterDefinition& definition);
Result<void> verify_plan_envelope(const SystemCleanupPlan& plan);

// The 64-character lowercase hexadecimal digest of the plan with both seal members empty.
Result<std::string> calculate_plan_integrity(const SystemCleanupPlan& plan);
// The prefix and the first 12 characters of a digest, a to z upper-cased.
std::string confirmation_token(std::string_view integrity_sha256);

}  // namespace kelvanor::disk_analyzer::system_cleanup
