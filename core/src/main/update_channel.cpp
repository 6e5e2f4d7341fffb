/*
 * Decides, for the health report, whether the signed update channel in the environment is usable,
 * without touching the network or any file. check_update_channel reads the address, the two trust
 * pairs and the revoked list, then checks them in a fixed order: a missing address, the trust
 * mode, the address's form, the revoked list, and finally the transport and each mode's values.
 * Every failure is built by invalid, so it reports not configured, transport "invalid" and signed
 * packages required.
 */
#include "main/update_channel.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "common/url.hpp"
#include "main/update_trust.hpp"

namespace kelvanor_core {
namespace {

namespace text = kelvanor::common::text;

// Every failure has the same shape: not configured, transport "invalid", signed packages still
// required; only the detail differs.
HealthUpdates invalid(std::string detail) { return {false, "invalid", true, std::move(detail)}; }

HealthUpdates requirements() {
  return invalid("Signed updates require HTTPS (or local HTTP) and one complete trust configuration");
}

}  // namespace

HealthUpdates check_update_channel() {
  const auto url = environment_text("KELVANOR_UPDATE_URL");
  const auto key_id = environment_text("KELVANOR_UPDATE_KEY_ID");
  const auto public_key = environment_text("KELVANOR_UPDATE_PUBLIC_KEY_HEX");
  const auto chain = environment_text("KELVANOR_UPDATE_ROOT_CHAIN_PATH");
  const auto bootstrap = environment_text("KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH");
  const auto revoked = environment_text("KELVANOR_UPDATE_REVOKED_KEY_IDS");

  if (!url) {
    // The revoked list plays no part here: with no address and no trust variable the channel is
    // simply not configured, even if a revoked list is set.
    if (!key_id && !public_key && !chain && !bootstrap) {
      return {false, "not_configured", true, "No signed update channel is configured"};
    }
    return invalid("Signed update configuration is incomplete");
  }
  // A mode needs both of its variables and neither of the other pair's; a lone variable or any
  // mixture fits neither mode.
  const bool threshold_mode = chain && bootstrap && !key_id && !public_key;
  const bool legacy_mode = key_id && public_key && !chain && !bootstrap;
  if (!threshold_mode && !legacy_mode) {
    return invalid("Configure exactly one trust mode: threshold root files or a legacy pinned key");
  }

  const auto parsed = kelvanor::common::url::parse(text::trim_unicode_white_space(*url));
  if (!parsed) return invalid("Signed update URL is invalid");
  const std::string host = kelvanor::common::ascii::to_lower(parsed->host_text());
  const bool local_host = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  std::string transport = "invalid";
  if (parsed->scheme == "https" && !host.empty()) {
    transport = "https";
  } else if (parsed->scheme == "http" && local_host) {
    transport = "local_http";
  }

  const bool key_valid = public_key && kelvanor::common::ascii::is_hex(text::trim_unicode_white_space(*public_key), 64);

  if (revoked) {
    const std::vector<std::string_view> items = text::split_list(*revoked);
    const bool malformed = std::ranges::any_of(items, [](std::string_view item) { return item.empty(); });
    // A revoked key is named even when the list is also malformed.
    if (key_id) {
      const auto trimmed_id = text::trim_unicode_white_space(*key_id);
      for (const auto item : items) {
        if (item == trimmed_id) {
          return invalid(fmt::format("Configured update key '{}' is revoked by local policy", trimmed_id));
        }
      }
    }
    if (malformed) return invalid("Revoked update key policy is malformed");
  }

  const bool root_paths_complete = chain && bootstrap && !text::is_blank(*chain) && !text::is_blank(*bootstrap);
  // Transport failures, a blank key id, a public key that fails the 64-character hex check and
  // blank root paths all give the same requirements text.
  if (transport == "invalid") return requirements();
  if (legacy_mode) {
    if (text::is_blank(*key_id) || !key_valid) return requirements();
    return {true, transport, true, "Legacy pinned-key signed update channel configuration is valid"};
  }
  if (!root_paths_complete) return requirements();
  return {true, transport, true, "Threshold-root signed update channel configuration is valid"};
}

}  // namespace kelvanor_core
