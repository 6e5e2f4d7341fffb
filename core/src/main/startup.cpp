#include "main/startup.hpp"

#include <set>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "signatures/builtin.hpp"

namespace kelvanor_core {

using kelvanor::KelvanorError;
using kelvanor::signatures::database::SignatureDatabase;

namespace {

namespace text = kelvanor::common::text;
using kelvanor::platform::paths::environment_variable;

constexpr const char* kKeyIdVariable = "KELVANOR_UPDATE_KEY_ID";
constexpr const char* kPublicKeyVariable = "KELVANOR_UPDATE_PUBLIC_KEY_HEX";
constexpr const char* kRootChainVariable = "KELVANOR_UPDATE_ROOT_CHAIN_PATH";
constexpr const char* kRootBootstrapVariable = "KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH";
constexpr const char* kRevokedVariable = "KELVANOR_UPDATE_REVOKED_KEY_IDS";

// A variable read as text: a value that is not UTF-8 counts as absent.
std::optional<std::string> text_variable(const char* name) {
  auto value = environment_variable(name);
  if (value && !kelvanor::platform::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// The key IDs local policy revokes: comma-separated, each trimmed, none empty.
Result<std::set<std::string>> revoked_key_ids() {
  std::set<std::string> revoked;
  const auto list = text_variable(kRevokedVariable);
  if (!list) return revoked;
  if (text::is_blank(*list)) return KelvanorError::Config("Revoked update key list cannot be empty when configured");
  std::string_view rest = *list;
  while (true) {
    const size_t comma = rest.find(',');
    const auto item = text::trim_unicode_white_space(rest.substr(0, comma));
    if (item.empty()) return KelvanorError::Config("Revoked update key IDs must be non-empty comma-separated values");
    revoked.emplace(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return revoked;
}

// The pinned key: the ID as given (checked trimmed) and its 32 bytes.
Result<uint64_t> activate_under_pinned_key(SignatureDatabase& db, const std::string& key_id,
                                           const std::string& public_key_hex, const std::set<std::string>& revoked) {
  const auto trimmed_id = text::trim_unicode_white_space(key_id);
  if (trimmed_id.empty()) return KelvanorError::Config("Update key ID cannot be empty");
  if (revoked.contains(std::string(trimmed_id))) {
    return KelvanorError::Config(fmt::format("Update key '{}' is revoked by local policy", trimmed_id));
  }
  const auto hex = text::trim_unicode_white_space(public_key_hex);
  if (auto problem = kelvanor::common::digest::hex_decode_problem(hex)) {
    return KelvanorError::Config(fmt::format("Invalid Ed25519 public key encoding: {}", *problem));
  }
  const auto key = kelvanor::common::digest::hex_decode(hex).value_or(std::vector<uint8_t>{});
  if (key.size() != 32) return KelvanorError::Config(fmt::format("Ed25519 public key must be {} bytes", 32));
  return db.activate_persisted_signed_update(key_id, key);
}

}  // namespace

Result<void> activate_persisted_online_signatures(SignatureDatabase& db) {
  auto revoked = revoked_key_ids();
  if (!revoked) return revoked.error();
  const auto present = [](const char* name) { return environment_variable(name).has_value(); };
  if (!present(kKeyIdVariable) && !present(kPublicKeyVariable) && !present(kRootChainVariable) &&
      !present(kRootBootstrapVariable)) {
    return kelvanor::ok();
  }
  const auto key_id = text_variable(kKeyIdVariable);
  const auto public_key = text_variable(kPublicKeyVariable);
  const bool chain = present(kRootChainVariable);
  const bool bootstrap = present(kRootBootstrapVariable);
  if (key_id && public_key && !chain && !bootstrap) {
    auto activated = activate_under_pinned_key(db, *key_id, *public_key, *revoked);
    if (!activated) return activated.error();
    if (*activated > 0) kelvanor::common::log::info("kelvanor_core", "Activated {} online signatures", *activated);
    return kelvanor::ok();
  }
  if (!key_id && !public_key && chain && bootstrap) {
    kelvanor::common::log::warn("kelvanor_core",
                                "Threshold-root update trust is not available in this build; saved online signatures "
                                "stay inactive");
    return kelvanor::ok();
  }
  return KelvanorError::Config(
      "Configure exactly one update trust mode: root-chain + root-bootstrap, or key-id + public-key");
}

uint64_t SignatureStartup::signature_count() const { return db ? db->count() : 0; }
uint64_t SignatureStartup::database_version() const { return db ? db->version() : 0; }

Result<SignatureStartup> start_signature_store(const std::filesystem::path& data_dir,
                                               bool report_activation_error) {
  SignatureStartup started;
  started.db = SignatureDatabase::create(data_dir / "signatures");

  auto loaded = kelvanor::signatures::builtin::load_bundled_signatures(*started.db);
  if (!loaded) return loaded.error();
  started.packaged_count = *loaded;
  if (started.packaged_count > 0) {
    kelvanor::common::log::info("kelvanor_core", "Loaded {} packaged signatures", started.packaged_count);
  } else {
    kelvanor::common::log::warn("kelvanor_core",
                                "No trusted packaged signature manifest found; no definitions are active");
  }

  // A failure ends start-up, except for the health words, which report it.
  if (auto activated = activate_persisted_online_signatures(*started.db); !activated) {
    if (!report_activation_error) return activated.error();
    started.activation_error = activated.error().display();
  }
  return started;
}

}  // namespace kelvanor_core
