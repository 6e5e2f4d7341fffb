/*
 * Builds and checks sealed system cleanup plans. create_system_cleanup_plan looks up the adapter
 * and fills every plan member from the definition, one host clock reading and a hash of the
 * executable. It then seals the plan through calculate_plan_integrity and confirmation_token and
 * passes the result through verify_plan_against_definition before returning it.
 * verify_system_cleanup_plan checks the envelope and adapter id, finds the definition and hands
 * over to the same comparison. The seal members are left out of their own digest, so they can be
 * filled in after it is computed.
 */
#include "disk_analyzer/system_cleanup/seal.hpp"

#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include <fmt/format.h>

#include "common/digest.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace kelvanor::disk_analyzer::system_cleanup {

namespace time = platform::time;
using platform::utf8::path_to_utf8_lossy;

namespace {

// One text serves every comparison with the definition, so the caller cannot tell which member
// differed.
KelvanorError mismatch() {
  return KelvanorError::Config("system cleanup plan no longer matches the built-in adapter policy");
}

KelvanorError integrity_failure() { return KelvanorError::Config("system cleanup plan integrity check failed"); }

// Root texts in definition order, converted the same way when a plan is created and when it is
// verified; the vector equality at verification therefore also requires the same order.
std::vector<std::string> root_texts(const AdapterDefinition& definition) {
  std::vector<std::string> out;
  for (const auto& root : definition.managed_roots) out.push_back(path_to_utf8_lossy(root));
  return out;
}

}  // namespace

Result<std::string> calculate_plan_integrity(const SystemCleanupPlan& plan) {
  // Clearing the seal on a copy makes the digest independent of its own output, so a sealed plan
  // and the same plan before sealing hash alike. Any other member change alters the digest.
  SystemCleanupPlan unsealed = plan;
  unsealed.integrity_sha256.clear();
  unsealed.confirmation_token.clear();
  auto compact = plan_to_compact(unsealed);
  if (!compact) return compact.error();
  return common::digest::sha256_hex(*compact);
}

// With a 64-character digest "ab12cd…", the token is the prefix followed by "AB12CD" and the next
// six characters upper-cased. A digest shorter than 12 characters is taken whole.
std::string confirmation_token(std::string_view integrity_sha256) {
  return std::string(kConfirmationTokenPrefix) +
         common::ascii::to_upper(integrity_sha256.substr(0, kConfirmationTokenDigits));
}

Result<void> verify_plan_envelope(const SystemCleanupPlan& plan) {
  if (plan.schema_version != kPlanSchemaVersion || plan.document_type != kPlanDocumentType ||
      plan.engine_version != kEngineVersion || plan.adapter_version != kAdapterVersion ||
      plan.platform != kPlatformWord || !platform::uuid::parse(plan.plan_id)) {
    return KelvanorError::Config("unsupported or incompatible system cleanup plan");
  }
  auto created = time::parse_rfc3339(plan.created_at);
  if (!created) return KelvanorError::Config("system cleanup plan timestamp is invalid");
  auto expires = time::parse_rfc3339(plan.expires_at);
  if (!expires) return KelvanorError::Config("system cleanup plan expiry is invalid");
  // The expiry must equal created_at plus the lifetime exactly; a failed addition also counts as
  // invalid. A plan whose expiry was moved by even one second fails here.
  const auto lifetime_end = time::add_seconds(*created, kPlanLifetimeSeconds);
  if (!lifetime_end || *lifetime_end != *expires) {
    return KelvanorError::Config("system cleanup plan lifetime is invalid");
  }
  return ok();
}

Result<void> verify_plan_against_definition(const SystemCleanupPlan& plan, const AdapterDefinition& definition) {
  // Repeated here because create_system_cleanup_plan calls this function directly, without
  // verify_system_cleanup_plan in front.
  if (auto envelope = verify_plan_envelope(plan); !envelope) return envelope;
  if (auto id = validate_adapter_id(plan.adapter_id); !id) return id;
  if (!executable_is_plain_file(definition.executable)) return mismatch();
  // The inspection estimate is not compared with anything; only the seal covers it.
  // rollback_supported must be false whatever the definition says.
  if (plan.title != definition.title || plan.provider != definition.provider ||
      plan.managed_roots != root_texts(definition) || plan.requires_elevation != definition.requires_elevation ||
      plan.rollback_supported || plan.warning != kPlanWarning ||
      plan.command.program != path_to_utf8_lossy(definition.executable) ||
      plan.command.arguments != definition.arguments) {
    return mismatch();
  }
  // Hashed on every call, so an executable replaced after planning fails at the next verification.
  auto digest = hash_regular_file(definition.executable);
  if (!digest) return digest.error();
  if (*digest != plan.command.executable_sha256) return mismatch();
  // The seal is checked last, so a plan that was edited and resealed still fails on the definition
  // comparison above, and mismatch errors win over integrity errors.
  auto integrity = calculate_plan_integrity(plan);
  if (!integrity) return integrity.error();
  if (*integrity != plan.integrity_sha256 || confirmation_token(*integrity) != plan.confirmation_token) {
    return integrity_failure();
  }
  return ok();
}

Result<void> verify_system_cleanup_plan(const SystemCleanupPlan& plan, const Host& host) {
  // A malformed plan is refused before the allow-list or the executable is looked at.
  if (auto envelope = verify_plan_envelope(plan); !envelope) return envelope;
  if (auto id = validate_adapter_id(plan.adapter_id); !id) return id;
  // The lookup's own error is returned unchanged.
  auto definition = find_adapter(plan.adapter_id, host);
  if (!definition) return definition.error();
  return verify_plan_against_definition(plan, *definition);
}

Result<SystemCleanupPlan> create_system_cleanup_plan(std::string_view adapter_id, const Host& host) {
  if (auto id = validate_adapter_id(adapter_id); !id) return id.error();
  auto definition = find_adapter(adapter_id, host);
  if (!definition) return definition.error();
  if (!executable_is_plain_file(definition->executable)) {
    return KelvanorError::Unsupported(fmt::format("system cleanup adapter is unavailable: {}", adapter_id));
  }
  // The inspection only supplies the byte estimate; it is taken before the executable is hashed.
  const SystemCleanupInspectionItem inspection = inspect_adapter(*definition);

  // Uses the host's clock when one is set. created_at and expires_at both come from this single
  // reading, so the envelope's exact-lifetime check holds.
  const time::Instant now = host.clock ? host.clock() : time::now();
  const auto expires = time::add_seconds(now, kPlanLifetimeSeconds);
  if (!expires) return KelvanorError::Config("system cleanup plan lifetime is invalid");

  SystemCleanupPlan plan;
  plan.schema_version = std::string(kPlanSchemaVersion);
  plan.document_type = std::string(kPlanDocumentType);
  // A fresh random id per call, so two plans for the same adapter differ in id, digest and token.
  plan.plan_id = platform::uuid::new_v4().to_string();
  plan.created_at = time::format_rfc3339(now);
  plan.expires_at = time::format_rfc3339(*expires);
  plan.engine_version = std::string(kEngineVersion);
  plan.adapter_version = std::string(kAdapterVersion);
  plan.platform = std::string(kPlatformWord);
  plan.adapter_id = definition->id;
  plan.title = definition->title;
  plan.provider = definition->provider;
  plan.managed_roots = root_texts(*definition);
  plan.estimated_managed_bytes_upper_bound = inspection.managed_bytes_upper_bound;
  plan.requires_elevation = definition->requires_elevation;
  // Fixed false: verification rejects any plan that claims rollback.
  plan.rollback_supported = false;
  plan.command.program = path_to_utf8_lossy(definition->executable);
  plan.command.arguments = definition->arguments;
  auto digest = hash_regular_file(definition->executable);
  if (!digest) return digest.error();
  plan.command.executable_sha256 = std::move(*digest);
  plan.warning = std::string(kPlanWarning);

  // Sealed only after every other member is set. Changing a member after this point makes the
  // verification below fail.
  auto integrity = calculate_plan_integrity(plan);
  if (!integrity) return integrity.error();
  plan.integrity_sha256 = std::move(*integrity);
  plan.confirmation_token = confirmation_token(plan.integrity_sha256);

  // Hashes the executable again: one replaced since the first hash fails the plan here.
  if (auto verified = verify_plan_against_definition(plan, *definition); !verified) return verified.error();
  return plan;
}

}  // namespace kelvanor::disk_analyzer::system_cleanup
